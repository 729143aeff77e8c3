/*
 * Carries one requested edit, save, check or preview action as plain data, from the code that
 * builds it to the code that runs it. A concrete constructor settles the operation tag and stores
 * its arguments. A dispatcher then switches on operation(), casts to the matching final class with
 * commandAs and reads the arguments through const accessors. The bases between EditorCommand and
 * the final classes hold what several commands share, so that one case can serve a group. Nearly
 * all the constructors store values as given, so ranges and required fields have to be settled
 * before a command is built.
 */
#pragma once
// Editor command values: immutable records, one class per command kind, in three families
// (edit commands that change the project, application commands, and the rest).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_editor/commands/result.hpp>
#include <velmor_native_bridge/model/clip_distortion.hpp>

namespace velmor::editor {

// The protected constructor keeps this base from being built on its own, so a command starts out
// as one of the derived classes. The unchecked cast in commandAs relies on that.
class EditorCommand {
 public:
  // Virtual so that a command can be destroyed through a base pointer. Declaring it also
  // suppresses the implicit move constructor here, so moving a derived command copies the expected
  // version while the derived class's own strings and vectors are moved.
  virtual ~EditorCommand() = default;
  [[nodiscard]] EditorOperation operation() const noexcept { return operation_; }
  // The session version the caller last read; nonempty when present.
  [[nodiscard]] const std::optional<std::string>& expectedVersion() const noexcept { return expectedVersion_; }

 protected:
  // Stores both values unchecked. The caller keeps the version nonempty, and the derived class
  // must pass the operation its command table lists for it, because commandAs casts on that value
  // alone.
  EditorCommand(EditorOperation operation, std::optional<std::string> expectedVersion)
      : operation_(operation), expectedVersion_(std::move(expectedVersion)) {}

 private:
  // Has no setter, since changing it would make a later static_cast in commandAs name the wrong
  // class.
  EditorOperation operation_;
  std::optional<std::string> expectedVersion_;
};

// Commands that change the project.
class EditCommand : public EditorCommand {
 protected:
  using EditorCommand::EditorCommand;
};

// Commands about projects, timelines, sequences and the source preview; the application runs them.
class ApplicationCommand : public EditorCommand {
 protected:
  // Passes nullopt for the version, so expectedVersion() is empty throughout this family. Code
  // that compares versions must not expect one from an application command.
  explicit ApplicationCommand(EditorOperation operation) : EditorCommand(operation, std::nullopt) {}
};

class UndoEdit final : public EditCommand {
 public:
  // Explicit, so that an optional version, or nullopt itself, does not turn into an undo command
  // by implicit conversion.
  explicit UndoEdit(std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::undo, std::move(expectedVersion)) {}
};

class RedoEdit final : public EditCommand {
 public:
  explicit RedoEdit(std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::redo, std::move(expectedVersion)) {}
};

class SetProjectCanvas final : public EditCommand {
 public:
  // Width comes before height. Both are double, so swapped arguments still compile: 1920, 1080 is
  // a landscape canvas and 1080, 1920 a portrait one.
  SetProjectCanvas(double width, double height, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::setCanvas, std::move(expectedVersion)), width_(width), height_(height) {}
  [[nodiscard]] double width() const noexcept { return width_; }
  [[nodiscard]] double height() const noexcept { return height_; }

 private:
  double width_;
  double height_;
};

class SetMediaColor final : public EditCommand {
 public:
  // No colour space means automatic (tools pass "auto").
  SetMediaColor(std::string mediaId, std::int64_t trackIndex, std::optional<MediaColorSpace> colorSpace,
                std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::setColor, std::move(expectedVersion)),
        mediaId_(std::move(mediaId)),
        trackIndex_(trackIndex),
        colorSpace_(colorSpace) {}
  [[nodiscard]] const std::string& mediaId() const noexcept { return mediaId_; }
  [[nodiscard]] std::int64_t trackIndex() const noexcept { return trackIndex_; }
  // An empty optional is a request in its own right here, unlike the optional fields of
  // SetClipTransformFields. Treating it as nothing to do would lose the way back to automatic.
  [[nodiscard]] const std::optional<MediaColorSpace>& colorSpace() const noexcept { return colorSpace_; }

