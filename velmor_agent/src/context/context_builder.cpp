/*
 * Assembles one model request whose estimated size stays within the input budget. build fixes the
 * system text and tool list first, because every later measurement includes them, then gathers the
 * messages that must be sent, and finally adds older turns from newest to oldest while they fit.
 * The steps prepareSystem, selectTools, projectHistory and pinnedInstructions pass their input
 * through or add nothing here. Sizes come from measureInput, which serializes the whole input and
 * estimates its tokens.
 */
#include <velmor_agent/context/context_builder.hpp>

#include <set>
#include <unordered_set>

#include <velmor_agent/errors.hpp>

namespace velmor::agent {

namespace detail {

// Weighs ASCII bytes at 1, two- and three-byte characters at 6 and four-byte ones at 9, then
// returns 5/12 of the sum, rounded up. Twelve ASCII letters give (60 + 11) / 12 = 5, one four-byte
// character gives (45 + 11) / 12 = 4, and empty text gives 0.
std::int64_t estimateTokens(std::string_view text) noexcept {
  std::int64_t sum = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      sum += 1;
      ++i;
      continue;
    }
    std::size_t length = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
    }
    bool whole = length != 0 && i + length <= size;
    for (std::size_t k = 1; whole && k < length; ++k) whole = (bytes[i + k] & 0xC0) == 0x80;
    // A stray, cut-off or malformed byte costs 6 and moves on by one byte, so bad input still ends
    // and later characters are decoded afresh.
    if (!whole) {
      sum += 6;
      ++i;
      continue;
    }
    sum += length == 4 ? 9 : 6;
    i += length;
  }
  return (5 * sum + 11) / 12;
}

}  // namespace detail

// A cut is allowed only where each call in the prefix has its result and the next message is not a
// tool result, so a call and its result are not split. With a call at 1 and its result at 2, count
// 2 fails and count 3 can pass.
bool isSafeSummaryBoundary(const std::vector<AgentMessage>& messages, std::int64_t count) {
  if (count < 0 || count > static_cast<std::int64_t>(messages.size())) return false;
  std::unordered_set<std::string> open;
  for (std::int64_t i = 0; i < count; ++i) {
    const AgentMessage& message = messages[static_cast<std::size_t>(i)];
    for (const ToolCall& call : message.calls()) open.insert(call.id());
    if (message.role() == MessageRole::tool) {
      if (!message.callId() || open.erase(*message.callId()) == 0) return false;
    }
  }
  if (!open.empty()) return false;
  return count == static_cast<std::int64_t>(messages.size()) ||
         messages[static_cast<std::size_t>(count)].role() != MessageRole::tool;
}

ContextBuilder::ContextBuilder(std::int64_t maxInputTokens, std::int64_t maxOutputTokens,
                               std::shared_ptr<const ModelContextSummarizer> summarizer)
    : maxInputTokens_(maxInputTokens), maxOutputTokens_(maxOutputTokens), summarizer_(std::move(summarizer)) {
  if (maxInputTokens <= 0 || maxOutputTokens <= 0) throwArgument("Budgets must be positive");
}

std::int64_t ContextBuilder::measureInput(const std::string& system, const std::vector<AgentMessage>& history,
                                          const std::vector<AgentTool>& tools) const {
  Json messages = Json::array();
  for (const AgentMessage& message : history) {
    Json stored = message.toJson();
    // Usage figures are dropped so that they do not add to the estimate.
    stored.erase("usage");
    messages.push_back(std::move(stored));
  }
  Json declared = Json::array();
  for (const AgentTool& tool : tools) declared.push_back(tool.declaration());
  const Json input = {{"system", system}, {"messages", std::move(messages)}, {"tools", std::move(declared)}};
  return detail::estimateTokens(compactJson(input));
}

std::string ContextBuilder::prepareSystem(const std::string& system, const std::vector<AgentMessage>&,
                                          std::optional<std::int64_t>) const {
  return system;
}

std::vector<AgentTool> ContextBuilder::selectTools(const std::vector<AgentMessage>&,
                                                   const std::vector<AgentTool>& tools) const {
  return tools;
}

std::vector<AgentMessage> ContextBuilder::projectHistory(const std::vector<AgentMessage>& messages) const {
  return messages;
}

std::vector<AgentMessage> ContextBuilder::pinnedInstructions(const std::vector<AgentMessage>&, std::int64_t,
                                                             std::int64_t) const {
  return {};
}

