// Interactive transforms: tokens, the checks of an update, newest-values draining and close.
#include <velmor_native_bridge/session/interactive_transform.hpp>

#include <cmath>

#include "support/session_fixture.hpp"

namespace velmor::native_bridge {
namespace {

using testing::ScriptedAnswer;
using testing::watch;
using Strings = std::vector<std::string>;

// The other fields keep their defaults, which pass the checks, so a test sees just the effect of
// what it changes.
InteractiveTransformValues layer(const char* id, double x = 0) {
  InteractiveTransformValues v;
  v.layerId = id;
  v.x = x;
  return v;
}

// Each case changes one field of an otherwise valid layer, so the message can come from that field
// alone. The passing cases pin the limits from the inside: x at -1'000'000 is accepted, while
// 1'000'000.5 is refused.
TEST(InteractiveTransformChecks, EachRuleHasItsMessage) {
  struct Case {
    const char* name;
    void (*change)(InteractiveTransformValues&);
    const char* message;  // empty: passes
  } cases[] = {
      {"seven distortion values", [](auto& v) { v.distortion.pop_back(); }, "Invalid distortion"},
      {"crossed corners", [](auto& v) { v.distortion = {1, 0, -1, 0, 0, 0, 0, 0}; }, "Invalid distortion"},
      {"radii over a million", [](auto& v) { v.cornerRadii[2] = 1'000'001; }, "Invalid independent corner radii"},
      {"three radii", [](auto& v) { v.cornerRadii.pop_back(); }, "Invalid independent corner radii"},
      {"negative radius", [](auto& v) { v.cornerRadius = -1; }, "Invalid corner radius"},
      {"obscure key without its prefix", [](auto& v) { v.obscure["opacity"] = 1; }, "Invalid interactive obscuration"},
      {"obscure centre", [](auto& v) { v.obscure["obscure.center.x"] = 2.5; }, ""},
      {"mask key that does not parse", [](auto& v) { v.mask["mask.a"] = 1; }, "Invalid interactive mask"},
      {"infinite mask value", [](auto& v) { v.mask["mask.a.feather"] = INFINITY; }, "Invalid interactive mask"},
      {"mask feather", [](auto& v) { v.mask["mask.a.feather"] = 3; }, ""},
      {"zero scale", [](auto& v) { v.scale = 0; }, "Invalid interactive transform"},
      {"empty layer id", [](auto& v) { v.layerId.clear(); }, "Invalid interactive transform"},
      {"x just past a million", [](auto& v) { v.x = 1'000'000.5; }, "Invalid interactive transform"},
      {"x at minus a million", [](auto& v) { v.x = -1'000'000; }, ""},
  };
  for (const auto& c : cases) {
    InteractiveTransformValues v = layer("a");
    c.change(v);
    // Stays empty when nothing is thrown, which is how the cases with an empty expected message
    // pass. An exception of another type is not caught here and fails the test.
    std::string message;
    try {
      checkInteractiveTransform(v);
    } catch (const WireArgumentError& e) {
      message = e.message();
    }
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// The session id "7" becomes the first half of every token these tests expect, as in "7:1".
struct InteractiveTransforms : testing::SessionFixture {
  std::shared_ptr<NativeRuntimeSession> session = open("7");

  // Runs the begin to its end and hands back the transform, or null when the task gave no value.
  // The revision 12 travels as the string "12".
  std::shared_ptr<RuntimeInteractiveTransform> begin() {
    auto out = watch(session->beginInteractiveTransform(12));
    executor.runUntilIdle();
    return out->value ? *out->value : nullptr;
  }
};

// The two answers are used in order: the first begin fails, the second succeeds. The failed one
// has already used up "7:1", so the next transform gets "7:2" and no token is ever sent twice.
TEST_F(InteractiveTransforms, TokensCountEveryBeginAlsoAFailedOne) {
  plugin->script("beginInteractiveTransform",
                 {ScriptedAnswer::error({{"code", "failed"}}), ScriptedAnswer::value(nullptr)});
  auto failed = watch(session->beginInteractiveTransform(12));
  executor.runUntilIdle();
  EXPECT_EQ(failed->failure, "RuntimeException(platform/failed): failed");
  EXPECT_EQ(plugin->calls().back().request, (WireMap{{"contractVersion", 1},
                                                     {"sessionId", "7"},
                                                     {"token", "7:1"},
                                                     {"revision", "12"},
                                                     {"method", "beginInteractiveTransform"}}));
  auto transform = begin();
  ASSERT_TRUE(transform);
  EXPECT_EQ(transform->token(), "7:2");
}

// One update call is in flight at a time. While the first is held with a at 1, the updates b = 2
// and a = 3 pile up and leave together in a single second call.
TEST_F(InteractiveTransforms, CallsCarryTheNewestValuesOfEveryTouchedLayer) {
  auto transform = begin();
  plugin->script("updateInteractiveTransform", {ScriptedAnswer::hold()});
  Strings acknowledged;
  auto first = watch(transform->update(layer("a", 1), [&] { acknowledged.push_back("a1"); }));
  // Gets the first call sent and held before the next two updates arrive; otherwise there would be
  // nothing in flight for them to wait behind.
  executor.runUntilIdle();
  auto second = watch(transform->update(layer("b", 2), [&] { acknowledged.push_back("b"); }));
  auto third = watch(transform->update(layer("a", 3), [&] { acknowledged.push_back("a3"); }));
  executor.runUntilIdle();
  // Answers the call that carried a = 1, which acknowledges just that update and lets the second
  // call go out.
  plugin->release("updateInteractiveTransform", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  EXPECT_EQ(acknowledged, (Strings{"a1"}));
  // An update's task ends with the whole drain, not with its own call, so the first is still
  // pending although its callback has run.
  EXPECT_FALSE(first->done);
  plugin->release("updateInteractiveTransform", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  EXPECT_TRUE(first->done && second->done && third->done);
  // Callbacks of one call run layer by layer, in the order of its transforms: a3 comes before b
  // although b was requested earlier.
  EXPECT_EQ(acknowledged, (Strings{"a1", "a3", "b"}));
  const auto& last = plugin->calls().back().request;
  ASSERT_EQ(last["transforms"].size(), 2u);
  EXPECT_EQ(last["transforms"][0], interactiveTransformMap(layer("a", 3)));
  EXPECT_EQ(last["transforms"][1], interactiveTransformMap(layer("b", 2)));
  EXPECT_EQ(last["token"], "7:1");
}

// The default distortion is sent as null; a single non-zero value, here 0.25, is enough for all
// eight to be sent.
TEST(InteractiveTransformMapTest, AnUndistortedFrameSendsNoDistortion) {
  InteractiveTransformValues values{.layerId = "a"};
  EXPECT_TRUE(interactiveTransformMap(values)["distortion"].is_null());
  values.distortion = {0, 0, 0.25, 0, 0, 0, 0, 0};
  EXPECT_EQ(interactiveTransformMap(values)["distortion"], (WireMap{0, 0, 0.25, 0, 0, 0, 0, 0}));
}

// The end call goes out while the update is still unanswered, and the queued x = 5 is dropped.
TEST_F(InteractiveTransforms, CloseInFlightEndsAtOnceAndRunsNoCallback) {
  auto transform = begin();
  plugin->script("updateInteractiveTransform", {ScriptedAnswer::hold()});
  bool acknowledged = false;
  (void)transform->update(layer("a"), [&] { acknowledged = true; });
  executor.runUntilIdle();
  (void)transform->update(layer("a", 5));
  auto closed = watch(transform->close());
  executor.runUntilIdle();
  EXPECT_EQ(sent(), (Strings{"beginInteractiveTransform", "updateInteractiveTransform", "endInteractiveTransform"}));
  // The late answer arrives after the close: it must neither run the callback nor start another
  // call, so the count of sent calls stays at three.
  plugin->release("updateInteractiveTransform", ScriptedAnswer::value(nullptr));
  executor.runUntilIdle();
  EXPECT_TRUE(closed->done && closed->failure.empty());
  EXPECT_FALSE(acknowledged);
  EXPECT_EQ(sent().size(), 3u);
  // Closing is final for the transform: a further update fails by itself, with a plain message and
  // not the platform error of a closed session.
  auto refused = watch(transform->update(layer("a")));
  executor.runUntilIdle();
  EXPECT_EQ(refused->failure, "Transform is closed");
}

// With the session gone, an update fails with the session's own error, while closing the transform
// still succeeds. No endInteractiveTransform follows the session's close, so cleanup code may
// close both in this order.
TEST_F(InteractiveTransforms, ClosingAfterTheSessionClosedSendsNothing) {
  auto transform = begin();
  (void)session->close();
  executor.runUntilIdle();
  auto update = watch(transform->update(layer("a")));
  auto closed = watch(transform->close());
  executor.runUntilIdle();
  EXPECT_EQ(update->failure, "RuntimeException(platform/closed): Session is closed");
  EXPECT_TRUE(closed->done && closed->failure.empty());
  EXPECT_EQ(sent(), (Strings{"beginInteractiveTransform", "close"}));
}

}  // namespace
}  // namespace velmor::native_bridge
