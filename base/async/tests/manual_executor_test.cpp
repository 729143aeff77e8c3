/*
 * Runs the shared conformance tests on ManualExecutor and adds cases that need its exact virtual
 * clock. Time is moved with advance(), so deadlines can be checked to the millisecond, just before
 * and exactly at the limit. runUntilIdle() runs what is ready and leaves the clock alone.
 * Timeouts, overflow and broken promises are observed through AsyncException.
 */
#include <velmor_async/manual_executor.hpp>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "executor_conformance.hpp"
#include <velmor_async/restartable_timer.hpp>
#include <velmor_async/timeout.hpp>

namespace velmor::async {

using namespace std::chrono_literals;

// Named (not in an anonymous namespace): the conformance templates live in a header.
struct ManualHarness {
  ManualExecutor executor;
  // Virtual time, so the size of the unit costs no waiting.
  static constexpr Executor::Duration unit = 100ms;
  void settle() { executor.runUntilIdle(); }
  void elapse(Executor::Duration d) { executor.advance(d); }
};

namespace conformance {
using ManualHarnesses = ::testing::Types<ManualHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Manual, ExecutorConformance, ManualHarnesses);
}  // namespace conformance

namespace {

// The editor's save debounce, in virtual time: two restarts 300 ms apart fire once, 400 ms after
// the second.
TEST(ManualExecutorTest, DebounceOf400msFiresOnce400msAfterTheSecondRestart) {
  ManualExecutor executor;
  std::vector<Executor::Duration> fired;
  const auto start = executor.now();
  RestartableTimer save(executor, 400ms, [&] { fired.push_back(executor.now() - start); });
  save.restart();
  executor.advance(300ms);
  save.restart();
  // 300 ms + 399 ms = 699 ms, one short of the deadline at 300 + 400 = 700 ms.
  executor.advance(399ms);
  EXPECT_TRUE(fired.empty());
  executor.advance(1ms);
  EXPECT_EQ(fired, (std::vector<Executor::Duration>{700ms}));
  executor.advance(10s);
  EXPECT_EQ(fired.size(), 1u);
}

TEST(ManualExecutorTest, AdvanceRunsEachTimerAtItsOwnDeadline) {
  ManualExecutor executor;
  const auto start = executor.now();
  std::vector<Executor::Duration> at;
  executor.scheduleAfter(250ms, [&] {
    at.push_back(executor.now() - start);
    // Scheduled at 250 ms during the same advance(1s), so it is due at 350 ms and must still run
    // in that call.
    executor.scheduleAfter(100ms, [&] { at.push_back(executor.now() - start); });
  });
  executor.scheduleAfter(0ms, [&] { at.push_back(executor.now() - start); });
  executor.runUntilIdle();
  EXPECT_EQ(at, (std::vector<Executor::Duration>{0ms})) << "runUntilIdle moved the clock";
  executor.advance(1s);
  EXPECT_EQ(at, (std::vector<Executor::Duration>{0ms, 250ms, 350ms}));
  // The clock ends at the full second, not at the last deadline.
  EXPECT_EQ(executor.now() - start, 1s);
}

TEST(ManualExecutorTest, DeadlineBeyondTheClockIsAnOverflowError) {
  ManualExecutor executor;
  // Moves the clock forward first, so that adding the largest duration passes its range.
  executor.advance(1s);
  try {
    executor.scheduleAfter(Executor::Duration::max(), [] {});
    FAIL() << "no overflow reported";
  } catch (const AsyncException& e) {
    EXPECT_EQ(e.code(), AsyncErrorCode::overflow);
  }
  EXPECT_THROW(executor.advance(Executor::Duration::max()), AsyncException);
}

TEST(ManualExecutorTest, TimeoutGivesUpTheWaitButNotTheFuture) {
  ManualExecutor executor;
  Completer<int> reply;
  std::string outcome;
  auto caller = [&](Executor::Duration limit) -> Task<> {
    try {
      outcome = std::to_string(co_await withTimeout(executor, reply.future(), limit));
    } catch (const AsyncException& e) {
      outcome = e.code() == AsyncErrorCode::timeout ? "timeout" : "other";
    }
  };
  Task<> first = caller(2s);
  // Stops 1 ms short of the 2 s limit.
  executor.advance(1999ms);
  EXPECT_EQ(outcome, "");
  executor.advance(1ms);
  EXPECT_EQ(outcome, "timeout");
  // The timed-out wait left reply pending, so the same future can be awaited again.
  Task<> second = caller(2s);
  // Resumes the caller at once and must also remove its 2 s timer.
  reply.complete(5);
  EXPECT_EQ(outcome, "5");
  EXPECT_EQ(executor.pendingTimers(), 0u) << "the deadline timer was left behind";
}

TEST(ManualExecutorTest, CompleterDroppedBeforeCompletingBreaksItsFuture) {
  ManualExecutor executor;
  auto completer = std::make_unique<Completer<int>>();
  SharedFuture<int> future = completer->future();
  AsyncErrorCode code{};
  auto waiter = [&]() -> Task<> {
    try {
      co_await future;
    } catch (const AsyncException& e) {
      code = e.code();
    }
  };
  Task<> task = waiter();
  // Destroying the completer resumes the waiter with brokenPromise instead of leaving it suspended
  // for good.
  completer.reset();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(code, AsyncErrorCode::brokenPromise);
  Completer<int> twice;
  twice.complete(1);
  EXPECT_THROW(twice.complete(2), AsyncException);
}

}  // namespace
}  // namespace velmor::async