 private:
  std::string mediaId_;
  std::int64_t trackIndex_;
  std::optional<MediaColorSpace> colorSpace_;
};

// An empty field was not given, which differs from zero: x = 0.0 is a present value. Setting only
// x leaves the other ten fields empty. The struct can hold cornerRadius together with the four
// single-corner radii and does not reconcile them, so code that reads it has to settle which
// applies.
struct SetClipTransformFields {
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<double> scaleX{};
  std::optional<double> scaleY{};
  std::optional<double> rotation{};
  std::optional<double> cornerRadius{};
  std::optional<native_bridge::ClipDistortion> distortion{};
  std::optional<double> topLeftRadius{};
  std::optional<double> topRightRadius{};
  std::optional<double> bottomRightRadius{};
  std::optional<double> bottomLeftRadius{};
};

// Edit commands on one clip or a list of clips; the tool decoder applies the defaults and ranges.
class ClipEditCommand : public EditCommand {
 public:
  [[nodiscard]] const std::string& clipId() const noexcept { return clipId_; }

 protected:
  // Holds exactly one id, which is why DeleteClips and SplitClips derive from EditCommand instead.
  // The multi-operation commandAs accepts ClipEditCommand as its base only for operations whose
  // class derives from it, so listing deleteMany there does not compile.
  ClipEditCommand(EditorOperation operation, std::string clipId, std::optional<std::string> expectedVersion)
      : EditCommand(operation, std::move(expectedVersion)), clipId_(std::move(clipId)) {}

 private:
  std::string clipId_;
};

class DeleteClip final : public ClipEditCommand {
 public:
  explicit DeleteClip(std::string clipId, std::optional<std::string> expectedVersion = std::nullopt)
      : ClipEditCommand(EditorOperation::delete_, std::move(clipId), std::move(expectedVersion)) {}
};

class MoveClip final : public ClipEditCommand {
 public:
  // The index is signed and stored as given, so a negative value can be represented and the range
  // has to be checked elsewhere.
  MoveClip(std::string clipId, std::int64_t index, std::optional<std::string> expectedVersion = std::nullopt)
      : ClipEditCommand(EditorOperation::move, std::move(clipId), std::move(expectedVersion)), index_(index) {}
  [[nodiscard]] std::int64_t index() const noexcept { return index_; }

 private:
  std::int64_t index_;
};

class TrimClip final : public ClipEditCommand {
 public:
  // A caller that passes a version must spell out leading first. A string literal in third place
  // would convert to bool, giving leading = true and no version.
  TrimClip(std::string clipId, CommandTime duration, bool leading = false,
           std::optional<std::string> expectedVersion = std::nullopt)
      : ClipEditCommand(EditorOperation::trim, std::move(clipId), std::move(expectedVersion)),
        duration_(duration),
        leading_(leading) {}
  [[nodiscard]] const CommandTime& duration() const noexcept { return duration_; }
  [[nodiscard]] bool leading() const noexcept { return leading_; }

 private:
  CommandTime duration_;
  bool leading_;
};

class SetClipAudio final : public ClipEditCommand {
 public:
  // Neither setting has a default, so a caller states both. For example, nullopt and true carry a
  // mute without a level.
  SetClipAudio(std::string clipId, std::optional<double> db, std::optional<bool> muted,
               std::optional<std::string> expectedVersion = std::nullopt)
      : ClipEditCommand(EditorOperation::setAudio, std::move(clipId), std::move(expectedVersion)),
        db_(db),
        muted_(muted) {}
  [[nodiscard]] const std::optional<double>& db() const noexcept { return db_; }
  // Test presence and value separately. For a present false, has_value() is true and the contained
  // value is false, so using the optional itself as a condition reads an unmute as true.
  [[nodiscard]] const std::optional<bool>& muted() const noexcept { return muted_; }

 private:
  std::optional<double> db_;
  std::optional<bool> muted_;
};

class SetClipSpeed final : public ClipEditCommand {
 public:
  SetClipSpeed(std::string clipId, double speed, std::optional<std::string> expectedVersion = std::nullopt)
      : ClipEditCommand(EditorOperation::setSpeed, std::move(clipId), std::move(expectedVersion)), speed_(speed) {}
  [[nodiscard]] double speed() const noexcept { return speed_; }

 private:
  double speed_;
};

// A clip command at a time.
class TimedClipCommand : public ClipEditCommand {
 public:
  [[nodiscard]] const CommandTime& at() const noexcept { return at_; }

 protected:
  // This level lets one case read clipId() and at() for several operations, for instance split,
  // place and alignClip, by casting to TimedClipCommand. SplitClips is outside it and keeps its
  // own time.
  TimedClipCommand(EditorOperation operation, std::string clipId, CommandTime at,
                   std::optional<std::string> expectedVersion)
      : ClipEditCommand(operation, std::move(clipId), std::move(expectedVersion)), at_(at) {}

