// What a stored session shows: its visible messages, whether it failed only in the reply after an
// export, whether it holds an unfinished run; the records' text forms and a new conversation's title.
#include <string_view>

#include <velmor/features/assistant/agent_conversation_service.hpp>
#include <velmor/features/assistant/agent_message_codec.hpp>

namespace velmor::features::assistant {

namespace va = velmor::agent;

namespace {

// Compared with the start of a runtime notice in visibleConversationMessages. It must match the
// notice's wording exactly, or the answer before such a notice would be shown.
constexpr std::string_view kVerificationNotice = "[Runtime artifact verification,";
// Counted in UTF-16 code units, as QString::size does, so a character outside the basic plane,
// such as most emoji, takes two of the 64.
constexpr qsizetype kTitleUnits = 64;

void printOptional(std::ostream& out, const std::optional<std::int64_t>& value) {
  if (value) {
    out << *value;
  } else {
    out << "null";
  }
}

void printMessages(std::ostream& out, const std::vector<AgentConversationMessage>& messages) {
  out << "[";
  for (std::size_t i = 0; i < messages.size(); ++i) out << (i == 0 ? "" : ", ") << messages[i];
  out << "]";
}

const char* historyFlag(bool value) { return value ? "true" : "false"; }

// Whether the completion check refused the session's last answer.
bool completionRefused(const va::SessionSnapshot& snapshot) {
  // Looks for a result object with isError set to true inside the evidence. A missing or wrongly
  // typed part on the way counts as not refused.
  const auto& evidence = snapshot.completionEvidence();
  if (!evidence || !evidence->value().is_object()) return false;
  const auto result = evidence->value().find("result");
  if (result == evidence->value().end() || !result->is_object()) return false;
  const auto isError = result->find("isError");
  // The type is tested before get<bool>, which throws on a value that is not a boolean.
  return isError != result->end() && isError->is_boolean() && isError->get<bool>();
}

// A tool result's text that reports a finished export with its destination.
bool isExportSuccess(const std::string& text) {
  // The last argument turns parse exceptions off. Plain text then gives a discarded value, which
  // is not an object, and so returns false.
  const va::Json result = va::Json::parse(text, nullptr, false);
  if (!result.is_object()) return false;
  // Only an explicit true rejects the result; an absent isError is accepted.
  if (const auto isError = result.find("isError"); isError != result.end() && *isError == true) return false;
  const auto data = result.find("data");
  if (data == result.end() || !data->is_object()) return false;
  const auto status = data->find("status");
  if (status == data->end() || *status != "succeeded") return false;
  const auto inner = data->find("data");
  if (inner == data->end() || !inner->is_object()) return false;
  const auto destination = inner->find("destination");
  // A text such as {"data":{"status":"succeeded","data":{"destination":"a.mp4"}}} passes. The same
  // text without a destination does not, even though its status is succeeded.
  return destination != inner->end() && destination->is_string();
}

}  // namespace

std::string_view name(AgentChatActivity activity) noexcept {
  switch (activity) {
    case AgentChatActivity::replying:
      return "replying";
    case AgentChatActivity::compacting:
      return "compacting";
    case AgentChatActivity::editing:
      return "editing";
    case AgentChatActivity::verifying:
      return "verifying";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new activity is not handled.
  return "replying";
}

std::string_view name(AgentConversationFailure failure) noexcept {
  switch (failure) {
    case AgentConversationFailure::configurationRead:
      return "configurationRead";
    case AgentConversationFailure::notConfigured:
      return "notConfigured";
    case AgentConversationFailure::contextBudget:
      return "contextBudget";
    case AgentConversationFailure::request:
      return "request";
  }
  return "request";
}

// Puts the kind into what(), for example "AgentConversationException(request)", while failure_
// keeps it for code that branches on it.
AgentConversationException::AgentConversationException(AgentConversationFailure failure)
    : std::runtime_error("AgentConversationException(" + std::string(name(failure)) + ")"), failure_(failure) {}

std::ostream& operator<<(std::ostream& out, const AgentConversationMessage& message) {
  out << "AgentConversationMessage(text: " << message.text << ", isUser: " << historyFlag(message.isUser)
      << ", elapsedMs: ";
  printOptional(out, message.elapsedMs);
  return out << ")";
}

std::ostream& operator<<(std::ostream& out, const AgentConversationPreparation& preparation) {
  out << "AgentConversationPreparation(messages: ";
  printMessages(out, preparation.messages);
  return out << ", sessionChanged: " << historyFlag(preparation.sessionChanged) << ")";
}

std::ostream& operator<<(std::ostream& out, const AgentConversationHistory& history) {
  out << "AgentConversationHistory(messages: ";
  printMessages(out, history.messages);
  return out << ", exportReplyFailed: " << historyFlag(history.exportReplyFailed)
             << ", recoveryRequired: " << historyFlag(history.recoveryRequired)
             << ", resumeAvailable: " << historyFlag(history.resumeAvailable) << ")";
}

std::ostream& operator<<(std::ostream& out, const AgentConversationOutcome& outcome) {
  out << "AgentConversationOutcome(response: " << outcome.response << ", completed: " << historyFlag(outcome.completed)
      << ", failed: " << historyFlag(outcome.failed)
      << ", conversation: " << (outcome.conversation ? outcome.conversation->toString() : "null")
      << ", failure: " << (outcome.failure ? va::name(*outcome.failure) : "null")
      << ", paused: " << historyFlag(outcome.paused) << ", recoveryRequired: " << historyFlag(outcome.recoveryRequired)
      << ", exportReplyFailed: " << historyFlag(outcome.exportReplyFailed) << ", elapsedMs: ";
  printOptional(out, outcome.elapsedMs);
  return out << ")";
}

// Built once on first use and returned by reference. The text also serves as a marker:
// isExportReplyFailure compares a session's system text with it, so after a change of wording,
// sessions stored with the old text no longer count as summaries.
const std::string& agentSummaryOnlyInstructions() {
  static const std::string text =
      "Summarize the already completed export and edits from successful tool results. No tools are available. "
      "Never claim a new edit or export occurred. State the saved destination and confirmed results in the user "
      "language.";
  return text;
}

// Takes the title from the message's text, or from the first attachment's name if the text is
// empty. With neither, the raw message is used.
std::string agentConversationTitle(const std::string& message) {
  const QString raw = QString::fromStdString(message);
  const AgentComposerMessage decoded = AgentComposerMessage::decode(raw);
  QString title = decoded.text;
  if (title.isEmpty()) title = decoded.attachments.empty() ? raw : decoded.attachments.front().name;
  if (title.size() <= kTitleUnits) return title.toStdString();
  // A cut inside a surrogate pair would leave half a character that UTF-8 cannot hold.
  qsizetype cut = kTitleUnits;
  // If unit 63, counted from 0, is a high surrogate, its other half would fall outside the cut.
  // The title then keeps 63 units, and the ellipsis follows in either case.
  if (title.at(cut - 1).isHighSurrogate()) --cut;
  return (title.left(cut) + QChar(0x2026)).toStdString();
}

// Filters the history down to what the user should see and gives the replies their durations. Tool
// messages, runtime notices and messages without text are left out.
std::vector<AgentConversationMessage> visibleConversationMessages(
    const va::SessionSnapshot& snapshot, const std::vector<std::optional<std::int64_t>>& durations) {
  const std::vector<va::AgentMessage>& history = snapshot.history();
  const bool refused = completionRefused(snapshot);
  std::vector<AgentConversationMessage> visible;
  std::size_t replies = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const va::AgentMessage& message = history[i];
    if (message.role() == va::MessageRole::tool || message.runtimeNotice() || message.text().empty()) continue;
    const bool isUser = message.role() == va::MessageRole::user;
    if (!isUser) {
      // An answer followed by a verification notice is hidden, as is a refused answer at the very
      // end, where no notice follows it yet.
      const bool verifiedNext = i + 1 < history.size() && history[i + 1].runtimeNotice() &&
                                history[i + 1].text().starts_with(kVerificationNotice);
      if (verifiedNext || (refused && i + 1 == history.size())) continue;
    }
    AgentConversationMessage shown{message.text(), isUser, std::nullopt};
    if (!isUser) {
      // Durations are matched by position among the shown replies, so hidden answers use none up.
      // With durations {1200, 800} and three shown replies, the third gets no time.
      if (replies < durations.size()) shown.elapsedMs = durations[replies];
      ++replies;
    }
    visible.push_back(std::move(shown));
  }
  return visible;
}

// True when a failed run's last tool result is a successful export, so that only the reply after
// it is lacking. Pending or queued work rules this out, which means a snapshot never passes both
// this test and isResumableSession.
bool isExportReplyFailure(const va::SessionSnapshot& snapshot) {
  if (snapshot.status() != va::RunStatus::failed || !snapshot.pending().empty() || !snapshot.queued().empty()) {
    return false;
  }
  const std::vector<va::AgentMessage>& history = snapshot.history();
  const bool summary = snapshot.system() == agentSummaryOnlyInstructions();
  // A summary session is searched from its beginning, other sessions from the start of their
  // latest run. Clamping keeps the index in range: a runStart of 12 with 9 messages gives 9, the
  // loop finds nothing and the result is false.
  const std::size_t start =
      summary ? 0 : static_cast<std::size_t>(std::clamp<std::int64_t>(snapshot.runStart(), 0, std::ssize(history)));
  std::optional<std::size_t> last;
  // Keeps the last tool result only. An export followed by the result of another tool does not
  // count.
  for (std::size_t i = start; i < history.size(); ++i) {
    if (history[i].role() == va::MessageRole::tool) last = i;
  }
  if (!last) return false;
  const va::AgentMessage& result = history[*last];
  // The call id is required because the search below dereferences it.
  if (result.isError() || !result.callId()) return false;
  bool answersExport = false;
  for (std::size_t i = start; i < *last && !answersExport; ++i) {
    for (const va::ToolCall& call : history[i].calls()) {
      // The id ties the result to its call and the name shows that this call was the export. A
      // result for "c3" needs an earlier project_export call with id "c3" in the searched range.
      if (call.id() == *result.callId() && call.name() == "project_export") answersExport = true;
    }
  }
  return answersExport && isExportSuccess(result.text());
}

// Leftover work makes a session resumable whatever its status, so even a failed run with a pending
// entry qualifies. Without such work, only a running, waiting or paused status does.
bool isResumableSession(const va::SessionSnapshot& snapshot) {
  const va::RunStatus status = snapshot.status();
  return !snapshot.pending().empty() || !snapshot.queued().empty() || status == va::RunStatus::running ||
         status == va::RunStatus::waiting || status == va::RunStatus::paused;
}

}  // namespace velmor::features::assistant

