/*
 * Reads, queries, builds and rewrites immutable layout versions, whose placements are stored in
 * the local coordinates of their domain and turned into world coordinates on reading by the origin
 * that the stack's domain tree gives. Lane and top shifts of whole partitions may wait as a linked
 * list of frames, which reads apply on the fly and folding writes into the placements. Viewport
 * queries go the other way, taking world limits to local depths before asking the partition's
 * interval index. Creation fills in whatever derived indexes and reverse support maps the caller
 * did not pass. For a partial re-solve, the reverse supports are either patched from the changed
 * certificates or joined again from old and new entries.
 */
#include <velmor_timeline/layout/layout_version.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <ranges>
#include <span>
#include <type_traits>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

namespace {

// The returned reference points into data's map, so data must outlive its use. A key without a
// tree is an error here, while viewport queries treat it as nothing visible.
const LayoutDomainTree& treeOf(const LayoutVersion::Data& data, const LayoutStackKey& key) {
  const LayoutDomainTree* tree = data.domainTrees.find(key);
  if (tree == nullptr) throw LayoutStructuralError("unknown domain");
  return *tree;
}

// Above stacks run against the world axis, so their origin is negated: origin 30 gives -30 above
// and 30 below. The subtraction is checked because the lowest 64-bit value has no positive
// counterpart.
std::int64_t offsetIn(const LayoutDomainTree& tree, const LayoutPartition& partition) {
  const std::int64_t origin = tree.originOf(partition.domain);
  return tree.stackPolicy().isAbove() ? checked::sub_or_throw(0, origin, LayoutOverflow{"domain projection offset"})
                                      : origin;
}

// Moves a local top into world coordinates. With top 10 and origin 30 a stack below gives 40 and
// one above gives -20. The change is made on a copy, since the stored placement may be shared with
// other versions.
LayoutPlacementRef projected(const LayoutDomainTree& tree, std::int64_t origin,
                             const LayoutLocalPlacementRef& placement) {
  // At origin zero local and world tops are equal, so the copy and the arithmetic are spared.
  if (origin == 0) return placement.shared();
  auto moved = std::make_shared<LayoutPlacement>(placement.value());
  moved->top = tree.stackPolicy().isAbove()
                   ? checked::sub_or_throw(moved->top, origin, LayoutOverflow{"project above domain"})
                   : checked::add_or_throw(moved->top, origin, LayoutOverflow{"project below domain"});
  return moved;
}

// About what moving one body between two supporters' entries costs against grouping one pair in
// bulk (a log-depth path copied for each of the two entries).
constexpr std::size_t kSupportMoveCost = 16;

using SupportPairs = std::vector<std::pair<const LayoutBodyId*, const LayoutBodyId*>>;
using SupportEntries = std::vector<std::pair<LayoutBodyId, PersistentLayoutSet<LayoutBodyId>>>;

// The (supporter, supported) pairs come in supported order; a stable sort groups them by supporter
// and each set is made from its sorted run.
SupportEntries groupedSupports(SupportPairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  SupportEntries entries;
  // Each turn takes the run [i, j) of one supporter. Pairs (B,1), (A,2), (B,3) are sorted to
  // (A,2), (B,1), (B,3) and give A:{2} and B:{1,3}; stability is what keeps 1 before 3.
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i;
    while (j < pairs.size() && *pairs[j].first == *pairs[i].first) ++j;
    const auto run =
        std::span(pairs).subspan(i, j - i) | std::views::transform([](const auto& p) { return *p.second; });
    entries.emplace_back(*pairs[i].first, PersistentLayoutSet<LayoutBodyId>::of(run));
    i = j;
  }
  return entries;
}

// Built in bulk from the grouped pairs.
LayoutReverseSupports reverseSupports(const LayoutLocalPlacements& placements,
                                      std::optional<LayoutBodyId> LayoutCertificate::* support) {
  // The pairs hold addresses of ids inside the placements, so placements must stay alive until the
  // groups are made. Bodies without a supporter add no pair. The member pointer lets the same walk
  // serve lane and top supports.
  SupportPairs pairs;
  // The walk reads each node once, its value through placements.
  for (const auto& node : placements.stored()) {
    const auto& supporter = placements.readOf(&node.value).certificate().*support;
    if (supporter) pairs.emplace_back(&*supporter, &node.key);
  }
  return LayoutReverseSupports{}.updatedAll(groupedSupports(std::move(pairs)));
}

}  // namespace

