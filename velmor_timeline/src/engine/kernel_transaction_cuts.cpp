// Time editing that cuts or rewrites content: blades, playback warps, retime maps, parallel
// offsets, payload references, the connect edit and trims.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kernel_internal.hpp"
#include <velmor_base/wide_integer.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/engine/ownership_euler.hpp>
#include <velmor_timeline/engine/tick_conversion.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline {

namespace {

using Code = TimelineModelErrorCode;

[[nodiscard]] std::int64_t timelineSub(std::int64_t a, std::int64_t b) {
  return checked::sub_or_throw(a, b, throwTickOverflow);
}

[[nodiscard]] RationalTime cutTimeOf(std::int64_t ticks) { return TimelineClock::fromTicks(ticks); }

// Both edges are excluded so that each half keeps at least one tick: a clip of 10 ticks can be cut
// at 1 to 9, and a clip of one tick cannot be cut.
void requireInside(std::int64_t at, std::int64_t duration) {
  if (at <= 0 || at >= duration) {
    throw RangeFailure(fmt::format("Invalid value: Not in inclusive range 1..{}: {}", duration - 1, at), "at", 1,
                       duration - 1);
  }
}

void requireBladeableContainer(const ElementRecord& e) {
  if (!e.containerStoryline()) return;
  if (e.structure() != ElementStructure::container) throw StateFailure("definition instance must be a container");
  // bladeRecords splits a container without a map tick for tick, which holds only while its
  // duration equals its source duration.
  if (!e.retime() && e.duration() != e.sourceDuration()) {
    throw StateFailure("retimed container blade requires contextual affine source mapping");
  }
}

// A container's part shows at least one tick of its definition.
void requireContainerViews(const ElementRecord& left, const ElementRecord& fragment) {
  if (left.containerStoryline() && (left.sourceDuration() < 1 || fragment.sourceDuration() < 1)) {
    detail::throwModel(TimelineModelErrorCode::invalidDuration, "container view duration must be positive");
  }
}

void requireSegments(std::span<const RetimeSegmentDto> segments) {
  if (segments.empty()) throw ArgumentFailure("segments", "must not be empty", "[]");
}

// x of the element's old project time through the warp: the one new time that plays it.
[[nodiscard]] std::int64_t remapThroughWarp(const RetimeMapRecord& warp, std::int64_t x) {
  // The candidates form a set because neighbouring segments can share a boundary. If one segment
  // ends at x and the next begins there, both give the same new time and count once. Two different
  // times mean that x is played twice, none means that x was cut out, and both cases throw below.
  std::set<std::int64_t> candidates;
  std::int64_t start = 0;
  for (const RetimeSegmentRecord& segment : warp.segments()) {
    const std::int64_t s = segment.sourceStart();
    const std::int64_t d = segment.sourceDelta();
    const std::int64_t e = detail::timelineAdd(s, d);
    // The bounds are ordered first since a segment that plays backwards has its start above its
    // end.
    if (std::min(s, e) <= x && x <= std::max(s, e)) {
      // A freeze holds x for its whole duration and so has no single time to offer. It throws at
      // once, even if another segment also plays x.
      if (d == 0) detail::throwModel(Code::invalidConnectionPoint, "frozen playback has no unique connection point");
      const checked::i128 distance = checked::magnitude(static_cast<checked::i128>(x) - s);
      const checked::i128 span = checked::magnitude(static_cast<checked::i128>(d));
      // Scales the distance to project ticks and rounds to the nearest one, with halves going up.
      // For a source span of 4 played in 10 ticks and a distance of 1, it is (2 * 1 * 10 + 4) / 8
      // = 3, where the exact value is 2.5. The products are formed in 128 bits because they can
      // exceed 64.
      const checked::i128 offset = (2 * distance * segment.projectDuration() + span) / (2 * span);
      if (!checked::fits_int64(offset)) throwTickOverflow();
      candidates.insert(detail::timelineAdd(start, static_cast<std::int64_t>(offset)));
    }
    start = detail::timelineAdd(start, segment.projectDuration());
  }
  if (candidates.size() != 1) {
    detail::throwModel(Code::invalidConnectionPoint, "playback warp must retain a unique connection point");
  }
  return *candidates.begin();
}

}  // namespace

// ---- Blade ------------------------------------------------------------------------------------

void TimelineTransaction::validateFragmentId(const ElementId& id, std::unordered_set<std::string>& used) {
  // The set covers ids handed out earlier in the same operation, and liveElement covers those
  // already placed in the timeline. Either one makes the id a duplicate.
  if (!used.insert(id.value()).second || liveElement(id)) {
    detail::throwModel(Code::duplicateElementId, "duplicate element " + id.value());
  }
}

