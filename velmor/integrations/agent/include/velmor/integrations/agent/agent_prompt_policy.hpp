#pragma once
// The system text of an assistant turn on a timeline: the fixed instructions (the editor's working
// rules, in Chinese), a line naming the project and timeline the user is looking at, and the
// closing rules on workspaces. No state, no failure.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::integrations::agent {

class AgentPromptPolicy {
 public:
  // The fixed instructions alone: one paragraph, the same for every timeline.
  [[nodiscard]] static std::string_view instructions() noexcept;
  // A line feed, then the lead-in of the target line.
  [[nodiscard]] static std::string_view targetLeadIn() noexcept;
  // Begins with the full stop "。" that ends the target line.
  [[nodiscard]] static std::string_view closingRules() noexcept;

  // The instructions' token estimate by a context builder of the default budgets (a request of the
  // instructions alone, no messages and no tools); measured once.
  [[nodiscard]] static std::int64_t instructionTokens();

  // instructions + lead-in + {"projectId":…,"timelineId":…} (compact JSON) + closing rules.
  [[nodiscard]] static std::string forTimeline(const std::string& projectId, const std::string& timelineId);
};

}  // namespace velmor::integrations::agent