// The length is read from list_ because ids has been moved from by then, which needs list_ to be
// declared before length_.
LayoutPartitionBodies::LayoutPartitionBodies(std::vector<LayoutBodyId> ids)
    : list_(std::make_shared<const std::vector<LayoutBodyId>>(std::move(ids))),
      length_(static_cast<std::int64_t>(list_->size())) {}

// Keeps the scene and partition instead of a list, so the ids are gathered when first asked for.
// The length is taken from the caller and must match what the scene yields; at throws when the
// order turns out shorter.
LayoutPartitionBodies::LayoutPartitionBodies(LayoutScene scene, LayoutPartition partition, std::int64_t length)
    : view_(std::make_shared<const View>(std::move(scene), std::move(partition))), length_(length) {}

const LayoutBodyId& LayoutPartitionBodies::at(std::int64_t index) const {
  // Length 3 accepts 0 to 2. For an empty partition each index fails, and the reported range is 0
  // to -1.
  if (index < 0 || index >= length_)
    throw RangeFailure("Invalid value: not in inclusive range", "index", 0, length_ - 1);
  if (!view_) return (*list_)[static_cast<std::size_t>(index)];
  // The first indexed read of a view walks the whole order once, and later reads are plain
  // lookups. Threads arriving together wait for that one fill, and if it throws, the next call
  // tries again.
  std::call_once(view_->filled, [&] { view_->cache = toVector(); });
  if (index >= static_cast<std::int64_t>(view_->cache.size())) {
    throw LayoutStructuralError("partition order is shorter than its length");
  }
  return view_->cache[static_cast<std::size_t>(index)];
}

// For a view, at runs this inside call_once, so forEach must not itself go through at or the fill
// would wait on itself.
std::vector<LayoutBodyId> LayoutPartitionBodies::toVector() const {
  std::vector<LayoutBodyId> out;
  forEach([&](const LayoutBodyId& id) { out.push_back(id); });
  return out;
}

// Only lane and top are replaced by their shifted readings; the rest, the certificate included,
// stays as stored. That is why support data can be read without regard to frames.
LayoutPlacement LayoutLocalPlacementRef::shiftedValue() const {
  LayoutPlacement moved = **stored_;
  moved.lane = lane();
  moved.top = top();
  return moved;
}

LayoutPlacementRef LayoutLocalPlacementRef::sharedShifted() const {
  return std::make_shared<const LayoutPlacement>(shiftedValue());
}

// A walk over the frames alone, which lets framedRead skip the scene lookup for partitions that no
// frame touches.
bool LayoutPlacementFrames::names(const LayoutPartition& partition) const noexcept {
  for (const Node* n = head_.get(); n != nullptr; n = n->older.get()) {
    if (n->frame.partition == partition) return true;
  }
  return false;
}

// Undoes the frames in turn. Take a newest frame from 100 with 20 ticks, lane 1, top 5, and an
// older one from 90 with 10 ticks, top 3. A body now at 130 gets lane 1 and top 5 and goes back to
// 110, then passes 90 too and ends with lane 1, top 8.
LayoutPlacementShift LayoutPlacementFrames::shiftOf(const LayoutPlacement& stored, std::int64_t start) const noexcept {
  // Newest first: each frame that held the body moves its start back to what it was before.
  LayoutPlacementShift shift;
  for (const Node* n = head_.get(); n != nullptr; n = n->older.get()) {
    if (!(n->frame.partition == stored.partition)) continue;
    // Compared before this frame's ticks come off, so from is in the times that held just after
    // the frame. Missing one frame ends the walk: in the example a body at 95 gets no shift,
    // though the older frame starts at 90.
    if (start < n->frame.from) break;
    shift.lane += n->frame.shift.lane;
    shift.top += n->frame.shift.top;
    start -= n->frame.ticks;
  }
  return shift;
}