// Computes both halves without writing them, so that callers can check them before the first edit.
// The left half keeps the id of the old element, and the right half gets the fragment id.
std::pair<ElementRecord, ElementRecord> TimelineTransaction::bladeRecords(const ElementRecord& e, std::int64_t at,
                                                                          const ElementId& fragmentId) const {
  const bool container = e.containerStoryline().has_value();
  const std::optional<ContainerViewMode> fixed =
      container ? std::optional(ContainerViewMode::fixedRange) : std::nullopt;
  // The fragment starts as a full copy with its source range still open. Its gain envelope is
  // shifted by the cut, so the gain stays over the same content. A container has no media range of
  // its own, and both of its halves become fixed views.
  ElementRecord::Fields fragment{
      .id = fragmentId,
      .structure = e.structure(),
      .sourceStart = 0,
      .sourceDuration = 0,
      .duration = e.duration() - at,
      .enabled = e.enabled(),
      .parallelOffset = 0,
      .mediaStart = container ? std::nullopt : e.mediaStart(),
      .mediaDuration = container ? std::nullopt : e.mediaDuration(),
      .sourceExtendable = container ? false : e.sourceExtendable(),
      .payloadRef = e.payloadRef(),
      .containerStoryline = e.containerStoryline(),
      .containerViewMode = container ? ContainerViewMode::fixedRange : e.containerViewMode(),
      .selectedChild = e.selectedChild(),
      .name = e.name(),
      .parameters = e.parameters(),
      .inheritedAudioGain = e.inheritedAudioGain() ? e.inheritedAudioGain()->shifted(at) : nullptr,
  };
  // With a map, the source range of a half cannot be found by proportion, because rates and
  // directions may vary. The map is split instead, and each range is the envelope of its own part.
  if (e.retime()) {
    auto [leftMap, rightMap] = e.retime()->splitAt(at);
    const RetimeEnvelope left = detail::retimeEnvelope(*leftMap);
    const RetimeEnvelope right = detail::retimeEnvelope(*rightMap);
    fragment.sourceStart = right.start;
    fragment.sourceDuration = right.duration;
    fragment.retime = rightMap;
    return {e.copyWith({.sourceStart = left.start,
                        .sourceDuration = left.duration,
                        .duration = at,
                        .retime = leftMap,
                        .containerViewMode = fixed}),
            ElementRecord(std::move(fragment))};
  }
  // Containers split one to one, other elements in proportion. A clip of 10 ticks playing 20
  // source ticks and cut at 3 splits its source at 6. The right half takes the remainder, 14, so
  // the two source parts add up to the old range however the split was rounded.
  const std::int64_t split = container ? at : roundedRetimeScale(at, e.sourceDuration(), e.duration());
  fragment.sourceStart = detail::timelineAdd(e.sourceStart(), split);
  fragment.sourceDuration = container ? e.duration() - at : e.sourceDuration() - split;
  return {e.copyWith({.sourceDuration = split, .duration = at, .containerViewMode = fixed}),
          ElementRecord(std::move(fragment))};
}

// Rebuilds a transition around its new neighbours with the values that were in force before the
// cut. cut is measured from the transition's own boundary, so it is negative when the cut lies in
// front of that boundary.
TransitionBoundaryArgs TimelineTransaction::transitionArgsAfterBlade(const TransitionRecord& t, StorylineHandle s,
                                                                     std::int64_t cut,
                                                                     std::optional<ElementHandle> left,
                                                                     std::optional<ElementHandle> right) const {
  std::vector<TransitionEffectWindowDto> windows;
  if (const TransitionEffectWindowMap kept = t.effectWindows()) {
    // For a transition from -5 to 5, a cut at 3 lies inside and the window is written out. A cut
    // at 8 lies outside, and the list stays empty.
    windows = detail::effectWindowsDto(kept);
  } else if (t.startOffset() < cut && cut < detail::timelineAdd(t.startOffset(), t.duration())) {
    // A cut inside the covered span keeps the window the transition had implicitly.
    windows.emplace_back(cutTimeOf(t.startOffset()), cutTimeOf(t.duration()));
  }
  return TransitionBoundaryArgs{
      .id = t.id(),
      .storyline = s,
      .left = left,
      .right = right,
      .duration = cutTimeOf(t.duration()),
      .startOffset = cutTimeOf(t.startOffset()),
      .timing = t.timing(),
      .effectDuration = cutTimeOf(t.effectiveEffectDuration()),
      .phaseSegments = detail::phaseSegmentsDto(t.phaseMap()),
      .effectWindows = std::move(windows),
      .overlapReduction = cutTimeOf(t.effectiveOverlapReduction()),
      .payloadRef = t.effectivePayload() ? std::optional(*t.effectivePayload()) : std::nullopt,
  };
}

