/*
 * Runs the engine against a real application module and checks start, failure, teardown, painting,
 * window messages, exit and DPI. Most tests copy the module into a temporary data folder, start a
 * ViewController or a headless Engine on it and record what the module sends on its channel. The
 * entry runs in a later turn than the start, so a recorder has to be attached before events are
 * pumped, or the first report is lost. Tests with a view pump Qt's event loop under a time limit;
 * the headless ones drive a manual executor, so their time moves only when told to.
 */
#include <velmor_ui_engine/engine.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_test_folder/temporary_folder.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::ui_engine {
namespace {

namespace fs = std::filesystem;

// QApplication keeps references to argc and argv for its whole life, so both are static, and the
// name is a writable array because Qt takes char**.
QApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_ui_engine_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's own statics are gone by the time function statics are destroyed.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The condition is tested before the clock, so one that already holds passes without any event
// being handled. Events are handled in short slices so that the condition is tested again between
// them; false means that the limit ran out first.
bool spinUntil(const std::function<bool()>& done, int limitMs = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// Keeps events flowing for a fixed time, which gives an unwanted second report the chance to
// arrive. The time must stay below spinUntil's default limit of 10000 ms, which would otherwise
// end the wait first.
void spinFor(int ms) {
  QElapsedTimer clock;
  clock.start();
  spinUntil([&] { return clock.elapsed() >= ms; });
}

// A temporary folder holding data/libapp.so (the test module), removed at the end.
struct DataFolder {
  // New for each folder: a process of an earlier run with the same id may have left its own.
  test_folder::TemporaryFolder made{"velmor-ui-engine"};
  // The members are initialised in the order they are declared, and each path is built from the
  // one before it, so the order matters.
  fs::path root = made.path();
  fs::path data = root / "data";
  explicit DataFolder(bool withModule = true) {
    fs::create_directories(data);
    // Without the module the data folder still exists, which lets a test tell a missing module
    // from a missing folder, or put its own libapp.so there.
    if (withModule) fs::copy_file(VELMOR_TEST_APP_MODULE, data / "libapp.so");
  }
  EngineProject project(std::vector<std::string> arguments = {}) const {
    EngineProject p = EngineProject::beside(data);
    p.entrypointArguments = std::move(arguments);
    return p;
  }
};

// Records what the test module reports on "test/app".
struct AppRecorder {
  std::vector<MethodCall> calls;
  std::unique_ptr<MethodChannel> channel;
  // The handler captures this, so a recorder must stay at its address for as long as calls can
  // arrive.
  explicit AppRecorder(PluginRegistrarRef registrar) {
    channel = std::make_unique<MethodChannel>(*registrar->messenger(), "test/app");
    channel->SetMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      calls.push_back(call);
      result->Success();
    });
  }
  // count_if returns a signed number; the cast lets tests compare the count with unsigned
  // literals.
  [[nodiscard]] std::size_t count(const std::string& method) const {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const MethodCall& c) { return c.method == method; }));
  }
};

// The constructor runs before each test body, because Qt needs the application object before the
// first widget is made.
struct EngineFixture : ::testing::Test {
  EngineFixture() { application(); }
};

using UiEngine = EngineFixture;

TEST_F(UiEngine, EntryRunsOnceWithItsArgumentsAfterThePluginsOfTheSameTurn) {
  DataFolder folder;
  // The space, the empty string and the leading dashes show that arguments are neither split,
  // dropped nor read as options on their way to the module.
  auto project = folder.project({"first", "two words", "", "--x"});
  project.startOptions[0] = 2;
  ViewController controller(800, 600, project);
  ASSERT_NE(controller.engine(), nullptr) << controller.failureReason();
  EXPECT_EQ(controller.engine()->project().startOptions[0], 2);
  // Registered after the engine started, in the same turn: the entry has not run yet.
  AppRecorder recorder(controller.engine()->registrarForPlugin("TestPluginCApi"));
  ASSERT_TRUE(spinUntil([&] { return recorder.count("entry") == 1; }));
  // The wait above ends at the first report; pumping on for 20 ms would reveal a second run of the
  // entry.
  spinFor(20);
  ASSERT_EQ(recorder.count("entry"), 1u);
  const auto& arguments = *recorder.calls[0].arguments.as<ChannelMap>();
  EXPECT_EQ(*arguments.find("arguments"), (ChannelList{"first", "two words", "", "--x"}));
  EXPECT_EQ(*arguments.find("terminated"), ChannelValue(true));
  // Asking twice with the same name must give the same registrar, not a second one.
  EXPECT_EQ(controller.engine()->registrarForPlugin("TestPluginCApi"),
            controller.engine()->registrarForPlugin("TestPluginCApi"));
}

