/*
 * Tests the software update row from the plug-in channel up to its labels and buttons. The fixture
 * joins a scripted plug-in, a workspace that refuses to quit and a real UpdateSettings widget
 * through provider overrides. A test sets the status, lets the Qt loop carry it to the row, then
 * clicks or pushes events and checks the visible texts. Replies and events are queued, so an
 * expectation on the row has to follow a wait.
 */
#include <velmor/features/settings/update_settings.hpp>

#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include "support/scripted_update_plugin.hpp"
#include <velmor/features/settings/update_controller.hpp>
#include <velmor/integrations/platform/app_updates.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>
#include <velmor_ui_engine/app_channel.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::features::settings {
namespace {

using integrations::platform::AppUpdateBridge;
using testing::ScriptedUpdatePlugin;
using testing::StatusMap;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// The application keeps references to argc and argv, so these are static; it is created on the
// first call and not deleted.
QApplication& rowApplication() {
  static int argc = 1;
  static char name[] = "update_settings_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Ends as soon as the condition holds; the 10 s limit is reached only by a wait that fails, which
// is reported as false for the caller to assert on.
bool spinRowUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// A workspace that turns down each request to quit, which an install has to make first. With a
// gate set, the refusal waits until the test completes it, which keeps the install running for as
// long as needed.
class BusyWorkspace final : public integrations::platform::UpdateProjects {
 public:
  async::Task<integrations::platform::UpdateProjectSnapshot> state() override { co_return {}; }
  async::Task<void> prepareToQuit() override {
    if (gate) {
      // The copy lives in the coroutine's frame, so the future awaited stays valid even if the
      // test changes gate meanwhile.
      auto waiting = *gate;
      co_await waiting;
    }
    // Counted after the gate, so a count of 1 also proves that the gate was passed.
    ++refusals;
    throw ui_engine::ChannelException(ui_engine::ChannelError{"workspaceBusy", "Background tasks run", {}, {}});
    co_return;
  }
  void invalidate() override {}
  async::Task<bool> open(std::string, std::string, std::optional<std::string>) override { co_return false; }
  int refusals = 0;
  std::optional<async::SharedFuture<void>> gate;
};

// Member order matters: the executor and the plug-in are declared before the container and the
// scope, which use them, and so outlive them.
struct UpdateRowFixture {
  explicit UpdateRowFixture(bool installed = true, bool holdStatus = false) : plugin(installed) {
    rowApplication();
    // Set before the row exists, so that its very first status read is already held.
    plugin.holdStatus = holdStatus;
    ui_engine::BinaryMessenger* appEnd = &plugin.messenger->appEnd();
    container = std::make_unique<providers::ProviderContainer>(
        executor, std::vector<providers::Override>{
                      integrations::platform::appUpdateBridgeProvider.overrideWith([appEnd](providers::Ref& ref) {
                        // The bridge talks to the scripted plug-in's app end. It is disposed with
                        // the container, while that messenger is still alive.
                        auto bridge =
                            std::make_shared<AppUpdateBridge>(std::make_shared<pramol::Pramol>(std::nullopt, appEnd));
                        ref.onDispose([bridge] { bridge->dispose(); });
                        return bridge;
                      }),
                      integrations::platform::updateProjectsProvider.overrideWithValue(workspace)});
    scope = std::make_unique<ui::ThemeScope>(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light),
                                             executor);
    scope->resize(640, 200);
    row = new UpdateSettings(*container, scope.get());
    row->setGeometry(0, 0, 640, 200);
    scope->show();
  }
  // Widgets go before the providers they were built on.
  ~UpdateRowFixture() {
    scope.reset();
    container.reset();
  }

  [[nodiscard]] QStringList texts() const {
    QStringList all;
    for (auto* label : row->findChildren<QLabel*>()) {
      // Asks whether the label would show once the row does, so the answer does not depend on the
      // window being exposed.
      if (label->isVisibleTo(row)) all << label->text();
    }
    return all;
  }
  [[nodiscard]] ui::AppStyledButton* button(const char* key) const {
    return row->findChild<ui::AppStyledButton*>(QString::fromLatin1(key));
  }
  // A missing button counts as disabled. Where a test expects false, only a separate null check
  // tells the two apart.
  [[nodiscard]] bool enabled(const char* key) const {
    auto* found = button(key);
    return found != nullptr && found->isEnabled();
  }
  [[nodiscard]] ui::AppSwitch* toggle() const {
    return row->findChild<ui::AppSwitch*>(QStringLiteral("automatic-update-checks"));
  }
  bool waitForText(const QString& text) {
    return spinRowUntil([&] { return texts().contains(text); });
  }

  async_qt::QtExecutor executor;
  ScriptedUpdatePlugin plugin;
  std::shared_ptr<BusyWorkspace> workspace = std::make_shared<BusyWorkspace>();
  std::unique_ptr<providers::ProviderContainer> container;
  std::unique_ptr<ui::ThemeScope> scope;
  UpdateSettings* row = nullptr;
};

const QString kFailed = QStringLiteral("Could not update. Finish active tasks and try again.");

TEST(UpdateSettingsRow, WithoutThePlugInOnlyADisabledCheckAndTheUnavailableText) {
  // With no handler on the channel the status cannot be read; the row has to present that as
  // unavailable, not as a failed update.
  UpdateRowFixture f(/*installed=*/false);
  ASSERT_TRUE(f.waitForText(QStringLiteral("Updates are unavailable in this build.")));
  EXPECT_EQ(f.row->findChild<QLabel*>(QStringLiteral("update-version")), nullptr);
  ASSERT_NE(f.button("check-for-updates"), nullptr);
  EXPECT_FALSE(f.enabled("check-for-updates"));
  EXPECT_EQ(f.toggle(), nullptr);
  EXPECT_FALSE(f.texts().contains(kFailed)) << "an unread status is no failure";
}

TEST(UpdateSettingsRow, WhileTheStatusLoadsOnlyTheDisabledCheckButtonShows) {
  UpdateRowFixture f(true, /*holdStatus=*/true);
  // A held reply proves that the read has reached the plug-in and is still unanswered, which is
  // the state under test.
  ASSERT_TRUE(spinRowUntil([&] { return !f.plugin.held.empty(); }));
  EXPECT_FALSE(f.enabled("check-for-updates"));
  EXPECT_EQ(f.texts(), QStringList{QStringLiteral("Software updates")});
  EXPECT_EQ(f.toggle(), nullptr);
  // The default status has the phase "current", so the answer brings the up-to-date text, the
  // version and an enabled check.
  f.plugin.releaseStatus();
  ASSERT_TRUE(f.waitForText(QStringLiteral("You are up to date.")));
  EXPECT_TRUE(f.texts().contains(QStringLiteral("0.1.3 (4)")));
  EXPECT_TRUE(f.enabled("check-for-updates"));
}

TEST(UpdateSettingsRow, AnEventDuringAReadWinsOverTheAnswer) {
  UpdateRowFixture f(true, /*holdStatus=*/true);
  ASSERT_TRUE(spinRowUntil([&] { return !f.plugin.held.empty(); }));
  // The fields are configured, canCheck, automaticChecks, phase, progress, availableVersion and
  // error, in that order.
  f.plugin.push({true, true, false, "available", 0, "0.1.4", ""});
  ASSERT_TRUE(f.waitForText(QStringLiteral("Version 0.1.4 is available.")));
  f.plugin.status = StatusMap{};  // the held answer is older than the event
  f.plugin.releaseStatus();
  // An ignored answer leaves nothing to wait for, so the loop gets 20 turns in which a wrong
  // update could appear.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(f.texts().contains(QStringLiteral("Version 0.1.4 is available.")));
  EXPECT_FALSE(f.texts().contains(QStringLiteral("You are up to date.")));
}

TEST(UpdateSettingsRow, ADownloadShowsItsProgressAndDisablesEveryControl) {
  UpdateRowFixture f;
  // Assigned before the loop turns, so the first status answer already carries the download.
  f.plugin.status = {true, false, true, "downloading", 40, "0.1.4", ""};
  ASSERT_TRUE(f.waitForText(QStringLiteral("Downloading update: 40%")));
  auto* bar = f.row->findChild<UpdateProgressBar*>(QStringLiteral("update-progress"));
  ASSERT_NE(bar, nullptr);
  // Progress 40 becomes the fraction 0.4. The width checked next is that of the whole bar, not of
  // its filled part, which would be 80 of the 200 pixels.
  EXPECT_DOUBLE_EQ(bar->fraction(), 0.4);
  EXPECT_EQ(bar->width(), 200);
  EXPECT_TRUE(f.texts().contains(QStringLiteral("Version 0.1.4 is available.")));
  for (auto* button : f.row->findChildren<ui::AppStyledButton*>())
    EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
  ASSERT_NE(f.toggle(), nullptr);
  EXPECT_FALSE(f.toggle()->control()->isEnabled());
  f.plugin.push({true, false, true, "downloading", 75, "0.1.4", ""});
  EXPECT_TRUE(f.waitForText(QStringLiteral("Downloading update: 75%"))) << "events move the row";
}

TEST(UpdateSettingsRow, RestartToUpdateWhileTheWorkspaceIsBusyShowsTheErrorAndKeepsItOpen) {
  UpdateRowFixture f;
  f.plugin.status = {true, true, false, "ready", 100, "0.1.4", ""};
  ASSERT_TRUE(f.waitForText(QStringLiteral("Version 0.1.4 is available.")));
  ASSERT_TRUE(f.enabled("install-update"));
  EXPECT_EQ(f.button("install-update")->config().text, "Restart to update");
  // The click asks the workspace to prepare for quitting; its refusal must end the operation
  // before "install" is sent to the plug-in.
  QTest::mouseClick(f.button("install-update"), Qt::LeftButton);
  ASSERT_TRUE(f.waitForText(kFailed));
  EXPECT_EQ(f.workspace->refusals, 1);
  // The status read is recorded in calls too, so the list is searched for "install" instead of
  // being expected empty.
  EXPECT_TRUE(std::find(f.plugin.calls.begin(), f.plugin.calls.end(), "install") == f.plugin.calls.end())
      << "nothing was installed";
  EXPECT_TRUE(f.enabled("install-update")) << "the operation ended";
}

TEST(UpdateSettingsRow, AnInstallOutlivesThePageThatStartedIt) {
  UpdateRowFixture f;
  async::Completer<void> release;
  // Has to be in place before the click, because prepareToQuit() looks at the gate when it starts.
  f.workspace->gate = release.future();
  f.plugin.status = {true, true, false, "ready", 100, "0.1.4", ""};
  ASSERT_TRUE(f.waitForText(QStringLiteral("Version 0.1.4 is available.")));
  QTest::mouseClick(f.button("install-update"), Qt::LeftButton);
  // The disabled button shows that the install is under way; deleting the row earlier would not
  // test an operation in progress.
  ASSERT_TRUE(spinRowUntil([&] { return !f.enabled("install-update"); })) << "running";
  delete f.row;
  // From here on texts(), button() and toggle() must not be called, since they go through row; the
  // rest of the test asks the container and the workspace.
  f.row = nullptr;
  // Gives a pending disposal the chance to run, so that the controller's existence afterwards
  // means something.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(f.container->exists(updateControllerProvider)) << "held by the install";
  // Lets the refusal through: the install fails, its hold on the controller ends and the provider
  // can be disposed.
  release.complete();
  ASSERT_TRUE(spinRowUntil([&] { return f.workspace->refusals == 1; }));
  EXPECT_TRUE(spinRowUntil([&] { return !f.container->exists(updateControllerProvider); })) << "then let go";
}

TEST(UpdateSettingsRow, AFailedCheckShowsTheErrorAndEnablesTheCheckAgain) {
  UpdateRowFixture f;
  ASSERT_TRUE(f.waitForText(QStringLiteral("You are up to date.")));
  // Runs inside the plug-in's handler, before "check" is answered, so the failure is sent as a
  // status event while the call itself still succeeds.
  f.plugin.onCall = [&](const std::string& method) {
    if (method == "check") f.plugin.push({true, true, false, "idle", 0, "", "Cannot fetch the release feed"});
  };
  QTest::mouseClick(f.button("check-for-updates"), Qt::LeftButton);
  ASSERT_TRUE(f.waitForText(kFailed));
  EXPECT_FALSE(f.texts().contains(QStringLiteral("You are up to date.")));
  EXPECT_TRUE(spinRowUntil([&] { return f.enabled("check-for-updates"); }));
}

TEST(UpdateSettingsRow, AFailedPreferenceWriteShowsTheErrorAndLeavesTheSwitch) {
  UpdateRowFixture f;
  // Only this method is refused; the status read still succeeds and reports automatic checks as
  // off.
  f.plugin.refusals["automaticChecks"] = {"preferences", "Could not save update preference"};
  // The switch is absent until the status has loaded, so its label is awaited before the switch is
  // looked up.
  ASSERT_TRUE(f.waitForText(QStringLiteral("Automatically check for updates")));
  ASSERT_NE(f.toggle(), nullptr);
  QTest::mouseClick(f.toggle()->control(), Qt::LeftButton);
  ASSERT_TRUE(f.waitForText(kFailed));
  EXPECT_FALSE(f.toggle()->control()->isChecked());
  // Checks the drawn position as well as the state: 0.0 is the off end, so the thumb has not
  // stayed where the click would have moved it.
  EXPECT_DOUBLE_EQ(f.toggle()->thumbPosition(), 0.0);
}

}  // namespace
}  // namespace velmor::features::settings
