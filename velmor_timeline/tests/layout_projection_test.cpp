/*
 * Solves small sets of bodies, writes them as rows into a viewport projection buffer and checks
 * the rows, the buffer's growth and its allocations. The tests reset the buffer to a time origin,
 * append what a solved version or a kernel query yields, and read the rows back by index. Appends
 * add to the rows already there, so several calls can fill one buffer until the next reset. The
 * replaced operator new counts into one shared counter, which the panning test reads before and
 * after its frames.
 */
#include <velmor_timeline/layout/layout_projection.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "layout_solver_fixture.hpp"
#include "transaction_fixture.hpp"

namespace velmor::timeline::layout::layout_projection_test {
namespace {
// The initial value is a constant, so the counter is ready before any dynamic initialiser
// allocates. Threads may allocate at once, hence the atomic; only the total matters, so relaxed
// order is enough.
std::atomic<long> allocations{0};
}  // namespace
}  // namespace velmor::timeline::layout::layout_projection_test

// Counts every allocation of this test program.
void* operator new(std::size_t size) {
  velmor::timeline::layout::layout_projection_test::allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would read here as a failure, so a request for 0 bytes asks
  // for 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Temporary buffers (stable sorts) take the non-throwing form; it must pair with the same delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  velmor::timeline::layout::layout_projection_test::allocations.fetch_add(1, std::memory_order_relaxed);
  // Failure comes back as null, because this form is noexcept and its callers test the pointer.
  return std::malloc(size == 0 ? 1 : size);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // these are the matching replacements
// Both forms of new above take their memory from malloc, so it has to go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace velmor::timeline::layout::layout_projection_test {
namespace {

using kernel_test::Builder;
using kernel_test::handleOf;
using kernel_test::storylineOf;
using namespace solver_fixture;
using testing::failure;

// Connected bodies below (lanes 1, 2, ...) over one span, solved.
struct Solved {
  // Must stay declared before version: members are initialised in declaration order, and the solve
  // reads these bodies.
  std::vector<LayoutBody> bodies;
  LayoutVersion version;
  // Points into this object's own bodies, so that vector must not grow or be replaced afterwards;
  // a copied Solved would still point at the original's bodies.
  std::vector<const LayoutBody*> pointers;
  explicit Solved(int n, const LayoutStackKey& key = kBelow)
      : bodies(make(n, key)), version(kTimelineLayoutSolver.solve(nullptr, nullptr, threeStacks(), sceneOf(bodies))) {
    for (const auto& b : bodies) pointers.push_back(&b);
  }
  static std::vector<LayoutBody> make(int n, const LayoutStackKey& key) {
    std::vector<LayoutBody> out;
    // Ids start at 1, so the body at index i has idOf(i + 1). The shared span 0 to 100 makes all
    // of them overlap, which forces one lane each.
    for (int i = 0; i < n; ++i) out.push_back(bodyOf(i + 1, 0, 100, 10, key));
    return out;
  }
};

TEST(ViewportProjectionBuffer, GrowsByDoublingAndKeepsItsRows) {
  ViewportProjectionBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 64);
  EXPECT_EQ(buffer.length(), 0);
  const Solved s(65);
  const std::span<const LayoutBody* const> all(s.pointers);
  detail::appendViewportConnections(buffer, all.first(64), s.version);
  // A copy rather than a view, since the next append outgrows the buffer and may move its storage.
  const std::vector<double> before(buffer.rectView().begin(), buffer.rectView().end());
  detail::appendViewportConnections(buffer, all.subspan(64), s.version);
  // The first 64 rows filled the buffer exactly; the 65th doubles it.
  EXPECT_EQ(buffer.capacity(), 128);
  EXPECT_EQ(buffer.length(), 65);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), buffer.rectView().begin()));
  for (int i = 0; i < 65; ++i) ASSERT_EQ(buffer.bodyAt(i), idOf(i + 1)) << i;

  ViewportProjectionBuffer big;
  const Solved many(200);
  detail::appendViewportConnections(big, many.pointers, many.version);
  // A single append of 200 rows has to pass over 128, which is still too small, and stop at 256.
  EXPECT_EQ(big.capacity(), 256);

  // A reset keeps the capacity; rows past the new length are refused.
  detail::resetViewportProjection(big, 50);
  EXPECT_EQ(big.capacity(), 256);
  // The expected text comes from the same exception built with 0 and 0, so the test does not
  // depend on its wording.
  EXPECT_EQ(failure<IndexFailure>([&] { (void)big.kindAt(0); }),
            failure<IndexFailure>([] { throw IndexFailure(0, 0); }));
  detail::appendViewportConnections(big, std::span<const LayoutBody* const>{}, many.version);
  EXPECT_EQ(big.length(), 0);
}

