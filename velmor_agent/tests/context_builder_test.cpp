/*
 * Checks how ContextBuilder turns a history, a summary and a tool list into a model request that
 * fits a token budget. It starts with the estimate and the measure, which the later tests use to
 * place budgets just above or below a limit. Then come the rules for where a history may be cut,
 * the errors for bad boundaries, and the choice of older turns and tools. Failures are compared by
 * their text through failureOf, so the exact messages are part of what is tested.
 */
#include <velmor_agent/context/context_builder.hpp>

#include <gtest/gtest.h>

#include <velmor_agent/errors.hpp>

namespace velmor::agent::context_builder_test {
namespace {

AgentMessage user(const std::string& text) { return AgentMessage(MessageRole::user, text); }
AgentMessage assistant(const std::string& text, std::vector<ToolCall> calls = {}) {
  return AgentMessage(MessageFields{.role = MessageRole::assistant, .text = text, .calls = std::move(calls)});
}
AgentMessage result(const std::string& callId, const std::string& text = "ok") {
  return AgentMessage(MessageFields{.role = MessageRole::tool, .text = text, .callId = callId});
}
ToolCall call(const std::string& id) { return ToolCall(id, "t", Json::object()); }

AgentTool namedTool(const std::string& name) {
  return AgentTool(
      name, "d", Json{{"type", "object"}},
      [](ToolCall, ToolContext) -> async::Task<ToolResult> { co_return ToolResult("", false); },
      [](const Json&) { return std::nullopt; });
}

// Offers only the tools named in `offer`, in its own order.
class ReorderingBuilder : public ContextBuilder {
 public:
  using ContextBuilder::ContextBuilder;
  std::vector<AgentTool> selectTools(const std::vector<AgentMessage>&,
                                     const std::vector<AgentTool>& tools) const override {
    // Picks the third and the first tool, in reverse, so the test can tell the caller's order from
    // this one. It needs at least three tools.
    return {tools[2], tools[0]};
  }
};

// Returns the message of whatever the callable throws, or an empty string when nothing is thrown.
// A cancellation is given a fixed text, so the comparison does not depend on what that exception
// says.
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const ContextOverflow& e) {
    return e.what();
  } catch (const AgentCancelled&) {
    return "AgentCancelled";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::vector<std::string> texts(const ModelRequest& request) {
  std::vector<std::string> out;
  for (const AgentMessage& m : request.messages) out.push_back(m.text());
  return out;
}

TEST(ContextTokenEstimate, WeighsEachCodePoint) {
  // Twelve ASCII letters weigh 5, so one weighs 5/12. Other characters weigh whole tokens by their
  // size, though not byte for byte: the two-byte and the three-byte one both give 3. The sum is
  // rounded up at the end: two letters and a four-byte character make 10/12 + 4, which gives 5.
  const struct {
    const char* text;
    std::int64_t tokens;
  } cases[] = {
      {"", 0}, {"abcdefghijkl", 5}, {"é", 3}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x8E\xAC", 4}, {"ab\xF0\x9F\x8E\xAC", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::estimateTokens(c.text), c.tokens) << c.text;
}

TEST(ContextMeasure, CountsProviderDataButNotUsage) {
  const ContextBuilder builder;
  const AgentMessage plain(MessageFields{.role = MessageRole::assistant, .text = "hi"});
  // The numbers are far larger than the message itself, so usage leaking into the measure could
  // not be lost in rounding.
  const AgentMessage withUsage(
      MessageFields{.role = MessageRole::assistant, .text = "hi", .usage = TokenUsage{100000, 100000, 200000}});
  const AgentMessage withData(
      MessageFields{.role = MessageRole::assistant, .text = "hi", .providerData = Json{{"k", "vvvvvvvvvvvv"}}});
  EXPECT_EQ(builder.measureInput("s", {withUsage}), builder.measureInput("s", {plain}));
  // Provider data is part of what is sent and has to count. The exact value for an empty request
  // follows: 38 characters make 190 twelfths, rounded up to 16.
  EXPECT_GT(builder.measureInput("s", {withData}), builder.measureInput("s", {plain}));
  // {"system":"","messages":[],"tools":[]} is 38 ASCII characters.
  EXPECT_EQ(builder.measureInput(""), (5 * 38 + 11) / 12);
}

TEST(ContextBuilderConstruction, RefusesBudgetsBelowOne) {
  // Covers zero in either position and a negative input, so each of the two budgets is shown to be
  // tested.
  for (const auto& [input, output] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{-5, 10}}) {
    EXPECT_EQ(failureOf([&] { ContextBuilder builder(input, output); }), "Budgets must be positive");
  }
}

TEST(SummaryBoundary, NeedsEveryCoveredCallAnswered) {
  const std::vector<AgentMessage> history = {user("u"), assistant("", {call("c1"), call("c2")}), result("c1"),
                                             result("c2"), user("v")};
  // The count is the number of leading messages a summary would cover. At 2 both calls are open
  // and at 3 c2 still is; at 4 both are answered. Covering nothing or all five is allowed, while
  // -1 and 6 lie outside the history.
  const struct {
    std::int64_t count;
    bool safe;
  } cases[] = {{-1, false}, {0, true}, {1, true}, {2, false}, {3, false}, {4, true}, {5, true}, {6, false}};
  for (const auto& c : cases) EXPECT_EQ(isSafeSummaryBoundary(history, c.count), c.safe) << c.count;
  // Pairing is checked in the other direction too: a result without a call, or a second result for
  // the same call, makes the boundary unsafe.
  EXPECT_FALSE(isSafeSummaryBoundary({result("x")}, 1));
  EXPECT_FALSE(isSafeSummaryBoundary({assistant("", {call("a")}), result("a"), result("a")}, 3));
}

TEST(ContextBuild, RefusesBadBoundaries) {
  const ContextBuilder builder;
  // Four messages with the call at index 1 and its result at index 2. A summary of 2 therefore
  // cuts between them, and 5 points past the end.
  const std::vector<AgentMessage> calls = {user("u"), assistant("", {call("c1")}), result("c1"), user("v")};
  const struct {
    const char* name;
    std::vector<AgentMessage> history;
    BuildOptions options;
    const char* failure;
  } cases[] = {
      {"no user message", {assistant("a")}, {}, "Required history must start at a user turn"},
      {"summary between call and result",
       calls,
       {.summary = ContextSummary{"s", 2, "model-summary"}},
       "Invalid summary boundary"},
      {"summary before a tool message", calls, {.summary = ContextSummary{"s", 2, "x"}}, "Invalid summary boundary"},
      {"summary beyond the history", calls, {.summary = ContextSummary{"s", 5, "x"}}, "Invalid summary boundary"},
      {"required start outside", calls, {.requiredHistoryStart = 5}, "Invalid required history boundary"},
      {"required start at an assistant",
       calls,
       {.requiredHistoryStart = 1},
       "Required history must start at a user turn"},
      {"skills", calls, {.skillIds = {"k"}}, "Selected skills require a provider"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { (void)builder.build({}, c.history, "sys", {}, c.options); }), c.failure) << c.name;
  }
  CancellationToken cancelled;
  cancelled.cancel();
  // The same history is valid without the token, so only the cancellation can cause the failure.
  EXPECT_EQ(failureOf([&] { (void)builder.build(cancelled, calls, "sys", {}); }), "AgentCancelled");
}

TEST(ContextBuild, AssemblesTheRequiredPartAndOlderTurns) {
  const ContextBuilder builder(32000, 77);
  // An empty history gives an empty request. The continuation message further down appears only
  // when a summary has replaced the messages.
  const ModelRequest empty = builder.build({}, {}, "sys", {});
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.maxOutputTokens, 77);

