#pragma once
// EditorCommandService: the session's entry for edit commands. It repeats the open, cancellation
// and version checks and hands each edit to the media commands or the property commands; the
// property commands observe their work through it, as edits of the session's diagnostics.
//
// The session makes it once, on first use, and owns it; it runs on the session's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/editor_services.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

class EditorSession;

class EditorCommandService {
 public:
  // Runs `action` as the named edit of `sequence` with the caller's diagnostic context.
  using Observer = std::function<void(const std::string& name, const timeline::SequenceId& sequence,
                                      const Json& context, const std::function<void()>& action)>;

  EditorCommandService(EditorSession& session, EditorMediaService* media, Observer observer);

  // The session's version.
  [[nodiscard]] std::string version() const;
  [[nodiscard]] EditorMediaService* mediaService() const noexcept { return media_; }
  // CommandRejected "closed" for a closing or disposed session, "missingSequence".
  void ensureOpen(const std::optional<timeline::SequenceId>& sequence = std::nullopt) const;
  // The import result for ImportMedia, none for every other edit. CommandRejected "closed",
  // "missingSequence", "cancelled", "staleVersion" before the edit; the edit's own failures.
  async::Task<std::optional<EditorMediaImportResult>> executeEdit(timeline::SequenceId sequence,
                                                                  std::shared_ptr<const EditCommand> command,
                                                                  std::function<bool()> isCancelled = {});

 private:
  friend class EditorPropertyCommands;
  void observe(const std::string& name, const timeline::SequenceId& sequence, const Json& context,
               const std::function<void()>& action);

  EditorSession& session_;
  EditorMediaService* media_;
  Observer observer_;
};

}  // namespace velmor::editor
