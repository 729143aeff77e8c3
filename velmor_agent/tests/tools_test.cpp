/*
 * Checks how tool schemas and arguments treat null, what an AgentTool declares and rejects, and
 * how a CancellationToken signals. The schema tests cover two halves of one agreement: the
 * projection offers null to the model for optional properties, and normalization later removes
 * those nulls so that they read as omitted. Both halves leave alone a null that the original
 * schema already admits. The tests need no run or model, and only the cancellation test uses an
 * executor.
 */
#include <gtest/gtest.h>

#include <velmor_agent/errors.hpp>
#include <velmor_agent/run/cancellation_token.hpp>
#include <velmor_agent/tools/agent_tool.hpp>
#include <velmor_async/manual_executor.hpp>

namespace velmor::agent {
namespace {

TEST(ModelToolSchema, OffersNullForOptionalProperties) {
  const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "name": {"type": "string", "description": "Clip name."},
      "bare": {"type": "integer"},
      "maybe": {"type": ["string", "null"]},
      "free": {"description": "Anything."},
      "id": {"type": "string"},
      "items": {"type": "array", "items": {"type": "object",
                 "properties": {"gain": {"type": "number"}}, "required": []}}
    },
    "required": ["id"],
    "additionalProperties": false
  })");
  const Json projected = modelToolSchema(schema);
  const Json& p = projected["properties"];
  // Comparing the dumped text also fixes the key order, which comparing Json values might not.
  EXPECT_EQ(
      p["name"].dump(),
      R"({"description":"Clip name. Optional: omit or use null for the default.","anyOf":[{"type":"string","description":"Clip name."},{"type":"null"}]})");
  // With no description of its own, the property gets just the suffix, whose leading space stays.
  EXPECT_EQ(p["bare"]["description"], " Optional: omit or use null for the default.");
  // These three stay as they were for different reasons: "maybe" already lists null, "free" has no
  // type and so takes anything, and "id" is required.
  EXPECT_EQ(p["maybe"], schema["properties"]["maybe"]);
  EXPECT_EQ(p["free"], schema["properties"]["free"]);
  EXPECT_EQ(p["id"], schema["properties"]["id"]);
  // The projection goes into array items: "items" is optional and wrapped, so its own schema is
  // anyOf[0], and "gain" inside it is wrapped again because that inner required list is empty.
  EXPECT_EQ(p["items"]["anyOf"][0]["items"]["properties"]["gain"]["anyOf"][1], Json({{"type", "null"}}));
  EXPECT_FALSE(projected["additionalProperties"].get<bool>());
  // Keys keep their order.
  EXPECT_EQ(projected.begin().key(), "type");
  EXPECT_EQ(p.begin().key(), "name");
}

TEST(ModelToolSchema, NullAdmissionRules) {
  struct Case {
    const char* property;
    bool offeredUnchanged;
  };
  // A property is left unwrapped if it already admits null. Every allOf branch has to admit it, so
  // null with {} passes but null with string does not; for anyOf and oneOf one admitting branch is
  // enough. A schema without any constraint admits null.
  const Case cases[] = {
      {R"({"const": null})", true},
      {R"({"const": 3})", false},
      {R"({"allOf": [{"type": "null"}, {}]})", true},
      {R"({"allOf": [{"type": "null"}, {"type": "string"}]})", false},
      {R"({"enum": ["a", null]})", true},
      {R"({"enum": ["a"]})", false},
      {R"({"enum": ["a"], "type": "string"})", false},
      {R"({"type": "null"})", true},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", true},
      {R"({"oneOf": [{"type": "string"}]})", false},
      {R"({"oneOf": [{"description": "untyped"}]})", true},
      {R"({"description": "untyped"})", true},
      {R"({"type": "string", "oneOf": [{"type": "string"}]})", false},
  };
  for (const Case& c : cases) {
    const Json property = Json::parse(c.property);
    // The wrapper has no required list, so "p" is optional. Comparing with the projection of the
    // property alone, not with its raw text, isolates the one question of whether null was added
    // around it.
    const Json projected = modelToolSchema(Json{{"properties", {{"p", property}}}});
    EXPECT_EQ(projected["properties"]["p"] == modelToolSchema(property), c.offeredUnchanged) << c.property;
  }
}