// The new node points at the old chain, so the frames so far are shared and this object stays
// unchanged.
LayoutPlacementFrames LayoutPlacementFrames::with(LayoutPlacementFrame frame) const {
  LayoutPlacementFrames out;
  out.head_ = std::make_shared<const Node>(Node{std::move(frame), length() + 1, head_});
  return out;
}

// Calls dropped up to twice for a frame, so it must give the same answer each time. With frames A,
// B, C from newest to oldest and B dropped, C is shared, A is made again on top of it, and the
// result is A, C.
LayoutPlacementFrames LayoutPlacementFrames::without(const std::function<bool(const LayoutPartition&)>& dropped) const {
  const Node* oldest = nullptr;
  for (const Node* n = head_.get(); n != nullptr; n = n->older.get()) {
    // Overwritten at each match, so the walk ends with the oldest dropped frame.
    if (dropped(n->frame.partition)) oldest = n;
  }
  if (oldest == nullptr) return *this;
  // The frames past the oldest dropped are shared; the newer ones kept are made again.
  std::vector<const Node*> kept;
  for (const Node* n = head_.get(); n != oldest; n = n->older.get()) {
    if (!dropped(n->frame.partition)) kept.push_back(n);
  }
  LayoutPlacementFrames out;
  out.head_ = oldest->older;
  // Goes from the oldest kept to the newest, since with adds at the head; the other direction
  // would reverse the order that shiftOf depends on. It also counts the lengths anew.
  for (auto n = kept.rbegin(); n != kept.rend(); ++n) out = out.with((*n)->frame);
  return out;
}

// Falls back to the stored placement unshifted when no frame names its partition or the scene
// lacks the body. The result points at the stored entry, so the map must outlive it.
LayoutLocalPlacementRef LayoutLocalPlacements::framedRead(const LayoutPlacementRef* stored) const noexcept {
  if (!frames_->names((*stored)->partition)) return {stored, {}};
  const LayoutSceneBodyRef body = scene_->body((*stored)->id);
  if (body == nullptr) return {stored, {}};
  // The scene holds the body's present start, from which shiftOf works back through the frames.
  return {stored, frames_->shiftOf(**stored, body->start())};
}

// An absent body gives null here, whereas placementOf throws.
LayoutPlacementRef LayoutProjectedPlacements::find(const LayoutBodyId& id) const {
  const LayoutLocalPlacementRef placement = version_.localPlacement(id);
  return placement == nullptr ? nullptr : version_.projectPlacement(placement);
}

bool LayoutProjectedPlacements::containsKey(const LayoutBodyId& id) const {
  return version_.allLocalPlacements().containsKey(id);
}

std::int64_t LayoutProjectedPlacements::length() const { return version_.localPlacementCount(); }

void LayoutProjectedPlacements::forEach(
    const std::function<void(const LayoutBodyId&, const LayoutPlacementRef&)>& action) const {
  // Remembers each partition's origin, so the tree is asked once per partition and not once per
  // body.
  PersistentLayoutMap<LayoutPartition, std::int64_t> origins;
  const LayoutLocalPlacements placements = version_.allLocalPlacements();
  for (const auto& node : placements.stored()) {
    const LayoutLocalPlacementRef placement = placements.readOf(&node.value);
    const LayoutPartition& partition = placement.partition();
    const LayoutDomainTree* tree = version_.domainTrees().find(partition.key);
    if (tree == nullptr) throw LayoutStructuralError("unknown domain");
    const std::int64_t* origin = origins.find(partition);
    if (origin == nullptr) {
      origins = origins.updated(partition, tree->originOf(partition.domain));
      // The update replaced the map, so the pointer has to be looked up in the new one.
      origin = origins.find(partition);
    }
    action(node.key, projected(*tree, *origin, placement));
  }
}

// Gives no rank for a body missing from the scene, for a stack without an order, or when the order
// itself does not hold the id, which rankOf reports as a negative number.
std::optional<std::int64_t> LayoutOrderRanks::find(const LayoutBodyId& id) const {
  const LayoutSceneBodyRef body = scene_.body(id);
  if (body == nullptr) return std::nullopt;
  const LayoutStackOrder* order = scene_.orders().find(body->partition().key);
  if (order == nullptr) return std::nullopt;
  const std::int64_t rank = order->order.rankOf(id);
  return rank < 0 ? std::nullopt : std::optional(rank);
}

