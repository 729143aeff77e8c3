#include <velmor/integrations/platform/app_updates.hpp>

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pramol/pramol_plugin.hpp>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_base/json.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_ui_engine/app_channel.hpp>
#include <velmor_velopack/package_digest.hpp>
#include <velmor_velopack/program.hpp>
#include <velmor_velopack_testing/feed_server.hpp>

namespace velmor::integrations::platform {
namespace {

namespace fs = std::filesystem;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// A web feed on the loopback server: only the tests send one.
class LoopbackFeedSource final : public pramol::UpdateSource {
 public:
  // The type can be chosen so that a test can send one the plug-in refuses, such as "ftp".
  explicit LoopbackFeedSource(std::string url, std::string type = "web")
      : url_(std::move(url)), type_(std::move(type)) {}
  ChannelMap toMap() const override {
    return ChannelMap{{"type", type_},
                      {"url", url_},
                      {"allowLocalHttp", true},
                      {"timeoutMilliseconds", ChannelValue(std::int32_t{10000})}};
  }

 private:
  std::string url_;
  std::string type_;
};

// The assistant's registry as the install sequence sees it, recording what was asked of it.
class RecordingConversations final : public UpdateConversations {
 public:
  async::Task<void> cancelAll() override {
    journal->push_back("cancelAll");
    co_return;
  }
  // The action is taken by value and so lives in this coroutine's frame, which keeps its captures
  // valid while its task runs.
  async::Task<void> whilePaused(std::function<async::Task<void>()> action) override {
    // Thrown before the journal is written and before the action runs, so a busy registry leaves
    // neither "pause" nor "resume" behind.
    if (busy) throw std::runtime_error("agentLocationBusy");
    journal->push_back("pause");
    // The failure is held back until "resume" is written, so the journal shows the pause ending
    // whether the action succeeds or throws, and the caller still gets the original exception.
    std::exception_ptr failure;
    try {
      auto running = action();
      co_await running;
    } catch (...) {
      failure = std::current_exception();
    }
    journal->push_back("resume");
    if (failure) std::rethrow_exception(failure);
  }
  std::shared_ptr<std::vector<std::string>> journal;
  bool busy = false;
};

class RecordingProjects final : public UpdateProjects {
 public:
  async::Task<UpdateProjectSnapshot> state() override { co_return snapshot; }
  async::Task<void> prepareToQuit() override {
    // Plays a workspace with work under way: the refusal is journalled as "refused" and the throw
    // keeps "closed" from being written.
    if (backgroundTasks) {
      journal->push_back("refused");
      throw ui_engine::ChannelException(ui_engine::ChannelError{"workspaceBusy", "Finish active tasks", {}, {}});
    }
    journal->push_back("closed");
    co_return;
  }
  void invalidate() override { journal->push_back("invalidated"); }
  async::Task<bool> open(std::string path, std::string expectedId, std::optional<std::string> timelineId) override {
    // A missing timeline is written as "-", so the entry keeps the same shape with and without
    // one.
    journal->push_back("open " + path + " " + expectedId + " " + timelineId.value_or("-"));
    co_return true;
  }
  std::shared_ptr<std::vector<std::string>> journal;
  UpdateProjectSnapshot snapshot;
  bool backgroundTasks = false;
};

// Spins until the task completes and records a test failure if it does not in time. The value is
// then returned, or the task's exception thrown, by await_resume.
template <class T>
T awaitTask(async::Task<T> task) {
  auto future = async::SharedFuture<T>::from(std::move(task));
  EXPECT_TRUE(plugin_testing::spinUntil([&] { return future.isCompleted(); }));
  auto awaiter = future.operator co_await();
  return awaiter.await_resume();
}

// "code: message" of the failure, or "ok".
std::string outcomeOf(async::Task<void> task) {
  // A channel error keeps its code in front of the message, with an empty text where there is
  // none. Other exceptions give only what(), as "agentLocationBusy" does in the busy test.
  try {
    awaitTask(std::move(task));
    return "ok";
  } catch (const ui_engine::ChannelException& refused) {
    return refused.code() + ": " + refused.message().value_or("");
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

struct AppUpdatesFixture : ::testing::Test {
  AppUpdatesFixture() {
    // The process id separates runs going on at the same time, and the test name separates the
    // tests of one run.
    folder = fs::temp_directory_path() / ("app-updates-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise bring its old log and
    // install into this test.
    fs::remove_all(folder);
    fs::create_directories(folder / "config");
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    diagnostics::AppDiagnosticsOptions options;
    options.applicationSupportFolder = [this] { return folder / "support"; };
    options.temporaryFolder = folder / "tmp";
    diagnosticsHandle = diagnostics::AppDiagnostics::initialize(executor, options);
    pramol::setPramolMessenger(&host.appEnd());
    conversations->journal = journal;
    projects->journal = journal;
  }
  ~AppUpdatesFixture() override {
    // The container goes first, so that its bridge is disposed while the plug-in, the messenger
    // and the diagnostics are still there.
    container.reset();
    host.destroyPlugins();
    pramol::setPramolMessenger(nullptr);
    velopack::testing::setProgramPath({});
    diagnostics::AppDiagnostics::resetInstance();
    fs::remove_all(folder);
  }

  // An install of 0.1.3 taken for this program, and a feed that offers 0.1.4.
  void installed() {
    const fs::path version = folder / "install/versions/0.1.3";
    fs::create_directories(version);
    std::ofstream(version / "velmor") << "program";
    std::ofstream(version / "sq.version") << R"({"id": "Velmor", "version": "0.1.3"})";
    velopack::testing::setProgramPath(version / "velmor");
    // The size and digest in the feed are computed from the very bytes that are served, so the
    // offered package matches its entry. Changing the content here changes both along with it.
    const std::string package(1000, 'p');
    velopack::Sha256 hasher;
    hasher.update(std::as_bytes(std::span(package.data(), package.size())));
    server.serve("/feed/releases.linux.json",
                 nlohmann::json{{"releases", nlohmann::json::array({{{"id", "Velmor"},
                                                                     {"version", "0.1.4"},
                                                                     {"file", "Velmor-0.1.4-full.tar.zst"},
                                                                     {"size", package.size()},
                                                                     {"sha256", hasher.finish()}}})}}
                     .dump());
    server.serve("/feed/Velmor-0.1.4-full.tar.zst", package);
  }
  // The container with the recording neighbours and a bridge over the loopback feed.
  void makeContainer(std::string sourceType = "web") {
    pramol::WindowsUpdateConfiguration policy;
    policy.source = std::make_shared<LoopbackFeedSource>(server.url("/feed"), sourceType);
    policy.expectedPackageId = "Velmor";
    policy.preferenceNamespace = "Velmor";
    // The override holds its own copy of the policy, because it runs on a later read, after this
    // function has returned. On a second call the new container is built before the assignment
    // destroys the earlier one.
    container = std::make_unique<providers::ProviderContainer>(
        executor, std::vector<providers::Override>{appUpdateBridgeProvider.overrideWith([policy](providers::Ref& ref) {
                                                     auto bridge = std::make_shared<AppUpdateBridge>(
                                                         std::make_shared<pramol::Pramol>(policy));
                                                     // The callback's copy of the pointer keeps the
                                                     // bridge alive until it has been disposed with its
                                                     // container.
                                                     ref.onDispose([bridge] { bridge->dispose(); });
                                                     return bridge;
                                                   }),
                                                   updateConversationsProvider.overrideWithValue(conversations),
                                                   updateProjectsProvider.overrideWithValue(projects)});
  }
  std::shared_ptr<AppUpdateBridge> bridge() { return container->read(appUpdateBridgeProvider); }
  // Started, initialised, and (with `download`) checked and downloaded: phase ready.
  void startedBridge(bool download) {
    std::vector<pramol::UpdateStatus> events;
    // Attached before the lifecycle provider is listened to, which is what starts the bridge, so
    // the first statuses are not missed.
    auto listening = bridge()->events().listen([&](const pramol::UpdateStatus& s) { events.push_back(s); });
    // Kept in a member, so the lifecycle provider is still being listened to after this function
    // returns.
    subscription = container->listen(appUpdateLifecycleProvider, [](const auto*, const auto&) {});
    // Looks at the latest status only, so phases passed on the way do not count, and wants
    // canCheck besides the phase before the next command is sent.
    auto settled = [&](pramol::UpdatePhase phase) {
      return plugin_testing::spinUntil(
          [&] { return !events.empty() && events.back().phase == phase && events.back().canCheck; });
    };
    ASSERT_TRUE(settled(pramol::UpdatePhase::idle));
    if (!download) return;
    ASSERT_EQ(outcomeOf(bridge()->check()), "ok");
    ASSERT_TRUE(settled(pramol::UpdatePhase::available));
    ASSERT_EQ(outcomeOf(bridge()->download()), "ok");
    ASSERT_TRUE(settled(pramol::UpdatePhase::ready));
  }
  // The "updates" failures of the diagnostics log, as operation names.
  std::vector<std::string> recordedUpdateFailures() {
    // The flush has to complete before the file is opened, or records still waiting to be written
    // would be absent from the result.
    auto flushed = diagnosticsHandle->store().flush();
    plugin_testing::spinUntil([&] { return flushed.isCompleted(); });
    std::vector<std::string> operations;
    std::ifstream in(diagnosticsHandle->store().folder() / "events-0.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.value("component", "") == "updates") operations.push_back(record.value("operation", ""));
    }
    return operations;
  }

  plugin_testing::PluginHost host;
  // Declared ahead of the container that is built on it, so it is destroyed later.
  async_qt::QtExecutor executor;
  fs::path folder;
  velopack::testing::FeedServer server;
  std::shared_ptr<diagnostics::AppDiagnostics> diagnosticsHandle;
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingConversations> conversations = std::make_shared<RecordingConversations>();
  std::shared_ptr<RecordingProjects> projects = std::make_shared<RecordingProjects>();
  std::unique_ptr<providers::ProviderContainer> container;
  providers::Subscription subscription;
};

using AppUpdateBridgeStart = AppUpdatesFixture;

TEST_F(AppUpdateBridgeStart, AMissingPlugInIsNoFailureAndARefusedReadyIsRecorded) {
  // The plug-in is not registered yet. The bridge still starts, a direct status call throws
  // MissingHandlerException, and the diagnostics log stays without an entry for updates.
  makeContainer();
  subscription = container->listen(appUpdateLifecycleProvider, [](const auto*, const auto&) {});
  ASSERT_TRUE(bridge()->started());
  EXPECT_THROW(awaitTask(bridge()->status()), ui_engine::MissingHandlerException);
  EXPECT_TRUE(recordedUpdateFailures().empty()) << "a build without the update plug-in";

  ::pramol::registerPramol(&host);
  // The source type "ftp" makes the registered plug-in refuse the start, which is logged once
  // under the operation "initialize".
  makeContainer("ftp");
  subscription = container->listen(appUpdateLifecycleProvider, [](const auto*, const auto&) {});
  // A second "ready" would be refused as well and add another "initialize" to the list compared
  // below.
  bridge()->start({});  // started once only: no second "ready"
  ASSERT_TRUE(plugin_testing::spinUntil([&] { return !recordedUpdateFailures().empty(); }));
  EXPECT_EQ(recordedUpdateFailures(), std::vector<std::string>{"initialize"});
  // Starting after dispose must not revive the bridge: status still throws, now with a state error
  // instead of a missing handler.
  bridge()->dispose();
  bridge()->start({});
  EXPECT_THROW(awaitTask(bridge()->status()), pramol::PramolStateError) << "disposed with the bridge";
}

TEST_F(AppUpdateBridgeStart, TheDefaultBridgeSendsTheBuiltInPolicy) {
  // There are no overrides here, so the read builds the default bridge from the built-in policy.
  providers::ProviderContainer plain(executor);
  EXPECT_NE(plain.read(appUpdateBridgeProvider), nullptr) << "the built-in policy keeps every rule";
  // Examines the policy in the map form that toMap produces, without contacting the address it
  // names.
  const ChannelMap ready = windowsUpdateConfiguration().toMap();
  const ChannelMap& source = std::get<ChannelMap>(*ready.find("source"));
  EXPECT_EQ(*source.find("type"), ChannelValue("gitea"));
  EXPECT_TRUE(std::get<std::string>(*source.find("url")).starts_with("https://"));
  EXPECT_EQ(*ready.find("expectedPackageId"), ChannelValue("Velmor"));
  EXPECT_EQ(*ready.find("preferenceNamespace"), ChannelValue("Velmor"));
}

using WindowsUpdateInstall = AppUpdatesFixture;

TEST_F(WindowsUpdateInstall, WithNothingDownloadedItStopsAtTheValidationAndTouchesNothing) {
  ::pramol::registerPramol(&host);
  installed();
  makeContainer();
  // Stops at the idle phase, with 0.1.4 on the feed but neither checked for nor downloaded.
  startedBridge(false);
  EXPECT_EQ(outcomeOf(installWindowsUpdate(*container)), "notDownloaded: Download an update before installing");
  // An empty journal shows that the validation comes even before cancelAll, so a pointless install
  // request does not end running turns.
  EXPECT_TRUE(journal->empty());
}

TEST_F(WindowsUpdateInstall, ABackgroundTaskRefusesAfterTheTurnsWereCancelled) {
  ::pramol::registerPramol(&host);
  installed();
  makeContainer();
  startedBridge(true);
  projects->backgroundTasks = true;
  EXPECT_EQ(outcomeOf(installWindowsUpdate(*container)), "workspaceBusy: Finish active tasks");
  // The refusal is thrown inside the paused action, so "resume" still follows it. Neither
  // "invalidated" nor "open" appears, because the project was not closed and needs no reopening.
  EXPECT_EQ(*journal, (std::vector<std::string>{"cancelAll", "pause", "refused", "resume"}));
  EXPECT_EQ(awaitTask(bridge()->status()).phase, pramol::UpdatePhase::ready) << "nothing was installed";
}

TEST_F(WindowsUpdateInstall, AFailedInstallOpensTheProjectAndTimelineAgainBeforeReporting) {
  ::pramol::registerPramol(&host);
  installed();  // no apply helper beside the program: the install is refused
  makeContainer();
  startedBridge(true);
  // These values come back as the arguments of the reopening: the path, the expected id and the
  // timeline, in the order the journal entry shows them.
  projects->snapshot = {UpdateProjectSnapshot::Project{"project-1", "/projects/Trip.velmor"}, "timeline-7"};
  const std::string failed = outcomeOf(installWindowsUpdate(*container));
  EXPECT_TRUE(failed.starts_with("installFailed: The update helper is missing")) << failed;
  // The project is opened again before "resume", so the conversations continue only once their
  // project is back.
  EXPECT_EQ(*journal, (std::vector<std::string>{"cancelAll", "pause", "closed", "invalidated",
                                                "open /projects/Trip.velmor project-1 timeline-7", "resume"}));
}

TEST_F(WindowsUpdateInstall, APausedRegistryRefusesBeforeTheWorkspaceCloses) {
  ::pramol::registerPramol(&host);
  installed();
  makeContainer();
  startedBridge(true);
  conversations->busy = true;
  EXPECT_EQ(outcomeOf(installWindowsUpdate(*container)), "agentLocationBusy");
  // whilePaused throws before it writes "pause", so the cancelled turns are the only trace and
  // "closed" is absent.
  EXPECT_EQ(*journal, std::vector<std::string>{"cancelAll"});
  journal->clear();
  // The registry is still busy here, yet the preparation succeeds, because it does not go through
  // whilePaused.
  EXPECT_EQ(outcomeOf(prepareForAppUpdateQuit(*container)), "ok");
  EXPECT_EQ(*journal, (std::vector<std::string>{"cancelAll", "closed"})) << "the quit preparation does not pause";
}

}  // namespace
}  // namespace velmor::integrations::platform
