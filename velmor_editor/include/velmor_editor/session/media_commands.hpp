#pragma once
// The media commands of a session: insert project media as a new clip, import a file, remove and
// rename project media. Each begins with the session's open check.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <velmor_async/task.hpp>
#include <velmor_editor/session/editor_services.hpp>
#include <velmor_timeline/model/identifier.hpp>
#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::editor {

class EditorSession;

struct InsertMediaOptions {
  std::optional<std::string> clipId = std::nullopt;
  std::optional<timeline::RationalTime> duration = std::nullopt;
  std::optional<std::string> expectedVersion = std::nullopt;
  // Final index among the primary storyline's members; else `position`.
  std::optional<std::int64_t> index = std::nullopt;
  std::function<bool()> isCancelled = {};
  // Absolute tick.
  std::optional<std::int64_t> position = std::nullopt;
  std::optional<timeline::RationalTime> sourceStart = std::nullopt;
};

class EditorMediaCommands {
 public:
  explicit EditorMediaCommands(EditorSession& session) : session_(session) {}
  async::Task<void> insertMedia(std::string mediaId, timeline::SequenceId sequence, InsertMediaOptions options = {});
  async::Task<EditorMediaImportResult> importMedia(std::string path, std::function<bool()> isCancelled = {});
  // Whether the project's media changed.
  async::Task<bool> removeMedia(std::string mediaId);
  async::Task<bool> renameMedia(std::string mediaId, std::string name);

 private:
  EditorSession& session_;
};

}  // namespace velmor::editor
