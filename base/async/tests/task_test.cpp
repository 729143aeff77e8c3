/*
 * Pins down the life cycle of Task: it starts inside the call, suspends at a pending await,
 * resumes inside the call that completes what it waits for, and gives its result or failure to one
 * taker. Completers act as gates that a test opens by hand, and the ManualExecutor moves time only
 * when told to, so each step can be checked in between. Failures that nobody takes end up in
 * `uncaught_` through the fixture's handler.
 */
#include <velmor_async/task.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_async/delay.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::async {
namespace {

using namespace std::chrono_literals;

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler refers to this fixture, so it may stay installed only until TearDown.
    previous_ = setUncaughtErrorHandler([this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        uncaught_.emplace_back(x.what());
      }
    });
  }
  void TearDown() override { setUncaughtErrorHandler(previous_); }

  ManualExecutor executor_;
  std::vector<std::string> uncaught_;
  UncaughtErrorHandler previous_;
};

TEST_F(TaskTest, RunsSynchronouslyUntilItsFirstSuspension) {
  std::vector<std::string> steps;
  Completer<> gate;
  auto body = [&]() -> Task<int> {
    steps.push_back("before");
    co_await gate.future();
    steps.push_back("after");
    co_return 7;
  };
  Task<int> task = body();
  steps.push_back("caller");
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "caller"}));
  EXPECT_FALSE(task.done());
  // complete() resumes the body inside this call, so "after" is logged before the next line runs.
  gate.complete();
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "caller", "after"}));
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.result(), 7);
}

TEST_F(TaskTest, AwaitOfACompletedTaskDoesNotYield) {
  auto ready = []() -> Task<int> { co_return 3; };
  bool finished = false;
  auto outer = [&]() -> Task<> {
    Task<int> inner = ready();
    EXPECT_TRUE(inner.done());
    EXPECT_EQ(co_await inner, 3);
    EXPECT_EQ(co_await SharedFuture<int>::ready(4), 4);
    finished = true;
  };
  Task<> task = outer();
  EXPECT_TRUE(finished);  // no executor turn was needed
  // The zero shows that neither await left a job behind in the executor.
  EXPECT_EQ(executor_.runUntilIdle(), 0u);
}

TEST_F(TaskTest, FailureIsRethrownAtTheAwait) {
  auto failing = [this]() -> Task<int> {
    co_await delay(executor_, 1ms);
    throw std::runtime_error("disk full");
  };
  std::string seen;
  auto outer = [&]() -> Task<> {
    try {
      // The temporary task lives until the end of the full expression, so it spans the whole
      // suspension and the rethrow.
      co_await failing();
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
  };
  Task<> task = outer();
  // Manual time reaches the 1 ms deadline, which resumes `failing`; its exception then passes
  // through the await into `outer`, all within this call.
  executor_.advance(1ms);
  EXPECT_EQ(seen, "disk full");
  EXPECT_TRUE(task.done());
  // A failure delivered to an awaiting task counts as handled and is not reported as well.
  EXPECT_TRUE(uncaught_.empty());
}

TEST_F(TaskTest, ResultIsGivenOnceAndOnlyAfterCompletion) {
  Completer<> gate;
  auto body = [&]() -> Task<std::string> {
    co_await gate.future();
    co_return "done";
  };
  Task<std::string> task = body();
  // Asking too early throws but does not use up the result: the same call succeeds once the gate
  // is open.
  EXPECT_THROW(task.result(), AsyncException);
  gate.complete();
  EXPECT_EQ(task.result(), "done");
  try {
    (void)task.result();
    FAIL() << "second result was given";
  } catch (const AsyncException& e) {
    EXPECT_EQ(e.code(), AsyncErrorCode::misuse);
  }
}

TEST_F(TaskTest, SecondConcurrentAwaitIsMisuse) {
  Completer<> gate;
  auto body = [&]() -> Task<> { co_await gate.future(); };
  Task<> shared = body();
  auto first = [&]() -> Task<> { co_await shared; };
  bool refused = false;
  auto second = [&]() -> Task<> {
    try {
      co_await shared;
    } catch (const AsyncException& e) {
      refused = e.code() == AsyncErrorCode::misuse;
    }
  };
  Task<> a = first();
  // `a` already waits for `shared`, so this await is refused at once, before the gate opens. The
  // first waiter is undisturbed and still completes.
  Task<> b = second();
  EXPECT_TRUE(refused);
  gate.complete();
  EXPECT_TRUE(a.done());
}

TEST_F(TaskTest, DroppedTaskRunsOnAndReportsItsFailure) {
  int steps = 0;
  auto body = [&]() -> Task<> {
    ++steps;
    co_await delay(executor_, 5ms);
    ++steps;
    throw std::runtime_error("nobody listens");
  };
  // After detach no Task object is left to hold the failure, so it goes to the uncaught handler
  // once the delay has passed.
  body().detach();
  EXPECT_EQ(steps, 1);
  executor_.advance(5ms);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(uncaught_, (std::vector<std::string>{"nobody listens"}));
}

TEST_F(TaskTest, FinishedFailureThatNobodyAwaitedIsReported) {
  // The unreachable co_return makes the lambda a coroutine. Without it the exception would leave
  // the call itself instead of being stored in the task.
  auto body = []() -> Task<> {
    throw std::runtime_error("ignored");
    co_return;
  };
  { Task<> task = body(); }
  auto quiet = []() -> Task<> {
    throw std::runtime_error("observed");
    co_return;
  };
  Task<> observed = quiet();
  // result() rethrows the stored failure, which counts as observing it. So only "ignored", from
  // the task destroyed without being asked, is in the list.
  EXPECT_THROW(observed.result(), std::runtime_error);
  EXPECT_EQ(uncaught_, (std::vector<std::string>{"ignored"}));
}

}  // namespace
}  // namespace velmor::async
