/*
 * These tests check how a pointer or tick becomes a target on the primary storyline, and how a
 * mixed list of members and connected clips is moved into it. Drop targets are member indexes
 * found from the pointer, while insert targets keep the exact tick. The mixed insertion runs
 * inside a kernel transaction but takes its index and its query from the version before the edit.
 * A separate check refuses clips that others hang on, and it needs only a query.
 */
#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_primary_mixed.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

namespace velmor::timeline::layout {
namespace {

using solver_fixture::failureOf;

// Returns ids in storyline order, so a comparison checks the order of members as well as which
// ones are there.
std::vector<std::string> membersOf(const TimelineVersionRef& v, const std::string& storyline = "main") {
  const TimelineQuery& q = v->sharedQuery();
  std::vector<std::string> ids;
  for (const ElementHandle h : q.storylineElements(kernel_test::storylineOf(v, storyline))) {
    ids.push_back(q.element(h).id().value());
  }
  return ids;
}

// main: m0 m1 m2, ten ticks each; par, a parallel definition inside the container box.
TimelineKernel tenTickKernel() {
  // Main covers [0,40), with box as its fourth member at [30,40).
  kernel_test::Builder b;
  b.clip("m0", 10).clip("m1", 10).clip("m2", 10).container("box", "par", 10).clip("p0", 10);
  b.storyline("main", {"m0", "m1", "m2", "box"}).storyline("par", {"p0"}, TimeDomain::parallel);
  return b.kernel();
}

TEST(PrimaryTargetTest, TheBandNeedsOneUnit) {
  // The band starts at 48 and the argument is its exclusive end: 48 leaves it empty and is
  // refused, while 49 leaves exactly the unit 48.
  EXPECT_EQ(failureOf<ArgumentFailure>([] { (void)LayoutTargetPolicy(48); }), "Primary target band must be non-empty");
  const LayoutTargetPolicy one(49);
  EXPECT_TRUE(one.targetsPrimary(48));
  EXPECT_FALSE(one.targetsPrimary(49));
  EXPECT_FALSE(one.targetsPrimary(47));
}

TEST(PrimaryTargetTest, APointerDropsBeforeOrAfterTheMemberUnderIt) {
  const TimelineKernel kernel = tenTickKernel();
  const TimelineVersionRef v = kernel.current();
  const TimelineLayoutSceneProjection projection = edit_fixture::kernelProjection(v);
  const struct {
    std::int64_t pointer;
    std::int64_t index;
  } cases[] = {{-5, 0}, {0, 0}, {4, 0}, {5, 1}, {14, 1}, {15, 2}, {39, 4}, {40, 4}, {1000, 4}};
  for (const auto& c : cases) {
    const LayoutPrimaryDropTarget target =
        kTimelineLayoutTargetResolver.resolveOpenedPrimaryDropTarget(c.pointer, projection);
    EXPECT_EQ(target.index, c.index) << c.pointer;
    EXPECT_TRUE(target.version == v);
  }
  // The scene is the same and just the opened definition changes to par, so the refusal comes from
  // its parallel time domain.
  const TimelineLayoutSceneProjection parallel(v, projection.scene(), kernel_test::storylineOf(v, "par"),
                                               LayoutProjectionCatalog::empty());
  EXPECT_EQ(failureOf<LayoutStructuralError>(
                [&] { (void)kTimelineLayoutTargetResolver.resolveOpenedPrimaryDropTarget(5, parallel); }),
            "drop requires an opened serial definition");
}

TEST(PrimaryTargetTest, InsertTargetsKeepTheirPosition) {
  const TimelineKernel kernel = tenTickKernel();
  const TimelineVersionRef v = kernel.current();
  const auto& r = kTimelineLayoutTargetResolver;
  // The tick is neither snapped to a member edge nor clamped: 15 stays in the middle of m1, and
  // 400 stays far past the end at 40.
  for (const std::int64_t position : {0, 15, 40, 400}) {
    const LayoutPrimaryInsertTarget target = r.resolvePrimaryInsertTarget(7, position, v);
    EXPECT_EQ(target.position.tick, position);
    EXPECT_EQ(target.duration, 7);
    EXPECT_TRUE(target.storyline == kernel_test::storylineOf(v, "main"));
  }
  const char* const refused = "Primary insertion requires a non-negative position and positive duration";
  // A zero duration and a negative position each suffice for refusal, and both give the same
  // message.
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)r.resolvePrimaryInsertTarget(0, 5, v); }), refused);
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] { (void)r.resolvePrimaryInsertTarget(5, -1, v); }), refused);

  kernel_test::Builder empty;
  // A storyline with no members still accepts an insert at 0.
  empty.storyline("main", {});
  const TimelineKernel none = empty.kernel();
  EXPECT_EQ(r.resolvePrimaryInsertTarget(5, 0, none.current()).position.tick, 0);
}

