/*
 * Finds the beats of one audio clip and turns them into cut positions on the timeline. Both
 * commands go through _audioFeatures, which looks up the clip, loads its waveform and has a worker
 * analyse it; analyzeAudio then returns a page of the features, while planBeatCuts moves beats
 * from source time to sequence frames and lists actions with a contract. Edits can happen while a
 * coroutine is suspended, so the session version is compared again before a result is returned.
 */
#include <velmor_editor/workflows/audio_analysis.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

#include "../commands/rejection.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {
namespace {

using timeline::ElementHandle;
using timeline::ElementRecord;

// Divides evenly by common frame rates: a frame at 30 fps is 47,040,000 ticks and one at
// 30000/1001 fps is 47,087,040, so frame positions stay whole numbers.
constexpr std::int64_t kTicksPerSecond = 1'411'200'000;
constexpr double kLeastConfidence = 0.5;
constexpr std::size_t kMostActions = 200;
constexpr std::int64_t kMostEvery = 16;
constexpr std::size_t kMostTargets = 100;

using detail::reject;

// An empty function counts as not cancelled, so callers may leave it out.
bool cancelled(const std::function<bool()>& isCancelled) { return isCancelled && isCancelled(); }

// Plans write times unreduced over the tick rate, so readers never depend on reduction.
Json timeMap(std::int64_t ticks) {
  // The numerator is text so that a large 64-bit count survives JSON readers that hold numbers as
  // doubles. Half a second becomes "705600000" over 1411200000.
  return Json{{"numerator", std::to_string(ticks)}, {"denominator", kTicksPerSecond}};
}

double seconds(std::int64_t ticks) { return static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond); }

void checkPlanArguments(const PlanBeatCuts& command) {
  const std::vector<std::string>& ids = command.clipIds();
  const std::set<std::string> distinct(ids.begin(), ids.end());
  // projectBeats depends on these ranges: an every of 0 would keep its loop from advancing, and a
  // negative phase would become a huge index when cast. With every 4 the phase may be 0 to 3.
  const bool valid = command.every() >= 1 && command.every() <= kMostEvery && command.phase() >= 0 &&
                     command.phase() < command.every() && !ids.empty() && ids.size() <= kMostTargets &&
                     distinct.size() == ids.size() && !distinct.contains(command.audioClipId());
  if (!valid) {
    reject("invalidArguments",
           "Select 1\u2013100 distinct target clips other than the audio reference; phase must be less than every");
  }
}

// Each taken beat's source tick at every offset the clip shows it, snapped to the nearest frame;
// the cuts keep their first order and the largest snap is reported.
struct BeatCuts {
  std::vector<std::int64_t> ticks;
  double maxSnapErrorSeconds = 0;
};

// Filtering by accent comes before counting, so every and phase count accented beats when
// accentOnly is set. With every 4 and phase 1, entries 1, 5 and 9 of the filtered list are used; a
// phase beyond the list gives no cuts.
BeatCuts projectBeats(const PlanBeatCuts& command, const AudioAnalysisRecord& analysis, std::int64_t frameTicks) {
  std::vector<native_bridge::AudioBeat> selected;
  for (const native_bridge::AudioBeat& beat : analysis.features.beats) {
    if (!command.accentOnly() || beat.accent) selected.push_back(beat);
  }
  const timeline::TimelineSourceClock clock(analysis.element);
  BeatCuts cuts;
  std::set<std::int64_t> seen;
  for (auto i = static_cast<std::size_t>(command.phase()); i < selected.size();
       i += static_cast<std::size_t>(command.every())) {
    const std::array<std::int64_t, 1> source{std::llround(selected[i].sourceSeconds * kTicksPerSecond)};
    for (const std::int64_t offset : clock.projectOffsets(source)) {
      const std::int64_t at = offset + analysis.absoluteStart;
      // At 30 fps a beat at 719,712,000 ticks lies 15.3 frames in, so it moves to frame 15 at
      // 705,600,000 and the snap error is 0.01 s.
      const double frame = std::round(static_cast<double>(at) / static_cast<double>(frameTicks));
      const std::int64_t cut = static_cast<std::int64_t>(frame) * frameTicks;
      cuts.maxSnapErrorSeconds = std::max(cuts.maxSnapErrorSeconds, std::abs(seconds(cut - at)));
      // Two beats can snap to the same frame; the second insert fails and the cut is listed once.
      if (seen.insert(cut).second) cuts.ticks.push_back(cut);
    }
  }
  return cuts;
}

