#pragma once
// One model request that fits the model's input budget: the token estimate every budget decision
// uses, the measure of a candidate input, and the assembly of a request (system text, summary,
// pinned instructions, the current turn, as many older turns as fit, the offered tools).
//
// A builder is immutable and keeps no per-session state. `build` calls four hooks, which the
// harness builder supplies; the plain builder's hooks leave everything as it is and offer every
// tool (it is used for its budgets and `measureInput`).

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_agent/model/model_protocol.hpp>
#include <velmor_agent/run/cancellation_token.hpp>

namespace velmor::agent {

class ModelContextSummarizer;

// A request that cannot fit; what() is "ContextOverflow: " and the message.
class ContextOverflow : public std::runtime_error {
 public:
  explicit ContextOverflow(const std::string& message)
      : std::runtime_error("ContextOverflow: " + message), message_(message) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

namespace detail {
// The ceiling of 5/12 of the text's weight: 1 per code point up to U+007F, 6 up to U+FFFF, 9
// above. The text is UTF-8; a byte that starts no valid sequence weighs as one code point of 6.
[[nodiscard]] std::int64_t estimateTokens(std::string_view text) noexcept;
}  // namespace detail

// Whether the first `count` messages may be replaced by a summary: every call among them has its
// one result among them, and the message at `count` is no tool result.
[[nodiscard]] bool isSafeSummaryBoundary(const std::vector<AgentMessage>& messages, std::int64_t count);

struct BuildOptions {
  std::optional<std::int64_t> requiredHistoryStart{};
  std::vector<std::string> skillIds{};
  std::optional<ContextSummary> summary{};
  std::optional<std::int64_t> taskStart{};
};

class ContextBuilder {
 public:
  // AgentException(argument, "Budgets must be positive") for a budget of 0 or less.
  explicit ContextBuilder(std::int64_t maxInputTokens = 32000, std::int64_t maxOutputTokens = 4096,
                          std::shared_ptr<const ModelContextSummarizer> summarizer = nullptr);
  virtual ~ContextBuilder() = default;

  [[nodiscard]] std::int64_t maxInputTokens() const noexcept { return maxInputTokens_; }
  [[nodiscard]] std::int64_t maxOutputTokens() const noexcept { return maxOutputTokens_; }
  [[nodiscard]] const std::shared_ptr<const ModelContextSummarizer>& summarizer() const noexcept { return summarizer_; }

  // The estimated tokens of {"system", "messages" (without "usage"), "tools" (declarations)},
  // written as compact JSON and estimated whole.
  [[nodiscard]] std::int64_t measureInput(const std::string& system, const std::vector<AgentMessage>& history = {},
                                          const std::vector<AgentTool>& tools = {}) const;

  // The model request for the history. Runs to its end in one step (no waiting), so it is a
  // plain function; AgentCancelled before and after assembly, ContextOverflow when the required
  // part alone does not fit, state and argument errors for bad boundaries. Changes nothing given.
  [[nodiscard]] ModelRequest build(const CancellationToken& cancellation, const std::vector<AgentMessage>& history,
                                   const std::string& system, const std::vector<AgentTool>& tools,
                                   const BuildOptions& options = {}) const;

  // The hooks of `build`.
  [[nodiscard]] virtual std::string prepareSystem(const std::string& system, const std::vector<AgentMessage>& history,
                                                  std::optional<std::int64_t> start) const;
  [[nodiscard]] virtual std::vector<AgentTool> selectTools(const std::vector<AgentMessage>& history,
                                                           const std::vector<AgentTool>& tools) const;
  [[nodiscard]] virtual std::vector<AgentMessage> projectHistory(const std::vector<AgentMessage>& messages) const;
  [[nodiscard]] virtual std::vector<AgentMessage> pinnedInstructions(const std::vector<AgentMessage>& working,
                                                                     std::int64_t covered, std::int64_t start) const;

 private:
  std::int64_t maxInputTokens_;
  std::int64_t maxOutputTokens_;
  std::shared_ptr<const ModelContextSummarizer> summarizer_;
};

}  // namespace velmor::agent
