/*
 * Checks how StreamController passes values, errors and the end of a stream to listeners and to a
 * StreamIterator, in single and in broadcast mode. A test drives the controller and compares a log
 * right after the call, so delivery has to happen inside add, addError, close or listen; no
 * executor turn is run. The fixture collects errors that no listener took, so tests can assert on
 * them too.
 */
#include <velmor_async/stream.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_async/task.hpp>

namespace velmor::async {
namespace {

// The exception behind an exception_ptr can only be reached by rethrowing it. One that does not
// derive from std::exception leaves this function again.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures the fixture, so TearDown must put the previous one back before the
    // fixture is destroyed.
    previous_ = setUncaughtErrorHandler([this](std::exception_ptr e) { uncaught_.push_back(describe(e)); });
  }
  void TearDown() override { setUncaughtErrorHandler(previous_); }

  ManualExecutor executor_;
  std::vector<std::string> uncaught_;
  UncaughtErrorHandler previous_;
};

TEST_F(StreamTest, SingleStreamKeepsEventsUntilItsOneListenerComes) {
  StreamController<int> controller;
  controller.add(1);
  controller.addError(std::make_exception_ptr(std::runtime_error("chunk lost")));
  controller.add(2);
  std::vector<std::string> log;
  // listen replays the backlog before it returns, in the order it was added. The error does not
  // end the stream: 2 still follows it.
  auto subscription = controller.stream().listen([&](const int& v) { log.push_back(std::to_string(v)); },
                                                 [&](std::exception_ptr e) { log.push_back("error:" + describe(e)); },
                                                 [&] { log.push_back("done"); });
  EXPECT_EQ(log, (std::vector<std::string>{"1", "error:chunk lost", "2"}));
  controller.add(3);
  controller.close();
  // A repeated close is harmless and gives no second "done", whereas add after close throws.
  controller.close();
  EXPECT_EQ(log, (std::vector<std::string>{"1", "error:chunk lost", "2", "3", "done"}));
  EXPECT_THROW(controller.add(4), AsyncException);
  try {
    auto second = controller.stream().listen([](const int&) {});
    FAIL() << "a single stream accepted a second listener";
  } catch (const AsyncException& e) {
    EXPECT_EQ(e.code(), AsyncErrorCode::misuse);
  }
}

TEST_F(StreamTest, BroadcastListenersSeeOnlyWhatIsAddedWhileTheyListen) {
  StreamController<std::string> controller(StreamMode::broadcast);
  // A broadcast stream with no listener drops the event, where single mode would keep it.
  controller.add("unheard");
  std::vector<std::string> first;
  std::vector<std::string> second;
  auto a = controller.stream().listen([&](const std::string& v) { first.push_back(v); });
  controller.add("attached");
  {
    // The subscription ends with `b` at the closing brace, so `second` misses "after cancel".
    auto b = controller.stream().listen([&](const std::string& v) { second.push_back(v); });
    controller.add("both");
  }
  controller.add("after cancel");
  EXPECT_EQ(first, (std::vector<std::string>{"attached", "both", "after cancel"}));
  EXPECT_EQ(second, (std::vector<std::string>{"both"}));
}

TEST_F(StreamTest, FailingListenerDoesNotStopTheOthersAndUnhandledErrorsAreReported) {
  StreamController<int> controller(StreamMode::broadcast);
  int calls = 0;
  auto thrower = controller.stream().listen([&](const int&) {
    ++calls;
    throw std::runtime_error("listener broke");
  });
  auto counter = controller.stream().listen([&](const int&) { ++calls; });
  controller.add(1);
  // Neither listener has an error callback, so this one error is reported twice, once per
  // listener. With the earlier "listener broke" that makes three reports, while `calls` stays at
  // 2.
  controller.addError(std::make_exception_ptr(std::runtime_error("no error callback")));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(uncaught_, (std::vector<std::string>{"listener broke", "no error callback", "no error callback"}));
}

TEST_F(StreamTest, IteratorHandsEventsToATaskInOrder) {
  StreamController<int> controller;
  std::vector<std::string> log;
  // A coroutine lambda reads its captures through the closure object, so the closure is a named
  // local that outlives the task.
  auto reader = [&]() -> Task<> {
    StreamIterator<int> it = controller.stream().iterate();
    while (true) {
      try {
        // An empty optional means the stream is done. An error event is thrown here instead, and
        // because the try block is inside the loop, reading goes on with the next event.
        std::optional<int> next = co_await it.next();
        if (!next) break;
        log.push_back(std::to_string(*next));
      } catch (const std::runtime_error& e) {
        log.push_back(std::string("error:") + e.what());
      }
    }
    log.push_back("end");
  };
  controller.add(1);  // kept until the reader listens
  Task<> task = reader();
  EXPECT_EQ(log, (std::vector<std::string>{"1"}));
  controller.add(2);
  controller.addError(std::make_exception_ptr(std::runtime_error("reset")));
  controller.add(3);
  // All the events are consumed by now, but the task is suspended in next(); only close lets it
  // finish.
  EXPECT_FALSE(task.done());
  controller.close();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(log, (std::vector<std::string>{"1", "2", "error:reset", "3", "end"}));
}

}  // namespace
}  // namespace velmor::async
