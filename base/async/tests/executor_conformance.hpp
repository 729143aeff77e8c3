/*
 * Checks ordering, timers, context, shared results, queueing and shutdown against whatever
 * executor the harness supplies. Each test starts work through executor(), lets it progress with
 * settle() or elapse(), then compares what was recorded. Deadlines are spaced in whole units, and
 * resume times are checked as lower bounds, so an executor on a real clock may resume somewhat
 * late. Expectations placed before the first settle() or elapse() show what has, or has not,
 * happened synchronously.
 */
#pragma once
// Behaviour every executor must show, as typed tests over a harness:
//   struct Harness {
//     <executor type> executor;
//     static constexpr Executor::Duration unit;   // a time step the executor can resolve
//     void settle();                              // run everything that is ready now
//     void elapse(Executor::Duration);            // let that much executor time pass
//   };
// Instantiate with INSTANTIATE_TYPED_TEST_SUITE_P(Name, ExecutorConformance, Harnesses).

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_async/context.hpp>
#include <velmor_async/delay.hpp>
#include <velmor_async/restartable_timer.hpp>
#include <velmor_async/serial_queue.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>

namespace velmor::async::conformance {

using DiagnosticMap = std::map<std::string, std::string>;

// The static inside an inline function is one object for the whole program, so every includer
// looks up the same key.
inline const ContextKey<DiagnosticMap>& diagnosticKey() {
  static const ContextKey<DiagnosticMap> key;
  return key;
}

inline std::string seenOperation() {
  const DiagnosticMap* map = Context::current().find(diagnosticKey());
  if (map == nullptr) return "<none>";
  const auto found = map->find("operation");
  return found == map->end() ? "<none>" : found->second;
}

// Counts live instances, to show that destroyed frames released their locals.
struct LiveCount {
  explicit LiveCount(int& live) : live_(live) { ++live_; }
  // An implicit copy would be counted down in the destructor without having been counted up.
  LiveCount(const LiveCount&) = delete;
  ~LiveCount() { --live_; }
  int& live_;
};

template <class Harness>
class ExecutorConformance : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so an executor shut down by one test is not
  // reused by the next.
  Harness harness;
  Executor& executor() { return harness.executor; }
  static constexpr Executor::Duration unit = Harness::unit;
};

TYPED_TEST_SUITE_P(ExecutorConformance);

