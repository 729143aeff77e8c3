/*
 * Creates change sets that describe the step from one revision to another through flags and
 * changed keys, and unpacks connection order keys. A set without a starting revision stands for
 * the initial layout, and reversed refuses it.
 */
#include <velmor_timeline/engine/changes.hpp>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

// The key holds twice the slot plus the side, so 7 means slot 3, below. The key carries nothing
// else, hence the fixed 1 in the handle.
ChangedConnectionOrder detail::unpackConnectionOrder(std::int64_t key) {
  return {StorylineHandle(static_cast<std::int32_t>(key / 2), 1),
          key % 2 == 0 ? ConnectionSide::above : ConnectionSide::below};
}

// from_ stays unset, which is how reversed recognizes the initial change.
TimelineChangeSet TimelineChangeSet::initial(std::int64_t revision) {
  TimelineChangeSet c;
  c.to_ = revision;
  c.flags_ = change_flags::fullRebuild | change_flags::allSix;
  return c;
}

TimelineChangeSet TimelineChangeSet::fullRebuild(std::int64_t from, std::int64_t to) {
  TimelineChangeSet c = initial(to);
  c.from_ = from;
  return c;
}

TimelineChangeSet TimelineChangeSet::empty(std::int64_t from, std::int64_t to) {
  TimelineChangeSet c;
  c.from_ = from;
  c.to_ = to;
  return c;
}

TimelineChangeSet TimelineChangeSet::committedPacked(ChangedKeys furtherElements, ChangedKeys furtherStorylines,
                                                     ChangedKeys connectionOrderKeys, std::uint32_t flags,
                                                     std::int64_t firstElement, std::int64_t firstStoryline,
                                                     std::optional<std::int64_t> from, std::int64_t to) {
  TimelineChangeSet c;
  c.from_ = from;
  c.to_ = to;
  // Bits outside allSix are dropped here.
  c.flags_ = flags & change_flags::allSix;
  c.firstElement_ = firstElement;
  c.firstStoryline_ = firstStoryline;
  c.furtherElements_ = std::move(furtherElements);
  c.furtherStorylines_ = std::move(furtherStorylines);
  c.orderKeys_ = std::move(connectionOrderKeys);
  return c;
}

// Only the revisions trade places, so 4 to 7 becomes 7 to 4. Flags and keys stay, since the same
// items differ in both directions.
TimelineChangeSet TimelineChangeSet::reversed() const {
  if (!from_) throw StateFailure("the initial full-layout change cannot be reversed");
  TimelineChangeSet c = *this;
  c.from_ = to_;
  c.to_ = *from_;
  return c;
}

}  // namespace velmor::timeline
