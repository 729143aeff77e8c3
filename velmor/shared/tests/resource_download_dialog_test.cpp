/*
 * A resource download dialog is filled from a Fields value, and these tests check its buttons,
 * labels and callbacks as new fields arrive. Fields with another shape, such as a download that
 * has begun, change the set of buttons, while progress alone must update the inner dialog already
 * on screen. Clicks are counted in a DownloadCalls that the callbacks refer to. The last test
 * shows the dialog through a route, to check that its size follows the content and its texts
 * follow the locale.
 */
#include <velmor/shared/resource_download_dialog.hpp>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include "support/test_application.hpp"
#include <velmor/l10n/app_locale.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::shared {
namespace {

using Fields = ProcessingResourceDownloadDialog::Fields;

struct DownloadCalls {
  int cancel = 0, download = 0, pause = 0, background = 0;
};

// The callbacks keep a reference to calls, so the counters have to outlive both the returned
// fields and any dialog given them.
Fields downloadFieldsFor(DownloadCalls& calls, bool downloading) {
  Fields f;
  f.title = "Download the transcription model";
  f.description = "Transcription runs on this computer.";
  f.resourceLabel = "Speech model";
  f.sizeText = "About 1.6 GB";
  f.downloading = downloading;
  f.onCancel = [&calls] { ++calls.cancel; };
  f.onDownload = [&calls] { ++calls.download; };
  f.onTogglePause = [&calls] { ++calls.pause; };
  f.onBackground = [&calls] { ++calls.background; };
  f.downloadKey = "download-transcription-resource";
  f.pauseKey = "pause-transcription-resource";
  f.backgroundKey = "background-transcription-resource";
  return f;
}

std::vector<std::string> buttonTexts(const ProcessingResourceDownloadDialog& d) {
  std::vector<std::string> texts;
  // The inner dialog is fetched anew at each call, because setFields may have changed what it
  // shows since the last one.
  for (auto* b : d.dialog()->actionButtons()) texts.push_back(b->config().text);
  return texts;
}

QString percentText(const ProcessingResourceDownloadDialog& d) {
  auto* label = d.dialog()->findChild<QLabel*>(QStringLiteral("download-percent"));
  // The placeholder lets a missing label show up as a failed comparison, distinct from an empty
  // text, without reading through a null pointer.
  return label != nullptr ? label->text() : QStringLiteral("<none>");
}

TEST(ProcessingResourceDownloadDialog, PercentIsFlooredAndClamped) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t received, total;
    int percent;
  };
  // One of three is 33.3 and becomes 33, 150 of 100 is held at 100, and a total of zero or less
  // gives 0. For kMax - 1 of kMax, multiplying by 100 in 64 bits would overflow and a double would
  // round to 100, so 99 needs exact arithmetic.
  for (const Case c : {Case{0, 0, 0}, Case{5, 0, 0}, Case{5, -1, 0}, Case{1, 3, 33}, Case{99, 100, 99},
                       Case{150, 100, 100}, Case{-5, 100, 0}, Case{kMax, kMax, 100}, Case{kMax - 1, kMax, 99}}) {
    EXPECT_EQ(ProcessingResourceDownloadDialog::percent(c.received, c.total), c.percent)
        << c.received << " of " << c.total;
  }
}

TEST(ProcessingResourceDownloadDialog, TwoButtonsBeforeTheDownloadThreeDuringIt) {
  testing::testApplication();
  DownloadCalls calls;
  ProcessingResourceDownloadDialog d(downloadFieldsFor(calls, false));
  // No route lays the dialog out in this test, so its height has to be asked for at the fixed
  // width.
  d.resize(440, d.heightForWidth(440));
  d.show();
  EXPECT_EQ(buttonTexts(d), (std::vector<std::string>{"Cancel", "Download"}));
  EXPECT_NE(d.dialog()->findChild<QLabel*>(QStringLiteral("download-size-text")), nullptr);
  EXPECT_EQ(d.dialog()->closeButton()->toolTip(), "Close");
  auto* download = d.dialog()->findChild<QAbstractButton*>(QStringLiteral("download-transcription-resource"));
  ASSERT_NE(download, nullptr);
  QTest::mouseClick(download, Qt::LeftButton);
  EXPECT_EQ(calls.download, 1);

  Fields during = downloadFieldsFor(calls, true);
  // With no total there is nothing to divide by, so the text must read 0% although 4096 bytes have
  // arrived.
  during.totalBytes = 0;  // not reported yet
  during.receivedBytes = 4096;
  d.setFields(during);
  EXPECT_EQ(buttonTexts(d), (std::vector<std::string>{"Cancel download", "Pause", "Download in background"}));
  EXPECT_EQ(percentText(d), "0%");
  // While a download runs, the close button is labelled as sending it to the background and not as
  // cancelling it.
  EXPECT_EQ(d.dialog()->closeButton()->toolTip(), "Download in background");
  EXPECT_EQ(d.dialog()->findChild<QLabel*>(QStringLiteral("download-size-text")), nullptr);

  // Progress alone updates the dialog on screen.
  ui::AppDialog* shown = d.dialog();
  // Kept to compare identity: a change of the byte counts must not replace the inner dialog. The
  // new counts, 1200 of 1000, also show the clamp to 100%.
  during.totalBytes = 1000;
  during.receivedBytes = 1200;
  d.setFields(during);
  EXPECT_EQ(d.dialog(), shown);
  EXPECT_EQ(percentText(d), "100%");

  QTest::mouseClick(d.dialog()->findChild<QAbstractButton*>(QStringLiteral("background-transcription-resource")),
                    Qt::LeftButton);
  // The first action is now "Cancel download", and it reaches the same onCancel as the plain
  // "Cancel" did before the download.
  QTest::mouseClick(d.dialog()->actionButtons().front(), Qt::LeftButton);
  EXPECT_EQ(calls.background, 1);
  EXPECT_EQ(calls.cancel, 1);
}