TYPED_TEST_P(ExecutorConformance, PostedJobsRunInOrderAfterTheCurrentJob) {
  std::vector<int> order;
  this->executor().post([&] {
    order.push_back(1);
    // Posted while job 1 runs, so it queues behind job 2, which was already waiting: 1, 2, 3.
    this->executor().post([&] { order.push_back(3); });
  });
  this->executor().post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  this->harness.settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TYPED_TEST_P(ExecutorConformance, TimersRunInDeadlineOrderAndCancelledOnesNever) {
  const auto u = this->unit;
  std::vector<std::string> order;
  Executor& ex = this->executor();
  ex.scheduleAfter(3 * u, [&] { order.push_back("third"); });
  // Shares its deadline with "second", so cancelling must remove this one timer and not everything
  // due at 2u.
  const TimerId cancelled = ex.scheduleAfter(2 * u, [&] { order.push_back("cancelled"); });
  ex.scheduleAfter(1 * u, [&] { order.push_back("first"); });
  ex.scheduleAfter(2 * u, [&] { order.push_back("second"); });
  EXPECT_TRUE(ex.cancelTimer(cancelled));
  EXPECT_FALSE(ex.cancelTimer(cancelled));
  this->harness.elapse(4 * u);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

TYPED_TEST_P(ExecutorConformance, RestartableTimerFiresOnceAfterTheLastRestart) {
  const auto u = this->unit;
  Executor& ex = this->executor();
  std::vector<Executor::TimePoint> fired;
  // The first restart would fire at 4u. The second, at 3u, moves that to 7u, so nothing has fired
  // at 6u and exactly one entry exists at 9u.
  RestartableTimer debounce(ex, 4 * u, [&] { fired.push_back(ex.now()); });
  debounce.restart();
  this->harness.elapse(3 * u);
  const auto lastRestart = ex.now();
  debounce.restart();
  this->harness.elapse(3 * u);
  EXPECT_TRUE(fired.empty()) << "fired before the last restart's duration";
  this->harness.elapse(3 * u);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_GE(fired[0], lastRestart + 4 * u);
  EXPECT_FALSE(debounce.isPending());
}

TYPED_TEST_P(ExecutorConformance, DelayResumesTheTaskAfterItsDuration) {
  const auto u = this->unit;
  Executor& ex = this->executor();
  const auto start = ex.now();
  Executor::TimePoint resumedAt{};
  auto body = [&]() -> Task<> {
    co_await delay(ex, 2 * u);
    resumedAt = ex.now();
  };
  Task<> task = body();
  this->harness.elapse(3 * u);
  ASSERT_TRUE(task.done());
  // Just a lower bound, since elapse() asks for 3u and the resume may come at any point from 2u
  // on.
  EXPECT_GE(resumedAt, start + 2 * u);
}

// The parent's map is seen by its child after two awaits, never by a sibling interleaved with it.
TYPED_TEST_P(ExecutorConformance, TaskContextSurvivesAwaitsAndNeverLeaksIntoASibling) {
  const auto u = this->unit;
  Executor& ex = this->executor();
  Completer<> gate;
  std::vector<std::string> seen;
  // name is taken by value so that the frame owns it across the three phases: at the start, after
  // the timer and after the gate.
  auto child = [&](std::string name) -> Task<> {
    seen.push_back(name + ":" + seenOperation());
    co_await delay(ex, u);
    seen.push_back(name + ":" + seenOperation());
    co_await gate.future();
    seen.push_back(name + ":" + seenOperation());
  };
  auto parent = [&]() -> Task<> {
    ContextScope scope(Context::current().with(diagnosticKey(), DiagnosticMap{{"operation", "move"}}));
    co_await child("child");
  };
  Task<> edit = parent();
  Task<> sibling = child("sibling");
  // parent() has run up to its first suspension by now, with its scope still open inside the
  // frame.
  EXPECT_EQ(seenOperation(), "<none>") << "the parent's scope leaked to its caller";
  this->harness.elapse(2 * u);
  gate.complete();
  this->harness.settle();
  ASSERT_TRUE(edit.done());
  ASSERT_TRUE(sibling.done());
  std::vector<std::string> childSeen;
  std::vector<std::string> siblingSeen;
  // The two tasks interleave in seen; splitting by prefix checks each one without fixing their
  // relative order.
  for (const std::string& s : seen) (s.starts_with("child") ? childSeen : siblingSeen).push_back(s);
  EXPECT_EQ(childSeen, std::vector<std::string>(3, "child:move"));
  EXPECT_EQ(siblingSeen, std::vector<std::string>(3, "sibling:<none>"));
}

TYPED_TEST_P(ExecutorConformance, PostedJobsRunInTheContextTheyWerePostedIn) {
  std::string seen;
  {
    ContextScope scope(Context::current().with(diagnosticKey(), DiagnosticMap{{"operation", "save"}}));
    this->executor().post([&] { seen = seenOperation(); });
  }
  // The scope is closed here, so "save" can only come from the context stored with the job.
  this->harness.settle();
  EXPECT_EQ(seen, "save");
}

TYPED_TEST_P(ExecutorConformance, SharedFutureResumesEveryAwaiterWithTheOutcome) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failure" : "value");
    Completer<std::string> completer;
    std::vector<std::string> got;
    auto awaiter = [&](SharedFuture<std::string> future) -> Task<> {
      try {
        got.push_back(co_await future);
      } catch (const std::runtime_error& e) {
        got.push_back(std::string("error:") + e.what());
      }
    };
    std::vector<Task<>> tasks;
    // Three awaiters suspend on one completer; a single outcome has to reach each of them.
    for (int i = 0; i < 3; ++i) tasks.push_back(awaiter(completer.future()));
    EXPECT_TRUE(got.empty());
    this->executor().post([&] {
      if (fails) {
        completer.fail(std::make_exception_ptr(std::runtime_error("closed")));
      } else {
        completer.complete("saved");
      }
    });
    this->harness.settle();
    EXPECT_EQ(got, std::vector<std::string>(3, fails ? "error:closed" : "saved"));
  }
}

