/*
 * Checks when a run condenses its older history into a summary and what it does with the result.
 * The first tests call the trigger and boundary functions directly with numbers at their limits.
 * The others run a whole session with two scripted models, one that writes the summary and one
 * that answers the turn, so the requests to each can be inspected apart. The token budget is
 * derived from a measured base, which keeps the trigger independent of the length of the system
 * prompt.
 */
#include <gtest/gtest.h>

#include "support/run_fixture.hpp"
#include <velmor_agent/context/context_summarizer.hpp>
#include <velmor_agent/run/agent_run.hpp>

namespace velmor::agent::compaction_test {
namespace {

using testing::answerText;

// Carries all the headings; the test for a rejected summary only appends text to it, so length is
// the one difference.
const char* const goodSummary =
    "## Goal\nOld task\n## Constraints\nNone\n## Completed\nNone\n## Pending\nNone\n## References\nNone";

AgentMessage user(const std::string& text) { return AgentMessage(MessageRole::user, text); }
AgentMessage assistant(const std::string& text) { return AgentMessage(MessageRole::assistant, text); }

TEST(CompactionTrigger, IsDueAtEightyPercentOfTheHeadroom) {
  // Headroom is budget minus base. For 200 and 1000 it is 800, of which 80 percent is 640, so the
  // trigger lies at 200 + 640 = 840. With base equal to budget there is no headroom, and
  // compaction is not due however much is used.
  const struct {
    std::int64_t used, base, budget;
    bool due;
  } cases[] = {{839, 200, 1000, false}, {840, 200, 1000, true}, {1001, 999, 1000, true}, {5000, 1000, 1000, false}};
  for (const auto& c : cases) EXPECT_EQ(detail::compactionDue(c.used, c.base, c.budget), c.due) << c.used;
}

TEST(CompactionTrigger, KeepsATailOfAQuarterOfTheBudget) {
  const ContextBuilder builder(1000);
  // {"system":"","messages":[<m>],"tools":[]} around one user message of n letters.
  const auto tailOf = [&](std::size_t letters) { return builder.measureInput("", {user(std::string(letters, 'a'))}); };
  // Finds the longest message that still measures at most 250, a quarter of 1000. One letter more
  // moves the boundary from 2 to 3, so even the last message is summarised.
  std::size_t fits = 0;
  while (tailOf(fits + 1) <= 250) ++fits;
  const std::vector<AgentMessage> history = {user("old"), assistant("a"), user(std::string(fits, 'a'))};
  EXPECT_EQ(detail::summaryBoundary(builder, history, 0), 2);
  const std::vector<AgentMessage> over = {user("old"), assistant("a"), user(std::string(fits + 1, 'a'))};
  EXPECT_EQ(detail::summaryBoundary(builder, over, 0), 3);
  // No safe index after the covered part: the whole rest is summarised.
  const ToolCall call("c", "t", Json::object());
  // The first message is already covered, and a boundary of 2 would part the call from its answer.
  const std::vector<AgentMessage> open = {
      user("old"), AgentMessage(MessageFields{.role = MessageRole::assistant, .calls = {call}}),
      AgentMessage(MessageFields{.role = MessageRole::tool, .text = "{}", .callId = "c"})};
  EXPECT_EQ(detail::summaryBoundary(builder, open, 1), 3);
}

// Summaries come from a model adapter of their own, so the count of summary requests is not mixed
// with the run's turns. It is declared before the summarizer that uses it and is therefore
// destroyed after it.
class CompactionRunTest : public testing::RunFixture {
 protected:
  // A run over an old, long task whose builder summarises with `summaryModel_`.
  SessionSnapshot runWithSummary(const std::string& summary) {
    summaryModel_.push(testing::answerText(summary));
    const HarnessContextBuilder probe;
    // Measures the input without messages, so base + 1500 leaves 1500 tokens for them. The 3000
    // letters below weigh 1250, more than the 1200 that make up 80 percent, yet they still fit.
    const std::int64_t base = probe.measureInput(probe.prepareSystem("sys", {}, 0), {}, probe.runtimeTools({}, {}));
    summarizer_ = std::make_shared<ModelContextSummarizer>(summaryModel_, ContextBuilder(base + 1500, 512),
                                                           editorSummaryGuidance);
    HarnessContextBuilder builder(base + 1500, 512, summarizer_);
    const std::vector<AgentMessage> history = {user("old task"), assistant(std::string(3000, 'x')), user("go")};
    SessionSnapshot start(SnapshotFields{
        .id = "s1", .runId = "r", .runStart = 2, .status = RunStatus::running, .system = "sys", .history = history});
    testing::runTask(executor_, store_.save(start, std::nullopt));
    adapter_.push(answerText("done"));
    auto run = AgentRun::create({}, builder, adapter_, {}, start, store_, {});
    // Subscribes before start(), so that the running state is event 0 and the phases follow at 1
    // and 2.
    subscriptions_.push_back(run->events().listen([this](const AgentEvent& e) { events_.push_back(e); }));
    run->start();
    SessionSnapshot final = settle(run);
    report_ = run->diagnostics()->toJson();
    return final;
  }

  testing::ScriptedModelAdapter summaryModel_;
  std::shared_ptr<ModelContextSummarizer> summarizer_;
  Json report_;
};

TEST_F(CompactionRunTest, StoresASummaryThatShrinksTheInput) {
  const SessionSnapshot final = runWithSummary(goodSummary);
  EXPECT_EQ(final.status(), RunStatus::completed);
  ASSERT_EQ(final.summaries().size(), 1u);
  // The 2 is the number of covered messages: the old task and its long answer, up to the current
  // run's start.
  EXPECT_EQ(final.summaries()[0], (ContextSummary{goodSummary, 2, "model-summary"}));
  ASSERT_EQ(summaryModel_.requests().size(), 1u);
  EXPECT_TRUE(summaryModel_.requests()[0].messages[0].text().find("old task") != std::string::npos);
  // The model turn saw the summary in its system text and only the current turn.
  EXPECT_NE(adapter_.requests()[0].system.find(std::string("Conversation summary (model-summary): ") + goodSummary),
            std::string::npos);
  ASSERT_EQ(adapter_.requests()[0].messages.size(), 1u);
  EXPECT_EQ(adapter_.requests()[0].messages[0].text(), "go");
  EXPECT_EQ(events_[1], (AgentEvent{AgentEventKind::phase, "compacting"}));
  EXPECT_EQ(events_[2], (AgentEvent{AgentEventKind::phase, "responding"}));
  std::vector<std::string> stages;
  for (const Json& span : report_["spans"]) stages.push_back(span["stage"]);
  for (const char* stage : {"compactionCheck", "summary", "summaryModel"}) {
    EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage;
  }
}

TEST_F(CompactionRunTest, DropsASummaryThatDoesNotShrinkTheInput) {
  // The 4000 added letters weigh about 1667 tokens, more than the 1250 they would replace.
  const SessionSnapshot final = runWithSummary(std::string(goodSummary) + "\n" + std::string(4000, 'r'));
  EXPECT_EQ(final.status(), RunStatus::completed);
  EXPECT_TRUE(final.summaries().empty());
  // One request only: a summary that is too long is discarded without a second attempt, and the
  // turn goes on with the full history.
  EXPECT_EQ(summaryModel_.requests().size(), 1u);
}

}  // namespace
}  // namespace velmor::agent::compaction_test
