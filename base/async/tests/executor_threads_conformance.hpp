/*
 * Checks that work crosses threads and comes back to the executor's own. The thread running the
 * test is the executor's thread; others reach it through postFromAnyThread() or through a Worker,
 * whose job runs elsewhere while the awaiting task resumes at home. The posted jobs write plain
 * variables without a lock, so running one on the wrong thread would also show as a data race.
 */
#pragma once
// Cross-thread behaviour every executor must show (run under ThreadSanitizer), as typed tests
// over a harness like the one of executor_conformance.hpp, plus
//   bool runUntil(std::function<bool()> done);   // run, waiting for other threads, until done
// Instantiate with INSTANTIATE_TYPED_TEST_SUITE_P(Name, ExecutorThreadsConformance, Harnesses).

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>

namespace velmor::async::conformance {

template <class Harness>
class ExecutorThreadsConformance : public ::testing::Test {
 protected:
  Harness harness;
  Executor& executor() { return harness.executor; }
};

TYPED_TEST_SUITE_P(ExecutorThreadsConformance);

TYPED_TEST_P(ExecutorThreadsConformance, PostsFromOtherThreadsRunOnTheExecutorThread) {
  constexpr int threads = 4;
  constexpr int postsEach = 200;
  const std::thread::id home = std::this_thread::get_id();
  int ran = 0;  // executor thread only
  bool allHome = true;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < postsEach; ++i) {
        this->executor().postFromAnyThread([&] {
          ++ran;
          // Stays false after one mismatch.
          allHome = allHome && std::this_thread::get_id() == home;
        });
      }
    });
  }
  for (std::thread& t : posters) t.join();
  // 4 threads times 200 posts makes 800 jobs.
  EXPECT_TRUE(this->harness.runUntil([&] { return ran == threads * postsEach; }));
  EXPECT_TRUE(allHome);
}

TYPED_TEST_P(ExecutorThreadsConformance, WorkerCallRunsOnItsThreadAndResumesOnTheExecutor) {
  const std::thread::id home = std::this_thread::get_id();
  // Longer than the 15 characters given to the OS; name() still returns it whole.
  Worker worker(this->executor(), "velmor-project-database");
  std::thread::id ranOn;
  std::thread::id resumedOn;
  std::string failure;
  auto task = [&]() -> Task<int> {
    const int value = co_await worker.call([&ranOn] {
      ranOn = std::this_thread::get_id();
      return 41;
    });
    resumedOn = std::this_thread::get_id();
    try {
      // An exception in the job travels back and is rethrown at the await.
      co_await worker.call([]() -> int { throw std::runtime_error("no such table"); });
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    co_return value + 1;
  };
  Task<int> running = task();
  ASSERT_TRUE(this->harness.runUntil([&] { return running.done(); }));
  EXPECT_EQ(running.result(), 42);
  EXPECT_NE(ranOn, home);
  EXPECT_EQ(resumedOn, home);
  EXPECT_EQ(failure, "no such table");
  EXPECT_EQ(worker.name(), "velmor-project-database");
}

TYPED_TEST_P(ExecutorThreadsConformance, StoppedWorkerFinishesItsInboxAndRefusesNewCalls) {
  Worker worker(this->executor(), "one-shot");
  std::atomic<int> done{0};
  std::vector<WorkerCall<void>> calls;
  // Nothing awaits these calls, so the count of 20 shows that call() itself queues the job.
  for (int i = 0; i < 20; ++i) calls.push_back(worker.call([&done] { ++done; }));
  // Joins the thread after the inbox is drained, so the count is final on return.
  worker.stop();
  EXPECT_EQ(done.load(), 20);
  AsyncErrorCode code{};
  auto late = [&]() -> Task<> {
    try {
      // The stopped worker refuses the job, and the task sees that as AsyncErrorCode::closed
      // without the executor running.
      co_await worker.call([] {});
    } catch (const AsyncException& e) {
      code = e.code();
    }
  };
  Task<> task = late();
  EXPECT_TRUE(task.done()) << "a call to a stopped worker must be refused at once";
  EXPECT_EQ(code, AsyncErrorCode::closed);
}

// A task still waiting for a worker when the executor shuts down is destroyed; the reply that
// arrives later is dropped; the worker is joined.
TYPED_TEST_P(ExecutorThreadsConformance, ShutdownWithACallInFlightLeaksNothing) {
  auto worker = std::make_unique<Worker>(this->executor(), "background");
  // The job ends only once this is set. stop() joins the thread, so a job left spinning would hang
  // the test.
  std::atomic<bool> release{false};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto task = [&](std::shared_ptr<int> keep) -> Task<> {
    co_await worker->call([&release] {
      while (!release.load()) std::this_thread::yield();
    });
    *keep = 1;
  };
  // Moving leaves the frame as sole owner of the int, so watch expires exactly when the frame's
  // locals are destroyed.
  task(std::move(held)).detach();
  std::thread releaser([&] { release = true; });
  releaser.join();
  this->executor().shutdown();
  EXPECT_TRUE(watch.expired()) << "the suspended frame kept its locals";
  worker.reset();
}

REGISTER_TYPED_TEST_SUITE_P(ExecutorThreadsConformance, PostsFromOtherThreadsRunOnTheExecutorThread,
                            WorkerCallRunsOnItsThreadAndResumesOnTheExecutor,
                            StoppedWorkerFinishesItsInboxAndRefusesNewCalls, ShutdownWithACallInFlightLeaksNothing);

}  // namespace velmor::async::conformance
