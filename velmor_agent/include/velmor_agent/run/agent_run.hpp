#pragma once
// One run of an agent session, from its start to a settled end: model turns and tool calls in
// turn, every step saved as a new snapshot before the next one starts, so a run can be resumed
// after the application stopped at any point.
//
// Lives on the UI executor: the write chain (each save starts after the previous one and reads
// the snapshot current then), a broadcast stream of events (not kept for late listeners), and
// `done`, completed once with the final snapshot or the run's failure after the stream closed and
// `onSettled` ran. Held by shared_ptr (make it with `create`); the run keeps itself alive until
// it settles. The adapter, builder and store must outlive it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_agent/context/harness_context_builder.hpp>
#include <velmor_agent/model/model_adapter.hpp>
#include <velmor_agent/run/run_diagnostics.hpp>
#include <velmor_agent/session/session_snapshot.hpp>
#include <velmor_agent/storage/session_store.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>

namespace velmor::agent {

struct AgentEvent {
  AgentEventKind kind;
  std::string text;
  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

inline constexpr std::int64_t defaultPromptTurns = 80;

namespace detail {
// Whether a summary is due: the measured input has used 80% of the headroom above the fixed cost,
// or is over the budget. Never when the fixed cost alone fills the budget.
[[nodiscard]] bool compactionDue(std::int64_t used, std::int64_t base, std::int64_t budget) noexcept;
// Where a new summary ends: the earliest safe index after `covered` whose projected tail still
// fits a quarter of the budget, scanning back from the end; the history's length when none does.
[[nodiscard]] std::int64_t summaryBoundary(const ContextBuilder& builder, const std::vector<AgentMessage>& history,
                                           std::int64_t covered);
}  // namespace detail

// The text a failure leaves in a snapshot's `error`: "AgentCancelled", an agent error's message
// alone, otherwise what().
[[nodiscard]] std::string failureText(const std::exception_ptr& failure);

class AgentRun : public std::enable_shared_from_this<AgentRun> {
 public:
  // The acceptance check of a finished answer; its result is saved as completion evidence.
  using CompletionCheck = std::function<async::Task<ToolResult>(SessionSnapshot, CancellationToken)>;
  using OnSettled = std::function<async::Task<>()>;

  // AgentException(argument, "Reserved runtime tool name: <name>") for a session tool named like
  // a runtime tool.
  [[nodiscard]] static std::shared_ptr<AgentRun> create(CompletionCheck completionCheck,
                                                        const HarnessContextBuilder& builder,
                                                        const ModelAdapter& adapter, OnSettled onSettled,
                                                        SessionSnapshot snapshot, SessionStore& store,
                                                        std::vector<AgentTool> tools);

  // Starts the run in the background; AgentException(state, "Run already started") the second time.
  void start();
  [[nodiscard]] async::Stream<AgentEvent> events() const { return events_.stream(); }
  [[nodiscard]] AgentRunPhase phase() const noexcept { return phase_; }
  [[nodiscard]] async::SharedFuture<SessionSnapshot> done() const { return done_.future(); }
  [[nodiscard]] bool isSettled() const noexcept { return done_.isCompleted(); }
  // Asks the run to stop (saving stopRequested and an empty queue once), then waits for `done`.
  // Once the run is finishing outside its completion check, it ends by itself.
  [[nodiscard]] async::Task<SessionSnapshot> cancel();
  [[nodiscard]] const std::shared_ptr<RunDiagnostics>& diagnostics() const noexcept { return diagnostics_; }
  [[nodiscard]] const SessionSnapshot& snapshot() const noexcept { return snapshot_; }

 private:
  using Mutation = std::function<SnapshotChanges(const SessionSnapshot&)>;

  AgentRun(CompletionCheck completionCheck, const HarnessContextBuilder& builder, const ModelAdapter& adapter,
           OnSettled onSettled, SessionSnapshot snapshot, SessionStore& store);

  async::SharedFuture<> save(Mutation mutation);
  async::Task<> write(async::SharedFuture<> previous, async::Completer<> chained, async::Completer<> result,
                      Mutation mutation);
  async::Task<> waitForWrites();
  async::Task<> drainWrites();
  async::Task<> changeState(RunStatus status, std::optional<std::string> error = std::nullopt,
                            std::optional<RunFailure> failure = std::nullopt);
  void setPhase(AgentRunPhase phase);
  void emit(AgentEventKind kind, std::string text, bool counted = false);

  // The whole run inside its diagnostics scope; the run keeps itself alive until it settles.
  static async::Task<> runInScope(std::shared_ptr<AgentRun> run);
  async::Task<> drive();
  async::Task<> loop();
  // False when the run stopped for good (its state already changed).
  async::Task<bool> modelTurn();
  // Whether the loop goes on.
  async::Task<bool> windUp();
  async::Task<> compactContext();
  async::Task<> compactContextInner();
  async::Task<bool> executePending();
  async::Task<> finishCall(std::size_t index, ToolResult result);
  async::Task<> replaceRecord(std::size_t index, CallRecord record);
  [[nodiscard]] ToolContext toolContext(const CallRecord& record) const;

  [[nodiscard]] const AgentTool* tool(const std::string& name) const;
  [[nodiscard]] BuildOptions buildOptions(std::optional<ContextSummary> summary) const;
  [[nodiscard]] std::vector<AgentMessage> runMessages() const;

  std::shared_ptr<RunDiagnostics> diagnostics_ = RunDiagnostics::create();
  const ModelAdapter& adapter_;
  const HarnessContextBuilder& builder_;
  SessionStore& store_;
  CompletionCheck completionCheck_;
  std::vector<AgentTool> tools_;
  OnSettled onSettled_;
  SessionSnapshot snapshot_;
  CancellationToken token_;
  async::StreamController<AgentEvent> events_{async::StreamMode::broadcast};
  async::Completer<SessionSnapshot> done_;
  async::SharedFuture<> writeTail_ = async::SharedFuture<>::ready();
  std::uint64_t writesQueued_ = 0;
  std::exception_ptr saveFailure_;
  async::SharedFuture<> cancelSave_;
  bool started_ = false;
  bool finishing_ = false;
  bool checking_ = false;
  std::int64_t counter_;
  AgentRunPhase phase_ = AgentRunPhase::responding;
};

}  // namespace velmor::agent
