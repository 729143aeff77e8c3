// A transcription task's run: media preparation, the recognition window, the output directory, and
// recovery of published output or the worker's recognition.

#include <algorithm>
#include <limits>

#include "transcription/transcription_runs.hpp"
#include <velmor_base/wide_integer.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor::detail {

using checked::i128;
using native_bridge::ProcessingException;
using native_bridge::ProcessingTaskSignal;
using native_bridge::TranscriptionCue;
using project::Json;

namespace {

// Ticks in one second, so one millisecond is 1'411'200 ticks, the literal used for the seek below.
// The 128-bit type makes each product with it a 128-bit one, which a 64-bit tick count times 1000
// could otherwise overflow.
constexpr i128 kTicks = 1'411'200'000;
// Seven days in milliseconds (7 * 86'400'000), the upper limit of the seek that recognitionWindow
// returns.
constexpr std::int64_t kSevenDaysMs = 604'800'000;

// Saturates at the 64-bit limits. A plain narrowing cast would wrap an oversized track start round
// to an unrelated value.
std::int64_t transcriptClamp64(i128 v) {
  constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

// The bounds must satisfy lo <= hi, as std::clamp requires, so callers that pass a track duration
// as hi need it to be zero or more.
std::int64_t clampTo(i128 v, std::int64_t lo, std::int64_t hi) {
  return static_cast<std::int64_t>(std::clamp<i128>(v, lo, hi));
}

}  // namespace

// Turns a source range in ticks into milliseconds counted from the start of the track, clamped to
// the track's length. For example, with a track that starts at 0.5 s and lasts 3000 ms, a range
// from 1 s to 2 s gives start 500 and end 1500, while the seek, counted in the media file's time,
// is 1000.
RecognitionWindow recognitionWindow(const std::optional<std::pair<std::int64_t, std::int64_t>>& range,
                                    const native_bridge::MediaTime& trackStart, std::int64_t trackDurationMs) {
  // With no range the whole track is taken, and the seek stays 0 whatever the track's own start
  // is.
  if (!range) return RecognitionWindow{.start = 0, .end = trackDurationMs, .seek = 0};
  // C++ division truncates toward zero, as the window rules ask.
  const std::int64_t trackStartTicks = transcriptClamp64(static_cast<i128>(trackStart.numerator()) * kTicks /
                                                         static_cast<i128>(trackStart.denominator()));
  // Widened before the subtraction, since two 64-bit tick counts far apart can differ by more than
  // 64 bits hold.
  const i128 startOffset = static_cast<i128>(range->first) - trackStartTicks;
  const i128 endOffset = static_cast<i128>(range->second) - trackStartTicks;
  // The start rounds down and the end rounds up, so a partly covered millisecond stays in the
  // window. An offset of 1'411'201 ticks gives 1 as a start but 2 as an end; exactly 2'822'400
  // ticks gives 2 for both.
  const std::int64_t start = clampTo(startOffset * 1000 / kTicks, 0, trackDurationMs);
  const std::int64_t end = clampTo((endOffset * 1000 + kTicks - 1) / kTicks, 0, trackDurationMs);
  // Clamping folds a range that lies wholly before the track to 0..0, and one wholly after it to
  // duration..duration, so both cases show up here as an empty window.
  if (start >= end) throw ProcessingException("noAudio", "Clip does not overlap the selected audio track");
  // The track start is added back because the seek counts from the start of the file. It is built
  // from the clamped, rounded start, so seek and window name the same moment.
  const i128 seekTicks = static_cast<i128>(trackStartTicks) + static_cast<i128>(start) * 1'411'200;
  return RecognitionWindow{.start = start, .end = end, .seek = clampTo(seekTicks * 1000 / kTicks, 0, kSevenDaysMs)};
}

// Finds the clip in the current timeline version, checks that it plays the media and stream named
// by the command, and returns the smallest interval, in source ticks, that covers all its moving
// segments. The command must carry a clip id, as it is dereferenced without a test.
std::pair<std::int64_t, std::int64_t> clipSourceRange(EditorSession& session, const timeline::SequenceId& sequence,
                                                      const StartTranscription& command) {
  // Held in a local for as long as the query reference and the clip record taken from it are in
  // use.
  const timeline::TimelineVersionRef version = session.saveSession().timeline(sequence).current();
  const timeline::TimelineQuery& query = version->sharedQuery();
  std::optional<timeline::ElementHandle> handle;
  // An id that ElementId refuses leaves the handle empty, so a malformed id and an unknown one are
  // both answered with "missingClip".
  try {
    handle = query.elementById(timeline::ElementId(*command.clipId()));
  } catch (const timeline::ArgumentFailure&) {}
  if (!handle) throw CommandRejected("missingClip", "Target clip does not exist");
  const timeline::ElementRecord& clip = query.element(*handle);
  // Stays empty for a clip without a payload, which then fails the next check as "sourceMismatch"
  // instead of being dereferenced.
  std::optional<execution::EditorMediaBinding> binding;
  if (clip.payloadRef()) binding = session.mediaBinding(clip.payloadRef()->value());
  if (!binding || binding->media.id() != command.mediaId() || binding->audioTrackIndex != command.audioStream()) {
    throw CommandRejected("sourceMismatch", "Target clip does not use the selected audio stream");
  }
  std::vector<timeline::RetimeSegmentRecord> segments;
  if (clip.retime()) {
    segments = clip.retime()->segments();
  } else {
    // A clip without retiming is treated as one segment, so the loop below serves both cases.
    segments.emplace_back(clip.duration(), clip.sourceStart(), clip.sourceDuration());
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  for (const timeline::RetimeSegmentRecord& segment : segments) {
    // A segment with no source movement holds one position and has no interval to recognise. A
    // clip made only of such segments leaves the range empty and is rejected below.
    if (segment.sourceDelta() == 0) continue;
    const std::int64_t a = segment.sourceStart();
    const std::int64_t b = segment.sourceStart() + segment.sourceDelta();
    // A negative delta plays the source backwards, so the ends are put in order first. Start 200
    // with delta -80 covers 120..200; joined with a segment covering 100..150, the result is
    // 100..200. Gaps between segments are included too.
    const std::int64_t lo = std::min(a, b);
    const std::int64_t hi = std::max(a, b);
    range = range ? std::pair(std::min(range->first, lo), std::max(range->second, hi)) : std::pair(lo, hi);
  }
  if (!range) throw CommandRejected("noAudio", "Clip has no moving source interval");
  return *range;
}

ProcessingTaskSignal TranscriptionRuns::signalOf(bool cancelRequested) const {
  return runSignal(cancelRequested, service_.closed_, session());
}

void TranscriptionRuns::checkSessionOpen() const { detail::checkSessionOpen(session()); }

void TranscriptionRuns::notify() { session().notifyListeners(); }

async::Worker& TranscriptionRuns::artifacts() { return lazyWorker(artifacts_, session(), "processing artifacts"); }

async::Task<void> TranscriptionRuns::save(std::string taskId, Json record) {
  auto writing = session().saveSession().writeProcessingTask(std::move(taskId), std::move(record));
  co_await std::move(writing);
}

void TranscriptionRuns::launch(std::shared_ptr<EditorTranscriptionTask> task,
                               async::Task<PreparedEditorMedia> preparation) {
  // The lambda captures launch's parameters by reference and so must not be called after launch
  // returns. runSteps takes its arguments by value, which lets the coroutine keep them across its
  // suspensions.
  launchRun(session(), task, RunEnding{.operation = "transcription", .alive = alive_},
            [&] { return runSteps(task, std::move(preparation)); });
}

// Takes a task from prepared media to its result: window, destination, saved request, then
// recognise. Failures leave as exceptions, so the last line is reached only with a result in hand.
async::Task<void> TranscriptionRuns::runSteps(std::shared_ptr<EditorTranscriptionTask> task,
                                              async::Task<PreparedEditorMedia> preparation) {
  // The destructor sets this flag to false. The shared copy can still be read when the
  // TranscriptionRuns object is gone, which is why the signal tests it before it touches any
  // member.
  const std::shared_ptr<const bool> alive = alive_;
  const auto signal = [this, alive, task] {
    return *alive ? signalOf(task->cancelRequested) : ProcessingTaskSignal::interrupt;
  };
  const std::int64_t stream = task->command->audioStream();
  auto preparing = preparedAudio(std::move(preparation), task->stopSignal, signal, alive, stream);
  const PreparedAudio prepared = co_await std::move(preparing);
  const PreparedEditorMedia& media = prepared.media;
  const RecognitionWindow window = recognitionWindow(
      task->range, media.audioTrackTimings[static_cast<std::size_t>(stream)].start, prepared.durationMs);
  task->sourceStartMs = window.start;
  auto choosing =
      stopRace(transcriptionDestination(task, media.sourceUri, window, prepared.durationMs), task->stopSignal, signal);
  const std::string destination = co_await std::move(choosing);
  // The object may have been destroyed during the wait, so this check comes after each co_await
  // here that is followed by a use of members.
  checkServiceAlive(alive);
  stopCheck(signal());

  task->source = media.sourceUri;
  // Must be set before recognise starts, because acceptCue and the progress callback drop whatever
  // arrives while the task is not running.
  task->status = TranscriptionStatus::running;
  notify();
  EditorTranscriptions& service = service_;
  native_bridge::AudioTranscriptionRequest request(
      native_bridge::AudioTranscriptionFields{.source = media.sourceUri,
                                              .destination = destination,
                                              .model = *service.recognition_.model,
                                              .language = task->command->language(),
                                              .audioStream = stream,
                                              .sourceStartMs = window.start,
                                              .sourceSeekMs = window.seek,
                                              .sourceDurationMs = window.end - window.start,
                                              .execution = {.threads = task->command->threads()}});
  // Keeps the chosen destination on the task, where transcriptionDestination looks first. It is
  // saved before recognition begins, so the record already names the directory when output starts
  // to appear there.
  task->request = Json{{"source", native_bridge::processingPathOf(media.sourceUri)},
                       {"destination", native_bridge::processingPathOf(destination)},
                       {"model", native_bridge::processingPathOf(*service.recognition_.model)},
                       {"sourceDurationMs", window.end - window.start},
                       {"sourceStartMs", window.start},
                       {"audioStream", stream}};
  auto writing = save(task->taskId, task->record());
  co_await std::move(writing);
  checkServiceAlive(alive);
  auto recognising = recognise(task, std::move(request));
  native_bridge::AudioTranscriptionResult result = co_await std::move(recognising);
  checkServiceAlive(alive);
  task->result = std::move(result);
  task->status = TranscriptionStatus::succeeded;
}

// Chooses the directory in order of preference: the one in the task's request, the one the command
// names, then one derived from a key. The first keeps a repeated run on the directory where
// earlier output may be found.
async::Task<std::string> TranscriptionRuns::transcriptionDestination(std::shared_ptr<EditorTranscriptionTask> task,
                                                                     std::string sourceUri, RecognitionWindow window,
                                                                     std::int64_t trackDurationMs) {
  if (task->request.is_object() && task->request.contains("destination") && task->request["destination"].is_string()) {
    co_return native_bridge::fileUriOf(task->request["destination"].get<std::string>());
  }
  if (task->command->destination()) co_return native_bridge::fileUriOf(*task->command->destination());
  // The key holds what decides the output: source, model, language, stream and window. The thread
  // count is left out, so changing it alone yields the same key.
  Json key = Json::object();
  key["type"] = "transcription";
  key["source"] = sourceUri;
  key["model"] = *service_.recognition_.model;
  key["language"] = task->command->language();
  key["audioStream"] = task->command->audioStream();
  key["sourceDurationMs"] = trackDurationMs;
  key["sourceStartMs"] = window.start;
  key["sourceSeekMs"] = window.seek;
  key["recognitionDurationMs"] = window.end - window.start;
  auto creating = session().saveSession().createRecoverableArtifactDestination(key.dump());
  co_return co_await std::move(creating);
}

// Appends a streamed cue if it keeps the list ordered and free of overlap. After a cue that ends
// at 1500, one from 1500 to 1800 is accepted, while one that starts at 1400 throws. The first cue
// is measured against 0, so a negative start is refused as well.
void TranscriptionRuns::acceptCue(EditorTranscriptionTask& task, const TranscriptionCue& cue) {
  if (task.status != TranscriptionStatus::running) return;
  const std::int64_t lastEnd = task.cues.empty() ? 0 : task.cues.back().endMs;
  // Text that is not valid UTF-8 counts as blank, and isBlankText is called on valid text only.
  const bool blank = native_bridge::isValidUtf8(cue.text) ? native_bridge::isBlankText(cue.text) : true;
  if (cue.startMs < lastEnd || cue.startMs >= cue.endMs || blank) {
    throw ProcessingException("invalidResult", "Incremental transcription cues are invalid");
  }
  task.cues.push_back(cue);
  notify();
}

namespace {

bool sameCues(const std::vector<TranscriptionCue>& a, const std::vector<TranscriptionCue>& b) {
  return std::ranges::equal(a, b, [](const TranscriptionCue& x, const TranscriptionCue& y) {
    return x.startMs == y.startMs && x.endMs == y.endMs && x.text == y.text;
  });
}

}  // namespace

// Looks for output already published at the destination and starts the worker only when there is
// none. Either way the task's cue list must match the returned result at the end.
async::Task<native_bridge::AudioTranscriptionResult> TranscriptionRuns::recognise(
    std::shared_ptr<EditorTranscriptionTask> task, native_bridge::AudioTranscriptionRequest request) {
  const std::shared_ptr<const bool> alive = alive_;
  // Refers into the request, so it must not be read once the request has been moved into
  // transcribe.
  const native_bridge::AudioTranscriptionFields& fields = request.fields();
  auto recovering =
      native_bridge::recoverTranscriptionArtifact(artifacts(), fields.audioStream, fields.destination, fields.source,
                                                  fields.sourceDurationMs, fields.sourceStartMs);
  std::optional<native_bridge::AudioTranscriptionResult> result = co_await std::move(recovering);
  checkServiceAlive(alive);
  if (result) {
    // Published output sends no cue callbacks, so its cues are copied in here; otherwise the
    // comparison at the end would fail.
    task->cues.insert(task->cues.end(), result->cues.begin(), result->cues.end());
  } else {
    // A copy of the shared pointer keeps the backend alive during the wait, even if the service
    // goes away.
    const std::shared_ptr<native_bridge::VelmorProcessing> backend = service_.recognition_.backend;
    auto transcribing = backend->transcribe(
        std::move(request),
        [this, alive, task](const TranscriptionCue& cue) {
          if (*alive) acceptCue(*task, cue);
        },
        [this, alive, task](const native_bridge::TranscriptionProgress& progress) {
          if (!*alive || task->status != TranscriptionStatus::running) return;
          task->progress = progress;
          notify();
        },
        [this, alive, task] { return *alive ? signalOf(task->cancelRequested) : ProcessingTaskSignal::interrupt; });
    result = co_await std::move(transcribing);
    checkServiceAlive(alive);
  }
  // The streamed cues have to equal the final ones in number, order, times and text; three
  // streamed cues against four final ones is an error. A task that is no longer running skips the
  // comparison.
  if (task->status == TranscriptionStatus::running && !sameCues(task->cues, result->cues)) {
    throw ProcessingException("invalidResult", "Incremental and final transcription results differ");
  }
  co_return std::move(*result);
}

}  // namespace velmor::editor::detail
