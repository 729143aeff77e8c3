// Alignment of a clip through a real session: the registered preview answers the aligned
// transform and the session applies it as a transform edit, unless the session, its version or
// its preview changed while it waited.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::editor::clip_alignment_test {
namespace {

using testing::failureOf;
using timeline::ElementId;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");

// Answers a fixed transform; `during` runs while the session waits for it.
struct AligningPreview : PreviewController {
  // Returned by copy for each request, so a test sets it once and may align several times.
  ClipTransform answer;
  // Called after the request is counted and before the answer is returned. Whatever it changes
  // therefore falls into the time in which the session waits.
  std::function<void()> during;
  int requests = 0;
  // Both parameters are ignored: these tests are about what the session does around the request,
  // not about the geometry.
  async::Task<ClipTransform> alignedTransform(const SequenceId&, const AlignClip&) override {
    ++requests;
    if (during) during();
    co_return answer;
  }
};

class ClipAlignmentTest : public ::testing::Test {
 protected:
  // Keeps the function that registerPreview returns, since calling it is how a test takes this
  // preview away again.
  void SetUp() override {
    preview.answer.x = 0.25;
    preview.answer.y = -0.1;
    unregister = f.session->registerPreview(preview);
  }
  // Runs the asynchronous command to its end, so a test sees either the finished edit or the
  // exception. The command is shared and const, and an empty version means that no version is
  // expected.
  void align(std::optional<std::string> expectedVersion = std::nullopt, std::function<bool()> isCancelled = {}) {
    f.run(f.session->alignClip(
        kSequence,
        std::make_shared<const AlignClip>("a", CommandTime(1, 1), CanvasAlignment::left, std::move(expectedVersion)),
        std::move(isCancelled)));
  }
  // The rejection, and that nothing was published.
  std::string refused(std::optional<std::string> expectedVersion = std::nullopt,
                      std::function<bool()> isCancelled = {}) {
    // Compares with the position before the call, so it also works after earlier commits. Clip "a"
    // must still be at x = 0, however, so this helper cannot follow a successful alignment.
    const std::int64_t undos = f.session->undoPosition(kSequence);
    const std::string failure = failureOf([&] { align(std::move(expectedVersion), std::move(isCancelled)); });
    EXPECT_EQ(transform().x, 0) << failure;
    EXPECT_EQ(f.session->undoPosition(kSequence), undos) << failure;
    return failure;
  }
  [[nodiscard]] ClipTransform transform() {
    // Reads the session's current version on each call, so the value shows what was published and
    // not what the preview answered.
    const timeline::TimelineQuery& q = f.saveSession->timeline(kSequence).current()->sharedQuery();
    return ClipTransform::fromRecord(q.element(*q.elementById(ElementId("a"))));
  }

  testing::SessionFixture f;
  AligningPreview preview;
  std::function<void()> unregister;
};

TEST_F(ClipAlignmentTest, TheAlignedTransformBecomesOneTransformEdit) {
  // Passing the current version must not count as stale.
  align(f.session->version());
  EXPECT_DOUBLE_EQ(transform().x, 0.25);
  EXPECT_DOUBLE_EQ(transform().y, -0.1);
  EXPECT_EQ(f.session->undoPosition(kSequence), 1);
  EXPECT_EQ(preview.requests, 1);
  ASSERT_FALSE(f.events.empty());
  // Listeners are told of a plain transform edit; the event does not name the alignment.
  EXPECT_EQ(f.events.back().operation, "setTransform");
}

TEST_F(ClipAlignmentTest, AlignmentIsRefusedBeforeAskingThePreview) {
  EXPECT_EQ(refused("stale:0"), "staleVersion: Edit context has changed");
  EXPECT_EQ(refused(std::nullopt, [] { return true; }), "cancelled: Cancelled before alignment");
  // Both refusals came before the preview was asked, so no geometry was computed for nothing.
  EXPECT_EQ(preview.requests, 0);
  unregister();
  EXPECT_EQ(refused(), "previewUnavailable: Alignment requires prepared preview geometry");
  // A preview without settled geometry refuses on its own.
  PreviewController plain;
  // The base class serves as the preview here, and its own alignedTransform produces this refusal.
  const std::function<void()> release = f.session->registerPreview(plain);
  EXPECT_EQ(refused(), "previewNotReady: Alignment requires a settled active preview");
  release();
  // No preview is registered at this point either, so the message shows that a closed session is
  // noticed before a missing preview.
  f.session->dispose();
  EXPECT_EQ(refused(), "closed: Project session is closing or closed");
}

TEST_F(ClipAlignmentTest, ChangesWhileThePreviewAnswersRefuseTheAlignment) {
  // The edit touches "b", not the clip being aligned: any new version makes the answer stale. It
  // also adds an undo step of its own, so this case calls failureOf directly instead of refused().
  preview.during = [&] { f.setOpacity("b", 0.5); };
  EXPECT_EQ(failureOf([&] { align(); }), "staleVersion: Geometry changed during alignment");
  EXPECT_EQ(transform().x, 0);

  AligningPreview other;
  std::function<void()> release;
  // Swaps the preview without touching the document. The version stays the same, so the session
  // has to notice that the answer came from a preview which is no longer the registered one.
  preview.during = [&] {
    unregister();
    release = f.session->registerPreview(other);
  };
  EXPECT_EQ(refused(), "staleVersion: Geometry changed during alignment");
  release();

  bool cancelled = false;
  unregister = f.session->registerPreview(preview);
  // The flag is still false at the first check and turns true during the wait, so the session must
  // ask again once the answer is there.
  preview.during = [&] { cancelled = true; };
  EXPECT_EQ(refused(std::nullopt, [&] { return cancelled; }), "cancelled: Cancelled before alignment");
}

}  // namespace
}  // namespace velmor::editor::clip_alignment_test
