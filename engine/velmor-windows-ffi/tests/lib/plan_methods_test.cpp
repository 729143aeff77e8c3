/*
 * Follows playback plans through `load`, `applySnapshot` and `applyPatch`, and checks how each one
 * moves the session's revision. A plan is decoded, checked against the session's state and
 * revision, and handed to the canvas, and it counts as installed only if all of that succeeds. The
 * tests therefore compare three things: the reply, the plan held by the native session, and the
 * plans the recording canvas received. Steps run in order on one session, since each depends on
 * the revision left by the one before.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/session_fixture.hpp"

namespace velmor::ffi {
namespace {

using nlohmann::json;
using testing::layer_json;
using testing::plan_json;
using testing::request_for;
using testing::SessionFixture;

// Adds one layer "n<revision>".
json patch_json(std::uint64_t base, std::uint64_t revision) {
  // Revisions travel as decimal text, which keeps the full unsigned 64-bit range exact.
  return {{"baseRevision", std::to_string(base)},
          {"revision", std::to_string(revision)},
          {"upsertedVisualLayers", json::array({layer_json("n" + std::to_string(revision), 4)})}};
}

// `load` and `applySnapshot` carry the same plan document but treat its revision differently: a
// load gives the plan a new number, a snapshot keeps the number it came with.
json load(const json& plan) { return request_for("load", {{"plan", plan}}); }
json snapshot(const json& plan) { return request_for("applySnapshot", {{"plan", plan}}); }
json patch(std::uint64_t base, std::uint64_t revision) {
  return request_for("applyPatch", {{"patch", patch_json(base, revision)}});
}

json value(const json& reply) { return {{"value", reply}}; }

// Builds the complete error object, so a comparison also fails if the domain, the details or the
// retryable flag change, not just the message.
json playback_error(const std::string& code, const std::string& message, bool retryable = false) {
  return {{"error",
           {{"code", code},
            {"domain", "playback"},
            {"message", message},
            {"platformDetails", json::object()},
            {"retryable", retryable}}}};
}

// A snapshot has no base of its own, so its refusal repeats the proposed revision as the base:
// snapshot 3 on revision 7 reads "current 7, base 3, proposed 3".
json stale(std::uint64_t current, std::uint64_t base, std::uint64_t proposed) {
  return playback_error("staleRevision", "stale playback revision: current " + std::to_string(current) + ", base " +
                                             std::to_string(base) + ", proposed " + std::to_string(proposed));
}

// One request and the exact reply it must get. A list of steps is a sequence, so moving a step
// changes what the later ones should answer.
struct Step {
  json request;
  json reply;
};

// Gives each test a fresh session with no plan installed. `canvas()` shows what was passed on for
// drawing and `native()` shows what the session kept, so a test can tell a plan that was offered
// from one that was installed.
class PlanMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override { id = fixture.registry.create(); }
  json ask(const json& request) const { return fixture.ask(id, request); }
  testing::RecordingCanvas& canvas() const { return *fixture.canvases.at(0); }
  void run(const std::vector<Step>& steps) const {
    for (const auto& [request, reply] : steps) EXPECT_EQ(ask(request), reply) << request.dump();
  }
  // The lock is held only until this returns, so use the reference between requests and not while
  // one is running. The session must still be in the registry, because the lookup result is
  // dereferenced unchecked.
  NativeSession& native() const {
    auto entry = *fixture.registry.find(id);
    return **entry->session.lock();
  }

  SessionFixture fixture;
  std::uint64_t id = 0;
};

// The plan's own revision, 42, is ignored: the first load becomes 1 and the same plan loaded again
// becomes 2. The canvas must receive the plan already renumbered, equal to the one the session
// keeps.
TEST_F(PlanMethodsTest, LoadNumbersEachPlanAfterTheInstalledOne) {
  run({
      {request_for("revision"), value(nullptr)},
      {load(plan_json("42")), value("1")},
      {request_for("revision"), value("1")},
      {load(plan_json("42")), value("2")},
      {request_for("revision"), value("2")},
  });
  ASSERT_EQ(canvas().received_plans.size(), 2U);
  EXPECT_EQ(canvas().received_plans[1].revision, 2U);
  EXPECT_EQ(native().installed_plan, canvas().received_plans[1]);
}

// A patch needs an installed plan, a base equal to the current revision and a proposed revision
// above it. On revision 3, (1, 4) fails by its base and (3, 3) by not moving forward. Without a
// plan the current revision is reported as 0, and even a patch with base 0 is refused.
TEST_F(PlanMethodsTest, PatchesMoveTheRevisionOnAndStaleOnesAreRefused) {
  run({
      {patch(0, 1), stale(0, 0, 1)},
      {load(plan_json("1")), value("1")},
      {patch(1, 2), value("2")},
      {patch(2, 3), value("3")},
      {patch(1, 4), stale(3, 1, 4)},
      {patch(3, 3), stale(3, 3, 3)},
      {request_for("revision"), value("3")},
  });
  const auto& installed = native().installed_plan;
  ASSERT_TRUE(installed.has_value());
  // The loaded plan's layer plus n2 and n3. The refused patch to revision 4 must not leave its
  // layer behind.
  ASSERT_EQ(installed->visual_layers.size(), 3U);
  EXPECT_EQ(installed->visual_layers[2].id, "n3");
  EXPECT_EQ(canvas().received_plans.back(), *installed);
}

// The current revision may be sent again only with identical content; revision 7 with a changed
// opacity is stale, as is the lower 3. A load then continues from the snapshot's number, so after
// 8 it gives 9.
TEST_F(PlanMethodsTest, SnapshotsKeepTheirRevision) {
  auto changed = plan_json("7");
  changed["visualLayers"][0]["opacity"] = 0.5;
  run({
      {snapshot(plan_json("7")), value("7")},
      {snapshot(plan_json("7")), value("7")},
      {snapshot(changed), stale(7, 7, 7)},
      {snapshot(plan_json("3")), stale(7, 3, 3)},
      {snapshot(plan_json("8")), value("8")},
      {load(plan_json("1")), value("9")},
  });
  // The four are 7, 7 again, 8 and 9; the two stale snapshots never got this far.
  EXPECT_EQ(canvas().received_plans.size(), 4U) << "the same plan again reaches the canvas again";
}

TEST_F(PlanMethodsTest, EveryRefusalLeavesThePlanAndRevisionAsTheyWere) {
  auto half_tone_mapping = plan_json("5");
  half_tone_mapping["toneMapping"] = {{"mode", "headroom"}};
  auto duplicate = plan_json("5");
  duplicate["visualLayers"].push_back(layer_json("v1", 4));
  auto bad_patch = patch_json(1, 2);
  bad_patch["toneMapping"] = {{"mode", "headroom"}};
  // The detail text "reason=deviceRemoved" must come out as an object with the key "reason", and
  // code and retryable flag must pass through unchanged.
  const RuntimeError lost{"Canvas device lost", "reason=deviceRemoved", true, playback_contract::ErrorCode::deviceLost};
  const json lost_reply = {{"error",
                            {{"code", "deviceLost"},
                             {"domain", "playback"},
                             {"message", "Canvas device lost"},
                             {"platformDetails", {{"reason", "deviceRemoved"}}},
                             {"retryable", true}}}};
  // Decoding errors belong to the "platform" domain. The duplicate layer ID decodes well and fails
  // later, when the plan is checked, so that error is in the "playback" domain.
  const json undecodable = {{"error",
                             {{"code", "malformedData"},
                              {"domain", "platform"},
                              {"message", "toneMapping: missing field `source`"},
                              {"platformDetails", json::object()},
                              {"retryable", false}}}};
  struct Case {
    const char* name;
    json request;
    bool canvas_refuses;
    json reply;
  };
  const std::vector<Case> cases = {
      {"undecodable plan", load(half_tone_mapping), false, undecodable},
      {"undecodable snapshot", snapshot(half_tone_mapping), false, undecodable},
      {"undecodable patch", request_for("applyPatch", {{"patch", bad_patch}}), false, undecodable},
      {"invalid plan", load(duplicate), false, playback_error("malformedData", "duplicate playback identity: v1")},
      {"canvas refuses a load", load(plan_json("5")), true, lost_reply},
      {"canvas refuses a snapshot", snapshot(plan_json("5")), true, lost_reply},
      {"canvas refuses a patch", patch(1, 2), true, lost_reply},
  };
  // Starts at revision 1 so that `patch(1, 2)` is valid in itself and can fail only because the
  // canvas refuses it.
  ASSERT_EQ(ask(load(plan_json("1"))), value("1"));
  // A copy, not a reference; a reference would follow the change and compare the plan with itself.
  const auto before = native().installed_plan;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.canvas_refuses) canvas().plan_refusal = lost;
    EXPECT_EQ(ask(c.request), c.reply);
    // Lifted after each case so that the refusal cannot leak into the next one or into the final
    // patch.
    canvas().plan_refusal.reset();
    EXPECT_EQ(ask(request_for("revision")), value("1"));
    EXPECT_EQ(native().installed_plan, before);
  }
  // The same patch was refused by the canvas above, so this also shows that a failed attempt does
  // not use up its revision number.
  EXPECT_EQ(ask(patch(1, 2)), value("2")) << "the session stays usable";
}

TEST_F(PlanMethodsTest, AClosedSessionRefusesPlansAfterDecodingThem) {
  ASSERT_EQ(ask(load(plan_json("1"))), value("1"));
  // Set directly on the native session. The snapshot and patch below would be valid on revision 1,
  // so the closed flag is the only reason left to refuse them.
  native().closed = true;
  const auto closed = playback_error("closed", "Playback session is closed");
  auto undecodable = plan_json("1");
  undecodable["toneMapping"] = {{"mode", "headroom"}};
  run({
      {load(plan_json("1")), closed},
      {snapshot(plan_json("9")), closed},
      {patch(1, 2), closed},
      {request_for("revision"), value("1")},
  });
  // Decoding comes before the closed check, so a plan that cannot be decoded gets the decoding
  // error even here.
  EXPECT_EQ(ask(load(undecodable))["error"]["message"], "toneMapping: missing field `source`");
  EXPECT_EQ(canvas().received_plans.size(), 1U);
}

// A snapshot keeps its number, so it reaches the highest 64-bit value in one step. The next load
// would need that value plus one, which would wrap round to 0, so it must be refused, with the
// revision unchanged and nothing more sent to the canvas.
TEST_F(PlanMethodsTest, LoadRefusesToPassTheLastRevision) {
  const auto last = std::to_string(std::numeric_limits<std::uint64_t>::max());
  run({
      {snapshot(plan_json(last)), value(last)},
      {load(plan_json("1")), playback_error("resourceExhausted", "Revision exhausted")},
      {request_for("revision"), value(last)},
  });
  EXPECT_EQ(canvas().received_plans.size(), 1U);
}

}  // namespace
}  // namespace velmor::ffi
