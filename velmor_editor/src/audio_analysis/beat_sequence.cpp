// The fitClips plan: every primary shot, in its current order, trimmed at its tail so that it ends
// on the next selected beat. Shots are only shortened; nothing is reordered or extended.

#include <algorithm>
#include <utility>

#include "../commands/rejection.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/workflows/audio_analysis.hpp>
#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::editor {
namespace {

// Beat cuts and element durations must both count ticks of this rate, because the planner
// subtracts and compares them directly before writing them over this denominator.
constexpr std::int64_t kBeatTicksPerSecond = 1'411'200'000;

using detail::reject;

// Gives an unreduced fraction of a second with the numerator as a string: 705'600'000 ticks become
// "705600000" over 1411200000, which is half a second.
Json beatTimeMap(std::int64_t ticks) {
  return Json{{"numerator", std::to_string(ticks)}, {"denominator", kBeatTicksPerSecond}};
}

// Clips connected to the first shot stay where they are; one on a later shot would move with its trim.
void refuseMovingConnections(const Json& query) {
  const Json& primary = query.at("primaryClipIds");
  for (const Json& clip : query.at("clips")) {
    if (std::find(primary.begin(), primary.end(), clip.at("clipId")) != primary.end()) continue;
    const Json& connection = clip.at("connection");
    if (!connection.is_object() || !connection.contains("anchorClipId")) continue;
    const Json& anchor = connection.at("anchorClipId");
    const auto found = std::find(primary.begin(), primary.end(), anchor);
    // Only an anchor at position two or later in the primary list is refused. An anchor missing
    // from that list passes, as does the first shot, which starts at zero and loses only its tail.
    if (found != primary.end() && found != primary.begin()) {
      reject("unsupportedTarget", "A connected clip would move with a trimmed shot; move its anchor before planning");
    }
  }
}

// Returns a pointer into the caller's array, so writes through it change the plan's expected
// clips. The array must not be resized while the pointer is in use. An unknown ID gives null,
// which the planner rejects.
Json* expectedClip(Json& expected, const std::string& id) {
  for (Json& clip : expected) {
    if (clip.at("clipId") == id) return &clip;
  }
  return nullptr;
}

}  // namespace

Json EditorAudioAnalysis::_planBeatSequence(const timeline::SequenceId& sequence, const PlanBeatCuts& command,
                                            const Json& query, const std::vector<std::int64_t>& cuts,
                                            const native_bridge::AudioFeatures& features,
                                            double maxSnapErrorSeconds) const {
  const Json& primary = query.at("primaryClipIds");
  // Comparing the serialised lists checks count and order together, so a missing, extra or swapped
  // ID is refused.
  if (primary.dump() != Json(command.clipIds()).dump()) {
    reject("unsupportedTarget",
           "fitClips requires all primary clips in their current order; it never reorders or drops unselected footage");
  }
  // A copy of all queried clips; the loop overwrites start, duration and sourceRange of the
  // primary ones, and connected clips stay as queried.
  Json expected = query.at("clips");
  refuseMovingConnections(query);
  std::vector<std::int64_t> ends;
  // A cut at or before zero cannot end a shot. Once sorted, ends[k] is the end of shot k, and cuts
  // beyond the number of shots go unused.
  std::ranges::copy_if(cuts, std::back_inserter(ends), [](std::int64_t t) { return t > 0; });
  std::ranges::sort(ends);
  if (ends.size() < primary.size()) reject("noCuts", "Not enough selected beats for all shots");

  const timeline::TimelineVersionRef version = std::as_const(session_).timeline(sequence).current();
  const timeline::TimelineQuery& placed = version->sharedQuery();
  std::vector<Json> trims;
  std::int64_t previousEnd = 0;
  for (std::size_t k = 0; k < primary.size(); ++k) {
    const std::string id = primary[k].get<std::string>();
    const std::optional<timeline::ElementHandle> handle = placed.elementById(timeline::ElementId(id));
    // With ends at 2 s and 5 s, the first shot gets 2 s and the second gets 3 s starting at 2 s.
    // Two equal cuts give a length of zero, which is rejected below.
    const std::int64_t length = ends[k] - previousEnd;
    const timeline::ElementRecord* element = handle ? &placed.element(*handle) : nullptr;
    Json* clip = expectedClip(expected, id);
    // Without a retime, and with equal source and timeline durations, one length serves for both
    // the clip's duration and its source range. A beat interval longer than the shot would need an
    // extension, so it is refused.
    if (element == nullptr || clip == nullptr || element->structure() != timeline::ElementStructure::content ||
        element->retime() || element->sourceDuration() != element->duration() || length <= 0 ||
        length > element->duration()) {
      reject("sourceRange", "fitClips only shortens ordinary 1x content; selected beat intervals must fit every shot");
    }
    (*clip)["start"] = beatTimeMap(previousEnd);
    (*clip)["duration"] = beatTimeMap(length);
    (*clip)["sourceRange"] = Json{{"start", beatTimeMap(element->sourceStart())}, {"duration", beatTimeMap(length)}};
    // A shot that already ends on its beat needs no trim, though its expected entry has been
    // written all the same.
    if (length < element->duration()) {
      trims.push_back(Json{{"tool", "timeline_trim"},
                           {"arguments", {{"clipId", id}, {"duration", beatTimeMap(length)}, {"leading", false}}}});
    }
    previousEnd = ends[k];
  }

  // The actions list the trims from the last shot to the first, so when they are carried out in
  // that order each shot is trimmed before any shot ahead of it. An unknown tempo is written as
  // null.
  Json plan{
      {"requireCuts", command.requireCuts()},
      {"analysisVersion", session_.version()},
      {"mode", "fitClips"},
      {"sourceBpm", features.bpm ? Json(*features.bpm) : Json(nullptr)},
      {"analysisTimeDomain", "source"},
      {"confidence", features.confidence},
      {"resolutionSeconds", features.resolutionSeconds},
      {"maxFrameSnapErrorSeconds", maxSnapErrorSeconds},
      {"timeDomain", "sequence"},
      {"actions", Json(std::vector<Json>(trims.rbegin(), trims.rend()))},
      {"contract", {{"kind", "beatSequence"}, {"expectedClips", std::move(expected)}, {"primaryClipIds", primary}}},
      {"limitations",
       {"Trims shot tails; does not extend sources or reorder shots",
        "Reference audio remains unchanged, including any tail beyond the last shot",
        "Estimated beats, not verified bar downbeats"}}};
  return plan;
}

}  // namespace velmor::editor
