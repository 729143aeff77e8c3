/*
 * Converts the placement of a clip (position, scale, rotation, corner radii and corner distortion)
 * between parameter curves and a ClipTransform. The id table sets a fixed order, and the value
 * arrays are addressed by index into it. ClipAnimation turns an absolute playhead into a
 * clip-local tick and then a source tick; its edit compares the transform there with the wanted
 * one and returns constant or keyed curves per channel. ClipParameterAnimation answers similar
 * questions about keys for freely chosen ids, starting from a local tick. Storing the returned
 * curves is left to the caller.
 */
#include <velmor_editor/commands/clip_transform.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using timeline::ParameterInterpolation;
using timeline::ParameterKeyframeDto;
using timeline::TimelineParameterDefinition;

// The order is a contract: 0 to 7 are distortion offsets, 8 to 12 position, scale and rotation, 13
// the uniform radius, 14 to 17 the corners. The index constants, the channel lists, fromRecord and
// values() all rely on it, so an id inserted in the middle would shift them.
constexpr std::array<std::string_view, 18> kIds = {
    "canvas.distort.topLeft.x",
    "canvas.distort.topLeft.y",
    "canvas.distort.topRight.x",
    "canvas.distort.topRight.y",
    "canvas.distort.bottomRight.x",
    "canvas.distort.bottomRight.y",
    "canvas.distort.bottomLeft.x",
    "canvas.distort.bottomLeft.y",
    "canvas.position.x",
    "canvas.position.y",
    "canvas.scale.x",
    "canvas.scale.y",
    "canvas.rotation",
    "canvas.cornerRadius",
    "canvas.cornerRadius.topLeft",
    "canvas.cornerRadius.topRight",
    "canvas.cornerRadius.bottomRight",
    "canvas.cornerRadius.bottomLeft",
};
// Doubles as the count of leading distortion ids and as the border below which boundFor applies
// the tighter bound.
constexpr std::size_t kDistortionIds = 8;
constexpr std::size_t kUniformRadius = 13;
constexpr std::size_t kFirstCorner = 14;
constexpr double kDistortionBound = 4;
constexpr double kValueBound = 1'000'000;
// Being above zero, this makes isValid refuse zero and negative scales.
constexpr double kMinimumScale = 0.01;
constexpr double kMaximumScale = 100;

// The channel lists live in static storage, so the spans that channelParameterIds returns stay
// valid for the whole run.
constexpr std::string_view kPosition[] = {kIds[8], kIds[9]};
constexpr std::string_view kRotation[] = {kIds[12]};
constexpr std::string_view kScale[] = {kIds[10], kIds[11]};
// The uniform radius and the four corners form one channel, so changing one corner makes an edit
// return all five curves.
constexpr std::string_view kRadius[] = {kIds[13], kIds[14], kIds[15], kIds[16], kIds[17]};
constexpr std::string_view kDistortTopLeft[] = {kIds[0], kIds[1]};
constexpr std::string_view kDistortTopRight[] = {kIds[2], kIds[3]};
constexpr std::string_view kDistortBottomRight[] = {kIds[4], kIds[5]};
constexpr std::string_view kDistortBottomLeft[] = {kIds[6], kIds[7]};

// An id outside the table gives 18, one past the last index. Callers that index an array with the
// result must pass ids from the table.
std::size_t indexOf(std::string_view id) {
  return static_cast<std::size_t>(std::find(kIds.begin(), kIds.end(), id) - kIds.begin());
}

// The upper limit keeps unknown ids, for which indexOf gives 18, from counting as corners.
bool isCornerId(std::string_view id) { return indexOf(id) >= kFirstCorner && indexOf(id) < kIds.size(); }

double boundFor(std::string_view id) { return indexOf(id) < kDistortionIds ? kDistortionBound : kValueBound; }

TimelineParameterDefinition renamed(const TimelineParameterDefinition& d, std::string_view id, double defaultValue) {
  return TimelineParameterDefinition(std::string(id), defaultValue, d.minimum(), d.maximum(), d.unit(), d.semantic(),
                                     d.interpolations());
}