TEST_F(UiEngine, NoFolderModuleOrEntryMeansNoEngineAndAReason) {
  DataFolder empty(false);
  DataFolder noEntry(false);
  // This library is there to be loaded successfully and then fail the search for the entry, unlike
  // the text file below, which cannot be loaded at all.
  fs::copy_file(VELMOR_WIN32_LIBRARY, noEntry.data / "libapp.so");
  DataFolder corrupt(false);
  std::ofstream(corrupt.data / "libapp.so") << "not a module";
  const struct {
    const char* name;
    EngineProject project;
    std::string reason;
  } cases[] = {
      {"no folder", EngineProject::beside(empty.root / "missing"),
       "UI engine data folder not found: " + (empty.root / "missing").string()},
      {"no module", empty.project(), "Application module not found: " + (empty.data / "libapp.so").string()},
      {"no entry", noEntry.project(),
       "Application module " + (noEntry.data / "libapp.so").string() + " has no entry velmor_app_main"},
      {"not a module", corrupt.project(), "Cannot load application module " + (corrupt.data / "libapp.so").string()},
  };
  for (const auto& c : cases) {
    ViewController controller(100, 100, c.project);
    EXPECT_EQ(controller.engine(), nullptr) << c.name;
    EXPECT_EQ(controller.view(), nullptr) << c.name;
    // Only the beginning is compared, so a reason may carry more detail after the expected text.
    EXPECT_EQ(controller.failureReason().substr(0, c.reason.size()), c.reason) << c.name;
    // Starting without a view must fail with the full text that the controller gives, not just
    // with the same beginning.
    auto headless = Engine::create(c.project);
    ASSERT_FALSE(headless) << c.name;
    EXPECT_EQ(headless.error(), controller.failureReason()) << c.name;
  }
}

TEST_F(UiEngine, TeardownDestroysPluginsInReverseThenTheMessengerGoes) {
  DataFolder folder;
  // Declared outside the block because the plugins write to it from their destructors, when the
  // controller goes at the end of the block.
  std::vector<std::string> destroyed;
  BinaryMessenger* messenger = nullptr;
  {
    ViewController controller(100, 100, folder.project());
    ASSERT_NE(controller.engine(), nullptr);
    struct Recorded final : Plugin {
      Recorded(std::string n, std::vector<std::string>& log, BinaryMessenger& m) : name(std::move(n)), log(log), m(m) {}
      // Asks the messenger during destruction, so the log shows both the order and whether a
      // plugin can still reach the messenger at that moment.
      ~Recorded() override { log.push_back(name + (m.IsAvailable() ? " available" : " gone")); }
      std::string name;
      std::vector<std::string>& log;
      BinaryMessenger& m;
    };
    for (const char* name : {"window", "bridge", "update"}) {
      auto* registrar = controller.engine()->registrarForPlugin(std::string(name) + "PluginCApi");
      registrar->AddPlugin(std::make_unique<Recorded>(name, destroyed, *registrar->messenger()));
    }
    messenger = controller.engine()->registrarForPlugin("windowPluginCApi")->messenger();
    // The extra reference keeps the messenger object alive after the engine, so that it can still
    // be asked below; Release gives it back.
    messenger->AddRef();
    EXPECT_TRUE(messenger->IsAvailable());
  }
  EXPECT_EQ(destroyed, (std::vector<std::string>{"update available", "bridge available", "window available"}));
  EXPECT_FALSE(messenger->IsAvailable());
  messenger->Release();
}

