// The caption generation dialog over a real timeline session, with the speech and translation
// packages served by a loopback HTTP server and the built worker: the two language menus, a
// direct start that closes the dialog with its notice once, the download with its size, progress,
// pause, resume and confirmed cancel, a reopened dialog that shows the running download, and the
// whole road from an espeak-ng sentence to captions applied from the task's card.
#include <velmor/features/media/transcription_dialog.hpp>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "processing_test_support.hpp"
#include "tasks/task_cards.hpp"
#include <velmor/features/media/background_tasks_content.hpp>
#include <velmor/features/media/subtitle_download.hpp>
#include <velmor/features/media/subtitle_task_actions.hpp>
#include <velmor/shared/resource_download_dialog.hpp>
#include <velmor_native_bridge/processing/velmor_processing_client.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::media {
namespace transcription_dialog_tests {

using namespace testing;
using namespace std::chrono_literals;

// The default target lies in sequence-1, the same sequence whose selection the last test reads
// after applying captions.
const detail::TranscriptionClipTarget kSpeech{workspace::SequenceId("sequence-1"), "speech", "clip", "speech", 0};

// An opened dialog with the task of its route. The tests take route.done() as the sign that the
// dialog has closed; the dialog pointer is not owned and should not be used after that.
struct Shown {
  async::Task<void> route;
  TranscriptionDialog* dialog = nullptr;
};

// Starts the route, then polls the widget tree until a dialog turns up. The last match is taken
// because a dialog closed earlier may still await its deferred deletion. On a timeout the pointer
// stays null and the test is only marked as failed, not stopped. Passing std::nullopt opens the
// dialog without a target clip.
Shown openDialog(ProcessingFixture& p, std::optional<detail::TranscriptionClipTarget> target = kSpeech) {
  Shown shown{showTranscriptionDialog(p.window(), *p.f.container, p.session, std::move(target))};
  EXPECT_TRUE(p.f.waitFor([&] {
    const auto dialogs = descendants<TranscriptionDialog>(p.root.get());
    shown.dialog = dialogs.empty() ? nullptr : dialogs.back();
    return shown.dialog != nullptr;
  }));
  return shown;
}

// The shown button whose text is `text`, or null.
ui::AppStyledButton* buttonLabelled(const QWidget* root, const std::string& text) {
  for (auto* button : descendants<ui::AppStyledButton>(root)) {
    if (button->isVisible() && button->config().text == text) return button;
  }
  return nullptr;
}

// The shown widget named `name` (a replaced control may linger hidden), or null.
QWidget* shownNamed(const QWidget* root, const char* name) {
  for (QWidget* w : root->findChildren<QWidget*>(QString::fromLatin1(name))) {
    if (w->isVisible()) return w;
  }
  return nullptr;
}

// Checks the enabled state first, since a click on a disabled button would do nothing and show up
// only later as a timed-out wait. A failed ASSERT returns from this helper alone.
void press(QWidget* button) {
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
}

// Returns fewer than count values when the menu is shorter, so a comparison with a full list then
// fails instead of reading past the end.
std::vector<std::string> firstValues(const ui::AppSelect<std::string>* select, std::size_t count) {
  std::vector<std::string> values;
  for (const auto& option : select->config().options) {
    if (values.size() == count) break;
    values.push_back(option.value);
  }
  return values;
}

// A code that is not in the menu also gives false, so a false result alone does not prove that the
// option is listed but disabled.
bool enabledIn(const ui::AppSelect<std::string>* select, const std::string& code) {
  for (const auto& option : select->config().options) {
    if (option.value == code) return option.enabled;
  }
  return false;
}

// One client serves both capabilities, each with its own model location. With both configured the
// dialog opens on its language menus; the download tests skip this call and get the resource view
// instead.
void configureBoth(ProcessingFixture& p) {
  const auto client = native_bridge::VelmorProcessingClient::fromPackage(p.f.base.executor, p.runtime.path().string());
  p.session->configureProcessing({client, "file:///models/asr/"}, {client, "file:///models/translation/"});
}

// Goes through the dialog on each call, so a condition polled with it looks at the present
// progress and not at a copy taken earlier.
const shared::ProcessingResourceDownloadDialog::Fields& fieldsOf(const Shown& shown) {
  return shown.dialog->resourceDialog()->fields();
}

TEST(TranscriptionDialog, TheMenusListTheirLanguagesAndAChoiceInOneIsDisabledInTheOther) {
  ProcessingFixture p(true);
  configureBoth(p);
  Shown shown = openDialog(p);
  ASSERT_FALSE(shown.dialog->showsResourceView());
  const auto* source =
      dynamic_cast<ui::AppSelect<std::string>*>(named(shown.dialog, QStringLiteral("transcription-source-language")));
  const auto* translation = dynamic_cast<ui::AppSelect<std::string>*>(
      named(shown.dialog, QStringLiteral("transcription-translation-language")));
  ASSERT_NE(source, nullptr);
  ASSERT_NE(translation, nullptr);
  // "auto" leads only the source menu and "none" only the translation menu. The two lists
  // otherwise run alike except for "yue", which can be recognised but not chosen as a translation.
  EXPECT_EQ(firstValues(source, 7), (std::vector<std::string>{"auto", "zh", "en", "ja", "ko", "yue", "af"}));
  EXPECT_EQ(firstValues(translation, 6), (std::vector<std::string>{"none", "zh", "en", "ja", "ko", "af"}));
  // The six values above cover only the head of the menu; counting over all options shows that
  // "yue" does not come later either.
  EXPECT_EQ(std::ranges::count_if(translation->config().options, [](const auto& o) { return o.value == "yue"; }), 0);

  shown.dialog->setTranslationLanguage("ja");
  // The menus are looked up again after each change, because a choice may replace the control and
  // leave the earlier pointer on an old one.
  source =
      dynamic_cast<ui::AppSelect<std::string>*>(named(shown.dialog, QStringLiteral("transcription-source-language")));
  EXPECT_FALSE(enabledIn(source, "ja"));
  EXPECT_TRUE(enabledIn(source, "auto"));
  // Translation is released first: while it holds "ja", that language is disabled in the source
  // menu and would not be a valid choice there.
  shown.dialog->setTranslationLanguage("none");
  shown.dialog->setSourceLanguage("ja");
  translation = dynamic_cast<ui::AppSelect<std::string>*>(
      named(shown.dialog, QStringLiteral("transcription-translation-language")));
  source =
      dynamic_cast<ui::AppSelect<std::string>*>(named(shown.dialog, QStringLiteral("transcription-source-language")));
  EXPECT_FALSE(enabledIn(translation, "ja"));
  EXPECT_TRUE(enabledIn(translation, "none"));
  // A choice blocks its language in the other menu only; in its own menu it stays enabled.
  EXPECT_TRUE(enabledIn(source, "ja"));
}

TEST(TranscriptionDialog, GenerateCaptionsStartsTheTaskAndClosesWithOneNotice) {
  ProcessingFixture p(true);
  configureBoth(p);
  Shown shown = openDialog(p);
  int notices = 0;
  QString last;
  press(named(shown.dialog, QStringLiteral("transcription-generate")));
  // The condition doubles as a sampler: on each pass it compares the notice with the last one seen
  // and counts a change to non-empty text, so a second, different notice during the wait would
  // raise the count to 2.
  ASSERT_TRUE(p.f.waitFor([&] {
    if (p.notice() != last) {
      last = p.notice();
      if (!last.isEmpty()) ++notices;
    }
    return shown.route.done();
  }));
  p.f.settle();
  EXPECT_EQ(p.notice(), QStringLiteral("Subtitle task started"));
  // Adds a notice that appeared only while settling, after the last sample. If it was seen in the
  // loop, this is 1 + 0; if it came afterwards, 0 + 1. Either way exactly one is expected.
  EXPECT_EQ(notices + (p.notice() != last && !p.notice().isEmpty() ? 1 : 0), 1);
  EXPECT_EQ(p.session->subtitleWorkflows().tasks().size(), 1u);
}

// A model missing: the size of both packages, then the running download, its pause and resume, a
// cancel that "Continue downloading" takes back, a dialog reopened on the running download, and
// the confirmed cancel that closes it.
TEST(TranscriptionDialog, AMissingModelIsDownloadedWithPauseResumeAndAConfirmedCancel) {
  ProcessingFixture p(true);
  // Both packages are slowed so that the download is still running when the steps below pause,
  // resume and reopen it.
  p.models.slowDown("whisper-turbo", 600'000, 5ms);
  p.models.slowDown("m2m100-418m", 600'000, 5ms);
  Shown shown = openDialog(p);
  ASSERT_TRUE(shown.dialog->showsResourceView());
  // The expected text is built from the server's own package sizes with the same formatter, so it
  // holds whatever the packages weigh.
  EXPECT_EQ(fieldsOf(shown).sizeText, "To download: " + ui::formatResourceBytes(p.models.packageBytes("whisper-turbo") +
                                                                                p.models.packageBytes("m2m100-418m")));
  press(shownNamed(shown.dialog, "download-transcription-resource"));
  // Some bytes must have arrived before the pause, otherwise holding and resuming could not be
  // told from a download that never began.
  ASSERT_TRUE(p.f.waitFor([&] { return fieldsOf(shown).downloading && fieldsOf(shown).receivedBytes > 20'000; }));
  EXPECT_EQ(fieldsOf(shown).resourceLabel, "Speech recognition resource");

  // The same button starts, pauses and resumes, so what a press means depends on the state reached
  // before it. Each press is therefore followed by a wait for the new state.
  press(shownNamed(shown.dialog, "download-transcription-resource"));
  ASSERT_TRUE(p.f.waitFor([&] { return fieldsOf(shown).paused; }));
  const std::int64_t held = fieldsOf(shown).receivedBytes;
  for (int i = 0; i < 20; ++i) p.f.settle();
  // Data already on its way may still be counted after the pause, so a small growth is allowed.
  // With held at 50'000, the count must stay below 70'000 here, while the resumed download must
  // pass 70'000. The shared margin keeps late data from being taken for a resume.
  EXPECT_LT(fieldsOf(shown).receivedBytes - held, 20'000);
  press(shownNamed(shown.dialog, "download-transcription-resource"));
  ASSERT_TRUE(p.f.waitFor([&] { return !fieldsOf(shown).paused && fieldsOf(shown).receivedBytes > held + 20'000; }));

  // "Continue downloading" keeps the download and the dialog.
  press(buttonLabelled(shown.dialog, "Cancel download"));
  QWidget* keep = nullptr;
  // The assignment inside the condition is intended: the wait ends once the button is found, and
  // the pointer is kept for the press. The search starts at the root, so it does not depend on the
  // confirmation lying inside the dialog.
  ASSERT_TRUE(p.f.waitFor([&] { return (keep = shownNamed(p.root.get(), "continue-resource-download")); }));
  press(keep);
  p.f.settle();
  ASSERT_FALSE(shown.route.done());
  EXPECT_TRUE(fieldsOf(shown).downloading);

  // Into the background, paused, then reopened without a target: the running download's view.
  press(shownNamed(shown.dialog, "download-transcription-resource"));
  // The pause has to take hold before the dialog goes into the background, because the reopened
  // dialog's byte count is later compared for equality with the repository's, and a running
  // download could move between the two reads.
  ASSERT_TRUE(p.f.waitFor([&] { return fieldsOf(shown).paused; }));
  press(shownNamed(shown.dialog, "background-transcription-resource"));
  ASSERT_TRUE(p.f.waitFor([&] { return shown.route.done(); }));
  // std::get throws if the provider holds another state, so this line also checks that the
  // download outlived its dialog.
  const auto& running = std::get<SubtitleDownloading>(p.f.container->read(subtitleDownloadProvider));
  Shown again = openDialog(p, std::nullopt);
  ASSERT_TRUE(again.dialog->showsResourceView());
  EXPECT_TRUE(fieldsOf(again).downloading);
  EXPECT_TRUE(fieldsOf(again).paused);
  // Which of the two packages is being fetched at this moment depends on timing, so the expected
  // label is taken from the stage and not fixed.
  EXPECT_EQ(fieldsOf(again).resourceLabel, running.stage == ProcessingCapability::transcription
                                               ? "Speech recognition resource"
                                               : "Translation resource");
  EXPECT_EQ(fieldsOf(again).receivedBytes, running.repository->subtitleDownloadedBytes());

  press(buttonLabelled(again.dialog, "Cancel download"));
  QWidget* confirm = nullptr;
  ASSERT_TRUE(p.f.waitFor([&] { return (confirm = shownNamed(p.root.get(), "confirm-resource-download-cancel")); }));
  press(confirm);
  // Two things must both come true: the reopened dialog has closed, and the shared download state
  // says cancelled. Either alone could be seen a moment before the other.
  ASSERT_TRUE(p.f.waitFor([&] {
    return again.route.done() &&
           std::holds_alternative<SubtitleCancelled>(p.f.container->read(subtitleDownloadProvider));
  }));
  p.f.settle();
  EXPECT_EQ(p.notice(), QString()) << "a cancelled download closes without a notice";
  EXPECT_TRUE(p.session->subtitleWorkflows().tasks().empty());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the closed routes go
  // Two dialogs were opened on this session. The count is read only after the deferred deletions
  // have run, and zero means that neither left a lease behind.
  EXPECT_EQ(p.session->viewLeases(), 0);
}

// The whole road: both packages downloaded, the real worker recognises an espeak-ng sentence, and
// "Apply original captions" on the task's card adds them, selecting the first.
TEST(TranscriptionDialog, ASpokenSentenceBecomesCaptionsAppliedFromTheTaskCard) {
  ProcessingFixture p(true, true);
  Shown shown = openDialog(p);
  // The spoken language is named outright, so the result does not hang on automatic detection.
  shown.dialog->setSourceLanguage("en");
  press(shownNamed(shown.dialog, "download-transcription-resource"));
  // One press covers everything here: the packages are fetched, the task starts and the dialog
  // closes by itself, with the same notice as a direct start.
  ASSERT_TRUE(p.f.waitFor([&] { return shown.route.done(); }));
  EXPECT_EQ(p.notice(), QStringLiteral("Subtitle task started"));
  ASSERT_EQ(p.session->subtitleWorkflows().tasks().size(), 1u);
  const auto job = p.session->subtitleWorkflows().tasks().front();
  // Terminal does not mean succeeded. The status is checked separately below, with the task's
  // error as the failure message.
  ASSERT_TRUE(p.f.waitFor([&] { return job->terminal(); }));

  const workspace::BackgroundTasksKey key{nullptr, p.session.get(), p.session};
  const auto& snapshot = p.f.container->read(workspace::backgroundTasksProvider(key));
  ASSERT_EQ(snapshot.subtitles.size(), 1u);
  ASSERT_EQ(snapshot.subtitles.front().status, workspace::TranscriptionStatus::succeeded)
      << snapshot.subtitles.front().error.value_or("");
  auto* card = new detail::SubtitleTaskCard(*p.f.container, snapshot.subtitles.front(), true, p.window());
  // No layout places the card, so it gets its height by hand from the width of 520.
  card->resize(520, card->heightForWidth(520));
  card->show();
  // An apply against a version the timeline has moved past is refused as stale.
  const SubtitleTaskKey actionsKey{TimelineSessionKey(p.session), job->id};
  // This goes through the provider and not the card's button, because the test has to pass in a
  // version of its own. The refusal still appears on the card, which shows that both work on the
  // same actions state, and the press that follows shows that a refused apply does not block a
  // later one.
  p.f.run(p.f.container->notifier(subtitleTaskActionsProvider(actionsKey)).apply(job, "speech", "stale", false));
  p.f.settle();
  EXPECT_EQ(card->messageLine(), QStringLiteral("The timeline has changed. Select the target clip again."));
  press(shownNamed(card, "subtitle-task-apply-original"));
  ASSERT_TRUE(p.f.waitFor([&] { return card->messageLine().startsWith(QStringLiteral("Added")); }));
  // Read again from the provider once the captions are in, not from the earlier snapshot. With 2
  // recognised cues the line must begin "Added 2 captions"; the check above zero keeps an empty
  // result from passing.
  const std::int64_t count =
      p.f.container->read(workspace::backgroundTasksProvider(key)).subtitles.front().recognizedCues;
  EXPECT_GT(count, 0) << "the worker heard the sentence";
  EXPECT_EQ(card->messageLine(), QStringLiteral("Added %1 captions. Edit them in the properties panel.").arg(count));
  // However many captions were added, only one may be selected afterwards.
  const auto& selected = p.session->view(workspace::SequenceId("sequence-1")).selectedIdentities();
  EXPECT_EQ(selected.size(), 1u) << "the first new caption";
}

}  // namespace transcription_dialog_tests
}  // namespace velmor::features::media
