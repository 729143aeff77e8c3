// The session's journalled commit: the operation's reservation, its edits counted inside its own
// task, and the receipt saved with the edit.

#include <utility>

#include <velmor_async/context.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

namespace {

// The commits published inside one journalled operation's own task: edits of other callers made
// while the operation waits are not the operation's.
struct OperationCommits {
  const EditorSession* session = nullptr;
  std::int64_t count = 0;
};

const async::ContextKey<std::shared_ptr<OperationCommits>>& commitsKey() {
  static const async::ContextKey<std::shared_ptr<OperationCommits>> key;
  return key;
}

constexpr const char* kDestroyedDuringOperation = "Editor session was destroyed during a journalled operation";

}  // namespace

void EditorSession::countOperationCommit() noexcept {
  const auto* commits = async::Context::current().find(commitsKey());
  if (commits != nullptr && (*commits)->session == this) ++(*commits)->count;
}

async::Task<Json> EditorSession::commitOperation(std::string operationId, std::string fingerprint,
                                                 std::function<async::Task<Json>()> action) {
  const std::shared_ptr<const bool> alive = alive_;
  const auto stopIfDestroyed = [&alive] {
    if (!*alive) throw timeline::StateFailure(kDestroyedDuringOperation);
  };
  // A receipt still waiting for a save goes out first: this operation's receipt would take its
  // place, and the earlier operation would run again on its next retry.
  while (pendingReceipt_ && !operationActive_ && !operationUnconfirmed_ && !disposed_) {
    co_await flush();
    stopIfDestroyed();
  }
  if (operationActive_ || operationUnconfirmed_) throw timeline::StateFailure("Operation requires recovery");
  beginJournalledOperation();
  const auto commits = std::make_shared<OperationCommits>(OperationCommits{.session = this});
  bool handedOver = false;
  std::exception_ptr failure;
  Json result;
  try {
    if (saving_.valid()) {
      const async::SharedFuture<> inFlight = saving_;
      co_await inFlight;
      stopIfDestroyed();
    }
    async::Task<void> reserving = saveSession_.reserveOperation(operationId, fingerprint);
    co_await std::move(reserving);
    stopIfDestroyed();
    async::Task<Json> running = [&] {
      const async::ContextScope counted(async::Context::current().with(commitsKey(), commits));
      return action();
    }();
    result = co_await std::move(running);
    stopIfDestroyed();
    project::TimelineOperationReceipt receipt(
        {.fingerprint = fingerprint, .operationId = operationId, .result = result});
    handedOver = true;
    endJournalledOperation(std::move(receipt), false);
    co_await flush();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (*alive && !handedOver) endJournalledOperation(std::nullopt, commits->count > 0);
    std::rethrow_exception(failure);
  }
  co_return result;
}

}  // namespace velmor::editor
