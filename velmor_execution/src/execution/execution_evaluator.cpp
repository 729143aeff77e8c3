/*
 * Works out what a visual layer looks like at a given time: its transform values, its opacity and
 * its four corners on the canvas. A time in seconds passes through the automation's transforms, is
 * rounded to a tick and is looked up in a parameter curve, which is cached while its owner lives.
 * The values are folded by target, for the layer and for each of its groups, and handed to a
 * geometry object. That object computes corners on demand, and its delta methods run the same
 * steps backwards to turn a canvas movement into a local one.
 */
#include <velmor_execution/execution_evaluator.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>

#include <velmor_execution/execution_error.hpp>
#include <velmor_timeline/model/parameter.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::execution {

namespace {

using native_bridge::RenderAutomation;
using native_bridge::RenderInterpolation;
using timeline::ParameterInterpolation;

// Half the largest finite double: nothing an automation gives is clamped.
constexpr double kCurveBound = 8.988465674311579e307;
constexpr double kTicksPerSecond = 1'411'200'000.0;

ParameterInterpolation interpolationOf(RenderInterpolation value) noexcept {
  switch (value) {
    case RenderInterpolation::linear:
      return ParameterInterpolation::linear;
    case RenderInterpolation::hold:
      return ParameterInterpolation::hold;
    case RenderInterpolation::easeIn:
      return ParameterInterpolation::easeIn;
    case RenderInterpolation::easeOut:
      return ParameterInterpolation::easeOut;
    case RenderInterpolation::easeInOut:
      return ParameterInterpolation::easeInOut;
    case RenderInterpolation::bezier:
      return ParameterInterpolation::bezier;
  }
  // Reached only by a value outside the enumerators, which is then treated as linear.
  return ParameterInterpolation::linear;
}

// The tick nearest to `seconds`, halves away from zero, held inside the tick range.
std::int64_t nearestTick(double seconds) noexcept {
  // For example, 0.5 seconds gives 705,600,000 ticks.
  const double ticks = seconds * kTicksPerSecond;
  // Slightly below the largest 64-bit integer, about 9.223e18, because llround has no defined
  // result outside that range.
  constexpr double limit = 9.2e18;
  // Written as a negated comparison so that NaN is caught here too and gives the lowest tick.
  if (!(ticks > -limit)) return std::numeric_limits<std::int64_t>::min();
  if (!(ticks < limit)) return std::numeric_limits<std::int64_t>::max();
  return std::llround(ticks);
}

}  // namespace

// Folds one automation value into the running set. Offsets, crops and rotation add up, scales and
// opacity multiply, and distortion values replace the earlier one. An unknown target changes
// nothing.
void detail::VisualValues::combine(std::string_view target, double value) noexcept {
  // The order is x then y for each corner, clockwise from the top left, the same corner order that
  // corners() uses.
  static constexpr std::string_view distortionTargets[] = {
      "distort.topLeft.x",     "distort.topLeft.y",     "distort.topRight.x",   "distort.topRight.y",
      "distort.bottomRight.x", "distort.bottomRight.y", "distort.bottomLeft.x", "distort.bottomLeft.y"};
  if (target.starts_with("distort.")) {
    for (std::size_t i = 0; i < 8; ++i) {
      if (target == distortionTargets[i]) distortion[i] = value;
    }
  } else if (target == "position.x") {
    positionX += value;
  } else if (target == "position.y") {
    // Subtracted because y grows downwards in the geometry, so a positive target value moves the
    // layer up. The same holds for anchor.y.
    positionY -= value;
  } else if (target == "scale.x") {
    scaleX *= value;
  } else if (target == "scale.y") {
    scaleY *= value;
  } else if (target == "rotation") {
    rotation += value;
  } else if (target == "anchor.x") {
    anchorX += value;
  } else if (target == "anchor.y") {
    anchorY -= value;
  } else if (target == "crop.left") {
    cropLeft += value;
  } else if (target == "crop.right") {
    cropRight += value;
  } else if (target == "crop.top") {
    cropTop += value;
  } else if (target == "crop.bottom") {
    cropBottom += value;
  } else if (target == "opacity") {
    opacity *= value;
  }
}

// Moves the anchor to the origin, scales, rotates and then shifts, in that order. Anchor and
// position are fractions of the given width and height. With scale 2, rotation 90 and no offsets,
// (10, 0) becomes (20, 0) and then (0, 20), so positive angles turn clockwise on screen.
ExecutionPoint detail::VisualValues::apply(ExecutionPoint point, double width, double height) const noexcept {
  const double x = (point.x - anchorX * width) * scaleX;
  const double y = (point.y - anchorY * height) * scaleY;
  const double theta = rotation * std::numbers::pi / 180.0;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  return {x * c - y * s + positionX * width, x * s + y * c + positionY * height};
}

