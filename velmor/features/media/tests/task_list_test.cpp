// The background task list over a real timeline session's background removal service, whose
// backend the test holds and reports progress through: the empty state, newest removals first
// with 2-pixel gaps, progress reaching only its own row without a rebuild of the list, the
// cancelling state, and the row's and owner label's texts.
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "processing_test_support.hpp"
#include "tasks/task_cards.hpp"
#include "tasks/task_summary.hpp"
#include <velmor/features/media/background_tasks_content.hpp>
#include <velmor_editor/workflows/background_removal.hpp>

namespace velmor::features::media {
namespace task_list_tests {

using namespace testing;
using native_bridge::ProcessingProgress;
using native_bridge::ProcessingResult;

// A backend that holds every run until the test ends it, keeping its progress callback.
struct HeldBackend {
  std::shared_ptr<async::Completer<ProcessingResult>> hold = std::make_shared<async::Completer<ProcessingResult>>();
  std::shared_ptr<native_bridge::ProcessingProgressCallback> report =
      std::make_shared<native_bridge::ProcessingProgressCallback>();

  editor::BackgroundRemovalBackend backend() const {
    return [hold = hold, report = report](
               const native_bridge::NativeProcessingRequest&, native_bridge::ProcessingProgressCallback onProgress,
               native_bridge::ProcessingTaskSignalCallback) -> async::Task<ProcessingResult> {
      *report = std::move(onProgress);
      co_return co_await hold->future();
    };
  }
  void fail() { hold->fail(std::make_exception_ptr(std::runtime_error("held run ended"))); }
};

const detail::TaskSummary* summaryOf(QWidget* row) {
  auto* card = dynamic_cast<detail::BackgroundRemovalTaskCard*>(row);
  return card != nullptr ? card->summary() : nullptr;
}

TEST(TaskList, RemovalsAreListedNewestFirstAndProgressReachesOnlyItsRow) {
  ProcessingFixture p(true);  // the engine probes the media before the backend runs
  auto* list = new BackgroundTasksContent(*p.f.container, p.registry, nullptr, p.window());
  list->resize(360, 400);
  list->show();
  ASSERT_NE(list->emptyState(), nullptr);
  EXPECT_TRUE(list->rows().empty());

  editor::EditorBackgroundRemovals& removals = p.session->backgroundRemovals();
  HeldBackend first;
  removals.configure(first.backend(), "file:///held/model.onnx");
  (void)p.f.run(removals.start("speech", "clip", "speech", workspace::SequenceId("sequence-1")));
  ASSERT_TRUE(p.f.waitFor([&] { return *first.report != nullptr; }));
  first.fail();
  ASSERT_TRUE(p.f.waitFor([&] { return removals.tasks().front()->terminal(); }));
  HeldBackend second;
  removals.configure(second.backend(), "file:///held/model.onnx");
  (void)p.f.run(removals.start("still", "picture", "still", workspace::SequenceId("sequence-1")));
  ASSERT_TRUE(p.f.waitFor([&] { return *second.report != nullptr && list->rows().size() == 2; }));
  p.f.settle();

  const std::vector<QWidget*> rows = list->rows();
  EXPECT_EQ(summaryOf(rows[0])->config().title, QStringLiteral("still"));
  EXPECT_EQ(summaryOf(rows[1])->config().title, QStringLiteral("speech"));
  EXPECT_EQ(summaryOf(rows[1])->config().subtitle, QStringLiteral("Background removal failed"));
  EXPECT_EQ(rows[1]->geometry().top() - rows[0]->geometry().bottom() - 1, 2) << "a 2-pixel gap";
  EXPECT_EQ(rows[0]->geometry().top(), 0) << "no gap above the first";
  EXPECT_TRUE(summaryOf(rows[0])->indeterminate()) << "no report yet";

  // Progress: no list rebuild, one row update per report; total 0 gives no percentage.
  const std::int64_t builds = list->listBuilds();
  const std::int64_t updates = list->rowUpdates();
  const std::int64_t otherRepaints = summaryOf(rows[1])->repaints();
  (*second.report)(ProcessingProgress{"matting", 0, 0});
  p.f.settle();
  EXPECT_EQ(summaryOf(rows[0])->subtitleLine(), QStringLiteral("Remove background"));
  (*second.report)(ProcessingProgress{"matting", 426, 1000});
  p.f.settle();
  EXPECT_EQ(summaryOf(rows[0])->subtitleLine(), QStringLiteral("Remove background · 42%"));
  EXPECT_FALSE(summaryOf(rows[0])->indeterminate());
  EXPECT_EQ(list->listBuilds(), builds);
  EXPECT_EQ(list->rowUpdates(), updates + 2);
  EXPECT_EQ(summaryOf(rows[1])->repaints(), otherRepaints);

  // Cancelling: "Cancelling…" with the button disabled; once the run ended, no button.
  auto* card = dynamic_cast<detail::BackgroundRemovalTaskCard*>(rows[0]);
  QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
  ASSERT_TRUE(p.f.waitFor([&] { return card->summary()->config().subtitle == QStringLiteral("Cancelling…"); }));
  EXPECT_FALSE(card->cancelButton()->isEnabled());
  second.fail();
  ASSERT_TRUE(p.f.waitFor([&] { return card->entry().terminal; }));
  EXPECT_TRUE(card->cancelButton() == nullptr || card->cancelButton()->isHidden());
}

TEST(TaskList, TheOwnerLabelJoinsProjectAndTimeline) {
  ProcessingFixture p;
  const auto owners = p.registry->entries();
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(detail::ownerName(owners.front()), QStringLiteral("Trip · Main"));
  workspace::BackgroundTaskSession alone = owners.front();
  alone.projectName.clear();
  EXPECT_EQ(detail::ownerName(alone), QStringLiteral("Main"));
}

}  // namespace task_list_tests
}  // namespace velmor::features::media