// Every column of the written rows, one string a row.
std::vector<std::string> rowsOf(const ViewportProjectionBuffer& buffer) {
  // bodyAt refuses primary and transition rows, so this helper takes buffers of connected rows
  // only.
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < buffer.length(); ++i) {
    // Each row owns four consecutive doubles: row 2 has those at 8 to 11.
    const auto r = buffer.rectView().subspan(static_cast<std::size_t>(4 * i), 4);
    out.push_back(buffer.bodyAt(i).toString() + " lane " + std::to_string(buffer.signedLaneAt(i)) + " rect " +
                  std::to_string(r[0]) + " " + std::to_string(r[1]) + " " + std::to_string(r[2]) + " " +
                  std::to_string(r[3]));
  }
  return out;
}

TEST(ViewportProjectionBuffer, RowsFromQueryHitsEqualRowsFromPlacements) {
  const std::vector<LayoutBody> bodies{bodyOf(1, 0, 100, 30, kNested, LayoutPlacementClass::visualLike, kInner),
                                       bodyOf(2, 0, 100, 10, kNested, LayoutPlacementClass::visualLike, kOuter),
                                       bodyOf(3, 50, 150, 10, kNested, LayoutPlacementClass::visualLike, kOuter),
                                       bodyOf(4, 0, 100, 10, kAbove),
                                       bodyOf(5, 20, 60, 12, kAbove),
                                       bodyOf(6, 0, 100, 10, kBelow),
                                       bodyOf(7, 90, 200, 10, kBelow),
                                       bodyOf(8, 10, 30, 10, kBelow)};
  const LayoutVersion version = kTimelineLayoutSolver.solve(nullptr, nullptr, threeStacks(), sceneOf(bodies));
  for (const LayoutPartition& partition : {LayoutPartition{kNested, kInner}, LayoutPartition{kNested, kOuter},
                                           LayoutPartition{kAbove, kEditor}, LayoutPartition{kBelow, kEditor}}) {
    ViewportProjectionBuffer fromPlacements, fromHits;
    std::vector<const LayoutBody*> visible;
    std::vector<LayoutRectangleHit> hits;
    version.queryViewportBodiesInto(-50, 500, partition, visible, -1000, 1000);
    version.queryViewportHitsInto(-50, 500, partition, hits, -1000, 1000);
    // Both buffers need the same origin, as a row's first value is the body's start less the
    // origin: a start of 0 gives 50 here.
    detail::resetViewportProjection(fromPlacements, -50);
    detail::resetViewportProjection(fromHits, -50);
    detail::appendViewportConnections(fromPlacements, visible, version);
    detail::appendViewportConnections(fromHits, hits, version);
    // Without this check two empty results would compare equal and prove nothing.
    EXPECT_FALSE(rowsOf(fromHits).empty()) << partition.key.toString();
    EXPECT_EQ(rowsOf(fromHits), rowsOf(fromPlacements)) << partition.key.toString();
  }
}

TEST(ViewportProjectionBuffer, ConnectedRowsCarryTheirProjectedPlacement) {
  ViewportProjectionBuffer buffer;
  const Solved below(2);
  const Solved above(2, kAbove);
  detail::resetViewportProjection(buffer, 0);
  detail::appendViewportConnections(buffer, below.pointers, below.version);
  detail::appendViewportConnections(buffer, above.pointers, above.version);
  // Rows 0 and 1 came from below and rows 2 and 3 from above, so rows 1 and 3 are each side's
  // second lane; lanes below count as negative.
  EXPECT_EQ(buffer.signedLaneAt(1), -2);
  EXPECT_EQ(buffer.signedLaneAt(3), 2);
  EXPECT_EQ(buffer.rectView()[0], 0.0);  // start at the origin
  EXPECT_EQ(buffer.rectView()[1], 100.0);
  EXPECT_EQ(buffer.rectView()[2], static_cast<double>(below.version.placementOf(idOf(1))->top));

  // A body of an outer domain lies at its projected top, the inner domain's extent further out.
  const std::vector<LayoutBody> nested{bodyOf(1, 0, 100, 30, kNested, LayoutPlacementClass::visualLike, kInner),
                                       bodyOf(2, 0, 100, 10, kNested, LayoutPlacementClass::visualLike, kOuter)};
  const LayoutVersion version = kTimelineLayoutSolver.solve(nullptr, nullptr, threeStacks(), sceneOf(nested));
  const LayoutBody* outer = &nested[1];
  // The reset drops the four earlier rows, so the outer body becomes row 0. Its start of 0 less
  // the origin of -10 gives the 10 expected below.
  detail::resetViewportProjection(buffer, -10);
  // Only the outer body is appended, yet its top still allows for the inner one, because it comes
  // from the version solved with both.
  detail::appendViewportConnections(buffer, std::span<const LayoutBody* const>(&outer, 1), version);
  EXPECT_EQ(buffer.rectView()[0], 10.0);
  EXPECT_EQ(buffer.rectView()[2], static_cast<double>(version.placementOf(idOf(2))->top));
  // The 30 is the inner body's height, and the sum is 342.
  EXPECT_EQ(version.placementOf(idOf(2))->top, 300 + 6 + 30 + 6);
}

