// Container editing: definition storylines, their instances, container views and warped retimes.

#include <algorithm>
#include <cstdlib>

#include "kernel_internal.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/engine/ownership_euler.hpp>
#include <velmor_timeline/engine/tick_conversion.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

using Code = TimelineModelErrorCode;
using Instances = StorylineRecord::Instances;
using Selections = StorylineRecord::Selections;

// Selections map a member to the containers that select it. A member without an entry starts from
// an empty set, and the result is a new map that the caller has to store.
[[nodiscard]] Selections addChoiceSelection(const Selections& selections, ElementHandle member,
                                            ElementHandle instance) {
  const Instances* current = selections.find(member.packedKey());
  const Instances& base = current ? *current : Instances::empty();
  return selections.set(member.packedKey(), base.set(instance.packedKey(), instance));
}

// Drops the member's entry together with its last container, so this method leaves no empty set
// behind. detachDefinitionInstance depends on that when it takes the first set to find a new
// owner.
[[nodiscard]] Selections removeChoiceSelection(const Selections& selections, ElementHandle member,
                                               ElementHandle instance) {
  const Instances* current = selections.find(member.packedKey());
  if (!current) return selections;
  const Instances rest = current->remove(instance.packedKey());
  return rest.length() > 0 ? selections.set(member.packedKey(), rest) : selections.remove(member.packedKey());
}

[[nodiscard]] std::optional<ElementHandle> firstInstance(const Instances& instances) {
  std::optional<ElementHandle> first;
  instances.forEach([&](std::int64_t, const ElementHandle& h) {
    if (!first) first = h;
  });
  return first;
}

}  // namespace

// The storyline count, the id map, the record and the ownership tour must change together, so the
// step runs atomically and a throw in the middle takes back the earlier writes.
StorylineHandle TimelineTransaction::createStoryline(const StorylineId& id, std::optional<std::string> name) {
  return runAtomically([&] { return createStorylineStep(id, std::move(name)); });
}

StorylineHandle TimelineTransaction::createStorylineStep(const StorylineId& id, std::optional<std::string> name) {
  ensureOpen();
  if (working_.storylineIds.find(id.value())) {
    detail::throwModel(Code::duplicateStorylineId, "duplicate Storyline " + id.value());
  }
  // The count is also the next slot number, so with 4 storylines the new one gets slot 4. The
  // limit is checked before the count is narrowed to 32 bits.
  if (working_.storylineCount >= kTokenSlotLimit) {
    throw RangeFailure("storyline", "too many storylines", working_.storylineCount);
  }
  const StorylineHandle handle(static_cast<std::int32_t>(working_.storylineCount), 1);
  ++working_.storylineCount;
  working_.storylineIds.setInPlace(id.value(), handle, owner_);
  putStoryline(handle, StorylineRecord({.id = id, .timeDomain = TimeDomain::parallel, .name = std::move(name)}));
  // A new storyline has no owning container and therefore starts in the registry part of the tour.
  // detachDefinitionInstance moves a definition back there when its last container goes.
  ownership().insertRegistryStoryline(handle);
  return handle;
}

bool TimelineTransaction::definitionSelectsOne(const ElementRecord& record) const {
  if (!record.containerStoryline()) return false;
  const TimeDomain domain = storyline(*record.containerStoryline()).timeDomain();
  return domain == TimeDomain::selection || domain == TimeDomain::synchronizedSelection;
}

// Decides how a container would attach to its definition and throws if it may not, without writing
// anything. The state holds a copy of the definition's record, which attachDefinitionInstance
// later builds on, so that record must not change in between.
std::optional<TimelineTransaction::AttachState> TimelineTransaction::definitionInstanceAttachState(
    const ElementRecord& record, bool allowOwner) {
  if (!record.containerStoryline()) return std::nullopt;
  const StorylineHandle definition = *record.containerStoryline();
  const StorylineRecord& d = storyline(definition);
  // The alternative count includes an owner, while the additional instances leave it out; this is
  // why the owner is tested separately on the next line. A container becomes the owner only if the
  // definition has neither an owner nor other instances.
  const std::int64_t instances = d.alternativeSelections()
                                     ? d.alternativeInstanceCount()
                                     : (d.additionalInstances() ? d.additionalInstances()->length() : 0);
  const bool asOwner = allowOwner && !d.owner() && instances == 0;
  if (definitionSelectsOne(record)) {
    bool member = false;
    if (record.selectedChild()) {
      // locate throws for an element that is in no rope. Here that simply means that the child is
      // not a member, and it is reported as an invalid selection below.
      try {
        member = rope().locate(*record.selectedChild()).storylinePacked == definition.packedKey();
      } catch (const StateFailure&) {}
    }
    if (!member) detail::throwModel(Code::invalidSelection, "selected child must belong to the referenced definition");
    // A selecting container fits a definition that already keeps selections, or one that it will
    // own as the first instance. A container that does not select fits as long as no selections
    // are kept. Other mixtures end in the failure at the bottom.
    if (d.alternativeSelections() || asOwner) return AttachState{asOwner, definition, d};
  } else if (!d.alternativeSelections()) {
    return AttachState{asOwner, definition, d};
  }
  throw StateFailure("a definition cannot mix alternative and serial container semantics");
}