void TimelineTransaction::moveAnchoredConnections(ElementHandle e, ElementHandle fragment, std::int64_t at,
                                                  std::optional<ElementHandle> skipTarget) {
  const AnchorConnectionIndex* index = working_.anchorIndexes.find(e.packedKey());
  if (!index) return;
  // The connections are copied first because replaceConnectionRecord changes the index that is
  // being read.
  std::vector<ConnectionRecord> moving;
  for (const ConnectionRecord& c : *index) {
    // A point exactly on the cut goes to the fragment. With a cut at 40, a point at 55 becomes 15
    // on the fragment, one at 40 becomes 0, and one at 39 stays where it is.
    if (c.anchorTime() >= at && c.target() != skipTarget) moving.push_back(c);
  }
  for (const ConnectionRecord& c : moving) {
    // The tour and the connection record both say what an element hangs from, so they are changed
    // as a pair.
    ownership().moveElementUnderAnchor(fragment, c.target());
    replaceConnectionRecord(c, ConnectionRecord(c.id(), fragment, c.target(), c.anchorTime() - at, c.targetTime()));
  }
}

ElementHandle TimelineTransaction::blade(const RationalTime& at, ElementHandle element, const ElementId& fragmentId) {
  std::unordered_set<std::string> used;
  return bladeStep(detail::exactTicks(at), element, fragmentId, used);
}

// Cuts a member of a serial storyline in two. The transitions on either side are read first, taken
// off while the members change and then put back around the halves. The work runs atomically, so a
// failure at any point leaves the element whole.
ElementHandle TimelineTransaction::bladeStep(std::int64_t at, ElementHandle h, const ElementId& fragmentId,
                                             std::unordered_set<std::string>& used) {
  return runAtomically([&] {
    validateFragmentId(fragmentId, used);
    const ElementRecord e = element(h);
    requireInside(at, e.duration());
    requireBladeableContainer(e);
    const RopeMemberLocation location = locateMember(h);
    // Other domains keep no rope durations and place members by offset.
    if (location.storylinePacked < 0 ||
        storyline(detail::storylineOfLocation(location)).timeDomain() != TimeDomain::serial) {
      throw StateFailure("blade currently requires a serial member");
    }
    const StorylineHandle s = detail::storylineOfLocation(location);
    const std::int64_t p = location.index;
    const RopeRoot root = storyline(s).root();
    const std::optional<TransitionRecord> leading = transitionAtBoundary(h);
    // The trailing transition is kept at the next member's boundary, or at the end of the
    // storyline if there is no next member.
    const std::optional<TransitionRecord> trailing =
        p + 1 < root->count() ? transitionAtBoundary(rope().elementAt(root, p + 1)) : transitionAtEnd(h);
    auto [left, fragmentRecord] = bladeRecords(e, at, fragmentId);
    requireContainerViews(left, fragmentRecord);
    // Read before the connections move, since moving all of them to the fragment could leave the
    // left half without an index entry.
    const bool anchored = working_.anchorIndexes.find(h.packedKey()) != nullptr;

    // The storyline first gets shorter and then regains its length. Deferring keeps the shorter
    // span in between from reaching the containers.
    return deferContainerSpanPropagation([&] {
      // Both boundaries are cleared while p + 1 still names the place behind the old element.
      // After the insert, that position belongs to the fragment.
      clearBoundaryAt(s, p);
      clearBoundaryAt(s, p + 1);
      writeElement(h, left);
      // The rope must show the shorter left half before the fragment goes in behind it. A clip of
      // 100 cut at 40 becomes 40, and the inserted 60 brings the span back to 100.
      setRoot(s, rope().updateDuration(storyline(s).root(), p, at));
      const ElementHandle fragment = insertRecordStep(fragmentRecord, p + 1, s);
      moveAnchoredConnections(h, fragment, at);
      if (anchored) {
        refreshConnectionReach(h);
        refreshConnectionReach(fragment);
      }
      // The cut lies at ticks behind the leading boundary, and the element on its right keeps its
      // handle.
      if (leading) setTransitionBoundary(transitionArgsAfterBlade(*leading, s, at, leading->left(), h));
      if (trailing) {
        // Seen from the trailing boundary the cut lies in front, so its offset is negative: 40 -
        // 100 = -60. The fragment is now the element on the left of this boundary.
        setTransitionBoundary(transitionArgsAfterBlade(*trailing, s, at - e.duration(), fragment, trailing->right()));
      }
      return fragment;
    });
  });
}

// Finds the place directly behind target in its connection order, so that the right half of a cut
// can follow the left one. If target is the last entry, the boundary names no neighbours.
ConnectionOrderBoundary TimelineTransaction::connectionBoundaryAfter(ElementHandle target) {
  const ConnectionOrderLocation at = connectionOrderLocation(target);
  // Each storyline has two orders, and the key folds the slot and the side into one number: slot 3
  // gives 6 for above and 7 for the other side.
  const std::int64_t key =
      static_cast<std::int64_t>(at.storyline.slot()) * 2 + (at.side == ConnectionSide::above ? 0 : 1);
  const RopeRoot root = connectionOrderRoot(key);
  if (at.index + 1 >= root->count()) return ConnectionOrderBoundary{std::nullopt, std::nullopt, 1};
  return ConnectionOrderBoundary{target, connectionOrder().elementAt(root, at.index + 1), 0};
}

