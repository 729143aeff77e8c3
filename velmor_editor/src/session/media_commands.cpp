// The media commands of a session: insertion of project media as a new clip, import, removal and
// renaming of project media. The insertion waits for the workspace's preparation and refuses when
// the session changed meanwhile.

#include <velmor_editor/session/media_commands.hpp>

#include <utility>

#include "../commands/text.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

// Gives the commands a reference, so the null check on the session's service sits in one place and
// a session without one ends in CommandRejected "unavailable".
EditorMediaService& mediaServiceOf(const EditorSession& session) {
  EditorMediaService* service = session.mediaService();
  if (service == nullptr) throw CommandRejected("unavailable", "Project media is unavailable");
  return *service;
}

[[noreturn]] void exceedsMedia() { throw CommandRejected("sourceRange", "Insertion exceeds available media"); }

}  // namespace

// Two halves around one await: the request is checked and the version noted, the medium is
// prepared, then whatever may have changed meanwhile is checked again. From there to
// publishInsertion nothing suspends, so the range, index and tick are worked out on the timeline
// the clip goes into.
async::Task<void> EditorMediaCommands::insertMedia(std::string mediaId, timeline::SequenceId sequence,
                                                   InsertMediaOptions options) {
  EditorSession& session = session_;
  session.checkOpen(sequence);
  // Held across the await as the yardstick for the second version check, whether or not the caller
  // gave an expectedVersion.
  const std::string version = session.version();
  if (options.expectedVersion && *options.expectedVersion != version) {
    throw CommandRejected("staleVersion", "Timeline changed before preparation");
  }
  EditorMediaService& service = mediaServiceOf(session);
  const PreparedEditorMedia media = co_await service.prepare(mediaId);

  session.checkOpen(sequence);
  if (session.version() != version) {
    throw CommandRejected("staleVersion", "Timeline changed during media preparation");
  }
  // Asked once, after the slow step and before anything is published. An empty callback counts as
  // not cancelled.
  if (options.isCancelled && options.isCancelled()) throw CommandRejected("cancelled", "Cancelled before insertion");

  const timeline::RationalTime sourceStart = options.sourceStart.value_or(timeline::RationalTime::zero());
  // Without a duration the medium's full length is taken, whatever the start. A 10 s clip asked
  // for from 2 s with no duration would end at 12 s and is refused below, so a later start needs
  // its own duration.
  const timeline::RationalTime duration = options.duration.value_or(media.duration);
  const std::int64_t startTicks = timeline::TimelineClock::toTicks(sourceStart);
  const std::int64_t durationTicks = timeline::TimelineClock::toTicks(duration);
  if (startTicks < 0 || durationTicks < 1) exceedsMedia();
  // An image has no end to run past, so it may be given any length of at least one tick. For other
  // media an end equal to the medium's length still fits, and a sum that overflows is refused like
  // one past the end.
  if (media.kind != EditorMediaKind::image) {
    const checked::Checked<std::int64_t> end = checked::add(startTicks, durationTicks);
    if (!end || timeline::TimelineClock::toTicks(media.duration) < *end) exceedsMedia();
  }

  EditorTimelineAccess access = session.timeline(sequence);
  const timeline::TimelineQuery& query = access.kernel.current()->sharedQuery();
  // Stays empty when the caller names no clip, and is handed on that way to publishInsertion.
  std::optional<timeline::ElementId> clipId;
  if (options.clipId) {
    clipId.emplace(*options.clipId);
    if (query.elementById(*clipId)) throw CommandRejected("duplicateClip", "Clip ID already exists");
  }
  const timeline::StorylineHandle primary = query.version().roots().primaryStoryline;
  const std::int64_t members = query.storylineLength(primary);
  // An index equal to the member count is valid and appends after the last one.
  if (options.index && (*options.index < 0 || *options.index > members)) {
    throw CommandRejected("invalidIndex", "Invalid insertion index");
  }
  // An empty storyline inserts at 0 and ignores a given position. Otherwise the index wins over
  // the position and becomes the sum of the durations before it: with members of 100, 50 and 70
  // ticks, index 2 gives 150.
  std::int64_t tick = 0;
  if (members > 0) {
    if (options.index) {
      for (std::int64_t i = 0; i < *options.index; ++i) tick += query.element(query.elementAt(primary, i)).duration();
    } else if (options.position && *options.position >= 0) {
      tick = *options.position;
    } else {
      throw CommandRejected("invalidArguments", "Insertion requires a position");
    }
  }
  (void)session.publishInsertion(sequence, clipId, duration, media, tick, sourceStart);
}

async::Task<EditorMediaImportResult> EditorMediaCommands::importMedia(std::string path,
                                                                      std::function<bool()> isCancelled) {
  EditorSession& session = session_;
  session.checkOpen();
  EditorMediaService& service = mediaServiceOf(session);
  // Joins the caller's cancel with the session's own end, so an import can also stop when the
  // session closes and nobody cancelled it.
  std::function<bool()> stopped = [&session, isCancelled = std::move(isCancelled)] {
    return (isCancelled && isCancelled()) || session.closing() || session.disposed();
  };
  co_return co_await service.importFile(std::move(path), std::move(stopped));
}

async::Task<bool> EditorMediaCommands::removeMedia(std::string mediaId) {
  session_.checkOpen();
  // Checked before the service is looked up, so an empty id is reported as such even in a session
  // without media.
  if (mediaId.empty()) throw CommandRejected("invalidArguments", "Media ID is required");
  co_return co_await mediaServiceOf(session_).remove(std::move(mediaId));
}

async::Task<bool> EditorMediaCommands::renameMedia(std::string mediaId, std::string name) {
  session_.checkOpen();
  // Trimmed before the empty check, so a name of blanks is refused, and the trimmed form is what
  // gets stored.
  std::string trimmedName = detail::trimmed(name);
  if (mediaId.empty() || trimmedName.empty()) {
    throw CommandRejected("invalidArguments", "Media ID and name are required");
  }
  co_return co_await mediaServiceOf(session_).rename(std::move(mediaId), std::move(trimmedName));
}

}  // namespace velmor::editor
