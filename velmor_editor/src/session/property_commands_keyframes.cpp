// The transform and keyframe commands of a clip, with their curve rules and the distortion check.
#include <algorithm>
#include <cmath>

#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_editor/commands/property_edits.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_execution/editor_execution_input.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using timeline::ElementId;
using timeline::ParameterCurveRecord;
using timeline::ParameterCurveRecordRef;
using timeline::ParameterInterpolation;
using timeline::TimelineClock;
using timeline::TimelineParameterDefinition;

// Validates transform and keyframe edits of a clip and publishes them as whole replacement curves.
// Keyframe requests end in editKeyframesNow, which completes corner pairs, folds the edits one by
// one through keyframeCurve and publishes the results together. Transform requests end in
// setTransform, which applies a function to the transform at the playhead and derives curves from
// the outcome. Both paths call validateDistortion just before publishing, so a refused edit
// changes nothing. Many rules depend on positions in clipTransformParameterIds, whose first eight
// entries are the corner axes in x, y pairs.
static_assert(static_cast<int>(KeyInterpolation::bezier) == static_cast<int>(ParameterInterpolation::bezier) &&
              static_cast<int>(KeyInterpolation::hold) == static_cast<int>(ParameterInterpolation::hold));
// A plain cast, so it holds only while both enums number their members alike; the assertion above
// stops the build if bezier or hold drift apart.
ParameterInterpolation interpolationOf(KeyInterpolation value) { return static_cast<ParameterInterpolation>(value); }

// An id that is not in the list gives the list's size, so the range tests below treat it as no
// match only while the list has at least 18 entries.
std::size_t transformIndex(std::string_view id) {
  const auto& ids = clipTransformParameterIds();
  return static_cast<std::size_t>(std::ranges::find(ids, id) - ids.begin());
}
// The bounds 18 and 8 are positions in the id list, so reordering that list changes what counts as
// a transform or distortion parameter.
bool isTransformId(std::string_view id) { return transformIndex(id) < 18; }
bool isDistortionId(std::string_view id) { return transformIndex(id) < 8; }
// The other axis of a distortion corner.
std::string_view partnerAxis(std::string_view id) {
  const std::size_t i = transformIndex(id);
  // Flipping the lowest bit swaps the members of a pair: index 4 gives 5 and 5 gives 4. This needs
  // each pair to start at an even index and the id to be in the list.
  return clipTransformParameterIds()[i ^ 1U];
}

const std::map<std::string, std::string>& transformTargets() {
  // Built once, on first use, and then shared by reference. The at() lookup throws if a transform
  // id has no built-in target, so the two tables must stay in step.
  static const std::map<std::string, std::string> targets = [] {
    std::map<std::string, std::string> t;
    for (const std::string_view id : clipTransformParameterIds()) {
      t.emplace(std::string(id), execution::builtInParameterTargets().at(std::string(id)));
    }
    return t;
  }();
  return targets;
}

// Lists each clip once, in order of first appearance. The observation context is built before the
// one-clip rule is checked, so several ids can occur here.
std::vector<std::string> clipIdsOf(const std::vector<EditKeyframe>& edits) {
  std::vector<std::string> ids;
  for (const EditKeyframe& e : edits) {
    if (std::ranges::find(ids, e.clipId()) == ids.end()) ids.push_back(e.clipId());
  }
  return ids;
}

// Keeps the id, range, unit, semantic and interpolations of the definition, but replaces its
// default value and supplies no keys.
ParameterCurveDto constantLike(const TimelineParameterDefinition& d, double value) {
  return ParameterCurveDto(
      TimelineParameterDefinition(d.id(), value, d.minimum(), d.maximum(), d.unit(), d.semantic(), d.interpolations()),
      {});
}

// Decides whether the two axes of a corner are edited alike. The values are left out on purpose,
// as x and y normally differ; the start time has already been matched by the caller.
bool sameEdit(const EditKeyframe& a, const EditKeyframe& b) {
  // Destinations are compared in ticks, and a missing one equals only another missing one.
  const auto toTicks = [](const EditKeyframe& e) -> std::optional<std::int64_t> {
    if (!e.to()) return std::nullopt;
    return EditorPropertyCommands::ticks(*e.to());
  };
  return a.action() == b.action() && toTicks(a) == toTicks(b) && a.interpolation() == b.interpolation() &&
         a.bezier() == b.bezier();
}