// Cuts a connected element, which sits in no rope, and hangs the right half on an anchor and a
// connection of its own. The checks come first; from the allocation on, the edits depend on the
// atomic step to be taken back if one fails.
ElementHandle TimelineTransaction::bladeConnected(const RationalTime& at, const ConnectionId& connectionId,
                                                  ElementHandle rightAnchor, const RationalTime& rightAnchorTime,
                                                  const ConnectionId& newConnection, const ElementId& fragmentId) {
  return runAtomically([&] {
    std::unordered_set<std::string> used;
    validateFragmentId(fragmentId, used);
    if (connection(newConnection)) {
      detail::throwModel(Code::duplicateConnectionId, "duplicate connection " + newConnection.value());
    }
    const ConnectionRecord own = requireConnection(connectionId);
    const ElementHandle h = own.target();
    const ElementRecord e = element(h);
    const std::int64_t cut = detail::exactTicks(at);
    requireInside(cut, e.duration());
    // The old connection stays with the left half, so its point must lie in front of the cut.
    if (own.targetTime() >= cut) {
      detail::throwModel(Code::invalidConnectionPoint,
                         "the retained left connection point must lie inside the left half");
    }
    if (contextStorylineOf(h) != contextStorylineOf(rightAnchor)) {
      throw StateFailure("connected blade halves must remain in one Storyline scope");
    }
    const std::int64_t b = detail::exactTicks(rightAnchorTime);
    if (b < 0 || b > element(rightAnchor).duration()) {
      detail::throwModel(Code::invalidConnectionPoint, "right connection point is outside an endpoint");
    }
    // The right half must begin exactly where the cut is, or its content would jump. With the
    // element starting at 100 and a cut at 30, the point is 130, so an anchor starting at 120
    // needs a right anchor time of 10.
    if (detail::timelineAdd(absoluteStart(rightAnchor), b) != detail::timelineAdd(absoluteStart(h), cut)) {
      throw StateFailure("right connection does not preserve the through edit");
    }
    // The right part would come to hang below itself.
    if (ownership().isAncestor(h, rightAnchor)) {
      detail::throwModel(Code::structuralCycle, "connection would create an ownership cycle");
    }
    requireBladeableContainer(e);
    auto [left, fragmentRecord] = bladeRecords(e, cut, fragmentId);
    requireContainerViews(left, fragmentRecord);
    // The place and the side are taken from the old connection before the new one changes the
    // order.
    const ConnectionOrderBoundary boundary = connectionBoundaryAfter(h);
    const ConnectionSide side = connectionOrderLocation(h).side;

    // There is no rope insert for a connected element, so the id, the definition instance and the
    // place in the tour are each registered here by hand.
    const ElementHandle fragment = arena_->allocate(fragmentRecord).second;
    working_.elementIds.setInPlace(fragmentId.value(), fragment, owner_);
    attachDefinitionInstance(fragmentRecord, fragment);
    // Placing the fragment in front of the anchor's exit token makes it the last thing below that
    // anchor.
    ownership().insertElementBefore(elementExitToken(rightAnchor), fragment);
    writeElement(h, left);
    // The target time is 0 because the right half is held at its very first tick, the one that
    // meets the through edit.
    insertConnectionRecord(ConnectionRecord(newConnection, rightAnchor, fragment, b, 0), boundary, side);
    // The fragment's own connection is skipped so that the fragment cannot be made its own anchor.
    moveAnchoredConnections(h, fragment, cut, fragment);
    refreshConnectionReach(h);
    refreshConnectionReach(fragment);
    // The left half is shorter than the old element, so the anchor that carries it needs its reach
    // refreshed as well.
    refreshConnectionReach(own.anchor());
    return fragment;
  });
}

// ---- Retime -----------------------------------------------------------------------------------

void TimelineTransaction::writeContainerRetimeRecord(ElementHandle h, const ElementRecord& old, ElementRecord next) {
  if (!next.containerStoryline()) throw StateFailure("container retime writes require a container record");
  // A view holds at least one tick of its definition, however the map plays it.
  if (next.sourceDuration() < 1) detail::throwModel(Code::invalidDuration, "container view duration must be positive");
  // Angles of a synchronized selection share one time axis: their containers play at the rate 1.
  if (storyline(*next.containerStoryline()).timeDomain() == TimeDomain::synchronizedSelection &&
      next.sourceDuration() != next.duration()) {
    detail::throwModel(Code::invalidSelection,
                       next.id().value() + " selected child does not cover its synchronized range");
  }
  // Lowering for the old map and raising for the new one keeps the count right in all four cases;
  // replacing one map with another leaves it unchanged.
  if (old.retime()) --working_.retimedContainerCount;
  if (next.retime()) ++working_.retimedContainerCount;
  writeElement(h, std::move(next));
}

