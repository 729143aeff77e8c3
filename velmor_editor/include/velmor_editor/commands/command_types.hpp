#pragma once
// The command class of every editor operation, for dispatching a command on its operation.
//
// Each operation belongs to exactly one table below (a static_assert holds the tables in step with
// EditorOperation) and names the one final class that carries it. A dispatch is a `switch` on
// `operation()` without a `default`: a group a switch treats alike is written as
// `VELMOR_EDITOR_CASES(<table>)`, so that -Wswitch names every switch a new operation is missing
// from, and `commandAs<operation>` gives the command as its class.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <velmor_editor/commands/application_commands.hpp>
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/commands/media_edit_commands.hpp>
#include <velmor_editor/commands/property_edits.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/commands/task_commands.hpp>

// clang-format off
// Reads, checks, exports, saving and the preview of an open session.
#define VELMOR_EDITOR_SESSION_COMMANDS(X) \
  X(verifyOutcomes, VerifyEditorOutcomes) \
  X(queryTimeline, QueryTimeline)         \
  X(analyzeAudio, AnalyzeAudio)           \
  X(planBeatCuts, PlanBeatCuts)           \
  X(queryMedia, QueryMedia)               \
  X(export_, ExportProject)               \
  X(saveTimeline, SaveProject)            \
  X(queryPreview, QueryPreview)           \
  X(playPreview, ControlPreview)          \
  X(pausePreview, ControlPreview)         \
  X(seekPreview, ControlPreview)          \
  X(retryPreview, ControlPreview)
// The long processing tasks: start, query and cancel of each kind.
#define VELMOR_EDITOR_PROCESSING_TASK_COMMANDS(X)         \
  X(startBackgroundRemoval, StartBackgroundRemoval)       \
  X(queryBackgroundRemoval, QueryBackgroundRemoval)       \
  X(cancelBackgroundRemoval, CancelBackgroundRemoval)     \
  X(startTranscription, StartTranscription)               \
  X(queryTranscription, QueryTranscription)               \
  X(cancelTranscription, CancelTranscription)             \
  X(startSubtitleTranslation, StartSubtitleTranslation)   \
  X(querySubtitleTranslation, QuerySubtitleTranslation)   \
  X(cancelSubtitleTranslation, CancelSubtitleTranslation) \
  X(startVocalSeparation, StartVocalSeparation)           \
  X(queryVocalSeparation, QueryVocalSeparation)           \
  X(cancelVocalSeparation, CancelVocalSeparation)
// Caption reads and edits, caption files, and the finished tasks' outputs applied to the captions.
#define VELMOR_EDITOR_CAPTION_COMMANDS(X)               \
  X(listCaptions, ListCaptions)                         \
  X(queryCaption, QueryCaption)                         \
  X(exportCaptions, ExportCaptions)                     \
  X(importCaptions, ImportCaptions)                     \
  X(createCaptionTrack, CreateCaptionTrack)             \
  X(addCaptions, AddCaptions)                           \
  X(addCaptionTranslations, AddCaptionTranslations)     \
  X(mergeCaptions, MergeCaptions)                       \
  X(splitCaption, SplitCaption)                         \
  X(setCaption, SetCaption)                             \
  X(applyTranscription, ApplyTranscription)             \
  X(applySubtitleTranslation, ApplySubtitleTranslation) \
  X(applyVocalSeparation, ApplyVocalSeparation)
// Project media: insertion as a clip, import, the catalogue and the colour interpretation.
#define VELMOR_EDITOR_MEDIA_COMMANDS(X) \
  X(insert, InsertClip)                 \
  X(importMedia, ImportMedia)           \
  X(renameMedia, RenameMedia)           \
  X(removeMedia, RemoveMedia)           \
  X(setColor, SetMediaColor)
// Edits of clips and their properties, the canvas, undo and redo.
#define VELMOR_EDITOR_PROPERTY_EDIT_COMMANDS(X) \
  X(delete_, DeleteClip)                        \
  X(move, MoveClip)                             \
  X(trim, TrimClip)                             \
  X(deleteMany, DeleteClips)                    \
  X(split, SplitClip)                           \
  X(splitMany, SplitClips)                      \
  X(place, PlaceClip)                           \
  X(setTransform, SetClipTransform)             \
  X(alignClip, AlignClip)                       \
  X(setAudio, SetClipAudio)                     \
  X(setSpeed, SetClipSpeed)                     \
  X(editMask, EditMask)                         \
  X(editKeyframe, EditKeyframe)                 \
  X(editKeyframes, EditKeyframes)               \
  X(setCanvas, SetProjectCanvas)                \
  X(undo, UndoEdit)                             \
  X(redo, RedoEdit)