// The edits with a companion on the other axis for each distortion edit that has none.
std::vector<EditKeyframe> pairCorners(const std::vector<EditKeyframe>& edits) {
  std::vector<EditKeyframe> working;
  for (const EditKeyframe& edit : edits) {
    // The edit goes in ahead of any companion, so the caller's order is kept.
    working.push_back(edit);
    if (!isDistortionId(edit.parameterId())) continue;
    const std::string_view partner = partnerAxis(edit.parameterId());
    const std::int64_t at = EditorPropertyCommands::ticks(edit.at());
    std::vector<const EditKeyframe*> matches;
    // Searches the caller's edits rather than the growing list, so companions added here are never
    // counted as matches.
    for (const EditKeyframe& other : edits) {
      if (other.parameterId() == partner && EditorPropertyCommands::ticks(other.at()) == at) matches.push_back(&other);
    }
    // One partner at the same tick is accepted if it does the same thing; two, or one with another
    // action, destination or interpolation, would let the axes drift apart.
    if (matches.size() > 1 || (matches.size() == 1 && !sameEdit(edit, *matches.front()))) {
      throw CommandRejected("invalidArguments", "Corner axes require identical keyframe timing");
    }
    if (matches.empty()) {
      EditKeyframeFields fields = edit.fields();
      // Without a value, a set edit falls back to what the partner axis already shows at that
      // time. Setting only x at tick 100 thus adds a y key at 100 that leaves y unmoved.
      fields.value.reset();
      working.emplace_back(edit.clipId(), std::string(partner), edit.at(), edit.action(), fields,
                           edit.expectedVersion());
    }
  }
  return working;
}

// The separator is added only once there is text, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

// Checks time and fields, converts canvas units and leaves the actual edit to setTransform.
void EditorPropertyCommands::setClipTransform(const SequenceId& sequence, const SetClipTransform& command) {
  const std::int64_t t = ticks(command.at());
  const timeline::TimelineQuery& query = session_.timeline(sequence).kernel.current()->sharedQuery();
  const std::optional<timeline::ElementHandle> handle = query.elementById(ElementId(command.clipId()));
  if (!handle) throw CommandRejected("missingClip", "Clip does not exist");
  std::int64_t start = 0;
  // A clip whose absolute start cannot be determined raises a StateFailure, which is turned into a
  // command rejection here.
  try {
    start = query.absoluteStart(*handle);
  } catch (const timeline::StateFailure&) {
    throw CommandRejected("ambiguousOccurrence", "Clip requires an explicit instance context");
  }
  // The range is half open: a clip that starts at 100 and lasts 50 accepts ticks 100 to 149.
  if (t < start || t >= start + query.element(*handle).duration()) {
    throw CommandRejected("invalidTime", "Time is outside the clip");
  }
  const SetClipTransformFields& f = command.fields();
  // At least one field must be present; a field set to zero still counts, because presence is
  // tested and not the value.
  if (!f.x && !f.y && !f.scaleX && !f.scaleY && !f.rotation && !f.cornerRadius && !f.distortion && !f.topLeftRadius &&
      !f.topRightRadius && !f.bottomRightRadius && !f.bottomLeftRadius) {
    throw CommandRejected("invalidArguments", "No transform fields");
  }
  const ProjectCanvas canvas = session_.canvas();
  // Fields left empty in the command stay empty here. Note that scaleX is carried by the member
  // called scale.
  ClipTransformChanges changes{.scale = f.scaleX,
                               .scaleY = f.scaleY,
                               .rotation = f.rotation,
                               .cornerRadius = f.cornerRadius,
                               .distortion = f.distortion,
                               .topLeftRadius = f.topLeftRadius,
                               .topRightRadius = f.topRightRadius,
                               .bottomRightRadius = f.bottomRightRadius,
                               .bottomLeftRadius = f.bottomLeftRadius};
  // Positions are held as fractions of the canvas: an x of 480 on a canvas 1920 wide becomes 0.25.
  if (f.x) changes.x = *f.x / canvas.width;
  if (f.y) changes.y = *f.y / canvas.height;
  // The changes are captured by reference, so the function must not be kept beyond this call.
  setTransform([&](const ClipTransform& current) { return current.copyWith(changes); }, command.clipId(), sequence, t);
}

