// The system text of a turn, byte for byte, and the instruction budget it sets for models.
#include <velmor/integrations/agent/agent_prompt_policy.hpp>

#include <gtest/gtest.h>

#include <velmor/integrations/agent/agent_settings.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::integrations::agent {
namespace {

// UTF-16 code units of a UTF-8 text.
std::size_t utf16Units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

TEST(AgentPromptPolicyTest, TheInstructionsAndATimelinesTextAreExact) {
  const std::string_view instructions = AgentPromptPolicy::instructions();
  EXPECT_EQ(utf16Units(instructions), 2301u);
  EXPECT_EQ(project::sha256Hex(instructions), "805b38c9e22d9c24d73df376a3ef33af64a7c430f4e9885adea146604aa49922");
  const std::string text = AgentPromptPolicy::forTimeline("p1", "t1");
  EXPECT_EQ(utf16Units(text), 2582u);
  EXPECT_EQ(project::sha256Hex(text), "c8e156a6362e6daf0c48d2ea8f7a356105e6d01240acafe621439de1eb395e60");
  EXPECT_EQ(text, std::string(instructions) + std::string(AgentPromptPolicy::targetLeadIn()) +
                      R"({"projectId":"p1","timelineId":"t1"})" + std::string(AgentPromptPolicy::closingRules()));
  EXPECT_TRUE(AgentPromptPolicy::targetLeadIn().starts_with("\n"));
  EXPECT_TRUE(AgentPromptPolicy::closingRules().starts_with("。"));
  // Only the target changes, escaped as JSON.
  const std::string other = AgentPromptPolicy::forTimeline("p\"2", "t\\2");
  EXPECT_TRUE(other.starts_with(instructions));
  EXPECT_NE(other.find(R"({"projectId":"p\"2","timelineId":"t\\2"})"), std::string::npos);
}

TEST(AgentPromptPolicyTest, AModelMustHoldTheInstructions) {
  EXPECT_EQ(AgentPromptPolicy::instructionTokens(), 3935);
  // A window below 8,192 keeps half for output.
  EXPECT_TRUE((AgentModelSettings{"m", 7869, std::nullopt}.hasInstructionBudget()));
  EXPECT_FALSE((AgentModelSettings{"m", 7868, std::nullopt}.hasInstructionBudget()));
  EXPECT_TRUE((AgentModelSettings{"m", 3935 + 100, 100}.hasInstructionBudget()));
  EXPECT_FALSE((AgentModelSettings{"m", 3934 + 100, 100}.hasInstructionBudget()));
}

}  // namespace
}  // namespace velmor::integrations::agent
