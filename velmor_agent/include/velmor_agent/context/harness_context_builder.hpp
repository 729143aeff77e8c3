#pragma once
// The context builder every agent runtime uses: large tool results shown as stubs that say how to
// read them back, a small working set of tools chosen from recent use and searches, a system text
// with the runtime protocol and the task's latest valid plan, the task's own instructions pinned
// once a summary covers them; and the three runtime tools (tool_search, read_tool_result,
// update_plan) with the reminder sent while the plan is unfinished.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <velmor_agent/context/context_builder.hpp>
#include <velmor_agent/session/session_snapshot.hpp>

namespace velmor::agent {

inline constexpr std::size_t inlineResultLimit = 12000;
inline constexpr std::size_t loadedToolLimit = 12;
inline constexpr const char* pinnedToolName = "velmor_workspaces";
inline constexpr const char* continuationNotice =
    "[Runtime continuation notice, not a new user request] Your durable plan still has unfinished steps. Continue "
    "executing and verifying the original task. Update the plan to completed only when supported by results, or "
    "blocked with the concrete reason if you cannot proceed.";

// Whether the name is one of the three runtime tools.
[[nodiscard]] bool isRuntimeToolName(std::string_view name) noexcept;

// The update_plan check: the first failure's text, none for a valid plan.
[[nodiscard]] std::optional<std::string> checkPlan(const Json& plan);

// The data of the newest successful update_plan result among the messages that passes the check.
[[nodiscard]] std::optional<Json> latestPlan(const std::vector<AgentMessage>& messages, std::size_t from = 0);

class HarnessContextBuilder : public ContextBuilder {
 public:
  using SnapshotGetter = std::function<SessionSnapshot()>;

  explicit HarnessContextBuilder(std::int64_t maxInputTokens = 32000, std::int64_t maxOutputTokens = 4096,
                                 std::shared_ptr<const ModelContextSummarizer> summarizer = nullptr)
      : ContextBuilder(maxInputTokens, maxOutputTokens, std::move(summarizer)) {}

  [[nodiscard]] std::vector<AgentMessage> projectHistory(const std::vector<AgentMessage>& messages) const override;
  [[nodiscard]] std::vector<AgentTool> selectTools(const std::vector<AgentMessage>& history,
                                                   const std::vector<AgentTool>& tools) const override;
  [[nodiscard]] std::string prepareSystem(const std::string& system, const std::vector<AgentMessage>& history,
                                          std::optional<std::int64_t> start) const override;
  [[nodiscard]] std::vector<AgentMessage> pinnedInstructions(const std::vector<AgentMessage>& working,
                                                             std::int64_t covered, std::int64_t start) const override;

  // The continuation notice while the run's latest plan has a step neither completed nor blocked.
  [[nodiscard]] std::optional<std::string> completionReminder(const std::vector<AgentMessage>& runHistory) const;

  // [tool_search, read_tool_result, update_plan]; `tools` are tool_search's corpus, the getter
  // gives the run's snapshot when read_tool_result runs.
  [[nodiscard]] std::vector<AgentTool> runtimeTools(SnapshotGetter snapshot, std::vector<AgentTool> tools) const;
};

}  // namespace velmor::agent
