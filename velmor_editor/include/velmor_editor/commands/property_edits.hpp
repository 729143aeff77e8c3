/*
 * Describes changes to keyframes and masks. A single keyframe edit or a mask edit is a
 * TimedClipCommand with an action and a set of mostly optional fields, while a batch wraps
 * complete keyframe edits for one clip under its own operation. The constructors do not check that
 * the fields suit the action.
 */
#pragma once
// Edit commands on a clip's animatable properties: keyframe edits and mask edits.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_editor/commands/commands.hpp>

namespace velmor::editor {

// By default the control points are (0, 0) and (1, 1). On a curve from (0, 0) to (1, 1) that gives
// x = y throughout, which is linear. Equality compares the doubles exactly, without a tolerance.
struct KeyBezier {
  double x1 = 0;
  double y1 = 0;
  double x2 = 1;
  double y2 = 1;
  friend bool operator==(const KeyBezier&, const KeyBezier&) noexcept = default;
};

struct EditKeyframeFields {
  std::optional<CommandTime> to{};
  std::optional<double> value{};
  std::optional<KeyInterpolation> interpolation{};
  std::optional<KeyBezier> bezier{};
};

class EditKeyframe final : public TimedClipCommand {
 public:
  EditKeyframe(std::string clipId, std::string parameterId, CommandTime at, KeyframeAction action,
               EditKeyframeFields fields = {}, std::optional<std::string> expectedVersion = std::nullopt)
      : TimedClipCommand(EditorOperation::editKeyframe, std::move(clipId), at, std::move(expectedVersion)),
        parameterId_(std::move(parameterId)),
        action_(action),
        fields_(fields) {}
  [[nodiscard]] const std::string& parameterId() const noexcept { return parameterId_; }
  [[nodiscard]] KeyframeAction action() const noexcept { return action_; }
  // Refers into the stored fields, as the next three accessors do, so the reference must not
  // outlive the command. Unlike at(), this time is optional.
  [[nodiscard]] const std::optional<CommandTime>& to() const noexcept { return fields_.to; }
  [[nodiscard]] const std::optional<double>& value() const noexcept { return fields_.value; }
  [[nodiscard]] const std::optional<KeyInterpolation>& interpolation() const noexcept { return fields_.interpolation; }
  [[nodiscard]] const std::optional<KeyBezier>& bezier() const noexcept { return fields_.bezier; }
  [[nodiscard]] const EditKeyframeFields& fields() const noexcept { return fields_; }

 private:
  std::string parameterId_;
  KeyframeAction action_;
  EditKeyframeFields fields_;
};

class EditKeyframes final : public ClipEditCommand {
 public:
  // Each edit keeps its own clip id and expected version beside those of the batch, and they are
  // not compared here. The builder should keep them consistent. Dispatch sees editKeyframes once,
  // not editKeyframe for each entry.
  EditKeyframes(std::string clipId, std::vector<EditKeyframe> edits,
                std::optional<std::string> expectedVersion = std::nullopt)
      : ClipEditCommand(EditorOperation::editKeyframes, std::move(clipId), std::move(expectedVersion)),
        edits_(std::move(edits)) {}
  [[nodiscard]] const std::vector<EditKeyframe>& edits() const noexcept { return edits_; }

 private:
  std::vector<EditKeyframe> edits_;
};

struct EditMaskFields {
  std::optional<std::string> maskId{};
  // A plain vector, so an omitted list and an empty one look the same, whereas maskId can tell
  // absent from empty.
  std::vector<std::string> maskIds{};
  std::optional<MaskShape> shape{};
  std::optional<MaskMode> mode{};
  std::optional<bool> enabled{};
  std::optional<bool> inverted{};
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<double> width{};
  std::optional<double> height{};
  std::optional<double> rotation{};
  std::optional<double> feather{};
};

class EditMask final : public TimedClipCommand {
 public:
  // The time is required even though the fields default to none given. The fields are moved
  // because they own strings and a vector.
  EditMask(std::string clipId, CommandTime at, MaskAction action, EditMaskFields fields = {},
           std::optional<std::string> expectedVersion = std::nullopt)
      : TimedClipCommand(EditorOperation::editMask, std::move(clipId), at, std::move(expectedVersion)),
        action_(action),
        fields_(std::move(fields)) {}
  [[nodiscard]] MaskAction action() const noexcept { return action_; }
  [[nodiscard]] const EditMaskFields& fields() const noexcept { return fields_; }

 private:
  MaskAction action_;
  EditMaskFields fields_;
};

}  // namespace velmor::editor