void LayoutOrderRanks::forEach(const std::function<void(const LayoutBodyId&, std::int64_t)>& action) const {
  for (const auto& node : scene_.orders()) {
    // Restarts for each stack, so ranks of bodies in different stacks can be equal and say nothing
    // about each other.
    std::int64_t position = 0;
    for (const auto& id : node.value.order) action(id, position++);
  }
}

// For callers that know the body is present; absence is a state error, not an empty result.
LayoutPlacementRef LayoutVersion::placementOf(const LayoutBodyId& id) const {
  const LayoutLocalPlacementRef placement = localPlacement(id);
  if (placement == nullptr) throw StateFailure("body is not present in this layout version");
  return projectPlacement(placement);
}

LayoutPlacementRef LayoutVersion::projectPlacement(const LayoutLocalPlacementRef& placement) const {
  const LayoutDomainTree& tree = treeOf(*data_, placement->partition().key);
  return projected(tree, tree.originOf(placement->partition().domain), placement);
}

std::int64_t LayoutVersion::domainProjectionOffset(const LayoutPartition& partition) const {
  return offsetIn(treeOf(*data_, partition.key), partition);
}

namespace {

// A viewport query as the partition's index sees it: its local depth span.
struct ViewportRectangle {
  // Points into the version's data and is null when the partition has no index or no tree, in
  // which case both limits are zero and unused.
  const LayoutIntervalIndex* index;
  // Limits are distances from the domain's boundary in the direction the stack grows, with
  // nearLimit not above farLimit.
  double nearLimit;
  double farLimit;
};

// No index when the partition has none; then nothing is visible.
ViewportRectangle viewportRectangle(const LayoutVersion::Data& data, std::int64_t& start, std::int64_t& end,
                                    const LayoutPartition& partition, double worldTop, double worldBottom) {
  // start and end are references, so the checked values go back to the caller, which hands them to
  // the index. All arguments are checked before the lookups, so bad ones throw even for a
  // partition without an index.
  start = checkLayoutInt64(start, "range query start");
  end = checkLayoutInt64(end, "range query end");
  if (end < start) throw ArgumentFailure("start must not exceed end");
  // The finite tests also catch NaN, for which worldTop > worldBottom would be false and let it
  // through. Equal limits are accepted.
  if (!std::isfinite(worldTop) || !std::isfinite(worldBottom) || worldTop > worldBottom) {
    throw ArgumentFailure("invalid viewport world interval");
  }
  const LayoutDomainTree* tree = data.domainTrees.find(partition.key);
  const LayoutIntervalIndex* index = data.rangeIndexes.find(partition);
  if (tree == nullptr || index == nullptr) return {nullptr, 0, 0};
  // The sum is made and checked in integers, and only the result becomes a double.
  const auto boundary = static_cast<double>(checked::add_or_throw(
      tree->stackPolicy().primaryBoundary(), offsetIn(*tree, partition), LayoutOverflow{"viewport domain boundary"}));
  const bool above = tree->stackPolicy().isAbove();
  // With boundary 100, a stack below maps world 120 to 150 onto depths 20 to 50. A stack above
  // maps 40 to 70 onto 30 to 60; top and bottom swap roles there so that near stays the smaller.
  return {index, above ? boundary - worldBottom : worldTop - boundary,
          above ? boundary - worldTop : worldBottom - boundary};
}

// Out is a body pointer or a hit; nothing is visible in a partition without an index.
template <class Out>
void queryViewport(const LayoutVersion::Data& data, std::int64_t start, std::int64_t end,
                   const LayoutPartition& partition, std::vector<Out>& output, double worldTop, double worldBottom,
                   LayoutRectanglePlan plan) {
  const ViewportRectangle r = viewportRectangle(data, start, end, partition, worldTop, worldBottom);
  if (r.index == nullptr) {
    // The caller's vector may still hold an earlier answer, so nothing visible means emptying it.
    output.clear();
  } else if constexpr (std::is_same_v<Out, LayoutRectangleHit>) {
    r.index->queryRectangleInto(start, end, r.nearLimit, r.farLimit, output, plan);
  } else {
    r.index->queryRectangleBodiesInto(start, end, r.nearLimit, r.farLimit, output, plan);
  }
}

}  // namespace

