/*
 * Checks how a kernel numbers, publishes, undoes and describes its versions. A preview is made on
 * a base version between beginWriter and endWriter, becomes current through publishPreview, and
 * can then be undone and redone. Publishing requires that the preview's base is the current
 * version, so the order of staging, publishing and undoing decides which calls succeed. Two
 * consecutive stages can be composed into one preview on the first one's base. The KernelChanges
 * tests read the change set each version carries and its compact single-integer form.
 */
#include <gtest/gtest.h>

#include "failure_message.hpp"
#include "kernel_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::timeline {
namespace {

using Access = detail::KernelWriterAccess;
using testing::failure;

// The elements a and b get slots 0 and 1, which later tests use to build handles by hand. There
// are no connections or transitions.
TimelineKernel smallKernel() {
  return kernel_test::Builder{}.storyline("main", {"a", "b"}).clip("a", 10).clip("b", 10).kernel();
}

// A preview stage on base, as the writer makes it.
TimelineVersionRef stage(TimelineKernel& kernel, const TimelineVersionRef& base, VersionPublication p = {}) {
  // Only one writer may be open, so this helper cannot be called while a test holds its own
  // writer.
  Access::beginWriter(kernel, *base);
  // The roots are taken over unchanged, so a stage differs from its base only in its revision and
  // in the changes the caller declares in p. Handles named there need not exist in the timeline.
  p.roots = base->roots();
  p.baseRevision = base->revision();
  // Publishing through the writer takes the next revision number but leaves the kernel's current
  // version alone; publishPreview does that later.
  auto version = Access::publish(kernel, std::move(p));
  Access::endWriter(kernel);
  return version;
}

// The imported version has revision 0 and no base, so there is nothing on either side of it. The
// version getters answer with null, while undo and redo throw.
TEST(KernelHistory, AFreshKernelHasOnlyItsImportedVersion) {
  TimelineKernel kernel = smallKernel();
  EXPECT_EQ(kernel.current()->revision(), 0);
  EXPECT_EQ(kernel.undoVersion(), nullptr);
  EXPECT_EQ(kernel.redoVersion(), nullptr);
  EXPECT_EQ(failure<StateFailure>([&] { kernel.undo(); }), "nothing to undo");
  EXPECT_EQ(failure<StateFailure>([&] { kernel.redo(); }), "nothing to redo");
  EXPECT_EQ(kernel.current()->baseRevision(), std::nullopt);
}

TEST(KernelHistory, PublishingAfterUndoDropsTheRedoTail) {
  TimelineKernel kernel = smallKernel();
  const auto first = kernel.publishPreview(stage(kernel, kernel.current()));
  const auto second = kernel.publishPreview(stage(kernel, kernel.current()));
  EXPECT_EQ(second->revision(), 2);
  EXPECT_TRUE(second->preview());  // a published preview keeps its flag
  // Undo returns the version that is now current, and the one left behind becomes the redo target.
  EXPECT_EQ(kernel.undo(), first);
  EXPECT_EQ(kernel.redoVersion(), second);
  const auto third = kernel.publishPreview(stage(kernel, kernel.current()));
  EXPECT_EQ(kernel.current(), third);
  EXPECT_EQ(kernel.redoVersion(), nullptr);
  // What remains is the import with revision 0, first with 1 and third with 3. The dropped
  // revision 2 is not used again.
  EXPECT_EQ(kernel.versions().size(), 3U);
  EXPECT_EQ(failure<StateFailure>([&] { kernel.redo(); }), "nothing to redo");
}

TEST(KernelHistory, WriterRulesAndLineageComeInOrder) {
  TimelineKernel kernel = smallKernel();
  TimelineKernel other = smallKernel();
  // This writer stays open until endWriter below, so every call in between runs against an active
  // writer.
  Access::beginWriter(kernel, *kernel.current());
  EXPECT_EQ(failure<StateFailure>([&] { Access::beginWriter(kernel, *kernel.current()); }),
            "only one writer transaction is allowed");
  // The lineage check comes first, even while a writer is open.
  EXPECT_EQ(failure<ArgumentFailure>([&] { Access::beginWriter(kernel, *other.current()); }),
            "version belongs to another Kernel");
  EXPECT_EQ(failure<StateFailure>([&] { kernel.undo(); }), "cannot undo with an active writer");
  EXPECT_EQ(failure<StateFailure>([&] { kernel.redo(); }), "cannot redo with an active writer");
  // Publishing inside the open writer is allowed and gives a preview with revision 1 on base 0.
  // Making it current is what must wait for the writer to end.
  const auto preview = Access::publish(kernel, {.roots = kernel.current()->roots(), .baseRevision = 0});
  EXPECT_EQ(failure<StateFailure>([&] { kernel.publishPreview(preview); }),
            "cannot publish a preview with an active writer");
  // A version cannot follow itself: its base is 0 and its own revision is 1, so the pair is not
  // consecutive.
  EXPECT_EQ(failure<StateFailure>([&] { (void)kernel.composePreview(preview, preview); }),
            "preview composition requires two consecutive private stages");
  Access::endWriter(kernel);
  // The refusals above did not use the preview up; its base 0 is still current, so it publishes
  // once the writer is closed.
  EXPECT_EQ(kernel.publishPreview(preview), preview);
}

TEST(KernelHistory, OnlyPreviewsOfTheCurrentBasePublish) {
  TimelineKernel kernel = smallKernel();
  const auto imported = kernel.current();
  // The imported version has no base revision, so it cannot be published even while it is current.
  EXPECT_EQ(failure<StateFailure>([&] { kernel.publishPreview(imported); }),
            "preview does not belong to the current Kernel base");
  // Two stages are made on revision 0. Publishing the second, revision 2, moves the current
  // version on, and stale still names base 0.
  const auto stale = stage(kernel, imported);
  kernel.publishPreview(stage(kernel, imported));
  EXPECT_EQ(failure<StateFailure>([&] { kernel.publishPreview(stale); }),
            "preview does not belong to the current Kernel base");
  // Here the base disappears the other way: onTop is built on revision 2, then undo makes revision
  // 0 current again.
  const auto onTop = stage(kernel, kernel.current());
  kernel.undo();
  EXPECT_EQ(failure<StateFailure>([&] { kernel.publishPreview(onTop); }),
            "preview does not belong to the current Kernel base");
  TimelineKernel other = smallKernel();
  // The numbers alone would fit, since foreign has base 0 and revision 0 is current here, but it
  // was made by another kernel.
  const auto foreign = stage(other, other.current());
  EXPECT_EQ(failure<StateFailure>([&] { kernel.publishPreview(foreign); }),
            "preview does not belong to the current Kernel base");
  // A failing operation changes nothing.
  EXPECT_EQ(kernel.current(), imported);
  // The import took 0, stale 1, the published stage 2 and onTop 3. Refused publications and undo
  // take no number, and the other kernel counts for itself.
  EXPECT_EQ(kernel.nextRevision(), 4);
}

TEST(KernelHistory, TwoStagesComposeIntoOnePublishablePreview) {
  TimelineKernel kernel = smallKernel();
  const ElementHandle a(0, 1), b(1, 1);
  // The first stage changes a, the second changes b and a again, so composing them must merge a
  // repeated handle.
  const auto first = stage(kernel, kernel.current(), {.firstElement = a.packedKey(), .furtherElements = {}});
  const auto second = stage(kernel, first,
                            {.firstElement = b.packedKey(),
                             .furtherElements = {a.packedKey()},
                             .firstStoryline = StorylineHandle(0, 1).packedKey(),
                             .connectionOrderKeys = std::vector<std::int64_t>{3, 0},
                             .transitionsChanged = true});
  EXPECT_EQ(first->revision(), 1);
  EXPECT_EQ(second->revision(), 2);
  // The second stage is built on revision 1, which was never published, so it can reach the
  // history only by being composed with the first.
  EXPECT_EQ(failure<StateFailure>([&] { kernel.publishPreview(second); }),
            "preview does not belong to the current Kernel base");
  EXPECT_EQ(failure<StateFailure>([&] { (void)kernel.composePreview(second, first); }),
            "preview composition requires two consecutive private stages");
  // The composed version takes a new revision, 3, but the base of the first stage, 0. That base is
  // what makes it publishable.
  const auto composed = kernel.composePreview(first, second);
  EXPECT_EQ(composed->revision(), 3);
  EXPECT_EQ(composed->baseRevision(), 0);
  const TimelineChangeSet changes = composed->changeSet();
  // Element a was changed in both stages and appears once.
  EXPECT_EQ(changes.changedElements().toVector(), (std::vector<ElementHandle>{a, b}));
  EXPECT_EQ(changes.changedStorylines().toVector(), (std::vector<StorylineHandle>{StorylineHandle(0, 1)}));
  // A connection order key is the storyline slot doubled, plus one for below: 3 is slot 1 below
  // and 0 is slot 0 above. The keys keep the order in which they were given.
  EXPECT_EQ(changes.changedConnectionOrders().toVector(),
            (std::vector<ChangedConnectionOrder>{{StorylineHandle(1, 1), ConnectionSide::below},
                                                 {StorylineHandle(0, 1), ConnectionSide::above}}));
  EXPECT_TRUE(changes.transitionsChanged());
  // A changed connection order has its own flag and does not imply that connections changed.
  EXPECT_FALSE(changes.connectionsChanged());
  EXPECT_EQ(kernel.publishPreview(composed), composed);
  EXPECT_EQ(kernel.current()->revision(), 3);
}

// There is no earlier revision to compare with, so every kind of change is flagged and no single
// handle is listed. A reader must act on fullRebuild, since the empty list does not mean that
// nothing changed. Reversal fails because there is no revision to go back to.
TEST(KernelChanges, TheImportedVersionIsTheInitialChange) {
  const TimelineKernel kernel = smallKernel();
  const TimelineChangeSet c = kernel.current()->changeSet();
  EXPECT_EQ(c.fromRevision(), std::nullopt);
  EXPECT_EQ(c.toRevision(), 0);
  EXPECT_TRUE(c.fullRebuild());
  EXPECT_TRUE(c.elementsChanged() && c.storylinesChanged() && c.connectionsChanged() && c.transitionsChanged() &&
              c.storylineMapChanged() && c.connectionOrdersChanged());
  EXPECT_TRUE(c.changedElements().toVector().empty());
  EXPECT_EQ(failure<StateFailure>([&] { (void)c.reversed(); }), "the initial full-layout change cannot be reversed");
}

TEST(KernelChanges, OneChangedHandleIsStoredAsOneInteger) {
  TimelineKernel kernel = smallKernel();
  const ElementHandle five(5, 1);
  const auto element = stage(kernel, kernel.current(), {.firstElement = five.packedKey()});
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(element->change()));
  // The low eight bits hold flags, here 2 for changed elements, and the packed key plus one sits
  // above them.
  EXPECT_EQ(std::get<std::int64_t>(element->change()), 2 | ((five.packedKey() + 1) << 8));
  const TimelineChangeSet c = element->changeSet();
  EXPECT_EQ(c.changedElements().toVector(), std::vector<ElementHandle>{five});
  EXPECT_TRUE(c.changedStorylines().toVector().empty());
  EXPECT_TRUE(c.elementsChanged());
  EXPECT_FALSE(c.storylinesChanged());
  EXPECT_EQ(c.fromRevision(), 0);

