/*
 * Turns one timeline version, its prepared media and the project's settings and payloads into the
 * input of the execution compiler. Settings are read leniently or strictly by key: some malformed
 * entries fall back to a default, others throw and so fail the whole request. Payloads are scanned
 * by type in several passes, with motion tracks gathered first because the bindings look them up
 * by id. The result holds a pointer to the session's kernel, so that kernel must outlive it.
 */
#include <velmor_execution/editor_execution_input.hpp>

#include <cmath>

#include <velmor_execution/execution_error.hpp>
#include <velmor_project/model/motion_tracking.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::execution {

using native_bridge::RenderToneMapping;
using native_bridge::WireArgumentError;
using project::Json;

// A missing or malformed size, or one that is not finite and positive, gives the default canvas
// instead of an error. Both dimensions must pass: a width of 1920 with a height of 0 yields the
// default for both. Fractions are accepted here, whereas isValidDimension wants whole numbers from
// 1 to kMaximumDimension.
ProjectCanvas ProjectCanvas::fromSettings(const Json& settings) {
  const auto it = settings.find("renderSize");
  if (it == settings.end() || !it->is_object()) return {};
  const auto w = it->find("width");
  const auto h = it->find("height");
  if (w == it->end() || h == it->end() || !w->is_number() || !h->is_number()) return {};
  const double width = w->get<double>();
  const double height = h->get<double>();
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return {};
  return {width, height};
}

bool ProjectCanvas::isValidDimension(double value) noexcept {
  // The finite check comes first, so NaN and infinities are rejected before the range and
  // whole-number tests.
  return std::isfinite(value) && value >= 1 && value <= kMaximumDimension && std::floor(value) == value;
}

Json ProjectCanvas::toJson() const { return Json{{"width", width}, {"height", height}}; }

// Maps each timeline parameter name to the render property it drives, for example
// "canvas.position.x" to "position.x". The table is built on first use and shared;
// editorExecutionInput copies it before adding project entries.
const std::map<std::string, std::string>& builtInParameterTargets() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (const char* name :
         {"distort.topLeft.x", "distort.topLeft.y", "distort.topRight.x", "distort.topRight.y", "distort.bottomRight.x",
          "distort.bottomRight.y", "distort.bottomLeft.x", "distort.bottomLeft.y", "position.x", "position.y",
          "scale.x", "scale.y", "rotation", "cornerRadius", "cornerRadius.topLeft", "cornerRadius.topRight",
          "cornerRadius.bottomRight", "cornerRadius.bottomLeft"}) {
      t.emplace(std::string("canvas.") + name, name);
    }
    return t;
  }();
  return table;
}

namespace {

// An explicit null counts as absent, so callers see nullptr for both, and also when the settings
// are not an object.
const Json* entry(const Json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  const auto it = settings.find(key);
  return it == settings.end() || it->is_null() ? nullptr : &*it;
}

// Accepts integers only: 30 passes, 30.0 and "30" throw. The message names projectFrameDuration,
// so another setting would need its own text.
std::int64_t integerEntry(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number_integer()) {
    throw WireArgumentError(std::string("Settings entry projectFrameDuration needs an integer ") + key);
  }
  return it->get<std::int64_t>();
}

// Unlike integerEntry this takes whole and fractional numbers alike; its message is tied to
// toneMapping.
double numberEntry(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number()) {
    throw WireArgumentError(std::string("Settings entry toneMapping needs a number ") + key);
  }
  return it->get<double>();
}

// Follows the source element to its payload, then to the media binding and its selected video
// track. A gap at any step, such as an element that is no longer in this version, ends in the same
// exception.
TrackSelection motionTrackSelection(const timeline::TimelineVersionRef& version, const EditorExecutionMedia& media,
                                    const ElementId& source) {
  const auto& query = version->sharedQuery();
  const auto handle = query.elementById(source);
  if (handle) {
    const auto& payload = query.element(*handle).payloadRef();
    if (payload) {
      const auto it = media.mediaBindings.find(*payload);
      if (it != media.mediaBindings.end() && it->second->videoSelection()) return *it->second->videoSelection();
    }
  }
  throw ExecutionStateError("Motion source has no selected video track");
}

}  // namespace