// Lays a new warp over the way the element plays now. The source times of the warp are the
// element's current project times, so each warp segment is traced through the existing map to
// reach real source times. Connection points are carried through the same warp, and the duration
// becomes that of the composed map.
void TimelineTransaction::retimePlayback(ElementHandle h, std::span<const RetimeSegmentDto> warpSegments) {
  runAtomically([&] {
    const ElementRecord e = element(h);
    const RetimeMap warp = detail::retimeMapFromSegments(warpSegments);
    std::vector<RetimeSegmentRecord> segments;
    for (const RetimeSegmentRecord& w : warp->segments()) {
      const std::int64_t s = w.sourceStart();
      const std::int64_t end = detail::timelineAdd(s, w.sourceDelta());
      // The bounds are ordered because a warp segment may play backwards. Both ends may touch 0
      // and the old duration but not pass them.
      if (std::min(s, end) < 0 || std::max(s, end) > e.duration()) {
        throw RangeFailure("playback warp leaves the previous clip range");
      }
      // One warp segment can give several pieces when it crosses boundaries of the map the element
      // already has.
      for (const RetimeSegmentRecord& piece : composeBreakApartRetime(e, s, end, w.projectDuration())) {
        segments.push_back(piece);
      }
    }
    const RetimeMap map = RetimeMapRecord::create(std::move(segments));
    const RetimeEnvelope envelope = detail::retimeEnvelope(*map);
    const bool container = e.containerStoryline().has_value();
    const ElementRecord next =
        e.copyWith({.sourceStart = envelope.start,
                    .sourceDuration = envelope.duration,
                    .duration = map->projectDuration(),
                    .retime = map,
                    .containerViewMode = container ? std::optional(ContainerViewMode::fixedRange) : std::nullopt,
                    .inheritedAudioGain = e.inheritedAudioGain() ? e.inheritedAudioGain()->remapped(warp) : nullptr});
    // The new record is checked against the media, the definition's range and the neighbouring
    // transitions before anything is written.
    validateRecordWithinMedia(next, e);
    if (container) validateContainerView(e, envelope.start, envelope.duration);
    validateAdjacentTransitionsForRecord(h, next);

    std::vector<ConnectionRecord> anchored;
    if (const AnchorConnectionIndex* index = working_.anchorIndexes.find(h.packedKey())) {
      for (const ConnectionRecord& c : *index) anchored.push_back(c);
    }
    for (const ConnectionRecord& c : anchored) {
      // At double speed, with 100 old ticks played in 50, a point at 60 moves to 30. A point that
      // the warp drops, freezes or plays twice throws, and the atomic step then takes back the
      // points already moved.
      replaceConnectionRecord(c, c.copyWith({.anchorTime = remapThroughWarp(*warp, c.anchorTime())}));
    }
    const ConnectionRecord* own = connectionOf(h);
    // Copied, because replacing the record may end the life of the one own points to, and the
    // anchor is still needed at the end.
    const std::optional<ConnectionRecord> connected = own ? std::optional(*own) : std::nullopt;
    if (connected) {
      replaceConnectionRecord(*connected,
                              connected->copyWith({.targetTime = remapThroughWarp(*warp, connected->targetTime())}));
    }
    // The points are already in new time when the duration changes. The new record goes along as
    // the replacement with which the transitions are to be judged.
    setDurationTicks(h, map->projectDuration(), e, {.allowExplicitRetimeRewrite = true, .transitionReplacement = next});
    if (container) {
      // This way also keeps the count of retimed containers, which a plain writeElement would
      // miss.
      writeContainerRetimeRecord(h, e, next);
    } else {
      writeElement(h, next);
    }
    if (!anchored.empty()) refreshConnectionReach(h);
    // The element's length or its place under the anchor may have changed, so the anchor's reach
    // is worked out again too.
    if (connected) refreshConnectionReach(connected->anchor());
  });
}

void TimelineTransaction::setRetimeMap(ElementHandle h, std::span<const RetimeSegmentDto> segments) {
  ensureOpen();
  const ElementRecord e = element(h);
  if (e.containerStoryline()) throw StateFailure("container retime requires contextual instance mapping");
  requireSegments(segments);
  const std::optional<TimeRange> media =
      e.mediaStart() ? std::optional(TimeRange(cutTimeOf(*e.mediaStart()), cutTimeOf(*e.mediaDuration())))
                     : std::nullopt;
  // The segments are converted together with the element's present source range, media range and
  // duration. The duration is not changed by this method, unlike in setContainerRetimeMap, where
  // it follows the map.
  const ElementDto form(e.id(), e.structure(), TimeRange(cutTimeOf(e.sourceStart()), cutTimeOf(e.sourceDuration())),
                        cutTimeOf(e.duration()),
                        {.retimeSegments = std::vector<RetimeSegmentDto>(segments.begin(), segments.end()),
                         .mediaRange = media,
                         .sourceExtendable = e.sourceExtendable()});
  const ElementRecord next = e.copyWith({.retime = detail::retimeFromDto(form, e.duration())});
  validateAdjacentTransitionsForRecord(h, next);
  writeElement(h, next);
}