TEST(ViewportProjectionBuffer, PrimaryAndTransitionRows) {
  Builder b;
  b.storyline("main", {"a", "b"}).clip("a", 100).clip("b", 100);
  b.transition("ab", "main", "a", "b", 20, -10, TransitionTiming::overlap, {.overlapReduction = kernel_test::T(5)});
  const TimelineKernel kernel = b.kernel();
  const TimelineVersionRef v = kernel.current();
  const TimelineQuery& q = v->sharedQuery();
  const StorylineHandle main = storylineOf(v, "main");
  const std::vector<ElementHandle> headed{handleOf(v, "b")};
  const TimelineViewportGeometry geometry(headed, 98, 58);

  ViewportProjectionBuffer buffer;
  detail::resetViewportProjection(buffer, 0);
  const auto entries = q.storylineEntriesInLocalTimeRange(main, 0, 200);
  detail::appendViewportPrimary(buffer, q, entries, geometry);
  const auto ranges = q.transitionEffectRangesInTimeRange(main, 0, 200);
  // Stops the test here if there are no ranges, since ranges[0] and row 2 are read further down.
  ASSERT_FALSE(ranges.empty());
  detail::appendViewportTransitions(buffer, ranges, geometry);
  // The two clips take rows 0 and 1, so the transitions start at row 2.
  ASSERT_EQ(buffer.length(), 2 + std::ssize(ranges));
  EXPECT_EQ(buffer.kindAt(0), TimelineViewportItemKind::primary);
  // std::get throws if the identity holds another type, so this also checks that a primary row is
  // identified by its element.
  EXPECT_EQ(std::get<ElementHandle>(buffer.identityAt(1)), handleOf(v, "b"));
  EXPECT_EQ(buffer.rectView()[2], 64.0);      // 98 - 34
  // Row 1 starts at index 4 and its top is two further on: 64 - 16 = 48.
  EXPECT_EQ(buffer.rectView()[4 + 2], 48.0);  // headed: 16 higher
  EXPECT_EQ(buffer.rectView()[4 + 3], 92.0);
  EXPECT_EQ(buffer.kindAt(2), TimelineViewportItemKind::transition);
  EXPECT_EQ(std::get<TransitionId>(buffer.identityAt(2)).value(), "ab");
  EXPECT_EQ(buffer.rectView()[8 + 2], 58.0);
  EXPECT_EQ(buffer.rectView()[8 + 3], 88.0);
  EXPECT_EQ(buffer.segmentAt(2), ranges[0].segment);
  EXPECT_EQ(failure<StateFailure>([&] { (void)buffer.bodyAt(2); }), "viewport item is not a connected Layout body");
  EXPECT_EQ(failure<StateFailure>([&] { (void)buffer.bodyAt(0); }), "viewport item is not a connected Layout body");
}

TEST(ViewportProjectionBuffer, PanningFramesAllocateNothing) {
  const Solved s(300);
  // The buffer and both vectors live outside the frame so that their capacity carries over from
  // one frame to the next.
  ViewportProjectionBuffer buffer;
  std::vector<const LayoutBody*> visible;
  TimelineCamera camera(0, 1.0);
  const TimelineViewportRect viewport(1920, 600);
  const LayoutPartition partition{kBelow, kEditor};
  std::vector<LayoutRectangleHit> hits;
  // Each way of finding the rows, through the placements and through the query's hits.
  for (const LayoutRectanglePlan plan : {LayoutRectanglePlan::automatic, LayoutRectanglePlan::depthTree,
                                         LayoutRectanglePlan::intervalTree, LayoutRectanglePlan::scan}) {
    for (const bool fromHits : {false, true}) {
      // Every plan and source starts from the same camera, so all of them run the same frames.
      camera = TimelineCamera(0, 1.0);
      const auto frame = [&] {
        const ViewportTickRange range = camera.visibleTicks(viewport);
        // Clears the last frame's rows but keeps the capacity; without it the length would grow by
        // 300 each frame.
        detail::resetViewportProjection(buffer, range.start);
        if (fromHits) {
          s.version.queryViewportHitsInto(range.start, range.end, partition, hits, 0, 100000, plan);
          detail::appendViewportConnections(buffer, hits, s.version);
        } else {
          s.version.queryViewportBodiesInto(range.start, range.end, partition, visible, 0, 100000, plan);
          detail::appendViewportConnections(buffer, visible, s.version);
        }
        camera = camera.panBy(0.25);
      };
      // Two frames run uncounted so that the buffer and vectors reach their full size first; for
      // 300 rows the buffer goes from 64 to 512.
      frame();
      frame();
      const long before = allocations.load();
      // The frame holds no gtest check, as one could allocate and be counted.
      for (int i = 0; i < 100; ++i) frame();
      EXPECT_EQ(allocations.load() - before, 0) << static_cast<int>(plan) << " hits " << fromHits;
      // The last frame lies 101 steps of 0.25, or 25.25, from the start, so the bodies' span of 0
      // to 100 is still in view and all 300 rows are written. This also shows that the zero count
      // was not reached by drawing nothing.
      EXPECT_EQ(buffer.length(), 300);
    }
  }
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_projection_test