// Callers pass a function rather than a finished transform, so that their change is applied to the
// value read at the playhead inside the observed command.
void EditorPropertyCommands::setTransform(const std::function<ClipTransform(const ClipTransform&)>& edit,
                                          const std::string& clipId, const SequenceId& sequence,
                                          std::int64_t playheadTick) {
  const project::Json context{{"clipIds", project::Json::array({clipId})}, {"playheadTick", playheadTick}};
  session_.commands().observe("setTransform", sequence, context, [&] {
    session_.checkOpen(sequence);
    timeline::TimelineKernel& kernel = session_.timeline(sequence).kernel;
    const timeline::TimelineQuery& query = kernel.current()->sharedQuery();
    const ElementId clip(clipId);
    const std::optional<timeline::ElementHandle> handle = query.elementById(clip);
    if (!handle) throw CommandRejected("missingClip", "Clip does not exist");
    if (!session_.hasPicture(query.element(*handle))) {
      throw CommandRejected("invalidClip", "Clip has no canvas transform");
    }
    // Reads the transform at the playhead; the frame duration is passed in ticks, like the
    // playhead.
    const ClipAnimation animation =
        ClipAnimation::at(query, *handle, playheadTick, TimelineClock::toTicks(kernel.format().frameDuration()));
    const ClipTransform next = edit(animation.value());
    // The function may return anything, so its result is checked before curves are derived from
    // it.
    if (!next.isValid()) throw CommandRejected("invalidTransform", "Invalid canvas transform");
    const std::vector<ParameterCurveDto> curves = animation.edit(next);
    // No curves means that the edit changed nothing, and then nothing is published.
    if (curves.empty()) return;
    validateDistortion(animation.record(), curves);
    // Passes the full target table, whereas editKeyframesNow passes only the transform ids it
    // touched.
    session_.publishParameters(sequence, clip, curves, {}, transformTargets());
  });
}

// Adds the observation around editKeyframesNow. editKeyframeChannel opens one of its own and calls
// the inner method directly, so a command is not observed twice.
void EditorPropertyCommands::editKeyframes(const SequenceId& sequence, const std::vector<EditKeyframe>& edits) {
  session_.commands().observe("editKeyframes", sequence, project::Json{{"clipIds", clipIdsOf(edits)}},
                              [&] { editKeyframesNow(sequence, edits); });
}

void EditorPropertyCommands::editKeyframesNow(const SequenceId& sequence, const std::vector<EditKeyframe>& edits) {
  session_.checkOpen(sequence);
  // An empty list must be refused here because front() is used below. The limit applies to the
  // caller's edits; 64 corner edits without partners still grow to 128 after pairing.
  if (edits.empty() || edits.size() > 64 ||
      std::ranges::any_of(edits, [&](const EditKeyframe& e) { return e.clipId() != edits.front().clipId(); })) {
    throw CommandRejected("invalidArguments", "Expected 1\u201364 keyframe edits on one clip");
  }
  // All versions are checked before any curve is computed, and companions copy the version of the
  // edit they belong to.
  for (const EditKeyframe& e : edits) checkVersion(e.expectedVersion());
  const std::vector<EditKeyframe> working = pairCorners(edits);
  const ElementId clip(edits.front().clipId());
  const ClipContext context = clipContext(sequence, clip, false);
  // Holds the latest curve of each parameter, so a later edit builds on an earlier one: after a
  // move from 10 to 20, a set at 20 finds the moved key.
  std::map<std::string, ParameterCurveDto> produced;
  std::vector<std::string> order;
  std::map<std::string, std::string> targets;
  for (const EditKeyframe& edit : working) {
    ParameterCurveDto curve = keyframeCurve(context, edit, produced);
    // Must run before the insertion below, or the id would already be present and never be listed.
    // The map sorts by id, so the first-use order is kept separately.
    if (!produced.contains(edit.parameterId())) order.push_back(edit.parameterId());
    produced.insert_or_assign(edit.parameterId(), std::move(curve));
    if (isTransformId(edit.parameterId())) targets[edit.parameterId()] = transformTargets().at(edit.parameterId());
  }
  std::vector<ParameterCurveDto> curves;
  // Publishes one final curve per parameter, however many edits it received.
  for (const std::string& id : order) curves.push_back(produced.at(id));
  // Waits until all edits are folded in, since between the two edits of a corner one axis has a
  // key that the other still lacks.
  validateDistortion(context.record, curves);
  publishProperties(sequence, clip, curves, {}, targets);
}

