// A seeded run of random gestures and commands on the fixture: each committed edit is one undo
// entry with a layout equal to a fresh full one, only the timeline's own failures escape, and the
// kernel stays valid.
#include <random>

#include <gtest/gtest.h>

#include "timeline_view_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline_ui::testing {
namespace {

// Every body's interval and placement in a, compared with b; empty when they agree.
std::string layoutDifference(const layout::LayoutVersion& a, const layout::LayoutVersion& b) {
  std::string difference;
  // The walk covers the bodies of a only. A body that exists just in b shows up in the count
  // comparison after it: with three in a and four in b, the loop may find nothing, yet the result
  // is not empty.
  a.placements().forEach([&](const layout::LayoutBodyId& id, const layout::LayoutPlacementRef& placed) {
    const layout::LayoutPlacementRef other = b.placements().find(id);
    const layout::LayoutSceneBodyRef body = a.scene().body(id);
    const layout::LayoutSceneBodyRef otherBody = b.scene().body(id);
    if (!other || otherBody == nullptr) {
      difference += id.toString() + " missing; ";
    } else if (placed->top != other->top || placed->height != other->height || placed->lane != other->lane ||
               body->start() != otherBody->start() || body->end() != otherBody->end()) {
      difference += id.toString() + " differs; ";
    }
  });
  if (a.placements().length() != b.placements().length()) difference += "body counts differ";
  return difference;
}

// Every command gets a fixture of its own, so no edit builds on another. b spans 2 to 4 s and the
// playhead stands at 3 s, inside it, which gives the split and both trims something to cut.
TEST(TimelineViewRandomTest, EveryCommittedGestureIsOneUndoEntryWithAFullLayout) {
  for (const char* name : {"split", "trim left", "trim right", "delete"}) {
    ViewFixture w;
    w.view->setSelection({TimelineIdentity(w.handle("b"))});
    w.view->seekTo(3 * kSecond);
    const std::int64_t undo = w.undoPosition();
    // Made a std::string so that the comparisons below look at the text and not at the addresses
    // of the literals.
    const std::string command = name;
    const bool committed = command == "split"       ? w.view->cutSelectionAtPlayhead()
                           : command == "delete"    ? w.view->deleteSelection()
                           : command == "trim left" ? w.view->trimLeftAtPlayhead()
                                                    : w.view->trimRightAtPlayhead();
    ASSERT_TRUE(committed) << name;
    EXPECT_EQ(w.undoPosition(), undo + 1) << name;
    const layout::LayoutVersion shown = w.view->version();
    // Comparing with an empty string makes gtest print the ids of the differing bodies when this
    // fails.
    EXPECT_EQ(layoutDifference(shown, w.freshLayout()), "") << name;
  }
}

TEST(TimelineViewRandomTest, ASeededRunLeavesTheKernelValid) {
  ViewFixture v;
  // The fixed seed makes a run repeatable with the same standard library. The distributions may
  // map the same random numbers differently in another library, so a failing step number holds
  // only for the one it was seen with.
  std::mt19937 random(20'260'216);
  // The ranges start below zero so that some pointers fall left of or above the viewport.
  std::uniform_real_distribution<double> x(-20, 1000);
  std::uniform_real_distribution<double> y(-20, 300);
  std::uniform_int_distribution<int> op(0, 11);
  int failures = 0;
  int commits = 0;
  for (int step = 0; step < 2'000; ++step) {
    // Read anew at each step, because undo, redo and earlier commits move the position.
    const std::int64_t undo = v.undoPosition();
    bool committed = false;
    try {
      switch (op(random)) {
        // Presses and updates get two of the twelve numbers each, so drags are often begun and
        // moved before a release. Every third step presses in keyframe mode.
        case 0:
        case 1:
          (void)v.view->beginDrag(step % 3 == 0, {x(random), y(random)}, v.viewport, 18, 6);
          break;
        case 2:
        case 3:
          v.view->updateDrag({x(random), y(random)}, v.viewport);
          break;
        case 4:
          committed = v.view->finishDrag({x(random), y(random)}, v.viewport);
          break;
        case 5:
          committed = v.view->cutSelectionAtPlayhead();
          break;
        case 6:
          // The right trim is tried only when the left one commits nothing, so this step still
          // makes at most one undo entry.
          committed = v.view->trimLeftAtPlayhead() || v.view->trimRightAtPlayhead();
          break;
        case 7:
          committed = v.view->deleteSelection();
          break;
        case 8:
          v.view->undo();
          break;
        case 9:
          v.view->redo();
          break;
        case 10:
          // Maps x from -20..1000 to a pan of -52 to 50 px, so that the camera drifts both ways.
          v.view->panBy(x(random) / 10 - 50, 0);
          break;
        default: {
          v.view->seekAt(v.viewport, x(random));
          const auto hit = v.view->hitTest({x(random), y(random)}, v.viewport);
          if (hit) v.view->setSelection({hit->identity});
        }
      }
    } catch (const timeline::TimelineFailure&) {
      // Only the timeline's own failures are caught and counted; any other exception ends the
      // test. A step that throws leaves committed false and skips the undo check.
      ++failures;
    }
    if (committed) {
      ++commits;
      ASSERT_EQ(v.undoPosition(), undo + 1) << "step " << step;
    }
  }
  timeline::TimelineKernel& kernel = v.engine().kernel();
  // Exporting the final state and importing it again makes the kernel accept its own data after
  // two thousand steps.
  EXPECT_NO_THROW((void)timeline::TimelineKernel::importDto(kernel.exportDto()));
  // Guards against a run in which every gesture was rejected and the undo check was never reached.
  EXPECT_GT(commits, 0);
  RecordProperty("failures", failures);
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
