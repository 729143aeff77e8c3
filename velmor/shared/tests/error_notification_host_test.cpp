/*
 * Tests the queue of notices and the listener that feeds failures into it, on hand-driven time,
 * frames and clipboard. The fixture shows a host whose countdowns move only when the test advances
 * the executor, so the limits can be checked to the millisecond. Clipboard writes stay pending
 * until the test finishes them, which allows a notice to change while its copy is still under way.
 * The listener test also drives a frame clock, because failures reach the host after a frame.
 */
#include <velmor/shared/error_notification_host.hpp>

#include <chrono>
#include <cstdlib>

#include <QtGui/QEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/test_application.hpp"
#include <velmor/shared/error_failure_listener.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::shared {
namespace {

using namespace std::chrono_literals;
using errors::AppErrorCode;
using errors::AppFailure;

// Completes each write only when the test says so.
class HeldClipboard final : public NoticeClipboard {
 public:
  void writeText(const QString& text, std::function<void(bool)> done) override {
    written.push_back(text);
    pending.push_back(std::move(done));
  }
  // Answers the oldest write; one must be pending. The callback is taken out of the list before it
  // runs, so it may start another write.
  void finish(bool ok) {
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(ok);
  }
  QStringList written;
  std::vector<std::function<void(bool)>> pending;
};

struct NoticeFixture {
  NoticeFixture() : clipboard(std::make_shared<HeldClipboard>()) {
    // The application has to exist before the first widget is made.
    testing::testApplication();
    host = std::make_unique<ErrorNotificationHost>(new QWidget, executor, clipboard);
    host->resize(800, 600);
    host->show();
  }
  // Null when there is no card or the card has no such button, so tests can check for absence as
  // well.
  QAbstractButton* button(const char* name) const {
    return host->card() ? host->card()->findChild<QAbstractButton*>(QString::fromLatin1(name)) : nullptr;
  }
  // Sent straight to the card, so the real pointer plays no part; a card must be on screen.
  void hover(bool on) const {
    if (on) {
      QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
      QApplication::sendEvent(host->card(), &enter);
    } else {
      QEvent leave(QEvent::Leave);
      QApplication::sendEvent(host->card(), &leave);
    }
  }
  // Declared before the host and so destroyed after it, which leaves the host a live executor
  // while it goes.
  async::ManualExecutor executor;
  std::shared_ptr<HeldClipboard> clipboard;
  std::unique_ptr<ErrorNotificationHost> host;
};

TEST(ErrorNotificationHostQueue, FailureCopyTextAndDisplayTimesInOrder) {
  NoticeFixture f;
  f.host->showFailure(AppFailure(AppErrorCode::resourceDownloadHttpFailed, "https://h/x", 503),
                      QStringLiteral("Download failed (HTTP 503)"));
  f.host->showMessage(QStringLiteral("Saved"));
  f.host->showFailure(AppFailure(AppErrorCode::mediaNoTracks), QStringLiteral("No tracks"));
  ASSERT_NE(f.host->current(), nullptr);
  EXPECT_EQ(f.host->card()->objectName(), "global-error-notification");
  // The copied text is the message, an empty line, and then the code, the HTTP status and the
  // detail on lines of their own.
  EXPECT_EQ(f.host->current()->copyText(),
            "Download failed (HTTP 503)\n\ncode: resourceDownloadHttpFailed\nHTTP: 503\nhttps://h/x");

  // A failure stays for 8 s: it is still there at 7999 ms, and the next millisecond brings up the
  // following notice.
  f.executor.advance(7999ms);
  EXPECT_EQ(f.host->current()->text, "Download failed (HTTP 503)");
  f.executor.advance(1ms);
  EXPECT_EQ(f.host->current()->text, "Saved");
  EXPECT_EQ(f.host->card()->objectName(), "global-message-notification");
  EXPECT_EQ(f.button("copy-error-button"), nullptr);
  // A plain message stays for 4 s, half as long as a failure.
  f.executor.advance(4s);
  EXPECT_EQ(f.host->current()->text, "No tracks");
  EXPECT_EQ(f.host->current()->copyText(), "No tracks\n\ncode: mediaNoTracks");
  f.executor.advance(8s);
  EXPECT_EQ(f.host->current(), nullptr);
  EXPECT_EQ(f.host->card(), nullptr);
}

TEST(ErrorNotificationHostQueue, BoundedAndWithoutRepeats) {
  NoticeFixture f;
  f.host->showMessage(QStringLiteral("same"));
  f.host->showMessage(QStringLiteral("same"));  // equal to the one on screen
  EXPECT_EQ(f.host->queuedCount(), 0U);
  // Each number is sent twice, and the second is dropped as a repeat of the last one queued. That
  // leaves 40 different notices for the queue.
  for (int i = 0; i < 40; ++i) {
    f.host->showMessage(QString::number(i));
    f.host->showMessage(QString::number(i));
  }
  // Of the 40 notices the first 8 are gone, as the check after dismiss() shows, so 32 are kept.
  EXPECT_EQ(f.host->queuedCount(), ErrorNotificationHost::kMaxQueuedNotices);
  f.host->dismiss();
  EXPECT_EQ(f.host->current()->text, "8");  // 0 … 7 were dropped, oldest first
}

TEST(ErrorNotificationHostPointer, HoverHoldsLeaveRestartsInFull) {
  NoticeFixture f;
  f.host->showMessage(QStringLiteral("hold"));
  // Uses up 3 of the 4 seconds. If leaving merely resumed the countdown, the notice would go 1 s
  // later and the check at 3999 ms would fail.
  f.executor.advance(3s);
  f.hover(true);
  EXPECT_FALSE(f.host->countdownRunning());
  f.executor.advance(60s);
  EXPECT_EQ(f.host->current()->text, "hold");
  f.hover(false);
  f.executor.advance(3999ms);
  ASSERT_NE(f.host->current(), nullptr);
  f.executor.advance(1ms);
  EXPECT_EQ(f.host->current(), nullptr);
}

TEST(ErrorNotificationHostButtons, ActionDismissesFirstAndCopyBelongsToOneNotice) {
  NoticeFixture f;
  // A marker that is neither null nor a real notice and is never dereferenced. Finding null
  // afterwards proves that the action ran and saw no current notice.
  const ErrorNotification* seenDuringAction = reinterpret_cast<const ErrorNotification*>(1);
  bool ran = false;
  f.host->showMessage(QStringLiteral("Clip removed"), QStringLiteral("Undo"), [&] {
    ran = true;
    seenDuringAction = f.host->current();
  });
  ASSERT_NE(f.button("notice-action-button"), nullptr);
  QTest::mouseClick(f.button("notice-action-button"), Qt::LeftButton);
  EXPECT_TRUE(ran);
  EXPECT_EQ(seenDuringAction, nullptr);

  // A copy that finishes after the card moved marks nothing.
  f.host->showFailure(AppFailure(AppErrorCode::mediaNoTracks), QStringLiteral("first"));
  f.host->showFailure(AppFailure(AppErrorCode::mediaReadFailed), QStringLiteral("second"));
  // The write for "first" is left pending while the card is closed and "second" takes its place;
  // its completion must not count for "second".
  QTest::mouseClick(f.button("copy-error-button"), Qt::LeftButton);
  ASSERT_EQ(f.clipboard->written.size(), 1);
  EXPECT_EQ(f.clipboard->written[0], "first\n\ncode: mediaNoTracks");
  QTest::mouseClick(f.button("close-error-button"), Qt::LeftButton);
  f.clipboard->finish(true);
  EXPECT_FALSE(f.host->copied());
  EXPECT_TRUE(f.host->countdownRunning());

  // A finished copy marks the notice and restarts the countdown; a failed one stops it.
  f.executor.advance(5s);
  QTest::mouseClick(f.button("copy-error-button"), Qt::LeftButton);
  f.clipboard->finish(true);
  EXPECT_TRUE(f.host->copied());
  // 5 s before the copy and 7 s after it make 12 s, more than the 8 s of a failure, so "second" is
  // still shown only because the copy restarted the countdown.
  f.executor.advance(7s);
  EXPECT_EQ(f.host->current()->text, "second");
  QTest::mouseClick(f.button("copy-error-button"), Qt::LeftButton);
  f.clipboard->finish(false);
  EXPECT_FALSE(f.host->countdownRunning());
  // Far beyond the display time: after a failed copy the notice stays, and its text can still be
  // read.
  f.executor.advance(60s);
  EXPECT_EQ(f.host->current()->text, "second");
}

TEST(ErrorNotificationHostLookup, FoundThroughParentsAndCopyTextRules) {
  NoticeFixture f;
  auto* inner = new QWidget(f.host->content());
  EXPECT_EQ(ErrorNotificationHost::maybeOf(inner), f.host.get());
  QWidget orphan;
  EXPECT_EQ(ErrorNotificationHost::maybeOf(&orphan), nullptr);
  EXPECT_THROW((void)ErrorNotificationHost::of(&orphan), std::logic_error);

  // Details equal to the text are not repeated in the copy, and empty details add no blank lines.
  ErrorNotification same{.text = "a", .details = "a", .isFailure = true, .actionLabel = {}, .onAction = {}};
  ErrorNotification empty{.text = "a", .details = "", .isFailure = true, .actionLabel = {}, .onAction = {}};
  EXPECT_EQ(same.copyText(), "a");
  EXPECT_EQ(empty.copyText(), "a");
}

TEST(ErrorFailureListener, ShowsEachNewFailureOnceAfterTheFrame) {
  NoticeFixture f;
  ui::ManualFrameSource frames;
  ui::FrameClock clock(frames);
  // The listener is a descendant of the host and finds this clock through it, so its work waits
  // for pumpFrame().
  ui::FrameClock::installOn(*f.host, clock);
  const AppFailure refused(AppErrorCode::resourceDownloadHttpFailed, "https://h/x", 503);
  auto* listener = new ErrorFailureListener(refused, f.host->content());
  EXPECT_EQ(f.host->current(), nullptr);  // not before the frame has been drawn
  frames.pumpFrame();
  ASSERT_NE(f.host->current(), nullptr);
  EXPECT_EQ(f.host->current()->text, "Download failed (HTTP 503)");
  f.host->dismiss();

  listener->setFailure(refused);  // equal: nothing new
  listener->setFailure(std::nullopt);
  // Neither the equal failure nor the cleared one may put anything on screen after this frame.
  frames.pumpFrame();
  EXPECT_EQ(f.host->current(), nullptr);
  listener->setFailure(AppFailure(AppErrorCode::mediaNoTracks));
  listener->setFailure(refused);  // the earlier failure again, after a different one: shown again
  frames.pumpFrame();
  ASSERT_NE(f.host->current(), nullptr);
  EXPECT_EQ(f.host->current()->details, "code: mediaNoTracks");
  // Both failures were set before a single frame, and neither replaced the other: one is on screen
  // and one waits.
  EXPECT_EQ(f.host->queuedCount(), 1U);
  // One call for the notice on screen and one for the queued one, so the host is empty for the
  // last check.
  f.host->dismiss();
  f.host->dismiss();

  // Gone before the frame, or with no host above it: nothing, and no failure either.
  listener->setFailure(AppFailure(AppErrorCode::mediaReadFailed));
  // Deleted while its failure still waits for the frame; the callback must not touch the listener
  // any more.
  delete listener;
  QWidget outside;
  ui::FrameClock::installOn(outside, clock);
  // Has a clock but no host above it, so the frame reaches it and finds nowhere to show the
  // failure. `outside` owns it.
  new ErrorFailureListener(AppFailure(AppErrorCode::mediaReadFailed), &outside);
  frames.pumpFrame();
  EXPECT_EQ(f.host->current(), nullptr);
}

}  // namespace
}  // namespace velmor::shared
