// Structure editing: which elements a storyline holds and in which order.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kernel_internal.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/engine/ownership_euler.hpp>
#include <velmor_timeline/engine/tick_conversion.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {

namespace {

using Code = TimelineModelErrorCode;

// Pairs a member with its start offset and end tick on the timeline: an offset of 30 and a
// duration of 20 give the interval 30 to 50. Erase rebuilds the entry through this same function
// to find what it must remove, so the result has to depend on nothing but the handle and the
// record.
[[nodiscard]] SyncIntervalEntry intervalOf(ElementHandle handle, const ElementRecord& record) {
  return SyncIntervalEntry(handle, record.parallelOffset(),
                           detail::timelineAdd(record.parallelOffset(), record.duration()));
}

// These are the two domains in which a member may carry a nonzero parallelOffset; insertRecordStep
// refuses such a record elsewhere.
[[nodiscard]] bool offsetDomain(TimeDomain domain) noexcept {
  return domain == TimeDomain::parallel || domain == TimeDomain::synchronizedSelection;
}

// The member at index of a root; a range failure for an index that names none.
void requireMemberIndex(const RopeRoot& root, std::int64_t index, const char* name) {
  // A null root stands for an empty storyline and counts as zero members, so every index is
  // refused for it.
  const std::int64_t count = root ? root->count() : 0;
  if (index < 0 || index >= count) {
    throw RangeFailure(fmt::format("Invalid value: Not in inclusive range 0..{}: {}", count - 1, index), name, 0,
                       count - 1);
  }
}

}  // namespace

// ---- Records from the exchange form -----------------------------------------------------------

detail::ElementTicks detail::elementTicksOf(const ElementDto& e) {
  // Converts the times of the exchange form to ticks before any record exists. The element's own
  // duration and the media duration go through positiveTicks, which is given the field name;
  // source range and offset go through exactTicks.
  ElementTicks t;
  t.duration = positiveTicks(e.duration(), "duration");
  t.sourceStart = exactTicks(e.sourceRange().start());
  t.sourceDuration = exactTicks(e.sourceRange().duration());
  t.parallelOffset = exactTicks(e.parallelOffset());
  if (const auto& media = e.mediaRange()) {
    t.mediaStart = exactTicks(media->start());
    t.mediaDuration = positiveTicks(media->duration(), "mediaRange.duration");
  }
  // Runs with or without a media range; without one, the media fields still hold the defaults of
  // ElementTicks.
  validateSourceWithinMediaTicks(t.mediaDuration, t.mediaStart, t.sourceDuration, t.sourceStart);
  return t;
}

// Assembles the record from parts that are already resolved: the caller supplies ticks, retime map
// and handles, while parameters and gain are converted here. The cross-field rules are not tested
// here but in recordFromDto, so another caller has to apply them itself.
ElementRecord detail::elementRecordOf(const ElementDto& e, const ElementTicks& t, RetimeMap retime,
                                      std::optional<StorylineHandle> container, std::optional<ElementHandle> selected) {
  std::optional<ParameterIndex> parameters = parameterCurvesFromDto(e.parameters());
  AudioGainEnvelope gain = e.inheritedAudioGain() ? AudioGainEnvelopeRecord::fromDto(*e.inheritedAudioGain()) : nullptr;
  return ElementRecord(ElementRecord::Fields{
      .id = e.id(),
      .structure = e.structure(),
      .sourceStart = t.sourceStart,
      .sourceDuration = t.sourceDuration,
      .duration = t.duration,
      .enabled = e.enabled(),
      .parallelOffset = t.parallelOffset,
      .retime = std::move(retime),
      .mediaStart = t.mediaStart,
      .mediaDuration = t.mediaDuration,
      .sourceExtendable = e.sourceExtendable(),
      .payloadRef = e.payloadRef(),
      .containerStoryline = container,
      .containerViewMode = e.containerViewMode(),
      .selectedChild = selected,
      .name = e.name(),
      .parameters = std::move(parameters),
      .inheritedAudioGain = std::move(gain),
  });
}

