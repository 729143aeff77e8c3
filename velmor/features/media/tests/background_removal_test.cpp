// Background removal from its dialog, over a real timeline session, the model package served by a
// loopback HTTP server and the built worker under a runtime root made for the test: which page
// shows, one task for two quick presses, the started notice, a download left to run in the
// background, a refusal of the service, an unloadable resource location and the failed downloads
// with their sentence in the dialog and "Retry" on the list's card.
#include <velmor_editor/workflows/background_removal.hpp>

#include <fstream>

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include "processing_test_support.hpp"
#include "tasks/task_cards.hpp"
#include "tasks/task_summary.hpp"
#include <velmor/features/media/background_removal_controller.hpp>
#include <velmor/features/media/background_removal_dialog.hpp>
#include <velmor/features/media/background_tasks_content.hpp>
#include <velmor/shared/resource_download_dialog.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::media {
namespace background_removal_tests {

using namespace testing;
using namespace std::chrono_literals;
using editor::BackgroundRemovalStatus;
using Page = BackgroundRemovalDialog::Page;

// The default target of these tests: the clip "still", whose medium is "picture" until a removal
// replaces it.
const detail::BackgroundRemovalClipTarget kStill{workspace::SequenceId("sequence-1"), "still", "picture", "still"};

struct Shown {
  // Finishes when the dialog's route has closed, so the tests poll done() to learn of it.
  async::Task<void> route;
  // Not owned. It must not be used once the route is done, as the dialog is deleted with it.
  BackgroundRemovalDialog* dialog = nullptr;
};

// The dialog over the fixture's window, once it has left its loading page.
Shown openDialog(ProcessingFixture& p, const detail::BackgroundRemovalClipTarget& target = kStill) {
  Shown shown{showBackgroundRemovalDialog(p.window(), *p.f.container, p.session, target)};
  // On a timeout this records a failure but still returns, with a dialog that may be null or on
  // its loading page; hence the callers' own checks of pointer and page.
  EXPECT_TRUE(p.f.waitFor([&] {
    const auto dialogs = descendants<BackgroundRemovalDialog>(p.root.get());
    shown.dialog = dialogs.empty() ? nullptr : dialogs.back();
    return shown.dialog != nullptr && shown.dialog->page() != Page::loading;
  }));
  return shown;
}

// The ASSERTs leave only this helper, so after a missing or disabled button the calling test runs
// on and fails at its next wait or check.
void click(QWidget* root, const char* key) {
  QWidget* button = named(root, QString::fromLatin1(key));
  ASSERT_NE(button, nullptr) << key;
  ASSERT_TRUE(button->isEnabled()) << key;
  QTest::mouseClick(button, Qt::LeftButton);
}

// The download page keeps its sentence in the dialog's fields, the other pages in a label. With no
// error the result is empty, which lets tests wait for it to become non-empty.
QString errorText(const BackgroundRemovalDialog* dialog) {
  if (dialog->downloadDialog() != nullptr) {
    return QString::fromStdString(dialog->downloadDialog()->fields().errorText.value_or(""));
  }
  const auto* label = dynamic_cast<QLabel*>(named(dialog, QStringLiteral("background-removal-error-text")));
  return label != nullptr ? label->text() : QString();
}

TEST(RemovalDialog, TheModelOnTheMachineGivesTheConfirmationPageAndNoModelTheDownloadPage) {
  struct Case {
    const char* name;
    bool installed;
    // Passed to installByHand, so it has no effect in the case that installs nothing.
    bool marker;
    Page page;
  };
  for (const Case& c : {Case{"installed", true, true, Page::confirmation},
                        Case{"model file without an install record", true, false, Page::confirmation},
                        Case{"nothing on the machine", false, false, Page::download}}) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that neither model files nor leases carry over to the next.
    ProcessingFixture p(true);
    if (c.installed) p.installByHand("birefnet-matting", c.marker);
    Shown shown = openDialog(p);
    ASSERT_NE(shown.dialog, nullptr);
    EXPECT_EQ(shown.dialog->page(), c.page);
    if (c.page == Page::download) {
      // The expected size is formatted from the bytes the server really offers, not from a fixed
      // text.
      EXPECT_EQ(shown.dialog->downloadDialog()->fields().sizeText,
                "To download: " + ui::formatResourceBytes(p.models.packageBytes("birefnet-matting")));
    }
    EXPECT_EQ(p.session->viewLeases(), 1) << "the dialog's own lease";
  }
}

