#pragma once
// EditorExports: the movie exports of a session's sequences now running. An export checks its
// destination and the project version, prepares the sequence's media through the runtime's probe,
// checks the version again before and after that preparation, compiles the render plan and hands
// it to the runtime's export service; after the last check the plan is fixed and later edits do
// not touch it.
//
// The session makes it on first use and owns it; everything runs on the session's thread. An
// export still running when the session is destroyed ends with a failure without touching it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/session/editor_services.hpp>
#include <velmor_execution/editor_execution_input.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

class EditorSession;

// Prepares the media of one sequence version for its plan through the export service's probe;
// `imageProbe` tells whether the runtime can probe still images.
using EditorExportMediaPreparation = std::function<async::Task<execution::EditorExecutionMedia>(
    RuntimeEditorExport& service, bool imageProbe, timeline::SequenceId sequence,
    timeline::TimelineVersionRef version)>;

// The session's own preparation of a version's media, as its previews prepare theirs.
[[nodiscard]] EditorExportMediaPreparation sessionMediaPreparation(const EditorSession& session);

// The file URI of an export destination: an absolute path, or a drive path ("C:\dir\movie.mp4")
// in its Windows form; none for any other text.
[[nodiscard]] std::optional<std::string> exportDestinationUri(const std::string& path);
// The path a destination URI names: the inverse of exportDestinationUri.
[[nodiscard]] std::string exportDestinationPath(const std::string& uri);

class EditorExports {
 public:
  explicit EditorExports(EditorSession& session, EditorExportMediaPreparation prepare = {});
  EditorExports(const EditorExports&) = delete;
  EditorExports& operator=(const EditorExports&) = delete;
  ~EditorExports();

  // The destination URI once the movie is published. CommandRejected "closed", "missingSequence"
  // at once; through the future "invalidArguments", "staleVersion" ("Project changed", "Project
  // changed before preparation", "Project changed during preparation"), "cancelled",
  // "unavailableMedia", "invalidExport", "emptyTimeline", "unsupported" without an export service,
  // and the failures of the preparation and the export service. Every failure is also reported once
  // as operation "export".
  async::SharedFuture<std::string> start(timeline::SequenceId sequence, std::shared_ptr<const ExportProject> command,
                                         std::function<bool()> isCancelled = {},
                                         std::optional<std::string> operationId = std::nullopt);
  // Ends when every export now running has ended, whatever their outcome.
  async::Task<void> close();
  [[nodiscard]] std::size_t running() const noexcept { return running_.size(); }

 private:
  async::Task<std::string> exportProject(timeline::SequenceId sequence, std::shared_ptr<const ExportProject> command,
                                         std::function<bool()> isCancelled, std::optional<std::string> operationId);
  async::Task<void> track(std::int64_t id, async::Task<std::string> work, async::Completer<std::string> done,
                          timeline::SequenceId sequence, std::optional<std::string> operationId);

  EditorSession& session_;
  EditorExportMediaPreparation prepare_;
  std::int64_t nextId_ = 0;
  std::map<std::int64_t, async::SharedFuture<std::string>> running_;
  // False once destroyed; running exports hold a copy and check it on resuming.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::editor