// The element type of output picks the query: body pointers here, full hits in
// queryViewportHitsInto, with the same checks and depth span for both.
void LayoutVersion::queryViewportBodiesInto(std::int64_t start, std::int64_t end, const LayoutPartition& partition,
                                            std::vector<const LayoutBody*>& output, double worldTop, double worldBottom,
                                            LayoutRectanglePlan plan) const {
  queryViewport(*data_, start, end, partition, output, worldTop, worldBottom, plan);
}

void LayoutVersion::queryViewportHitsInto(std::int64_t start, std::int64_t end, const LayoutPartition& partition,
                                          std::vector<LayoutRectangleHit>& output, double worldTop, double worldBottom,
                                          LayoutRectanglePlan plan) const {
  queryViewport(*data_, start, end, partition, output, worldTop, worldBottom, plan);
}

// Derived parts that are passed in are taken as they are, without comparison to the placements, so
// the caller must make sure they match. The absent ones are built from the data.
LayoutVersion createLayoutVersionInternal(PersistentLayoutMap<LayoutStackKey, LayoutDomainTree> domainTrees,
                                          LayoutKernelVersion kernel,
                                          PersistentLayoutMap<LayoutPartition, LayoutPartitionBodies> partitionBodies,
                                          PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef> placements,
                                          LayoutPolicy policy, LayoutScene scene, LayoutVersionDerived derived,
                                          LayoutPlacementFrames frames) {
  // Filled by position, so the order must follow Data's fields. The empty braces stand for the
  // range indexes and the two reverse support maps set below. The arguments are moved from here
  // on, so later steps read from data.
  auto data = std::make_shared<LayoutVersion::Data>(LayoutVersion::Data{std::move(kernel),
                                                                        std::move(policy),
                                                                        std::move(scene),
                                                                        std::move(domainTrees),
                                                                        std::move(placements),
                                                                        std::move(partitionBodies),
                                                                        {},
                                                                        {},
                                                                        {},
                                                                        std::move(frames)});
  if (derived.rangeIndexes) {
    data->rangeIndexes = std::move(*derived.rangeIndexes);
  } else {
    for (const auto& node : data->partitionBodies) {
      const LayoutDomainTree& tree = treeOf(*data, node.key.key);
      // The index copies the stored bodies and placements: a version is made with no read shifted.
      const LayoutIntervalIndex index(node.value.toVector(), data->scene.storedBodies(), data->localPlacements,
                                      tree.stackPolicy());
      data->rangeIndexes = data->rangeIndexes.updated(node.key, index);
    }
  }
  // The placements are wrapped without frames, which is enough because supporters come from
  // certificates and a shift does not alter those.
  data->laneReverseSupports =
      derived.laneReverseSupports
          ? std::move(*derived.laneReverseSupports)
          : reverseSupports(LayoutLocalPlacements(data->localPlacements), &LayoutCertificate::laneSupport);
  data->topReverseSupports = derived.topReverseSupports ? std::move(*derived.topReverseSupports)
                                                        : reverseSupports(LayoutLocalPlacements(data->localPlacements),
                                                                          &LayoutCertificate::topSupport);
  return LayoutVersion(std::move(data));
}