// A segment whose source position stands still has a delta of 0 and one played backwards a
// negative delta; one such segment is enough to refuse the clip. A clip without a retime curve
// passes.
bool frozenOrReversed(const ElementRecord& element) {
  if (!element.retime()) return false;
  return std::ranges::any_of(element.retime()->segments(),
                             [](const timeline::RetimeSegmentRecord& s) { return s.sourceDelta() < 1; });
}

const Json* clipIn(const Json& query, const std::string& id) {
  for (const Json& clip : query.at("clips")) {
    if (clip.at("clipId") == id) return &clip;
  }
  return nullptr;
}

bool isPrimary(const Json& query, const std::string& id) {
  const Json& ids = query.at("primaryClipIds");
  return std::find(ids.begin(), ids.end(), Json(id)) != ids.end();
}

// One split target: its entry in the contract, and its split actions, latest cut first.
Json splitTarget(const timeline::TimelineQuery& placed, const Json& query, const std::string& id,
                 const std::vector<std::int64_t>& cutTicks, Json& actions) {
  const std::optional<ElementHandle> handle = placed.elementById(timeline::ElementId(id));
  if (!handle || !placed.ownerOf(*handle) || !isPrimary(query, id)) {
    reject("unsupportedTarget", "Beat cuts currently require primary storyline content clips");
  }
  const ElementRecord& element = placed.element(*handle);
  if (element.structure() != timeline::ElementStructure::content || element.retime()) {
    reject("unsupportedTarget", "Targets must be ordinary content clips without an explicit retime curve");
  }
  const std::int64_t start = placed.absoluteStart(*handle);
  std::vector<std::int64_t> inside;
  for (const std::int64_t t : cutTicks) {
    // Both bounds are exclusive, since a cut on an edge would leave a piece of zero length. For a
    // clip from frame 10 to 20, beats at frames 10 and 20 are dropped and 15 stays.
    if (t > start && t < start + element.duration()) inside.push_back(t);
  }
  if (inside.empty()) {
    reject("noCuts", "A target has no selected beats inside its range; adjust the interval or target selection");
  }
  // Cuts arrive in first-seen order, which need not be ascending when a clip shows part of its
  // source more than once. The contract lists them ascending and the reverse walk below needs them
  // sorted.
  std::ranges::sort(inside);
  Json cuts = Json::array();
  for (const std::int64_t t : inside) cuts.push_back(timeMap(t));
  // All actions for a target name its original clipId. Going from the last cut to the first, cuts
  // at 2 s and 4 s give 4 s, then 2 s, so each next cut still lies in the left piece; this relies
  // on the left piece keeping the id.
  for (auto t = inside.rbegin(); t != inside.rend(); ++t) {
    actions.push_back(Json{{"tool", "timeline_split"}, {"arguments", {{"clipId", id}, {"at", timeMap(*t)}}}});
  }
  const Json* clip = clipIn(query, id);
  return Json{{"clipId", id},
              {"start", timeMap(start)},
              {"duration", timeMap(element.duration())},
              {"cuts", std::move(cuts)},
              {"mediaIds", clip != nullptr ? clip->at("mediaIds") : Json::array()},
              {"sourceStart", timeMap(element.sourceStart())},
              {"sourceDuration", timeMap(element.sourceDuration())}};
}

Json planHead(const PlanBeatCuts& command, const std::string& version, const native_bridge::AudioFeatures& features,
              double maxSnapErrorSeconds) {
  Json plan{{"requireCuts", command.requireCuts()}, {"analysisVersion", version}};
  // A missing tempo estimate is written as null rather than left out, so the key is present in
  // either case.
  plan["sourceBpm"] = features.bpm ? Json(*features.bpm) : Json(nullptr);
  plan["analysisTimeDomain"] = "source";
  plan["confidence"] = features.confidence;
  plan["resolutionSeconds"] = features.resolutionSeconds;
  plan["maxFrameSnapErrorSeconds"] = maxSnapErrorSeconds;
  plan["timeDomain"] = "sequence";
  return plan;
}

}  // namespace

