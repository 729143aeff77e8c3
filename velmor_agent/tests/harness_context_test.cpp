/*
 * Tests how a message history is shaped into what the model gets: large tool results become stubs,
 * the latest valid plan joins the system text, and a limited set of tools is offered. Small
 * builders at the top create messages, tools and plans, including invalid ones, and the tests feed
 * them to HarnessContextBuilder. The runtime tools are then run through a fixture that holds a
 * session snapshot. A stub names the tool that pages through the omitted result, so the first and
 * last parts test two sides of one path.
 */
#include <gtest/gtest.h>

#include "support/agent_test_support.hpp"
#include <velmor_agent/context/harness_context_builder.hpp>
#include <velmor_agent/errors.hpp>
#include <velmor_async/manual_executor.hpp>

namespace velmor::agent::harness_context_test {
namespace {

AgentMessage user(const std::string& text) { return AgentMessage(MessageRole::user, text); }
AgentMessage callsMessage(std::vector<ToolCall> calls) {
  return AgentMessage(MessageFields{.role = MessageRole::assistant, .calls = std::move(calls)});
}
// The text is the whole ToolResult as JSON, which is why pointer paths in the paging test start at
// "/data". Without a resultId, the result is addressed by its call id.
AgentMessage toolMessage(const std::string& callId, const ToolResult& result,
                         std::optional<std::string> resultId = std::nullopt) {
  return AgentMessage(MessageFields{.role = MessageRole::tool,
                                    .text = compactJson(result.toJson()),
                                    .callId = callId,
                                    .resultId = std::move(resultId),
                                    .isError = result.isError()});
}
// Takes the text as it is, so a test controls its exact byte count.
AgentMessage rawToolMessage(const std::string& callId, std::string text) {
  return AgentMessage(MessageFields{.role = MessageRole::tool, .text = std::move(text), .callId = callId});
}

AgentTool namedTool(const std::string& name, const std::string& description = "") {
  return AgentTool(
      name, description, Json{{"type", "object"}},
      [](ToolCall, ToolContext) -> async::Task<ToolResult> { co_return ToolResult("", false); },
      [](const Json&) { return std::nullopt; });
}

// Does no checking, so the same helper can build plans that break the rules.
Json plan(std::vector<std::pair<std::string, std::string>> steps, std::string checkpoint = "cp") {
  Json list = Json::array();
  for (const auto& [step, status] : steps) list.push_back({{"step", step}, {"status", status}});
  return {{"steps", list}, {"checkpoint", checkpoint}};
}

// A history where update_plan recorded each plan in turn.
std::vector<AgentMessage> planHistory(const std::vector<Json>& plans) {
  std::vector<AgentMessage> history = {user("do it")};
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const std::string id = "p" + std::to_string(i);
    history.push_back(callsMessage({ToolCall(id, "update_plan", plans[i])}));
    // The result repeats the plan as its data and shares the call's id, which links the two
    // messages.
    history.push_back(toolMessage(id, ToolResult("Plan saved", false, plans[i])));
  }
  return history;
}

TEST(HarnessProjection, StubsResultsOverTwelveThousandBytes) {
  const HarnessContextBuilder builder;
  const std::string whole(12000, 'a');
  // One byte past the limit; the result of exactly 12000 bytes must come through unchanged.
  const std::string over(12001, 'a');
  const std::vector<AgentMessage> projected =
      builder.projectHistory({rawToolMessage("c1", whole), rawToolMessage("c2", over)});
  EXPECT_EQ(projected[0].text(), whole);
  const Json stub = Json::parse(projected[1].text());
  EXPECT_EQ(stub["omitted"], true);
  EXPECT_EQ(stub["readWith"], "read_tool_result");
  // The message has no resultId of its own, so the stub falls back to the call id.
  EXPECT_EQ(stub["resultId"], "c2");
  EXPECT_EQ(stub["bytes"], 12001);
  // The text is a run of letters and not a JSON object, so there are no field names to list.
  EXPECT_EQ(stub["fields"], Json::array());
  EXPECT_EQ(stub["preview"].get<std::string>().size(), 1000u);  // 3 per letter
  EXPECT_EQ(projected[1].callId(), "c2");

  // Escaping makes a quote cost more than a letter. 750 quotes at 4 each come to 3000, the same
  // total as 1000 letters at 3 each.
  const std::string quotes(13000, '"');
  EXPECT_EQ(
      Json::parse(builder.projectHistory({rawToolMessage("q", quotes)})[0].text())["preview"].get<std::string>().size(),
      750u);
  Json wide = Json::object();
  // 40 fields of 400 characters make over 16000 bytes, enough to be stubbed, while the stub lists
  // no more than 30 of the names.
  for (int i = 0; i < 40; ++i) wide["f" + std::to_string(i)] = std::string(400, 'x');
  const Json fields = Json::parse(builder.projectHistory({rawToolMessage("w", compactJson(wide))})[0].text())["fields"];
  EXPECT_EQ(fields.size(), 30u);
  EXPECT_EQ(fields[0], "f0");
}

TEST(HarnessPlan, ChecksEachRule) {
  std::vector<std::pair<std::string, std::string>> thirteen(13, {"s", "pending"});
  // The size cases sit just over the limits: 13 steps, a checkpoint of 2401 and a step of 241
  // characters. A blocked step needs a checkpoint that is more than spaces, because that is where
  // the reason is given.
  const struct {
    const char* name;
    Json plan;
    // No value means that the plan is accepted.
    std::optional<std::string> failure;
  } cases[] = {
      {"valid", plan({{"a", "in_progress"}, {"b", "pending"}}), std::nullopt},
      {"steps not a list", Json{{"steps", "x"}, {"checkpoint", ""}}, "Invalid plan size"},
      {"no steps", plan({}), "Invalid plan size"},
      {"thirteen steps", plan(thirteen), "Invalid plan size"},
      {"long checkpoint", plan({{"a", "pending"}}, std::string(2401, 'c')), "Invalid plan size"},
      {"blank step", plan({{"  ", "pending"}}), "Invalid plan step"},
      {"step of 241", plan({{std::string(241, 's'), "pending"}}), "Invalid plan step"},
      {"bad status", plan({{"a", "done"}}), "Invalid plan step"},
      {"extra member", Json{{"steps", {{{"step", "a"}, {"status", "pending"}, {"x", 1}}}}, {"checkpoint", ""}},
       "Invalid plan step"},
      {"two in progress", plan({{"a", "in_progress"}, {"b", "in_progress"}}), "Only one step can be in_progress"},
      {"blocked, blank checkpoint", plan({{"a", "blocked"}}, " "), "Explain the blocker in checkpoint"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkPlan(c.plan), c.failure) << c.name;
}

TEST(HarnessPlan, ANewerInvalidPlanHidesNoOlderValidOne) {
  const HarnessContextBuilder builder;
  const Json valid = plan({{"edit", "pending"}});
  // Invalid because two steps are in progress. It is recorded after the valid plan, so a search
  // that stopped at the newest plan would find nothing usable.
  const Json invalid = plan({{"a", "in_progress"}, {"b", "in_progress"}});
  const std::vector<AgentMessage> history = planHistory({valid, invalid});
  const std::string system = builder.prepareSystem("sys", history, std::nullopt);
  EXPECT_TRUE(system.starts_with("sys\n\nRuntime protocol: "));
  EXPECT_TRUE(
      system.ends_with("\nLatest durable agent plan (model-authored progress, not independent proof of completion): " +
                       compactJson(valid)));
  // The reminder also comes from the older valid plan, whose single step is still pending.
  EXPECT_EQ(builder.completionReminder(history), std::string(continuationNotice));

  // A finished plan needs no reminder. Neither does one with a blocked step, even with another
  // step pending, nor a history without a plan.
  EXPECT_EQ(builder.completionReminder(planHistory({plan({{"a", "completed"}})})), std::nullopt);
  EXPECT_EQ(builder.completionReminder(planHistory({plan({{"a", "blocked"}, {"b", "pending"}}, "waiting")})),
            std::nullopt);
  EXPECT_EQ(builder.completionReminder({user("x")}), std::nullopt);
}

TEST(HarnessToolSelection, RuntimeAndPinnedToolsTakeNoLoadedSlot) {
  const HarnessContextBuilder builder;
  std::vector<AgentTool> tools;
  std::vector<ToolCall> calls;
  // Fourteen tools are called in order, two more than the twelve loaded slots, so the oldest
  // calls, t0 and t1, lose their place.
  for (int i = 0; i < 14; ++i) {
    tools.push_back(namedTool("t" + std::to_string(i)));
    calls.emplace_back("c" + std::to_string(i), "t" + std::to_string(i), Json::object());
  }
  tools.push_back(namedTool("velmor_workspaces"));
  tools.push_back(namedTool("tool_search"));
  // Newest calls: t2..t13 (12 names), then runtime and pinned calls that must not push any out.
  std::vector<AgentMessage> history = {user("u"), callsMessage(calls)};
  // These are the newest calls. If they took slots, t2 and t3 would be pushed out as well.
  history.push_back(callsMessage(
      {ToolCall("r1", "tool_search", Json{{"query", "x"}}), ToolCall("r2", "velmor_workspaces", Json::object())}));
  std::vector<std::string> offered;
  for (const AgentTool& t : builder.selectTools(history, tools)) offered.push_back(t.name());
  std::vector<std::string> expected;
  for (int i = 2; i < 14; ++i) expected.push_back("t" + std::to_string(i));
  // The order is that of the `tools` list and not of the calls: the history calls tool_search
  // before velmor_workspaces.
  expected.push_back("velmor_workspaces");
  expected.push_back("tool_search");
  EXPECT_EQ(offered, expected);

  // A search result loads its tools for the next request.
  const std::vector<AgentMessage> searched = {
      user("u"), callsMessage({ToolCall("s", "tool_search", Json{{"query", "t0"}})}),
      toolMessage("s", ToolResult("Matching tools are now available", false,
                                  Json{{"tools", {"t0"}}, {"total", 1}, {"nextOffset", nullptr}}))};
  offered.clear();
  // The tool t0 itself was not called here; its name in the search result's data is enough to load
  // it. The last two are offered as well, although velmor_workspaces does not occur in this
  // history.
  for (const AgentTool& t : builder.selectTools(searched, tools)) offered.push_back(t.name());
  EXPECT_EQ(offered, (std::vector<std::string>{"t0", "velmor_workspaces", "tool_search"}));
}

class RuntimeToolsTest : public ::testing::Test {
 protected:
  RuntimeToolsTest() {
    corpus_ = {namedTool("timeline_split", "Split a clip at a time"), namedTool("timeline_trim", "Trim"),
               namedTool("split_audio", "split")};
    // The tools get a function and not a copy of the snapshot, so a later storeResults() is
    // visible to tools that already exist. It captures `this`, which ties the tools to the
    // lifetime of the fixture.
    tools_ = builder_.runtimeTools([this] { return snapshot_; }, corpus_);
  }
  const AgentTool& tool(const std::string& name) const {
    for (const AgentTool& t : tools_) {
      if (t.name() == name) return t;
    }
    throw std::runtime_error("no tool " + name);
  }
  ToolResult call(const std::string& name, Json arguments) {
    const AgentTool& t = tool(name);
    // Arguments are validated before the tool runs, and a refusal becomes an error result. Tests
    // can then compare the text without knowing which of the two steps rejected the call.
    if (const auto refusal = t.validate(arguments)) return ToolResult(*refusal, true);
    return testing::runTask(executor_, t.execute(ToolCall("x", name, std::move(arguments)), ToolContext{"op", {}}));
  }
  void storeResults(std::vector<AgentMessage> history) {
    // Replaces the whole snapshot, so results stored earlier are gone and do not add up.
    snapshot_ = SessionSnapshot(SnapshotFields{.id = "s", .history = std::move(history)});
  }

  async::ManualExecutor executor_;
  HarnessContextBuilder builder_;
  std::vector<AgentTool> corpus_;
  std::vector<AgentTool> tools_;
  SessionSnapshot snapshot_{SnapshotFields{.id = "s"}};
};

TEST_F(RuntimeToolsTest, AreTheThreeInOrderAndNeverTakenAsDone) {
  // Stops the test on a wrong count, since the lines below index the vector.
  ASSERT_EQ(tools_.size(), 3u);
  EXPECT_EQ(tools_[0].name(), "tool_search");
  EXPECT_EQ(tools_[1].name(), "read_tool_result");
  EXPECT_EQ(tools_[2].name(), "update_plan");
  EXPECT_EQ(tools_[0].inputSchema()->at("required"), Json::array({"query"}));
  const ToolRecovery recovery =
      testing::runTask(executor_, tools_[2].recover(ToolCall("x", "update_plan", Json::object()), ToolContext{}));
  // An interrupted call is reported as not started, so it is not mistaken for finished work.
  EXPECT_EQ(recovery.status, RecoveryStatus::notStarted);
  EXPECT_EQ(tools_[0].validate(Json{{"query", "a"}, {"extra", 1}}), "Unknown argument");
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_THROW(testing::runTask(executor_, tools_[2].execute(ToolCall("x", "update_plan", plan({{"a", "pending"}})),
                                                             ToolContext{"op", cancelled})),
               AgentCancelled);
  // The same plan succeeds with a token that was not cancelled, so the exception above came from
  // the cancellation and not from the plan.
  EXPECT_EQ(call("update_plan", plan({{"a", "pending"}})).text(), "Plan saved");
}

TEST_F(RuntimeToolsTest, SearchPutsAnExactNameFirst) {
  const ToolResult exact = call("tool_search", Json{{"query", "split_audio"}});
  EXPECT_EQ(exact.data()->at("tools"), Json::array({"split_audio"}));
  // Case and outer spaces do not matter. Two of the three tools match "split"; with a limit of 1,
  // the page holds one name and nextOffset 1 points at the other.
  const ToolResult split = call("tool_search", Json{{"query", " SPLIT "}, {"limit", 1}});
  EXPECT_EQ(split.text(), "Matching tools are now available");
  EXPECT_EQ(*split.data(), (Json{{"tools", {"split_audio"}}, {"total", 2}, {"nextOffset", 1}}));
  EXPECT_EQ(call("tool_search", Json{{"query", "  "}}).text(), "Supply nonempty query");
  EXPECT_EQ(call("tool_search", Json{{"query", "a"}, {"limit", 9}}).text(), "Invalid offset or limit");
}

TEST_F(RuntimeToolsTest, ReadToolResultPagesStoredResults) {
  Json big = Json::array();
  big.push_back(std::string(7000, 'x'));
  // The slash in "a/b" has to be written as "~1" in a JSON Pointer. Member order matters too:
  // skipping one field and taking two must give "text" and "big", leaving nextOffset 3 of 4.
  const Json value = {{"a/b", {1, 2, 3}}, {"text", std::string(2000, 'y')}, {"big", big}, {"n", 5}};
  // The result has its own id, "op-1", which the lookups use in place of the call id "c1".
  storeResults({user("u"), callsMessage({ToolCall("c1", "timeline_split", Json::object())}),
                toolMessage("c1", ToolResult("done", false, value), "op-1")});
  // Covers a page for each kind of value and the refusals. In an array of 3, index 3 is already
  // out of range. The 2000-character text stops at 1024 and continues from there. The
  // 7000-character item does not fit, so nextOffset stays 0 and the message names the path to read
  // instead.
  const struct {
    const char* name;
    Json arguments;
    const char* text;
    Json expected;  // the members of data checked
  } cases[] = {
      {"index", Json::object(), "Stored result index (oldest first)",
       Json{{"results", {{{"resultId", "op-1"}, {"tool", "timeline_split"}, {"isError", false}}}},
            {"total", 1},
            {"nextOffset", nullptr}}},
      {"unknown id", Json{{"resultId", "nope"}}, "Unknown resultId in this session", Json::object()},
      {"escaped member", Json{{"resultId", "op-1"}, {"path", "/data/a~1b"}}, "Stored result page",
       Json{{"kind", "array"}, {"items", {1, 2, 3}}, {"total", 3}, {"nextOffset", nullptr}}},
      {"index equal to the length", Json{{"resultId", "op-1"}, {"path", "/data/a~1b/3"}}, "Invalid JSON Pointer path",
       Json::object()},
      {"no leading slash", Json{{"resultId", "op-1"}, {"path", "data"}}, "Invalid JSON Pointer path", Json::object()},
      {"item over the page budget", Json{{"resultId", "op-1"}, {"path", "/data/big"}},
       "Item exceeds page budget; read its fields using path /data/big/0",
       Json{{"itemPath", "/data/big/0"}, {"nextOffset", 0}}},
      {"text page", Json{{"resultId", "op-1"}, {"path", "/data/text"}}, "Stored result page",
       Json{{"kind", "string"}, {"text", std::string(1024, 'y')}, {"total", 2000}, {"nextOffset", 1024}}},
      {"object fields", Json{{"resultId", "op-1"}, {"path", "/data"}, {"offset", 1}, {"limit", 2}},
       "Stored result page", Json{{"kind", "object"}, {"fields", {"text", "big"}}, {"total", 4}, {"nextOffset", 3}}},
      {"scalar", Json{{"resultId", "op-1"}, {"path", "/data/n"}}, "Stored result page",
       Json{{"value", 5}, {"nextOffset", nullptr}}},
      {"path not text", Json{{"resultId", "op-1"}, {"path", 3}}, "Supply resultId and optional JSON Pointer path",
       Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = call("read_tool_result", c.arguments);
    EXPECT_EQ(result.text(), c.text);
    // Checks the listed members and ignores others. With an empty `expected` the loop does not
    // run, so results without data are not dereferenced.
    for (const auto& [key, expected] : c.expected.items()) EXPECT_EQ(result.data()->at(key), expected) << key;
  }
}

}  // namespace
}  // namespace velmor::agent::harness_context_test
