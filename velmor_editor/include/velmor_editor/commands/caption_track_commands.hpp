/*
 * Describes caption work as command values that hold arguments and do nothing themselves. Commands
 * that create a track, add cues or translations, or import a file derive from EditCommand and
 * accept an optional expected version for the base. Listing, reading and exporting derive from
 * EditorCommand directly; of these, only exporting takes an expected version, while the other two
 * pass none. Constructors store what they are given without checking it, so rules such as a
 * positive duration are not enforced here.
 */
#pragma once
// Commands on caption tracks: creating one, adding cues and translations, importing, listing,
// reading and exporting captions. Single-caption edits (set, split, merge) are in commands.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_editor/commands/commands.hpp>

namespace velmor::editor {

// One cue to add; sourceCaptionId is set when the cue translates an existing caption.
struct CaptionCueInput {
  // The one member without a default of its own: a cue written as {"Hello"} has no source caption,
  // start or duration.
  std::string text;
  std::optional<std::string> sourceCaptionId{};
  // Independent of the duration: the type allows either one without the other, so code reading a
  // cue must handle all four combinations.
  std::optional<CommandTime> start{};
  // Positive when present.
  std::optional<CommandTime> duration{};
};

// Unlike CaptionCueInput, always names a source caption and has no room for timings. The id comes
// first here but the text comes first there, and both are strings, so positional initialization
// copied from one to the other compiles with the values swapped.
struct CaptionTranslationInput {
  std::string sourceCaptionId;
  std::string text;
};

class CreateCaptionTrack final : public EditCommand {
 public:
  // The name precedes the language and both are strings, so a swap goes unnoticed by the compiler.
  // A third string is taken as the expected version.
  CreateCaptionTrack(std::string name, std::string language, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::createCaptionTrack, std::move(expectedVersion)),
        name_(std::move(name)),
        language_(std::move(language)) {}
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& language() const noexcept { return language_; }

 private:
  std::string name_;
  std::string language_;
};

class AddCaptions final : public EditCommand {
 public:
  // The whole batch travels in one command with a single role id and expected version. Pass the
  // vector with std::move to avoid copying every cue; its order is kept, and an empty vector is
  // accepted here.
  AddCaptions(std::string roleId, std::vector<CaptionCueInput> cues,
              std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::addCaptions, std::move(expectedVersion)),
        roleId_(std::move(roleId)),
        cues_(std::move(cues)) {}
  [[nodiscard]] const std::string& roleId() const noexcept { return roleId_; }
  [[nodiscard]] const std::vector<CaptionCueInput>& cues() const noexcept { return cues_; }

 private:
  std::string roleId_;
  std::vector<CaptionCueInput> cues_;
};

class AddCaptionTranslations final : public EditCommand {
 public:
  AddCaptionTranslations(std::string roleId, std::vector<CaptionTranslationInput> cues,
                         std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::addCaptionTranslations, std::move(expectedVersion)),
        roleId_(std::move(roleId)),
        cues_(std::move(cues)) {}
  [[nodiscard]] const std::string& roleId() const noexcept { return roleId_; }
  [[nodiscard]] const std::vector<CaptionTranslationInput>& cues() const noexcept { return cues_; }

 private:
  std::string roleId_;
  std::vector<CaptionTranslationInput> cues_;
};

class ImportCaptions final : public EditCommand {
 public:
  // The format is a required argument: it is not derived from the extension of the path.
  ImportCaptions(std::string source, EditorCaptionFileFormat format,
                 std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::importCaptions, std::move(expectedVersion)),
        source_(std::move(source)),
        format_(format) {}
  // A file path.
  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] EditorCaptionFileFormat format() const noexcept { return format_; }

 private:
  std::string source_;
  EditorCaptionFileFormat format_;
};

class ListCaptions final : public EditorCommand {
 public:
  // With no arguments it carries no role id, offset 0 and limit 20. To set the limit, the role id
  // and offset must be spelled out too, as in ListCaptions(std::nullopt, 20, 20).
  explicit ListCaptions(std::optional<std::string> roleId = std::nullopt, std::int64_t offset = 0,
                        std::int64_t limit = 20)
      : EditorCommand(EditorOperation::listCaptions, std::nullopt),
        roleId_(std::move(roleId)),
        offset_(offset),
        limit_(limit) {}
  // None means that no track was named, which differs from an empty role id.
  [[nodiscard]] const std::optional<std::string>& roleId() const noexcept { return roleId_; }
  [[nodiscard]] std::int64_t offset() const noexcept { return offset_; }
  [[nodiscard]] std::int64_t limit() const noexcept { return limit_; }

 private:
  std::optional<std::string> roleId_;
  std::int64_t offset_;
  std::int64_t limit_;
};

class QueryCaption final : public EditorCommand {
 public:
  explicit QueryCaption(std::string captionId)
      : EditorCommand(EditorOperation::queryCaption, std::nullopt), captionId_(std::move(captionId)) {}
  [[nodiscard]] const std::string& captionId() const noexcept { return captionId_; }

 private:
  std::string captionId_;
};

struct ExportCaptionsOptions {
  // "und" is the standard language tag for an undetermined language, so the tag is a usable value
  // even when the caller sets none.
  std::string languageTag = "und";
  // Positive when present.
  std::optional<CommandTime> frameDuration{};
  bool dropFrame = false;
  // Off unless the caller opts in, as is dropFrame.
  bool allowChanges = false;
};

class ExportCaptions final : public EditorCommand {
 public:
  // The options come before the expected version, so a caller that needs only the version must
  // still pass {} for the options.
  ExportCaptions(std::string destination, EditorCaptionFileFormat format, ExportCaptionsOptions options = {},
                 std::optional<std::string> expectedVersion = std::nullopt)
      : EditorCommand(EditorOperation::exportCaptions, std::move(expectedVersion)),
        destination_(std::move(destination)),
        format_(format),
        options_(std::move(options)) {}
  [[nodiscard]] const std::string& destination() const noexcept { return destination_; }
  [[nodiscard]] EditorCaptionFileFormat format() const noexcept { return format_; }
  // This and the next three accessors read through to the options struct, so a new export option
  // needs both a field there and an accessor here.
  [[nodiscard]] const std::string& languageTag() const noexcept { return options_.languageTag; }
  [[nodiscard]] const std::optional<CommandTime>& frameDuration() const noexcept { return options_.frameDuration; }
  [[nodiscard]] bool dropFrame() const noexcept { return options_.dropFrame; }
  [[nodiscard]] bool allowChanges() const noexcept { return options_.allowChanges; }

 private:
  std::string destination_;
  EditorCaptionFileFormat format_;
  ExportCaptionsOptions options_;
};

}  // namespace velmor::editor
