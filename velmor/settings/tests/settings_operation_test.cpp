/*
 * Tests that a settings operation refuses overlapping runs, keeps and records failures, and
 * outlives its watcher. Gates hold an action open so that a test can look at the state in the
 * middle of a run, and the executor moves only when a test drives it. Failures are read back from
 * the log file on disk, not from memory.
 */
#include <velmor/settings/settings_operation.hpp>

#include <fstream>

#include <fixture/settings_test_support.hpp>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_base/json.hpp>

namespace velmor::settings {
namespace {

using persistence::testing::awaitTask;

// The executor is declared before the container that uses it, and so outlives it.
struct OperationFixture {
  persistence::testing::SettingsTemporaryFolder folder;
  async::ManualExecutor executor;
  providers::ProviderContainer container{executor};
  std::shared_ptr<diagnostics::AppDiagnostics> diagnostics;

  OperationFixture() {
    diagnostics::AppDiagnosticsOptions options;
    // Points the diagnostics at the temporary folder, so each test starts with a log of its own.
    options.applicationSupportFolder = [this] { return folder.path(); };
    options.temporaryFolder = folder.path() / "tmp";
    diagnostics = diagnostics::AppDiagnostics::initialize(executor, options);
  }
  ~OperationFixture() {
    // The diagnostics instance is shared by the whole process, so it is reset for the next test;
    // the work left over is then run while the executor still exists.
    diagnostics::AppDiagnostics::resetInstance();
    executor.runUntilIdle();
  }

  // A control that watches the member, as the settings page does.
  providers::Subscription watch(const std::string& key) {
    return container.listen(settingsOperationProvider(key),
                            [](const SettingsOperationState*, const SettingsOperationState&) {});
  }
  SettingsOperation& operation(const std::string& key) { return container.notifier(settingsOperationProvider(key)); }
  const SettingsOperationState& state(const std::string& key) { return container.read(settingsOperationProvider(key)); }

  // The "settings" records of the log, as operation names.
  std::vector<std::string> recordedFailures() {
    // Records may still be waiting to be written, so the flush must complete before the file is
    // read.
    auto flushed = diagnostics->store().flush();
    executor.runUntil([&] { return flushed.isCompleted(); });
    std::vector<std::string> operations;
    std::ifstream in(diagnostics->store().folder() / "events-0.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line);
      if (record.value("component", "") == "settings" && record.value("level", "") == "error") {
        operations.push_back(record.value("operation", ""));
      }
    }
    return operations;
  }
};

// Takes the future by value, so the coroutine's frame holds it for as long as it waits.
async::Task<void> waitFor(async::SharedFuture<> gate) { co_await gate; }

TEST(SettingsOperationTest, ASecondRunWhileOneIsUnderWayIsRefused) {
  OperationFixture f;
  auto page = f.watch("appearance");
  async::Completer<> gate;
  auto gateFuture = gate.future();
  // Runs up to the closed gate and stops there, with the state already set to loading.
  auto first = f.operation("appearance").run([gateFuture] { return waitFor(gateFuture); });
  EXPECT_TRUE(f.state("appearance").isLoading);
  bool ranSecond = false;
  auto second = f.operation("appearance").run([&ranSecond]() -> async::Task<void> {
    ranSecond = true;
    co_return;
  });
  // Finished without the executor being driven: the refusal comes before the first wait.
  ASSERT_TRUE(second.done());
  EXPECT_FALSE(second.result());
  EXPECT_FALSE(ranSecond);
  EXPECT_TRUE(awaitTask(f.executor, f.operation("palette").run([]() -> async::Task<void> { co_return; })))
      << "another key runs on its own";

  gate.complete();
  EXPECT_TRUE(awaitTask(f.executor, std::move(first)));
  EXPECT_TRUE(f.state("appearance").isDone());
  EXPECT_TRUE(f.recordedFailures().empty());
}

TEST(SettingsOperationTest, AFailureIsKeptAndRecordedUntilTheNextSuccess) {
  OperationFixture f;
  // The co_return is never reached, but it makes the lambda a coroutine, so the exception arrives
  // when the task is awaited and not from the call.
  auto failing = []() -> async::Task<void> {
    throw std::runtime_error("disk full");
    co_return;
  };
  // Keeps the member alive after the run; otherwise it would be disposed and the error state lost
  // before the checks.
  auto page = f.watch("language");
  EXPECT_FALSE(awaitTask(f.executor, f.operation("language").run(failing)));
  ASSERT_TRUE(f.state("language").hasError());
  EXPECT_THROW(std::rethrow_exception(f.state("language").error), std::runtime_error);
  EXPECT_EQ(f.recordedFailures(), std::vector<std::string>{"language"});

  // Starting again clears the error, and success leaves the state at done.
  EXPECT_TRUE(awaitTask(f.executor, f.operation("language").run([]() -> async::Task<void> { co_return; })));
  EXPECT_TRUE(f.state("language").isDone());
  EXPECT_EQ(settingsOperationProvider("language").describe(), "settingsOperationProvider(language)");
}

TEST(SettingsOperationTest, ARunOutlivesThePageThatStartedIt) {
  OperationFixture f;
  async::Completer<> gate;
  auto gateFuture = gate.future();
  auto page = f.watch("mcp");
  // The captured future lives in the closure, which stays valid across the wait because run keeps
  // the action in its own frame.
  auto run = f.operation("mcp").run([gateFuture]() -> async::Task<void> {
    co_await gateFuture;
    throw std::runtime_error("port in use");
  });
  // Removes the only outside watcher, then gives the container the chance to dispose the member.
  // The run's own subscription must prevent that.
  page.close();
  f.executor.runUntilIdle();
  EXPECT_TRUE(f.container.exists(settingsOperationProvider("mcp"))) << "the run holds the member";

  gate.complete();
  EXPECT_FALSE(awaitTask(f.executor, std::move(run)));
  // Disposal follows the end of the run, so the executor is drained before the last check.
  f.executor.runUntilIdle();
  EXPECT_EQ(f.recordedFailures(), std::vector<std::string>{"mcp"});
  EXPECT_FALSE(f.container.exists(settingsOperationProvider("mcp"))) << "disposed once the run ended";
}

}  // namespace
}  // namespace velmor::settings