  const std::vector<AgentMessage> history = {user("first"), assistant("a1"), user("second"), assistant("a2"),
                                             user("third")};
  EXPECT_EQ(texts(builder.build({}, history, "sys", {})),
            (std::vector<std::string>{"first", "a1", "second", "a2", "third"}));

  // A summary of everything: only the continuation message follows.
  const ModelRequest summarised =
      builder.build({}, history, "sys", {}, {.summary = ContextSummary{"done so far", 5, "model-summary"}});
  EXPECT_EQ(summarised.system, "sys\n\nConversation summary (model-summary): done so far");
  EXPECT_EQ(texts(summarised),
            (std::vector<std::string>{"Continue the pending task from the summary. Completed actions are already "
                                      "recorded; do not execute them again."}));
}

TEST(ContextBuild, TheFirstTurnThatDoesNotFitEndsTheWalk) {
  const std::string big(3000, 'x');
  // Older turns are added from the newest backwards. The big one does not fit, and the walk ends
  // there although the small one before it would fit; taking it would leave a gap in the
  // conversation.
  const std::vector<AgentMessage> history = {user("small"), assistant("a"), user(big), assistant("b"), user("now")};
  const ContextBuilder probe;
  const std::int64_t required = probe.measureInput("sys", {user("now")});
  const std::int64_t withSmall = probe.measureInput("sys", {user("small"), assistant("a"), user("now")});
  // Room for the small old turn but not for the big newer one.
  const ContextBuilder builder(std::max(required, withSmall) + 10);
  EXPECT_EQ(texts(builder.build({}, history, "sys", {})), (std::vector<std::string>{"now"}));

  // One token too few for the part that must be sent. This is reported as an overflow instead of
  // shortening the current turn.
  const ContextBuilder tiny(required - 1);
  EXPECT_EQ(failureOf([&] { (void)tiny.build({}, {user("now")}, "sys", {}); }),
            "ContextOverflow: Required instructions, summary, tools and current turn exceed input budget");
}

TEST(ContextBuild, KeepsTheCallersToolOrder) {
  const ReorderingBuilder builder;
  // The override returns c before a. The request holds just these two, so the selection counts,
  // but in the order in which the caller passed them.
  const ModelRequest request = builder.build({}, {user("u")}, "sys", {namedTool("a"), namedTool("b"), namedTool("c")});
  ASSERT_EQ(request.tools.size(), 2u);
  EXPECT_EQ(request.tools[0].name(), "a");
  EXPECT_EQ(request.tools[1].name(), "c");
}

}  // namespace
}  // namespace velmor::agent::context_builder_test