// Works out the complete new curve for one edit without publishing anything. It starts from the
// curve left by earlier edits, else the stored one, else a constant with the present value.
ParameterCurveDto EditorPropertyCommands::keyframeCurve(const ClipContext& context, const EditKeyframe& edit,
                                                        const std::map<std::string, ParameterCurveDto>& produced) {
  if (edit.action() == KeyframeAction::move && !edit.to()) {
    throw CommandRejected("invalidArguments", "Keyframe move requires a destination");
  }
  // The horizontal controls must lie within 0 to 1, while the vertical ones need only be finite
  // and may overshoot. The set branch later reads these controls without testing that they exist.
  if (edit.interpolation() == KeyInterpolation::bezier) {
    const std::optional<KeyBezier>& b = edit.bezier();
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!b || !finite(b->x1) || !finite(b->y1) || !finite(b->x2) || !finite(b->y2) || b->x1 < 0 || b->x1 > 1 ||
        b->x2 < 0 || b->x2 > 1) {
      throw CommandRejected("invalidArguments", "Invalid bezier controls");
    }
  }
  const ElementRecord& record = context.record;
  const std::int64_t local = localTime(context, edit.at());
  const timeline::TimelineSourceClock clock(record);
  // Keys live in source time, so the timeline position is mapped to the nearest source tick; two
  // nearby positions can therefore mean the same key.
  const std::int64_t s = clock.nearestSourceTick(local);
  const std::string& id = edit.parameterId();

  // The parameter's family and, for families without a stored curve, its present constant.
  enum class Family : std::uint8_t { transform, mask, effect, stroke, gain };
  // Stays empty when nothing matches, which leads to the rejection that lists the supported
  // parameters.
  std::optional<Family> family;
  std::optional<double> current;
  const bool picture = session_.hasPicture(record);
  const bool audio = session_.audioTrackIndex(record).has_value();
  const ParameterValues maskValues = ClipMaskStack(record, local).values();
  const std::vector<std::string> effectIds = ClipEffectStack(record, local).parameterIds();
  const std::vector<std::string> strokeIds = ClipStrokeStack(record, local).parameterIds();
  std::vector<std::string> maskIds;
  for (const auto& [maskId, value] : maskValues) {
    const auto target = MaskParameterTarget::parse(maskId);
    static const std::vector<std::string_view> animatable = {"center.x", "center.y", "width",
                                                             "height",   "rotation", "feather"};
    // Only these geometric fields and the feather can be keyed; other mask parameters stay out of
    // maskIds and are reported as unsupported.
    if (target && std::ranges::find(animatable, target->field) != animatable.end()) {
      maskIds.push_back(maskId);
      // Remembers the mask's value while its id is collected, so it is at hand if no curve is
      // stored.
      if (maskId == id) current = value;
    }
  }
  if (isTransformId(id)) {
    if (!picture) throw CommandRejected("invalidClip", "Clip has no visual properties");
    family = Family::transform;
  } else if (std::ranges::find(maskIds, id) != maskIds.end()) {
    family = Family::mask;
  } else if (std::ranges::find(effectIds, id) != effectIds.end()) {
    family = Family::effect;
  } else if (std::ranges::find(strokeIds, id) != strokeIds.end()) {
    family = Family::stroke;
  } else if (id == kAudioGainId && audio) {
    family = Family::gain;
  }
  // Offers only what this clip supports: transform ids need a picture and gain needs audio.
  if (!family) {
    std::vector<std::string> supported;
    if (picture) {
      for (const std::string_view t : clipTransformParameterIds()) supported.emplace_back(t);
    }
    supported.insert(supported.end(), maskIds.begin(), maskIds.end());
    supported.insert(supported.end(), effectIds.begin(), effectIds.end());
    supported.insert(supported.end(), strokeIds.begin(), strokeIds.end());
    if (audio) supported.emplace_back(kAudioGainId);
    throw CommandRejected("invalidParameter",
                          "Unsupported animation parameter. Supported parameters: " + joined(supported));
  }

  ParameterCurveRecordRef curve;
  // Curves from this batch come before stored ones; otherwise a second edit of the same parameter
  // would undo the first.
  if (const auto it = produced.find(id); it != produced.end()) {
    curve = ParameterCurveRecord::fromDto(it->second);
  } else if (ParameterCurveRecordRef stored = ClipTransform::curveFor(record, id)) {
    curve = std::move(stored);
  } else {
    switch (*family) {
      case Family::transform:
        // Indexes by position in the id list, so parameters() has to keep the same order.
        curve = ParameterCurveRecord::fromDto(ClipTransform::fromRecord(record, s).parameters()[transformIndex(id)]);
        break;
      case Family::gain:
        curve = ParameterCurveRecord::fromDto(ClipAudioGain::gainCurve(ClipAudioGain::fromRecord(record, s).gainDb));
        break;
      case Family::mask:
        curve = ParameterCurveRecord::fromDto(maskConstant(id, current.value_or(0)));
        break;
      case Family::effect:
      case Family::stroke: {
        const ParameterValues values = *family == Family::effect ? ClipEffectStack(record, local).values()
                                                                 : ClipStrokeStack(record, local).values();
        // Stays 0 if the stack lists no value under this id.
        double value = 0;
        for (const auto& [key, v] : values) {
          if (key == id) value = v;
        }
        curve = ParameterCurveRecord::fromDto(*family == Family::effect ? effectConstant(id, value)
                                                                        : strokeConstant(id, value));
        break;
      }
    }
  }

  // Finds a key only at exactly this source tick; remove and move require one, set can do without.
  const std::optional<timeline::ParameterKeyframeRecord> k = curve->keyframeAt(s);
  switch (edit.action()) {
    case KeyframeAction::clear:
      // Drops all keys and freezes the parameter at the value it has at this time.
      return constantLike(curve->definition(), curve->valueAt(s));
    case KeyframeAction::remove: {
      if (!k) throw CommandRejected("missingKeyframe", "No key at this time");
      const ParameterCurveRecordRef rest = curve->removeKeyframe(s);
      if (rest->keyframeCount() > 0) return rest->toDto();
      // When the last key goes, the value is read from the curve before the removal, so the
      // parameter keeps what that key gave it.
      return constantLike(curve->definition(), curve->valueAt(s));
    }
    case KeyframeAction::move: {
      if (!k) throw CommandRejected("missingKeyframe", "No key at this time");
      const std::int64_t d = clock.nearestSourceTick(localTime(context, *edit.to()));
      // A move may round to the tick it started from; that is no conflict, as the key found there
      // is the one being moved.
      if (d != s && curve->keyframeAt(d)) throw CommandRejected("keyframeConflict", "Destination already has a key");
      return curve->moveKeyframe(s, d)->toDto();
    }
    // The only case that leaves the switch; the rest of the method serves it alone.
    case KeyframeAction::set:
      break;
  }
  // Without a value the new key pins what the curve already yields here, which corner companions
  // and editKeyframeChannel rely on.
  const double value = edit.value().value_or(curve->valueAt(s));
  // Visual limits checked ahead of the definition's own: a corner offset of 4 passes and 4.1
  // fails, a scale must lie in 0.01 to 100. A NaN passes these comparisons and is caught by the
  // finiteness test below.
  const bool visualOutside = (isDistortionId(id) && std::abs(value) > 4) ||
                             (id.starts_with("canvas.cornerRadius") && value < 0) ||
                             (id.starts_with("canvas.scale.") && (value < 0.01 || value > 100)) ||
                             (*family == Family::mask && (id.ends_with(".width") || id.ends_with(".height")) &&
                              (value < 0.001 || value > 10)) ||
                             (*family == Family::mask && id.ends_with(".feather") && (value < 0 || value > 1));
  if (visualOutside) throw CommandRejected("invalidValue", "Value outside visual parameter range");
  if (!std::isfinite(value) || value < curve->definition().minimum() || value > curve->definition().maximum()) {
    throw CommandRejected("invalidValue", "Value outside parameter range");
  }
  // A new key is linear unless told otherwise.
  ParameterInterpolation interpolation = ParameterInterpolation::linear;
  std::optional<timeline::ParameterBezier> bezier;
  // An explicit interpolation wins and drops old bezier controls unless it brings its own; without
  // one, an existing key keeps its interpolation and controls, so changing a value does not alter
  // its easing.
  if (edit.interpolation()) {
    interpolation = interpolationOf(*edit.interpolation());
    if (interpolation == ParameterInterpolation::bezier) {
      bezier = timeline::ParameterBezier(edit.bezier()->x1, edit.bezier()->y1, edit.bezier()->x2, edit.bezier()->y2);
    }
  } else if (k) {
    interpolation = k->interpolation();
    bezier = k->bezier();
  }
  return curve->setKeyframe(timeline::ParameterKeyframeDto(TimelineClock::fromTicks(s), value, interpolation, bezier))
      ->toDto();
}