TEST_F(UiEngine, PostFrameCallbackRunsOnceAfterAPaint) {
  DataFolder folder;
  ViewController controller(320, 240, folder.project({"post-frame"}));
  ASSERT_NE(controller.engine(), nullptr);
  AppRecorder recorder(controller.engine()->registrarForPlugin("TestPluginCApi"));
  int nextFrames = 0;
  controller.engine()->setNextFrameCallback([&] { ++nextFrames; });
  ASSERT_TRUE(spinUntil([&] { return recorder.count("entry") == 1; }));
  // The module asked for a frame in its entry, but the view has not been shown, so nothing may
  // have been painted.
  EXPECT_EQ(recorder.count("frame"), 0u) << "no paint yet";
  QWidget* view = controller.view()->nativeWindow();
  EXPECT_EQ(view->size(), QSize(320, 240));
  EXPECT_EQ(controller.view()->adapterDescription(), "software");
  EXPECT_EQ(win32::widgetFor(controller.view()->windowHandle()), view);
  view->show();
  ASSERT_TRUE(spinUntil([&] { return recorder.count("frame") == 1 && recorder.count("timing") >= 1; }));
  EXPECT_EQ(nextFrames, 1);
  // The second paint has to produce another timing but neither another post-frame report nor
  // another next-frame call.
  controller.forceRedraw();
  ASSERT_TRUE(spinUntil([&] { return recorder.count("timing") >= 2; }));
  spinFor(20);
  EXPECT_EQ(recorder.count("frame"), 1u) << "a post-frame callback is one-shot";
  EXPECT_EQ(nextFrames, 1);
  for (const auto& call : recorder.calls) {
    if (call.method != "timing") continue;
    const auto& t = *call.arguments.as<ChannelList>();
    // The fallback of -1 makes a value that is not an integer fail the check.
    EXPECT_GE(t[1].integerOr(-1), 0);
    EXPECT_GE(t[2].integerOr(-1), 0);
    // The module sends vsync start, build, raster and total in this order. The fallbacks differ on
    // purpose: an unreadable total gives -1, which cannot equal 0 + 0 from unreadable parts.
    EXPECT_EQ(t[3].integerOr(-1), t[1].integerOr(0) + t[2].integerOr(0));
  }
}

TEST_F(UiEngine, DelegatesAnswerInOrderAndPostsFromFourThreadsArriveInOrderPerThread) {
  DataFolder folder;
  ViewController controller(100, 100, folder.project());
  ASSERT_NE(controller.engine(), nullptr);
  QWidget host;
  const win32::HWND root = win32::windowFor(&host);
  // As a child of the host, the view has the host as its root window, which is where the messages
  // below are sent.
  controller.view()->nativeWindow()->setParent(&host);
  EXPECT_EQ(win32::GetAncestor(controller.view()->windowHandle(), win32::GA_ROOT), root);
  // The host window's procedure offers each message to the engine first, as the runner does.
  int unhandled = 0;
  win32::SetWindowProcedure(root, [&](win32::HWND w, win32::UINT m, win32::WPARAM wp, win32::LPARAM lp) {
    if (auto result = controller.handleTopLevelWindowProc(w, m, wp, lp)) return *result;
    ++unhandled;
    return win32::DefWindowProcW(w, m, wp, lp);
  });

  auto* registrar = controller.engine()->registrarForPlugin("TestPluginCApi");
  constexpr win32::UINT kMessage = 33997;
  const auto guiThread = std::this_thread::get_id();
  // One list per posting thread, chosen by wParam, with the thread's running number in lParam.
  // There is no lock because the delegates are expected on the GUI thread, which offThread checks.
  std::vector<std::vector<int>> received(4);
  bool offThread = false;
  std::vector<std::string> order;
  const int first = registrar->RegisterTopLevelWindowProcDelegate(
      [&](win32::HWND, win32::UINT m, win32::WPARAM wp, win32::LPARAM lp) -> std::optional<win32::LRESULT> {
        order.push_back("first");
        if (m != kMessage) return std::nullopt;
        offThread |= std::this_thread::get_id() != guiThread;
        received[static_cast<std::size_t>(wp)].push_back(static_cast<int>(lp));
        return 0;
      });
  const int second = registrar->RegisterTopLevelWindowProcDelegate(
      [&](win32::HWND, win32::UINT m, win32::WPARAM, win32::LPARAM) -> std::optional<win32::LRESULT> {
        order.push_back("second");
        return m == win32::WM_APP ? std::optional<win32::LRESULT>(5) : std::nullopt;
      });
  EXPECT_EQ(second, first + 1);
  // The first delegate passes WM_APP on and the second answers 5. WM_APP + 9 is passed on by both,
  // so the procedure counts it as unhandled and the default answer is 0; hence four entries in the
  // order and one unhandled message.
  EXPECT_EQ(win32::SendMessageW(root, win32::WM_APP, 0, 0), 5);
  EXPECT_EQ(win32::SendMessageW(root, win32::WM_APP + 9, 0, 0), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second"}));
  EXPECT_EQ(unhandled, 1);

  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2500; ++i) {
        if (!win32::PostMessageW(root, kMessage, static_cast<win32::WPARAM>(t), i)) ++failed;
      }
    });
  }
  // All threads finish before events are pumped again, so the queue has to hold all 4 * 2500 =
  // 10000 messages without refusing one.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(spinUntil([&] {
    std::size_t n = 0;
    for (const auto& r : received) n += r.size();
    return n == 10000;
  }));
  EXPECT_FALSE(offThread);
  for (int t = 0; t < 4; ++t) {
    std::vector<int> expected(2500);
    std::iota(expected.begin(), expected.end(), 0);
    // Equality with 0 to 2499 rules out loss, duplicates and reordering within a thread; how the
    // threads interleave is left open.
    EXPECT_EQ(received[static_cast<std::size_t>(t)], expected) << "thread " << t;
  }
  registrar->UnregisterTopLevelWindowProcDelegate(first);
  // The posted messages also added entries, so the list is emptied before the one message that
  // matters here.
  order.clear();
  (void)win32::SendMessageW(root, win32::WM_APP, 0, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"second"}));
  // The host is declared after the controller and so destroyed first; a view that was still its
  // child would be deleted with it.
  controller.view()->nativeWindow()->setParent(nullptr);
}

