/*
 * Builds a media index for one kernel version and checks the pair of counts, audio leaves then
 * non-audio leaves, that it holds for an element or a storyline. The tests share one nested
 * timeline, so a change deep inside has to show in the containers around it. After the build, an
 * index follows the kernel by updates, and each update must start at the version the index already
 * has. Updated indexes are handed to expectSameAsBuild, checked for sharing with their base, and
 * asked which elements changed.
 */
#include <velmor_timeline/layout/layout_media_index.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "layout_projection_fixture.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

using kernel_test::Builder;
using kernel_test::clipDto;
using kernel_test::commitEdit;
using kernel_test::handleOf;
using kernel_test::storylineOf;
using kernel_test::T;
using projection_fixture::byId;
using projection_fixture::expectSameAsBuild;
using testing::failure;
using Agg = LayoutMediaAggregate;

// main: v0 box g; box shows "inner" (au1 au2 and the container deep, which shows "deepest": au3);
// "empty" has nothing; au4 hangs above v0, au5 below au1 inside inner.
TimelineKernel nestedKernel() {
  Builder b;
  // The gap g counts as no leaf, so it can sit on main without altering the totals.
  b.clip("v0", 100).container("box", "inner", 100).clipAt("g", 0, 50, 50, {}, ElementStructure::gap);
  b.clip("au1", 40).clip("au2", 30).container("deep", "deepest", 30).clip("au3", 30);
  b.clip("au4", 20).clip("au5", 10).clip("x", 10);
  b.storyline("main", {"v0", "box", "g"}).storyline("inner", {"au1", "au2", "deep"});
  b.storyline("deepest", {"au3"}).storyline("empty", {"x"});
  b.connect("k4", "v0", "au4", 0, 0).connect("k5", "au1", "au5", 0, 0, ConnectionSide::below);
  return b.kernel();
}

// The handle is resolved in v, so v should be the version the index stands at; a handle of an
// element erased since then makes forElement throw.
Agg of(const TimelineLayoutMediaIndex& index, const TimelineVersionRef& v, const std::string& id) {
  return index.forElement(handleOf(v, id));
}

// An element's own counts leave out the clips connected to it: v0 is {0, 1} although au4 hangs on
// it, and au1 is {1, 0} despite au5. Connected clips enter one level up, in the total of the
// storyline and so of the container that shows it.
TEST(TimelineLayoutMediaIndex, BuildSumsLeavesThroughContainersAndConnections) {
  const TimelineKernel kernel = nestedKernel();
  const TimelineVersionRef v = kernel.current();
  const TimelineLayoutMediaIndex index = TimelineLayoutMediaIndex::build(byId, v);
  EXPECT_EQ(of(index, v, "au1"), (Agg{1, 0}));
  EXPECT_EQ(of(index, v, "v0"), (Agg{0, 1}));
  EXPECT_EQ(of(index, v, "g"), Agg::zero());
  EXPECT_EQ(of(index, v, "deep"), (Agg{1, 0}));
  // au1 au2 au3 and au5, connected below au1 inside the box.
  EXPECT_EQ(of(index, v, "box"), (Agg{4, 0}));
  // Audio-only needs at least one leaf, which is why zero, with no non-audio leaf either, does not
  // qualify.
  EXPECT_TRUE(of(index, v, "box").isAudioOnly());
  EXPECT_FALSE(Agg::zero().isAudioOnly());
  // Main adds v0 {0, 1}, its connected au4 {1, 0}, box {4, 0} and the gap's zero, which gives {5,
  // 1}. Definitions are keyed by the storyline's packed key.
  EXPECT_EQ(*index.definitions().find(storylineOf(v, "main").packedKey()), (Agg{5, 1}));
  EXPECT_EQ(index.version(), v);
  // Every element reached is new.
  EXPECT_EQ(index.changedElements().size(), 10U);
}