// Checks the corners as they would be after publishing, by laying the new curves over the stored
// ones.
void EditorPropertyCommands::validateDistortion(const ElementRecord& element,
                                                const std::vector<ParameterCurveDto>& curves) const {
  // Leaves early when no corner axis is touched, so unrelated edits are not held up by the
  // distortion rules.
  if (std::ranges::none_of(curves, [](const ParameterCurveDto& c) { return isDistortionId(c.definition().id()); })) {
    return;
  }
  std::array<ParameterCurveRecordRef, 8> axes{};
  // An axis without a stored curve is null here; it counts as having no keys and the value 0.
  for (std::size_t i = 0; i < 8; ++i) axes[i] = storedCurve(element, clipTransformParameterIds()[i]);
  for (const ParameterCurveDto& c : curves) {
    if (isDistortionId(c.definition().id()))
      axes[transformIndex(c.definition().id())] = ParameterCurveRecord::fromDto(c);
  }
  const auto keysOf = [](const ParameterCurveRecordRef& c) {
    std::vector<timeline::ParameterKeyframeDto> keys;
    if (c) keys = c->toDto().keyframes();
    return keys;
  };
  // Tick 0 is always tested, so corners without keys are checked too.
  std::vector<std::int64_t> samples{0};
  for (std::size_t corner = 0; corner < 4; ++corner) {
    // Corner n takes axes 2n and 2n + 1, so corner 3 uses 6 and 7.
    const auto xs = keysOf(axes[2 * corner]);
    const auto ys = keysOf(axes[2 * corner + 1]);
    bool paired = xs.size() == ys.size();
    // Different key counts skip the loop, which would otherwise read past the shorter list.
    for (std::size_t i = 0; paired && i < xs.size(); ++i) {
      const auto& a = xs[i];
      const auto& b = ys[i];
      const bool sameBezier =
          a.bezier().has_value() == b.bezier().has_value() &&
          (!a.bezier() || (a.bezier()->x1() == b.bezier()->x1() && a.bezier()->y1() == b.bezier()->y1() &&
                           a.bezier()->x2() == b.bezier()->x2() && a.bezier()->y2() == b.bezier()->y2()));
      // Times must agree in both numerator and denominator, and interpolation and controls must
      // match exactly, so that both axes of a corner move in step.
      paired = a.sourceTime().numerator() == b.sourceTime().numerator() &&
               a.sourceTime().denominator() == b.sourceTime().denominator() && a.interpolation() == b.interpolation() &&
               sameBezier;
    }
    if (!paired) throw CommandRejected("invalidDistortion", "Corner axes require paired keyframe timing");
  }
  for (const ParameterCurveRecordRef& axis : axes) {
    for (const auto& key : keysOf(axis)) {
      // Converts seconds held as a fraction to the nearest tick: 3/2 becomes one and a half times
      // ticksPerSecond.
      samples.push_back(std::llround(static_cast<double>(key.sourceTime().numerator()) *
                                     static_cast<double>(TimelineClock::ticksPerSecond) /
                                     static_cast<double>(key.sourceTime().denominator())));
    }
  }
  std::array<double, 8> defaults{};
  for (std::size_t i = 0; i < 8; ++i) defaults[i] = axes[i] ? axes[i]->definition().defaultValue() : 0;
  // The defaults are tested separately because a curve with keys can have a default that differs
  // from its sampled values.
  if (!ClipDistortion::fromValues(defaults).isValid()) {
    throw CommandRejected("invalidDistortion", "Invalid default corner positions");
  }
  // A key on one axis affects the whole shape, so all eight axes are evaluated at every collected
  // time.
  for (const std::int64_t tick : samples) {
    std::array<double, 8> values{};
    for (std::size_t i = 0; i < 8; ++i) values[i] = axes[i] ? axes[i]->valueAt(tick) : 0;
    if (!ClipDistortion::fromValues(values).isValid()) {
      throw CommandRejected("invalidDistortion", "Corners must remain convex");
    }
  }
}

