/*
 * Checks that a SerialQueue runs one job at a time, in order, and how it closes. A gate or a delay
 * holds the first job suspended while others are queued; releasing it lets the executor pass the
 * turn on. An idle queue starts a job inside run(), but a waiting job needs the executor to run.
 */
#include <velmor_async/serial_queue.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_async/delay.hpp>
#include <velmor_async/manual_executor.hpp>

namespace velmor::async {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, JobsRunOneAtATimeInSubmissionOrder) {
  ManualExecutor executor;
  SerialQueue queue(executor);
  std::vector<std::string> log;
  Completer<> firstGate;
  auto first = queue.run([&]() -> Task<std::string> {
    log.push_back("first:start");
    co_await firstGate.future();
    log.push_back("first:end");
    co_return "a";
  });
  // A plain callable works as well as one returning a Task.
  auto second = queue.run([&] {
    log.push_back("second");
    return std::string("b");
  });
  // Gives the second job every chance to start too early.
  executor.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"first:start"}));
  firstGate.complete();
  executor.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"first:start", "first:end", "second"}));
  EXPECT_EQ(first.result(), "a");
  EXPECT_EQ(second.result(), "b");
}

TEST(SerialQueueTest, JobOnAnIdleQueueStartsAtOnce) {
  ManualExecutor executor;
  SerialQueue queue(executor);
  bool started = false;
  auto job = queue.run([&] { started = true; });
  EXPECT_TRUE(started);
  EXPECT_TRUE(job.done());
}

TEST(SerialQueueTest, CloseWaitsForQueuedJobsAndGivesTheSameFutureEveryTime) {
  ManualExecutor executor;
  SerialQueue queue(executor);
  bool jobEnded = false;
  auto job = queue.run([&]() -> Task<> {
    co_await delay(executor, 50ms);
    jobEnded = true;
  });
  SharedFuture<> first = queue.close();
  // One future is polled and the other awaited below, to show that both complete.
  SharedFuture<> second = queue.close();
  bool refusedRan = false;
  Task<int> refused = queue.run([&] {
    refusedRan = true;
    return 1;
  });
  ASSERT_TRUE(refused.done());
  EXPECT_THROW(refused.result(), AsyncException);
  EXPECT_FALSE(refusedRan);
  bool closedSeen = false;
  auto closer = [&]() -> Task<> {
    co_await second;
    // Copies jobEnded at the moment close is seen, so a close that came too early stays recorded
    // as false.
    closedSeen = jobEnded;
  };
  Task<> waiting = closer();
  // 49 ms + 1 ms reaches the job's 50 ms delay exactly.
  executor.advance(49ms);
  EXPECT_FALSE(first.isCompleted());
  executor.advance(1ms);
  EXPECT_TRUE(first.isCompleted());
  EXPECT_TRUE(closedSeen) << "close completed before the job queued ahead of it";
}

// Hand-offs go through the executor: thousands of quick jobs queued behind a slow one never nest.
TEST(SerialQueueTest, LongChainOfQuickJobsDoesNotNestOnTheStack) {
  ManualExecutor executor;
  SerialQueue queue(executor);
  Completer<> gate;
  auto slow = queue.run([&]() -> Task<> { co_await gate.future(); });
  int ran = 0;
  std::vector<Task<>> quick;
  // If each job resumed the next directly, 200,000 nested calls could exhaust the stack.
  for (int i = 0; i < 200'000; ++i) quick.push_back(queue.run([&] { ++ran; }));
  gate.complete();
  executor.runUntilIdle();
  EXPECT_EQ(ran, 200'000);
}

}  // namespace
}  // namespace velmor::async