// The whole road with the worker: a still of an orange disc on a flat blue ground, confirmed with
// two quick presses, gives one task whose row runs to "Background removal complete", the clip
// showing the generated PNG and one undo step more.
TEST(RemovalDialog, ConfirmingQueuesOneTaskThatReplacesTheClipsMediaAsOneUndo) {
  ProcessingFixture p(true);
  p.installByHand("birefnet-matting");
  auto* list = new BackgroundTasksContent(*p.f.container, p.registry, p.repository(), p.window());
  list->resize(360, 400);
  std::vector<QString> seen;
  // Read before the dialog opens, so that the final comparison covers the whole run.
  const std::int64_t undoBefore = p.session->undoPosition(workspace::SequenceId("sequence-1"));
  Shown shown = openDialog(p);
  ASSERT_EQ(shown.dialog->page(), Page::confirmation);
  QWidget* start = named(shown.dialog, QStringLiteral("start-background-removal"));
  // No events are awaited between the presses, so the second arrives while the first run is still
  // starting.
  QTest::mouseClick(start, Qt::LeftButton);
  QTest::mouseClick(start, Qt::LeftButton);
  // The predicate also records the row's subtitle whenever it differs from the last one: polling
  // A, A, B leaves A, B. It samples before it tests for the end, so the last entry is the text of
  // the pass that ended the wait.
  ASSERT_TRUE(p.f.waitFor([&] {
    if (const auto rows = list->rows(); rows.size() == 1) {
      if (auto* card = dynamic_cast<detail::BackgroundRemovalTaskCard*>(rows.front()); card != nullptr) {
        const QString now = card->summary()->config().subtitle;
        if (seen.empty() || seen.back() != now) seen.push_back(now);
      }
    }
    // Both ends are awaited: the dialog's route and the task, which finishes on its own later or
    // earlier.
    return shown.route.done() && !p.session->backgroundRemovals().tasks().empty() &&
           p.session->backgroundRemovals().tasks().front()->terminal();
  }));
  EXPECT_EQ(p.session->backgroundRemovals().tasks().size(), 1u) << "the second press found the run starting";
  EXPECT_EQ(p.notice(), QStringLiteral("Background removal started"));
  const auto task = p.session->backgroundRemovals().tasks().front();
  ASSERT_EQ(task->status, BackgroundRemovalStatus::succeeded) << task->error.value_or("");
  p.f.settle();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), QStringLiteral("Background removal complete"));
  const timeline::TimelineDto now = p.session->timeline(workspace::SequenceId("sequence-1")).kernel.exportDto();
  const auto still = std::ranges::find_if(now.elements(), [](const auto& e) { return e.id().value() == "still"; });
  ASSERT_NE(still, now.elements().end());
  // Follows the clip's payload reference to its medium, as the clip keeps its id and only what it
  // refers to changes.
  const auto binding = p.session->mediaBinding(still->payloadRef()->value());
  ASSERT_TRUE(binding.has_value());
  EXPECT_NE(binding->media.id(), "picture") << "the clip shows the generated medium";
  // Exactly one step more: from position 3 the run must lead to 4, so a single undo takes the
  // replacement back.
  EXPECT_EQ(p.session->undoPosition(workspace::SequenceId("sequence-1")), undoBefore + 1);
  // By now the dialog and the run have both returned their leases.
  EXPECT_EQ(p.session->viewLeases(), 0);
}