// Turns an exchange element into a record by resolving ids against the working state and throwing
// on a rule violation. It allocates nothing and inserts nothing itself, which lets
// validateNewElement use it as a trial run.
ElementRecord TimelineTransaction::recordFromDto(const ElementDto& e) {
  if (e.structure() == ElementStructure::gap && (!e.parameters().empty() || e.inheritedAudioGain())) {
    throw ArgumentFailure("gap has no parameter source");
  }
  std::optional<StorylineHandle> container;
  if (const auto& id = e.containerStorylineId()) {
    const StorylineHandle* found = working_.storylineIds.find(id->value());
    if (!found) throw StateFailure("unknown container Storyline");
    container = *found;
  }
  std::optional<ElementHandle> selected;
  if (const auto& id = e.selectedChildId()) selected = liveElement(*id);
  // Import refuses the same record: a saved timeline must open again.
  if (!container && e.containerViewMode() != ContainerViewMode::followDefinition) {
    detail::throwModel(Code::invalidContainer,
                       "non-container " + e.id().value() + " cannot have a fixed definition view");
  }
  // Ticks come before the retime map because retimeFromDto needs the converted duration. An
  // element without retime segments gets a null map.
  const detail::ElementTicks ticks = detail::elementTicksOf(e);
  // Two conditions must hold together for sourceExtendable: the element is content, and it has no
  // mediaRange. A gap with the flag fails, and so does content with a finite range.
  if (e.sourceExtendable() && (e.structure() != ElementStructure::content || e.mediaRange())) {
    detail::throwModel(Code::invalidDuration, "only content without finite mediaRange can declare sourceExtendable");
  }
  RetimeMap retime = e.retimeSegments().empty() ? nullptr : detail::retimeFromDto(e, ticks.duration);
  return detail::elementRecordOf(e, ticks, std::move(retime), container, selected);
}

// Builds the record and throws it away, so a bad payload fails before a caller starts editing.
// Rules that depend on the target storyline, such as the offset domain and the definition cycle,
// are left to insertRecordStep.
void TimelineTransaction::validateNewElement(const ElementDto& payload) {
  if (liveElement(payload.id())) {
    detail::throwModel(Code::duplicateElementId, "duplicate element " + payload.id().value());
  }
  (void)recordFromDto(payload);
}

// Returns the stored interval tree, or builds one from the rope when the storyline has members but
// no tree yet. An empty storyline yields the null tree. The built tree is not stored here; the
// caller puts it into the record after its own change.
SyncIntervalTree TimelineTransaction::syncTreeOf(const StorylineRecord& s) {
  if (s.syncIntervals() || !s.root()) return s.syncIntervals();
  std::vector<SyncIntervalEntry> entries;
  for (const ElementHandle h : rope().handles(s.root())) entries.push_back(intervalOf(h, element(h)));
  // Rope order is member order, not time order, so the entries are sorted by compareSyncEntries
  // before the tree is built from them.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return detail::compareSyncEntries(a, b) < 0; });
  return SyncIntervalNode::build(entries);
}

// ---- Insert -----------------------------------------------------------------------------------

ElementHandle TimelineTransaction::insertPayload(const ElementDto& payload, std::int64_t index, StorylineHandle s) {
  return insertPayloadStep(payload, index, s);
}

// The member count is one past the last index, so with three members the new one goes in at index
// 3.
ElementHandle TimelineTransaction::append(const ElementDto& payload, StorylineHandle s) {
  ensureOpen();
  return insertPayloadStep(payload, memberCount(s), s);
}

ElementHandle TimelineTransaction::insertPayloadStep(const ElementDto& payload, std::int64_t index, StorylineHandle s) {
  ensureOpen();
  if (liveElement(payload.id())) {
    detail::throwModel(Code::duplicateElementId, "duplicate element " + payload.id().value());
  }
  return insertRecordStep(recordFromDto(payload), index, s);
}