 private:
  CommandTime at_;
};

class SetClipTransform final : public TimedClipCommand {
 public:
  // The tool decoder checks the ranges and that at least one field is present.
  SetClipTransform(std::string clipId, CommandTime at, SetClipTransformFields fields,
                   std::optional<std::string> expectedVersion = std::nullopt)
      : TimedClipCommand(EditorOperation::setTransform, std::move(clipId), at, std::move(expectedVersion)),
        fields_(fields) {}
  // Returned whole, so a reader tests each optional before using it.
  [[nodiscard]] const SetClipTransformFields& fields() const noexcept { return fields_; }

 private:
  SetClipTransformFields fields_;
};

class SplitClip final : public TimedClipCommand {
 public:
  SplitClip(std::string clipId, CommandTime at, std::optional<std::string> expectedVersion = std::nullopt)
      : TimedClipCommand(EditorOperation::split, std::move(clipId), at, std::move(expectedVersion)) {}
};

class PlaceClip final : public TimedClipCommand {
 public:
  // The side has no default, so each caller has to choose one.
  PlaceClip(std::string clipId, CommandTime at, ClipPlacement side,
            std::optional<std::string> expectedVersion = std::nullopt)
      : TimedClipCommand(EditorOperation::place, std::move(clipId), at, std::move(expectedVersion)), side_(side) {}
  [[nodiscard]] ClipPlacement side() const noexcept { return side_; }

 private:
  ClipPlacement side_;
};

class AlignClip final : public TimedClipCommand {
 public:
  AlignClip(std::string clipId, CommandTime at, CanvasAlignment alignment,
            std::optional<std::string> expectedVersion = std::nullopt)
      : TimedClipCommand(EditorOperation::alignClip, std::move(clipId), at, std::move(expectedVersion)),
        alignment_(alignment) {}
  [[nodiscard]] CanvasAlignment alignment() const noexcept { return alignment_; }

 private:
  CanvasAlignment alignment_;
};

// A list of one id still has the operation deleteMany and reaches a different case from
// DeleteClip. The vector keeps order and duplicates, and an empty list is accepted, so the code
// that runs the command has to cope with these.
class DeleteClips final : public EditCommand {
 public:
  explicit DeleteClips(std::vector<std::string> clipIds, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::deleteMany, std::move(expectedVersion)), clipIds_(std::move(clipIds)) {}
  [[nodiscard]] const std::vector<std::string>& clipIds() const noexcept { return clipIds_; }

 private:
  std::vector<std::string> clipIds_;
};

class SplitClips final : public EditCommand {
 public:
  // One time serves the whole list. Splitting clips at different times takes separate commands.
  SplitClips(std::vector<std::string> clipIds, CommandTime at,
             std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::splitMany, std::move(expectedVersion)), clipIds_(std::move(clipIds)), at_(at) {}
  [[nodiscard]] const std::vector<std::string>& clipIds() const noexcept { return clipIds_; }
  [[nodiscard]] const CommandTime& at() const noexcept { return at_; }

 private:
  std::vector<std::string> clipIds_;
  CommandTime at_;
};

// A present empty string differs from an absent one: text = "" carries a value, while nullopt
// carries none. Start and duration are independent, so either can be given without the other.
struct SetCaptionFields {
  std::optional<std::string> text{};
  std::optional<std::string> color{};
  std::optional<std::string> strokeColor{};
  std::optional<double> fontSize{};
  std::optional<double> strokeWidth{};
  std::optional<double> positionY{};
  std::optional<CommandTime> start{};
  std::optional<CommandTime> duration{};
};

// The caption table mixes reads with edits and is not covered by the static_assert that holds the
// media and property tables to EditCommand. Keep this base when changing the class, since no check
// there would report its loss.
class SetCaption final : public EditCommand {
 public:
  SetCaption(std::string captionId, SetCaptionFields fields, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::setCaption, std::move(expectedVersion)),
        captionId_(std::move(captionId)),
        fields_(std::move(fields)) {}
  [[nodiscard]] const std::string& captionId() const noexcept { return captionId_; }
  [[nodiscard]] const SetCaptionFields& fields() const noexcept { return fields_; }