TEST_F(UiEngine, HeadlessEngineOnAVirtualClockWaitsForTheExitHandlerAtMostFiveSeconds) {
  DataFolder folder;
  async::ManualExecutor executor;
  // Both immediate and delayed jobs go to the executor, so the five seconds pass without real
  // waiting.
  EngineScheduler scheduler{[&](std::function<void()> job) { executor.post(std::move(job)); },
                            [&](std::chrono::milliseconds delay, std::function<void()> job) {
                              (void)executor.scheduleAfter(delay, std::move(job));
                            }};
  for (const bool slow : {false, true}) {
    auto engine = Engine::create(
        folder.project(slow ? std::vector<std::string>{"slow-exit"} : std::vector<std::string>{}), scheduler);
    ASSERT_TRUE(engine) << engine.error();
    auto* registrar = (*engine)->registrarForPlugin("TestPluginCApi");
    EXPECT_EQ(registrar->view(), nullptr) << "headless";
    AppRecorder recorder(registrar);
    executor.runUntilIdle();
    ASSERT_EQ(recorder.count("entry"), 1u);
    int done = 0;
    (*engine)->requestExit([&] { ++done; });
    executor.runUntilIdle();
    EXPECT_EQ(recorder.count("exit"), 1u);
    if (slow) {
      // At 4999 ms the engine must still be waiting; the next millisecond reaches the limit of
      // 5000 ms and completes the exit without the module's answer.
      executor.advance(std::chrono::milliseconds(4999));
      EXPECT_EQ(done, 0);
      executor.advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(done, 1);
    // Moves past the limit in both rounds: a time limit still pending after a prompt answer must
    // not report completion again.
    executor.advance(std::chrono::seconds(6));
    EXPECT_EQ(done, 1) << "once";
    engine->reset();
    // Runs whatever the teardown may have posted, so that nothing is left over for the next round
    // on the same executor.
    executor.runUntilIdle();
  }
}

TEST_F(UiEngine, EntryFailuresGoToTheErrorReporter) {
  DataFolder folder;
  async::ManualExecutor executor;
  auto engine =
      Engine::create(folder.project({"fail"}), {[&](std::function<void()> job) { executor.post(std::move(job)); }, {}});
  ASSERT_TRUE(engine);
  // Capturing starts before the executor runs, because the entry, which returns 3 for "fail", runs
  // inside runUntilIdle.
  testing::internal::CaptureStderr();
  executor.runUntilIdle();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "app: entry returned 3 (velmor_app_main)\n");
}

TEST_F(UiEngine, AViewDestroyedWithItsHostWindowFirstLeavesTheControllerSafe) {
  DataFolder folder;
  auto controller = std::make_unique<ViewController>(100, 100, folder.project());
  ASSERT_NE(controller->engine(), nullptr);
  auto host = std::make_unique<QWidget>();
  controller->view()->nativeWindow()->setParent(host.get());
  // Deleting the host deletes its child, the view's widget, while the controller still exists. The
  // controller must then report no native window and get through a redraw and its own destruction.
  host.reset();
  EXPECT_EQ(controller->view()->nativeWindow(), nullptr);
  controller->forceRedraw();
  controller.reset();
}

TEST_F(UiEngine, DpiIsNinetySixTimesThePixelRatio) {
  EXPECT_EQ(ViewController::dpiForMonitor(nullptr), 96u);
  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  // For example, a ratio of 1.25 gives 120 and 1.5 gives 144; other products are rounded to the
  // nearest whole number.
  EXPECT_EQ(ViewController::dpiForMonitor(screen), static_cast<unsigned>(std::lround(96 * screen->devicePixelRatio())));
}

}  // namespace
}  // namespace velmor::ui_engine
