/*
 * Checks how Context values are looked up, scoped and carried along. The first test uses plain
 * values, the second follows a scope through a task's suspensions, and the third shows which
 * uncaught-error handler a posted job reports to. The later two log strings, so a context seen in
 * the wrong place changes the vectors compared at the end.
 */
#include <velmor_async/context.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/uncaught_error.hpp>

namespace velmor::async {
namespace {

const ContextKey<std::string> operationKey;
const ContextKey<int> depthKey;

std::string operation() {
  const std::string* value = Context::current().find(operationKey);
  return value ? *value : "<none>";
}

TEST(ContextTest, KeysAreDistinctAndNewerValuesShadowOlderOnes) {
  const Context base = Context().with(operationKey, std::string("move")).with(depthKey, 1);
  // with() returns a new Context and leaves base as it was, so base still yields "move" while
  // nested yields "trim" and inherits depth 1.
  const Context nested = base.with(operationKey, std::string("trim"));
  EXPECT_EQ(*base.find(operationKey), "move");
  EXPECT_EQ(*nested.find(operationKey), "trim");
  EXPECT_EQ(*nested.find(depthKey), 1);
  EXPECT_EQ(Context().find(depthKey), nullptr);
  EXPECT_TRUE(Context().empty());
}

// A scope inside a task lasts across its awaits; the code that resumed the task never sees it.
TEST(ContextTest, ScopeInsideATaskLastsAcrossAwaitsAndEndsWithIt) {
  ManualExecutor executor;
  Completer<> first;
  Completer<> second;
  std::vector<std::string> seen;
  auto edit = [&]() -> Task<> {
    {
      // Opened inside the coroutine body, so each suspension has to take it off the thread and
      // each resumption put it back.
      ContextScope scope(Context::current().with(operationKey, std::string("setSpeed")));
      co_await first.future();
      seen.push_back("in scope:" + operation());
      co_await second.future();
      seen.push_back("still:" + operation());
    }
    seen.push_back("after scope:" + operation());
  };
  Task<> task = edit();
  seen.push_back("caller:" + operation());
  // Resumes the task inside this call: "in scope" is logged before "completer".
  first.complete();
  seen.push_back("completer:" + operation());
  second.complete();
  EXPECT_EQ(seen, (std::vector<std::string>{"caller:<none>", "in scope:setSpeed", "completer:<none>", "still:setSpeed",
                                            "after scope:<none>"}));
}

// The task-scoped handler receives the failures of work started in its scope.
TEST(ContextTest, TaskScopedUncaughtErrorHandlerWinsOverTheGlobalOne) {
  ManualExecutor executor;
  std::vector<std::string> global;
  std::vector<std::string> scoped;
  auto record = [](std::vector<std::string>& into) {
    return [&into](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        into.push_back(x.what());
      }
    };
  };
  // record(global) refers to a local vector, so the previous handler must be back before the test
  // returns.
  const UncaughtErrorHandler previous = setUncaughtErrorHandler(record(global));
  {
    ContextScope scope(Context::current().with(uncaughtErrorKey(), UncaughtErrorHandler(record(scoped))));
    // Runs after the scope has closed, yet reports to the scoped handler, because the context is
    // captured at post().
    executor.post([] { throw std::runtime_error("in scope"); });
  }
  executor.post([] { throw std::runtime_error("outside"); });
  executor.runUntilIdle();
  setUncaughtErrorHandler(previous);
  EXPECT_EQ(scoped, (std::vector<std::string>{"in scope"}));
  EXPECT_EQ(global, (std::vector<std::string>{"outside"}));
}

}  // namespace
}  // namespace velmor::async
