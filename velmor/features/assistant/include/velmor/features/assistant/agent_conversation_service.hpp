#pragma once
// The assistant's turns for one conversation of one project, or for one draft not yet saved.
//
// A turn takes one user message, prepares the editor tools and the model runtime, opens (or
// creates) the conversation's agent session, starts or resumes a run, relays the run's events as
// an activity and as streamed reply text, keeps the conversation's metadata on disk up to date and
// reports the turn as an outcome. One turn at a time: a second send while busy is refused.
//
// Every turn ends the same way whatever happened: its request report is stored, busy is cleared,
// the editor binding is released, and only then does `cancelAndWait` see the turn finished, so no
// run outlives the binding it was given. UI thread only; held by shared_ptr (the registry owns
// it), and a turn keeps its service alive until it ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <velmor/integrations/agent/agent_runtime_factory.hpp>
#include <velmor/integrations/agent/conversation_repository.hpp>
#include <velmor/integrations/agent/editor_agent_binding.hpp>
#include <velmor_agent/run/agent_run.hpp>
#include <velmor_agent/session/session_snapshot.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>

namespace velmor::features::assistant {

using integrations::agent::ConversationMetadata;

// What the assistant is doing.
enum class AgentChatActivity : std::uint8_t { replying, compacting, editing, verifying };

// Why a turn failed, as the service reports it.
enum class AgentConversationFailure : std::uint8_t { configurationRead, notConfigured, contextBudget, request };

[[nodiscard]] std::string_view name(AgentChatActivity activity) noexcept;
[[nodiscard]] std::string_view name(AgentConversationFailure failure) noexcept;

class AgentConversationException : public std::runtime_error {
 public:
  explicit AgentConversationException(AgentConversationFailure failure);
  [[nodiscard]] AgentConversationFailure failure() const noexcept { return failure_; }

 private:
  AgentConversationFailure failure_;
};

// One visible message of a conversation's history; `elapsedMs` is an assistant reply's stored
// response duration.
struct AgentConversationMessage {
  std::string text{};
  bool isUser = false;
  std::optional<std::int64_t> elapsedMs{};
  friend bool operator==(const AgentConversationMessage&, const AgentConversationMessage&) = default;
};

// Handed to the caller once the session is ready and before the run starts.
struct AgentConversationPreparation {
  std::vector<AgentConversationMessage> messages{};
  bool sessionChanged = false;
  friend bool operator==(const AgentConversationPreparation&, const AgentConversationPreparation&) = default;
};

struct AgentConversationHistory {
  std::vector<AgentConversationMessage> messages{};
  bool exportReplyFailed = false;
  bool recoveryRequired = false;
  bool resumeAvailable = false;
  friend bool operator==(const AgentConversationHistory&, const AgentConversationHistory&) = default;
};

struct AgentConversationOutcome {
  std::string response{};
  bool completed = false;
  bool failed = false;
  std::optional<ConversationMetadata> conversation{};
  std::optional<velmor::agent::RunFailure> failure{};
  bool paused = false;
  bool recoveryRequired = false;
  bool exportReplyFailed = false;
  std::optional<std::int64_t> elapsedMs{};
  friend bool operator==(const AgentConversationOutcome&, const AgentConversationOutcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const AgentConversationMessage& message);
std::ostream& operator<<(std::ostream& out, const AgentConversationPreparation& preparation);
std::ostream& operator<<(std::ostream& out, const AgentConversationHistory& history);
std::ostream& operator<<(std::ostream& out, const AgentConversationOutcome& outcome);

// Used instead of the timeline's instructions for a turn that only summarises a finished export.
[[nodiscard]] const std::string& agentSummaryOnlyInstructions();

// A new conversation's title from the message as the codec stored it: its text, else its first
// attachment's name, else the raw message; cut to 64 UTF-16 units and "…", never inside a pair.
[[nodiscard]] std::string agentConversationTitle(const std::string& message);

// The messages a snapshot shows: no tool messages, runtime notices or empty texts, and no
// assistant reply that a failed completion check refused; durations by reply, in order.
[[nodiscard]] std::vector<AgentConversationMessage> visibleConversationMessages(
    const velmor::agent::SessionSnapshot& snapshot, const std::vector<std::optional<std::int64_t>>& durations = {});

// Whether the snapshot failed only in the reply after a finished "project_export".
[[nodiscard]] bool isExportReplyFailure(const velmor::agent::SessionSnapshot& snapshot);

// The stored durations with a reply's elapsed time put at the n-th reply (from 1), padded with
// unknown durations; unchanged without an elapsed time or a reply.
[[nodiscard]] std::vector<std::optional<std::int64_t>> mergedResponseDurations(
    std::vector<std::optional<std::int64_t>> durations, std::optional<std::int64_t> elapsed, std::int64_t replies);

// Whether a new message must wait until the session's unfinished run is dealt with.
[[nodiscard]] bool isResumableSession(const velmor::agent::SessionSnapshot& snapshot);

}  // namespace velmor::features::assistant

// Hashes that agree with the records' equality (a conversation counts by its id).
template <>
struct std::hash<velmor::features::assistant::AgentConversationMessage> {
  std::size_t operator()(const velmor::features::assistant::AgentConversationMessage& m) const noexcept;
};
template <>
struct std::hash<velmor::features::assistant::AgentConversationPreparation> {
  std::size_t operator()(const velmor::features::assistant::AgentConversationPreparation& p) const noexcept;
};
template <>
struct std::hash<velmor::features::assistant::AgentConversationHistory> {
  std::size_t operator()(const velmor::features::assistant::AgentConversationHistory& h) const noexcept;
};
template <>
struct std::hash<velmor::features::assistant::AgentConversationOutcome> {
  std::size_t operator()(const velmor::features::assistant::AgentConversationOutcome& o) const noexcept;
};

namespace velmor::features::assistant {

// Mixes one more value into a hash.
inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

class AgentConversationService : public std::enable_shared_from_this<AgentConversationService> {
 public:
  using RepositorySource = std::function<async::Task<std::shared_ptr<integrations::agent::ConversationRepository>>()>;
  using RuntimeResolver =
      std::function<async::Task<std::optional<integrations::agent::AgentRuntime>>(std::optional<ConversationMetadata>)>;
  using ToolsResolver = std::function<async::Task<integrations::agent::EditorAgentBinding>(std::string timelineId)>;
  using AliasCallback = std::function<void(const std::string& conversationId)>;