// A constant curve of `value`: the existing curve's bounds and allowances, else the table's.
ParameterCurveDto constantCurve(const ParameterCurveRecordRef& existing, std::string_view id, double value) {
  // Only the definition is carried over. Keyframes of the existing curve are dropped, so callers
  // use this for channels without animation.
  if (existing) return ParameterCurveDto(renamed(existing->definition(), id, value), {});
  const double bound = boundFor(id);
  return ParameterCurveDto(TimelineParameterDefinition(std::string(id), value, -bound, bound), {});
}

bool finiteWithin(double value, double bound) { return std::isfinite(value) && std::abs(value) <= bound; }

}  // namespace

// Gives null both for an element without parameters and for an absent id, so callers need one
// test. It does not fall back from a corner to the uniform radius; curveFor does that.
ParameterCurveRecordRef storedCurve(const ElementRecord& record, std::string_view id) {
  if (!record.parameters()) return nullptr;
  const ParameterCurveRecordRef* curve = record.parameters()->find(id);
  return curve != nullptr ? *curve : nullptr;
}

// Changing the value of an existing key keeps its interpolation and bezier, so the easing
// survives. A new key is linear.
ParameterCurveDto keyedAt(const ParameterCurveRecordRef& curve, std::int64_t sourceTick, double value) {
  ParameterInterpolation interpolation = ParameterInterpolation::linear;
  std::optional<timeline::ParameterBezier> bezier;
  if (const auto existing = curve->keyframeAt(sourceTick)) {
    interpolation = existing->interpolation();
    bezier = existing->bezier();
  }
  return curve
      ->setKeyframe(ParameterKeyframeDto(timeline::TimelineClock::fromTicks(sourceTick), value, interpolation, bezier))
      ->toDto();
}

const std::array<std::string_view, 18>& clipTransformParameterIds() noexcept { return kIds; }

std::span<const std::string_view> channelParameterIds(TransformChannel channel) noexcept {
  switch (channel) {
    case TransformChannel::position:
      return kPosition;
    case TransformChannel::rotation:
      return kRotation;
    case TransformChannel::scale:
      return kScale;
    case TransformChannel::cornerRadius:
      return kRadius;
    case TransformChannel::distortTopLeft:
      return kDistortTopLeft;
    case TransformChannel::distortTopRight:
      return kDistortTopRight;
    case TransformChannel::distortBottomRight:
      return kDistortBottomRight;
    case TransformChannel::distortBottomLeft:
      break;
  }
  // Serves the bottom left channel, which leaves the switch by break, and gives the function a
  // result on each path.
  return kDistortBottomLeft;
}

// A corner without its own curve gets a copy of the uniform radius curve, keys included, under the
// corner's id. The copy is not stored, but an edit that starts from it keeps the uniform animation
// for that corner.
ParameterCurveRecordRef ClipTransform::curveFor(const ElementRecord& record, std::string_view parameterId) {
  ParameterCurveRecordRef own = storedCurve(record, parameterId);
  if (own || !isCornerId(parameterId)) return own;
  const ParameterCurveRecordRef uniform = storedCurve(record, kIds[kUniformRadius]);
  if (!uniform) return nullptr;
  const ParameterCurveDto dto = uniform->toDto();
  return timeline::ParameterCurveRecord::fromDto(
      ParameterCurveDto(renamed(dto.definition(), parameterId, dto.definition().defaultValue()), dto.keyframes()));
}