async::Task<native_bridge::AudioFeatures> EditorAudioAnalysis::analyzeOnWorker(
    std::shared_ptr<const native_bridge::MediaWaveform> waveform, double startSeconds, double durationSeconds) {
  // The worker is kept for later analyses and stays tied to the executor that was current at the
  // first call.
  if (!worker_) {
    async::Executor* executor = async::Executor::current();
    if (executor == nullptr) throw std::logic_error("Audio analysis needs the session's executor");
    worker_ = std::make_unique<async::Worker>(*executor, "audio-analysis");
  }
  // The lambda shares ownership of the waveform, so the samples stay alive while the worker reads
  // them, whatever happens to this coroutine's frame.
  auto running = worker_->call([waveform = std::move(waveform), startSeconds, durationSeconds] {
    return native_bridge::AudioFeatures::analyze(*waveform, startSeconds, durationSeconds);
  });
  co_return co_await std::move(running);
}

// Lookup, decoding and analysis run in that order, and each wait is followed by a cancellation
// check and then a version check. A request that is both cancelled and outdated therefore reports
// "cancelled".
async::Task<AudioAnalysisRecord> EditorAudioAnalysis::_audioFeatures(timeline::SequenceId sequence, std::string clipId,
                                                                     std::function<bool()> isCancelled,
                                                                     double startSeconds, double durationSeconds) {
  std::optional<AudioAnalysisRecord> record;
  std::optional<execution::EditorMediaBinding> binding;
  {
    // The timeline version is held only within this block. The element is copied into the record,
    // so the code after the waits does not need references into this version.
    const timeline::TimelineVersionRef version = std::as_const(session_).timeline(sequence).current();
    const timeline::TimelineQuery& query = version->sharedQuery();
    const std::optional<ElementHandle> handle = query.elementById(timeline::ElementId(clipId));
    if (!handle) reject("missingClip", "Audio clip does not exist");
    const ElementRecord& element = query.element(*handle);
    // A clip with no payload, no media binding or no audio track ends in the same rejection, as
    // binding stays empty in the first case.
    if (element.payloadRef()) binding = session_.mediaBinding(element.payloadRef()->value());
    if (!binding || !binding->audioTrackIndex) reject("missingAudio", "Clip has no audio stream");
    record.emplace(AudioAnalysisRecord{.element = element,
                                       .features = {},
                                       .mediaId = binding->media.id(),
                                       .absoluteStart = query.absoluteStart(*handle),
                                       .audioTrackIndex = *binding->audioTrackIndex});
  }
  EditorMediaService* media = session_.mediaService();
  if (media == nullptr) reject("missingMedia", "Audio asset is unavailable");
  const std::string before = session_.version();
  auto loading = media->waveform(record->mediaId, record->audioTrackIndex);
  auto waveform = std::make_shared<const native_bridge::MediaWaveform>(co_await loading);
  if (cancelled(isCancelled)) reject("cancelled", "Audio analysis cancelled");
  if (session_.version() != before) {
    reject("staleVersion", "Timeline changed during audio decoding; read current state");
  }
  auto analysing = analyzeOnWorker(std::move(waveform), startSeconds, durationSeconds);
  record->features = co_await analysing;
  if (cancelled(isCancelled)) reject("cancelled", "Analysis cancelled");
  // The version belongs to the whole session, so an edit to an unrelated clip also discards the
  // analysis.
  if (session_.version() != before) reject("staleVersion", "Timeline changed during analysis");
  if (record->features.frames.empty()) {
    reject("invalidTime", "Requested source interval contains no audio; inspect clip sourceRange");
  }
  co_return std::move(*record);
}