ModelRequest ContextBuilder::build(const CancellationToken& cancellation, const std::vector<AgentMessage>& history,
                                   const std::string& system, const std::vector<AgentTool>& tools,
                                   const BuildOptions& options) const {
  cancellation.throwIfCancelled();
  std::string prepared =
      prepareSystem(system, history, options.taskStart ? options.taskStart : options.requiredHistoryStart);
  if (!options.skillIds.empty()) throwState("Selected skills require a provider");

  std::set<std::string> selectedNames;
  // Only the names returned by selectTools matter: the request keeps the caller's own tools in the
  // caller's order.
  for (const AgentTool& tool : selectTools(history, tools)) selectedNames.insert(tool.name());
  std::vector<AgentTool> kept;
  for (const AgentTool& tool : tools) {
    if (selectedNames.contains(tool.name())) kept.push_back(tool);
  }

  const auto length = static_cast<std::int64_t>(history.size());
  std::int64_t covered = 0;
  if (options.summary) {
    covered = options.summary->coveredMessages;
    if (covered < 0 || covered > length || !isSafeSummaryBoundary(history, covered)) {
      throwState("Invalid summary boundary");
    }
    prepared += "\n\nConversation summary (" + options.summary->source + "): " + options.summary->text;
  }

  // The covered prefix stays in place unprojected, so indices into history also work for working.
  // That holds only if projectHistory returns exactly one message per input.
  std::vector<AgentMessage> working(history.begin(), history.begin() + covered);
  {
    const std::vector<AgentMessage> rest(history.begin() + covered, history.end());
    std::vector<AgentMessage> projected = projectHistory(rest);
    working.insert(working.end(), std::make_move_iterator(projected.begin()), std::make_move_iterator(projected.end()));
  }

  std::int64_t requiredStart = -1;
  if (options.requiredHistoryStart) {
    requiredStart = *options.requiredHistoryStart;
    if (requiredStart < 0 || requiredStart > length) throwArgument("Invalid required history boundary");
  } else {
    for (std::int64_t i = length - 1; i >= 0; --i) {
      if (working[static_cast<std::size_t>(i)].role() == MessageRole::user) {
        requiredStart = i;
        break;
      }
    }
  }
  // With a summary, the tail cannot start before covered, even if the current turn began earlier:
  // requiredStart 6 and covered 8 give tail 8, which may then be a message that is not from the
  // user.
  const std::int64_t tail = std::max(requiredStart, covered);
  if (!(tail == length || working[static_cast<std::size_t>(tail)].role() == MessageRole::user ||
        (options.summary && tail == covered))) {
    throwState("Required history must start at a user turn");
  }

  // Older turns of W[covered, tail): a user message opens one; so does the first message.
  std::vector<std::pair<std::int64_t, std::int64_t>> turns;
  // With covered 2, tail 7 and one user message at 4, the turns are [2, 4) and [4, 7).
  for (std::int64_t i = covered; i < tail; ++i) {
    if (turns.empty() || working[static_cast<std::size_t>(i)].role() == MessageRole::user) {
      turns.emplace_back(i, i + 1);
    } else {
      turns.back().second = i + 1;
    }
  }

  std::int64_t pinnedStart = options.taskStart ? *options.taskStart : requiredStart;
  if (pinnedStart < 0) pinnedStart = 0;
  std::vector<AgentMessage> required = pinnedInstructions(working, covered, pinnedStart);
  // When the summary covers the whole history, the tail is empty, so this message gives the model
  // something to act on.
  if (options.summary && covered == length) {
    required.emplace_back(MessageRole::user,
                          "Continue the pending task from the summary. Completed actions are already recorded; do "
                          "not execute them again.");
  }
  required.insert(required.end(), working.begin() + tail, working.end());
  if (measureInput(prepared, required, kept) > maxInputTokens_) {
    throw ContextOverflow("Required instructions, summary, tools and current turn exceed input budget");
  }

  std::vector<AgentMessage> messages = std::move(required);
  for (auto turn = turns.rbegin(); turn != turns.rend(); ++turn) {
    std::vector<AgentMessage> candidate(working.begin() + turn->first, working.begin() + turn->second);
    candidate.insert(candidate.end(), messages.begin(), messages.end());
    // Stopping at the first turn that does not fit keeps the sent turns contiguous with the tail;
    // skipping it to try an older one would leave a gap.
    if (measureInput(prepared, candidate, kept) > maxInputTokens_) break;
    messages = std::move(candidate);
  }

  cancellation.throwIfCancelled();
  return ModelRequest{std::move(prepared), std::move(messages), std::move(kept), maxOutputTokens_};
}

}  // namespace velmor::agent