void TimelineTransaction::setContainerRetimeMap(ElementHandle h, std::span<const RetimeSegmentDto> segments) {
  ensureOpen();
  const ElementRecord r = element(h);
  if (!r.containerStoryline()) throw StateFailure("element is not a container");
  requireSegments(segments);
  const RetimeMap map = detail::retimeMapFromSegments(segments);
  // The part of the definition that the container shows is derived from the map, and it must pass
  // the same range check as a plain view before the first write.
  const RetimeEnvelope envelope = detail::retimeEnvelope(*map);
  validateContainerView(r, envelope.start, envelope.duration);
  const ElementRecord next = r.copyWith({.sourceStart = envelope.start,
                                         .sourceDuration = envelope.duration,
                                         .duration = map->projectDuration(),
                                         .retime = map,
                                         .containerViewMode = ContainerViewMode::fixedRange});
  setDurationTicks(h, map->projectDuration(), r, {.allowExplicitRetimeRewrite = true, .transitionReplacement = next});
  // r is still the record from before the edit, so the count of retimed containers is judged by
  // the old map even after setDurationTicks has run.
  writeContainerRetimeRecord(h, r, next);
}

// ---- Offsets and payloads ---------------------------------------------------------------------

void TimelineTransaction::setParallelOffset(ElementHandle h, const RationalTime& offset) {
  ensureOpen();
  const std::int64_t ticks = detail::exactTicks(offset);
  const ElementRecord e = element(h);
  // An unchanged offset returns before the domain is looked at, so giving a serial member the
  // offset it already has does not throw.
  if (ticks == e.parallelOffset()) return;
  RopeMemberLocation location;
  // A failed lookup and a location without a storyline both mean that the element is detached, and
  // both are reported with the same message.
  try {
    location = locateMember(h);
  } catch (const StateFailure&) {
    throw StateFailure("detached element has no synchronized definition");
  }
  if (location.storylinePacked < 0) throw StateFailure("detached element has no synchronized definition");
  const StorylineHandle s = detail::storylineOfLocation(location);
  const StorylineRecord record = storyline(s);
  const std::int64_t end = detail::timelineAdd(ticks, e.duration());
  if (record.timeDomain() == TimeDomain::parallel) {
    // The tree entry is found by its old bounds, so it has to be removed with them before the new
    // one goes in. A member of 30 ticks moving from offset 10 to 25 replaces the entry 10..40 with
    // 25..55.
    const SyncIntervalEntry before(h, e.parallelOffset(), detail::timelineAdd(e.parallelOffset(), e.duration()));
    const SyncIntervalTree tree = SyncIntervalNode::insert(SyncIntervalNode::remove(syncTreeOf(record), before),
                                                           SyncIntervalEntry(h, ticks, end));
    validateSynchronizedDefinitionRange(record, tree);
    putStoryline(s, record.withSyncIntervals(tree));
    writeElement(h, e.copyWith({.parallelOffset = ticks}));
    // Moving a member can change where the definition ends, so its containers are told even though
    // no duration changed.
    propagateContainerSpan(s);
    return;
  }
  if (!record.alternativeSelections()) throw StateFailure("parallelOffset is invalid in a serial Storyline");
  if (record.timeDomain() != TimeDomain::synchronizedSelection) {
    throw StateFailure("parallelOffset requires an offset time domain");
  }
  // Only containers that select this angle can lose their picture. An angle of 100 ticks moved to
  // offset 10 covers 10 to 110, so a container showing 5 to 50 would start uncovered and the edit
  // is refused. The check finishes before the write.
  if (const StorylineRecord::Instances* selecting = record.alternativeSelections()->find(h.packedKey())) {
    selecting->forEach([&](std::int64_t, const ElementHandle& c) {
      const ElementRecord& container = element(c);
      const std::int64_t viewEnd = detail::timelineAdd(container.sourceStart(), container.sourceDuration());
      if (container.sourceStart() < ticks || viewEnd > end) {
        detail::throwModel(Code::invalidSelection, "angle offset would stop covering " + container.id().value());
      }
    });
  }
  writeElement(h, e.copyWith({.parallelOffset = ticks}));
}

void TimelineTransaction::setPayloadRef(ElementHandle h, const PayloadRef& payload) {
  ensureOpen();
  writeElement(h, element(h).copyWith({.payloadRef = payload}));
}