async::Task<Json> EditorAudioAnalysis::analyzeAudio(timeline::SequenceId sequence,
                                                    std::shared_ptr<const AnalyzeAudio> command,
                                                    std::function<bool()> isCancelled) {
  auto analysing = _audioFeatures(std::move(sequence), command->clipId(), std::move(isCancelled),
                                  command->startSeconds(), command->durationSeconds());
  const AudioAnalysisRecord analysis = co_await analysing;
  Json response{{"clipId", command->clipId()},
                {"mediaId", analysis.mediaId},
                {"audioTrackIndex", analysis.audioTrackIndex},
                {"timeDomain", "source"},
                {"sourceRange",
                 {{"startSeconds", seconds(analysis.element.sourceStart())},
                  {"durationSeconds", seconds(analysis.element.sourceDuration())}}}};
  // Paging happens after the analysis, and the features are not kept here, so asking for another
  // page analyses the clip again.
  Json page = audioFeaturesPage(analysis.features, command->offset(), command->limit());
  for (auto& [key, value] : page.items()) response[key] = std::move(value);
  co_return response;
}

async::Task<Json> EditorAudioAnalysis::planBeatCuts(timeline::SequenceId sequence,
                                                    std::shared_ptr<const PlanBeatCuts> command,
                                                    std::function<bool()> isCancelled) {
  checkPlanArguments(*command);
  const std::string version = session_.version();
  auto analysing = _audioFeatures(sequence, command->audioClipId(), isCancelled, command->startSeconds(),
                                  command->durationSeconds());
  const AudioAnalysisRecord analysis = co_await analysing;
  // A confidence of exactly 0.5 passes; 0.49 is refused, as is an estimate without beats.
  if (analysis.features.confidence < kLeastConfidence || analysis.features.beats.empty()) {
    reject("uncertainBeat",
           "No sufficiently reliable beat estimate; inspect audio_analyze or use explicit user-supplied times. Do not "
           "invent beats.");
  }
  const std::int64_t frameTicks =
      timeline::TimelineClock::toTicks(std::as_const(session_).timeline(sequence).format().frameDuration());
  if (frozenOrReversed(analysis.element)) {
    reject("unsupportedAudioRetime", "Reverse or frozen audio cannot use forward onset evidence");
  }
  const BeatCuts cuts = projectBeats(*command, analysis, frameTicks);

  auto querying = EditorSessionCommands(session_).executeCommand(
      sequence, std::make_shared<const QueryTimeline>(std::nullopt, std::nullopt, true));
  const Json query = *(co_await querying).data;
  if (cancelled(isCancelled)) reject("cancelled", "Planning cancelled");
  // Compares with the version read before the analysis, so the features and the query describe one
  // state.
  if (session_.version() != version) reject("staleVersion", "Timeline changed while planning");
  if (command->mode() == "fitClips") {
    co_return _planBeatSequence(sequence, *command, query, cuts.ticks, analysis.features, cuts.maxSnapErrorSeconds);
  }
  if (command->mode() != "split") reject("invalidArguments", "Unknown beat editing mode");

  const timeline::TimelineVersionRef current = std::as_const(session_).timeline(sequence).current();
  Json actions = Json::array();
  Json targets = Json::array();
  for (const std::string& id : command->clipIds()) {
    targets.push_back(splitTarget(current->sharedQuery(), query, id, cuts.ticks, actions));
  }
  // The limit counts the splits of all targets together: 100 targets with 3 cuts each make 300 and
  // are refused, while exactly 200 pass.
  if (actions.size() > kMostActions)
    reject("tooManyCuts", "Plan exceeds 200 cuts; narrow the interval or increase every");
  if (session_.version() != version) reject("staleVersion", "Timeline changed while planning");

  Json plan = planHead(*command, version, analysis.features, cuts.maxSnapErrorSeconds);
  plan["actions"] = std::move(actions);
  // Clips, primary order and duration are stored as they were before any split, giving
  // verification a base to tell planned changes from others.
  plan["contract"] = Json{{"kind", "beatCuts"},
                          {"targets", std::move(targets)},
                          {"originalClips", query.at("clips")},
                          {"primaryClipIds", query.at("primaryClipIds")},
                          {"duration", query.at("duration")},
                          {"frameSeconds", seconds(frameTicks)}};
  plan["limitations"] = Json::array({"Estimated rhythmic beats, not verified musical downbeats",
                                     "Splits existing footage; does not substitute or reorder shots"});
  co_return plan;
}

}  // namespace velmor::editor
