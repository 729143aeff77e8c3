/*
 * Tests the diagnostics from start-up to the files on disk: the fixture's tests drive a manual
 * executor and read the JSON lines back. A fake device-information channel answers, stays silent
 * or is absent, which decides what the second line of the log says. Failures are checked both as
 * JSON objects and as log lines; the uncaught one is read without a flush, because it must be on
 * disk already.
 */
#include <velmor/diagnostics/app_diagnostics.hpp>

#include <gtest/gtest.h>

#include "support/diagnostics_fixture.hpp"
#include <velmor/diagnostics/error_handlers.hpp>
#include <velmor_async/delay.hpp>
#include <velmor_async/uncaught_error.hpp>
#include <velmor_native/native_device_info.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>
#include <velmor_native_bridge/errors/processing_exception.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readLines;
using testing::settle;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

class AppDiagnosticsTest : public ::testing::Test {
 protected:
  AppDiagnosticsTest()
      : messenger(
            ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); })) {}
  ~AppDiagnosticsTest() override {
    // The shared instance goes first, then the messenger; the last run lets jobs still queued
    // finish while the members they use are alive.
    AppDiagnostics::resetInstance();
    messenger->shutdown();
    executor.runUntilIdle();
  }

  AppDiagnosticsOptions options() {
    AppDiagnosticsOptions given;
    given.applicationSupportFolder = [this] { return temporary.path() / "support"; };
    given.temporaryFolder = temporary.path() / "tmp";
    given.clock = testing::SteppingClock{};
    given.runtimeVersion = "6.4.2";
    return given;
  }

  // The window plug-in's device-information channel; `answer` false keeps every call unanswered.
  void servePlugIn(bool answer) {
    ui_engine::MethodChannel(messenger->platformEnd(), native::NativeDeviceInfo::channelName)
        .SetMethodCallHandler([this, answer](const ui_engine::MethodCall&,
                                             std::unique_ptr<ui_engine::MethodResult> result) {
          // Keeping the result alive leaves the call open, neither answered nor given up.
          if (!answer) return unanswered.push_back(std::move(result));
          result->Success(ChannelMap{{ChannelValue(std::string("appVersion")), ChannelValue(std::string("0.1.3+4"))},
                                     {ChannelValue(std::string("appBuild")), ChannelValue(std::string("4"))}});
        });
  }

  // Runs one whole start and returns the lines of the log. `wait` is how far the manual clock
  // moves after the first run, so a silent plug-in can reach its time limit without real waiting.
  std::vector<DiagnosticValue> startUp(std::chrono::milliseconds wait = 0ms) {
    auto diagnostics = AppDiagnostics::initialize(executor, options());
    const native::NativeDeviceInfo deviceInfo(messenger->appEnd());
    auto done = async::SharedFuture<>::from(diagnostics->readApplicationInfo(deviceInfo));
    executor.runUntilIdle();
    executor.advance(wait);
    EXPECT_TRUE(done.isCompleted());
    // The store writes on its worker thread, so the file is read only after the flush has settled.
    settle(executor, diagnostics->store().flush());
    return readLines(diagnostics->store().folder() / "events-0.jsonl");
  }

  async::ManualExecutor executor;
  testing::TemporaryFolder temporary;
  ui_engine::EngineMessenger* messenger;
  std::vector<std::unique_ptr<ui_engine::MethodResult>> unanswered;
};

TEST_F(AppDiagnosticsTest, StartsTheLogWithTheStartAndTheApplicationInformation) {
  servePlugIn(true);
  const auto lines = startUp();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["component"], "app");
  EXPECT_EQ(lines[0]["operation"], "start");
  // The start is recorded before the plug-in has answered, so its version is still unknown; the
  // second line, written after the answer, has it.
  EXPECT_EQ(lines[0]["environment"]["appVersion"], "unknown");
  EXPECT_EQ(lines[1]["operation"], "applicationInfo");
  EXPECT_EQ(lines[1]["environment"]["appVersion"], "0.1.3+4");
  EXPECT_EQ(lines[1]["environment"]["appBuild"], "4");
  EXPECT_EQ(lines[1]["environment"]["platform"], "linux");
  EXPECT_EQ(lines[1]["environment"]["quillVersion"], "6.4.2");
  EXPECT_EQ(lines[0]["sessionId"], lines[1]["sessionId"]);
  // Comparing vectors checks the order of the keys as well as their presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : lines[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "at", "sessionId", "environment", "level", "component",
                                            "operation", "context"}));
  EXPECT_EQ(lines[0]["at"], "2026-12-16T20:00:00.000Z");
  EXPECT_TRUE(fs::exists(temporary.path() / "support" / "Velmor" / "Diagnostics" / "events-0.jsonl"));
}

TEST_F(AppDiagnosticsTest, WarnsWhenThePlugInIsMissingOrSilentForTwoSeconds) {
  // The first pass registers no handler, so the call fails without any time passing; the second
  // leaves it open until 2000 ms have gone by.
  for (const bool plugIn : {false, true}) {
    SCOPED_TRACE(plugIn ? "silent plug-in" : "no plug-in");
    if (plugIn) {
      // Removes the first pass's log; otherwise its two lines would be counted with the new ones.
      fs::remove_all(temporary.path() / "support");
      servePlugIn(false);
    }
    const auto lines = startUp(plugIn ? 2000ms : 0ms);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["operation"], "start");
    EXPECT_EQ(lines[1]["component"], "diagnostics");
    EXPECT_EQ(lines[1]["operation"], "applicationInfo");
    EXPECT_EQ(lines[1]["level"], "warning");
    EXPECT_TRUE(lines[1].contains("error"));
    EXPECT_EQ(lines[1]["environment"]["appVersion"], "unknown");
  }
}

