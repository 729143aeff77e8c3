// The runtime client's failure values, the acknowledged revision of a plan reply, and the
// task-scoped diagnostic context.
#include <chrono>

#include <gtest/gtest.h>

#include <velmor_async/delay.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>
#include <velmor_native_bridge/session/runtime_session.hpp>

namespace velmor::native_bridge {
namespace {

// Checks three parts of the runtime client that need no plug-in: how a channel error becomes a
// RuntimeException, how the revision in a plan reply is parsed, and which diagnostic context a
// coroutine sees after it has waited. The error table fills in missing parts step by step: without
// a message the code takes its place, and without a domain "platform" does. The context test
// drives time by hand through a ManualExecutor.
TEST(RuntimeException, ChannelErrorsMapToTheFiveFields) {
  struct Case {
    const char* name;
    std::optional<std::string> message;
    WireMap details;
    const char* text;
    const char* domain;
    bool retryable;
  } cases[] = {
      {"everything given",
       "m",
       {{"domain", "playback"}, {"retryable", true}, {"platformDetails", {{"current", 4}}}},
       "RuntimeException(playback/staleRevision): m {current: 4}",
       "playback",
       true},
      {"only a code", std::nullopt, WireMap::object(), "RuntimeException(platform/staleRevision): staleRevision",
       "platform", false},
      {"details that are no map", "m", WireMap("text"), "RuntimeException(platform/staleRevision): m", "platform",
       false},
      {"retryable only when exactly true",
       "m",
       {{"retryable", "true"}},
       "RuntimeException(platform/staleRevision): m",
       "platform",
       false},
  };
  for (const auto& c : cases) {
    const auto e = RuntimeException::fromPlatform("staleRevision", c.message, c.details);
    EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    EXPECT_EQ(e.domain(), c.domain) << c.name;
    EXPECT_EQ(e.retryable(), c.retryable) << c.name;
  }
  EXPECT_EQ(std::string(RuntimeException::closed().what()), "RuntimeException(platform/closed): Session is closed");
  EXPECT_TRUE(RuntimeException::cancelled().isCancelled());
  EXPECT_EQ(RuntimeException::cancelled().message(), "Execution preparation cancelled");
}

// The reply has to be text: the number 7 is refused while "7" is accepted. 9223372036854775807 is
// the largest signed 64-bit value, and one more is refused instead of wrapping round. A plus sign,
// a lone minus and trailing letters are refused as well.
TEST(AcknowledgedRevision, OnlyDecimalTextThatFitsSixtyFourBits) {
  EXPECT_EQ(acknowledgedRevision(WireMap("7")), 7);
  EXPECT_EQ(acknowledgedRevision(WireMap("9223372036854775807")), 9223372036854775807);
  for (const WireMap& bad : {WireMap(7), WireMap(""), WireMap("7a"), WireMap("+7"), WireMap("-"),
                             WireMap("9223372036854775808"), WireMap()}) {
    EXPECT_THROW((void)acknowledgedRevision(bad), WireArgumentError) << bad.dump();
  }
}

// Reads the context only after the delay, so seen gets what the resumed coroutine finds and not
// what held at the call. The caller's map is held by reference and has to outlive the wait.
async::Task<void> later(async::Executor& executor, WireMap& seen) {
  co_await async::delay(executor, std::chrono::milliseconds(5));
  seen = currentDiagnosticContext();
}

TEST(DiagnosticContext, NestedScopesMergeAndFollowTheWorkTheyStart) {
  async::ManualExecutor executor;
  WireMap outerLater;
  WireMap innerLater;
  withDiagnosticContext({{"a", 1}}, [&] {
    withDiagnosticContext({{"a", 2}, {"b", 3}}, [&] {
      EXPECT_EQ(currentDiagnosticContext(), (WireMap{{"a", 2}, {"b", 3}}));
      // Detached, the coroutine is still waiting when both scopes have ended.
      later(executor, innerLater).detach();
    });
    // Leaving the inner scope brings back the outer value of "a" and drops "b".
    EXPECT_EQ(currentDiagnosticContext(), (WireMap{{"a", 1}}));
    later(executor, outerLater).detach();
  });
  // No context is left here, so what the two coroutines store later can only come from the scope
  // each was started in.
  EXPECT_EQ(currentDiagnosticContext(), WireMap::object());
  // Ten milliseconds pass both delays of five.
  executor.advance(std::chrono::milliseconds(10));
  EXPECT_EQ(innerLater, (WireMap{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(outerLater, (WireMap{{"a", 1}}));
}

}  // namespace
}  // namespace velmor::native_bridge