// Applies one action to a group of parameters at the playhead, or toggles their keys if no action
// is given.
void EditorPropertyCommands::editKeyframeChannel(const std::string& clipId,
                                                 const std::vector<std::string>& parameterIds,
                                                 const SequenceId& sequence, std::int64_t playheadTick,
                                                 std::optional<KeyframeAction> action,
                                                 std::optional<KeyInterpolation> interpolation) {
  const project::Json context{{"clipIds", project::Json::array({clipId})}, {"playheadTick", playheadTick}};
  session_.commands().observe("editKeyframes", sequence, context, [&] {
    const ClipContext clip = clipContext(sequence, ElementId(clipId), false);
    std::vector<std::string> ids;
    const auto add = [&](std::string_view id) {
      if (std::ranges::find(ids, id) == ids.end()) ids.emplace_back(id);
    };
    for (const std::string& id : parameterIds) {
      if (isDistortionId(id)) {
        // Clearing the lowest bit finds the x axis of the pair: index 5 becomes 4, and then 4 and
        // 5 are both added. The choice of action below thus looks at the whole corner.
        const std::size_t x = transformIndex(id) & ~std::size_t{1};
        add(clipTransformParameterIds()[x]);
        add(clipTransformParameterIds()[x + 1]);
      } else {
        add(id);
      }
    }
    const CommandTime time = commandTime(playheadTick);
    // Uses the same conversion as keyframeCurve, so the toggle looks for keys at the tick that
    // will be edited.
    const std::int64_t s = timeline::TimelineSourceClock(clip.record).nearestSourceTick(localTime(clip, time));
    // Removes only if each parameter has a stored key here; if one lacks it, all are set. An empty
    // list counts as all keyed, but editKeyframesNow then rejects it.
    const KeyframeAction chosen =
        action.value_or(std::ranges::all_of(ids,
                                            [&](const std::string& id) {
                                              const ParameterCurveRecordRef curve =
                                                  ClipTransform::curveFor(clip.record, id);
                                              return curve && curve->keyframeAt(s).has_value();
                                            })
                            ? KeyframeAction::remove
                            : KeyframeAction::set);
    std::vector<EditKeyframe> edits;
    for (const std::string& id : ids) {
      // No value is given, so a set pins the present value, and an absent interpolation leaves
      // existing keys with the one they have.
      edits.emplace_back(clipId, id, time, chosen, EditKeyframeFields{.interpolation = interpolation});
    }
    editKeyframesNow(sequence, edits);
  });
}

}  // namespace velmor::editor
