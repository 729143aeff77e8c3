/*
 * Fills a reusable buffer with one row per visible timeline item: a kind, an identity, a lane, a
 * segment and a rectangle, held in parallel arrays. A reset sets the time origin and empties the
 * buffer, then the append functions add primary clips, transitions and connected bodies behind the
 * rows already there. Each append grows the storage first, writes its rows, and raises the length
 * last, so the checked accessors see finished rows only. Horizontal positions are relative to the
 * origin, which therefore has to be set before rows are appended.
 */
#include <velmor_timeline/layout/layout_projection.hpp>

#include <algorithm>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

// Throws instead of wrapping when the value does not fit 32 bits; what names the quantity in the
// error.
std::int32_t narrow(std::int64_t value, std::string_view what) {
  const auto r = checked::cast<std::int32_t>(value);
  if (!r) throwLayoutOverflow(what);
  return *r;
}

}  // namespace

// A row takes four doubles in rects_ and one entry in the other arrays, hence the factor of four.
ViewportProjectionBuffer::ViewportProjectionBuffer()
    : identities_(kInitialCapacity),
      rects_(4 * kInitialCapacity),
      lanes_(kInitialCapacity),
      kinds_(kInitialCapacity),
      segments_(kInitialCapacity) {}

// Bounds are tested against length_, not the allocated size: slots past it can still hold rows of
// an earlier fill or of an append that threw.
void ViewportProjectionBuffer::checkIndex(std::int64_t index) const {
  if (index < 0 || index >= length_) throw IndexFailure(index, length_, "index");
}

TimelineViewportItemKind ViewportProjectionBuffer::kindAt(std::int64_t index) const {
  checkIndex(index);
  return static_cast<TimelineViewportItemKind>(kinds_[static_cast<std::size_t>(index)]);
}

const ViewportItemIdentity& ViewportProjectionBuffer::identityAt(std::int64_t index) const {
  checkIndex(index);
  return identities_[static_cast<std::size_t>(index)];
}

// The reference points into the buffer's own storage, so a later append that grows or overwrites
// it ends its use.
const LayoutBodyId& ViewportProjectionBuffer::bodyAt(std::int64_t index) const {
  const ViewportItemIdentity& identity = identityAt(index);
  const auto* body = std::get_if<LayoutBodyId>(&identity);
  // Both the stored alternative and the kind must agree before the identity is handed out as a
  // body.
  if (body == nullptr || kindAt(index) != TimelineViewportItemKind::connected) {
    throw StateFailure("viewport item is not a connected Layout body");
  }
  return *body;
}

// For connected rows the sign carries the side: lane 2 reads as 2 above and -2 below, while lane 0
// reads the same on both. Primary and transition rows hold 0.
std::int32_t ViewportProjectionBuffer::signedLaneAt(std::int64_t index) const {
  checkIndex(index);
  return lanes_[static_cast<std::size_t>(index)];
}

std::int32_t ViewportProjectionBuffer::segmentAt(std::int64_t index) const {
  checkIndex(index);
  return segments_[static_cast<std::size_t>(index)];
}

// Grows by doubling, so repeated appends do not reallocate each time: from a capacity of 64, a
// need of 200 rows goes through 128 to 256.
void ViewportProjectionBuffer::ensureCapacity(std::int64_t rows) {
  std::int64_t next = std::max<std::int64_t>(capacity(), 1);
  if (capacity() >= rows) return;
  while (next < rows) next *= 2;
  const auto n = static_cast<std::size_t>(next);
  const auto kept = static_cast<std::ptrdiff_t>(length_);
  // All new arrays are allocated before a member is touched, so a failed allocation leaves the
  // buffer as it was.
  std::vector<ViewportItemIdentity> identities(n);
  std::vector<double> rects(4 * n);
  std::vector<std::int32_t> lanes(n);
  std::vector<std::uint8_t> kinds(n);
  std::vector<std::int32_t> segments(n);
  // Just the rows below length_ are carried over, so callers must grow before writing new rows,
  // not between writing and raising the length.
  std::move(identities_.begin(), identities_.begin() + kept, identities.begin());
  std::copy(rects_.begin(), rects_.begin() + 4 * kept, rects.begin());
  std::copy(lanes_.begin(), lanes_.begin() + kept, lanes.begin());
  std::copy(kinds_.begin(), kinds_.begin() + kept, kinds.begin());
  std::copy(segments_.begin(), segments_.begin() + kept, segments.begin());
  identities_ = std::move(identities);
  rects_ = std::move(rects);
  lanes_ = std::move(lanes);
  kinds_ = std::move(kinds);
  segments_ = std::move(segments);
}