TEST(RemovalDialog, ADownloadLeftToTheBackgroundStartsTheTaskWithoutDialogOrNotice) {
  ProcessingFixture p(true);
  // Slowed down so that the download is still going when the dialog is sent to the background.
  p.models.slowDown("birefnet-matting", 200'000, 3ms);
  Shown shown = openDialog(p);
  ASSERT_EQ(shown.dialog->page(), Page::download);
  click(shown.dialog, "download-background-removal-resource");
  // The background button is pressed only after the fields report a running download; earlier
  // there would be nothing to leave behind.
  ASSERT_TRUE(p.f.waitFor([&] { return shown.dialog->downloadDialog()->fields().downloading; }));
  click(shown.dialog, "background-background-removal-resource");
  ASSERT_TRUE(p.f.waitFor([&] { return shown.route.done(); }));
  // No dialog is left to press anything, so this task can only come from the run that went on
  // after the route closed.
  ASSERT_TRUE(p.f.waitFor([&] { return !p.session->backgroundRemovals().tasks().empty(); }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the closed route goes
  EXPECT_TRUE(descendants<BackgroundRemovalDialog>(p.root.get()).empty());
  // Unlike the confirmation road, no started notice is expected here.
  EXPECT_EQ(p.notice(), QString());
  EXPECT_EQ(p.repository()->installFor(ProcessingCapability::backgroundRemoval).state,
            integrations::runtime::ProcessingResourceState::installed);
  // Waits for the end of the task, whatever its outcome, because the lease count below is about a
  // finished run.
  ASSERT_TRUE(p.f.waitFor([&] { return p.session->backgroundRemovals().tasks().front()->terminal(); }));
  EXPECT_EQ(p.session->viewLeases(), 0) << "the run let its lease go";
}

// A removal already running in the session keeps the service's backend: its refusal is the page's
// sentence. The running task's backend holds until the test lets it go.
TEST(RemovalDialog, ARunningRemovalRefusesTheNextWithTheServicesSentence) {
  ProcessingFixture p(true);
  p.installByHand("birefnet-matting");
  // Left uncompleted, it keeps the first removal running for as long as the test needs.
  auto hold = std::make_shared<async::Completer<native_bridge::ProcessingResult>>();
  editor::BackgroundRemovalBackend held =
      [hold](const native_bridge::NativeProcessingRequest&, native_bridge::ProcessingProgressCallback,
             native_bridge::ProcessingTaskSignalCallback) -> async::Task<native_bridge::ProcessingResult> {
    co_return co_await hold->future();
  };
  // Configured and started before the dialog opens, so that the dialog's own run meets a service
  // that is already busy, on another clip than kStill.
  p.session->backgroundRemovals().configure(held, "file:///held/model.onnx");
  (void)p.f.run(p.session->backgroundRemovals().start("speech", "clip", "speech", workspace::SequenceId("sequence-1")));
  Shown shown = openDialog(p);
  click(shown.dialog, "start-background-removal");
  ASSERT_TRUE(p.f.waitFor([&] { return !errorText(shown.dialog).isEmpty(); }));
  EXPECT_EQ(errorText(shown.dialog), QStringLiteral("Wait for background removal before changing its backend"));
  // Compares the controller's state as well as the page: the refusal has to be carried as rejected
  // with the service's text unchanged.
  EXPECT_EQ(p.f.container->read(backgroundRemovalControllerProvider({TimelineSessionKey(p.session), kStill})),
            BackgroundRemovalState(RemovalFailed{BackgroundRemovalFailure::rejected,
                                                 "Wait for background removal before changing its backend"}));
  // The refused start has added no task; the one counted is the held removal.
  EXPECT_EQ(p.session->backgroundRemovals().tasks().size(), 1u);
  (void)p.f.run(p.session->backgroundRemovals().cancel(p.session->backgroundRemovals().tasks().front()->taskId));
  // The task was cancelled above, but its backend coroutine still waits. Failing the completer
  // ends that wait, and settle lets it unwind before the fixture is destroyed.
  hold->fail(std::make_exception_ptr(std::runtime_error("let go")));
  p.f.settle();
}

TEST(RemovalDialog, AnUnloadableResourceLocationShowsItsSentence) {
  ProcessingFixture p(true);
  fs::remove_all(p.resourcesRoot());
  // A plain file now occupies the folder's path. The stream is a temporary, closed at the end of
  // this statement, so the file is in place before the dialog loads.
  std::ofstream(p.resourcesRoot()) << "a file where the folder should be";
  Shown shown = openDialog(p);
  // openDialog has already waited past the loading page, so this is the page the failed load
  // settled on.
  EXPECT_EQ(shown.dialog->page(), Page::loadFailed);
  const auto* label = dynamic_cast<QLabel*>(named(shown.dialog, QStringLiteral("background-removal-load-failed")));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("Could not load the resource storage location."));
}

// A failed model download: the dialog shows the removal's own sentence, the list's card "Retry".
TEST(RemovalDialog, AFailedDownloadShowsItsSentenceAndTheCardOffersRetry) {
  struct Case {
    const char* name;
    std::function<void(ModelServer&)> spoil;
  };
  const Artifact model{"birefnet-matting", "model.onnx"};
  // Three ways to fail: a complete body that does not match the published checksum, an error
  // status, and a connection that ends after 5000 of 100000 bytes. All must lead to the same
  // sentence and the same card.
  const std::vector<Case> cases{
      {"checksum mismatch",
       [&](ModelServer& m) {
         // Serves the body unchanged, so that the checksum set next is the only thing wrong.
         m.publish(model, ServedFile{.body = m.bodies[model]});
         (*m.deployment)[model].sha256 = std::string(64, '0');
       }},
      {"HTTP 500", [&](ModelServer& m) { m.publish(model, ServedFile{.body = "broken", .status = 500}); }},
      {"cut connection",
       [&](ModelServer& m) { m.publish(model, ServedFile{.body = std::string(100'000, 'x'), .cutAfter = 5000}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessingFixture p(true);
    // Done before the dialog opens, so that the load and the download both meet the spoiled
    // server.
    c.spoil(p.models);
    Shown shown = openDialog(p);
    ASSERT_EQ(shown.dialog->page(), Page::download);
    auto* list = new BackgroundTasksContent(*p.f.container, p.registry, p.repository(), p.window());
    click(shown.dialog, "download-background-removal-resource");
    ASSERT_TRUE(p.f.waitFor([&] { return !errorText(shown.dialog).isEmpty(); }));
    EXPECT_EQ(errorText(shown.dialog),
              QStringLiteral("Could not download the background removal resource. Please try again."));
    // The dialog's error may appear before the list has caught up, so the remaining events are run
    // first.
    p.f.settle();
    // The failed download is the only row, since no removal task was created.
    ASSERT_EQ(list->rows().size(), 1u);
    auto* card = dynamic_cast<detail::ResourceDownloadCard*>(list->rows().front());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->summary()->config().title, QStringLiteral("Download background removal resource"));
    EXPECT_EQ(card->summary()->config().subtitle, QStringLiteral("Failed"));
    const QWidget* retry = named(card, QStringLiteral("background-download-retry"));
    ASSERT_NE(retry, nullptr);
    // isHidden reads the button's own state, whereas isVisible would also depend on its ancestors
    // being shown.
    EXPECT_FALSE(retry->isHidden());
    EXPECT_TRUE(p.session->backgroundRemovals().tasks().empty());
    // The dialog stays open after the failure, so its lease remains while the run's has gone.
    EXPECT_EQ(p.session->viewLeases(), 1) << "only the dialog's own lease is left";
  }
}

}  // namespace background_removal_tests
}  // namespace velmor::features::media