 private:
  std::string captionId_;
  SetCaptionFields fields_;
};

class SplitCaption final : public EditCommand {
 public:
  // The text index precedes the version, so a caller with a version but no index passes nullopt in
  // between. An index of 0 is a present value, not a missing one.
  SplitCaption(std::string captionId, CommandTime offset, std::optional<std::int64_t> textIndex = std::nullopt,
               std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::splitCaption, std::move(expectedVersion)),
        captionId_(std::move(captionId)),
        offset_(offset),
        textIndex_(textIndex) {}
  [[nodiscard]] const std::string& captionId() const noexcept { return captionId_; }
  [[nodiscard]] const CommandTime& offset() const noexcept { return offset_; }
  [[nodiscard]] const std::optional<std::int64_t>& textIndex() const noexcept { return textIndex_; }

 private:
  std::string captionId_;
  CommandTime offset_;
  std::optional<std::int64_t> textIndex_;
};

class MergeCaptions final : public EditCommand {
 public:
  // The ids are kept in the order given, and their number is not checked: a list of none or one
  // still builds a command.
  explicit MergeCaptions(std::vector<std::string> captionIds, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::mergeCaptions, std::move(expectedVersion)), captionIds_(std::move(captionIds)) {}
  [[nodiscard]] const std::vector<std::string>& captionIds() const noexcept { return captionIds_; }

 private:
  std::vector<std::string> captionIds_;
};

// Derives from EditorCommand directly, so code that takes EditCommand to mean a change of the
// project does not count a save as one, although it can carry an expected version.
class SaveProject final : public EditorCommand {
 public:
  explicit SaveProject(std::optional<std::string> expectedVersion = std::nullopt)
      : EditorCommand(EditorOperation::saveTimeline, std::move(expectedVersion)) {}
};

// Serves four operations: playPreview, pausePreview, seekPreview and retryPreview. Deriving the
// operation from the action spares callers from passing two values that could disagree.
// queryPreview has a class of its own.
class ControlPreview final : public EditorCommand {
 public:
  // The operation follows from the action.
  ControlPreview(PreviewAction action, std::optional<CommandTime> at,
                 std::optional<std::string> expectedVersion = std::nullopt);
  [[nodiscard]] PreviewAction action() const noexcept { return action_; }
  [[nodiscard]] const std::optional<CommandTime>& at() const noexcept { return at_; }

 private:
  PreviewAction action_;
  std::optional<CommandTime> at_;
};

class VerifyEditorOutcomes final : public EditorCommand {
 public:
  // Freezes each expectation; CommandRejected "invalidArguments" "Expected between 1 and 200
  // outcome expectations" for fewer than 1 or more than 200.
  explicit VerifyEditorOutcomes(const std::vector<Json>& expectations);
  // By the constructor's limits, lists of 1 and 200 entries pass while 0 and 201 are rejected.
  [[nodiscard]] const std::vector<FrozenJsonValue>& expectations() const noexcept { return expectations_; }

 private:
  std::vector<FrozenJsonValue> expectations_;
};

// Serves the six source operations of the application table. With no expected version in this
// family, the project and timeline ids say what the command is aimed at.
class SourcePreviewCommand final : public ApplicationCommand {
 public:
  // The operation follows from the action.
  SourcePreviewCommand(std::string projectId, std::string timelineId, SourcePreviewAction action,
                       std::optional<std::string> mediaId = std::nullopt, std::optional<CommandTime> at = std::nullopt);
  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }
  [[nodiscard]] const std::string& timelineId() const noexcept { return timelineId_; }
  [[nodiscard]] SourcePreviewAction action() const noexcept { return action_; }
  // The type does not tie this or the time to particular actions, so check for presence before
  // reading either.
  [[nodiscard]] const std::optional<std::string>& mediaId() const noexcept { return mediaId_; }
  [[nodiscard]] const std::optional<CommandTime>& at() const noexcept { return at_; }

 private:
  std::string projectId_;
  std::string timelineId_;
  SourcePreviewAction action_;
  std::optional<std::string> mediaId_;
  std::optional<CommandTime> at_;
};

// The operation each action stands for.
[[nodiscard]] EditorOperation operationOf(PreviewAction action) noexcept;
// The result must be one of the operations tabled for SourcePreviewCommand, since commandAs picks
// the class from it. A new action therefore needs a row in the application table as well. The enum
// type selects the overload, which keeps the two preview families apart.
[[nodiscard]] EditorOperation operationOf(SourcePreviewAction action) noexcept;

}  // namespace velmor::editor