// Undoes apply() for a movement rather than a point, so anchor and position drop out. Rotation is
// undone before scale: with scale 2 and rotation 90, (0, 20) goes back to (10, 0).
ExecutionPoint detail::VisualValues::inverseDelta(ExecutionPoint delta) const {
  // A zero scale maps different movements to the same one, so there is nothing to divide by.
  if (scaleX == 0 || scaleY == 0) throw ExecutionStateError("Cannot invert a collapsed group");
  const double theta = rotation * std::numbers::pi / 180.0;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  return {(delta.x * c + delta.y * s) / scaleX, (-delta.x * s + delta.y * c) / scaleY};
}

ExecutionVisualGeometry::ExecutionVisualGeometry(native_bridge::RenderSize content, native_bridge::RenderSize canvas,
                                                 detail::VisualValues values, std::vector<detail::VisualValues> groups,
                                                 bool fitToCanvas, std::optional<ExecutionSourceRect> source,
                                                 double opacity)
    : content_(content),
      canvas_(canvas),
      values_(values),
      groups_(std::make_shared<const std::vector<detail::VisualValues>>(std::move(groups))),
      fit_(fitToCanvas),
      source_(source),
      opacity_(opacity) {}

ExecutionSourceRect ExecutionVisualGeometry::rect() const noexcept {
  return source_.value_or(ExecutionSourceRect{0, 0, content_.width(), content_.height()});
}

// The smaller ratio keeps the whole content visible without changing its proportions. Content of
// 3840 by 1080 on a 1920 by 1080 canvas gives min(0.5, 1) = 0.5.
double ExecutionVisualGeometry::fit() const noexcept {
  if (!fit_) return 1;
  return std::min(canvas_.width() / content_.width(), canvas_.height() / content_.height());
}

const std::array<ExecutionPoint, 4>& ExecutionVisualGeometry::corners() const {
  // The result is kept after the first call, so a method that copies the geometry and changes its
  // inputs must clear it.
  if (corners_) return *corners_;
  const double wc = content_.width();
  const double hc = content_.height();
  const double w = canvas_.width();
  const double h = canvas_.height();
  const double f = fit();
  const ExecutionSourceRect r = rect();
  // From here coordinates are measured from the centre of the content, with y growing downwards.
  const double l0 = r.left - wc / 2;
  const double r0 = l0 + r.width;
  const double t0 = r.top - hc / 2;
  const double b0 = t0 + r.height;
  const ExecutionPoint pivot = source_ ? ExecutionPoint{(l0 + r0) / 2, (t0 + b0) / 2} : ExecutionPoint{};
  // Crops are fractions of the full content size, even when a source rectangle is set. For content
  // 1920 wide, a left crop of 0.25 and a fit of 0.5, the left edge is (-960 + 480) * 0.5 = -240.
  const double left = (l0 + values_.cropLeft * wc) * f;
  const double right = (r0 - values_.cropRight * wc) * f;
  const double top = (t0 + values_.cropTop * hc) * f;
  const double bottom = (b0 - values_.cropBottom * hc) * f;
  // Corners follow the constrained distortion, which can differ from the raw values. The offsets
  // are fractions of the cropped box, hence the factors of its width and height below.
  const auto offsets = native_bridge::ClipDistortion::fromValues(values_.distortion).constrained().corners();
  const ExecutionPoint base[4] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
  std::array<ExecutionPoint, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const ExecutionPoint moved{base[i].x + offsets[i].first * (right - left) - pivot.x,
                               base[i].y + offsets[i].second * (bottom - top) - pivot.y};
    const ExecutionPoint placed = values_.apply(moved, w, h);
    out[i] = {placed.x + pivot.x, placed.y + pivot.y};
  }
  // Each group works on the corners left by the one before, so their order matters. Its crop
  // squeezes the canvas into the part that remains: at width 1000 with a left crop of 0.2, x is
  // multiplied by 0.8 and shifted by 100, so the edges -500 and 500 become -300 and 500.
  for (const auto& group : *groups_) {
    const double gx = 1 - group.cropLeft - group.cropRight;
    const double gy = 1 - group.cropTop - group.cropBottom;
    for (auto& p : out) {
      p = group.apply({p.x * gx + w * (group.cropLeft - group.cropRight) / 2,
                       p.y * gy + h * (group.cropTop - group.cropBottom) / 2},
                      w, h);
    }
  }
  // Moves the origin from the canvas centre to its top left corner.
  for (auto& p : out) p = {p.x + w / 2, p.y + h / 2};
  corners_ = out;
  return *corners_;
}