  // The base is the unpublished stage just before, revision 1 for revision 2. The short form needs
  // these consecutive numbers, because it has no room for a separate base.
  const auto storyline = stage(kernel, element, {.firstStoryline = StorylineHandle(2, 1).packedKey()});
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(storyline->change()));
  // Bit 128 says that the stored key is a storyline; in the element case above it is clear.
  EXPECT_EQ(std::get<std::int64_t>(storyline->change()) & 128, 128);
  EXPECT_EQ(storyline->changeSet().changedStorylines().toVector(), std::vector<StorylineHandle>{StorylineHandle(2, 1)});
  // One of each, or a base that is not the revision before, needs the full form.
  const auto both = stage(kernel, storyline, {.firstElement = five.packedKey(), .firstStoryline = 0});
  EXPECT_FALSE(std::holds_alternative<std::int64_t>(both->change()));
  // Nothing has been published, so current is still revision 0 while this stage gets revision 4.
  // The gap forces the full form, which keeps the real base.
  const auto skipping = stage(kernel, kernel.current());
  EXPECT_FALSE(std::holds_alternative<std::int64_t>(skipping->change()));
  EXPECT_EQ(skipping->changeSet().fromRevision(), 0);
}

// With slot doubled plus one for below, key 6 is slot 3 above and key 9 is slot 4 below.
TEST(KernelChanges, ConnectionOrderKeysAndReversal) {
  const TimelineChangeSet c = TimelineChangeSet::committedPacked(
      nullptr, nullptr, std::make_shared<const std::vector<std::int64_t>>(std::vector<std::int64_t>{6, 9}),
      change_flags::connectionOrders, -1, -1, 4, 5);
  EXPECT_EQ(c.changedConnectionOrders().toVector(),
            (std::vector<ChangedConnectionOrder>{{StorylineHandle(3, 1), ConnectionSide::above},
                                                 {StorylineHandle(4, 1), ConnectionSide::below}}));
  // Reversing swaps the revisions, 4 to 5 becoming 5 to 4, and keeps flags and keys, because the
  // same things change in either direction.
  const TimelineChangeSet r = c.reversed();
  EXPECT_EQ(r.fromRevision(), 5);
  EXPECT_EQ(r.toRevision(), 4);
  EXPECT_EQ(r.flags(), c.flags());
  EXPECT_EQ(r.changedConnectionOrderKeys(), c.changedConnectionOrderKeys());  // shared, not copied
  const TimelineChangeSet none = TimelineChangeSet::empty(7, 7);
  EXPECT_EQ(none.flags(), 0U);
  EXPECT_TRUE(none.changedElements().toVector().empty());
}

