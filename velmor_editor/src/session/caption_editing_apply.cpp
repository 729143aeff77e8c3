// A finished transcription's or translation's cues applied under a clip as captions: the cues go
// from media time through the clip's trim and retime segments to sequence time and are appended to
// the caption track of their language in one commit.
#include <algorithm>
#include <limits>

#include "caption_support.hpp"
#include <velmor_base/wide_integer.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::editor {

namespace {

using checked::i128;
using detail::reject;
using native_bridge::TranscriptionCue;

// The two tick rates must agree: a thousand times kTicksPerMs is this value. They are 128-bit so
// that products with 64-bit times are computed without overflow and clamped only at the end.
constexpr i128 kCaptionTicksPerSecond = 1'411'200'000;
constexpr i128 kTicksPerMs = 1'411'200;
constexpr std::int64_t kSevenDaysMs = 604'800'000;

// Out-of-range results saturate at the 64-bit limits instead of wrapping, so an extreme time stays
// on its own side of the timeline.
std::int64_t captionClamp64(i128 v) {
  constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

// Converts a rational time to ticks. The division drops any fraction of a tick, rounding toward
// zero.
std::int64_t ticksOf(const native_bridge::MediaTime& time) {
  return captionClamp64(static_cast<i128>(time.numerator()) * kCaptionTicksPerSecond /
                        static_cast<i128>(time.denominator()));
}

// A stretch of the clip played at constant speed. sourceDelta is signed: negative plays the source
// backwards from sourceStart, and 0 holds a single source position for projectDuration.
struct Segment {
  std::int64_t projectDuration;
  std::int64_t sourceStart;
  std::int64_t sourceDelta;
};

// Source tick x of the segment to clip time; halves round up.
std::int64_t clipTime(std::int64_t position, const Segment& segment, std::int64_t x) {
  const i128 delta = segment.sourceDelta;
  const i128 magnitude = delta < 0 ? -delta : delta;
  const i128 along = (static_cast<i128>(x) - segment.sourceStart) * (delta < 0 ? -1 : 1);
  return captionClamp64(static_cast<i128>(position) + (along * segment.projectDuration + magnitude / 2) / magnitude);
}

}  // namespace

// Cuts each cue to the part of the source that each segment plays and maps that part to clip time,
// relative to the clip's start. A cue can yield several results when segments share its source
// range, and none when it lies outside the trim or the track.
std::vector<MappedCaptionCue> mapCaptionCues(const timeline::ElementRecord& clip,
                                             const std::vector<TranscriptionCue>& cues,
                                             const native_bridge::MediaTrackTiming& timing) {
  const std::int64_t trackStart = ticksOf(timing.start);
  const std::int64_t trackEnd = captionClamp64(static_cast<i128>(trackStart) + ticksOf(timing.duration));
  std::vector<Segment> segments;
  if (clip.retime()) {
    for (const timeline::RetimeSegmentRecord& s : clip.retime()->segments()) {
      segments.push_back({s.projectDuration(), s.sourceStart(), s.sourceDelta()});
    }
  } else {
    // A clip without a retime is treated as one segment over its whole trim, so both cases share
    // the loop below.
    segments.push_back({clip.duration(), clip.sourceStart(), clip.sourceDuration()});
  }
  std::vector<MappedCaptionCue> mapped;
  i128 position = 0;
  for (const Segment& segment : segments) {
    // The segment's start is taken before position moves on. Position advances even for a segment
    // that is then skipped, or everything after a freeze would land too early.
    const std::int64_t p0 = captionClamp64(position);
    position += segment.projectDuration;
    if (segment.sourceDelta == 0) continue;
    const std::int64_t a = segment.sourceStart;
    // In a reversed segment b lies before a, hence the min and max when the playable range is
    // formed.
    const std::int64_t b = captionClamp64(static_cast<i128>(a) + segment.sourceDelta);
    const std::int64_t lo = std::max({std::min(a, b), trackStart});
    const std::int64_t hi = std::min(std::max(a, b), trackEnd);
    for (const TranscriptionCue& cue : cues) {
      // Cue times count from the start of the media track, so trackStart is added before cutting
      // to the range. Cues that merely touch the range end up with s equal to e and are dropped.
      const std::int64_t s = std::max(captionClamp64(static_cast<i128>(cue.startMs) * kTicksPerMs + trackStart), lo);
      const std::int64_t e = std::min(captionClamp64(static_cast<i128>(cue.endMs) * kTicksPerMs + trackStart), hi);
      if (s >= e) continue;
      const std::int64_t ts = clipTime(p0, segment, s);
      const std::int64_t te = clipTime(p0, segment, e);
      // Reversed playback maps the cue's end before its start, so the two are put in order. A cue
      // so short that both ends round to the same tick is left out.
      if (std::min(ts, te) < std::max(ts, te)) mapped.push_back({std::min(ts, te), std::max(ts, te), cue.text});
    }
  }
  // Segments may visit the source out of order, so the results are sorted by clip time; the stable
  // sort keeps cues with equal starts in the order they were produced.
  std::ranges::stable_sort(mapped, {}, &MappedCaptionCue::start);
  return mapped;
}

namespace {

// The cues moved by `offsetMs`, saturating.
std::vector<TranscriptionCue> shifted(const std::vector<TranscriptionCue>& cues, std::int64_t offsetMs) {
  std::vector<TranscriptionCue> out;
  out.reserve(cues.size());
  for (const TranscriptionCue& cue : cues) {
    out.push_back({captionClamp64(static_cast<i128>(cue.startMs) + offsetMs),
                   captionClamp64(static_cast<i128>(cue.endMs) + offsetMs), cue.text});
  }
  return out;
}

// Separates two failures: an unknown clip is rejected here, while a clip without a payload gives
// nullopt, which both callers report as a source mismatch.
std::optional<execution::EditorMediaBinding> clipBinding(EditorSession& session, const timeline::SequenceId& sequence,
                                                         const std::string& clipId) {
  const timeline::TimelineVersionRef version = session.saveSession().timeline(sequence).current();
  const std::optional<timeline::ElementHandle> handle = detail::elementNamed(version->sharedQuery(), clipId);
  if (!handle) reject("missingClip", "Target clip does not exist");
  const timeline::ElementRecord& record = version->sharedQuery().element(*handle);
  if (!record.payloadRef()) return std::nullopt;
  return session.mediaBinding(record.payloadRef()->value());
}

async::Task<PreparedEditorMedia> prepareMedia(EditorSession& session, std::string mediaId) {
  EditorMediaService* media = session.mediaService();
  if (media == nullptr) reject("sourceMismatch", "Source or audio timing is unavailable");
  auto preparing = media->prepare(std::move(mediaId));
  co_return co_await std::move(preparing);
}

}  // namespace

// The shared last step of both apply paths. It maps the cues through the clip, moves them from
// clip time to sequence time by adding the clip's absolute start, and hands them to
// appendCaptionCues with the language. An empty mapping is rejected with the caller's message
// before anything is appended.
Json EditorCaptionEditing::appendClipCues(const timeline::SequenceId& sequence, const std::string& clipId,
                                          const std::vector<TranscriptionCue>& cues,
                                          const native_bridge::MediaTrackTiming& timing, const std::string& language,
                                          const char* emptyMessage) {
  const timeline::TimelineVersionRef version = session_.saveSession().timeline(sequence).current();
  const timeline::TimelineQuery& query = version->sharedQuery();
  const std::optional<timeline::ElementHandle> handle = detail::elementNamed(query, clipId);
  if (!handle) reject("missingClip", "Target clip does not exist");
  std::vector<MappedCaptionCue> mapped = mapCaptionCues(query.element(*handle), cues, timing);
  if (mapped.empty()) reject("emptyCaptions", emptyMessage);
  const std::int64_t start = query.absoluteStart(*handle);
  for (MappedCaptionCue& cue : mapped) {
    cue.start = captionClamp64(static_cast<i128>(cue.start) + start);
    cue.end = captionClamp64(static_cast<i128>(cue.end) + start);
  }
  return appendCaptionCues(sequence, mapped, language, {});
}

// Checks the task and the clip, waits for the media to be prepared, then checks again before
// applying. The sequence and command are taken by value and shared pointer so they outlive the
// suspension.
async::Task<Json> EditorCaptionEditing::applyTranscription(timeline::SequenceId sequence,
                                                           std::shared_ptr<const ApplyTranscription> command,
                                                           std::function<bool()> isCancelled) {
  session_.checkOpen(sequence);
  // Kept from before the wait and compared after it. An unchanged version is what lets the binding
  // check made before the wait still count.
  const std::string version = session_.version();
  if (command->expectedVersion() && *command->expectedVersion() != version) {
    reject("staleVersion", "Edit context changed");
  }
  EditorTranscriptions* transcriptions = session_.transcriptions();
  if (transcriptions == nullptr) reject("taskNotReady", "Recognition must succeed first");
  const std::shared_ptr<EditorTranscriptionTask> task = transcriptions->task(command->taskId());
  if (task->status != TranscriptionStatus::succeeded || !task->result) {
    reject("taskNotReady", "Recognition must succeed first");
  }
  // The cue times belong to one audio stream of one media item, so a clip bound to another item or
  // stream is refused.
  const std::optional<execution::EditorMediaBinding> binding = clipBinding(session_, sequence, command->clipId());
  if (!binding || binding->media.id() != task->command->mediaId() ||
      binding->audioTrackIndex != task->command->audioStream()) {
    reject("sourceMismatch", "Target must use the recognized source and audio stream");
  }
  auto preparing = prepareMedia(session_, task->command->mediaId());
  const PreparedEditorMedia prepared = co_await std::move(preparing);
  // The session may have changed while the coroutine was suspended, so openness, version and
  // cancellation are tested before the first write. An empty isCancelled means the caller cannot
  // cancel.
  session_.checkOpen(sequence);
  if (session_.version() != version) reject("staleVersion", "Timeline changed during source preparation");
  if (isCancelled && isCancelled()) reject("cancelled", "Cancelled before applying captions");
  const std::int64_t stream = task->command->audioStream();
  // Confirms the prepared media is the source that was recognized, and that the stream index is
  // neither negative nor past the timings it is about to index.
  if (!task->source || prepared.sourceUri != *task->source || stream < 0 ||
      static_cast<std::size_t>(stream) >= prepared.audioTrackTimings.size()) {
    reject("sourceMismatch", "Source or audio timing is unavailable");
  }
  // Recognition may have begun partway into the source; adding sourceStartMs turns its times back
  // into times from the track's start, which mapCaptionCues expects.
  co_return appendClipCues(sequence, command->clipId(), shifted(task->result->cues, task->sourceStartMs),
                           prepared.audioTrackTimings[static_cast<std::size_t>(stream)], task->command->language(),
                           "No recognized speech overlaps the current clip");
}

// Follows the same order as applyTranscription, but the command itself names the source file,
// stream and start, so these are validated first and then matched against the clip's binding.
async::Task<Json> EditorCaptionEditing::applySubtitleTranslation(
    timeline::SequenceId sequence, std::shared_ptr<const ApplySubtitleTranslation> command,
    std::function<bool()> isCancelled) {
  session_.checkOpen(sequence);
  const std::int64_t stream = command->audioStream();
  if (stream < 0 || stream > 63 || command->sourceStartMs() < 0 || command->sourceStartMs() > kSevenDaysMs ||
      !command->source().starts_with('/')) {
    reject("invalidArguments", "Invalid subtitle media mapping");
  }
  const std::string version = session_.version();
  if (command->expectedVersion() && *command->expectedVersion() != version) {
    reject("staleVersion", "Edit context changed");
  }
  EditorTranscriptions* transcriptions = session_.transcriptions();
  if (transcriptions == nullptr) reject("taskNotReady", "Translation must succeed first");
  const std::shared_ptr<EditorSubtitleTranslationTask> task = transcriptions->translationTask(command->taskId());
  if (task->status != TranscriptionStatus::succeeded || !task->result) {
    reject("taskNotReady", "Translation must succeed first");
  }
  // The command carries a path and the binding a URI, so the path is converted once and used for
  // the comparisons before and after the wait.
  const std::string sourceUri = native_bridge::fileUriOf(command->source());
  const std::optional<execution::EditorMediaBinding> binding = clipBinding(session_, sequence, command->clipId());
  if (!binding || binding->media.uri() != sourceUri || binding->audioTrackIndex != stream) {
    reject("sourceMismatch", "Target must use the translated source and audio stream");
  }
  auto preparing = prepareMedia(session_, binding->media.id());
  const PreparedEditorMedia prepared = co_await std::move(preparing);
  session_.checkOpen(sequence);
  if (session_.version() != version) reject("staleVersion", "Timeline changed during source preparation");
  if (isCancelled && isCancelled()) reject("cancelled", "Cancelled before applying captions");
  if (prepared.sourceUri != sourceUri || static_cast<std::size_t>(stream) >= prepared.audioTrackTimings.size()) {
    reject("sourceMismatch", "Source or audio timing is unavailable");
  }
  std::vector<TranscriptionCue> cues;
  cues.reserve(task->result->cues.size());
  // Copies the translated cues into the type the mapping takes, so translations and transcriptions
  // share one path from here on.
  for (const native_bridge::TranslatedSubtitleCue& cue : task->result->cues) {
    cues.push_back({cue.startMs, cue.endMs, cue.text});
  }
  // The captions go to the track of the language the translation result names, not of the source
  // speech.
  co_return appendClipCues(sequence, command->clipId(), shifted(cues, command->sourceStartMs()),
                           prepared.audioTrackTimings[static_cast<std::size_t>(stream)], task->result->targetLanguage,
                           "No translated cues overlap the current clip");
}

}  // namespace velmor::editor