// With a source tick the curves are sampled there. Without one the default values are read and
// keyframes are ignored.
ClipTransform ClipTransform::fromRecord(const ElementRecord& record, std::optional<std::int64_t> sourceTick) {
  const auto read = [&](std::string_view id, double missing) {
    const ParameterCurveRecordRef curve = storedCurve(record, id);
    if (!curve) return missing;
    return sourceTick ? curve->valueAt(*sourceTick) : curve->definition().defaultValue();
  };
  std::array<double, kDistortionIds> offsets{};
  for (std::size_t i = 0; i < kDistortionIds; ++i) offsets[i] = read(kIds[i], 0);
  ClipTransform t;
  t.distortion = ClipDistortion::fromValues(offsets).constrained(ClipDistortion());
  t.x = read(kIds[8], 0);
  // The stored y has the opposite sign. A stored 120 reads as -120, and values() negates it again,
  // so both places must change together.
  t.y = -read(kIds[9], 0);
  t.scale = read(kIds[10], 1);
  t.scaleY = read(kIds[11], 1);
  t.rotation = read(kIds[12], 0);
  t.cornerRadius = read(kIds[kUniformRadius], 0);
  // Missing corners take the uniform radius: a uniform 20 with only a top left curve of 5 gives 5,
  // 20, 20, 20.
  t.topLeftRadius = read(kIds[14], t.cornerRadius);
  t.topRightRadius = read(kIds[15], t.cornerRadius);
  t.bottomRightRadius = read(kIds[16], t.cornerRadius);
  t.bottomLeftRadius = read(kIds[17], t.cornerRadius);
  return t;
}

std::array<double, 18> ClipTransform::values() const noexcept {
  std::array<double, 18> v{};
  std::copy(distortion.values().begin(), distortion.values().end(), v.begin());
  v[8] = x;
  v[9] = -y;
  v[10] = scale;
  v[11] = scaleY;
  v[12] = rotation;
  v[13] = cornerRadius;
  const std::array<double, 4> corners = cornerRadii();
  // Relies on cornerRadii() listing top left, top right, bottom right and bottom left, as the
  // table does from index 14.
  std::copy(corners.begin(), corners.end(), v.begin() + kFirstCorner);
  return v;
}

// Returns all 18 ids as constants with the table's bounds. Existing curves are not consulted, so
// the result carries no animation or custom ranges.
std::vector<ParameterCurveDto> ClipTransform::parameters() const {
  const std::array<double, 18> v = values();
  std::vector<ParameterCurveDto> curves;
  curves.reserve(kIds.size());
  for (std::size_t i = 0; i < kIds.size(); ++i) curves.push_back(constantCurve(nullptr, kIds[i], v[i]));
  return curves;
}

ClipTransform ClipTransform::copyWith(const ClipTransformChanges& c) const {
  ClipTransform t = *this;
  t.x = c.x.value_or(x);
  t.y = c.y.value_or(y);
  t.scale = c.scale.value_or(scale);
  t.scaleY = c.scaleY.value_or(scaleY);
  t.rotation = c.rotation.value_or(rotation);
  t.distortion = c.distortion.value_or(distortion);
  t.cornerRadius = c.cornerRadius.value_or(cornerRadius);
  // A corner's own change wins, then a new uniform radius, then the previous value. Setting
  // cornerRadius to 10 and topLeftRadius to 4 gives 4, 10, 10, 10.
  const auto corner = [&](const std::optional<double>& own, double previous) {
    return own ? *own : c.cornerRadius.value_or(previous);
  };
  t.topLeftRadius = corner(c.topLeftRadius, topLeftRadius);
  t.topRightRadius = corner(c.topRightRadius, topRightRadius);
  t.bottomRightRadius = corner(c.bottomRightRadius, bottomRightRadius);
  t.bottomLeftRadius = corner(c.bottomLeftRadius, bottomLeftRadius);
  return t;
}

bool ClipTransform::isValid() const noexcept {
  for (const double v : {x, y, scale, scaleY, rotation, cornerRadius}) {
    if (!finiteWithin(v, kValueBound)) return false;
  }
  for (const double r : cornerRadii()) {
    if (!finiteWithin(r, kValueBound) || r < 0) return false;
  }
  return distortion.isValid() && scale >= kMinimumScale && scale <= kMaximumScale && scaleY >= kMinimumScale &&
         scaleY <= kMaximumScale && cornerRadius >= 0;
}

