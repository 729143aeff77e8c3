// The property commands' shared steps (the clip and its start, tick conversion, publication), the
// canvas and media colour commands, and the dispatch of a property edit command on its operation.
#include <velmor_editor/session/property_commands.hpp>

#include <velmor_editor/commands/command_types.hpp>
#include <velmor_editor/commands/property_edits.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

using timeline::ElementId;
using timeline::TimelineClock;

namespace {

// CommandRejected "invalidArguments" unless every key targets the command's clip.
const std::vector<EditKeyframe>& sameClipKeys(const EditKeyframes& command) {
  // The whole list is checked before it is returned for publishing, so a list with one foreign key
  // changes nothing. An empty list passes this check.
  for (const EditKeyframe& edit : command.edits()) {
    if (edit.clipId() != command.clipId())
      throw CommandRejected("invalidArguments", "All keys must target the same clip");
  }
  return command.edits();
}

}  // namespace

// Converts a command's fraction of a second to timeline ticks; 1/2 becomes half of ticksPerSecond.
// The command handlers use it for their times, so equal fractions reach the same tick.
std::int64_t EditorPropertyCommands::ticks(const CommandTime& time) {
  return TimelineClock::toTicks(timeline::RationalTime(time.numerator(), time.denominator()));
}

// The way back from ticks: the tick count over ticksPerSecond, read through RationalTime. A count
// equal to ticksPerSecond is one second.
CommandTime EditorPropertyCommands::commandTime(std::int64_t ticks) {
  const timeline::RationalTime time(ticks, TimelineClock::ticksPerSecond);
  return CommandTime(time.numerator(), time.denominator());
}

// Gathers what a clip command needs first: the handle, the record and the absolute start on the
// timeline. The checks run in a fixed order, so a missing clip is reported before a wrong kind of
// clip, and that before an unclear start. Callers that do not need a picture, such as split, place
// and audio, pass false for visual.
EditorPropertyCommands::ClipContext EditorPropertyCommands::clipContext(const SequenceId& sequence,
                                                                        const ElementId& clip, bool visual) {
  session_.checkOpen(sequence);
  const timeline::TimelineQuery& query = session_.timeline(sequence).kernel.current()->sharedQuery();
  const std::optional<timeline::ElementHandle> handle = query.elementById(clip);
  if (!handle) throw CommandRejected("missingClip", "Clip does not exist");
  ClipContext context{*handle, query.element(*handle)};
  if (visual && !session_.hasPicture(context.record)) {
    throw CommandRejected("invalidClip", "Clip has no visual properties");
  }
  try {
    // A clip whose start the query cannot settle has no single place on the timeline. The state
    // failure becomes a rejection that the caller can act on, and the context is not returned
    // without a start.
    context.start = query.absoluteStart(*handle);
  } catch (const timeline::StateFailure&) {
    throw CommandRejected("ambiguousOccurrence", "Clip requires an explicit instance context");
  }
  return context;
}

// Turns a timeline time into an offset within the clip. The range includes the start and excludes
// the end: for a clip at 100 with duration 50, tick 100 gives 0, tick 149 gives 49, and tick 150
// is rejected.
std::int64_t EditorPropertyCommands::localTime(const ClipContext& context, const CommandTime& time) {
  const std::int64_t local = ticks(time) - context.start;
  if (local < 0 || local >= context.record.duration()) throw CommandRejected("invalidTime", "Time is outside clip");
  return local;
}

// The check is optional: a command without an expected version is accepted on the present state.
// Otherwise the text must match the session's version exactly.
void EditorPropertyCommands::checkVersion(const std::optional<std::string>& expected) const {
  if (expected && *expected != session_.version()) throw CommandRejected("staleVersion", "Edit context has changed");
}

void EditorPropertyCommands::setCanvas(const ProjectCanvas& canvas) {
  // The canvas belongs to the project, so the session is checked without naming a sequence, and
  // validity is settled before anything is published.
  session_.checkOpen();
  if (!canvas.isValid()) throw CommandRejected("invalidCanvas", "Invalid canvas dimensions");
  session_.publishCanvas(canvas);
}

// Changes a media asset and not a clip, so it takes no sequence. An absent colour space is passed
// on as it is and not refused.
void EditorPropertyCommands::setMediaColor(const std::string& assetId, std::int64_t trackIndex,
                                           std::optional<MediaColorSpace> colorSpace) {
  session_.checkOpen();
  if (!session_.hasAsset(assetId) || trackIndex < 0) {
    throw CommandRejected("invalidMedia", "Invalid media color target");
  }
  session_.publishMediaColor(assetId, trackIndex, colorSpace);
}

void EditorPropertyCommands::publishProperties(const SequenceId& sequence, const ElementId& clip,
                                               const std::vector<ParameterCurveDto>& curves,
                                               const std::vector<std::string>& remove,
                                               const std::map<std::string, std::string>& targets) {
  // With nothing to set and nothing to remove, no edit is published, so callers need not test for
  // empty lists themselves.
  if (curves.empty() && remove.empty()) return;
  session_.publishParameters(sequence, clip, curves, remove, targets);
}