void TimelineTransaction::attachDefinitionInstance(const ElementRecord& record, ElementHandle handle,
                                                   std::optional<AttachState> state) {
  // Without a prepared state the container may not become the owner; it joins as a further
  // instance. A record that is not a container gives no state and is left alone.
  if (!state) state = definitionInstanceAttachState(record, false);
  if (!state) return;
  // Paired with the decrement in detachDefinitionInstance: the count follows the attached
  // containers that carry a retime map.
  if (record.containerStoryline() && record.retime()) ++working_.retimedContainerCount;
  const StorylineRecord& d = state->definitionRecord;
  StorylineRecord next = d;
  // A selecting owner is both set as the owner and listed under its selected child, and it is part
  // of the alternative count. On the other branch, the owner is kept out of the additional
  // instances. The detach code relies on this difference.
  if (definitionSelectsOne(record)) {
    const Selections selections =
        addChoiceSelection(d.alternativeSelections().value_or(Selections::empty()), *record.selectedChild(), handle);
    next = d.withOwner(state->attachAsOwner ? std::optional(handle) : d.owner())
               .withAlternativeSelections(selections)
               .withAlternativeInstanceCount(d.alternativeInstanceCount() + 1);
  } else if (state->attachAsOwner) {
    next = d.withOwner(handle);
  } else {
    const Instances& instances = d.additionalInstances() ? *d.additionalInstances() : Instances::empty();
    next = d.withAdditionalInstances(instances.set(handle.packedKey(), handle));
  }
  putStoryline(state->definition, std::move(next));
}

// Takes a container off its definition. If it was the owner and others remain, one of them is
// promoted, because the definition's part of the ownership tour has to hang under a container that
// still exists. If it was the last one, the definition returns to the registry.
void TimelineTransaction::detachDefinitionInstance(ElementHandle handle) {
  const ElementRecord record = element(handle);
  if (!record.containerStoryline()) return;
  const StorylineHandle definition = *record.containerStoryline();
  const StorylineRecord d = storyline(definition);
  const bool isOwner = d.owner() == handle;
  const bool alternative = d.alternativeSelections().has_value();
  bool registered = false;
  if (alternative) {
    const Instances* selecting =
        record.selectedChild() ? d.alternativeSelections()->find(record.selectedChild()->packedKey()) : nullptr;
    registered = selecting && selecting->find(handle.packedKey());
  } else {
    registered = d.additionalInstances() && d.additionalInstances()->find(handle.packedKey());
  }
  // This check comes before the retime count, so a container that was not attached, or has been
  // detached already, does not lower the count.
  if (!isOwner && !registered) return;
  if (record.retime()) --working_.retimedContainerCount;
  std::optional<Selections> selections;
  if (alternative) {
    selections = record.selectedChild()
                     ? removeChoiceSelection(*d.alternativeSelections(), *record.selectedChild(), handle)
                     : *d.alternativeSelections();
  }
  // Counts the instances including the one being detached, so 1 means it is the last. An owner
  // with two additional instances gives 2 + 1 = 3, while the alternative count already contains
  // the owner.
  const std::int64_t remaining =
      alternative ? d.alternativeInstanceCount()
                  : (d.additionalInstances() ? d.additionalInstances()->length() : 0) + (d.owner() ? 1 : 0);
  StorylineRecord next = d;
  if (remaining > 1 && isOwner) {
    std::optional<ElementHandle> promoted;
    if (alternative) {
      // selections no longer lists the container being detached, so it cannot be chosen as its own
      // successor.
      if (const auto first = selections->firstValue()) promoted = firstInstance(*first);
    } else {
      promoted = firstInstance(*d.additionalInstances());
    }
    if (!promoted) throw StateFailure("definition instances are inconsistent");
    // Moves the definition and what lies below it under the new owner in the tour, matching the
    // owner written to the record below.
    ownership().moveStorylineUnderContainer(*promoted, definition);
    std::optional<Instances> additional;
    if (!alternative) {
      // The promoted container leaves the additional instances since the owner is not listed
      // there. With owner A and further instances B and C, promoting B leaves C; with B alone, the
      // field becomes nullopt.
      Instances rest = d.additionalInstances()->remove(promoted->packedKey());
      if (rest.length() > 0) additional = std::move(rest);
    }
    next = d.withOwner(promoted)
               .withAdditionalInstances(additional)
               .withAlternativeSelections(selections)
               .withAlternativeInstanceCount(alternative ? d.alternativeInstanceCount() - 1 : 0);
  } else {
    if (isOwner && remaining <= 1) ownership().moveStorylineToRegistry(definition);
    if (isOwner) {
      next = next.withOwner(std::nullopt);
    } else if (!alternative) {
      // A further instance that is not the owner is merely taken off the list, and neither the
      // owner nor the tour changes.
      Instances rest = d.additionalInstances()->remove(handle.packedKey());
      next = next.withAdditionalInstances(rest.length() > 0 ? std::optional(rest) : std::nullopt);
    }
    next = next.withAlternativeSelections(selections)
               .withAlternativeInstanceCount(alternative ? d.alternativeInstanceCount() - 1 : 0);
  }
  putStoryline(definition, std::move(next));
}