TEST(NormalizeToolArguments, DropsOnlyOptionalNulls) {
  const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "label": {"type": "string"},
      "id": {"type": "string"},
      "note": {"type": ["string", "null"]},
      "place": {"type": "object", "properties": {"lane": {"type": "integer"}, "x": {"type": "number"}},
                "required": ["x"]},
      "clips": {"type": "array", "items": {"type": "object", "properties": {"gain": {"type": "number"}}}}
    },
    "required": ["id"]
  })");
  // Only "label", "lane" and the first "gain" go: they are optional and their schemas refuse null.
  // "id" and "x" stay because they are required, "other" because the schema does not declare it,
  // and "note" because null is a real value there. The 5 in "clips" is not an object and passes
  // through.
  const Json arguments = Json::parse(R"({
    "label": null, "id": null, "other": null, "note": null,
    "place": {"lane": null, "x": null},
    "clips": [{"gain": null}, {"gain": 2}, 5]
  })");
  EXPECT_EQ(normalizeToolArguments(arguments, schema).dump(),
            R"({"id":null,"other":null,"note":null,"place":{"x":null},"clips":[{},{"gain":2},5]})");
}

TEST(AgentToolRecord, DeclarationAndChecks) {
  const AgentTool tool(
      "clip_move", "Moves a clip.", Json{{"type", "object"}, {"properties", {{"to", {{"type", "integer"}}}}}},
      [](ToolCall, ToolContext) -> async::Task<ToolResult> { co_return ToolResult("ok", false); },
      [](const Json&) { return std::optional<std::string>(); });
  // The declaration carries the projected schema, not the one given to the constructor, so the
  // optional "to" offers null.
  EXPECT_EQ(tool.declaration()["parameters"]["properties"]["to"]["anyOf"][1], Json({{"type", "null"}}));
  EXPECT_EQ(tool.declaration().begin().key(), "name");
  EXPECT_FALSE(tool.canRecover());
  const auto noop = [](ToolCall, ToolContext) -> async::Task<ToolResult> { co_return ToolResult("", false); };
  EXPECT_THROW(AgentTool("", "d", Json::object(), noop, {}), AgentException);
  // NaN has no JSON representation, so a schema holding it is refused at construction instead of
  // failing later when it is sent.
  EXPECT_THROW(AgentTool("n", "d", Json{{"x", std::nan("")}}, noop, {}), AgentException);
}

TEST(CancellationTokenSignal, CompletesOnce) {
  async::ManualExecutor executor;
  CancellationToken token;
  EXPECT_NO_THROW(token.throwIfCancelled());
  int resumed = 0;
  // The waiter holds its own copy of the token, made before cancel(), so its resumption shows that
  // copies share one state. The counter is a reference and has to outlive the coroutine.
  auto waiter = [](CancellationToken t, int& count) -> async::Task<void> {
    co_await t.whenCancelled();
    ++count;
  }(token, resumed);
  EXPECT_FALSE(waiter.done());
  token.cancel();
  // Cancelling again must neither fail nor resume the waiter twice; the count of 1 below checks
  // this.
  token.cancel();
  // The checks come after the executor has run, so they hold even if the waiter's resumption is
  // posted rather than run inside cancel().
  executor.runUntilIdle();
  EXPECT_TRUE(waiter.done());
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(token.isCancelled());
  EXPECT_THROW(token.throwIfCancelled(), AgentCancelled);
  CancellationToken copy = token;
  EXPECT_TRUE(copy.isCancelled());
}

}  // namespace
}  // namespace velmor::agent