// Turns pending frame shifts into stored placements and returns a version made without frames. A
// version with no frames comes back as it is. Range indexes and reverse supports are carried over,
// not built again.
LayoutVersion foldedPlacementsInternal(const LayoutVersion& version) {
  const LayoutPlacementFrames& frames = version.placementFrames();
  if (frames.isEmpty()) return version;
  using Map = PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef>;
  const LayoutLocalPlacements placements = version.allLocalPlacements();
  std::vector<std::pair<LayoutBodyId, LayoutPlacementRef>> shifted;
  for (const auto& node : placements.stored()) {
    const LayoutLocalPlacementRef read = placements.readOf(&node.value);
    // Unshifted placements keep their shared objects; a new one is made just where lane or top
    // really differs.
    if (read.shift().isZero()) continue;
    shifted.emplace_back(node.key, std::make_shared<const LayoutPlacement>(read.value()));
  }
  // Roughly the height of a balanced tree: 1000 placements halve nine times, so depth is 10.
  std::int64_t depth = 1;
  for (std::int64_t n = placements.length(); n > 1; n >>= 1) ++depth;
  Map map = version.storedLocalPlacements();
  // Patching costs about one path per shifted body, a rebuild one step per placement. Of 1000
  // placements, 99 shifted make 990 and are patched, while 100 reach 1000 and cause a rebuild.
  if (std::ssize(shifted) * depth < placements.length()) {
    map = map.updatedAll(std::move(shifted));
  } else {
    // Most are shifted: built afresh from one ascending walk.
    std::vector<std::pair<LayoutBodyId, LayoutPlacementRef>> all;
    all.reserve(static_cast<std::size_t>(placements.length()));
    auto next = shifted.begin();
    for (const auto& node : placements.stored()) {
      // shifted was gathered by the same ascending walk, so its next key is met in turn and one
      // iterator is enough.
      if (next != shifted.end() && next->first == node.key) {
        all.push_back(std::move(*next++));
      } else {
        all.emplace_back(node.key, node.value);
      }
    }
    map = Map{}.updatedAll(std::move(all));
  }
  LayoutVersionDerived derived{version.laneReverseSupports(), version.rangeIndexes(), version.topReverseSupports()};
  return createLayoutVersionInternal(version.domainTrees(), version.kernel(), version.partitionBodies(), std::move(map),
                                     version.policy(), version.scene(), std::move(derived));
}

namespace {

// One body whose supporter differs between previous and fresh: it leaves the entry of the old one
// and joins that of the new one (either may be absent).
struct SupportMove {
  // All three are borrowed addresses, so the ids must outlive the move; null in from or to means
  // no supporter on that side.
  const LayoutBodyId* body;
  const LayoutBodyId* from;
  const LayoutBodyId* to;
};

// The moves of one kind of support (lane or top); none once they pass the limit.
struct SupportMoveList {
  std::optional<LayoutBodyId> LayoutCertificate::* support;
  std::optional<std::vector<SupportMove>> moves = std::vector<SupportMove>{};