// Stores one row without changing length_; the row must already lie within capacity. With origin
// 1000, a start of 1200 and an end of 1500 give a relative start of 200 and a duration of 300.
template <class Identity>
void ViewportProjectionBuffer::write(std::int64_t row, TimelineViewportItemKind kind, const Identity& identity,
                                     std::int64_t start, std::int64_t end, std::int64_t top, std::int64_t height,
                                     std::int32_t lane, std::int32_t segment) {
  // Subtracting as integers before converting to double keeps small offsets exact even where the
  // absolute times exceed what a double can represent. Both checks also run before the slot is
  // touched.
  const std::int64_t relative = checked::sub_or_throw(start, origin_, LayoutOverflow{"resident relative start"});
  const std::int64_t duration = checked::sub_or_throw(end, start, LayoutOverflow{"resident duration"});
  const auto p = static_cast<std::size_t>(row);
  // Assigning within one alternative reuses the stored identity's memory.
  ViewportItemIdentity& slot = identities_[p];
  if (auto* same = std::get_if<Identity>(&slot)) {
    *same = identity;
  } else {
    slot = identity;
  }
  kinds_[p] = static_cast<std::uint8_t>(kind);
  lanes_[p] = lane;
  segments_[p] = segment;
  rects_[4 * p] = static_cast<double>(relative);
  rects_[4 * p + 1] = static_cast<double>(duration);
  rects_[4 * p + 2] = static_cast<double>(top);
  rects_[4 * p + 3] = static_cast<double>(height);
}

void ViewportProjectionBuffer::writeConnected(std::int64_t row, const LayoutBody& body, std::int64_t storedTop,
                                              std::int64_t offset, std::int64_t lane, bool above) {
  // The stored placement plus the domain's offset is the projected top, reached without copying.
  const std::int64_t top = checked::add_or_throw(storedTop, offset, LayoutOverflow{"viewport connected world top"});
  // Lanes below the primary are negated so that one signed number tells lane and side.
  const std::int64_t signedLane =
      above ? lane : checked::sub_or_throw(std::int64_t{0}, lane, LayoutOverflow{"viewport connected lane"});
  write(row, TimelineViewportItemKind::connected, body.id(), body.start(), body.end(), top, body.height(),
        narrow(signedLane, "viewport connected lane"), 0);
}

