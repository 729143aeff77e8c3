/*
 * Describes changes to the media catalogue, and the insertion of a catalogued medium as a clip, as
 * commands that hold only ids, names, positions and times. Building one touches neither the
 * project nor the disk; the work happens when the command is dispatched on its operation. All of
 * them derive from EditCommand, which the static_assert over the media command table requires.
 */
#pragma once
// Edit commands that insert media into a sequence or change the media catalogue.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <velmor_editor/commands/commands.hpp>

namespace velmor::editor {

// A new clip of a catalogued medium at a member index of the primary storyline. It names the new
// clip but edits no existing one, so it derives from EditCommand rather than ClipEditCommand.
class InsertClip final : public EditCommand {
 public:
  // Two pairs of neighbours share a type, so swapping them compiles: clip id before media id, and
  // source start before duration. A start of 2 s with a duration of 5 s describes source material
  // from 2 s to 7 s.
  InsertClip(std::string clipId, std::string mediaId, std::int64_t index, CommandTime sourceStart, CommandTime duration,
             std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::insert, std::move(expectedVersion)),
        clipId_(std::move(clipId)),
        mediaId_(std::move(mediaId)),
        index_(index),
        sourceStart_(sourceStart),
        duration_(duration) {}
  [[nodiscard]] const std::string& clipId() const noexcept { return clipId_; }
  [[nodiscard]] const std::string& mediaId() const noexcept { return mediaId_; }
  // Signed and not checked here, so the range must be settled before it is used as a position.
  [[nodiscard]] std::int64_t index() const noexcept { return index_; }
  [[nodiscard]] const CommandTime& sourceStart() const noexcept { return sourceStart_; }
  [[nodiscard]] const CommandTime& duration() const noexcept { return duration_; }

 private:
  std::string clipId_;
  std::string mediaId_;
  std::int64_t index_;
  CommandTime sourceStart_;
  CommandTime duration_;
};

class ImportMedia final : public EditCommand {
 public:
  // Only stores the path. A file that does not exist still gives a valid command, so failure can
  // show only when the import runs.
  explicit ImportMedia(std::string path, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::importMedia, std::move(expectedVersion)), path_(std::move(path)) {}
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

class RenameMedia final : public EditCommand {
 public:
  // The id selects the medium and the name is the new value. Both are strings, so their order
  // matters.
  RenameMedia(std::string mediaId, std::string name, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::renameMedia, std::move(expectedVersion)),
        mediaId_(std::move(mediaId)),
        name_(std::move(name)) {}
  [[nodiscard]] const std::string& mediaId() const noexcept { return mediaId_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  std::string mediaId_;
  std::string name_;
};

class RemoveMedia final : public EditCommand {
 public:
  explicit RemoveMedia(std::string mediaId, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::removeMedia, std::move(expectedVersion)), mediaId_(std::move(mediaId)) {}
  [[nodiscard]] const std::string& mediaId() const noexcept { return mediaId_; }

 private:
  std::string mediaId_;
};

}  // namespace velmor::editor