TEST(KernelChanges, ChangesBetweenVersions) {
  TimelineKernel kernel = smallKernel();
  const auto base = kernel.current();
  const auto next = kernel.publishPreview(stage(kernel, base, {.firstElement = ElementHandle(1, 1).packedKey()}));
  // Made on the same base as next, so neither of the two is the base of the other.
  const auto sibling = stage(kernel, base);
  EXPECT_EQ(kernel.changesBetween(next, next).flags(), 0U);
  const auto forward = kernel.changesBetween(base, next);
  EXPECT_EQ(forward.changedElements().toVector(), std::vector<ElementHandle>{ElementHandle(1, 1)});
  // Going backwards reuses the change recorded in next with its revisions swapped, so element 1 is
  // reported both ways.
  const auto backward = kernel.changesBetween(next, base);
  EXPECT_EQ(backward.fromRevision(), next->revision());
  EXPECT_EQ(backward.toRevision(), 0);
  EXPECT_EQ(backward.changedElements().toVector(), std::vector<ElementHandle>{ElementHandle(1, 1)});
  // No recorded change links two siblings, so the answer falls back to a full rebuild.
  EXPECT_TRUE(kernel.changesBetween(next, sibling).fullRebuild());
  TimelineKernel other = smallKernel();
  EXPECT_EQ(failure<ArgumentFailure>([&] { (void)kernel.changesBetween(base, other.current()); }),
            "change-set versions belong to another Kernel");
}

// The format belongs to the kernel and not to a version: setting it makes no new version, and an
// export of the unchanged current version already shows the new format.
TEST(KernelHistory, FormatIsReplacedInPlace) {
  TimelineKernel kernel = smallKernel();
  const auto version = kernel.current();
  kernel.setFormat(TimelineFormat::fps30());
  EXPECT_EQ(kernel.format(), TimelineFormat::fps30());
  EXPECT_EQ(kernel.current(), version);
  EXPECT_EQ(kernel.exportDto().format(), TimelineFormat::fps30());
}

}  // namespace
}  // namespace velmor::timeline
