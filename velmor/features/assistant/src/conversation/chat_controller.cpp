// The chat state of one conversation, and the sends, stops and model changes of its panel.
#include <velmor/features/assistant/chat_controller.hpp>

#include <velmor/integrations/agent/agent_settings_service.hpp>

namespace velmor::features::assistant {

namespace va = velmor::agent;

namespace {

// Strips the six ASCII whitespace characters from both ends. For " hi " first is 1 and the last
// match is 2, so the length is 2 - 1 + 1 = 2. Blank or empty text gives an empty string, which
// runSend takes as nothing to send.
std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Stored messages carry no interrupted mark, so it is set to false for each one. Replacing the
// list from history therefore drops the marks that runSend put on partial replies.
std::vector<ChatMessage> chatMessages(const std::vector<AgentConversationMessage>& messages) {
  std::vector<ChatMessage> mapped;
  mapped.reserve(messages.size());
  for (const AgentConversationMessage& m : messages) mapped.push_back({m.text, m.isUser, false, m.elapsedMs});
  return mapped;
}

// The order of the tests decides which error wins, as the panel state holds just one. An outcome
// with both failed and exportReplyFailed set reports exportReplyFailed, and the kind in failure
// counts only when the three flags above it are clear.
std::optional<AgentChatError> outcomeError(const AgentConversationOutcome& outcome) {
  if (outcome.exportReplyFailed) return AgentChatError::exportReplyFailed;
  if (outcome.recoveryRequired) return AgentChatError::recoveryRequired;
  if (outcome.paused) return AgentChatError::turnLimit;
  if (!outcome.failed) return std::nullopt;
  // A failed outcome without a kind is treated as a request failure and ends as replyFailed.
  switch (outcome.failure.value_or(va::RunFailure::request)) {
    case va::RunFailure::contextBudget:
      return AgentChatError::contextBudget;
    case va::RunFailure::authentication:
      return AgentChatError::authentication;
    case va::RunFailure::connection:
      return AgentChatError::connection;
    case va::RunFailure::protocol:
      return AgentChatError::protocol;
    case va::RunFailure::request:
      break;
  }
  return AgentChatError::replyFailed;
}

// Maps failures that the service throws, while outcomeError maps those it returns in an outcome.
// The same request kind thus reads requestFailed here and replyFailed there.
AgentChatError sendError(AgentConversationFailure failure) {
  switch (failure) {
    case AgentConversationFailure::configurationRead:
      return AgentChatError::configurationReadFailed;
    case AgentConversationFailure::notConfigured:
      return AgentChatError::configurationRequired;
    case AgentConversationFailure::contextBudget:
      return AgentChatError::contextBudget;
    case AgentConversationFailure::request:
      break;
  }
  return AgentChatError::requestFailed;
}

// The failure kind of an AgentConversationException, none for any other failure.
std::optional<AgentConversationFailure> conversationFailure(const std::exception_ptr& error) {
  // Rethrowing is the standard way to learn the type behind an exception_ptr. The pointer must not
  // be null, so callers test it before calling.
  try {
    std::rethrow_exception(error);
  } catch (const AgentConversationException& e) {
    return e.failure();
  } catch (...) {
    return std::nullopt;
  }
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view name(AgentChatError error) noexcept {
  // Indexed by the enumerator's numeric value, so the entries must keep the order of the enum's
  // declaration, starting at 0. A new enumerator needs its name at the same position and a larger
  // array size.
  static constexpr std::array<std::string_view, 13> names{"configurationReadFailed",
                                                          "configurationRequired",
                                                          "contextBudget",
                                                          "authentication",
                                                          "connection",
                                                          "protocol",
                                                          "replyFailed",
                                                          "requestFailed",
                                                          "turnLimit",
                                                          "recoveryRequired",
                                                          "exportReplyFailed",
                                                          "interrupted",
                                                          "sessionRestoreFailed"};
  return names[static_cast<std::size_t>(error)];
}

std::ostream& operator<<(std::ostream& out, const ChatMessage& message) {
  out << "ChatMessage(text: " << message.text << ", isUser: " << flag(message.isUser)
      << ", interrupted: " << flag(message.interrupted) << ", elapsedMs: ";
  if (message.elapsedMs) {
    out << *message.elapsedMs;
  } else {
    out << "null";
  }
  return out << ")";
}

std::ostream& operator<<(std::ostream& out, const ChatState& state) {
  out << "ChatState(messages: [";
  for (std::size_t i = 0; i < state.messages.size(); ++i) out << (i == 0 ? "" : ", ") << state.messages[i];
  return out << "], partialResponse: " << state.partialResponse << ", activity: " << name(state.activity)
             << ", busy: " << flag(state.busy) << ", stopping: " << flag(state.stopping)
             << ", error: " << (state.error ? name(*state.error) : "null")
             << ", conversation: " << (state.conversation ? state.conversation->toString() : "null") << ")";
}

// Resets the two fields that change while a reply streams in. Two states that differ only in
// partialResponse and activity give the same result, so comparing results ignores streaming
// progress.
ChatState chatChrome(ChatState state) {
  state.partialResponse.clear();
  state.activity = AgentChatActivity::replying;
  return state;
}

std::ostream& operator<<(std::ostream& out, const ChatKey& key) {
  return out << "(" << key.projectId << ", conversationId: " << key.conversationId.value_or("null")
             << ", draftKey: " << key.draftKey.value_or("null") << ")";
}

ChatController::~ChatController() = default;

// Connects the controller to its conversation service and returns the first state. The message
// list starts empty and is filled by the restore posted below.
ChatState ChatController::build(providers::Ref& ref) {
  container_ = &ref.container();
  alive_ = ref.token();
  // A draft key wins over a conversation id, and "new" stands in when both are absent. With
  // draftKey "d1" and conversationId "c7" the service key is "d1", while "c7" is still passed as
  // the conversation to open.
  const std::string serviceKey = key_.draftKey ? *key_.draftKey : key_.conversationId.value_or("new");
  service_ = ref.watch(agentConversationServiceProvider({key_.projectId, serviceKey, key_.conversationId}));
  // Drops the old subscription first. With emplace alone, its argument would be evaluated, and the
  // new subscription made, while the old one was still held.
  changes_.reset();
  changes_.emplace(service_->changes().listen([this, alive = alive_](const std::monostate&) {
    if (alive) onServiceChange();
  }));
  ref.onDispose([this] { changes_.reset(); });
  // Posted rather than called here, because restore updates the state that this method has yet to
  // return. With force false it does nothing if a send has already raised generation_.
  container_->executor().post([this, alive = alive_] {
    if (alive) restore(this, alive, false).detach();
  });
  // Takes over the service's live progress, so a controller built while a reply is running shows
  // it as busy at once.
  return ChatState{
      .partialResponse = service_->partialResponse(), .activity = service_->activity(), .busy = service_->busy()};
}

// Edits a copy and publishes it with one setState, so a change to several fields is never seen
// half done. The change function runs before this returns, which lets callers capture locals by
// reference.
void ChatController::update(const std::function<void(ChatState&)>& change) {
  ChatState next = state();
  change(next);
  setState(std::move(next));
}

void ChatController::onServiceChange() {
  update([&](ChatState& s) {
    s.partialResponse = service_->partialResponse();
    s.activity = service_->activity();
    s.busy = service_->busy();
  });
  // Once the service is idle, its history is loaded again, unless this controller's own send is
  // still running: runSend then writes the final messages itself. Force is true because earlier
  // sends have left generation_ above zero.
  if (!service_->busy() && !sending_) restore(this, alive_, true).detach();
}

// Loads the stored history into the state. The coroutine holds its own copy of the token and
// checks it before each use of self after a suspension, since the controller may be gone by then.
async::Task<void> ChatController::restore(ChatController* self, providers::AliveToken alive, bool force) {
  if (!alive || (self->generation_ != 0 && !force)) co_return;
  const std::uint64_t generation = self->generation_;
  // The local pointer keeps this service alive across the await, even if a later build puts
  // another one in service_.
  const std::shared_ptr<AgentConversationService> service = self->service_;
  std::optional<AgentConversationHistory> history;
  // The exception is kept rather than handled in the catch block, so the check below can discard
  // failures and results alike.
  std::exception_ptr failure;
  try {
    auto restoring = service->restore();
    history = co_await restoring;
  } catch (...) {
    failure = std::current_exception();
  }
  // A send or model change during the await raises generation_. The loaded history is then stale
  // and would overwrite newer messages, so it is dropped.
  if (!alive || self->generation_ != generation) co_return;
  if (failure) {
    // An exception of another type gives an empty optional, which compares unequal to the
    // enumerator and so leads to sessionRestoreFailed.
    const bool configuration = conversationFailure(failure) == AgentConversationFailure::configurationRead;
    self->update([&](ChatState& s) {
      s.error = configuration ? AgentChatError::configurationReadFailed : AgentChatError::sessionRestoreFailed;
    });
    co_return;
  }
  self->update([&](ChatState& s) {
    // Without a history the messages stay as they are, but an old error is still cleared.
    if (history) s.messages = chatMessages(history->messages);
    s.error = std::nullopt;
    if (history && history->exportReplyFailed) {
      s.error = AgentChatError::exportReplyFailed;
    } else if (history && history->recoveryRequired) {
      s.error = AgentChatError::recoveryRequired;
    } else if (history && history->resumeAvailable) {
      s.error = AgentChatError::interrupted;
    }
    s.conversation = service->conversation();
  });
}

async::Task<void> ChatController::send(std::string text, ConversationCallback onConversationUpdated,
                                       std::string timelineId, ConversationCallback onCreated, bool resumeOnly,
                                       bool summaryOnly) {
  // Passes this and a copy of alive_ as arguments, so the coroutine frame owns its token and can
  // test it after the controller is destroyed.
  return runSend(this, alive_, std::move(text), std::move(onConversationUpdated), std::move(timelineId),
                 std::move(onCreated), resumeOnly, summaryOnly);
}

// Runs one send from the user's message to the final reply. The state is touched only while the
// token is alive, but the caller's two conversation callbacks run even after the controller is
// gone.
async::Task<void> ChatController::runSend(ChatController* self, providers::AliveToken alive, std::string text,
                                          ConversationCallback onConversationUpdated, std::string timelineId,
                                          ConversationCallback onCreated, bool resumeOnly, bool summaryOnly) {
  const std::string message = trimmed(text);
  // No suspension lies between this test and busy = true below, so a second call on the same
  // thread finds the controller busy and returns without effect.
  if (!alive || message.empty() || self->state().busy) co_return;
  // Makes a restore still in flight discard its result, which would otherwise replace the message
  // added below.
  ++self->generation_;
  const std::shared_ptr<AgentConversationService> service = self->service_;
  self->update([&](ChatState& s) {
    if (!resumeOnly) s.messages.push_back({message, true, false, std::nullopt});
    s.partialResponse.clear();
    s.busy = true;
    s.stopping = false;
    s.error = std::nullopt;
  });
  // While this is set, onServiceChange does not reload the history, and stop cancels this service
  // even if service_ has been replaced meanwhile.
  self->sending_ = service;
  // Shared between this coroutine and the text callback, so the buffer lives as long as either of
  // them. It keeps the partial reply for the final message.
  auto gathered = std::make_shared<std::string>();
  AgentConversationService::SendCallbacks callbacks{
      .onConversation =
          [self, alive, onCreated](const ConversationMetadata& conversation) {
            if (alive) self->update([&](ChatState& s) { s.conversation = conversation; });
            if (onCreated) onCreated(conversation);
          },
      .onPrepared =
          [self, alive, resumeOnly, message](const AgentConversationPreparation& preparation) {
            // A changed session replaces the whole list, so the user's message added at the start
            // of the send has to be appended again, except on a resume.
            if (!alive || !preparation.sessionChanged) return;
            self->update([&](ChatState& s) {
              s.messages = chatMessages(preparation.messages);
              if (!resumeOnly) s.messages.push_back({message, true, false, std::nullopt});
            });
          },
      // The service's change before each piece already put the text so far into the state.
      .onText = [gathered](const std::string& piece) { *gathered += piece; }};

  std::optional<AgentConversationOutcome> outcome;
  std::optional<AgentConversationHistory> recovered;
  std::exception_ptr failure;
  try {
    auto sending = service->send(message, std::move(callbacks), timelineId, resumeOnly, summaryOnly);
    outcome = co_await sending;
    if (outcome->conversation) {
      if (alive) self->update([&](ChatState& s) { s.conversation = outcome->conversation; });
      if (onConversationUpdated) onConversationUpdated(*outcome->conversation);
    }
    // The stored history replaces the list below when recovery is needed. If this restore throws,
    // the catch block treats it like a failed send, although an outcome has already arrived.
    if (outcome->recoveryRequired) {
      auto restoring = service->restore();
      recovered = co_await restoring;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive) {
    self->update([&](ChatState& s) {
      if (failure) {
        const std::optional<AgentConversationFailure> kind = conversationFailure(failure);
        // Partial text survives only an AgentConversationException. If "Hel" had arrived before a
        // request failure, it stays as an interrupted message beside the error requestFailed;
        // after any other exception it is dropped.
        if (kind && !gathered->empty()) s.messages.push_back({*gathered, false, true, std::nullopt});
        s.error = kind ? sendError(*kind) : AgentChatError::requestFailed;
      } else {
        if (recovered) s.messages = chatMessages(recovered->messages);
        // The service's response counts only for a completed run. A run that stopped after "Hel"
        // shows "Hel" marked as interrupted, and a completed run with an empty response falls back
        // to the gathered text.
        const std::string reply = outcome->completed && !outcome->response.empty() ? outcome->response : *gathered;
        if (!reply.empty()) s.messages.push_back({reply, false, !outcome->completed, outcome->elapsedMs});
        s.error = outcomeError(*outcome);
      }
      s.partialResponse.clear();
    });
  }
  if (!alive) co_return;
  // Cleared before busy turns false, so a send started in reaction to that change can store its
  // own service without this one erasing it.
  if (self->sending_ == service) self->sending_.reset();
  self->update([](ChatState& s) {
    s.busy = false;
    s.stopping = false;
  });
}

async::Task<void> ChatController::stop() {
  // The caller always gets a task to await; when idle it is one that does nothing. The lambda has
  // no captures, so its coroutine does not depend on the temporary lambda object.
  if (!state().busy) return []() -> async::Task<void> { co_return; }();
  update([](ChatState& s) { s.stopping = true; });
  // Prefers the service that the running send started on, as service_ may have changed since.
  // Without an own send, a busy state comes from service_ itself.
  const std::shared_ptr<AgentConversationService> target = sending_ ? sending_ : service_;
  return target->cancel();
}

// Saves the model choice, then starts a new conversation if the current one used another model.
// Does nothing while a reply is running.
async::Task<void> ChatController::selectModel(std::string providerId, std::string modelId) {
  if (state().busy) co_return;
  const providers::AliveToken alive = alive_;
  // Copied before the await, so the comparison below uses the conversation that was open when the
  // choice was made.
  const std::optional<ConversationMetadata> conversation = state().conversation;
  auto selecting = container_->notifier(integrations::agent::agentSettingsProvider).selectModel(providerId, modelId);
  co_await selecting;
  if (!alive) co_return;
  if (conversation && conversation->providerId == providerId && conversation->modelId == modelId) co_return;
  // With neither a conversation in the state nor one named by the key, there is nothing to leave,
  // and the state stays as it is.
  if (!conversation && !key_.conversationId) co_return;
  // Raised before the reset so that a restore in flight cannot bring the old messages back into
  // the empty state.
  ++generation_;
  service_->startNewConversation();
  setState(ChatState{});
}

// Maps each ChatKey to a provider. The inner lambda copies the key, as it may run after the
// reference passed in has ended.
const providers::Family<ChatKey, providers::NotifierProvider<ChatController>> chatControllerProvider{
    "chatControllerProvider", [](const ChatKey& key) {
      return std::make_unique<providers::NotifierProvider<ChatController>>(
          "chatControllerProvider", [key] { return std::make_unique<ChatController>(key); }, true);
    }};

}  // namespace velmor::features::assistant

std::size_t std::hash<velmor::features::assistant::ChatKey>::operator()(
    const velmor::features::assistant::ChatKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.projectId);
  for (const auto& part : {key.conversationId, key.draftKey}) {
    // The prefix keeps an absent part apart from an empty one: absent hashes "0", empty hashes
    // "1", and "c7" hashes "1c7".
    seed ^= std::hash<std::string>{}(part ? "1" + *part : "0") + 0x9e3779b9 + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::size_t std::hash<velmor::features::assistant::ChatMessage>::operator()(
    const velmor::features::assistant::ChatMessage& m) const noexcept {
  namespace fa = velmor::features::assistant;
  std::size_t seed = std::hash<std::string>{}(m.text);
  // Gives each pair of flags its own number: 5, 6, 9 or 10.
  fa::hashCombine(seed, (m.isUser ? 1U : 2U) + (m.interrupted ? 4U : 8U));
  fa::hashCombine(seed, m.elapsedMs ? std::hash<std::int64_t>{}(*m.elapsedMs) : 0x5bd1e995U);
  return seed;
}

std::size_t std::hash<velmor::features::assistant::ChatState>::operator()(
    const velmor::features::assistant::ChatState& s) const noexcept {
  namespace fa = velmor::features::assistant;
  std::size_t seed = s.messages.size();
  for (const auto& m : s.messages) fa::hashCombine(seed, std::hash<fa::ChatMessage>{}(m));
  fa::hashCombine(seed, std::hash<std::string>{}(s.partialResponse));
  // The steps of 16 and more keep the flags apart from the activity's small value. Busy and not
  // stopping adds 16 + 128 = 144 to it, busy and stopping adds 80.
  fa::hashCombine(seed, static_cast<std::size_t>(s.activity) + (s.busy ? 16U : 32U) + (s.stopping ? 64U : 128U));
  // The added 1 keeps the first error, whose value is 0, apart from no error.
  fa::hashCombine(seed, s.error ? static_cast<std::size_t>(*s.error) + 1 : 0U);
  // Only the id is hashed. Conversations that differ in other fields share a hash, which is
  // allowed as long as equality tells them apart.
  fa::hashCombine(seed, s.conversation ? std::hash<std::string>{}(s.conversation->id) : 0U);
  return seed;
}