TYPED_TEST_P(ExecutorConformance, SerialQueueIsolatesFailuresAndRefusesJobsAfterClose) {
  const auto u = this->unit;
  Executor& ex = this->executor();
  SerialQueue queue(ex);
  std::vector<std::string> log;
  // An idle queue starts the job inside run(), up to its first suspension, which is why the log
  // already holds "failing:start" below.
  auto failing = queue.run([&]() -> Task<int> {
    log.push_back("failing:start");
    co_await delay(ex, u);
    throw std::runtime_error("write failed");
  });
  auto next = queue.run([&]() -> Task<int> {
    log.push_back("next:start");
    co_return 2;
  });
  EXPECT_EQ(log, (std::vector<std::string>{"failing:start"})) << "the second job did not wait";
  // Closing with one job suspended and one queued: both still run, and the future completes after
  // them.
  SharedFuture<> closed = queue.close();
  EXPECT_FALSE(closed.isCompleted());
  auto refused = queue.run([&] { log.push_back("refused:ran"); });
  ASSERT_TRUE(refused.done()) << "a job after close must be refused synchronously";
  try {
    refused.result();
    ADD_FAILURE() << "refused job succeeded";
  } catch (const AsyncException& e) {
    EXPECT_EQ(e.code(), AsyncErrorCode::closed);
  }
  // The failing job ends at 1u; settle() then covers hand-offs still posted.
  this->harness.elapse(2 * u);
  this->harness.settle();
  ASSERT_TRUE(failing.done());
  ASSERT_TRUE(next.done());
  // The failure belongs to this job's task alone: the next job still runs and close() does not
  // fail.
  EXPECT_THROW(failing.result(), std::runtime_error);
  EXPECT_EQ(next.result(), 2);
  EXPECT_TRUE(closed.isCompleted());
  EXPECT_FALSE(closed.hasFailed());
  EXPECT_EQ(log, (std::vector<std::string>{"failing:start", "next:start"}));
}

// Shutdown destroys the suspended frames newest first and releases everything they held.
TYPED_TEST_P(ExecutorConformance, ShutdownDestroysSuspendedFramesAndLeaksNothing) {
  const auto u = this->unit;
  Executor& ex = this->executor();
  int live = 0;
  std::vector<std::string> destroyed;
  struct Mark {
    std::vector<std::string>& log;
    std::string name;
    // Logs when the enclosing frame's locals are destroyed, which gives the order of the frames.
    ~Mark() { log.push_back(name); }
  };
  Completer<> never;
  auto waitsForever = [&](std::string name) -> Task<> {
    LiveCount count(live);
    Mark mark{destroyed, name};
    co_await never.future();
  };
  auto waitsOnTimer = [&]() -> Task<> {
    LiveCount count(live);
    Mark mark{destroyed, "timer"};
    co_await delay(ex, 1000 * u);
  };
  auto parent = [&]() -> Task<> {
    LiveCount count(live);
    Mark mark{destroyed, "parent"};
    co_await waitsForever("child");
  };
  bool drained = false;
  // Three frames suspend here in creation order parent, child, timer, so newest first gives timer,
  // child, parent.
  parent().detach();
  Task<> owned = waitsOnTimer();
  ex.post([&] { drained = true; });
  EXPECT_EQ(live, 3);
  ex.shutdown();
  EXPECT_TRUE(drained) << "ready jobs are run before frames are destroyed";
  EXPECT_EQ(live, 0);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"timer", "child", "parent"}));
  // The task outlives its frame: ~PromiseBase tells the owner to forget it.
  EXPECT_FALSE(owned.valid());
  bool ranAfterClose = false;
  // After shutdown, post() accepts the call but the job must not run.
  ex.post([&] { ranAfterClose = true; });
  this->harness.settle();
  EXPECT_FALSE(ranAfterClose);
}

// GoogleTest stops with an error if a TYPED_TEST_P is missing from this list.
REGISTER_TYPED_TEST_SUITE_P(ExecutorConformance, PostedJobsRunInOrderAfterTheCurrentJob,
                            TimersRunInDeadlineOrderAndCancelledOnesNever, RestartableTimerFiresOnceAfterTheLastRestart,
                            DelayResumesTheTaskAfterItsDuration, TaskContextSurvivesAwaitsAndNeverLeaksIntoASibling,
                            PostedJobsRunInTheContextTheyWerePostedIn, SharedFutureResumesEveryAwaiterWithTheOutcome,
                            SerialQueueIsolatesFailuresAndRefusesJobsAfterClose,
                            ShutdownDestroysSuspendedFramesAndLeaksNothing);

}  // namespace velmor::async::conformance