namespace {

namespace fa = velmor::features::assistant;

// Absent values share one fixed hash. A present value may happen to hash to the same number, which
// costs a collision but breaks nothing, since equality decides.
std::size_t hashOf(const std::optional<std::int64_t>& value) noexcept {
  return value ? std::hash<std::int64_t>{}(*value) : 0x5bd1e995U;
}

std::size_t hashOf(const std::vector<fa::AgentConversationMessage>& messages) noexcept {
  std::size_t seed = messages.size();
  for (const auto& m : messages) fa::hashCombine(seed, std::hash<fa::AgentConversationMessage>{}(m));
  return seed;
}

}  // namespace

std::size_t std::hash<fa::AgentConversationMessage>::operator()(const fa::AgentConversationMessage& m) const noexcept {
  std::size_t seed = std::hash<std::string>{}(m.text);
  fa::hashCombine(seed, m.isUser ? 1U : 2U);
  fa::hashCombine(seed, hashOf(m.elapsedMs));
  return seed;
}

std::size_t std::hash<fa::AgentConversationPreparation>::operator()(
    const fa::AgentConversationPreparation& p) const noexcept {
  std::size_t seed = hashOf(p.messages);
  fa::hashCombine(seed, p.sessionChanged ? 1U : 2U);
  return seed;
}

std::size_t std::hash<fa::AgentConversationHistory>::operator()(const fa::AgentConversationHistory& h) const noexcept {
  std::size_t seed = hashOf(h.messages);
  for (const bool flag : {h.exportReplyFailed, h.recoveryRequired, h.resumeAvailable})
    fa::hashCombine(seed, flag ? 1U : 2U);
  return seed;
}

std::size_t std::hash<fa::AgentConversationOutcome>::operator()(const fa::AgentConversationOutcome& o) const noexcept {
  std::size_t seed = std::hash<std::string>{}(o.response);
  for (const bool flag : {o.completed, o.failed, o.paused, o.recoveryRequired, o.exportReplyFailed})
    fa::hashCombine(seed, flag ? 1U : 2U);
  // Hashes the conversation by id alone, so outcomes that differ only in its other fields collide
  // and are left to equality.
  fa::hashCombine(seed, o.conversation ? std::hash<std::string>{}(o.conversation->id) : 0U);
  // The offset keeps a failure whose value is 0 apart from the 0 that means no failure.
  fa::hashCombine(seed, o.failure ? static_cast<std::size_t>(*o.failure) + 3 : 0U);
  fa::hashCombine(seed, hashOf(o.elapsedMs));
  return seed;
}
