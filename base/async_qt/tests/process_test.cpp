/*
 * Runs real child processes through the awaitable wrappers start, write, readStandardOutput and
 * finished, and checks output, exit codes and start failures. Each test creates a QtHarness first,
 * keeps the coroutine in a Task, pumps the event loop until the task is done and only then asks
 * for its result.
 */
#include <velmor_async_qt/process.hpp>

#include <gtest/gtest.h>

#include "support/qt_harness.hpp"
#include <velmor_async_qt/io_exception.hpp>

namespace velmor::async_qt {
namespace {

using async::Task;

TEST(ProcessTest, CatRoundTripGivesBackWhatWasWritten) {
  testing::QtHarness harness;
  QProcess cat;
  QByteArray payload;
  for (int i = 0; i < 200'000; ++i) payload.append(static_cast<char>('0' + i % 10));
  auto run = [&]() -> Task<QByteArray> {
    co_await start(cat, "/bin/cat", QStringList());
    co_await write(cat, payload);
    // cat exits at end of input, so without this close the loop below would wait for output that
    // never ends.
    cat.closeWriteChannel();
    QByteArray output;
    while (true) {
      QByteArray chunk = co_await readStandardOutput(cat);
      // An empty chunk is taken as the end of output; finished is awaited only after that.
      if (chunk.isEmpty()) break;
      output += chunk;
    }
    const ProcessExit exit = co_await finished(cat);
    EXPECT_EQ(exit.exitCode, 0);
    EXPECT_EQ(exit.status, QProcess::NormalExit);
    co_return output;
  };
  Task<QByteArray> task = run();
  ASSERT_TRUE(harness.runUntil([&] { return task.done(); }));
  EXPECT_EQ(task.result(), payload);
}

TEST(ProcessTest, ExitCodeOfAFailingProgramIsReported) {
  testing::QtHarness harness;
  QProcess shell;
  const QStringList arguments{"-c", "exit 3"};
  auto run = [&]() -> Task<ProcessExit> {
    co_await start(shell, "/bin/sh", arguments);
    co_return co_await finished(shell);
  };
  Task<ProcessExit> task = run();
  ASSERT_TRUE(harness.runUntil([&] { return task.done(); }));
  EXPECT_EQ(task.result().exitCode, 3);
}

TEST(ProcessTest, ProgramThatCannotStartIsAProcessError) {
  testing::QtHarness harness;
  QProcess missing;
  Task<> starting = start(missing, "/nonexistent/velmor-tool", {});
  ASSERT_TRUE(harness.runUntil([&] { return starting.done(); }));
  try {
    // The start failure surfaces here as an exception, so reaching FAIL means no error was
    // reported.
    starting.result();
    FAIL() << "a missing program started";
  } catch (const IoException& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::process);
    EXPECT_EQ(e.qtError(), static_cast<int>(QProcess::FailedToStart));
  }
}

}  // namespace
}  // namespace velmor::async_qt