// Inserts a finished record in three places that must agree: the id table, the ownership tour and
// the storyline's rope, plus the interval tree for a parallel storyline. The offset and cycle
// checks come before the arena allocation, so a record they refuse gets no handle and no id entry.
ElementHandle TimelineTransaction::insertRecordStep(const ElementRecord& record, std::int64_t index,
                                                    StorylineHandle s) {
  const StorylineRecord target = storyline(s);
  if (record.parallelOffset() != 0 && !offsetDomain(target.timeDomain())) {
    detail::throwModel(Code::invalidContainer, "parallelOffset is only valid in an offset time domain");
  }
  const ElementHandle token = destinationEulerToken(s, index);
  const std::optional<AttachState> state = definitionInstanceAttachState(record, true);
  if (state) {
    // A container inside its own definition would own itself.
    const RopeEditor& tour = ownership().rope();
    // Tour positions turn nesting into an interval test. If the definition enters at 10 and exits
    // at 40, a target storyline entering at 22 lies inside it and is refused, while one entering
    // at 50 passes. The target being the definition itself needs the separate equality test, since
    // the comparison is strict.
    const std::int64_t at = tour.locate(storylineEnterToken(s)).index;
    const std::int64_t enter = tour.locate(storylineEnterToken(state->definition)).index;
    const std::int64_t exit = tour.locate(storylineExitToken(state->definition)).index;
    if (state->definition == s || (enter < at && at < exit)) {
      detail::throwModel(Code::structuralCycle, "container would lie inside its own definition");
    }
  }

  const ElementHandle handle = arena_->allocate(record).second;
  working_.elementIds.setInPlace(record.id().value(), handle, owner_);
  // The tree is updated from the snapshot taken before the rope changes. Were the root extended
  // first, a tree built on demand by syncTreeOf would already hold the new member, and the insert
  // would add it a second time.
  if (target.timeDomain() == TimeDomain::parallel) {
    putStoryline(s, target.withSyncIntervals(SyncIntervalNode::insert(syncTreeOf(target), intervalOf(handle, record))));
  }
  attachDefinitionInstance(record, handle, state);
  const std::array<ElementHandle, 1> handles{handle};
  // The weight depends on the storyline as well as the duration, because serial ropes measure time
  // by their weights and other domains do not.
  const std::array<std::int64_t, 1> weights{ropeWeight(storyline(s), record.duration())};
  const RopeRoot page = rope().build(handles, weights);
  insertIntoTour(token, handle);
  // The new handle enters the tour first, so the definition has a container to move under when
  // this instance becomes its owner.
  if (state && state->attachAsOwner) ownership().moveStorylineUnderContainer(handle, state->definition);
  insertRoot(s, index, page);
  return handle;
}

// ---- Splice -----------------------------------------------------------------------------------

void TimelineTransaction::splice(std::int64_t count, StorylineHandle destination, std::int64_t destinationIndex,
                                 StorylineHandle source, std::int64_t sourceIndex) {
  spliceStep(count, destination, destinationIndex, source, sourceIndex);
}