  struct Options {
    std::string projectId;
    std::optional<std::string> initialConversationId;
    // Whether turns may start now.
    std::function<bool()> available;
    RepositorySource repository;
    RuntimeResolver runtime;
    ToolsResolver tools;
    AliasCallback alias;
    // The turn's request diagnostics run on it.
    async::Executor* executor = nullptr;
    // Where the turn's diagnostic events go; the application's diagnostics by default.
    native_bridge::DiagnosticSink diagnostics;
  };

  struct SendCallbacks {
    std::function<void(const ConversationMetadata&)> onConversation;
    std::function<void(const AgentConversationPreparation&)> onPrepared;
    std::function<void(const std::string&)> onText;
  };

  [[nodiscard]] static std::shared_ptr<AgentConversationService> create(Options options);
  AgentConversationService(const AgentConversationService&) = delete;
  AgentConversationService& operator=(const AgentConversationService&) = delete;
  ~AgentConversationService();

  // One turn. AgentConversationException for the failures the turn reports; errors::AppException
  // agentLocationBusy while a turn runs (the running turn is left alone).
  [[nodiscard]] async::Task<AgentConversationOutcome> send(std::string message, SendCallbacks callbacks,
                                                           std::string timelineId, bool resumeOnly = false,
                                                           bool summaryOnly = false);
  // The stored history of the current conversation; none without one. AgentConversationException
  // (request) on any failure.
  [[nodiscard]] async::Task<std::optional<AgentConversationHistory>> restore();
  // Asks the turn to stop; ends when its run stopped and the turn ended, at once without a run.
  [[nodiscard]] async::Task<void> cancel();
  [[nodiscard]] async::Task<void> cancelAndWait();
  // The next turn begins a new conversation; errors::AppException agentLocationBusy while busy.
  void startNewConversation();
  // Marks the service disposed, starts cancelling its turn and closes the change stream.
  void dispose();

  [[nodiscard]] async::Stream<std::monostate> changes() const { return changes_.stream(); }
  [[nodiscard]] bool busy() const noexcept { return busy_; }
  [[nodiscard]] AgentChatActivity activity() const noexcept { return activity_; }
  [[nodiscard]] const std::string& partialResponse() const noexcept { return partialResponse_; }
  [[nodiscard]] const std::optional<ConversationMetadata>& conversation() const noexcept { return conversation_; }
  [[nodiscard]] const std::string& projectId() const noexcept { return options_.projectId; }
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }

 private:
  struct Turn;
  explicit AgentConversationService(Options options);

  [[nodiscard]] async::Task<AgentConversationOutcome> runTurn(std::shared_ptr<Turn> turn);
  [[nodiscard]] async::Task<AgentConversationOutcome> prepareAndRun(std::shared_ptr<Turn> turn);
  [[nodiscard]] async::Task<void> openSession(std::shared_ptr<Turn> turn);
  [[nodiscard]] async::Task<AgentConversationOutcome> runAndFinish(std::shared_ptr<Turn> turn);
  [[nodiscard]] async::Task<void> publishPending(std::shared_ptr<Turn> turn);
  [[nodiscard]] async::Task<void> endTurn(std::shared_ptr<Turn> turn);
  void preflight(const Turn& turn) const;
  void checkActive() const;
  void onRunEvent(const velmor::agent::AgentEvent& event, const std::function<void(const std::string&)>& onText);
  [[nodiscard]] std::optional<std::string> conversationId() const;
  void report(native_bridge::DiagnosticEvent event) const;
  void emitChange();

  Options options_;
  async::StreamController<std::monostate> changes_{async::StreamMode::broadcast};
  AgentChatActivity activity_ = AgentChatActivity::replying;
  std::string partialResponse_;
  std::shared_ptr<velmor::agent::AgentRun> run_;
  std::optional<async::Completer<>> turnDone_;
  bool cancelRequested_ = false;
  bool disposed_ = false;
  bool busy_ = false;
  std::optional<ConversationMetadata> conversation_;
  bool startedNew_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace velmor::features::assistant