  [[nodiscard]] const LayoutBodyId* supporterOf(const LayoutPlacement* p) const {
    // A null placement stands for a body absent on that side of the change, which counts as having
    // no supporter.
    if (p == nullptr) return nullptr;
    const auto& s = p->certificate.*support;
    return s ? &*s : nullptr;
  }
  void add(const detail::LayoutCertificateChange& change, std::size_t limit) {
    if (!moves) return;
    const LayoutBodyId* from = supporterOf(change.before);
    const LayoutBodyId* to = supporterOf(change.after);
    // The pointer test covers two absent supporters; the ids are compared because before and after
    // may hold equal ids in different objects.
    if (from == to || (from != nullptr && to != nullptr && *from == *to)) return;
    moves->push_back({change.body, from, to});
    // Tested after the push, so exactly limit moves are still kept. The reset list stays off,
    // since add returns at once without one.
    if (moves->size() > limit) moves.reset();
  }
};

// The moves of both kinds among the bodies whose certificate changed; a kind's list is none once
// it passes limit.
std::array<SupportMoveList, 2> supportMoves(std::span<const detail::LayoutCertificateChange> changes,
                                            std::size_t limit) {
  std::array<SupportMoveList, 2> lists{SupportMoveList{&LayoutCertificate::laneSupport},
                                       SupportMoveList{&LayoutCertificate::topSupport}};
  // With limit zero any change gives up both lists at once, even if no supporter differs. With no
  // changes the lists stay present and empty, and the old maps are reused.
  if (limit == 0 && !changes.empty()) {
    for (SupportMoveList& list : lists) list.moves.reset();
    return lists;
  }
  for (const detail::LayoutCertificateChange& change : changes) {
    for (SupportMoveList& list : lists) list.add(change, limit);
    if (!lists[0].moves && !lists[1].moves) break;
  }
  return lists;
}

// before with the moves applied, each supporter's entry rewritten once.
LayoutReverseSupports movedSupports(const LayoutReverseSupports& before, const std::vector<SupportMove>& moves) {
  // Each edit is a supporter with a body and whether it joins. Body 7 going from A to B gives (A,
  // 7, leaves) and (B, 7, joins).
  std::vector<std::pair<const LayoutBodyId*, std::pair<const LayoutBodyId*, bool>>> edits;
  edits.reserve(moves.size() * 2);
  for (const SupportMove& m : moves) {
    if (m.from != nullptr) edits.push_back({m.from, {m.body, false}});
    if (m.to != nullptr) edits.push_back({m.to, {m.body, true}});
  }
  std::ranges::stable_sort(edits, [](const auto& a, const auto& b) { return *a.first < *b.first; });
  LayoutReverseSupports after = before;
  for (std::size_t i = 0; i < edits.size();) {
    const LayoutBodyId& supporter = *edits[i].first;
    const auto* held = after.find(supporter);
    // Edits go to a copy of the persistent set, so before keeps its entries.
    PersistentLayoutSet<LayoutBodyId> set = held != nullptr ? *held : PersistentLayoutSet<LayoutBodyId>::empty();
    for (; i < edits.size() && *edits[i].first == supporter; ++i) {
      const auto& [body, joins] = edits[i].second;
      // A body can leave only an entry that holds it; otherwise the old map does not agree with
      // the old certificates.
      if (!joins && !set.contains(*body)) throw LayoutStructuralError("reverse support entry is missing");
      set = joins ? set.updated(*body) : set.removed(*body);
    }
    // A supporter left with nothing loses its entry, so no empty sets remain, just as grouping
    // from pairs makes none.
    after = set.isEmpty() ? after.removed(supporter) : after.updated(supporter, std::move(set));
  }
  return after;
}

// previous's entries whose supporter lies outside the solved stacks, joined with those of fresh.
LayoutReverseSupports rejoinedSupports(const LayoutReverseSupports& before, const LayoutVersion& previous,
                                       const PersistentLayoutSet<LayoutStackKey>& solved,
                                       const std::vector<std::pair<LayoutBodyId, LayoutPlacementRef>>& fresh,
                                       const detail::LayoutFramedRuns& framed,
                                       std::optional<LayoutBodyId> LayoutCertificate::* support) {
  SupportPairs pairs;
  pairs.reserve(fresh.size() + framed.size());
  // Both ascending: merged, so each supporter's set is made from supported bodies in order.
  detail::LayoutFramedRuns::Cursor kept = framed.cursor();
  // Adds the kept bodies whose ids come before until, or all that remain when it is null. With
  // fresh ids 2 and 5 and kept ids 1, 3 and 6, the pairs follow the order 1, 2, 3, 5, 6.
  const auto addKept = [&](const LayoutBodyId* until) {
    for (; !kept.done() && (until == nullptr || kept.front().id < *until); kept.next()) {
      const auto& supporter = kept.front().certificate.*support;
      if (supporter) pairs.emplace_back(&*supporter, &kept.front().id);
    }
  };
  for (const auto& [id, placement] : fresh) {
    addKept(&id);
    const auto& supporter = placement->certificate.*support;
    if (supporter) pairs.emplace_back(&*supporter, &id);
  }
  addKept(nullptr);
  const SupportEntries added = groupedSupports(std::move(pairs));
  // Every supporter has a placement: one walk of both ascending maps finds its stack.
  SupportEntries entries;
  entries.reserve(static_cast<std::size_t>(before.length()) + added.size());
  auto next = added.begin();
  const LayoutLocalPlacements placements = previous.allLocalPlacements();
  auto placed = placements.stored().begin();
  for (const auto& node : before) {
    while (placed != std::default_sentinel && placed->key < node.key) ++placed;
    // Passes over supporters that have no previous placement or that lie in a solved stack. Their
    // old sets are dropped, and what they support now comes in through added.
    if (placed == std::default_sentinel || node.key < placed->key ||
        solved.contains(placements.readOf(&placed->value).partition().key)) {
      continue;
    }
    // New entries with smaller keys go first, so the list reaches updatedAll in ascending order.
    for (; next != added.end() && next->first < node.key; ++next) entries.push_back(*next);
    entries.emplace_back(node.key, node.value);
  }
  for (; next != added.end(); ++next) entries.push_back(*next);
  return LayoutReverseSupports{}.updatedAll(std::move(entries));
}

}  // namespace

