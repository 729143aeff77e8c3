/*
 * Tests the begin, update, end and prepare requests of interactive transforms, from the JSON
 * request down to the canvas. The client picks a token, and the session maps it to an engine token
 * of its own, which is the one the canvas sees. A token must be begun before it can be updated,
 * and ending it frees the name for another begin. The scripted canvas records what reaches it, so
 * the tests can tell a request refused early from one the canvas refused.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/session_fixture.hpp"
#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/lib/session_methods.hpp>

namespace velmor::ffi::interactive_methods_test {
namespace {

using nlohmann::json;
using testing::platform_error;
using testing::request_for;
using testing::SessionFixture;
using testing::time_json;

// The reply to a request that succeeds with nothing to return: a value member that is present and
// null.
const json kOk = {{"value", nullptr}};

json begin(const std::string& token, json time = nullptr) {
  json members = {{"token", token}, {"revision", "1"}};
  // A null time is left out of the request altogether, so a test that needs an explicit null must
  // build its request by hand.
  if (!time.is_null()) members["time"] = std::move(time);
  return request_for("beginInteractiveTransform", members);
}
json end(const std::string& token) { return request_for("endInteractiveTransform", {{"token", token}}); }
json update(const std::string& token, json transforms) {
  return request_for("updateInteractiveTransform", {{"token", token}, {"transforms", std::move(transforms)}});
}

const json kTransform = {{"layerId", "v1"}, {"x", 0}, {"y", 0}, {"scale", 1}, {"rotation", 0}};

using InteractiveMethodsTest = testing::SessionTest;

TEST_F(InteractiveMethodsTest, EngineTokensCountUpAndAreNeverReused) {
  EXPECT_EQ(ask(begin("A")), kOk);
  EXPECT_EQ(canvas().begun_tokens, std::vector<std::string>{"interactive-1"});

  // The duplicate is caught before a number is taken, which is why the next successful begin gets
  // interactive-2 and not interactive-3.
  EXPECT_EQ(ask(begin("A")), platform_error("invalidArgument", "Transform token is already active"));
  EXPECT_EQ(canvas().begun_tokens.size(), 1U) << "the canvas is not asked again";

  EXPECT_EQ(ask(update("A", json::array({kTransform}))), kOk);
  EXPECT_EQ(canvas().updated_tokens, std::vector<std::string>{"interactive-1"});

  EXPECT_EQ(ask(end("A")), kOk);
  EXPECT_EQ(ask(end("A")), kOk);
  EXPECT_EQ(canvas().ended_tokens, std::vector<std::string>{"interactive-1"}) << "the second end reaches nobody";

  EXPECT_EQ(ask(begin("A")), kOk);
  EXPECT_EQ(canvas().begun_tokens.back(), "interactive-2") << "the counter did not move on the refused begin";

  // A refused begin uses its number and registers nothing.
  canvas().begin_refusal = RuntimeError{.message = "Interactive frame is not ready",
                                        .detail = {},
                                        .retryable = false,
                                        .code = ErrorCode::invalidArgument};
  const auto refused = ask(begin("B"));
  EXPECT_EQ(refused["error"]["message"], "Interactive frame is not ready");
  EXPECT_EQ(refused["error"]["domain"], "playback");
  canvas().begin_refusal.reset();
  // B was refused by the canvas after taking interactive-3, so its token is unknown here and C
  // gets interactive-4.
  EXPECT_EQ(ask(update("B", json::array())), platform_error("invalidArgument", "Unknown transform token"));
  EXPECT_EQ(ask(begin("C")), kOk);
  EXPECT_EQ(canvas().begun_tokens,
            (std::vector<std::string>{"interactive-1", "interactive-2", "interactive-3", "interactive-4"}));

  // A new session counts from 1 again.
  const auto other = fixture.registry.create();
  // Client tokens belong to their session: A is still active in the first one and can be begun
  // here too.
  EXPECT_EQ(fixture.ask(other, begin("A")), kOk);
  EXPECT_EQ(fixture.canvases.at(1)->begun_tokens, std::vector<std::string>{"interactive-1"});
}

// Straight to the handler, with transforms the contract check would have refused.
TEST_F(InteractiveMethodsTest, AnUnknownTokenIsRefusedBeforeItsTransformsAreDecoded) {
  ASSERT_EQ(ask(begin("A")), kOk);
  auto entry = fixture.registry.find(id);
  ASSERT_TRUE(entry);
  auto lock = (*entry)->session.lock();
  ASSERT_TRUE(lock);
  SessionCall call{.entry = **entry, .lock = *lock, .session_id = id};
  const auto route = find_session_route("updateInteractiveTransform");
  json unknown = {{"token", "B"}, {"transforms", "not a list"}};
  // The route returns the bare error object, without the reply envelope that ask gives, so only
  // the error member is compared.
  EXPECT_EQ(route(call, unknown).error(), platform_error("invalidArgument", "Unknown transform token")["error"]);
  // A known token passes the first check, so now the malformed list is what fails, and still
  // before the canvas is called.
  json known = {{"token", "A"}, {"transforms", "not a list"}};
  EXPECT_EQ(route(call, known).error()["code"], "malformedData");
  EXPECT_TRUE(canvas().updated_tokens.empty());
}

TEST_F(InteractiveMethodsTest, BeginWithoutATimeLeavesItToTheCanvas) {
  ASSERT_EQ(ask(begin("A")), kOk);
  // An explicit null must mean the same as a missing time: both reach the canvas as nullopt, and
  // it chooses the time.
  ASSERT_EQ(ask(request_for("beginInteractiveTransform", {{"token", "B"}, {"revision", "1"}, {"time", nullptr}})), kOk);
  ASSERT_EQ(ask(begin("C", time_json(3, 2))), kOk);
  ASSERT_EQ(canvas().begin_times.size(), 3U);
  EXPECT_EQ(canvas().begin_times[0], std::nullopt);
  EXPECT_EQ(canvas().begin_times[1], std::nullopt);
  EXPECT_EQ(canvas().begin_times[2], (Time{3, 2}));
}

TEST_F(InteractiveMethodsTest, RevisionsUpToTheLargestPassAndTheIdleCanvasHasNoPlan) {
  const auto prepare = [](const char* revision) {
    return request_for("prepareInteractiveTransform", {{"revision", revision}, {"time", time_json(0)}});
  };
  const json no_plan = {{"error",
                         {{"code", "invalidArgument"},
                          {"domain", "playback"},
                          {"message", "No plan"},
                          {"platformDetails", json::object()},
                          {"retryable", false}}}};
  // This is 2^64 - 1, the largest revision that fits 64 bits. It gets as far as the canvas, which
  // has no plan, while one more is refused as a bad parameter.
  EXPECT_EQ(ask(prepare("18446744073709551615")), no_plan);
  EXPECT_EQ(ask(prepare("18446744073709551616"))["error"]["message"],
            "Invalid runtime parameter: prepareInteractiveTransform.revision");
  // The idle canvas itself: begin refuses without a plan, end has nothing to end.
  IdleCanvasSession idle;
  EXPECT_EQ(idle.begin_interactive_transform("interactive-1", 1, std::nullopt).error().message, "No plan");
  // There is no plan here either, so this message shows that the empty token is checked first.
  EXPECT_EQ(idle.begin_interactive_transform("", 1, std::nullopt).error().message, "Missing transform token");
  EXPECT_EQ(idle.update_interactive_transform("interactive-1", {}).error().message, "No plan");
  EXPECT_TRUE(idle.end_interactive_transform("interactive-1"));
  // Closing changes the answer of end, which succeeded just before for the same token.
  idle.close();
  EXPECT_EQ(idle.end_interactive_transform("interactive-1").error().message, "Playback session is closed");
}

}  // namespace
}  // namespace velmor::ffi::interactive_methods_test
