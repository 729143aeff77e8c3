// Caption files: a file's cues imported as one append, and the first caption track written out,
// both through the session's media runtime.
#include <algorithm>

#include "caption_kinds.hpp"
#include "caption_support.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_editor/session/exports.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using detail::kCaptionType;
using detail::reject;
using native_bridge::CaptionFileCue;
using native_bridge::CaptionFileFormat;
using native_bridge::MediaTime;
using timeline::ElementHandle;
using timeline::ElementRecord;
using timeline::TimelineClock;

// Both import and export translate the format here. The return after the switch covers a value
// outside the three named cases, which is then handled as SRT.
CaptionFileFormat fileFormat(EditorCaptionFileFormat format) {
  switch (format) {
    case EditorCaptionFileFormat::srt:
      return CaptionFileFormat::srt;
    case EditorCaptionFileFormat::itt:
      return CaptionFileFormat::iTunesTimedText;
    case EditorCaptionFileFormat::cea608:
      return CaptionFileFormat::scenaristCea608;
  }
  return CaptionFileFormat::srt;
}

// Lets callers use the runtime without a null test: a session that has none is rejected here as
// unsupported, before any file work starts.
native_bridge::VelmorRuntime& runtimeOf(const EditorSession& session) {
  native_bridge::VelmorRuntime* runtime = session.runtime();
  if (runtime == nullptr) reject("unsupported", "Operation is not available");
  return *runtime;
}

// Passes the fraction through unchanged, so nothing is rounded between the timeline and the file
// writer.
MediaTime mediaTime(const timeline::RationalTime& time) { return MediaTime(time.numerator(), time.denominator()); }

// A file cue's start and length as sequence ticks; none unless both are whole ticks in 64 bits,
// the start is not negative and the length is at least one tick.
std::optional<MappedCaptionCue> mappedCue(const CaptionFileCue& cue) {
  // A time the clock cannot express surfaces as TimelineFailure. It is turned into an empty result
  // here so that the importer can answer with its own error code.
  try {
    const std::int64_t start =
        TimelineClock::toTicks(timeline::RationalTime(cue.start().numerator(), cue.start().denominator()));
    const std::int64_t duration =
        TimelineClock::toTicks(timeline::RationalTime(cue.duration().numerator(), cue.duration().denominator()));
    // The end is added with an overflow check because both parts can fit in 64 bits while their
    // sum does not. A start of 100 and a duration of 20 give the cue 100 to 120.
    const checked::Checked<std::int64_t> end = checked::add(start, duration);
    if (start < 0 || duration < 1 || !end) return std::nullopt;
    return MappedCaptionCue{start, *end, cue.text()};
  } catch (const timeline::TimelineFailure&) {
    return std::nullopt;
  }
}

}  // namespace

// The coroutine owns its sequence id and shares ownership of the command, so both outlast the wait
// for the file. The editing object itself may not, which is why the member session_ is not touched
// after the wait.
async::Task<Json> EditorCaptionEditing::importCaptions(SequenceId sequence,
                                                       std::shared_ptr<const ImportCaptions> command) {
  session_.checkOpen(sequence);
  native_bridge::VelmorRuntime& runtime = runtimeOf(session_);
  // Remembered even when the caller gave no expected version, because the same value is compared
  // again after the file has been read.
  const std::string before = session_.version();
  if (command->expectedVersion() && *command->expectedVersion() != before) {
    reject("staleVersion", "Edit context changed");
  }
  const std::optional<std::string> source = exportDestinationUri(command->source());
  if (!source) reject("invalidArguments", "Caption source must be an absolute file path");

  // The caption operations are made wherever needed: past the wait only the session is used.
  EditorSession& session = session_;
  // This copy must be taken before the wait. It keeps the flag readable even if the session is
  // destroyed meanwhile, while the session reference alone would then dangle.
  const std::shared_ptr<bool> alive = session.alive_;
  std::optional<native_bridge::CaptionFileDocument> document;
  // A failed read is only noted here and reported later, so that a session closed during the wait
  // is answered with "closed" first.
  bool unread = false;
  try {
    document = co_await runtime.readCaptionFile(*source, fileFormat(command->format()));
  } catch (...) {
    unread = true;
  }
  // Has to come before any use of the session after the wait, since the reference may no longer be
  // valid once the flag is false.
  if (!*alive) reject("closed", "Project session is closing or closed");
  if (unread) reject("captionImportFailed", "The caption file could not be read or decoded");
  // The earlier checks no longer hold after the wait: the sequence may have been closed or the
  // timeline edited, so both are tested again before anything is appended.
  session.checkOpen(sequence);
  if (session.version() != before) reject("staleVersion", "Timeline changed during caption import");

  // All cues are converted before the timeline is touched, so one cue with unusable times rejects
  // the whole file and nothing is imported in part.
  std::vector<MappedCaptionCue> cues;
  cues.reserve(document->cues.size());
  for (const CaptionFileCue& cue : document->cues) {
    std::optional<MappedCaptionCue> mapped = mappedCue(cue);
    if (!mapped) reject("invalidCaptionFile", "Caption times do not fit the sequence clock");
    cues.push_back(std::move(*mapped));
  }
  // Tested here because appendCaptionCues accepts an empty list and would go on to publish a track
  // edit without cues.
  if (cues.empty()) reject("emptyCaptions", "Caption file is empty");
  std::ranges::stable_sort(cues, {}, &MappedCaptionCue::start);
  // A temporary editing object on the session replaces the original one. The empty target lets
  // appendCaptionCues look for a track by language and create one if there is none; a file without
  // a language tag counts as "und", undetermined.
  co_return EditorCaptionEditing(session).appendCaptionCues(sequence, cues, document->languageTag.value_or("und"), {});
}

