// TimelineQuery: connections, transitions, source time and the sequence view.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kernel_internal.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/retime_map.hpp>

namespace velmor::timeline {

namespace {

using checked::i128;
using checked::saturate;

}  // namespace

// ---- Connections ------------------------------------------------------------------------------

std::optional<ConnectionRecord> TimelineQuery::connectionForTarget(ElementHandle target) const {
  // The target must be live as well as stored: a connection record can remain in the map for an
  // element that is not live, and it is hidden here.
  if (target.slot() < 0 || !isLive(target)) return std::nullopt;
  const ConnectionRecord* c = version_->roots().connectionsByTarget.find(target.packedKey());
  return c ? std::optional(*c) : std::nullopt;
}

// Reads the order from the rope and the records from connectionsByTarget. The two must agree: a
// handle in the order without a record means broken state and throws, rather than being skipped.
// An absent or empty order gives an empty list.
std::vector<ConnectionRecord> TimelineQuery::connectionsInSemanticOrder(StorylineHandle storyline,
                                                                        ConnectionSide side) const {
  std::vector<ConnectionRecord> records;
  // The 2LL makes the key arithmetic 64-bit. Even keys hold the above side and odd keys the below
  // side, which connectionOrderLocation relies on when it decodes them.
  const RopeRoot* root = version_->roots().connectionOrderRoots.find(storyline.slot() * 2LL + static_cast<int>(side));
  if (!root || !*root) return records;
  for (const ElementHandle target : connectionOrderRope_.handles(*root)) {
    const ConnectionRecord* c = version_->roots().connectionsByTarget.find(target.packedKey());
    if (!c) throw PreconditionFailure("connection order holds " + target.toString() + " without a connection");
    records.push_back(*c);
  }
  return records;
}

// Unlike connectionOrderBoundaryBefore, this treats a target without a place in the order as an
// ordinary answer: a missing connection, a failed locate and a negative storylinePacked all give
// nullopt.
std::optional<ConnectionOrderLocation> TimelineQuery::connectionOrderLocation(ElementHandle target) const {
  if (target.slot() < 0 || !version_->roots().connectionsByTarget.find(target.packedKey())) return std::nullopt;
  RopeMemberLocation at;
  try {
    at = connectionOrderRope_.locate(target);
  } catch (const StateFailure&) {
    return std::nullopt;
  }
  if (at.storylinePacked < 0) return std::nullopt;
  // In this rope the upper part of storylinePacked is the order key, not a storyline slot. Key 11
  // decodes to slot 5 and, being odd, to the below side. The handle is built with 1 as its second
  // number, since the key carries the slot and side alone.
  const std::int64_t key = at.storylinePacked >> 16;
  return ConnectionOrderLocation{StorylineHandle(static_cast<std::int32_t>(key / 2), 1),
                                 key % 2 == 0 ? ConnectionSide::above : ConnectionSide::below, at.index};
}

// Expects a target that has a place in the order; a detached one throws StateFailure. The first
// target has no neighbour before it and yields empty handles with -1, which also keeps index - 1
// from going below zero.
ConnectionOrderBoundary TimelineQuery::connectionOrderBoundaryBefore(ElementHandle target) const {
  const RopeMemberLocation at = connectionOrderRope_.locate(target);
  if (at.storylinePacked < 0) throw StateFailure("connection target has no semantic order");
  if (at.index == 0) return {std::nullopt, std::nullopt, -1};
  const RopeRoot root = connectionOrderRoot(at.storylinePacked);
  return {connectionOrderRope_.elementAt(root, at.index - 1), target, 0};
}

std::vector<ConnectionRecord> TimelineQuery::connectionsInElementSubtrees(
    std::span<const ElementHandle> elements, const std::function<bool(StorylineHandle)>& includeStoryline) const {
  std::vector<ElementHandle> owned;
  for (const ElementHandle e : elements) {
    // Elements without an owner are dropped before the subtree search, and if none remain the
    // search is skipped altogether.
    if (ownerOf(e)) owned.push_back(e);
  }
  std::vector<ConnectionRecord> records;
  if (owned.empty()) return records;
  for (const ElementHandle anchor : ownershipEditorFor().anchorsInElementSubtrees(owned)) {
    // An empty includeStoryline accepts every anchor. The filter looks at the storyline of the
    // anchor, not that of the connected target.
    if (includeStoryline && !includeStoryline(localContext(anchor).storyline)) continue;
    const AnchorConnectionIndex* index = version_->roots().anchorIndexes.find(anchor.packedKey());
    if (!index) continue;
    for (const ConnectionRecord& c : *index) {
      ++metrics_->relationVisits;
      records.push_back(c);
    }
  }
  return records;
}

// Turns the half-open member range [start, end) into its first and last elements, which are both
// inclusive for anchorsInElementRange; hence end - 1. An unknown or empty storyline has length 0,
// so it accepts only [0, 0) and throws RangeFailure for any other range.
std::vector<ElementHandle> TimelineQuery::connectionAnchorsInStorylineRange(StorylineHandle storyline,
                                                                            std::int64_t start,
                                                                            std::int64_t end) const {
  const StorylineRecord* record = containsStoryline(storyline) ? &requireStoryline(storyline) : nullptr;
  const std::int64_t length = record && record->root() ? record->root()->count() : 0;
  if (start < 0 || end < start || end > length) {
    throw RangeFailure("invalid member range [" + std::to_string(start) + ", " + std::to_string(end) + ")");
  }
  if (start == end) return {};
  // Here start is below end and end is at most length, so length is positive, which proves that
  // record and its root are not null.
  const ElementHandle first = storylineRope_.elementAt(record->root(), start);
  const ElementHandle last = storylineRope_.elementAt(record->root(), end - 1);
  return ownershipEditorFor().anchorsInElementRange(first, last);
}

// Applies the same range rules as connectionAnchorsInStorylineRange but asks the ownership editor
// for a count, so no list of anchors is built here.
std::int64_t TimelineQuery::connectionAnchorCountInStorylineRange(StorylineHandle storyline, std::int64_t start,
                                                                  std::int64_t end) const {
  const StorylineRecord* record = containsStoryline(storyline) ? &requireStoryline(storyline) : nullptr;
  const std::int64_t length = record && record->root() ? record->root()->count() : 0;
  if (start < 0 || end < start || end > length) {
    throw RangeFailure("invalid member range [" + std::to_string(start) + ", " + std::to_string(end) + ")");
  }
  if (start == end) return 0;
  const ElementHandle first = storylineRope_.elementAt(record->root(), start);
  const ElementHandle last = storylineRope_.elementAt(record->root(), end - 1);
  return ownershipEditorFor().anchorCountInElementRange(first, last);
}

namespace {

// Member starts in the rope's own sums, as locate adds them: a right child's base moves by its
// left sibling's span. out holds the entry of member start onwards, each written in place.
void collectMemberStarts(const RopePage& page, std::int64_t indexBase, std::int64_t spanBase, std::int64_t start,
                         std::int64_t end, RopeRangeEntry* out) {
  // Skips a subtree that lies wholly outside [start, end). Without this the walk would visit the
  // entire rope for a short range.
  if (indexBase >= end || indexBase + page.count() <= start) return;
  if (!page.isLeaf()) {
    const RopeBranch& branch = asBranch(page);
    collectMemberStarts(*branch.left(), indexBase, spanBase, start, end, out);
    collectMemberStarts(*branch.right(), indexBase + branch.left()->count(),
                        checked::add_or_throw(spanBase, branch.leftSpan(), throwTickOverflow), start, end, out);
    return;
  }
  const RopeLeaf& leaf = asLeaf(page);
  // first and last are positions within this leaf, cut to the part that the range covers.
  const std::int64_t last = std::min(end - indexBase, leaf.count());
  // The arrays are read through locals: a write to out cannot move them, so the loop need not
  // reload the leaf's fields after each one.
  const ElementHandle* handles = leaf.handles().data();
  const std::int64_t* starts = leaf.memberStarts().data();
  const std::int64_t first = std::max<std::int64_t>(start - indexBase, 0);
  // Converts the leaf position to a position in out. For the range [3, 6) and a left leaf of 4
  // members, the left leaf writes out[0]; the right leaf has indexBase 4 and begins at 4 + 0 - 3,
  // which is out[1].
  RopeRangeEntry* to = out + (indexBase + first - start);
  for (std::int64_t i = first; i < last; ++i, ++to) {
    *to = {handles[i], checked::add_or_throw(spanBase, starts[i], throwTickOverflow)};
  }
}

}  // namespace

std::vector<RopeRangeEntry> TimelineQuery::memberStartsInStorylineRange(StorylineHandle storyline, std::int64_t start,
                                                                        std::int64_t end) const {
  const StorylineRecord* record = containsStoryline(storyline) ? &requireStoryline(storyline) : nullptr;
  const std::int64_t length = record && record->root() ? record->root()->count() : 0;
  if (start < 0 || end < start || end > length) {
    throw RangeFailure("invalid member range [" + std::to_string(start) + ", " + std::to_string(end) + ")");
  }
  std::vector<RopeRangeEntry> out;
  if (start == end) return out;
  // The vector gets its full size first because collectMemberStarts writes through a raw pointer
  // and cannot grow it. The fill entry is a placeholder that the walk overwrites for each member
  // in the range.
  out.resize(static_cast<std::size_t>(end - start), RopeRangeEntry{ElementHandle(0, 0), 0});
  collectMemberStarts(*record->root(), 0, 0, start, end, out.data());
  // Members of an offset-domain storyline start at their own offsets.
  if (record->timeDomain() == TimeDomain::parallel || record->timeDomain() == TimeDomain::synchronizedSelection) {
    // Replaces the start that was summed from the rope, keeping the handle. In these two time
    // domains the members do not follow one another, so the running sum is not their position.
    for (RopeRangeEntry& entry : out) {
      entry.start = detail::readProjectionArena(version_->roots().elements, entry.handle).parallelOffset();
    }
  }
  return out;
}

bool TimelineQuery::hasConnectedClips(ElementHandle element) const {
  (void)this->element(element);
  // An element that is not live reports false even if an anchor index is still stored for it.
  if (!isLive(element)) return false;
  return version_->roots().anchorIndexes.find(element.packedKey()) != nullptr;
}

// Reduces a selection to the elements that are not nested inside another selected one. Nesting is
// read from the ownership tour, where the interval of a descendant lies within that of its
// ancestor. It is judged only among elements whose connections share a storyline, and the result
// keeps the order of the input.
std::vector<ElementHandle> TimelineQuery::connectionMovementRoots(std::span<const ElementHandle> moved) const {
  struct Entry {
    std::int64_t start;
    ElementHandle element;
    std::int64_t end;
  };
  // Throws on each call, so the code after a failed check is never reached and may dereference
  // interval and location freely.
  const auto refuse = [] { throw ArgumentFailure("movement selection requires unique live connections"); };
  std::vector<std::int64_t> groupOrder;
  std::unordered_map<std::int64_t, std::vector<Entry>> groups;
  std::unordered_set<std::int64_t> seen;
  const OwnershipEulerEditor& tour = ownershipEditorFor();
  for (const ElementHandle e : moved) {
    (void)element(e);
    // A repeated handle refuses the whole selection instead of being merged.
    if (!seen.insert(e.packedKey()).second) refuse();
    const auto interval = tour.elementIntervalIfAttached(e);
    if (!interval || !version_->roots().connectionsByTarget.find(e.packedKey()) || !isLive(e)) refuse();
    const auto location = connectionOrderLocation(e);
    if (!location) refuse();
    auto [it, fresh] = groups.try_emplace(location->storyline.packedKey());
    if (fresh) groupOrder.push_back(location->storyline.packedKey());
    it->second.push_back({interval->start, e, interval->end});
  }
  std::unordered_set<std::int64_t> roots;
  for (const std::int64_t key : groupOrder) {
    auto& entries = groups.at(key);
    // Sorting by start puts an ancestor before its descendants, which the single pass below
    // depends on.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
    std::int64_t reach = -1;
    for (const Entry& entry : entries) {
      // reach is the end of the last root taken, so an entry that starts before it is nested in
      // that root. With intervals [2, 9), [4, 6) and [9, 12), the second is skipped and the other
      // two become roots.
      if (entry.start < reach) continue;
      roots.insert(entry.element.packedKey());
      reach = entry.end;
    }
  }
  std::vector<ElementHandle> result;
  for (const ElementHandle e : moved) {
    if (roots.contains(e.packedKey())) result.push_back(e);
  }
  return result;
}

// Limits a requested duration to what the source can supply at the trimmed edge. The method works
// out the source room beyond that edge, converts it to project ticks and lowers the request if
// needed; it never raises it. Missing media bounds stop growth beyond the current duration, while
// an extendable source lifts the limit.
std::int64_t TimelineQuery::constrainMediaTrimDuration(ElementHandle handle, std::int64_t requested,
                                                       bool leadingEdge) const {
  if (requested < 1) throw RangeFailure("requested", "Value not in range", requested);
  const ElementRecord& e = element(handle);
  // Limits are computed in 128 bits because they multiply two 64-bit tick values. The result is
  // brought back with saturate only when it is the smaller one.
  const auto limitTo = [&](i128 limit) { return requested > limit ? saturate(limit) : requested; };
  if (const auto& retime = e.retime()) {
    // A retimed element that is shortened or kept at its length needs no further source, so only
    // growth goes on to the checks below.
    if (requested <= e.duration() || e.sourceExtendable()) return requested;
    i128 lower = 0;
    std::optional<i128> upper;
    if (!e.containerStoryline()) {
      // Without a media start the extent of the source is unknown, so growth is refused and the
      // current duration is returned.
      if (!e.mediaStart()) return e.duration();
      lower = *e.mediaStart();
      upper = static_cast<i128>(checked::add_or_throw(*e.mediaStart(), *e.mediaDuration(), throwTickOverflow));
    } else {
      const auto& storylines = version_->roots().storylines;
      const auto range = detail::containerDefinitionRangeFromRoots(
          e, detail::storylineLookup(storylines),
          [this](ElementHandle h) -> const ElementRecord& { return element(h); });
      lower = range.start;
      // A serial container gets no upper bound, so upper stays empty and growth in that direction
      // is unlimited. The lower bound applies in either case.
      if (requireStoryline(*e.containerStoryline()).timeDomain() != TimeDomain::serial) upper = range.end;
    }
    // Trimming extends the outermost segment at its own rate, so the first or last segment alone
    // decides the limit.
    const RetimeSegmentRecord& s = leadingEdge ? retime->segments().front() : retime->segments().back();
    // A segment with no source delta holds one source position. Extending it uses no source, and
    // the early return also prevents a division by zero below.
    if (s.sourceDelta() == 0) return requested;
    // c is the source position at the trimmed edge: where the first segment begins, or where the
    // last one ends.
    const i128 c =
        leadingEdge ? static_cast<i128>(s.sourceStart()) : static_cast<i128>(s.sourceStart()) + s.sourceDelta();
    // Tells whether extending this edge moves towards higher source times. A forward segment does
    // so at its trailing edge and a reversed one at its leading edge; the other two cases run down
    // towards lower.
    const bool grows = leadingEdge ? s.sourceDelta() < 0 : s.sourceDelta() > 0;
    i128 room = 0;
    if (grows) {
      if (!upper) return requested;
      room = *upper - c;
    } else {
      room = c - lower;
    }
    const i128 magnitude = s.sourceDelta() < 0 ? -static_cast<i128>(s.sourceDelta()) : s.sourceDelta();
    // Converts source room to project ticks at the segment's rate. With duration 200, room 100 and
    // a segment that plays 100 source ticks in 50 project ticks, the gain is 100 * 50 / 100 = 50
    // and the limit is 250. The multiplication comes first so that the division loses less than
    // one tick.
    return limitTo(e.duration() + room * s.projectDuration() / magnitude);
  }
  if (e.structure() != ElementStructure::content || e.sourceExtendable()) return requested;
  if (!e.mediaStart()) return std::min(requested, e.duration());
  // Without any source duration there is no rate to convert with, and the division below would be
  // by zero.
  if (e.sourceDuration() == 0) return requested;
  // Room is measured across the element from its fixed edge: from the media start to the source
  // end for a leading trim, from the source start to the media end for a trailing one. With source
  // start 50, source duration 200, media start 0 and duration 100, a leading trim has room 250 and
  // a limit of 250 * 100 / 200 = 125.
  const i128 room = leadingEdge ? static_cast<i128>(e.sourceStart()) + e.sourceDuration() - *e.mediaStart()
                                : static_cast<i128>(*e.mediaStart()) + *e.mediaDuration() - e.sourceStart();
  return limitTo(room * e.duration() / e.sourceDuration());
}

// ---- Transitions ------------------------------------------------------------------------------

std::optional<TransitionRecord> TimelineQuery::transitionById(const TransitionId& id) const {
  // A stored record is returned only while it still fits the sequence: its named neighbours are
  // live and located, the boundary index names this id, and the neighbours are adjacent. Any
  // mismatch gives nullopt instead of an error, so callers see a stale record as no transition.
  const VersionRoots& r = version_->roots();
  const TransitionRecord* t = r.transitions.find(id.value());
  if (!t) return std::nullopt;
  if ((t->left() && !isLive(*t->left())) || (t->right() && !isLive(*t->right()))) return std::nullopt;
  std::optional<RopeMemberLocation> left;
  std::optional<RopeMemberLocation> right;
  // locate reports an element it cannot place by throwing, which here simply means that the
  // transition does not apply.
  try {
    if (t->left()) left = storylineRope_.locate(*t->left());
    if (t->right()) right = storylineRope_.locate(*t->right());
  } catch (const StateFailure&) {
    return std::nullopt;
  }
  // Relies on the record naming at least one side; left is read only when right is absent.
  const RopeMemberLocation& anchor = right ? *right : *left;
  if (anchor.storylinePacked < 0) return std::nullopt;
  // Two records could name the same boundary. The one whose id is stored in transitionBoundaries
  // holds it, and the other stays hidden.
  const std::string* owner = r.transitionBoundaries.find(t->boundaryKey());
  if (!owner || *owner != id.value()) return std::nullopt;
  // With no left side the transition opens the storyline, so its right element must be the first
  // member.
  if (!left) return right->index == 0 ? std::optional(*t) : std::nullopt;
  // With no right side it closes the storyline, so its left element must be the last member.
  if (!right) {
    const RopeRoot root = storylineRoot(left->storylinePacked);
    return root && left->index == root->count() - 1 ? std::optional(*t) : std::nullopt;
  }
  if (left->storylinePacked != right->storylinePacked || right->index != left->index + 1) return std::nullopt;
  return *t;
}

namespace {
// The boundary index supplies just an id. The lookup then goes through transitionById, so the
// neighbours are checked here as well.
std::optional<TransitionRecord> transitionAtBoundary(const TimelineQuery& query, std::int64_t boundaryKey) {
  if (boundaryKey < 0) return std::nullopt;
  const std::string* id = query.version().roots().transitionBoundaries.find(boundaryKey);
  if (!id) return std::nullopt;
  return query.transitionById(TransitionId(*id));
}
}  // namespace

std::optional<TransitionRecord> TimelineQuery::transitionBefore(ElementHandle element) const {
  return element.slot() < 0 ? std::nullopt : transitionAtBoundary(*this, detail::boundaryKeyOf(element, 0));
}

std::optional<TransitionRecord> TimelineQuery::transitionAtEnd(ElementHandle element) const {
  return element.slot() < 0 ? std::nullopt : transitionAtBoundary(*this, detail::boundaryKeyOf(element, 1));
}

// Tests the half-open range [start, end), so an effect that merely touches either edge does not
// intersect. With a boundary at 100, an offset of -10 and a duration of 20, the effect covers [90,
// 110) and meets [105, 200) but not [110, 200).
bool TimelineQuery::effectIntersects(const TransitionRecord& t, std::int64_t boundary, std::int64_t start,
                                     std::int64_t end) const {
  if (const auto& windows = t.effectWindows()) {
    for (const auto& w : windows->windows()) {
      const std::int64_t s = checked::add_or_throw(boundary, w.boundaryOffset(), throwTickOverflow);
      // Stopping at the first window that starts too late relies on the windows being ordered by
      // boundaryOffset.
      if (s >= end) return false;
      if (checked::add_or_throw(s, w.projectDuration(), throwTickOverflow) > start) return true;
    }
    return false;
  }
  const std::int64_t s = checked::add_or_throw(boundary, t.startOffset(), throwTickOverflow);
  return s < end && checked::add_or_throw(s, t.duration(), throwTickOverflow) > start;
}

// Collects the transitions that meet the interval first and expands them into ranges afterwards.
// The ranges keep their full extent and are not cut to the interval, so they may begin before
// start or finish after end.
std::vector<TimelineTransitionEffectRange> TimelineQuery::transitionEffectRangesInTimeRange(StorylineHandle storyline,
                                                                                            std::int64_t start,
                                                                                            std::int64_t end) const {
  if (start < 0 || start >= end) throw RangeFailure("invalid transition effect interval");
  const StorylineRecord& record = requireStoryline(storyline);
  std::vector<TimelineTransitionEffectRange> ranges;
  const RopeRoot& root = record.root();
  if (!root || start >= root->span()) return ranges;
  const std::int64_t clampedEnd = std::min(end, root->span());
  std::vector<std::pair<std::int64_t, TransitionRecord>> kept;
  for (const RopeTransitionEffectEntry& entry : storylineRope_.transitionEffectsInTimeRange(root, start, clampedEnd)) {
    auto t = transitionBefore(entry.handle);
    if (t && effectIntersects(*t, entry.boundary, start, clampedEnd)) kept.emplace_back(entry.boundary, std::move(*t));
  }
  // The rope's entries are looked up by the member after the boundary. The boundary at the
  // storyline's end has no such member, so its transition is fetched through the last element and
  // placed at the full span.
  const ElementHandle last = storylineRope_.elementAt(root, root->count() - 1);
  if (auto t = transitionAtEnd(last); t && effectIntersects(*t, root->span(), start, clampedEnd)) {
    kept.emplace_back(root->span(), std::move(*t));
  }
  for (auto& [boundary, t] : kept) {
    if (const auto windows = t.effectWindows()) {
      std::int64_t segment = 0;
      for (const auto& w : windows->windows()) {
        const std::int64_t s = checked::add_or_throw(boundary, w.boundaryOffset(), throwTickOverflow);
        const std::int64_t e = checked::add_or_throw(s, w.projectDuration(), throwTickOverflow);
        if (s < end && e > start) ranges.push_back({t, s, e, segment});
        // Counts skipped windows too, so segment remains the window's position in the transition's
        // own map.
        ++segment;
      }
      continue;
    }
    const std::int64_t s = checked::add_or_throw(boundary, t.startOffset(), throwTickOverflow);
    ranges.push_back({t, s, checked::add_or_throw(s, t.duration(), throwTickOverflow), 0});
  }
  return ranges;
}

// The checks run before the empty result is returned, so an unknown or non-serial storyline throws
// even for an empty interval.
std::vector<RopeRangeEntry> TimelineQuery::storylineEntriesInLocalTimeRange(StorylineHandle storyline,
                                                                            std::int64_t start,
                                                                            std::int64_t end) const {
  if (end < start) throw ArgumentFailure("start must not exceed end");
  if (!containsStoryline(storyline)) throw StateFailure("unknown Storyline");
  const StorylineRecord& record = requireStoryline(storyline);
  if (record.timeDomain() != TimeDomain::serial) {
    throw StateFailure("local serial range query requires a serial Storyline");
  }
  if (!record.root() || start == end) return {};
  return storylineRope_.entriesInRange(record.root(), start, end);
}

// ---- Source time ------------------------------------------------------------------------------

std::int64_t detail::sourceDeltaForTimelineDelta(const ElementRecord& e, std::int64_t delta) {
  // Subtracting the source position at offset 0 leaves the distance travelled through the retime
  // map, which is negative when the source runs backwards.
  if (const auto& retime = e.retime()) {
    return checked::sub_or_throw(retime->sourceAt(delta), retime->sourceAt(0), throwTickOverflow);
  }
  const auto scaled = exactRetimeScale(delta, e.sourceDuration(), e.duration());
  // A delta that does not scale to a whole source tick is refused instead of rounded, so a caller
  // never gets a position that is slightly off.
  if (!scaled) {
    throw ArgumentFailure("timelineDelta", "retimed source boundary is not exactly representable by this clock",
                          std::to_string(delta));
  }
  return *scaled;
}

std::int64_t detail::sourceTimeAt(const ElementRecord& e, std::int64_t offset) {
  // The retime map already gives absolute source positions, so sourceStart is added only for an
  // element without one: a start of 40 and a scaled delta of 10 give 50.
  if (const auto& retime = e.retime()) return retime->sourceAt(offset);
  return checked::add_or_throw(e.sourceStart(), sourceDeltaForTimelineDelta(e, offset), throwTickOverflow);
}

std::int64_t TimelineQuery::sourceTimeAt(ElementHandle handle, std::int64_t projectOffset) const {
  const ElementRecord& e = element(handle);
  // An offset equal to the duration is accepted, so the source time at the element's end can be
  // asked for.
  if (projectOffset < 0 || projectOffset > e.duration()) {
    throw RangeFailure("Invalid value: Not in inclusive range 0.." + std::to_string(e.duration()) + ": " +
                           std::to_string(projectOffset),
                       "projectOffset", 0, e.duration());
  }
  return detail::sourceTimeAt(e, projectOffset);
}

// ---- Sequence view ----------------------------------------------------------------------------

std::optional<TimelineSequenceNode> TimelineSequenceNode::left() const {
  // The leaf test must come first, as only a branch page has children to read.
  if (page_->isLeaf()) return std::nullopt;
  return TimelineSequenceNode(asBranch(*page_).left());
}

std::optional<TimelineSequenceNode> TimelineSequenceNode::right() const {
  if (page_->isLeaf()) return std::nullopt;
  return TimelineSequenceNode(asBranch(*page_).right());
}

std::span<const ElementHandle> TimelineSequenceNode::handles() const noexcept {
  // Members are held in leaves, so a branch gives an empty span and a caller has to descend to
  // reach them. The span refers to the leaf's own array and must not outlive that page.
  if (!page_->isLeaf()) return {};
  return asLeaf(*page_).handles();
}

const OwnershipEulerEditor& TimelineQuery::ownershipEditorFor() const {
  // Built on first use and then kept, so queries that never touch ownership do not pay for it. The
  // method is const, yet its first call changes the query's state; the returned reference belongs
  // to the query.
  if (!ownershipEditor_) {
    ownershipEditor_ = std::make_unique<OwnershipEulerEditor>(version_->roots().ownership,
                                                              RopeEditor::kStorylineLeafCapacity, metrics_);
  }
  return *ownershipEditor_;
}

// The shift drops the low 16 bits, so the record is found by slot alone. A negative key, which the
// ropes use for a member outside any storyline, gives a null root.
RopeRoot TimelineQuery::storylineRoot(std::int64_t storylineKey) const {
  if (storylineKey < 0) return nullptr;
  const StorylineRecord* record = version_->roots().storylines.find(storylineKey >> 16);
  return record ? record->root() : nullptr;
}

// Takes a packed key as the order rope reports it, whose upper part is slot * 2 plus the side.
// Passing the packed key of a real storyline would select the wrong order.
RopeRoot TimelineQuery::connectionOrderRoot(std::int64_t storylineKey) const {
  if (storylineKey < 0) return nullptr;
  const RopeRoot* root = version_->roots().connectionOrderRoots.find(storylineKey >> 16);
  return root ? *root : nullptr;
}

// The ownership tour is a single rope under one fixed key, so any other key has no root.
RopeRoot TimelineQuery::ownershipRoot(std::int64_t storylineKey) const {
  return storylineKey == kOwnershipTourStoryline.packedKey() ? version_->roots().ownership.root : nullptr;
}

std::optional<TimelineSequenceNode> TimelineQuery::storylineSequence(StorylineHandle storyline) const {
  if (!containsStoryline(storyline)) throw StateFailure("unknown Storyline");
  const RopeRoot& root = requireStoryline(storyline).root();
  // An unknown storyline throws above, while a known one without members gives nullopt.
  return root ? std::optional(TimelineSequenceNode(root)) : std::nullopt;
}

std::optional<TimelineSequenceNode> TimelineQuery::connectionSequence(StorylineHandle storyline,
                                                                      ConnectionSide side) const {
  if (!containsStoryline(storyline)) throw StateFailure("unknown Storyline");
  const RopeRoot* root = version_->roots().connectionOrderRoots.find(storyline.slot() * 2LL + static_cast<int>(side));
  return root && *root ? std::optional(TimelineSequenceNode(*root)) : std::nullopt;
}

std::optional<TimelineSequenceNode> TimelineQuery::ownershipSequence() const {
  const RopeRoot& root = version_->roots().ownership.root;
  return root ? std::optional(TimelineSequenceNode(root)) : std::nullopt;
}

// Lists the pages from the root down to the leaf that holds the handle. The path is either
// complete or empty: a detached handle, a missing root or a leaf that does not hold the handle at
// the computed index gives an empty list, never a partial path.
std::vector<TimelineSequenceNode> TimelineQuery::pathIn(const RopeEditor& rope, ElementHandle handle,
                                                        const std::function<RopeRoot(std::int64_t)>& rootOf) const {
  const std::optional<RopeMemberLocation> at = rope.findMember(handle);
  if (!at || at->storylinePacked < 0) return {};
  std::vector<TimelineSequenceNode> path;
  RopeRoot page = rootOf(at->storylinePacked);
  std::int64_t index = at->index;
  while (page) {
    ++metrics_->nodeVisits;
    path.emplace_back(page);
    if (page->isLeaf()) {
      const RopeLeaf& leaf = asLeaf(*page);
      // The location comes from the rope and the pages from rootOf, so the leaf is checked to
      // confirm that both describe the same sequence.
      if (index < leaf.count() && leaf.handle(index) == handle) return path;
      return {};
    }
    const RopeBranch& branch = asBranch(*page);
    if (index < branch.leftCount()) {
      page = branch.left();
    } else {
      // The index becomes relative to the right child: index 6 with 4 members on the left
      // continues as index 2.
      index -= branch.leftCount();
      page = branch.right();
    }
  }
  return {};
}

std::vector<TimelineSequenceNode> TimelineQuery::sequencePath(ElementHandle element, bool connectionOrders) const {
  if (element.slot() < 0) return {};
  // The rope and the root lookup have to be paired, because the two ropes pack their keys
  // differently.
  if (connectionOrders) {
    return pathIn(connectionOrderRope_, element, [this](std::int64_t k) { return connectionOrderRoot(k); });
  }
  return pathIn(storylineRope_, element, [this](std::int64_t k) { return storylineRoot(k); });
}

std::vector<TimelineSequenceNode> TimelineQuery::ownershipPath(ElementHandle element) const {
  // The slot is checked against the token range first, since the tour stores tokens made from
  // elements, not the elements themselves. The path is that of the element's enter token.
  if (element.slot() < 0 || element.slot() >= kTokenSlotLimit) return {};
  return pathIn(ownershipEditorFor().rope(), elementEnterToken(element),
                [this](std::int64_t k) { return ownershipRoot(k); });
}

// A node is current if its page id still leads to the same page and that page hangs from a current
// root. The id alone is not enough, because another page may be stored under it; the serial tells
// them apart.
bool TimelineQuery::isCurrentPage(const TimelineSequenceNode& node, const RopeState& state, const RopeEditor& rope,
                                  const RopeRootLookup& rootOf) const {
  const Ref<RopePage>* stored = node.pageId() < 0 ? nullptr : state.pages.find(node.pageId());
  if (!stored || (*stored)->serial() != node.identity()) return false;
  return rope.isAttachedPage(**stored, rootOf);
}

std::optional<RopeInterval> TimelineQuery::ownershipIntervalIfAttached(ElementHandle element) const {
  return ownershipEditorFor().elementIntervalIfAttached(element);
}

bool TimelineQuery::isCurrentSequenceNode(const TimelineSequenceNode& node, bool connectionOrders) const {
  // The page state, rope and root lookup must come from the same sequence, as a page id is looked
  // up in the state that is passed.
  if (connectionOrders) {
    return isCurrentPage(node, version_->roots().connectionOrderRopes, connectionOrderRope_,
                         [this](std::int64_t k) { return connectionOrderRoot(k); });
  }
  return isCurrentPage(node, version_->roots().storylineRopes, storylineRope_,
                       [this](std::int64_t k) { return storylineRoot(k); });
}

bool TimelineQuery::isCurrentOwnershipNode(const TimelineSequenceNode& node) const {
  return isCurrentPage(node, version_->roots().ownership.rope, ownershipEditorFor().rope(),
                       [this](std::int64_t k) { return ownershipRoot(k); });
}

}  // namespace velmor::timeline