TEST(ProcessingResourceDownloadDialog, PauseFromItsOwnButtonKeepsTheFocusThere) {
  testing::testApplication();
  DownloadCalls calls;
  QWidget window;
  window.resize(600, 400);
  auto* d = new ProcessingResourceDownloadDialog(downloadFieldsFor(calls, true), &window);
  d->setGeometry(80, 40, 440, d->heightForWidth(440));
  window.show();
  // Focus is checked below, and the window has to be on screen before a child can receive it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The caller answers the toggle with new fields, from inside the button's own press.
  Fields paused = downloadFieldsFor(calls, true);
  paused.paused = true;
  Fields running = downloadFieldsFor(calls, true);
  running.onTogglePause = [&] {
    ++calls.pause;
    // Runs while the pressed button is still handling its click, so the dialog must not destroy
    // that button until control is back in the event loop.
    d->setFields(paused);
  };
  d->setFields(running);  // same shape: only the callback is new, and it is the one pressed
  auto* pause = d->dialog()->findChild<QAbstractButton*>(QStringLiteral("pause-transcription-resource"));
  ASSERT_NE(pause, nullptr);
  pause->setFocus();
  QTest::mouseClick(pause, Qt::LeftButton);
  QApplication::processEvents();  // the old frame goes
  EXPECT_EQ(calls.pause, 1);
  EXPECT_EQ(buttonTexts(*d), (std::vector<std::string>{"Cancel download", "Resume", "Download in background"}));
  EXPECT_EQ(percentText(*d), "Paused");
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  // Compared by object name and not by pointer, since the button that now says "Resume" may be a
  // different widget from the one clicked.
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "pause-transcription-resource");
}

TEST(ProcessingResourceDownloadDialog, ShownAsADialogGrowsWithAnErrorAndFollowsTheLanguage) {
  testing::testApplication();
  // Declared before the theme scope that is given it, so it is destroyed after that scope and its
  // children.
  async::ManualExecutor executor;
  ui::ThemeScope root(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light), executor);
  root.resize(800, 600);
  auto* scope = new l10n::LocalizationScope(&root, l10n::AppLocale("en"));
  root.show();
  DownloadCalls calls;
  ProcessingResourceDownloadDialog* d = nullptr;
  // The task is detached because the test does not wait for the dialog's result. The builder has
  // to run within this call, as d is checked straight afterwards.
  ui::showAppDialog<bool>(&root, [&](ui::AppDialogRoute<bool>& route) -> QWidget* {
    d = new ProcessingResourceDownloadDialog(downloadFieldsFor(calls, false), route.host());
    return d;
  }).detach();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->width(), 440);
  // Measured without an error text, so that the added label can be seen to make the dialog taller.
  const int before = d->height();
  Fields failed = downloadFieldsFor(calls, false);
  failed.errorText = "The download failed; check the connection and try again.";
  d->setFields(failed);
  QApplication::processEvents();  // the route places the dialog again
  EXPECT_GT(d->height(), before);
  EXPECT_NE(d->dialog()->findChild<QLabel*>(QStringLiteral("download-error-text")), nullptr);

  // No new fields are set here: the dialog has to pick up the locale change by itself and replace
  // the button text that comes from the translations.
  scope->setLocale(l10n::AppLocale("de"));
  EXPECT_EQ(buttonTexts(*d).front(), "Abbrechen");
}

}  // namespace
}  // namespace velmor::shared
