/*
 * Assembles the prompt for a timeline turn from the fixed texts and the turn's target, and
 * measures the instructions so that model settings too small to hold them can be turned down.
 */
#include <velmor/integrations/agent/agent_prompt_policy.hpp>

#include <velmor/integrations/agent/agent_settings.hpp>
#include <velmor_agent/context/context_builder.hpp>
#include <velmor_base/json.hpp>

namespace velmor::integrations::agent {

std::int64_t AgentPromptPolicy::instructionTokens() {
  // Measured on the first call and then kept, since the instruction text is constant.
  static const std::int64_t tokens = velmor::agent::ContextBuilder().measureInput(std::string(instructions()));
  return tokens;
}

std::string AgentPromptPolicy::forTimeline(const std::string& projectId, const std::string& timelineId) {
  // Building JSON escapes quotes inside an id, and the ordered type keeps projectId first: "p1"
  // and "t1" give {"projectId":"p1","timelineId":"t1"}.
  nlohmann::ordered_json target = nlohmann::ordered_json::object();
  target["projectId"] = projectId;
  target["timelineId"] = timelineId;
  // A text that is not UTF-8 is written with replacement characters: the policy never fails.
  const std::string targetText = target.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string text;
  text.reserve(instructions().size() + targetLeadIn().size() + targetText.size() + closingRules().size());
  text.append(instructions()).append(targetLeadIn()).append(targetText).append(closingRules());
  return text;
}

bool AgentModelSettings::hasInstructionBudget() const {
  return effectiveMaxInputTokens() >= AgentPromptPolicy::instructionTokens();
}

}  // namespace velmor::integrations::agent