// Answered by the tool dispatcher and the application, never by an editing session.
#define VELMOR_EDITOR_APPLICATION_COMMANDS(X) \
  X(capabilities, QueryCapabilities)          \
  X(querySelection, QuerySelection)           \
  X(setSelection, SetSelection)               \
  X(queryProjects, QueryProjects)             \
  X(createProject, CreateProject)             \
  X(openProject, OpenProject)                 \
  X(listTimelines, ListTimelines)             \
  X(createTimeline, CreateTimeline)           \
  X(openTimeline, OpenTimeline)               \
  X(selectSequence, SelectSequence)           \
  X(querySource, SourcePreviewCommand)        \
  X(openSource, SourcePreviewCommand)         \
  X(closeSource, SourcePreviewCommand)        \
  X(playSource, SourcePreviewCommand)         \
  X(pauseSource, SourcePreviewCommand)        \
  X(seekSource, SourcePreviewCommand)

// Every operation, table by table.
#define VELMOR_EDITOR_COMMAND_TABLE(X)      \
  VELMOR_EDITOR_SESSION_COMMANDS(X)         \
  VELMOR_EDITOR_PROCESSING_TASK_COMMANDS(X) \
  VELMOR_EDITOR_CAPTION_COMMANDS(X)         \
  VELMOR_EDITOR_MEDIA_COMMANDS(X)           \
  VELMOR_EDITOR_PROPERTY_EDIT_COMMANDS(X)   \
  VELMOR_EDITOR_APPLICATION_COMMANDS(X)
// clang-format on

// The case labels of one table's operations.
#define VELMOR_EDITOR_CASE(operation, Type) case ::velmor::editor::EditorOperation::operation:
#define VELMOR_EDITOR_CASES(table) table(VELMOR_EDITOR_CASE)

namespace velmor::editor {

template <EditorOperation Operation>
struct CommandFor;

#define VELMOR_EDITOR_COMMAND_FOR(operation, Type)                                  \
  template <>                                                                       \
  struct CommandFor<EditorOperation::operation> {                                   \
    static_assert(std::is_final_v<Type> && std::is_base_of_v<EditorCommand, Type>); \
    using type = Type;                                                              \
  };
VELMOR_EDITOR_COMMAND_TABLE(VELMOR_EDITOR_COMMAND_FOR)
#undef VELMOR_EDITOR_COMMAND_FOR

template <EditorOperation Operation>
using CommandType = typename CommandFor<Operation>::type;

namespace detail {
#define VELMOR_EDITOR_OPERATION_OF(operation, Type) EditorOperation::operation,
inline constexpr EditorOperation kTabledOperations[] = {VELMOR_EDITOR_COMMAND_TABLE(VELMOR_EDITOR_OPERATION_OF)};
#undef VELMOR_EDITOR_OPERATION_OF

constexpr bool tablesEveryOperationOnce() {
  if (std::size(kTabledOperations) != enumSize<EditorOperation>()) return false;
  for (std::size_t value = 0; value < enumSize<EditorOperation>(); ++value) {
    std::size_t seen = 0;
    for (const EditorOperation operation : kTabledOperations) seen += static_cast<std::size_t>(operation) == value;
    if (seen != 1) return false;
  }
  return true;
}
}  // namespace detail

static_assert(detail::tablesEveryOperationOnce(), "every EditorOperation belongs to exactly one command table");

// The command as the class of its operation; `command.operation()` must be `Operation` (every
// class is final and passes its own operation, so the operation tells the class).
template <EditorOperation Operation>
[[nodiscard]] const CommandType<Operation>& commandAs(const EditorCommand& command) noexcept {
  return static_cast<const CommandType<Operation>&>(command);
}
template <EditorOperation Operation>
[[nodiscard]] std::shared_ptr<const CommandType<Operation>> commandAs(
    std::shared_ptr<const EditorCommand> command) noexcept {
  return std::static_pointer_cast<const CommandType<Operation>>(std::move(command));
}

// The command as `Base`, which the classes of all the listed operations derive from; the
// command's operation is one of them.
template <class Base, EditorOperation... Operations>
  requires(sizeof...(Operations) > 0 && (std::is_base_of_v<Base, CommandType<Operations>> && ...))
[[nodiscard]] const Base& commandAs(const EditorCommand& command) noexcept {
  return static_cast<const Base&>(command);
}

// The media and property edits change the project.
#define VELMOR_EDITOR_CHECK_EDIT(operation, Type) static_assert(std::is_base_of_v<EditCommand, Type>);
VELMOR_EDITOR_MEDIA_COMMANDS(VELMOR_EDITOR_CHECK_EDIT)
VELMOR_EDITOR_PROPERTY_EDIT_COMMANDS(VELMOR_EDITOR_CHECK_EDIT)
#undef VELMOR_EDITOR_CHECK_EDIT

}  // namespace velmor::editor
