// Processing tasks of the session: none are kept yet, and background removal has no backend.

#include <velmor_editor/session/editor_session.hpp>

namespace velmor::editor {

namespace {

// Takes the place of a background removal service when none is set. It reports no backend and no
// tasks, and it refuses both start and cancel.
class UnconfiguredBackgroundRemovals final : public EditorBackgroundRemovals {
 public:
  [[nodiscard]] bool hasBackend() const override { return false; }
  [[nodiscard]] std::vector<project::Json> tasks() const override { return {}; }
  async::Task<project::Json> start(std::string, std::string, std::string, timeline::SequenceId,
                                   std::optional<std::string>) override {
    throw CommandRejected("unavailable", "Background removal is not configured");
    // This line is not reached, but it makes the function a coroutine, so the rejection is
    // delivered when the task is awaited and not thrown at the call.
    co_return project::Json::object();
  }
  async::Task<void> cancel(std::string) override {
    throw CommandRejected("missingTask", "Background removal task does not exist");
    co_return;
  }
};

}  // namespace

async::SharedFuture<> EditorSession::restoreProcessingTasks() { return async::SharedFuture<>::ready(); }

std::optional<project::Json> EditorSession::processingTask(const std::string&) const { return std::nullopt; }

EditorBackgroundRemovals& EditorSession::backgroundRemovals() {
  // The object is made on first use and kept, so later calls return a reference to the same one.
  if (!backgroundRemovals_) backgroundRemovals_ = std::make_unique<UnconfiguredBackgroundRemovals>();
  return *backgroundRemovals_;
}

}  // namespace velmor::editor
