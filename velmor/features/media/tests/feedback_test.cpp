// Import feedback: the notice of each recorded entry (a file that failed among those imported by
// ffmpeg-made media, an import that threw, no result), and the listener that shows the entries
// through the notice host after the frame, waiting while it is hidden.
#include <fstream>

#include <gtest/gtest.h>

#include "media_test_support.hpp"
#include <velmor/features/media/media_browser_feedback.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {
namespace feedback_tests {

using namespace testing;
using integrations::platform::LocalMediaFile;

// Import outcomes are turned into notices here, and the notices are followed to the host that
// shows them. The first two tests pass an outcome to importFeedbackNotification() and compare the
// English wording. The listener tests record entries in a feedback controller; the listener takes
// them out after a frame and hands them to the host, so nothing appears until f.settle() has run.
const l10n::AppLocalizations& english() { return l10n::lookupAppLocalizations(l10n::AppLocale("en")); }

TEST(ImportFeedbackNotification, OneFailingFileOfThreeNamesItsSentenceAndItsCodeWithTheDetail) {
  MediaFixture f;
  makeTone(f.file("tone.wav"));
  makeStill(f.file("still.png"));
  std::ofstream(f.file("notes.txt")) << "text";
  const MadeProject project = f.makeProject("Feedback", {});
  ASSERT_TRUE(f.open(project));
  const auto controller = f.controller(project.id);
  const std::optional<ExternalMediaSelection> selection = f.run(controller->importFiles(
      {LocalMediaFile{f.file("tone.wav").string()}, LocalMediaFile{f.file("notes.txt").string()},
       LocalMediaFile{f.file("still.png").string()}}));
  ASSERT_TRUE(selection && selection->result);
  ASSERT_EQ(selection->result->failures.size(), 1U);
  // Taken from the failure itself, because the test does not fix its wording; an absent detail
  // counts as empty.
  const std::string detail = selection->result->failures[0].failure.detail().value_or("");

  const shared::ErrorNotification notice = importFeedbackNotification(english(), selection);
  EXPECT_EQ(notice.text, QStringLiteral("notes.txt: Only video, audio, and image files can be imported."));
  EXPECT_EQ(notice.details, QStringLiteral("notes.txt: code=unsupportedMediaType\n") + QString::fromStdString(detail));
  EXPECT_TRUE(notice.isFailure) << "shown for 8 s";
  // One import leaves one entry, however many files it had. Taking the entries also removes them
  // from the controller.
  EXPECT_EQ(controller->importFeedback()->takePending().size(), 1U) << "the controller recorded it";
}

TEST(ImportFeedbackNotification, AThrownImportAndAnImportWithoutResultHaveTheirOwnLines) {
  const shared::ErrorNotification thrown = importFeedbackNotification(english(), std::nullopt);
  EXPECT_EQ(thrown.text, QStringLiteral("Operation failed. Please try again."));
  // Accepts details that are absent as well as details that are empty.
  EXPECT_EQ(thrown.details.value_or(QString()), QString());
  // Not the same as the empty optional above: this import ended without throwing, but it brought
  // neither assets nor a result.
  const shared::ErrorNotification empty = importFeedbackNotification(english(), ExternalMediaSelection{{}, {}, true});
  EXPECT_EQ(empty.text, QStringLiteral("No importable files received"));
  EXPECT_TRUE(empty.isFailure);
}

struct ListenerCase : ::testing::Test {
  ListenerCase() {
    root = themedRoot(f.base.executor);
    root->resize(400, 300);
    feedback = std::make_shared<workspace::MediaImportFeedbackController>();
    listener = new MediaImportFeedbackListener(feedback, new QWidget);
    // The host is built around the listener, and the listener around a plain widget standing for
    // the pane, so hiding the listener is like hiding the pane.
    host = new shared::ErrorNotificationHost(listener, f.base.executor, nullptr, root.get());
    host->setGeometry(0, 0, 400, 300);
    root->show();
    f.settle();
  }
  MediaFixture f;
  // Built on the executor of f, so it is declared after f and destroyed before it.
  std::unique_ptr<ui::ThemeScope> root;
  std::shared_ptr<workspace::MediaImportFeedbackController> feedback;
  MediaImportFeedbackListener* listener = nullptr;
  shared::ErrorNotificationHost* host = nullptr;
};

TEST_F(ListenerCase, TwoFailuresOfOneTurnBecomeTwoNoticesAfterTheFrame) {
  feedback->recordResult(ExternalMediaSelection{{}, {}, true});
  feedback->recordFailure();
  // The second entry finds a delivery already scheduled and joins it, so both are handed over in
  // the order they were recorded.
  EXPECT_TRUE(listener->scheduled()) << "one delivery for both";
  EXPECT_EQ(host->current(), nullptr) << "nothing before the frame";
  f.settle();
  ASSERT_NE(host->current(), nullptr);
  EXPECT_EQ(host->current()->text, QStringLiteral("No importable files received"));
  EXPECT_EQ(host->queuedCount(), 1U) << "the second waits behind the first";
  EXPECT_FALSE(feedback->hasPending());
}

TEST_F(ListenerCase, FeedbackRecordedWhileHiddenIsShownOnceThePaneIsShownAgain) {
  listener->hide();
  feedback->recordFailure();
  // A frame passes here, so the entry stays pending because the listener is hidden and not because
  // it had no chance to run.
  f.settle();
  EXPECT_EQ(host->current(), nullptr);
  EXPECT_TRUE(feedback->hasPending()) << "kept for later";
  listener->show();
  f.settle();
  ASSERT_NE(host->current(), nullptr);
  EXPECT_EQ(host->current()->text, QStringLiteral("Operation failed. Please try again."));
  EXPECT_EQ(host->queuedCount(), 0U);
  // Showing the pane again looks for pending entries once more. An entry that had not been removed
  // would now turn up in the queue behind the current notice.
  listener->hide();
  listener->show();
  f.settle();
  EXPECT_EQ(host->queuedCount(), 0U) << "shown once";
}

}  // namespace feedback_tests
}  // namespace velmor::features::media
