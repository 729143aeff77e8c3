/*
 * Checks what awaiting a SharedFuture costs and yields. Replacing the global operator new lets the
 * first test count allocations around awaits of finished results. The others cover futures made
 * from tasks, late awaiters and a default-constructed future. Counting is per thread and switched
 * on just for the measured lines, so allocations by GoogleTest or by frame creation stay out.
 */
#include <velmor_async/shared_future.hpp>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <velmor_async/delay.hpp>
#include <velmor_async/manual_executor.hpp>

// Counts the allocations made on this thread while `counting` is set.
namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

// Replaces the allocator for the whole test program, not just this file.
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  // malloc(0) may return null, which would look like running out of memory, so at least one byte
  // is asked for.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // these are the matching replacements
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace velmor::async {
namespace {

using namespace std::chrono_literals;

// The cheap path: awaiting what is already complete allocates nothing beyond the task frame.
TEST(SharedFutureTest, AwaitOfCompletedResultsAllocatesNothing) {
  ManualExecutor executor;
  const SharedFuture<int> ready = SharedFuture<int>::ready(2);
  auto finishedTask = []() -> Task<int> { co_return 3; };
  const Context context = Context().with(ContextKey<int>(), 1);
  ContextScope scope(context);
  long sum = 0;
  // Differs from 0, so a body that stops early cannot pass.
  long during = -1;
  auto body = [&]() -> Task<> {
    Task<int> done = finishedTask();
    // Both frames exist by now, so their allocation is not counted.
    allocations = 0;
    counting = true;
    for (int i = 0; i < 1000; ++i) sum += co_await ready;
    // 1000 awaits of 2 plus one of 3 gives 2003.
    sum += co_await done;
    counting = false;
    during = allocations;
  };
  Task<> task = body();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(sum, 2003);
  EXPECT_EQ(during, 0);
}

TEST(SharedFutureTest, FromTaskSharesTheTasksOutcome) {
  ManualExecutor executor;
  auto slow = [&](bool fail) -> Task<std::string> {
    co_await delay(executor, 10ms);
    if (fail) throw std::runtime_error("probe failed");
    co_return "probed";
  };
  const SharedFuture<std::string> good = SharedFuture<std::string>::from(slow(false));
  const SharedFuture<std::string> bad = SharedFuture<std::string>::from(slow(true));
  std::vector<std::string> seen;
  auto awaiter = [&](SharedFuture<std::string> f) -> Task<> {
    try {
      seen.push_back(co_await f);
    } catch (const std::runtime_error& e) {
      seen.push_back(e.what());
    }
  };
  Task<> a = awaiter(good);
  Task<> b = awaiter(bad);
  EXPECT_FALSE(good.isCompleted());
  // Both delays started at the same time, so one step completes both, in the order they were
  // started.
  executor.advance(10ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"probed", "probe failed"}));
  EXPECT_TRUE(bad.hasFailed());
  Task<> c = awaiter(good);  // late awaiter of a completed future
  // back() was "probe failed" until now, so this entry is new.
  EXPECT_EQ(seen.back(), "probed");
}

TEST(SharedFutureTest, DefaultFutureIsBroken) {
  ManualExecutor executor;
  AsyncErrorCode code{};
  auto body = [&]() -> Task<> {
    try {
      co_await SharedFuture<int>();
    } catch (const AsyncException& e) {
      code = e.code();
    }
  };
  Task<> task = body();
  EXPECT_EQ(code, AsyncErrorCode::brokenPromise);
}

}  // namespace
}  // namespace velmor::async