async::Task<Json> EditorCaptionEditing::exportCaptions(SequenceId sequence,
                                                       std::shared_ptr<const ExportCaptions> command) {
  session_.checkOpen(sequence);
  native_bridge::VelmorRuntime& runtime = runtimeOf(session_);
  if (command->expectedVersion() && *command->expectedVersion() != session_.version()) {
    reject("staleVersion", "Edit context changed");
  }
  const std::optional<std::string> destination = exportDestinationUri(command->destination());
  if (!destination) reject("invalidArguments", "Caption destination must be an absolute file path");
  const std::optional<ElementHandle> role = captionRole(sequence, std::nullopt);
  const timeline::TimelineKernel& kernel = session_.saveSession_.timeline(sequence);
  const timeline::TimelineVersionRef version = kernel.current();
  const timeline::TimelineQuery& query = version->sharedQuery();
  // A role without a cue storyline is answered like a missing role. The test also guards the
  // dereference in the loop below.
  if (!role || !query.element(*role).containerStoryline()) reject("missingCaptionRole", "No captions to export");

  const std::int64_t roleStart = query.absoluteStart(*role);
  // Keeps the start in ticks beside the converted cue, so that sorting compares plain integers and
  // not fractions.
  struct Timed {
    std::int64_t start;
    CaptionFileCue cue;
  };
  std::vector<Timed> timed;
  EditorSession::CaptionKinds::Reader kinds(session_, sequence, query);
  for (const ElementHandle member : query.storylineElements(*query.element(*role).containerStoryline())) {
    const ElementRecord& record = query.element(member);
    // A track's storyline holds more than captions, for example the gap that appendCaptionCues
    // puts in to give it its length. Such members are skipped.
    if (!kinds.is(member, record, EditorSession::CaptionKinds::Kind::caption)) continue;
    // Offsets are relative to the track, while the file needs sequence times: a track at 100 with
    // a caption at offset 50 gives 150.
    const checked::Checked<std::int64_t> start = checked::add(roleStart, record.parallelOffset());
    if (!start) reject("invalidCaptions", "Invalid caption cue");
    const EditorCaption content = EditorCaption::fromPayload(*session_.payloadFor(record.payloadRef()->value()));
    try {
      timed.push_back({*start, CaptionFileCue(mediaTime(TimelineClock::fromTicks(*start)),
                                              mediaTime(TimelineClock::fromTicks(record.duration())), content.text())});
    } catch (const native_bridge::WireArgumentError&) {
      reject("invalidCaptions", "Invalid caption cue");
    }
  }
  if (timed.empty()) reject("emptyCaptions", "No captions to export");
  // Members come in storyline order, which need not be time order: splitting a caption appends its
  // second half. Captions with equal starts keep their storyline order.
  std::ranges::stable_sort(timed, {}, &Timed::start);

  // An explicit frame duration wins. Otherwise CEA-608 takes 1001/30000 of a second, about 29.97
  // frames per second, and iTT takes the sequence's own frame. SRT without an explicit value
  // leaves it unset.
  std::optional<MediaTime> frameDuration;
  if (command->frameDuration()) {
    frameDuration = MediaTime(command->frameDuration()->numerator(), command->frameDuration()->denominator());
  } else if (command->format() == EditorCaptionFileFormat::cea608) {
    frameDuration = MediaTime(1001, 30000);
  } else if (command->format() == EditorCaptionFileFormat::itt) {
    frameDuration = mediaTime(kernel.format().frameDuration());
  }
  std::vector<CaptionFileCue> cues;
  cues.reserve(timed.size());
  for (Timed& t : timed) cues.push_back(std::move(t.cue));
  // The media duration is the span of the primary storyline, not the end of the last caption.
  native_bridge::CaptionFileWriteRequest request{
      .allowChanges = command->allowChanges(),
      .cues = std::move(cues),
      .destination = *destination,
      .dropFrame = command->dropFrame(),
      .format = fileFormat(command->format()),
      .frameDuration = frameDuration,
      .languageTag = command->languageTag(),
      .mediaDuration = mediaTime(TimelineClock::fromTicks(query.storylineSpan(version->roots().primaryStoryline))),
      .rounding = native_bridge::CaptionTimeRounding::outward};

  // The timeline is read before the wait and not looked at again.
  std::optional<native_bridge::CaptionFileWriteResult> written;
  // Any failure leaves the result empty, and the test after the block turns that into one
  // rejection whatever the cause was.
  try {
    written = co_await runtime.writeCaptionFile(std::move(request));
  } catch (...) {}
  if (!written) reject("captionExportFailed", "The caption file could not be encoded or written");
  Json changes = Json::array();
  for (const native_bridge::CaptionConversionChange& change : written->changes) {
    changes.push_back(Json{{"captionIndex", change.captionIndex}, {"properties", change.properties}});
  }
  // Destination and cue count come from the writer's result and not from the request, so the
  // caller learns what the writer reports.
  co_return Json{{"destination", exportDestinationPath(written->destination)},
                 {"format", std::string(name(command->format()))},
                 {"cueCount", written->cues.size()},
                 {"changes", std::move(changes)}};
}

}  // namespace velmor::editor