ExecutionVisualGeometry ExecutionVisualGeometry::sourceRect(double left, double top, double width,
                                                            double height) const {
  // Checked separately because comparisons with NaN are false, so the range tests alone would let
  // it through.
  const bool finite = std::isfinite(left) && std::isfinite(top) && std::isfinite(width) && std::isfinite(height);
  if (!finite || left < 0 || top < 0 || width <= 0 || height <= 0 || left + width > content_.width() ||
      top + height > content_.height()) {
    throw native_bridge::WireArgumentError("Invalid source rectangle");
  }
  ExecutionVisualGeometry copy = *this;
  copy.source_ = ExecutionSourceRect{left, top, width, height};
  // The copy brought along corners computed for the old rectangle.
  copy.corners_.reset();
  return copy;
}

// Takes a canvas movement back through the groups, last applied first. Within a group the
// transform is undone before the crop, the reverse of corners(). Shifts play no part in a
// movement, so a crop factor of 0.8 simply turns 80 into 100.
ExecutionPoint ExecutionVisualGeometry::localDelta(ExecutionPoint delta) const {
  for (auto it = groups_->rbegin(); it != groups_->rend(); ++it) {
    delta = it->inverseDelta(delta);
    const double bx = 1 - it->cropLeft - it->cropRight;
    const double by = 1 - it->cropTop - it->cropBottom;
    // Opposite crops that add up to 1 leave no width or height to divide by.
    if (bx == 0 || by == 0) throw ExecutionStateError("Cannot invert a collapsed group crop");
    delta = {delta.x / bx, delta.y / by};
  }
  return delta;
}

ExecutionPoint ExecutionVisualGeometry::distortionSize() const noexcept {
  const ExecutionSourceRect r = rect();
  const double f = fit();
  return {(r.width - content_.width() * (values_.cropLeft + values_.cropRight)) * f,
          (r.height - content_.height() * (values_.cropTop + values_.cropBottom)) * f};
}

// Undoes the groups, then the layer's own transform, and expresses the rest as a fraction of the
// box, the unit of the distortion offsets. In a box 720 wide, a local move of 72 gives 0.1.
ExecutionPoint ExecutionVisualGeometry::distortionDelta(ExecutionPoint delta) const {
  const ExecutionPoint local = values_.inverseDelta(localDelta(delta));
  const ExecutionPoint size = distortionSize();
  return {local.x / size.x, local.y / size.y};
}

// Returns an edited copy and leaves this geometry as it was. Position deltas are fractions of the
// canvas with y downwards, so they are added without the sign change made in combine(). Distortion
// is replaced, while the other values build on the current ones.
ExecutionVisualGeometry ExecutionVisualGeometry::changed(const native_bridge::ClipDistortion& distortion,
                                                         double rotationDelta, double scaleXFactor, double scaleYFactor,
                                                         double xDelta, double yDelta) const {
  ExecutionVisualGeometry copy = *this;
  copy.values_.positionX += xDelta;
  copy.values_.positionY += yDelta;
  copy.values_.scaleX *= scaleXFactor;
  copy.values_.scaleY *= scaleYFactor;
  copy.values_.rotation += rotationDelta;
  copy.values_.distortion = distortion.values();
  copy.corners_.reset();
  return copy;
}

// Runs the time through the transforms in order, each working on the result of the one before. A
// transform first applies offset and rate, then maps the time through its segments, if it has any.
double automationTime(const RenderAutomation& automation, double seconds) noexcept {
  double t = seconds;
  for (const auto& transform : automation.transforms()) {
    t = transform.offset.seconds() + t * transform.rate.seconds();
    const auto& segments = transform.segments;
    if (segments.empty()) continue;
    double start = 0;
    std::size_t i = 0;
    // A time exactly on a boundary belongs to the later segment. The last segment also takes times
    // beyond its end, and the first takes negative ones, both continuing at the segment's own
    // slope.
    while (i + 1 < segments.size() && t >= start + segments[i].duration.seconds()) {
      start += segments[i].duration.seconds();
      ++i;
    }
    const auto& segment = segments[i];
    // With durations 2 and 3 and a second segment that starts at 10 and spans 6, time 3 gives 10 +
    // (3 - 2) / 3 * 6 = 12.
    t = segment.sourceStart.seconds() + (t - start) / segment.duration.seconds() * segment.sourceDelta.seconds();
  }
  return t;
}