TEST(MixedPrimaryInsertionTest, RunsAndConnectedClipsLandInListOrder) {
  struct Case {
    const char* name;
    std::int64_t index;
    std::vector<const char*> elements;
    std::vector<std::string> members;
  };
  // Indexes count places in the list before the move, so 3 means after c. In the last case, taking
  // a from the front to the end shifts c from index 2 to 1, and c must then still land behind a,
  // giving b a c.
  const std::vector<Case> cases = {
      {"adjacent members move as one run", 3, {"a", "b"}, {"c", "a", "b"}},
      {"a connected clip between members", 0, {"c", "x", "a"}, {"c", "x", "a", "b"}},
      {"a forward run shifts the later run back", 3, {"a", "c"}, {"b", "a", "c"}},
  };
  for (const Case& c : cases) {
    // Each case needs its own kernel, because the commit changes the member order the indexes
    // refer to.
    TimelineKernel kernel = edit_fixture::plainKernel();
    const TimelineVersionRef v = kernel.current();
    std::vector<ElementHandle> elements;
    for (const char* id : c.elements) elements.push_back(kernel_test::handleOf(v, id));
    const TimelineVersionRef after = kernel_test::commitEdit(kernel, [&](TimelineTransaction& t) {
      // The query comes from v, not from the transaction, so the positions it reports do not
      // follow the moves made while the edit is applied.
      detail::applyMixedPrimaryInsertion(c.index, v->sharedQuery(), elements, kernel_test::storylineOf(v, "main"), t);
    });
    EXPECT_EQ(membersOf(after), c.members) << c.name;
  }
}

TEST(MixedPrimaryInsertionTest, AClipThatAnchorsOthersCannotCrossThePrimaryStoryline) {
  TimelineKernel kernel = edit_fixture::plainKernel();
  const TimelineVersionRef v = kernel.current();
  const ElementHandle x = kernel_test::handleOf(v, "x"), y = kernel_test::handleOf(v, "y");
  try {
    // y hangs on x through ky. Being connected is no obstacle for y, but x carries a clip, so the
    // error names x alone even though y comes first in the list.
    detail::requireUnconnectedPrimaryTransfer(v->sharedQuery(), std::vector{y, x});
    FAIL() << "no failure";
  } catch (const LayoutPolicyViolation& e) {
    EXPECT_EQ(e.message(),
              "Move or remove connected clips before dragging into or out of Primary / "
              "\xe6\x8b\x96\xe5\x85\xa5\xe6\x88\x96\xe6\x8b\x96\xe5\x87\xba\xe4\xb8\xbb\xe8\xbd\xb4\xe5\x89\x8d\xef\xbc"
              "\x8c\xe8\xaf\xb7\xe5\x85\x88\xe7\xa7\xbb\xe5\x8a\xa8\xe6\x88\x96\xe7\xa7\xbb\xe9\x99\xa4\xe8\xbf\x9e\xe6"
              "\x8e\xa5\xe7\x89\x87\xe6\xae\xb5");
    EXPECT_EQ(e.bodies(), std::vector{LayoutBodyId::element(x)});
  }
  // Once its rider is gone, x may go.
  const TimelineVersionRef alone =
      kernel_test::commitEdit(kernel, [&](TimelineTransaction& t) { t.eraseConnected(ConnectionId("ky")); });
  // The check returns nothing; passing means that it does not throw. It must be given the query of
  // the new version, since in v the connection still exists.
  detail::requireUnconnectedPrimaryTransfer(alone->sharedQuery(), std::vector{x});
}

}  // namespace
}  // namespace velmor::timeline::layout