namespace detail {

// Storage is kept, so the next fill can reuse both the arrays and the identities left in them.
void resetViewportProjection(ViewportProjectionBuffer& buffer, std::int64_t origin) noexcept {
  buffer.length_ = 0;
  buffer.origin_ = origin;
}

void appendViewportPrimary(ViewportProjectionBuffer& buffer, const TimelineQuery& query,
                           std::span<const RopeRangeEntry> entries, const TimelineViewportGeometry& geometry) {
  const std::int64_t at = buffer.length_;
  buffer.ensureCapacity(at + std::ssize(entries));
  for (std::int64_t i = 0; i < std::ssize(entries); ++i) {
    const RopeRangeEntry& entry = entries[static_cast<std::size_t>(i)];
    const std::int64_t end = checked::add_or_throw(entry.start, query.element(entry.handle).duration(),
                                                   LayoutOverflow{"viewport Primary end"});
    buffer.write(at + i, TimelineViewportItemKind::primary, entry.handle, entry.start, end,
                 geometry.primaryClipTopFor(&entry.handle), geometry.primaryClipHeightFor(&entry.handle), 0, 0);
  }
  // Raised only after the loop: an overflow part way leaves the earlier length, and the rows
  // already written stay unreachable.
  buffer.length_ = at + std::ssize(entries);
}

void appendViewportTransitions(ViewportProjectionBuffer& buffer, std::span<const TimelineTransitionEffectRange> ranges,
                               const TimelineViewportGeometry& geometry) {
  const std::int64_t at = buffer.length_;
  buffer.ensureCapacity(at + std::ssize(ranges));
  for (std::int64_t i = 0; i < std::ssize(ranges); ++i) {
    const TimelineTransitionEffectRange& range = ranges[static_cast<std::size_t>(i)];
    buffer.write(at + i, TimelineViewportItemKind::transition, range.transition.id(), range.start, range.end,
                 geometry.transitionTop(), TimelineViewportGeometry::transitionHeight(), 0,
                 narrow(range.segment, "viewport transition window"));
  }
  buffer.length_ = at + std::ssize(ranges);
}

// Looks up each body's placement in the version by identity. The pointers are dereferenced
// unchecked, so none may be null.
void appendViewportConnections(ViewportProjectionBuffer& buffer, std::span<const LayoutBody* const> bodies,
                               const LayoutVersion& version) {
  if (bodies.empty()) return;
  // Side and offset are read from the first body alone; a span mixing partitions would put the
  // others in the wrong place.
  const bool above = bodies.front()->partition().key.side == ConnectionSide::above;
  // The bodies share one partition, so one domain offset.
  const std::int64_t offset = version.domainProjectionOffset(bodies.front()->partition());
  const std::int64_t at = buffer.length_;
  buffer.ensureCapacity(at + std::ssize(bodies));
  for (std::int64_t i = 0; i < std::ssize(bodies); ++i) {
    const LayoutBody& body = *bodies[static_cast<std::size_t>(i)];
    const LayoutLocalPlacementRef placement = version.localPlacement(body.id());
    if (placement == nullptr) throw StateFailure("body is not present in this layout version");
    buffer.writeConnected(at + i, body, placement->top(), offset, placement->lane(), above);
  }
  buffer.length_ = at + std::ssize(bodies);
}

// Takes lane and depths from the hits themselves, so no placement lookup per body is needed. As
// with the bodies overload, all hits must share one partition.
void appendViewportConnections(ViewportProjectionBuffer& buffer, std::span<const LayoutRectangleHit> hits,
                               const LayoutVersion& version) {
  if (hits.empty()) return;
  const LayoutPartition& partition = hits.front().body->partition();
  const bool above = partition.key.side == ConnectionSide::above;
  const std::int64_t offset = version.domainProjectionOffset(partition);
  const LayoutDomainTree* tree = version.domainTrees().find(partition.key);
  if (tree == nullptr) throw LayoutStructuralError("unknown domain");
  // Depths count away from this boundary on either side. With a boundary of 0, a near depth of 10
  // and a far depth of 50, the top is -50 above and 10 below.
  const std::int64_t boundary = tree->stackPolicy().primaryBoundary();
  const std::int64_t at = buffer.length_;
  buffer.ensureCapacity(at + std::ssize(hits));
  for (std::int64_t i = 0; i < std::ssize(hits); ++i) {
    const LayoutRectangleHit& hit = hits[static_cast<std::size_t>(i)];
    // The stored top as the solver placed it: the far edge above the boundary, the near edge below.
    const std::int64_t storedTop =
        above ? checked::sub_or_throw(boundary, hit.farDepth, LayoutOverflow{"viewport connected top"})
              : checked::add_or_throw(boundary, hit.nearDepth, LayoutOverflow{"viewport connected top"});
    buffer.writeConnected(at + i, *hit.body, storedTop, offset, hit.lane, above);
  }
  buffer.length_ = at + std::ssize(hits);
}

}  // namespace detail
}  // namespace velmor::timeline::layout