// The start has to lie in the definition's range for every domain, but a serial definition puts no
// bound on the end. For a range of 0 to 100, a view from 80 with a length of 50 passes if the
// definition is serial and throws otherwise.
void TimelineTransaction::validateContainerView(const ElementRecord& record, std::int64_t start,
                                                std::int64_t duration) const {
  if (!record.containerStoryline()) throw StateFailure("element is not a container");
  const auto [rangeStart, rangeEnd] = containerDefinitionRange(record);
  const std::int64_t end = detail::timelineAdd(start, duration);
  const bool serial = storyline(*record.containerStoryline()).timeDomain() == TimeDomain::serial;
  if (start < rangeStart || (!serial && end > rangeEnd)) {
    detail::throwModel(Code::invalidContainer, "container view is outside its child definition span");
  }
}

void TimelineTransaction::setContainerView(ElementHandle handle, const TimeRange& range) {
  runAtomically([&] {
    const ElementRecord record = element(handle);
    const std::int64_t start = detail::exactTicks(range.start());
    const std::int64_t length = detail::positiveTicks(range.duration(), "container view duration");
    validateContainerView(record, start, length);
    AudioGainEnvelope gain = record.inheritedAudioGain();
    // Without a retime map, one tick of the view is one tick of the definition, so the envelope
    // shifts by as much as the start. A view moved from 10 to 25 shifts it by 15. With a map there
    // is no such fixed relation, and the envelope is kept.
    if (!record.retime() && gain) {
      gain = gain->shifted(checked::sub_or_throw(start, record.sourceStart(), throwTickOverflow));
    }
    setDurationTicks(handle, length, record);
    // The element is read again because setDurationTicks may have written it; copying from the
    // earlier record would take that back.
    ElementRecord next = element(handle).copyWith({.sourceStart = start,
                                                   .sourceDuration = length,
                                                   .duration = length,
                                                   .clearRetime = true,
                                                   .inheritedAudioGain = gain});
    // Judged by the record from before the edit, as the new one has had its map cleared.
    if (record.retime()) --working_.retimedContainerCount;
    writeElement(handle, next);
    writeElement(handle, next.copyWith({.containerViewMode = ContainerViewMode::fixedRange}));
  });
}

// Plays the record's own time from one offset to another, backwards if to is smaller, within the
// given project duration. The stretch is cut at the record's segment boundaries, because source
// time runs at one rate only within a segment. The durations of the pieces add up to
// projectDuration.
std::vector<RetimeSegmentRecord> TimelineTransaction::composeBreakApartRetime(const ElementRecord& record,
                                                                              std::int64_t from, std::int64_t to,
                                                                              std::int64_t projectDuration) const {
  const auto sourceAt = [&](std::int64_t offset) { return detail::sourceTimeAt(record, offset); };
  // No distance is covered, so this is a freeze: one segment with source delta 0. It also keeps
  // the span below from being 0 as a divisor.
  if (from == to) return {RetimeSegmentRecord(projectDuration, sourceAt(from), 0)};
  std::vector<std::int64_t> cuts{from};
  if (const RetimeMap& retime = record.retime()) {
    const std::int64_t low = std::min(from, to);
    const std::int64_t high = std::max(from, to);
    std::vector<std::int64_t> inner;
    std::int64_t end = 0;
    for (const RetimeSegmentRecord& segment : retime->segments()) {
      end = detail::timelineAdd(end, segment.projectDuration());
      // Only boundaries strictly inside the stretch are cuts; one that falls on from or to would
      // make a piece of length 0.
      if (low < end && end < high) inner.push_back(end);
    }
    // Boundaries are gathered in rising order, but backward play meets them from the far end.
    if (to < from) std::reverse(inner.begin(), inner.end());
    cuts.insert(cuts.end(), inner.begin(), inner.end());
  }
  cuts.push_back(to);
  const std::int64_t span = std::abs(checked::sub_or_throw(to, from, throwTickOverflow));
  std::vector<RetimeSegmentRecord> segments;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::int64_t a = cuts[i];
    const std::int64_t b = cuts[i + 1];
    // Each piece gets its share of the project duration, and the share must be a whole number of
    // ticks. Playing 0 to 100 in 50 ticks with a boundary at 40 gives 20 and 30. In 5 ticks with a
    // boundary at 50, each share would be 2.5, so the edit is refused rather than rounded.
    const std::optional<std::int64_t> duration = exactRetimeScale(projectDuration, std::abs(b - a), span);
    if (!duration) throw StateFailure("nested retime boundary is not exactly representable in project ticks");
    const std::int64_t sourceStart = sourceAt(a);
    // The delta may be negative, either through backward play or because the record's own segment
    // runs backwards.
    segments.emplace_back(*duration, sourceStart, checked::sub_or_throw(sourceAt(b), sourceStart, throwTickOverflow));
  }
  return segments;
}

}  // namespace velmor::timeline
