// The project-wide properties kept in the settings: canvas, output colour space, per-track colour
// interpretation and the project frame duration applied to every sequence.
#include <algorithm>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_format.hpp>

namespace velmor::editor {

namespace {

using native_bridge::RenderColorSpace;
using project::Json;

constexpr const char* kInterpretations = "mediaColorInterpretations";

// Limits the project's output only. A media interpretation may be any colour space whose name can
// be parsed.
bool isProjectOutput(RenderColorSpace space) {
  return space == RenderColorSpace::rec709 || space == RenderColorSpace::rec2020HLG ||
         space == RenderColorSpace::rec2020PQ;
}

}  // namespace

// The settings are frozen, so callers change a copy and hand it in here. An equal copy returns
// false and does not mark the settings as needing a save.
bool EditorSession::replaceSettings(const Json& next) {
  if (next == settings_.value()) return false;
  settings_ = project::freezeJson(next);
  settingsDirty_ = true;
  return true;
}

void EditorSession::publishCanvas(const ProjectCanvas& next) {
  commit([&] {
    // Compared inside the commit, against the canvas in force when the edit runs, so an unchanged
    // size writes nothing.
    if (disposed_ || next == canvas()) return;
    Json settings = settings_.value();
    settings["renderSize"] = next.toJson();
    (void)replaceSettings(settings);
  });
}

// Walks the nested maps by asset id and then by track index as text, so track 2 is found under the
// key "2". An empty result means no interpretation is set.
std::optional<RenderColorSpace> EditorSession::mediaColorInterpretation(const std::string& assetId,
                                                                        std::int64_t trackIndex) const {
  const Json& settings = settings_.value();
  const auto all = settings.find(kInterpretations);
  if (all == settings.end()) return std::nullopt;
  // A wrong type for the whole map, or for a track's entry, throws, while an asset entry that is
  // not a map counts as having no interpretation.
  if (!all->is_object()) throw EditorTypeException("\"mediaColorInterpretations\" must be a map");
  const auto asset = all->find(assetId);
  if (asset == all->end() || !asset->is_object()) return std::nullopt;
  const auto track = asset->find(std::to_string(trackIndex));
  if (track == asset->end() || track->is_null()) return std::nullopt;
  if (!track->is_string()) throw EditorTypeException("A colour interpretation must be a text");
  const std::optional<RenderColorSpace> space = native_bridge::parseRenderColorSpace(track->get<std::string>());
  if (!space) throw timeline::ArgumentFailure("Unknown color space " + track->get<std::string>());
  return space;
}

void EditorSession::publishMediaColorInterpretation(const std::string& assetId, std::int64_t trackIndex,
                                                    std::optional<RenderColorSpace> colorSpace) {
  commit([&] {
    // Covers clearing too: removing an interpretation that is not there compares empty with empty
    // and stops.
    if (disposed_ || mediaColorInterpretation(assetId, trackIndex) == colorSpace) return;
    Json settings = settings_.value();
    Json& all = settings[kInterpretations];
    // The lookup above has already thrown for a stored value that is not a map, so this only turns
    // the null made by indexing into an empty map.
    if (!all.is_object()) all = Json::object();
    Json inner = all.contains(assetId) && all[assetId].is_object() ? all[assetId] : Json::object();
    const std::string key = std::to_string(trackIndex);
    if (colorSpace) {
      inner[key] = std::string(native_bridge::name(*colorSpace));
    } else {
      inner.erase(key);
    }
    // An asset without interpretations keeps no empty entry: clearing track 0 when it was the only
    // one removes the asset's key, while with track 1 also set only the key "0" goes.
    if (inner.empty()) {
      all.erase(assetId);
    } else {
      all[assetId] = std::move(inner);
    }
    (void)replaceSettings(settings);
  });
}

void EditorSession::publishMediaColor(const std::string& assetId, std::int64_t trackIndex,
                                      std::optional<MediaColorSpace> colorSpace) {
  std::optional<RenderColorSpace> space;
  // The two enumerations are matched by name. No colour space given leaves this empty, which
  // clears the stored interpretation.
  if (colorSpace) space = native_bridge::parseRenderColorSpace(name(*colorSpace));
  publishMediaColorInterpretation(assetId, trackIndex, space);
}

RenderColorSpace EditorSession::projectOutputColorSpace() const {
  const Json& settings = settings_.value();
  const auto it = settings.find("outputColorSpace");
  // A missing, non-text or unknown value falls back to rec709, so reading the output colour space
  // does not fail on odd settings as mediaColorInterpretation can.
  if (it == settings.end() || !it->is_string()) return RenderColorSpace::rec709;
  return native_bridge::parseRenderColorSpace(it->get<std::string>()).value_or(RenderColorSpace::rec709);
}

void EditorSession::setProjectProperties(const ProjectCanvas& next, RenderColorSpace outputColorSpace,
                                         const timeline::RationalTime& frameDuration,
                                         std::optional<SequenceId> sequence) {
  // All checks come before the commit, so a refused value leaves settings and sequences untouched.
  if (!next.isValid()) throw timeline::ArgumentFailure("Resolution must use whole pixels between 1 and 16384");
  (void)timeline::TimelineFormat(frameDuration);
  if (!isProjectOutput(outputColorSpace)) throw timeline::ArgumentFailure("Unsupported project color mode");
  Json settings = settings_.value();
  settings["renderSize"] = next.toJson();
  settings["projectFrameDuration"] =
      Json{{"numerator", frameDuration.numerator()}, {"denominator", frameDuration.denominator()}};
  settings["outputColorSpace"] = std::string(native_bridge::name(outputColorSpace));
  // Compares the written text of both, so what counts is whether the saved form would differ.
  if (project::writeJson(settings) == project::writeJson(settings_.value())) return;
  commit(
      [&] {
        // Must come before applyProjectFrameDuration, which reads the duration from settings_ and
        // not from an argument.
        settings_ = project::freezeJson(settings);
        settingsDirty_ = true;
        applyProjectFrameDuration();
        didChangeProjectProperties();
      },
      keySequence(sequence));
}

void EditorSession::applyProjectFrameDuration() {
  const Json& settings = settings_.value();
  const auto setting = settings.find("projectFrameDuration");
  for (const SequenceId& id : saveSession_.sequenceIds()) {
    timeline::TimelineKernel& kernel = saveSession_.timeline(id);
    const auto opened =
        std::ranges::find_if(document_.sequences(), [&](const timeline::TimelineDto& s) { return s.id() == id; });
    // The format the sequence was opened with gives the start time and timecode, and the frame
    // duration when the project sets none. A sequence absent from the opened document uses its
    // kernel's current format.
    const timeline::TimelineFormat& format = opened != document_.sequences().end() ? opened->format() : kernel.format();
    timeline::RationalTime frameDuration = format.frameDuration();
    // A project duration overrides that of each sequence: with numerator 1 and denominator 25, all
    // of them get 1/25. A missing numerator or denominator throws.
    if (setting != settings.end() && setting->is_object()) {
      const std::int64_t numerator = setting->at("numerator").get<std::int64_t>();
      if (numerator < 1)
        throw timeline::ArgumentFailure("frameDuration", "must be positive", std::to_string(numerator));
      frameDuration = timeline::RationalTime(numerator, setting->at("denominator").get<std::int64_t>());
    }
    const timeline::TimelineFormat next(frameDuration, format.startTime(), format.timecodeFormat());
    // A sequence that already has this format is skipped, so it does not cause a full save.
    if (next == kernel.format()) continue;
    kernel.setFormat(next);
    // The stored sequence headers carry the format; only a full save rewrites them.
    saveSession_.markNeedsFullSave();
  }
}

}  // namespace velmor::editor