// Moves a run of members within one storyline or between two compatible ones. destinationIndex
// counts positions before the run is taken out. Rope and ownership tour are changed separately and
// must end in the same order.
void TimelineTransaction::spliceStep(std::int64_t count, StorylineHandle destination, std::int64_t destinationIndex,
                                     StorylineHandle source, std::int64_t sourceIndex) {
  ensureOpen();
  if (count < 0) throw RangeFailure("count", "Value not in range", count);
  if (count == 0) return;
  const StorylineRecord& from = storyline(source);
  const StorylineRecord& to = storyline(destination);
  if (from.alternativeSelections().has_value() != to.alternativeSelections().has_value() ||
      (from.timeDomain() == TimeDomain::serial) != (to.timeDomain() == TimeDomain::serial)) {
    // Serial members carry their durations as rope weights and may carry transitions; the other
    // domains carry neither, so such a move needs explicit edits.
    if ((from.timeDomain() == TimeDomain::parallel) == (to.timeDomain() == TimeDomain::parallel)) {
      throw StateFailure("serial and selection Storylines require explicit membership edits");
    }
  }
  if ((from.timeDomain() == TimeDomain::parallel) != (to.timeDomain() == TimeDomain::parallel)) {
    throw StateFailure("serial and synchronized Storylines require explicit membership edits");
  }
  const bool same = source == destination;
  if (!same && from.timeDomain() == TimeDomain::parallel) {
    throw StateFailure("cross-definition parallel moves require moveParallelMember");
  }
  // A destination from the start of the run to just past its end changes nothing: for three
  // members from index 2, destinations 2 to 5 all leave the order as it is.
  if (same && sourceIndex <= destinationIndex && destinationIndex <= sourceIndex + count) return;

  const RopeRoot sourceRoot = from.root();
  requireMemberIndex(sourceRoot, sourceIndex, "sourceIndex");
  // Checks the last member of the run: four members from index 3 need index 6 to exist. The
  // addition goes through timelineAdd, and the plain sums further down rely on this check having
  // passed.
  requireMemberIndex(sourceRoot, detail::timelineAdd(sourceIndex, count - 1), "count");
  const ElementHandle first = rope().elementAt(sourceRoot, sourceIndex);
  const ElementHandle last = rope().elementAt(sourceRoot, sourceIndex + count - 1);
  // The tour position is taken while destinationIndex still refers to the unchanged member order;
  // both branches use it at the end.
  const ElementHandle token = destinationEulerToken(destination, destinationIndex);
  const std::int64_t countBefore = sourceRoot->count();
  // Everything that can forbid leaving the source or entering the destination is tested here for
  // the whole run, before the first boundary is cleared.
  if (!same) {
    validateConnectionScopeTransferBoundaries(connectionsInOwnershipRangeForScope(first, last, source), destination);
    const StorylineRecord fromRecord = storyline(source);
    // Two different storylines get this far only if neither is parallel, so in practice a nonzero
    // offset survives the move just into a synchronizedSelection.
    const bool offsets =
        to.timeDomain() == TimeDomain::parallel || to.timeDomain() == TimeDomain::synchronizedSelection;
    for (std::int64_t i = sourceIndex; i < sourceIndex + count; ++i) {
      const ElementHandle member = rope().elementAt(sourceRoot, i);
      validateNotSelectedChild(member, fromRecord);
      validateNoDefinitionCycle(member, destination);
      if (!offsets && element(member).parallelOffset() != 0) {
        detail::throwModel(Code::invalidContainer, "parallelOffset is only valid in an offset time domain");
      }
    }
  }

  // Three junctions cease to exist: the two at the ends of the run and the one where it lands.
  // They are cleared while the indexes still match the old order, and the root is then read again
  // instead of using sourceRoot.
  clearBoundaryAt(source, sourceIndex);
  clearBoundaryAt(source, sourceIndex + count);
  clearBoundaryAt(destination, destinationIndex);
  auto [left, rest] = rope().split(storyline(source).root(), sourceIndex);
  auto [run, remainder] = rope().split(rest, count);
  const RopeRoot cut = rope().concat(left, remainder);
  if (!same) {
    setRoot(source, cut);
    auto [before, after] = rope().split(storyline(destination).root(), destinationIndex);
    setRoot(destination, rope().concat(rope().concat(before, run), after));
    ownership().moveElementRangeBefore(token, first, last);
    return;
  }
  // Taking out the run shifts later positions down by count. Moving B C out of A B C D E to
  // destination 4 leaves A D E and an adjusted index of 2, which gives A D B C E.
  const std::int64_t adjusted = destinationIndex > sourceIndex ? destinationIndex - count : destinationIndex;
  const std::int64_t restCount = cut ? cut->count() : 0;
  if (adjusted < 0 || adjusted > restCount) {
    throw RangeFailure(fmt::format("Invalid value: Not in inclusive range 0..{}: {}", countBefore, destinationIndex),
                       "destinationIndex", 0, countBefore);
  }
  auto [before, after] = rope().split(cut, adjusted);
  setRoot(source, rope().concat(rope().concat(before, run), after));
  ownership().moveElementRangeBefore(token, first, last);
}

// ---- Erase ------------------------------------------------------------------------------------