ElementHandle TimelineTransaction::connectEdit(ElementHandle anchor, const RationalTime& anchorTime,
                                               const ConnectionId& id, const ElementDto& payload, ConnectionSide side,
                                               const RationalTime& targetTime) {
  return runAtomically([&] {
    validateNewElement(payload);
    if (connection(id)) detail::throwModel(Code::duplicateConnectionId, "duplicate connection " + id.value());
    const std::int64_t a = detail::exactTicks(anchorTime);
    const std::int64_t b = detail::exactTicks(targetTime);
    const std::int64_t d = detail::positiveTicks(payload.duration(), "element duration");
    // Both ends count as valid points. The target side is compared with the payload's duration
    // because the element does not exist yet.
    if (a < 0 || a > element(anchor).duration() || b < 0 || b > d) {
      detail::throwModel(Code::invalidConnectionPoint, "connection point is outside an endpoint");
    }
    return deferContainerSpanPropagation([&] {
      // The payload is first inserted at the end of the primary storyline so that link gets the
      // handle of a placed element. Deferring the spans over both steps keeps containers from
      // following the state in between.
      const ElementHandle target =
          insertPayloadStep(payload, memberCount(working_.primaryStoryline), working_.primaryStoryline);
      link(LinkArgs{.anchor = anchor,
                    .anchorTime = anchorTime,
                    .id = id,
                    .orderBoundary = ConnectionOrderBoundary{std::nullopt, std::nullopt, 1},
                    .side = side,
                    .target = target,
                    .targetTime = targetTime});
      return target;
    });
  });
}

// ---- Trims ------------------------------------------------------------------------------------

void TimelineTransaction::rippleTrim(ElementHandle h, const RationalTime& duration) { trimTrailingEdge(h, duration); }

// Changes the duration while the leading edge stays put, so neither the gain envelope nor the
// connection points need to shift.
void TimelineTransaction::trimTrailingEdge(ElementHandle h, const RationalTime& duration) {
  ensureOpen();
  const ElementRecord old = element(h);
  const std::int64_t ticks = detail::positiveTicks(duration, "duration");
  ElementRecord next = old;
  if (!old.retime()) {
    // Source time follows in proportion: a clip of 100 ticks playing 200 source ticks and trimmed
    // to 40 keeps 80 of them. The source start is unchanged.
    next = old.copyWith(
        {.sourceDuration = roundedRetimeScale(ticks, old.sourceDuration(), old.duration()), .duration = ticks});
  } else {
    // The false keeps the beginning of the map, where trimLeadingEdge passes true to keep its end.
    // Source start and length then come from what is left of the map.
    const RetimeMap map = old.retime()->trimmed(ticks, false);
    const RetimeEnvelope envelope = detail::retimeEnvelope(*map);
    next = old.copyWith(
        {.sourceStart = envelope.start, .sourceDuration = envelope.duration, .duration = ticks, .retime = map});
  }
  validateRecordWithinMedia(next, old);
  validateAdjacentTransitionsForRecord(h, next);
  setDurationTicks(
      h, ticks, old,
      {.allowContainer = false, .allowExplicitRetimeRewrite = old.retime() != nullptr, .transitionReplacement = next});
  writeElement(h, next);
}

void TimelineTransaction::rippleTrimStart(ElementHandle h, const RationalTime& duration) {
  ensureOpen();
  // On a connected element, the connection point has to move with the leading edge, and that is
  // done by trimConnectedStart.
  if (connectionOf(h)) throw StateFailure("use trimConnectedStart for a connected leading edge");
  runAtomically([&] { trimLeadingEdge(h, duration); });
}