// Runs the edit under the command service's observation, with the operation's name and diagnostic
// context. The lambda borrows the sequence and the command by reference, so it must run before
// this call returns.
void EditorPropertyCommands::applyEdit(const SequenceId& sequence, const EditCommand& command) {
  session_.commands().observe(std::string(name(command.operation())), sequence, editCommandDiagnosticContext(command),
                              [&] { dispatch(sequence, command); });
}

// Routes a property edit to its handler. The open check and the version check come before the
// switch, so they hold for each case and a stale command is refused before a handler sees the
// timeline.
void EditorPropertyCommands::dispatch(const SequenceId& sequence, const EditCommand& command) {
  using Operation = EditorOperation;
  session_.checkOpen(sequence);
  checkVersion(command.expectedVersion());
  switch (command.operation()) {
    case Operation::editKeyframes:
      return editKeyframes(sequence, sameClipKeys(commandAs<Operation::editKeyframes>(command)));
    case Operation::editKeyframe:
      // A single key becomes a list of one and needs no same-clip check, since it has no other key
      // to disagree with.
      editKeyframes(sequence, {commandAs<Operation::editKeyframe>(command)});
      return;
    case Operation::setTransform:
      return setClipTransform(sequence, commandAs<Operation::setTransform>(command));
    case Operation::setAudio: {
      const SetClipAudio& audio = commandAs<Operation::setAudio>(command);
      // The command carries no playhead position, so no tick is passed. setAudio opens an
      // observation of its own, inside the one from applyEdit.
      setAudio(audio.clipId(), audio.muted(), sequence, audio.db());
      return;
    }
    case Operation::editMask:
      return editMask(sequence, commandAs<Operation::editMask>(command));
    case Operation::setColor: {
      const SetMediaColor& color = commandAs<Operation::setColor>(command);
      setMediaColor(color.mediaId(), color.trackIndex(), color.colorSpace());
      return;
    }
    case Operation::setCanvas: {
      const SetProjectCanvas& canvas = commandAs<Operation::setCanvas>(command);
      setCanvas(ProjectCanvas{canvas.width(), canvas.height()});
      return;
    }
    case Operation::delete_:
      return deleteClip(sequence, commandAs<Operation::delete_>(command));
    case Operation::move:
      return moveClip(sequence, commandAs<Operation::move>(command));
    case Operation::trim:
      return trimClip(sequence, commandAs<Operation::trim>(command));
    case Operation::splitMany:
      // Splitting and deleting a selection share editClips. The presence of a time is what makes
      // it a split; deleteMany below passes none.
      editClips(sequence, commandAs<Operation::splitMany>(command).clipIds(),
                commandAs<Operation::splitMany>(command).at());
      return;
    case Operation::deleteMany:
      return editClips(sequence, commandAs<Operation::deleteMany>(command).clipIds());
    case Operation::split: {
      const SplitClip& split = commandAs<Operation::split>(command);
      const ClipContext context = clipContext(sequence, ElementId(split.clipId()), false);
      const std::int64_t local = localTime(context, split.at());
      // localTime already excludes the end of the clip, and this excludes its start, where the
      // left part would be empty. For a clip at 100 with duration 50, ticks 101 to 149 can be
      // split.
      if (local == 0) throw CommandRejected("invalidTime", "Split must be inside clip");
      // The offset is added to the start again because splitClip expects a position on the
      // timeline, not one within the clip.
      splitClip(sequence, ElementId(split.clipId()), context.start + local);
      return;
    }
    case Operation::place: {
      // The context is not used; the call is made for its checks, which reject a missing clip or
      // one without a definite start before any placement is planned.
      const PlaceClip& place = commandAs<Operation::place>(command);
      (void)clipContext(sequence, ElementId(place.clipId()), false);
      placeClip(sequence, ElementId(place.clipId()), ticks(place.at()), place.side());
      return;
    }
    case Operation::undo:
      // Undo is tested before it is called, so an empty history gives a named rejection and not a
      // silent success. Redo below follows the same pattern.
      if (!session_.canUndo(sequence)) throw CommandRejected("nothingToUndo", "No edit to undo");
      session_.undo(sequence);
      return;
    case Operation::redo:
      if (!session_.canRedo(sequence)) throw CommandRejected("nothingToRedo", "No edit to redo");
      session_.redo(sequence);
      return;
    // Speed and alignment run in the session, media edits in the command service.
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_SESSION_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_PROCESSING_TASK_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_CAPTION_COMMANDS)
    VELMOR_EDITOR_CASES(VELMOR_EDITOR_APPLICATION_COMMANDS)
    case Operation::setSpeed:
    case Operation::alignClip:
    case Operation::insert:
    case Operation::importMedia:
    case Operation::renameMedia:
    case Operation::removeMedia:
      break;
  }
  // Reached by the operations listed just above, which this class does not carry out. Throwing
  // keeps a wrongly routed command from looking like a finished edit.
  throw CommandRejected("unsupported", "Not a property operation");
}

}  // namespace velmor::editor