ExecutionInput editorExecutionInput(const ExecutionEditorSession& session, const timeline::SequenceId& sequenceId,
                                    const timeline::TimelineVersionRef& version, const EditorExecutionMedia& media,
                                    const ProjectCanvas& canvas, const RenderToneMapping& defaultToneMapping,
                                    const std::vector<project::PayloadDocument>& payloads, const Json& settings) {
  // Checked before any other work: a toneMapping that is present but not a map throws, while null
  // counts as not set.
  const Json* toneSetting = entry(settings, "toneMapping");
  if (toneSetting && !toneSetting->is_object()) throw WireArgumentError("Settings entry toneMapping must be a map");

  // Rec. 709 is used when the color space is missing, not text or not recognized.
  RenderColorSpace output = RenderColorSpace::rec709;
  if (const Json* space = entry(settings, "outputColorSpace"); space && space->is_string()) {
    output =
        native_bridge::parseRenderColorSpace(space->get_ref<const std::string&>()).value_or(RenderColorSpace::rec709);
  }

  // Collected before the bindings are read, as a binding may come earlier in the payload list than
  // its track. With duplicate ids the first track wins.
  std::map<std::string, project::MotionTrackDocument> tracks;
  for (const auto& p : payloads) {
    if (p.type() == "motionTrack") tracks.emplace(p.id(), project::MotionTrackDocument::fromPayload(p));
  }

  const auto& kernel = session.timeline(sequenceId);
  const native_bridge::RenderSize renderSize(canvas.width, canvas.height);

  // Stays empty when the setting is missing or not a map; a map with a missing or non-integer part
  // throws.
  std::optional<MediaTime> frameDuration;
  if (const Json* fd = entry(settings, "projectFrameDuration"); fd && fd->is_object()) {
    frameDuration = MediaTime(integerEntry(*fd, "numerator"), integerEntry(*fd, "denominator"));
  }

  std::vector<ExecutionMotionBinding> motion;
  for (const auto& p : payloads) {
    if (p.type() != "motionTrackBinding") continue;
    const auto binding = project::MotionTrackBindingDocument::fromPayload(p);
    // Bindings for other sequences are skipped before the track lookup, so a track missing there
    // can't fail this sequence.
    if (binding.targetSequenceId() != sequenceId.value()) continue;
    const auto track = tracks.find(binding.trackId());
    if (track == tracks.end()) throw ExecutionStateError("Motion track " + binding.trackId() + " is missing");
    std::vector<ExecutionMotionSample> samples;
    for (const auto& k : track->second.keyframes())
      samples.push_back({k.sourceTimeMs(), k.x(), k.y(), k.width(), k.height()});
    const ElementId source(binding.sourceElementId());
    timeline::validateIdentifierText(binding.targetElementId());
    timeline::validateIdentifierText(binding.sourceElementId());
    motion.emplace_back(ExecutionMotionBindingFields{
        .sourceElement = source,
        .sourceMedia = track->second.assetId(),
        .videoSelection = motionTrackSelection(version, media, source),
        .targetElement = ElementId(binding.targetElementId()),
        .target = binding.target() == project::MotionBindingTarget::obscureRegion
                      ? ExecutionMotionTarget::obscureRegion
                      : ExecutionMotionTarget::visualTransform,
        .validUntilMs = track->second.validUntilMs(),
        .samples = std::move(samples),
        .offsetX = binding.offsetX(),
        .offsetY = binding.offsetY(),
        .scaleX = binding.scaleX(),
        .scaleY = binding.scaleY(),
    });
  }

  // Captions and titles share one map keyed by payload id, and a later payload with the same id
  // replaces the earlier one. They are rendered for this canvas without a check whether the
  // sequence uses them.
  std::unordered_map<PayloadRef, native_bridge::RenderText> text;
  for (const auto& p : payloads) {
    if (p.type() == "caption") text.insert_or_assign(PayloadRef(p.id()), session.renderCaption(p, canvas));
    if (p.type() == "title") text.insert_or_assign(PayloadRef(p.id()), session.renderTitle(p, canvas));
  }

  // An explicit setting wins, even for HLG and PQ output. Without one, those two outputs get no
  // tone mapping and the others keep the caller's default.
  RenderToneMapping toneMapping = defaultToneMapping;
  if (toneSetting) {
    const double source = numberEntry(*toneSetting, "sourceHeadroom");
    // A missing targetHeadroom means 1.0, but a null one throws, because contains is true for it
    // and null is not a number.
    const double target = toneSetting->contains("targetHeadroom") ? numberEntry(*toneSetting, "targetHeadroom") : 1.0;
    toneMapping = RenderToneMapping::headroom(source, target);
  } else if (output == RenderColorSpace::rec2020HLG || output == RenderColorSpace::rec2020PQ) {
    toneMapping = RenderToneMapping::none();
  }

  // Project entries are applied over the built-in ones, so a project can redirect a parameter such
  // as "canvas.rotation". A single value that is not text rejects the whole setting.
  std::map<std::string, std::string> targets = builtInParameterTargets();
  if (const Json* extra = entry(settings, "parameterTargets")) {
    if (!extra->is_object()) throw WireArgumentError("Settings entry parameterTargets must be a map of text");
    for (const auto& [key, value] : extra->items()) {
      if (!value.is_string()) throw WireArgumentError("Settings entry parameterTargets must be a map of text");
      targets.insert_or_assign(key, value.get<std::string>());
    }
  }

  // Only cross dissolves get a binding; transition payloads of another kind, or without a text
  // kind, are left out of the map.
  std::unordered_map<PayloadRef, ExecutionTransitionBinding> transitions;
  for (const auto& p : payloads) {
    if (p.type() != "transition") continue;
    const auto kind = p.data()->find("kind");
    if (kind != p.data()->end() && kind->is_string() && kind->get_ref<const std::string&>() == "crossDissolve") {
      transitions.emplace(PayloadRef(p.id()), ExecutionTransitionBinding{});
    }
  }

  return ExecutionInput(ExecutionInputFields{
      .kernel = &kernel,
      .version = version,
      .mediaBindings = media.mediaBindings,
      .renderSize = renderSize,
      .text = std::move(text),
      .motionBindings = std::move(motion),
      .visualBindings = media.visualBindings,
      .unavailableMedia = media.unavailable,
      .toneMapping = toneMapping,
      .outputColorSpace = output,
      .frameDuration = frameDuration,
      .parameterTargets = std::move(targets),
      .editorOnlyParameters = {"velmor.audio.detached"},
      .transitions = std::move(transitions),
  });
}

}  // namespace velmor::execution