// Compares the corners with each other and not with cornerRadius: four corners of 5 are not mixed
// even if the uniform radius is 20.
bool ClipTransform::hasMixedCorners() const noexcept {
  return topRightRadius != topLeftRadius || bottomRightRadius != topLeftRadius || bottomLeftRadius != topLeftRadius;
}

ClipAnimation::ClipAnimation(ElementRecord record, std::int64_t absoluteStart, std::int64_t playhead,
                             std::int64_t frameStep)
    : record_(std::move(record)), absoluteStart_(absoluteStart), playhead_(playhead), frameStep_(frameStep) {}

ClipAnimation ClipAnimation::at(const timeline::TimelineQuery& query, timeline::ElementHandle element,
                                std::int64_t playhead, std::int64_t frameStep) {
  return ClipAnimation(query.element(element), query.absoluteStart(element), playhead, frameStep);
}

// The upper limit is the start of the last frame, not the last tick: duration 100 and step 30 give
// 99 / 30 * 30 = 90. Ticks below it are not aligned, so 45 stays 45. The frame step must not be
// zero.
std::int64_t ClipAnimation::localTick() const noexcept {
  const std::int64_t last = (record_.duration() - 1) / frameStep_ * frameStep_;
  return std::clamp(playhead_ - absoluteStart_, std::int64_t{0}, last);
}

// Built on first use and then reused. This const method writes to the object, so sharing one
// instance between threads needs outside locking.
const timeline::TimelineSourceClock& ClipAnimation::clock() const {
  if (!clock_) clock_.emplace(record_);
  return *clock_;
}

std::int64_t ClipAnimation::sourceTick() const { return clock().nearestSourceTick(localTick()); }

// The end is exclusive: a clip at 100 with duration 50 covers 100 to 149. localTick clamps
// instead, so values can still be read from outside.
bool ClipAnimation::playheadInside() const noexcept {
  return playhead_ >= absoluteStart_ && playhead_ - absoluteStart_ < record_.duration();
}

bool ClipAnimation::animated(TransformChannel channel) const {
  for (const std::string_view id : channelParameterIds(channel)) {
    const ParameterCurveRecordRef curve = ClipTransform::curveFor(record_, id);
    if (curve && curve->keyframeCount() > 0) return true;
  }
  return false;
}

// The inside test comes first because sourceTick clamps; without it a key at the clip's edge would
// be reported for a playhead far away.
bool ClipAnimation::keyed(TransformChannel channel) const {
  if (!playheadInside()) return false;
  const std::int64_t tick = sourceTick();
  for (const std::string_view id : channelParameterIds(channel)) {
    const ParameterCurveRecordRef curve = ClipTransform::curveFor(record_, id);
    if (!curve || !curve->keyframeAt(tick)) return false;
  }
  return true;
}

std::optional<ParameterInterpolation> ClipAnimation::interpolation(TransformChannel channel) const {
  const std::int64_t tick = sourceTick();
  // The outer optional tells whether an id has been compared yet, the inner one whether that id
  // has a key. If x has a linear key and y has none, the answers differ and the result is empty.
  std::optional<std::optional<ParameterInterpolation>> common;
  for (const std::string_view id : channelParameterIds(channel)) {
    const ParameterCurveRecordRef curve = ClipTransform::curveFor(record_, id);
    std::optional<ParameterInterpolation> answer;
    if (curve) {
      if (const auto key = curve->keyframeAt(tick)) answer = key->interpolation();
    }
    if (common && *common != answer) return std::nullopt;
    common = answer;
  }
  return common.value_or(std::nullopt);
}

// The offsets count from the clip start and are shifted to timeline time: offset 40 in a clip at
// 1000 becomes 1040.
std::vector<std::int64_t> ClipAnimation::keyTimes(TransformChannel channel) const {
  std::vector<ParameterCurveRecordRef> curves;
  for (const std::string_view id : channelParameterIds(channel)) {
    if (ParameterCurveRecordRef curve = ClipTransform::curveFor(record_, id)) curves.push_back(std::move(curve));
  }
  std::vector<std::int64_t> times = clock().keyframeOffsets(curves);
  for (std::int64_t& t : times) t += absoluteStart_;
  return times;
}