void TimelineTransaction::trimLeadingEdge(ElementHandle h, const RationalTime& duration) {
  ensureOpen();
  const ElementRecord old = element(h);
  const std::int64_t ticks = detail::positiveTicks(duration, "duration");
  // Positive when the start moves later and the element gets shorter, negative when it grows at
  // the front. The gain, the connection points and the source start all move by this amount.
  const std::int64_t delta = timelineSub(old.duration(), ticks);
  const AudioGainEnvelope gain = old.inheritedAudioGain() ? old.inheritedAudioGain()->shifted(delta) : nullptr;
  // Clips connected to this one stay over the content they were placed on; a point in the cut part
  // moves to the new start.
  if (const AnchorConnectionIndex* anchored = working_.anchorIndexes.find(h.packedKey()); anchored && delta != 0) {
    std::vector<ConnectionRecord> moved;
    for (const ConnectionRecord& c : *anchored) moved.push_back(c);
    for (const ConnectionRecord& c : moved) {
      // With delta 20, a point at 50 moves to 30 and one at 10 is held at 0. Growing by 20 moves
      // the point at 10 to 30.
      const std::int64_t shifted = timelineSub(c.anchorTime(), delta);
      replaceConnectionRecord(c, c.copyWith({.anchorTime = shifted >= 0 ? shifted : 0}));
    }
    refreshConnectionReach(h);
  }
  if (old.containerStoryline()) {
    if (!old.retime()) {
      // The gain computed above is not passed on: setContainerView shifts the envelope itself by
      // the distance between the starts, which is the same delta.
      setContainerView(h, TimeRange(cutTimeOf(detail::timelineAdd(old.sourceStart(), delta)), duration));
      return;
    }
    const std::vector<RetimeSegmentDto> segments = detail::retimeSegmentsDto(old.retime()->trimmed(ticks, true));
    setContainerRetimeMap(h, segments);
    // setContainerRetimeMap leaves the envelope alone, so the shifted one is added afterwards, on
    // top of the record it has just written.
    if (gain) writeElement(h, element(h).copyWith({.inheritedAudioGain = gain}));
    return;
  }
  ElementRecord next = old;
  if (!old.retime()) {
    // The source start gains what the source length loses, so the source end stays fixed despite
    // the rounding. Removing 3 of 10 ticks from a clip with 20 source ticks moves the start by 6
    // and leaves 14.
    const std::int64_t s = roundedRetimeScale(delta, old.sourceDuration(), old.duration());
    next = old.copyWith({.sourceStart = detail::timelineAdd(old.sourceStart(), s),
                         .sourceDuration = timelineSub(old.sourceDuration(), s),
                         .duration = ticks,
                         .inheritedAudioGain = gain});
  } else {
    const RetimeMap map = old.retime()->trimmed(ticks, true);
    const RetimeEnvelope envelope = detail::retimeEnvelope(*map);
    next = old.copyWith({.sourceStart = envelope.start,
                         .sourceDuration = envelope.duration,
                         .duration = ticks,
                         .retime = map,
                         .inheritedAudioGain = gain});
  }
  validateRecordWithinMedia(next, old);
  validateAdjacentTransitionsForRecord(h, next);
  if (!old.retime()) validateConnectionPointsForDuration(h, ticks);
  // Holds back the containers' spans until the duration and the record agree.
  deferContainerSpanPropagation([&] {
    setDurationTicks(h, ticks, old,
                     {.allowExplicitRetimeRewrite = old.retime() != nullptr, .transitionReplacement = next});
    writeElement(h, next);
  });
}

// Trims the start of a connected element so that the content that remains keeps its place in time.
// While the connection point survives the cut, it is enough to lower the target time.
void TimelineTransaction::trimConnectedStart(ElementHandle h, const RationalTime& duration) {
  runAtomically([&] {
    const ConnectionRecord* found = connectionOf(h);
    if (!found) throw StateFailure("element is not connected");
    const ConnectionRecord c = *found;
    const std::int64_t ticks = detail::positiveTicks(duration, "duration");
    const std::int64_t delta = timelineSub(element(h).duration(), ticks);
    const std::int64_t shifted = timelineSub(c.targetTime(), delta);
    const std::int64_t targetTime = shifted >= 0 ? shifted : 0;
    // If the cut passes the point, the target time stops at 0 and the anchor time moves on by the
    // excess. With target time 10, anchor time 40 and 25 ticks cut, shifted is -15 and the anchor
    // time becomes 55. The start was at 40 - 10 = 30 and is now 55, which is 25 later, as it
    // should be.
    const std::int64_t anchorTime = shifted >= 0 ? c.anchorTime() : timelineSub(c.anchorTime(), shifted);
    validateConnectionAnchorPoint(c, c.anchor(), anchorTime);
    const auto place = [&] {
      // The connection is looked up again because the trim may have run before this and c is a
      // copy from the beginning.
      const ConnectionRecord current = *connectionOf(h);
      replaceConnectionRecord(current, current.copyWith({.anchorTime = anchorTime, .targetTime = targetTime}));
      refreshConnectionReach(c.anchor());
    };
    // The point must fit the clip at each step. Trimming 100 to 60 with a point at 90 has to bring
    // the point to 50 first, as 90 lies outside 60 ticks. Growing from 60 to 100 moves a point
    // from 50 to 90, which fits only after the clip has grown.
    if (delta >= 0) {
      place();
      trimLeadingEdge(h, duration);
    } else {
      trimLeadingEdge(h, duration);
      place();
    }
  });
}

void TimelineTransaction::trimContainerView(ElementHandle h, const RationalTime& duration) {
  ensureOpen();
  const ElementRecord r = element(h);
  const std::int64_t ticks = detail::positiveTicks(duration, "container view duration");
  if (!r.retime()) {
    // The start is passed unchanged, so setContainerView shifts the gain by 0 and only the
    // trailing edge moves.
    setContainerView(h, TimeRange(cutTimeOf(r.sourceStart()), duration));
    return;
  }
  // With a map, the end of the map is cut off instead, and the source range and the duration
  // follow from the part that remains.
  const std::vector<RetimeSegmentDto> segments = detail::retimeSegmentsDto(r.retime()->trimmed(ticks, false));
  setContainerRetimeMap(h, segments);
}

}  // namespace velmor::timeline