timeline::ParameterCurveRecordRef automationCurve(const RenderAutomation& automation) {
  std::vector<timeline::ParameterKeyframeDto> keyframes;
  keyframes.reserve(automation.keys().size());
  for (const auto& key : automation.keys()) {
    std::optional<timeline::ParameterBezier> bezier;
    if (const auto& b = key.bezier()) bezier = timeline::ParameterBezier((*b)[0], (*b)[1], (*b)[2], (*b)[3]);
    // Key times are handed over as exact fractions, without rounding through a double.
    keyframes.emplace_back(timeline::RationalTime(key.time().numerator(), key.time().denominator()), key.value(),
                           interpolationOf(key.interpolation()), bezier);
  }
  return timeline::ParameterCurveRecord::fromDto(timeline::ParameterCurveDto(
      timeline::TimelineParameterDefinition(automation.target(), automation.defaultValue(), -kCurveBound, kCurveBound),
      std::move(keyframes)));
}

// Curves are cached by the address of the automation, so the owner passed in must be the object
// that keeps that automation alive. Without an owner nothing is cached: the curve lives in
// `scratch`, which the caller must hold while using the reference.
const timeline::ParameterCurveRecord& ExecutionEvaluator::curveFor(const RenderAutomation& automation,
                                                                   const std::shared_ptr<const void>& owner,
                                                                   timeline::ParameterCurveRecordRef& scratch) {
  if (!owner) {
    scratch = automationCurve(automation);
    return *scratch;
  }
  const auto found = curves_.find(&automation);
  if (found != curves_.end()) {
    // An expired owner locks to null, which cannot equal the owner passed in, so its entry is
    // dropped and rebuilt.
    const auto holder = found->second.owner.lock();
    if (holder == owner) return *found->second.curve;
    curves_.erase(found);  // the address now belongs to another automation
  }
  if (curves_.size() >= sweepAt_) sweep();
  auto& entry = curves_[&automation];
  entry = CachedCurve{owner, automationCurve(automation)};
  return *entry.curve;
}

// Drops entries whose owner is gone and sets the next threshold to twice the survivors, at least
// 1024: 100 left gives 1024, 600 left gives 1200. Sweeps thus stay rare as the cache grows.
void ExecutionEvaluator::sweep() {
  std::erase_if(curves_, [](const auto& entry) { return entry.second.owner.expired(); });
  sweepAt_ = std::max<std::size_t>(1024, curves_.size() * 2);
}

double ExecutionEvaluator::valueAt(const RenderAutomation& automation, double seconds,
                                   const std::shared_ptr<const void>& owner) {
  // Without keys the time does not matter, and no curve is built or cached.
  if (automation.keys().empty()) return automation.defaultValue();
  const double t = automationTime(automation, seconds);
  timeline::ParameterCurveRecordRef scratch;
  return curveFor(automation, owner, scratch).valueAt(nearestTick(t));
}

detail::VisualValues ExecutionEvaluator::values(const std::vector<RenderAutomation>& automations, double seconds,
                                                const std::shared_ptr<const void>& owner) {
  detail::VisualValues values;
  for (const auto& automation : automations) values.combine(automation.target(), valueAt(automation, seconds, owner));
  return values;
}

ExecutionVisualGeometry ExecutionEvaluator::visualAt(const native_bridge::VisualLayerRef& layer,
                                                     const native_bridge::RenderSize& canvas,
                                                     const native_bridge::RenderSize& content, double seconds) {
  // The layer's own automations count time from its start: for a layer starting at 5 seconds, a
  // request for 7 reads them at 2.
  detail::VisualValues own = values(layer->automation(), seconds - layer->timelineRange().start().seconds(), layer);
  // Subtracted like the position.y target, so a positive text position moves the layer up.
  if (layer->text()) own.positionY -= layer->text()->positionY();
  std::vector<detail::VisualValues> groups;
  groups.reserve(layer->groups().size());
  double opacity = own.opacity;
  // Groups are collected from the last to the first, and corners() applies them in that collected
  // order.
  for (auto it = layer->groups().rbegin(); it != layer->groups().rend(); ++it) {
    // Group automations take the timeline time as it is, not the time since the layer's start.
    groups.push_back(values(it->automation, seconds, layer));
    opacity *= groups.back().opacity;
  }
  // A text layer is placed at its own size, while other layers are fitted to the canvas. The
  // opacity passed on is the layer's own multiplied by that of each group.
  return ExecutionVisualGeometry(content, canvas, own, std::move(groups), !layer->text().has_value(), std::nullopt,
                                 opacity);
}

}  // namespace velmor::execution
