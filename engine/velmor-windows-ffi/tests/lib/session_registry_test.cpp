/*
 * Checks how the session registry hands out ids, finds sessions and tears them down. Each test
 * builds its own SessionFixture, so ids start again at 1. Several tests keep the entry returned by
 * find() across destroy(), because the id no longer resolves afterwards and the entry is the way
 * left to inspect the session.
 */
#include <velmor_ffi/lib/session_registry.hpp>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/session_fixture.hpp"

namespace velmor::ffi {
namespace {

using testing::SessionFixture;

TEST(SessionRegistry, IdsStartAtOneAndAreNeverReused) {
  SessionFixture fixture;
  EXPECT_EQ(fixture.registry.create(), 1U);
  EXPECT_EQ(fixture.registry.create(), 2U);
  fixture.registry.destroy(2);
  // Id 2 is free by now, but the counter moves on to 3, so a stale id cannot reach a newer
  // session.
  EXPECT_EQ(fixture.registry.create(), 3U);
  EXPECT_FALSE(fixture.registry.find(2).has_value());
}

TEST(SessionRegistry, DestroyingAnUnknownIdZeroOrTwiceDoesNothing) {
  SessionFixture fixture;
  const auto id = fixture.registry.create();
  fixture.registry.destroy(0);
  fixture.registry.destroy(99);
  fixture.registry.destroy(id);
  fixture.registry.destroy(id);
  EXPECT_EQ(fixture.registry.find(id).error(), LookupFailure::unknownSession);
  // None of the four destroy calls moved the counter.
  EXPECT_EQ(fixture.registry.create(), id + 1);
}

TEST(SessionRegistry, TheLastIdIsHandedOutOnceThenCreationFails) {
  SessionFixture fixture;
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  // Starting one below the maximum makes the next id the last. After it, creation answers 0
  // instead of wrapping round, and the last session stays reachable.
  fixture.registry.set_last_id(kLast - 1);
  EXPECT_EQ(fixture.registry.create(), kLast);
  EXPECT_EQ(fixture.registry.create(), 0U);
  EXPECT_TRUE(fixture.registry.find(kLast).has_value());
}

// One session failing to build costs its id and nothing else: earlier and later sessions work.
TEST(SessionRegistry, AFaultWhileBuildingASessionIsContainedToThatSession) {
  SessionFixture fixture;
  const auto first = fixture.registry.create();
  // The fixture's canvas factory throws once and then works again. The failed create() uses up id
  // 2, which is why the next one gets 3.
  fixture.failing_builds = 1;
  EXPECT_EQ(fixture.registry.create(), 0U);
  const auto third = fixture.registry.create();
  EXPECT_EQ(third, 3U);
  EXPECT_TRUE(fixture.registry.find(first).has_value());
  EXPECT_EQ(fixture.ask(third, testing::request_for("pause")), (nlohmann::json{{"value", nullptr}}));
}

TEST(SessionRegistry, DestroyClosesTheCanvasAndCancelsRunningExports) {
  SessionFixture fixture;
  const auto id = fixture.registry.create();
  auto entry = *fixture.registry.find(id);
  auto running = std::make_shared<std::atomic<bool>>(false);
  {
    // The inner block releases this lock before destroy(), which needs it too and would otherwise
    // wait on its own thread.
    auto session = entry->session.lock();
    (*session)->active_exports.push_back(running);
    (*session)->active_exports.push_back(std::weak_ptr<std::atomic<bool>>());
    // The only owner of this flag goes away at the closing brace, so destroy() meets an expired
    // entry as well as an empty one and a live one.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    (*session)->active_exports.push_back(finished);
  }
  fixture.registry.destroy(id);

  EXPECT_TRUE(running->load());
  auto session = entry->session.lock();
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE((*session)->closed);
  EXPECT_TRUE((*session)->active_exports.empty());
  EXPECT_EQ((*session)->canvas->playback_state().kind, CanvasPlaybackState::Kind::closed);
}

// A request holding the session lock finishes before the destroy closes the session.
TEST(SessionRegistry, DestroyWaitsForTheRequestHoldingTheSessionLock) {
  SessionFixture fixture;
  const auto id = fixture.registry.create();
  auto entry = *fixture.registry.find(id);
  auto held = entry->session.lock();
  // destroy() needs a thread of its own, since it blocks until the lock held here is released.
  std::thread destroyer([&] { fixture.registry.destroy(id); });
  while (fixture.registry.find(id).has_value()) std::this_thread::yield();
  // The loop ended because the id is already gone, yet the session is still open: removal comes
  // first and closing waits for the lock. Holding the lock also makes this read free of a race.
  EXPECT_FALSE((*held)->closed);
  held.reset();
  // Joining first ensures that the close has happened before it is checked.
  destroyer.join();
  EXPECT_TRUE((**entry->session.lock()).closed);
}

TEST(SessionRegistry, DestroySkipsABrokenSessionLockAndStillRemovesTheEntry) {
  SessionFixture fixture;
  const auto id = fixture.registry.create();
  auto entry = *fixture.registry.find(id);
  try {
    // The exception unwinds through this guard, and that is what marks the lock as broken.
    auto session = entry->session.lock();
    throw std::runtime_error("fault while holding the session lock");
  } catch (const std::runtime_error&) {}
  ASSERT_TRUE(entry->session.broken());
  fixture.registry.destroy(id);
  EXPECT_EQ(fixture.registry.find(id).error(), LookupFailure::unknownSession);
}

}  // namespace
}  // namespace velmor::ffi