TEST_F(AppDiagnosticsTest, FallsBackToTheTemporaryFolderWithoutAnApplicationSupportFolder) {
  AppDiagnosticsOptions given = options();
  // The throw plays a system without such a folder; the start must survive it and report it as the
  // second line.
  given.applicationSupportFolder = []() -> fs::path { throw std::runtime_error("no home"); };
  auto diagnostics = AppDiagnostics::initialize(executor, std::move(given));
  settle(executor, diagnostics->store().flush());
  const auto lines = readLines(temporary.path() / "tmp" / "Velmor" / "Diagnostics" / "events-0.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["operation"], "start");
  EXPECT_EQ(lines[1]["component"], "diagnostics");
  EXPECT_EQ(lines[1]["operation"], "initialize");
  EXPECT_EQ(lines[1]["error"]["message"], "no home");
}

TEST_F(AppDiagnosticsTest, FailuresCarryTheTaskContextUnderTheirOwn) {
  auto diagnostics = AppDiagnostics::initialize(executor, options());
  // The task context gives projectId p1 and step outer, the call itself only step inner; merged,
  // projectId stays and the call's step wins.
  native_bridge::withDiagnosticContext({{"projectId", "p1"}, {"step", "outer"}}, [] {
    AppDiagnostics::failure("project", "save", std::make_exception_ptr(std::runtime_error("disk full")), "at save",
                            {{"step", "inner"}});
  });
  settle(executor, diagnostics->store().flush());
  const auto lines = readLines(diagnostics->store().folder() / "events-0.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["stackTrace"], "at save");
  EXPECT_EQ(lines[1]["context"], (DiagnosticValue{{"projectId", "p1"}, {"step", "inner"}}));
  EXPECT_EQ(lines[1]["error"], (DiagnosticValue{{"type", "runtime_error"}, {"message", "disk full"}}));
}

TEST(DiagnosticErrorObject, DescribesEachKindOfFailure) {
  using native_bridge::ProcessingException;
  using native_bridge::RuntimeException;
  using native_bridge::WireArgumentError;
  const DiagnosticValue runtime = diagnosticErrorObject(
      std::make_exception_ptr(RuntimeException("decode", "Bad frame", "media", true, {{"hr", 5}})));
  EXPECT_EQ(runtime["type"], "RuntimeException");
  EXPECT_EQ(runtime["code"], "decode");
  EXPECT_EQ(runtime["domain"], "media");
  EXPECT_EQ(runtime["retryable"], true);
  EXPECT_EQ(runtime["nativeDetails"], (DiagnosticValue{{"hr", 5}}));
  const DiagnosticValue processing =
      diagnosticErrorObject(std::make_exception_ptr(ProcessingException("busy", "Worker busy", "asr")));
  EXPECT_EQ(processing["backend"], "asr");
  EXPECT_EQ(diagnosticErrorObject(std::make_exception_ptr(WireArgumentError("id", "Must not be empty", "")))["message"],
            "ArgumentError(id): Must not be empty");
  // The parser's error is caught by hand because `std::current_exception` gives a pointer only
  // while the error is being handled.
  std::exception_ptr parse;
  try {
    const DiagnosticValue unfinished = DiagnosticValue::parse("{");
    ADD_FAILURE() << unfinished;
  } catch (...) {
    parse = std::current_exception();
  }
  // Only the prefix is checked; the rest is the parser's own wording.
  EXPECT_TRUE(diagnosticErrorObject(parse)["message"].get<std::string>().starts_with("FormatException: "));
  // An int is no `std::exception` and carries no text, so the type name is all that can be told.
  EXPECT_EQ(diagnosticErrorObject(std::make_exception_ptr(42)),
            (DiagnosticValue{{"type", "int"}, {"message", "unknown error"}}));
}

TEST_F(AppDiagnosticsTest, AnUnawaitedTaskFailureReachesTheFatalLogAtOnceAndTheKeptHandler) {
  std::vector<std::string> kept;
  // Set before `installUncaughtErrorHandler`, so this is the handler it finds and has to go on
  // calling.
  const auto original = async::setUncaughtErrorHandler([&kept](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      kept.emplace_back(e.what());
    }
  });
  auto diagnostics = AppDiagnostics::initialize(executor, options());
  installUncaughtErrorHandler(diagnostics);
  // The executor comes in as a parameter, not a capture: the lambda is gone after this statement,
  // while the coroutine keeps its parameters until it ends.
  [](async::Executor& loop) -> async::Task<void> {
    co_await async::delay(loop, 10ms);
    throw std::logic_error("lost callback");
  }(executor)
                                   .detach();
  executor.advance(10ms);
  // No flush and no further run: the line must already have been written while the error was
  // handled, as a crash may leave no later chance.
  const auto fatal = readLines(diagnostics->store().folder() / "fatal.jsonl");
  ASSERT_EQ(fatal.size(), 1u) << "written before anything else runs";
  EXPECT_EQ(fatal[0]["component"], "quill");
  EXPECT_EQ(fatal[0]["operation"], "uncaughtAsyncError");
  EXPECT_EQ(fatal[0]["error"]["message"], "lost callback");
  EXPECT_EQ(kept, std::vector<std::string>{"lost callback"});
  // The test's handler refers to the local `kept`, so it must not stay installed after the test.
  async::setUncaughtErrorHandler(original);
}

}  // namespace
}  // namespace velmor::diagnostics
