// Dragging a caption component: whole frames, never before 0, never shorter than a frame.
#include <gtest/gtest.h>

#include "caption_fixture.hpp"
#include "timeline_view_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::timeline_ui::testing {
namespace {

using layout::LayoutBodyId;

// The frame row of the first caption cue.
std::optional<TimelineHitResult> firstCue(ViewFixture& v) {
  // Searches the projected frame rather than the document, so the bounds are those a pointer would
  // hit in this viewport.
  const TimelineViewportFrame frame = v.view->project(v.viewport);
  for (std::int64_t row = 0; row < frame.length(); ++row) {
    // A row's identity may be of another kind, in which case get_if gives null and the row is
    // skipped.
    const auto* body = std::get_if<LayoutBodyId>(&frame.identityAt(row));
    if (body != nullptr && body->kind() == "caption-cue" && body->ordinal() == 0) {
      return TimelineHitResult{*body, frame.kindAt(row), v.view->presentationBoundsAt(frame, row)};
    }
  }
  // Reached when no first cue is projected; the tests assert on it before they use the bounds.
  return std::nullopt;
}

project::TimelineDocument cueDocument() {
  using timeline::RationalTime;
  editor::testing::FixtureTrack track;
  track.start = RationalTime(1, 1);
  // Each cue is an id, a start, a length and its text; the second starts at 4 s and is 1 s long.
  track.cues = {{"cue-1", RationalTime(1, 1), RationalTime(2, 1), "Hello"},
                {"cue-2", RationalTime(4, 1), RationalTime(1, 1), "World"}};
  return editor::testing::captionDocument(track, RationalTime(20, 1));
}

TEST(TimelineViewComponentTest, AComponentMovesByWholeFrames) {
  ViewFixture v(cueDocument());
  const auto cue = firstCue(v);
  ASSERT_TRUE(cue.has_value());
  // Grabbing the middle moves the whole component, whereas a grab near an edge would trim it.
  const double middle = (cue->bounds.left + cue->bounds.right) / 2;
  const double y = (cue->bounds.top + cue->bounds.bottom) / 2;
  ASSERT_TRUE(v.view->beginDrag(false, {middle, y}, v.viewport, 18, 6));
  ASSERT_TRUE(v.view->hasActiveComponentDrag());
  const double pixelsPerFrame = kFrame * v.view->camera().pixelsPerTick();
  // Read before the drag ends, because finishDrag commits the new start.
  const std::int64_t start = v.startOf("cue-1");
  // 2.6 frames are 10.4 px. The expected result is 2 frames, so the distance is cut down to whole
  // frames and not rounded to 3.
  ASSERT_TRUE(v.view->finishDrag({middle + 2.6 * pixelsPerFrame, y}, v.viewport));
  EXPECT_EQ(v.startOf("cue-1"), start + 2 * kFrame);
}

TEST(TimelineViewComponentTest, AComponentDraggedLeftStopsAtZero) {
  ViewFixture v(cueDocument());
  const auto cue = firstCue(v);
  ASSERT_TRUE(cue.has_value());
  const double middle = (cue->bounds.left + cue->bounds.right) / 2;
  const double y = (cue->bounds.top + cue->bounds.bottom) / 2;
  ASSERT_TRUE(v.view->beginDrag(false, {middle, y}, v.viewport, 18, 6));
  // 1,000 px are 10 s at this zoom, far more than the cue could move left, so the preview has to
  // stop at 0.
  v.view->updateDrag({middle - 1000, y}, v.viewport);
  const auto preview = v.view->componentPreview(cue->identity);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->first, 0);
  // updateDrag has only changed the preview; cancelling ends the drag without a commit.
  v.view->cancelDrag();
}

TEST(TimelineViewComponentTest, ATrailingEdgeNeverGoesBelowOneFrame) {
  ViewFixture v(cueDocument());
  const auto cue = firstCue(v);
  ASSERT_TRUE(cue.has_value());
  const double y = (cue->bounds.top + cue->bounds.bottom) / 2;
  // Two pixels inside the right edge is close enough to take hold of the trailing edge.
  ASSERT_TRUE(v.view->beginDrag(false, {cue->bounds.right - 2, y}, v.viewport, 18, 6));
  v.view->updateDrag({cue->bounds.left - 500, y}, v.viewport);
  const auto preview = v.view->componentPreview(cue->identity);
  ASSERT_TRUE(preview.has_value());
  // The preview is a pair of start and end. The pointer is 500 px left of the cue's start, yet the
  // end stops one frame after it.
  EXPECT_EQ(preview->second - preview->first, kFrame);
  EXPECT_EQ(v.view->trimOutlineEdgeFor(cue->identity), TimelineTrimEdge::trailing);
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