namespace detail {

// Spans are kept, not copied, while there are few runs, so the members' storage must outlive this
// object. Passing ascending as true skips the search for breaks, so the caller must be sure of the
// order.
void LayoutFramedRuns::add(std::span<const Member> members, bool ascending) {
  if (members.empty()) return;
  size_ += members.size();
  // Once merging has begun, later members go straight to merged_, so runs_ stays empty from then
  // on.
  if (!merged_.empty()) {
    merged_.insert(merged_.end(), members.begin(), members.end());
    merge();
    return;
  }
  std::size_t from = 0;
  if (!ascending) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      // A drop in id starts a new run: ids 1, 4, 2, 3 split into 1, 4 and 2, 3. No run is empty,
      // which Cursor needs to read each front.
      if ((*members[i])->id < (*members[i - 1])->id) {
        runs_.push_back(members.subspan(from, i - from));
        from = i;
      }
    }
  }
  runs_.push_back(members.subspan(from));
  // Holds the number of runs that Cursor and Finder take in to kMostRuns, as both write their
  // slots without a bounds check.
  if (runs_.size() > kMostRuns) {
    for (const std::span<const Member> run : runs_) merged_.insert(merged_.end(), run.begin(), run.end());
    merge();
  }
}

void LayoutFramedRuns::merge() {
  sortAscendingRuns(merged_.begin(), merged_.end(), [](Member a, Member b) { return (*a)->id < (*b)->id; });
  // merged_ now holds every member, and leaving the runs in place would keep them twice.
  runs_.clear();
}

LayoutFramedRuns::Cursor::Cursor(const LayoutFramedRuns& runs) noexcept {
  const auto add = [&](std::span<const Member> run) {
    // Kept in order of their heads from the start.
    std::size_t k = count_++;
    // Insertion by first id: with heads 3 and 8, a run starting at 5 moves 8 up one slot and gives
    // 3, 5, 8.
    for (; k > 0 && (*run.front())->id < idOf(heads_[k - 1]); --k) heads_[k] = heads_[k - 1];
    heads_[k] = {run.data(), run.data() + run.size()};
  };
  // Members lie either in merged_ or in runs_, not both, so a merged list is the single run to
  // walk.
  if (!runs.merged_.empty()) {
    add(runs.merged_);
    return;
  }
  for (const std::span<const Member> run : runs.runs_) add(run);
}

// Takes the same runs as Cursor but in the order they were added, without sorting them by head.
LayoutFramedRuns::Finder::Finder(const LayoutFramedRuns& runs) noexcept {
  if (!runs.merged_.empty()) {
    runs_[count_++] = {runs.merged_.data(), runs.merged_.data() + runs.merged_.size()};
    return;
  }
  for (const std::span<const Member> run : runs.runs_) runs_[count_++] = {run.data(), run.data() + run.size()};
}

// changes must name each body whose supporter differs, with null for a missing side, since the
// patched path looks at nothing else and would keep stale entries for the others.
LayoutJoinedReverseSupports joinedReverseSupports(const LayoutVersion& previous,
                                                  const PersistentLayoutSet<LayoutStackKey>& solved,
                                                  const std::vector<std::pair<LayoutBodyId, LayoutPlacementRef>>& fresh,
                                                  std::span<const LayoutCertificateChange> changes,
                                                  const LayoutFramedRuns& framed) {
  // A body that keeps its supporter (a ripple moves whole runs together) keeps its entry: rewriting
  // the entries of the few that changed costs two persistent updates each, against a set a body and
  // a sort for the whole join.
  const auto lists = supportMoves(changes, (fresh.size() + framed.size()) / kSupportMoveCost);
  const auto joined = [&](const SupportMoveList& list, const LayoutReverseSupports& before) {
    // Decided for each kind apart, so lane supports may be patched while top supports, past the
    // limit, are joined anew.
    return list.moves ? movedSupports(before, *list.moves)
                      : rejoinedSupports(before, previous, solved, fresh, framed, list.support);
  };
  return {joined(lists[0], previous.laneReverseSupports()), joined(lists[1], previous.topReverseSupports())};
}

}  // namespace detail

}  // namespace velmor::timeline::layout