void TimelineTransaction::erase(std::int64_t index, StorylineHandle s) {
  ensureOpen();
  const StorylineRecord record = storyline(s);
  requireMemberIndex(record.root(), index, "index");
  const ElementHandle member = rope().elementAt(record.root(), index);
  // A container whose choice would vanish could not be saved and opened again.
  validateNotSelectedChild(member, record);
  // The interval is removed while the record still has the values it was entered with, and the
  // remaining tree is validated before it is stored.
  if (record.timeDomain() == TimeDomain::parallel) {
    const SyncIntervalTree tree = SyncIntervalNode::remove(syncTreeOf(record), intervalOf(member, element(member)));
    validateSynchronizedDefinitionRange(record, tree);
    putStoryline(s, record.withSyncIntervals(tree));
  }
  detachDefinitionInstance(member);
  // A member touches two boundaries, its own index and the next: erasing member 2 clears
  // boundaries 2 and 3. Both go before the split, while the numbering still holds.
  clearBoundaryAt(s, index);
  clearBoundaryAt(s, index + 1);
  auto [left, rest] = rope().split(storyline(s).root(), index);
  auto [piece, remainder] = rope().split(rest, 1);
  rope().detachRoot(piece);
  setRoot(s, rope().concat(left, remainder));
  ownership().removeElementRange(member, member);
}

void TimelineTransaction::eraseConnected(const ConnectionId& id) {
  runAtomically([&] {
    const ConnectionRecord* found = connection(id);
    if (!found || !ownership().elementIntervalIfAttached(found->target())) {
      throw StateFailure("unknown or detached connection " + id.value());
    }
    // Copied by value because the anchor is still needed after removeConnectionRecord has dropped
    // the stored record.
    const ConnectionRecord c = *found;
    detachDefinitionInstance(c.target());
    ownership().removeElementRange(c.target(), c.target());
    removeConnectionRecord(c, true);
    refreshConnectionReach(c.anchor());
  });
}

// ---- Insert at a time -------------------------------------------------------------------------

ElementHandle TimelineTransaction::insertEditAtTime(const ElementDto& payload, const ElementId& splitFragmentId,
                                                    const RationalTime& time, const ElementId& gapId,
                                                    StorylineHandle s) {
  ensureOpen();
  // The payload is checked first because preparing the boundary may already insert a gap or split
  // a member.
  validateNewElement(payload);
  return deferContainerSpanPropagation([&] {
    // Starting the set with the payload's id lets the check of the gap or fragment id take it into
    // account.
    std::unordered_set<std::string> used{payload.id().value()};
    const std::int64_t position = detail::exactTicks(time);
    const std::int64_t index = prepareInsertionBoundaryAtTime(gapId, position, used, splitFragmentId, s);
    return insertPayloadStep(payload, index, s);
  });
}

// Makes sure a member boundary exists at position and returns the index to insert at. Past the end
// it adds a gap, on an existing boundary it changes nothing, and inside a member it splits that
// member.
std::int64_t TimelineTransaction::prepareInsertionBoundaryAtTime(const ElementId& gapId, std::int64_t position,
                                                                 std::unordered_set<std::string>& used,
                                                                 const ElementId& splitFragmentId, StorylineHandle s) {
  const StorylineRecord& record = storyline(s);
  if (record.timeDomain() != TimeDomain::serial) throw StateFailure("time insertion requires a serial Storyline");
  if (position < 0) throw RangeFailure("position", "must not be negative", position);
  const RopeRoot root = record.root();
  const std::int64_t span = root ? root->span() : 0;
  const std::int64_t count = root ? root->count() : 0;
  // With three members spanning 100 ticks and position 140, a gap of 40 ticks goes in at index 3
  // and the payload follows at index 4. A position equal to the span needs no gap.
  if (position > span) {
    validateFragmentId(gapId, used);
    const std::int64_t gap = position - span;
    (void)insertPayloadStep(
        ElementDto(gapId, ElementStructure::gap, TimeRange(RationalTime::zero(), TimelineClock::fromTicks(gap)),
                   TimelineClock::fromTicks(gap)),
        count, s);
    return count + 1;
  }
  const RopeTimePoint point = rope().resolveTime(root, position);
  // No member at this time, or an offset of zero into one, means the boundary is already there.
  if (!point.handle || point.offset == 0) return point.index;
  detail::validateTimeSplitGeometry(point, &element(*point.handle), transitionAtBoundary(*point.handle));
  validateFragmentId(splitFragmentId, used);
  std::unordered_set<std::string> fresh;
  (void)bladeStep(point.offset, *point.handle, splitFragmentId, fresh);
  // The split leaves the left part at point.index, so the payload goes between the two parts:
  // cutting member 2 gives index 3.
  return point.index + 1;
}

}  // namespace velmor::timeline
