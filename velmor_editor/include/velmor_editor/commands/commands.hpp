#pragma once
// Editor command values: immutable records, one class per command kind, in three families
// (edit commands that change the project, application commands, and the rest).

#include <velmor_editor/commands/result.hpp>
#include <velmor_native_bridge/model/clip_distortion.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor::editor {

class EditorCommand {
 public:
  virtual ~EditorCommand() = default;
  [[nodiscard]] EditorOperation operation() const noexcept { return operation_; }
  // The session version the caller last read; nonempty when present.
  [[nodiscard]] const std::optional<std::string>& expectedVersion() const noexcept { return expectedVersion_; }

 protected:
  EditorCommand(EditorOperation operation, std::optional<std::string> expectedVersion)
      : operation_(operation), expectedVersion_(std::move(expectedVersion)) {}

 private:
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
  explicit ApplicationCommand(EditorOperation operation) : EditorCommand(operation, std::nullopt) {}
};

class UndoEdit final : public EditCommand {
 public:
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
  [[nodiscard]] const std::optional<MediaColorSpace>& colorSpace() const noexcept { return colorSpace_; }

 private:
  std::string mediaId_;
  std::int64_t trackIndex_;
  std::optional<MediaColorSpace> colorSpace_;
};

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

class SetClipTransform final : public EditCommand {
 public:
  // The tool decoder checks the ranges and that at least one field is present.
  SetClipTransform(std::string clipId, CommandTime at, SetClipTransformFields fields,
                   std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::setTransform, std::move(expectedVersion)),
        clipId_(std::move(clipId)),
        at_(at),
        fields_(fields) {}
  [[nodiscard]] const std::string& clipId() const noexcept { return clipId_; }
  [[nodiscard]] const CommandTime& at() const noexcept { return at_; }
  [[nodiscard]] const SetClipTransformFields& fields() const noexcept { return fields_; }

 private:
  std::string clipId_;
  CommandTime at_;
  SetClipTransformFields fields_;
};

class SaveProject final : public EditorCommand {
 public:
  explicit SaveProject(std::optional<std::string> expectedVersion = std::nullopt)
      : EditorCommand(EditorOperation::saveTimeline, std::move(expectedVersion)) {}
};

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
  [[nodiscard]] const std::vector<FrozenJsonValue>& expectations() const noexcept { return expectations_; }

 private:
  std::vector<FrozenJsonValue> expectations_;
};

class SourcePreviewCommand final : public ApplicationCommand {
 public:
  // The operation follows from the action.
  SourcePreviewCommand(std::string projectId, std::string timelineId, SourcePreviewAction action,
                       std::optional<std::string> mediaId = std::nullopt, std::optional<CommandTime> at = std::nullopt);
  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }
  [[nodiscard]] const std::string& timelineId() const noexcept { return timelineId_; }
  [[nodiscard]] SourcePreviewAction action() const noexcept { return action_; }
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
[[nodiscard]] EditorOperation operationOf(SourcePreviewAction action) noexcept;

}  // namespace velmor::editor
