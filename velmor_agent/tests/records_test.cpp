/*
 * Pins down the agent's stored records: what their constructors refuse, the JSON they write and
 * what reading that JSON back accepts. The tests build a record, turn it into JSON, read it back
 * and compare both the values and the dumped text, so a change in member order fails as well.
 * Tables of cases feed one check each and compare failure messages word for word. The last tests
 * put these records together in a session snapshot and change it through update, which must leave
 * the receiver as it was.
 */
#include <velmor_agent/model/records.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

#include <velmor_agent/errors.hpp>
#include <velmor_agent/session/session_snapshot.hpp>

namespace velmor::agent::records_test {
namespace {

// Turns success and failure into one string, so a table can hold "<no failure>" beside real
// messages. Only exceptions derived from std::exception are caught; anything else escapes to the
// test framework.
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

// Gives the raw fields and not a finished message, so that the checking constructor first runs
// inside failureOf. The id "c1" of the optional call matches the callId used in the table.
MessageFields fieldsOf(MessageRole role, std::optional<std::string> callId, bool withCall) {
  MessageFields fields;
  fields.role = role;
  fields.text = "t";
  fields.callId = std::move(callId);
  if (withCall) fields.calls.emplace_back("c1", "timeline_query", Json::object());
  return fields;
}

TEST(AgentMessageRecord, ConstructionInvariantsInOrder) {
  struct Case {
    const char* name;
    MessageRole role;
    std::optional<std::string> callId;
    bool withCall;
    const char* failure;
  };
  // Two rules are covered: a call ID is present exactly when the role is tool, and calls belong to
  // the assistant alone. The case "tool with calls and id" meets the first rule, so it reaches the
  // second and fails there.
  const Case cases[] = {
      {"tool without call id", MessageRole::tool, std::nullopt, false, "Tool results require a call ID"},
      {"user with call id", MessageRole::user, "c1", false, "Tool results require a call ID"},
      {"assistant with call id", MessageRole::assistant, "c1", false, "Tool results require a call ID"},
      {"user with calls", MessageRole::user, std::nullopt, true, "Only assistant messages contain calls"},
      {"tool with calls and id", MessageRole::tool, "c1", true, "Only assistant messages contain calls"},
      {"assistant plain", MessageRole::assistant, std::nullopt, false, "<no failure>"},
      {"assistant with calls", MessageRole::assistant, std::nullopt, true, "<no failure>"},
      {"tool with call id", MessageRole::tool, "c1", false, "<no failure>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { (void)AgentMessage(fieldsOf(c.role, c.callId, c.withCall)); }), c.failure) << c.name;
  }
}

TEST(AgentMessageRecord, UserMessageWritesTheFixedMembers) {
  // A missing callId is written as null, while usage, provider data and the runtime notice are
  // left out altogether when unset. Comparing the dump also fixes the member order.
  EXPECT_EQ(AgentMessage(MessageRole::user, "hi").toJson().dump(),
            R"({"role":"user","text":"hi","calls":[],"callId":null,"isError":false})");
}

TEST(AgentMessageRecord, ReadsOptionalMembersLeniently) {
  // The usage lacks two counts, runtimeNotice is a text and callId is absent, yet reading
  // succeeds: the usage is dropped, the notice reads as false and the provider data is an empty
  // object. Only a real true, as in the second message, sets the notice.
  const Json stored = Json::parse(
      R"({"usage":{"inputTokens":1},"role":"user","text":"x","calls":[],"runtimeNotice":"true","isError":false})");
  const AgentMessage message = AgentMessage::fromJson(stored);
  EXPECT_FALSE(message.runtimeNotice());
  EXPECT_FALSE(message.usage().has_value());
  EXPECT_TRUE(message.providerData()->empty());
  EXPECT_TRUE(AgentMessage::fromJson(
                  Json::parse(R"({"role":"user","text":"x","calls":[],"runtimeNotice":true,"isError":false})"))
                  .runtimeNotice());
}

TEST(AgentMessageRecord, FullMessageRoundTrips) {
  MessageFields fields;
  fields.role = MessageRole::assistant;
  fields.text = "done";
  fields.usage = TokenUsage{10, 5, 15, 3, 2};
  fields.calls.emplace_back("c1", "clip_move", Json{{"to", {1, 2}}});
  fields.providerData = Json{{"history", Json::array({1, "two"})}};
  const AgentMessage message(std::move(fields));
  const Json stored = message.toJson();
  // Usage comes ahead of role when it is present, so the order is part of the stored form.
  EXPECT_EQ(stored.begin().key(), "usage");
  const AgentMessage back = AgentMessage::fromJson(stored);
  EXPECT_EQ(back, message);
  // Equality compares values, while sameBodyAs asks whether two messages share one body. A message
  // rebuilt from JSON is equal but has a body of its own.
  EXPECT_FALSE(back.sameBodyAs(message));
  EXPECT_EQ(back.toJson().dump(), stored.dump());
}

TEST(TokenUsageRecord, ReadingKeepsWhatIsValid) {
  struct Case {
    const char* stored;
    std::optional<TokenUsage> expected;
  };
  // The first three counts are required: a negative, fractional or missing one gives no usage at
  // all. The two optional counts are dropped singly: 12 cached of 10 input tokens is too many,
  // whereas 10 of 10 and 5 reasoning of 5 output tokens are kept. The total is not checked against
  // the sum, so 10, 5 and 1 pass.
  const Case cases[] = {
      {R"({"inputTokens":10,"outputTokens":5,"totalTokens":15,"cachedInputTokens":12})",
       TokenUsage{10, 5, 15, std::nullopt, std::nullopt}},
      {R"({"inputTokens":10,"outputTokens":5,"totalTokens":15,"cachedInputTokens":10,"reasoningOutputTokens":5})",
       TokenUsage{10, 5, 15, 10, 5}},
      {R"({"inputTokens":10,"outputTokens":5,"totalTokens":1,"reasoningOutputTokens":"2"})",
       TokenUsage{10, 5, 1, std::nullopt, std::nullopt}},
      {R"({"inputTokens":-1,"outputTokens":5,"totalTokens":15})", std::nullopt},
      {R"({"inputTokens":1.5,"outputTokens":5,"totalTokens":15})", std::nullopt},
      {R"({"outputTokens":5,"totalTokens":15})", std::nullopt},
      {R"([10,5,15])", std::nullopt},
      {R"("usage")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenUsage::fromJson(Json::parse(c.stored)), c.expected) << c.stored;
  // An absent count is left out of the JSON but a count of 0 is written, so the two stay distinct
  // after storage.
  EXPECT_EQ(TokenUsage({1, 2, 3, std::nullopt, 0}).toJson().dump(),
            R"({"inputTokens":1,"outputTokens":2,"totalTokens":3,"reasoningOutputTokens":0})");
}

TEST(ToolRecords, IdentityAndRequiredMembers) {
  EXPECT_EQ(failureOf([] { (void)ToolCall("", "n", Json::object()); }), "Tool identity is empty");
  EXPECT_EQ(failureOf([] { (void)ToolCall("i", "", Json::object()); }), "Tool identity is empty");
  // The operation id is an ordinary string that happens to contain quotes and brackets, which must
  // come back unchanged through the JSON form.
  const CallRecord record{ToolCall("c1", "clip_move", Json{{"a", 1}}), "[\"s\",\"r\",\"c1\"]", CallStatus::finished,
                          ToolResult("ok", false, Json{{"n", 1}})};
  EXPECT_EQ(CallRecord::fromJson(record.toJson()), record);
  // With only a call and an operation id given, the status defaults to planned and the result is
  // written as an explicit null.
  const Json planned = CallRecord{ToolCall("c1", "n", Json::object()), "op"}.toJson();
  EXPECT_TRUE(planned["result"].is_null());
  EXPECT_EQ(planned["status"], "planned");
  Json badStatus = planned;
  badStatus["status"] = "done";
  EXPECT_THROW((void)CallRecord::fromJson(badStatus), AgentException);
  // The data member is missing here, and a result without it is refused; the next check shows that
  // call arguments must be an object, not an array.
  EXPECT_THROW((void)ToolResult::fromJson(Json{{"text", "x"}, {"isError", false}}), AgentException);
  EXPECT_THROW((void)ToolCall::fromJson(Json{{"id", "x"}, {"name", "n"}, {"arguments", Json::array()}}),
               AgentException);
}

TEST(FreezeJson, RefusesNonFiniteAndCopiesDeeply) {
  Json withNan = Json::array({1, std::nan("")});
  // Written as try and catch because EXPECT_THROW would not give access to the message and the
  // argument name. ADD_FAILURE records the failure without throwing, so it cannot land in the
  // catch block.
  try {
    (void)freezeJson(withNan);
    ADD_FAILURE() << "NaN accepted";
  } catch (const AgentException& e) {
    EXPECT_STREQ(e.what(), "Expected finite JSON data");
    EXPECT_EQ(e.argument(), "value");
  }
  // The infinity sits two objects deep, so a check of the top level alone would miss it.
  EXPECT_THROW((void)freezeJson(Json{{"a", {{"b", std::numeric_limits<double>::infinity()}}}}), AgentException);

  Json source = Json{{"list", Json::array({7, Json{{"inner", nullptr}}})}};
  const FrozenJson frozen = freezeJson(source);
  // Changes the innermost value of the source after freezing; the frozen dump must still show null
  // there, which a shallow copy would not guarantee.
  source["list"][1]["inner"] = 3;
  EXPECT_EQ(frozen->dump(), R"({"list":[7,{"inner":null}]})");
  // Checked at compile time: dereferencing and then indexing both yield const references, so no
  // level offers a way to write.
  static_assert(std::is_same_v<decltype(*frozen), const Json&>, "frozen values are read-only at every level");
  static_assert(std::is_same_v<decltype((*frozen)["list"][1]), const Json&>);
}

// Fills the snapshot with values unlike the defaults, such as maxTurns 7 instead of 20 and status
// failed instead of completed, so a member lost in storage shows up as a difference. The
// designated initializers must follow the declaration order of SnapshotFields.
SessionSnapshot fullSnapshot() {
  MessageFields tool;
  tool.role = MessageRole::tool;
  tool.text = R"({"text":"ok","isError":false,"data":{}})";
  tool.callId = "c1";
  tool.resultId = "op1";
  tool.isError = true;
  MessageFields assistant;
  assistant.role = MessageRole::assistant;
  assistant.text = "calling";
  assistant.calls.emplace_back("c1", "clip_move", Json{{"x", 1}});
  return SessionSnapshot(SnapshotFields{
      .id = "s1",
      .revision = 4,
      .sequence = 9,
      .runId = "r1",
      .parentSessionId = "p1",
      .parentRunId = "pr1",
      .runStart = 1,
      .depth = 2,
      .status = RunStatus::failed,
      .turns = 3,
      .stopRequested = true,
      .maxTurns = 7,
      .system = "be brief",
      .memoryScope = "project",
      .skillIds = {"a", "b"},
      .history = {AgentMessage(MessageRole::user, "hi"), AgentMessage(std::move(assistant)),
                  AgentMessage(std::move(tool))},
      .pending = {CallRecord{ToolCall("c2", "n", Json::object()), "op2", CallStatus::started, std::nullopt}},
      .queued = {"later"},
      .error = "boom",
      .failure = RunFailure::connection,
      .summaries = {ContextSummary{"sum", 2, "model-summary"}},
      .childSessionIds = {"k1"},
      .delegatedTurns = 5,
      .completionEvidence = Json{{"runId", "r1"}, {"result", {{"text", "ok"}, {"isError", false}, {"data", {}}}}},
  });
}

TEST(SessionSnapshotRecord, EveryFieldSurvivesTheStoredForm) {
  const SessionSnapshot full = fullSnapshot();
  const Json stored = full.toJson();
  EXPECT_EQ(stored.begin().key(), "version");
  // Ties the number of written members to the declared constant, so adding a member to one without
  // the other fails here.
  EXPECT_EQ(stored.size(), SessionSnapshot::kMemberCount);
  const SessionSnapshot back = SessionSnapshot::fromJson(stored);
  EXPECT_EQ(back, full);
  EXPECT_EQ(back.toJson().dump(), stored.dump());

  // The opposite extreme: only the id is set, so absent optionals must come back absent and the
  // defaults, completed and 20 turns, must survive.
  const SessionSnapshot empty(SnapshotFields{.id = "s2"});
  const SessionSnapshot emptyBack = SessionSnapshot::fromJson(empty.toJson());
  EXPECT_EQ(emptyBack, empty);
  EXPECT_FALSE(emptyBack.runId().has_value());
  EXPECT_FALSE(emptyBack.failure().has_value());
  EXPECT_FALSE(emptyBack.completionEvidence().has_value());
  EXPECT_EQ(emptyBack.status(), RunStatus::completed);
  EXPECT_EQ(emptyBack.maxTurns(), 20);
}

TEST(SessionSnapshotRecord, ReadingVersionsAndLenientKeys) {
  Json stored = SessionSnapshot(SnapshotFields{.id = "s1"}).toJson();
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* failure;
  };
  // The version is compared as a number, so 1.0 passes, while revision demands an integer type and
  // refuses 1.0. A missing stopRequested or evidence of the wrong type is tolerated, but a missing
  // turns is not. The last case breaks two members at once, and the message about queued shows
  // that it is read before history.
  const Case cases[] = {
      {"version 2", [](Json& j) { j["version"] = 2; }, "Unsupported snapshot version"},
      {"version text", [](Json& j) { j["version"] = "1"; }, "Unsupported snapshot version"},
      {"no version", [](Json& j) { j.erase("version"); }, "Unsupported snapshot version"},
      {"version 1.0", [](Json& j) { j["version"] = 1.0; }, "<no failure>"},
      {"no stopRequested", [](Json& j) { j.erase("stopRequested"); }, "<no failure>"},
      {"null failure", [](Json& j) { j["failure"] = nullptr; }, "<no failure>"},
      {"evidence not an object", [](Json& j) { j["completionEvidence"] = Json::array(); }, "<no failure>"},
      {"unknown status", [](Json& j) { j["status"] = "sleeping"; }, "Unknown status \"sleeping\""},
      {"unknown failure", [](Json& j) { j["failure"] = "tired"; }, "Unknown failure \"tired\""},
      {"revision real", [](Json& j) { j["revision"] = 1.0; }, "revision must be an integer"},
      {"missing turns", [](Json& j) { j.erase("turns"); }, "Missing key \"turns\""},
      {"queued before history",
       [](Json& j) {
         j["queued"] = {1};
         j["history"] = 3;
       },
       "queued must be a text"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, otherwise the damage of earlier cases would add up.
    Json copy = stored;
    c.change(copy);
    EXPECT_EQ(failureOf([&] { (void)SessionSnapshot::fromJson(copy); }), c.failure) << c.name;
  }
  // The table only proves that reading succeeds without this key; here the value it falls back to
  // is checked.
  Json noStop = stored;
  noStop.erase("stopRequested");
  EXPECT_FALSE(SessionSnapshot::fromJson(noStop).stopRequested());
}

TEST(SessionSnapshotUpdate, ChecksChangesAndLeavesTheReceiver) {
  const SessionSnapshot before = fullSnapshot();
  const Json storedBefore = before.toJson();
  // The revision is valid and the status is not, so the whole update must fail and no part of it
  // may reach the receiver, as the dump below confirms.
  EXPECT_THROW((void)before.update(Json{{"revision", 5}, {"status", "sleeping"}}), AgentException);
  EXPECT_THROW((void)before.update(Json{{"version", 2}}), AgentException);
  EXPECT_THROW((void)before.update(Json{{"history", Json::array({{{"role", "tool"}}})}}), AgentException);
  EXPECT_EQ(before.toJson().dump(), storedBefore.dump());

  // A null clears an optional member, whereas a member not named in the changes keeps its value.
  const SessionSnapshot after = before.update(Json{{"status", "running"}, {"error", nullptr}, {"revision", 5}});
  EXPECT_EQ(after.status(), RunStatus::running);
  EXPECT_FALSE(after.error().has_value());
  EXPECT_EQ(after.revision(), 5);
  EXPECT_EQ(before.status(), RunStatus::failed);
  // Unchanged members stay the same values, not copies.
  EXPECT_EQ(&after.history(), &before.history());
  EXPECT_TRUE(after.compareMember(16, before).equal);

  std::vector<AgentMessage> longer = before.history();
  longer.emplace_back(MessageRole::user, "more");
  // Takes the history as typed messages beside the JSON changes, so the three earlier messages
  // need not go through JSON and keep their bodies, as the check on the first one shows.
  const SessionSnapshot appended = before.update(SnapshotChanges(Json{{"revision", 5}}).history(longer));
  EXPECT_EQ(appended.history().size(), 4u);
  EXPECT_TRUE(appended.history()[0].sameBodyAs(before.history()[0]));
  // The same as reading the whole stored form with the change put over it.
  Json whole = storedBefore;
  whole["revision"] = 5;
  whole["history"].push_back(AgentMessage(MessageRole::user, "more").toJson());
  EXPECT_EQ(appended, SessionSnapshot::fromJson(whole));
}

}  // namespace
}  // namespace velmor::agent::records_test