// The title arrives once as a storyline member and once as a connected clip. Both ways add one
// non-audio leaf to deepest, so deep goes from {1, 0} to {1, 1} and box from {4, 0} to {4, 1}.
TEST(TimelineLayoutMediaIndex, OneNestedTitleMakesEveryEnclosingContainerVisualLike) {
  struct Case {
    const char* name;
    std::function<void(TimelineTransaction&, const TimelineVersionRef&)> edit;
  };
  const std::vector<Case> cases{
      {"a title inside the nested container",
       [](TimelineTransaction& t, const TimelineVersionRef& v) {
         t.append(clipDto("title", 10), storylineOf(v, "deepest"));
       }},
      {"a title connected in the nested storyline",
       [](TimelineTransaction& t, const TimelineVersionRef& v) {
         t.connectEdit(handleOf(v, "au3"), T(0), ConnectionId("kt"), clipDto("title", 10), ConnectionSide::above, T(0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh kernel for each case keeps the first title out of the second case's counts.
    TimelineKernel kernel = nestedKernel();
    const TimelineVersionRef v0 = kernel.current();
    const TimelineLayoutMediaIndex i0 = TimelineLayoutMediaIndex::build(byId, v0);
    const TimelineVersionRef v1 = commitEdit(kernel, [&](TimelineTransaction& t) { c.edit(t, v0); });
    const TimelineLayoutMediaIndex i1 = i0.update({}, TimelineLayoutUpdate::between(kernel, v0, v1));
    EXPECT_EQ(of(i1, v1, "box"), (Agg{4, 1}));
    EXPECT_FALSE(of(i1, v1, "box").isAudioOnly());
    EXPECT_EQ(of(i1, v1, "deep"), (Agg{1, 1}));
    const std::vector<ElementHandle>& changed = i1.changedElements();
    // The list must name the new element and also the containers whose sums it altered, up to box.
    for (const char* id : {"title", "deep", "box"}) {
      EXPECT_NE(std::ranges::find(changed, handleOf(v1, id)), changed.end()) << id;
    }
    // Untouched clips are neither recomputed nor listed.
    EXPECT_EQ(std::ranges::find(changed, handleOf(v1, "au1")), changed.end());
    expectSameAsBuild(i1);
    // The base index is unchanged.
    EXPECT_EQ(of(i0, v0, "box"), (Agg{4, 0}));
  }
}

// An update from a version to itself must hand back the same structures, not equal copies; the
// identity checks tell the two apart.
TEST(TimelineLayoutMediaIndex, UpdateWithoutChangesSharesEverything) {
  TimelineKernel kernel = nestedKernel();
  const TimelineVersionRef v0 = kernel.current();
  const TimelineLayoutMediaIndex i0 = TimelineLayoutMediaIndex::build(byId, v0);
  const TimelineLayoutMediaIndex same = i0.update({}, TimelineLayoutUpdate::between(kernel, v0, v0));
  EXPECT_TRUE(same.changedElements().empty());
  EXPECT_TRUE(same.elements().isIdenticalTo(i0.elements()));
  EXPECT_TRUE(same.definitions().isIdenticalTo(i0.definitions()));
  EXPECT_TRUE(same.pages().isIdenticalTo(i0.pages()));

  // An explicit target is recomputed; its counts are the same, so it is not listed.
  int calls = 0;
  // The classifier given to build is kept by the index and used again by update, so this counter
  // sees the calls of both.
  const TimelineLayoutMediaIndex counted = TimelineLayoutMediaIndex::build(
      [&](const ElementRecord& r) {
        ++calls;
        return byId(r);
      },
      v0);
  const int built = calls;
  const std::vector<ElementHandle> explicitTargets{handleOf(v0, "au2")};
  const TimelineLayoutMediaIndex again = counted.update(explicitTargets, TimelineLayoutUpdate::between(kernel, v0, v0));
  // One call more means that only au2 was classified again and the other elements kept their
  // stored result.
  EXPECT_EQ(calls, built + 1);
  EXPECT_TRUE(again.changedElements().empty());
}

TEST(TimelineLayoutMediaIndex, RemovedAndReclassifiedElementsFollowTheKernel) {
  TimelineKernel kernel = nestedKernel();
  const TimelineVersionRef v0 = kernel.current();
  TimelineLayoutMediaIndex index = TimelineLayoutMediaIndex::build(byId, v0);
  // Holds the version the index stands at. It moves on only after the update, since the next
  // update has to start exactly there.
  TimelineVersionRef from = v0;
  const auto step = [&](const std::function<void(TimelineTransaction&)>& edit) {
    const TimelineVersionRef to = commitEdit(kernel, edit);
    index = index.update({}, TimelineLayoutUpdate::between(kernel, from, to));
    expectSameAsBuild(index);
    from = to;
  };
  step([&](TimelineTransaction& t) { t.erase(0, storylineOf(v0, "inner")); });  // au1 and au5 with it
  // Of the four leaves au1 and au5 are gone; au2 and au3 remain.
  EXPECT_EQ(of(index, from, "box"), (Agg{2, 0}));
  // The handle comes from the old version, and the index refuses it instead of reporting zero
  // counts.
  EXPECT_EQ(failure<StateFailure>([&] { (void)index.forElement(handleOf(v0, "au1")); }),
            "stale or detached media element");
  step([&](TimelineTransaction& t) { t.eraseConnected(ConnectionId("k4")); });
  step([&](TimelineTransaction& t) {
    t.splice(1, storylineOf(v0, "inner"), 0, storylineOf(v0, "main"), 0);  // v0 into the box
  });
  // With k4 erased beforehand, the box gains v0 alone: {2, 0} plus {0, 1}.
  EXPECT_EQ(of(index, from, "box"), (Agg{2, 1}));
  // Undo walks back over the same steps.
  for (int i = 0; i < 3; ++i) {
    // Read before the undo, because it is the start version that the update needs.
    const TimelineVersionRef before = kernel.current();
    kernel.undo();
    index = index.update({}, TimelineLayoutUpdate::between(kernel, before, kernel.current()));
    expectSameAsBuild(index);
  }
  // Three undos reverse the three steps, so the box is back at its first counts.
  EXPECT_EQ(of(index, kernel.current(), "box"), (Agg{4, 0}));
}

TEST(TimelineLayoutMediaIndex, Refusals) {
  TimelineKernel kernel = nestedKernel();
  const TimelineVersionRef v0 = kernel.current();
  // Only a real gap element may count as a gap; a classifier that gives this class to content is
  // refused during the build.
  EXPECT_EQ(failure<LayoutStructuralError>([&] {
              (void)TimelineLayoutMediaIndex::build([](const ElementRecord&) { return LayoutMediaLeafClass::gap; }, v0);
            }),
            "content cannot be classified as a structural gap");
  const TimelineLayoutMediaIndex i0 = TimelineLayoutMediaIndex::build(byId, v0);
  // Two edits in a row give a pair v1 to v2 that is valid in itself but does not start at i0's
  // version.
  const TimelineVersionRef v1 =
      commitEdit(kernel, [&](TimelineTransaction& t) { t.erase(0, storylineOf(v0, "main")); });
  const TimelineVersionRef v2 =
      commitEdit(kernel, [&](TimelineTransaction& t) { t.erase(0, storylineOf(v0, "main")); });
  const std::string adjacent = "media update requires its exact adjacent version";
  // An initial update names the right version but is no step away from it, so it is refused with
  // the same message.
  EXPECT_EQ(failure<StateFailure>([&] { (void)i0.update({}, TimelineLayoutUpdate::initial(v0)); }), adjacent);
  EXPECT_EQ(failure<StateFailure>([&] { (void)i0.update({}, TimelineLayoutUpdate::between(kernel, v1, v2)); }),
            adjacent);
  // The first edit erased this clip, so at v1, where the update ends, its handle is no longer
  // live.
  const std::vector<ElementHandle> gone{handleOf(v0, "v0")};
  EXPECT_EQ(failure<StateFailure>([&] { (void)i0.update(gone, TimelineLayoutUpdate::between(kernel, v0, v1)); }),
            "explicit media target must be live");
  // INT64_MAX + 1 does not fit. Each count is checked by itself, and the message tells which of
  // the two overflowed.
  EXPECT_EQ(failure<LayoutNumericOverflow>([] { (void)Agg{INT64_MAX, 0}.plus(Agg{1, 0}); }),
            "signed 64-bit overflow during audio leaves");
  EXPECT_EQ(failure<LayoutNumericOverflow>([] { (void)Agg{0, INT64_MAX}.plus(Agg{0, 1}); }),
            "signed 64-bit overflow during non-audio leaves");
}

}  // namespace
}  // namespace velmor::timeline::layout
