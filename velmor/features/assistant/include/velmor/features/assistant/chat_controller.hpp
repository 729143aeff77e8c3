#pragma once
// What an assistant panel shows of one conversation (or draft) of a project, and the panel's
// actions on it: send a message, stop the turn, pick another model.
//
// The controller watches its conversation's service: it follows the service's streamed text,
// activity and busy flag (so a turn started elsewhere shows too), folds every turn's outcome into
// messages and an error, and reloads the stored history when a turn ends elsewhere. A send
// generation discards history loads that a send or a model change overtook. Every step after an
// await first checks that the controller is still alive. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <velmor/features/assistant/agent_conversation_registry.hpp>
#include <velmor/features/assistant/agent_conversation_service.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::assistant {

// What the panel reports; its sentences are `agentChatErrorMessage`'s.
enum class AgentChatError : std::uint8_t {
  configurationReadFailed,
  configurationRequired,
  contextBudget,
  authentication,
  connection,
  protocol,
  replyFailed,
  requestFailed,
  turnLimit,
  recoveryRequired,
  exportReplyFailed,
  interrupted,
  sessionRestoreFailed,
};

[[nodiscard]] std::string_view name(AgentChatError error) noexcept;

struct ChatMessage {
  std::string text{};
  bool isUser = false;
  // The reply ended before it was complete.
  bool interrupted = false;
  std::optional<std::int64_t> elapsedMs{};
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatState {
  std::vector<ChatMessage> messages{};
  std::string partialResponse{};
  AgentChatActivity activity = AgentChatActivity::replying;
  bool busy = false;
  bool stopping = false;
  std::optional<AgentChatError> error{};
  std::optional<ConversationMetadata> conversation{};
  friend bool operator==(const ChatState&, const ChatState&) = default;
};

std::ostream& operator<<(std::ostream& out, const ChatMessage& message);
std::ostream& operator<<(std::ostream& out, const ChatState& state);

// The state without what streams: no partial response and the activity `replying`. The panels
// select this, so streamed text rebuilds only the reply region.
[[nodiscard]] ChatState chatChrome(ChatState state);

struct ChatKey {
  std::string projectId;
  std::optional<std::string> conversationId{};
  std::optional<std::string> draftKey{};
  friend bool operator==(const ChatKey&, const ChatKey&) = default;
};
std::ostream& operator<<(std::ostream& out, const ChatKey& key);

}  // namespace velmor::features::assistant

template <>
struct std::hash<velmor::features::assistant::ChatMessage> {
  std::size_t operator()(const velmor::features::assistant::ChatMessage& m) const noexcept;
};
// Agrees with the state's equality (its conversation counts by its id).
template <>
struct std::hash<velmor::features::assistant::ChatState> {
  std::size_t operator()(const velmor::features::assistant::ChatState& s) const noexcept;
};
template <>
struct std::hash<velmor::features::assistant::ChatKey> {
  std::size_t operator()(const velmor::features::assistant::ChatKey& key) const noexcept;
};

namespace velmor::features::assistant {

class ChatController final : public providers::Notifier<ChatState> {
 public:
  using ConversationCallback = std::function<void(const ConversationMetadata&)>;

  explicit ChatController(ChatKey key) : key_(std::move(key)) {}
  ~ChatController() override;

  ChatState build(providers::Ref& ref) override;

  // Sends one message; the turn's failures end in the state's error, never here.
  [[nodiscard]] async::Task<void> send(std::string text, ConversationCallback onConversationUpdated,
                                       std::string timelineId, ConversationCallback onCreated = {},
                                       bool resumeOnly = false, bool summaryOnly = false);
  [[nodiscard]] async::Task<void> stop();
  // Saves the selection; a conversation of another model is left for a new one on the next send.
  [[nodiscard]] async::Task<void> selectModel(std::string providerId, std::string modelId);

  [[nodiscard]] const std::optional<std::string>& conversationId() const noexcept { return key_.conversationId; }
  [[nodiscard]] const std::shared_ptr<AgentConversationService>& service() const noexcept { return service_; }

 private:
  static async::Task<void> restore(ChatController* self, providers::AliveToken alive, bool force);
  static async::Task<void> runSend(ChatController* self, providers::AliveToken alive, std::string text,
                                   ConversationCallback onConversationUpdated, std::string timelineId,
                                   ConversationCallback onCreated, bool resumeOnly, bool summaryOnly);
  void onServiceChange();
  void update(const std::function<void(ChatState&)>& change);

  ChatKey key_;
  std::shared_ptr<AgentConversationService> service_;
  std::shared_ptr<AgentConversationService> sending_;
  std::optional<async::StreamSubscription<std::monostate>> changes_;
  providers::ProviderContainer* container_ = nullptr;
  providers::AliveToken alive_;
  std::uint64_t generation_ = 0;
};

// One controller per key, disposed when no panel or scope reads it any more.
extern const providers::Family<ChatKey, providers::NotifierProvider<ChatController>> chatControllerProvider;

}  // namespace velmor::features::assistant
