/*
 * Drives ModelContextSummarizer against a scripted model instead of a real endpoint. A test pushes
 * the turns the model will play, runs the returned task on a manual executor, and then compares
 * the summary or the error text with what it expects. The adapter records the requests it
 * received, so tests also check prompt text, token limits and whether a call was made. The section
 * check and the output budget are tested directly, without a request.
 */
#include <velmor_agent/context/context_summarizer.hpp>

#include <gtest/gtest.h>

#include "support/agent_test_support.hpp"
#include "support/scripted_model.hpp"
#include <velmor_agent/errors.hpp>
#include <velmor_async/manual_executor.hpp>

namespace velmor::agent::context_summarizer_test {
namespace {

using testing::ScriptedModelAdapter;

// Holds the five required headings in order, with a body under each and no white space at either
// end, so a trimmed answer can be compared with it exactly.
const char* const goodSummary =
    "## Goal\nSplit the clip\n## Constraints\nNone\n## Completed\nNone\n## Pending\nSplit\n## References\nclip c1";

// The text event ahead of the response says "ignored" on purpose: a summary equal to `text` proves
// the summarizer reads the final response and not the streamed text.
testing::ScriptedTurn answer(const std::string& text, std::vector<ToolCall> calls = {}) {
  return {testing::text("ignored"), testing::respond(ModelResponse(std::move(calls), text))};
}

// Turns the outcome into text a table can compare. Handlers are tried top to bottom, so the
// protocol exception must come before std::exception to be reported through message(). An empty
// string means the task succeeded.
std::string failureOf(async::ManualExecutor& executor, async::Task<std::string> task) {
  try {
    (void)testing::runTask(executor, std::move(task));
  } catch (const ModelProtocolException& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ContextSummarySections, NeedFiveHeadingsInOrderWithContent) {
  // Text before the first heading is tolerated, but a fence, a sixth level-two heading, a wrong
  // order or a missing heading is not. A section counts as empty when another heading follows at
  // once, even a sub-heading such as "### a", or when the text ends there.
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"good", goodSummary, true},
      {"preamble ignored", std::string("Here it is\n") + goodSummary, true},
      {"fenced", std::string("```\n") + goodSummary + "\n```", false},
      {"tilde fence", std::string("~~~\n") + goodSummary, false},
      {"reordered", "## Constraints\nx\n## Goal\nx\n## Completed\nx\n## Pending\nx\n## References\nx", false},
      {"empty section", "## Goal\nx\n## Constraints\n## Completed\nx\n## Pending\nx\n## References\nx", false},
      {"empty last section", "## Goal\nx\n## Constraints\nx\n## Completed\nx\n## Pending\nx\n## References\n", false},
      {"sixth heading", std::string(goodSummary) + "\n## Notes\nx", false},
      {"sub-heading is no content",
       "## Goal\n### a\n## Constraints\nx\n## Completed\nx\n## Pending\nx\n## References\nx", false},
      {"missing heading", "## Goal\nx\n## Constraints\nx\n## Completed\nx\n## Pending\nx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::hasContinuationSections(c.text), c.valid) << c.name;
}

TEST(ContextSummarizer, OutputBudgetIsAnEighthOfTheInputAtMost2048) {
  ScriptedModelAdapter adapter;
  // The smallest of three values wins: an eighth of the input, 2048, and the builder's own output
  // limit. Here 32000 / 8 = 4000 and 4096 both exceed 2048.
  EXPECT_EQ(ModelContextSummarizer(adapter, ContextBuilder(32000, 4096), "").outputBudget(), 2048);
  // 4000 / 8 = 500 is below both 2048 and 4096.
  EXPECT_EQ(ModelContextSummarizer(adapter, ContextBuilder(4000, 4096), "").outputBudget(), 500);
  // The builder's limit of 100 undercuts the eighth, which is again 500.
  EXPECT_EQ(ModelContextSummarizer(adapter, ContextBuilder(4000, 100), "").outputBudget(), 100);
}

TEST(ContextSummarizer, AShortTranscriptTakesOneRequestAtOffsetZero) {
  async::ManualExecutor executor;
  ScriptedModelAdapter adapter;
  // The padding around the summary must be gone from the result, which is compared with the bare
  // goodSummary below.
  adapter.push(answer(std::string("  ") + goodSummary + "\n"));
  const ModelContextSummarizer summarizer(adapter, ContextBuilder(32000, 4096), "Keep ids.");
  const std::string summary = testing::runTask(
      executor, summarizer.summarize({AgentMessage(MessageRole::user, "split clip c1")}, CancellationToken()));
  EXPECT_EQ(summary, goodSummary);
  ASSERT_EQ(adapter.requests().size(), 1u);
  const ModelRequest& request = adapter.requests()[0];
  EXPECT_TRUE(request.system.starts_with("Summarize an agent execution for continuation, not a final answer.\n"));
  // The caller's extra instructions go last, on a line of their own after the built-in ones.
  EXPECT_TRUE(request.system.ends_with("Omit secrets and verbose snapshots.\nKeep ids."));
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.maxOutputTokens, 2048);
  ASSERT_EQ(request.messages.size(), 1u);
  // With no earlier summary the first heading is followed by an empty line. The message is written
  // as JSON with its unset members included, such as the null callId.
  EXPECT_EQ(request.messages[0].text(),
            "Previous summary:\n\nTranscript fragment (offset 0):\n"
            R"({"role":"user","text":"split clip c1","calls":[],"callId":null,"isError":false})");
  // No messages, no request.
  EXPECT_EQ(testing::runTask(executor, summarizer.summarize({}, CancellationToken())), "");
  // Still the one request from before, so the empty transcript returned "" without reaching the
  // model; no second turn was queued for it either.
  EXPECT_EQ(adapter.requests().size(), 1u);
}

TEST(ContextSummarizer, ALongTranscriptIsSummarisedInFragments) {
  async::ManualExecutor executor;
  ScriptedModelAdapter adapter;
  const ContextBuilder budgets(2000, 256);
  const ModelContextSummarizer summarizer(adapter, budgets, "");
  // The instructions are sent with each fragment, so their measured size is taken off the space
  // left for transcript text.
  const std::int64_t instructions = budgets.measureInput(summarizer.instructions());
  // About three times what one fragment can hold.
  const auto room = static_cast<std::size_t>((0.85 * 2000 - static_cast<double>(instructions)) * 12 / 5);
  std::vector<AgentMessage> messages;
  // Six messages of half a room make three rooms. If the instructions measured 200, room would be
  // (1700 - 200) * 12 / 5 = 3600 characters, each message 1800 and the transcript 10800.
  for (int i = 0; i < 6; ++i) messages.emplace_back(MessageRole::user, std::string(room / 2, 'a' + i));
  // Eight turns are more than the three fragments the sizes aim at, since JSON wrapping and the
  // carried summary also take space. Unused turns do no harm here.
  for (int i = 0; i < 8; ++i) adapter.push(answer(goodSummary));
  EXPECT_EQ(testing::runTask(executor, summarizer.summarize(messages, CancellationToken())), goodSummary);
  const auto& requests = adapter.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_TRUE(requests[0].messages[0].text().starts_with("Previous summary:\n\nTranscript fragment (offset 0):\n"));
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // Each later request carries the answer to the one before it, which is how facts from early
    // fragments reach the final summary.
    EXPECT_TRUE(requests[i].messages[0].text().starts_with(std::string("Previous summary:\n") + goodSummary +
                                                           "\nTranscript fragment (offset "));
    // 1700 is 0.85 * 2000, the same share of the input budget used for `room`; it covers system
    // text and message together.
    EXPECT_LE(budgets.measureInput(requests[i].system, requests[i].messages), 1700);
  }
}

TEST(ContextSummarizer, RefusesAnswersWithoutTheSections) {
  // A good text does not rescue an answer that also calls a tool. A stream must hold a response
  // and end with it, and an adapter error passes through with its own message.
  const struct {
    const char* name;
    testing::ScriptedTurn turn;
    const char* failure;
  } cases[] = {
      {"fenced", answer(std::string("```\n") + goodSummary + "\n```"), "Invalid continuation summary"},
      {"tool call", answer(goodSummary, {ToolCall("c", "t", Json::object())}), "Invalid continuation summary"},
      {"no response", {testing::text("x")}, "Invalid continuation summary"},
      {"event after response",
       {testing::respond(ModelResponse({}, goodSummary)), testing::text("more")},
       "Unexpected summary event"},
      {"adapter failure", {testing::failWith(ModelHttpException(500))}, "Model endpoint returned HTTP 500"},
  };
  // A fresh adapter for each case keeps a turn left by one case from being played in the next.
  for (const auto& c : cases) {
    async::ManualExecutor executor;
    ScriptedModelAdapter adapter;
    adapter.push(c.turn);
    const ModelContextSummarizer summarizer(adapter, ContextBuilder(), "");
    EXPECT_EQ(failureOf(executor, summarizer.summarize({AgentMessage(MessageRole::user, "x")}, CancellationToken())),
              c.failure)
        << c.name;
  }
}

TEST(ContextSummarizer, InstructionsOverTheFragmentLimitFailBeforeAnyCall) {
  async::ManualExecutor executor;
  ScriptedModelAdapter adapter;
  // An input budget of 300 cannot hold even the fixed instructions, so no fragment size would
  // work.
  const ModelContextSummarizer summarizer(adapter, ContextBuilder(300, 100), "");
  EXPECT_EQ(failureOf(executor, summarizer.summarize({AgentMessage(MessageRole::user, "x")}, CancellationToken())),
            "ContextOverflow: Summary instructions exceed input budget");
  // Checked because the limit must be noticed before a request is sent, not after.
  EXPECT_TRUE(adapter.requests().empty());
  CancellationToken cancelled;
  cancelled.cancel();
  // The default budgets leave room for the instructions, so the failure can come from the
  // cancelled token and not from the overflow tested above.
  const ModelContextSummarizer roomy(adapter, ContextBuilder(), "");
  EXPECT_EQ(failureOf(executor, roomy.summarize({AgentMessage(MessageRole::user, "x")}, cancelled)), "AgentCancelled");
}

}  // namespace
}  // namespace velmor::agent::context_summarizer_test