ParameterCurveDto ClipAnimation::keyed(std::string_view id, double value, double current) const {
  if (!playheadInside()) throw timeline::StateFailure("Playhead is outside the clip");
  const std::int64_t tick = sourceTick();
  ParameterCurveRecordRef curve = ClipTransform::curveFor(record_, id);
  // The new curve gets the value from before the edit as its default, and the edited value goes
  // into the key.
  if (!curve) curve = timeline::ParameterCurveRecord::fromDto(constantCurve(nullptr, id, current));
  return keyedAt(curve, tick, value);
}

// Works per channel: one changed id returns curves for all ids of that channel. Moving x on an
// animated position thus also keys y with its unchanged value. An animated channel throws if the
// playhead is outside the clip, while a constant one can be edited from there.
std::vector<ParameterCurveDto> ClipAnimation::edit(const ClipTransform& next) const {
  const std::array<double, 18> before = value().values();
  const std::array<double, 18> after = next.values();
  std::vector<ParameterCurveDto> curves;
  for (const TransformChannel channel : kTransformChannels) {
    const std::span<const std::string_view> ids = channelParameterIds(channel);
    const bool changed = std::ranges::any_of(ids, [&](std::string_view id) {
      const std::size_t i = indexOf(id);
      return !(before[i] == after[i]);
    });
    if (!changed) continue;
    const bool animate = animated(channel);
    for (const std::string_view id : ids) {
      const std::size_t i = indexOf(id);
      // Passing the existing curve keeps its range, unit and interpolations; a corner without its
      // own curve takes those of the uniform radius.
      curves.push_back(animate ? keyed(id, after[i], before[i])
                               : constantCurve(ClipTransform::curveFor(record_, id), id, after[i]));
    }
  }
  return curves;
}

// Clamps to the last tick of the clip, without the frame alignment that ClipAnimation::localTick
// applies.
std::int64_t ClipParameterAnimation::sourceTick() const {
  const timeline::TimelineSourceClock clock(record_);
  return clock.nearestSourceTick(std::clamp(localTick_, std::int64_t{0}, record_.duration() - 1));
}

bool ClipParameterAnimation::keyed(std::span<const std::string> ids) const {
  // The empty test is needed because all_of over no ids would give true.
  if (ids.empty() || localTick_ < 0 || localTick_ >= record_.duration()) return false;
  const std::int64_t tick = sourceTick();
  return std::ranges::all_of(ids, [&](const std::string& id) {
    const ParameterCurveRecordRef curve = storedCurve(record_, id);
    return curve && curve->keyframeAt(tick);
  });
}

// Looks at stored curves only, so a corner id does not inherit keys from the uniform radius as it
// does in ClipAnimation.
bool ClipParameterAnimation::animated(std::span<const std::string> ids) const {
  return std::ranges::any_of(ids, [&](const std::string& id) {
    const ParameterCurveRecordRef curve = storedCurve(record_, id);
    return curve && curve->keyframeCount() > 0;
  });
}

// Ids without a curve are skipped. The offsets stay relative to the clip, unlike those of
// ClipAnimation::keyTimes.
std::vector<std::int64_t> ClipParameterAnimation::keyOffsets(std::span<const std::string> ids) const {
  std::vector<ParameterCurveRecordRef> curves;
  for (const std::string& id : ids) {
    if (ParameterCurveRecordRef curve = storedCurve(record_, id)) curves.push_back(std::move(curve));
  }
  return timeline::TimelineSourceClock(record_).keyframeOffsets(curves);
}

// The map is sorted by id text, so its iteration order differs from the table's.
std::map<std::string, double> detail::clipAnimationValues(const ClipTransform& transform) {
  const std::array<double, 18> v = transform.values();
  std::map<std::string, double> values;
  for (std::size_t i = 0; i < kIds.size(); ++i) values.emplace(kIds[i], v[i]);
  return values;
}

}  // namespace velmor::editor
