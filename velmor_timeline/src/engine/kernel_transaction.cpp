// The writer transaction: lifecycle, atomic steps, change marks and the accessors every edit uses.

#include <velmor_timeline/engine/kernel_transaction.hpp>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "kernel_internal.hpp"
#include <velmor_timeline/engine/ownership_euler.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

// ---- Change marks -----------------------------------------------------------------------------

namespace detail {

// Packs a lone mark into one integer and moves to a Data when a second, different mark arrives.
// Bit 0 is the connections flag, bit 1 is set for a storyline, and the bits above hold key + 1.
// Element key 5 is stored as (5 + 1) << 2 = 24, storyline key 5 as 26. Because key 0 already gives
// 4, a value of 3 or less means that no key is held yet.
void TransactionChanges::mark(std::int64_t key, bool storyline) {
  const std::int64_t kindBit = storyline ? 2 : 0;
  if (isNone()) {
    state_ = ((key + 1) << 2) | kindBit;
    return;
  }
  if (const std::int64_t* v = compact()) {
    // A connections mark may have come first. Its bit is carried over, so a stored 1 followed by
    // element key 5 gives 25.
    if (*v <= 3) {
      state_ = ((key + 1) << 2) | (*v & 1) | kindBit;
      return;
    }
    const std::int64_t marked = (*v >> 2) - 1;
    const bool markedStoryline = (*v & 2) != 0;
    // The kind belongs to the comparison: element 5 and storyline 5 are two different marks and do
    // force the move to Data.
    if (marked == key && markedStoryline == storyline) return;
    Data data;
    (markedStoryline ? data.firstStoryline : data.firstElement) = marked;
    data.connectionsChanged = (*v & 1) != 0;
    markIn(data, key, storyline);
    // This assignment ends the life of the integer that v points to, so the key, the kind and the
    // flag have to be read out before it.
    state_ = std::move(data);
    return;
  }
  markIn(std::get<Data>(state_), key, storyline);
}

// Keeps the first key apart from the further ones, with -1 meaning that there is no first key yet.
// A repeat of the first key is dropped here, so the further sets do not list it again.
void TransactionChanges::markIn(Data& data, std::int64_t key, bool storyline) {
  std::int64_t& first = storyline ? data.firstStoryline : data.firstElement;
  if (first == -1) {
    first = key;
  } else if (first != key) {
    (storyline ? data.furtherStorylines : data.furtherElements).add(key);
  }
}

// Sets bit 0 and leaves a packed key as it is: 24 becomes 25, and a state without marks becomes 1.
void TransactionChanges::markConnections() {
  if (auto* data = std::get_if<Data>(&state_)) {
    data->connectionsChanged = true;
  } else {
    state_ = (compact() ? *compact() : 0) | 1;
  }
}

// Undoes the packing from mark: 24 >> 2 is 6, less 1 is key 5. A packed storyline such as 26 has
// bit 1 set and so answers -1 here.
std::int64_t TransactionChanges::firstElement() const {
  if (const auto* v = compact()) return *v > 3 && (*v & 2) == 0 ? (*v >> 2) - 1 : -1;
  return data() ? data()->firstElement : -1;
}

std::int64_t TransactionChanges::firstStoryline() const {
  if (const auto* v = compact()) return *v > 3 && (*v & 2) != 0 ? (*v >> 2) - 1 : -1;
  return data() ? data()->firstStoryline : -1;
}

// A packed state has room for one key, so further keys can exist only once the state has become a
// Data.
std::vector<std::int64_t> TransactionChanges::furtherElements() const {
  return data() ? data()->furtherElements.keys() : std::vector<std::int64_t>{};
}

std::vector<std::int64_t> TransactionChanges::furtherStorylines() const {
  return data() ? data()->furtherStorylines.keys() : std::vector<std::int64_t>{};
}

bool TransactionChanges::connectionsChanged() const {
  if (const auto* v = compact()) return (*v & 1) != 0;
  return data() && data()->connectionsChanged;
}

}  // namespace detail

// ---- Lifecycle --------------------------------------------------------------------------------

TimelineTransaction TimelineKernel::forkVersion(const TimelineVersionRef& version) {
  if (!version) throw ArgumentFailure("version", "must not be null", "null");
  detail::KernelWriterAccess::checkWriter(*this, *version);
  // The transaction is built before writerActive_ is set, so a constructor that throws leaves the
  // kernel's flag alone. Clearing closed_ comes last and hands the transaction the duty to end the
  // writer, because closeWriter returns early while closed_ is true.
  TimelineTransaction transaction(*this, version);
  writerActive_ = true;
  transaction.closed_ = false;
  return transaction;
}

// The roots are read through base_, since the parameter has been moved from by then. The arena
// editor is opened at once; the storyline, ownership and connection order editors stay empty until
// an accessor needs them.
TimelineTransaction::TimelineTransaction(TimelineKernel& kernel, TimelineVersionRef base)
    : kernel_(&kernel), base_(std::move(base)), metrics_(std::make_shared<RopeMetrics>()), working_(base_->roots()) {
  arena_.emplace(base_->roots().elements);
}

// The source is left with a null kernel and closed_ set to true. Its destructor then does nothing,
// so one writer is not ended twice.
TimelineTransaction::TimelineTransaction(TimelineTransaction&& other) noexcept
    : kernel_(std::exchange(other.kernel_, nullptr)),
      base_(std::move(other.base_)),
      owner_(std::move(other.owner_)),
      metrics_(std::move(other.metrics_)),
      rope_(std::move(other.rope_)),
      ownership_(std::move(other.ownership_)),
      pendingTour_(std::move(other.pendingTour_)),
      connectionOrder_(std::move(other.connectionOrder_)),
      arena_(std::move(other.arena_)),
      arenaChangesMerged_(other.arenaChangesMerged_),
      working_(std::move(other.working_)),
      spanDeferralDepth_(other.spanDeferralDepth_),
      pendingContainerSpans_(std::move(other.pendingContainerSpans_)),
      changes_(std::move(other.changes_)),
      connectionOrdersChanged_(other.connectionOrdersChanged_),
      changedConnectionOrders_(std::move(other.changedConnectionOrders_)),
      atomicDepth_(other.atomicDepth_),
      closed_(std::exchange(other.closed_, true)) {}

// Ends this object's own writer before taking over the other one. The destructor run by destroy_at
// calls closeWriter again, which has no effect as closed_ is already set. Rebuilding in place
// relies on the move constructor being noexcept, and the self check keeps the object from being
// destroyed before it is read.
TimelineTransaction& TimelineTransaction::operator=(TimelineTransaction&& other) noexcept {
  if (this == &other) return *this;
  closeWriter();
  std::destroy_at(this);
  std::construct_at(this, std::move(other));
  return *this;
}

TimelineTransaction::~TimelineTransaction() { closeWriter(); }

// Setting closed_ first makes repeated calls harmless, as happens when rollback is followed by the
// destructor.
void TimelineTransaction::closeWriter() noexcept {
  if (closed_ || kernel_ == nullptr) return;
  closed_ = true;
  detail::KernelWriterAccess::endWriter(*kernel_);
}

void TimelineTransaction::ensureOpen() const {
  if (closed_) throw StateFailure("transaction is closed");
}

// The edits are not undone one by one: they are simply not published, and ending the writer is
// enough. A second rollback, or one after finishPreview, throws in ensureOpen.
void TimelineTransaction::rollback() {
  ensureOpen();
  closeWriter();
}

TimelineVersionRef TimelineTransaction::finishPreview() {
  ensureOpen();
  // From here on closeWriter does nothing, so both the normal path and the catch block must end
  // the writer themselves.
  closed_ = true;
  owner_.retire();  // the preview holds the working roots from here on
  try {
    // Held tour inserts must reach the ownership editor before it is frozen below, or the preview
    // would lack them. This call may also open that editor. In the same way, mergeArenaChanges has
    // to run before changes_ is read for the publication.
    writePendingTour();
    metrics_->arenaPagesWritten += arena_->dirtyPageCount();
    mergeArenaChanges();
    VersionRoots roots = working_;
    roots.elements = arena_->freeze();
    // An editor that was not opened has made no edits, so the root of the base version is used
    // again for it.
    roots.storylineRopes = rope_ ? rope_->freeze() : base_->roots().storylineRopes;
    roots.ownership = ownership_ ? ownership_->freeze() : base_->roots().ownership;
    roots.connectionOrderRopes = connectionOrder_ ? connectionOrder_->freeze() : base_->roots().connectionOrderRopes;
    const VersionRoots& before = base_->roots();
    // The roots are filled in further down because the two map comparisons still need them here.
    VersionPublication publication{
        .roots = {},
        .baseRevision = base_->revision(),
        .firstElement = changes_.firstElement(),
        .furtherElements = changes_.furtherElements(),
        .firstStoryline = changes_.firstStoryline(),
        .furtherStorylines = changes_.furtherStorylines(),
        .connectionOrderKeys = std::nullopt,
        .connectionsChanged = changes_.connectionsChanged(),
        .connectionOrdersChanged = connectionOrdersChanged_,
        .storylineMapChanged = !roots.storylines.isIdenticalTo(before.storylines),
        .transitionsChanged = !roots.transitions.isIdenticalTo(before.transitions),
        .record = false,
    };
    if (!changedConnectionOrders_.empty()) {
      std::vector<std::int64_t> keys = changedConnectionOrders_.keys();
      // Sorting makes the published keys independent of the order in which they were marked.
      // Without marked orders the field stays nullopt and is not an empty list.
      std::sort(keys.begin(), keys.end());
      publication.connectionOrderKeys = std::move(keys);
    }
    publication.roots = std::move(roots);
    TimelineVersionRef preview = detail::KernelWriterAccess::publish(*kernel_, std::move(publication));
    detail::KernelWriterAccess::endWriter(*kernel_);
    return preview;
  } catch (...) {
    // A failed publication still gives up the writer, and the transaction stays closed: it cannot
    // be finished a second time.
    detail::KernelWriterAccess::endWriter(*kernel_);
    throw;
  }
}

// ---- Atomic steps -----------------------------------------------------------------------------

TimelineTransaction::Snapshot TimelineTransaction::beginAtomic() {
  // The depth is raised before the snapshot is taken and goes back to 0 if a freeze or an
  // allocation throws, so a failed start does not look like a running step.
  atomicDepth_ = 1;
  try {
    // Edits made before the step must be inside the snapshot. restoreAtomic drops the pending tour
    // and restarts the arena count, so inserts and changed handles not written out here would be
    // lost on a restore.
    writePendingTour();
    mergeArenaChanges();
    Snapshot s{.arena = arena_->freeze(),
               .rope = std::nullopt,
               .ownership = std::nullopt,
               .connectionOrder = std::nullopt,
               .working = working_,
               .spanDeferralDepth = spanDeferralDepth_,
               .pendingContainerSpans = pendingContainerSpans_.keys(),
               .changes = changes_,
               .connectionOrdersChanged = connectionOrdersChanged_,
               .changedConnectionOrders = changedConnectionOrders_.keys()};
    // Freezing yields the state to go back to, and a new editor over that state takes the edits of
    // the step. The count of merged handles starts again at 0 because it refers to the new
    // editor's list.
    arena_.emplace(s.arena);
    arenaChangesMerged_ = 0;
    // An editor not opened yet leaves its snapshot field as nullopt, which tells restoreAtomic to
    // close it again.
    if (rope_) {
      s.rope = rope_->freeze();
      rope_.emplace(*s.rope, RopeEditor::kStorylineLeafCapacity, metrics_);
    }
    if (ownership_) {
      s.ownership = ownership_->freeze();
      ownership_.emplace(*s.ownership, RopeEditor::kEulerTourLeafCapacity, metrics_);
    }
    if (connectionOrder_) {
      s.connectionOrder = connectionOrder_->freeze();
      connectionOrder_.emplace(*s.connectionOrder, RopeEditor::kStorylineLeafCapacity, metrics_);
    }
    return s;
  } catch (...) {
    atomicDepth_ = 0;
    throw;
  }
}

void TimelineTransaction::restoreAtomic(Snapshot s) {
  atomicDepth_ = 0;
  pendingTour_.reset();  // put after the snapshot, which holds the tour written before it
  arena_.emplace(s.arena);
  arenaChangesMerged_ = 0;
  if (s.rope) {
    rope_.emplace(*s.rope, RopeEditor::kStorylineLeafCapacity, metrics_);
  } else {
    // The editor was opened during the failed step. Dropping it lets the next rope() call start
    // from the base version, which was the state before the step. The two editors below follow the
    // same rule.
    rope_.reset();
  }
  if (s.ownership) {
    ownership_.emplace(*s.ownership, RopeEditor::kEulerTourLeafCapacity, metrics_);
  } else {
    ownership_.reset();
  }
  if (s.connectionOrder) {
    connectionOrder_.emplace(*s.connectionOrder, RopeEditor::kStorylineLeafCapacity, metrics_);
  } else {
    connectionOrder_.reset();
  }
  working_ = std::move(s.working);
  spanDeferralDepth_ = s.spanDeferralDepth;
  // The sets may have gained keys during the step, so they are emptied before the saved keys go
  // in.
  pendingContainerSpans_.clear();
  for (const std::int64_t k : s.pendingContainerSpans) pendingContainerSpans_.add(k);
  changes_ = std::move(s.changes);
  connectionOrdersChanged_ = s.connectionOrdersChanged;
  changedConnectionOrders_.clear();
  for (const std::int64_t k : s.changedConnectionOrders) changedConnectionOrders_.add(k);
}

// Marks only the handles added since the last merge. With 5 changed handles of which 3 are merged,
// it marks those at index 3 and 4 and then remembers 5, so a further call without new edits does
// nothing.
void TimelineTransaction::mergeArenaChanges() {
  const auto& changed = arena_->changedHandles();
  for (std::size_t i = arenaChangesMerged_; i < changed.size(); ++i) markChangedElement(changed[i]);
  arenaChangesMerged_ = changed.size();
}

// ---- Editors and working records --------------------------------------------------------------

RopeEditor& TimelineTransaction::rope() {
  if (!rope_) rope_.emplace(base_->roots().storylineRopes, RopeEditor::kStorylineLeafCapacity, metrics_);
  return *rope_;
}

// Every use of the tour through this accessor first writes the held inserts, so callers do not see
// a tour that lags behind. writePendingTour calls back into this method, which ends because it
// clears pendingTour_ beforehand.
OwnershipEulerEditor& TimelineTransaction::ownership() {
  if (!ownership_) ownership_.emplace(base_->roots().ownership, RopeEditor::kEulerTourLeafCapacity, metrics_);
  if (pendingTour_) writePendingTour();
  return *ownership_;
}

// Gathers inserts in front of one token, in the order they arrive, so that they can be written
// with a single call. When the token differs, the ownership() call below writes the run held so
// far before a new one begins.
void TimelineTransaction::insertIntoTour(ElementHandle token, ElementHandle element) {
  if (pendingTour_ && pendingTour_->token == token) {
    pendingTour_->elements.push_back(element);
    return;
  }
  // The token is found now, as a direct insert would find it; nothing moves it before the write.
  (void)ownership().rope().locate(token);
  pendingTour_.emplace(PendingTourInsert{token, {element}});
}

// The run is moved out and cleared before ownership() is called; otherwise that accessor would
// find it still pending and call this method again without end.
void TimelineTransaction::writePendingTour() {
  if (!pendingTour_) return;
  const PendingTourInsert pending = std::move(*pendingTour_);
  pendingTour_.reset();
  ownership().insertElementsBefore(pending.token, pending.elements);
}

RopeEditor& TimelineTransaction::connectionOrder() {
  if (!connectionOrder_) {
    connectionOrder_.emplace(base_->roots().connectionOrderRopes, RopeEditor::kStorylineLeafCapacity, metrics_);
  }
  return *connectionOrder_;
}

// Storylines are created with generation 1, so another generation is treated as stale even if the
// slot exists. The result refers into the working map; setRoot copies it before putting a new
// record under the same slot.
const StorylineRecord& TimelineTransaction::storyline(StorylineHandle handle) const {
  const StorylineRecord* record = handle.slot() < 0 ? nullptr : working_.storylines.find(handle.slot());
  if (record == nullptr || handle.generation() != 1) throw StateFailure("stale Storyline handle " + handle.toString());
  return *record;
}

void TimelineTransaction::putStoryline(StorylineHandle handle, StorylineRecord record) {
  working_.storylines.setInPlace(handle.slot(), std::move(record), owner_);
}

std::int64_t TimelineTransaction::memberCount(StorylineHandle handle) const {
  const RopeRoot& root = storyline(handle).root();
  return root ? root->count() : 0;
}

void TimelineTransaction::setRoot(StorylineHandle handle, const RopeRoot& root) {
  markChangedStoryline(handle.packedKey());
  // A copy, because putStoryline replaces the record while the old owner, domain and root are
  // still needed for the checks below.
  const StorylineRecord old = storyline(handle);
  putStoryline(handle, old.withRoot(root));
  rope().attachRoot(root, handle);
  if (!old.owner()) return;
  // A serial storyline whose span stays the same has no effect on its containers' spans. Swapping
  // members of 40 and 60 ticks still gives 100, so propagation stops here. Other domains place
  // members by offset, so an equal rope span proves nothing for them.
  if (old.timeDomain() == TimeDomain::serial && root && root->span() > 0 && old.root() &&
      root->span() == old.root()->span()) {
    return;
  }
  if (spanDeferralDepth_ < 1) {
    propagateContainerSpan(handle);
  } else {
    pendingContainerSpans_.add(handle.slot());
  }
}

// Propagation can queue more storylines, so the slots are taken out and the set cleared before
// each round, and the loop runs until a round adds none.
void TimelineTransaction::flushPendingContainerSpans() {
  while (!pendingContainerSpans_.empty()) {
    const std::vector<std::int64_t> slots = pendingContainerSpans_.keys();
    pendingContainerSpans_.clear();
    for (const std::int64_t slot : slots) propagateContainerSpan(StorylineHandle(static_cast<std::int32_t>(slot), 1));
  }
}

// connectionIds leads to the target element, and the record is then looked up by that element. The
// target handle therefore identifies a connection.
const ConnectionRecord* TimelineTransaction::connection(const ConnectionId& id) const {
  const ElementHandle* target = working_.connectionIds.find(id.value());
  return target ? connectionOf(*target) : nullptr;
}

const ConnectionRecord& TimelineTransaction::requireConnection(const ConnectionId& id) const {
  const ConnectionRecord* record = connection(id);
  if (!record) throw StateFailure("unknown connection " + id.value());
  return *record;
}

RopeMemberLocation TimelineTransaction::locateMember(ElementHandle handle) { return rope().locate(handle); }

// An id that is still in the map does not prove that its element is placed. A connected element is
// live when the chain of its anchors ends in a storyline member; any other element must itself be
// located in a storyline.
std::optional<ElementHandle> TimelineTransaction::liveElement(const ElementId& id) {
  const ElementHandle* handle = working_.elementIds.find(id.value());
  if (!handle) return std::nullopt;
  if (const ConnectionRecord* c = connectionOf(*handle)) {
    std::unordered_set<std::int64_t> visited;
    return isLiveHandle(c->anchor(), visited) ? std::optional(*handle) : std::nullopt;
  }
  const std::optional<RopeMemberLocation> member = rope().findMember(*handle);
  return member && member->storylinePacked >= 0 ? std::optional(*handle) : std::nullopt;
}

bool TimelineTransaction::isLiveHandle(ElementHandle handle, std::unordered_set<std::int64_t>& visited) {
  // Iterative: a long anchor chain must not deepen the stack.
  for (ElementHandle at = handle;;) {
    // Meeting a handle twice means that the anchors form a ring, which reaches no storyline. With
    // A anchored to B and B to A, the second visit to A answers false.
    if (!visited.insert(at.packedKey()).second) return false;
    if (const ConnectionRecord* c = connectionOf(at)) {
      at = c->anchor();
      continue;
    }
    const std::optional<RopeMemberLocation> member = rope().findMember(at);
    return member && member->storylinePacked >= 0;
  }
}

std::int64_t TimelineTransaction::absoluteStart(ElementHandle handle) {
  return detail::unambiguousAbsoluteStart(*arena_, working_.connectionsByTarget, handle, working_.primaryStoryline,
                                          rope(), working_.storylines);
}

StorylineHandle TimelineTransaction::contextStorylineOf(ElementHandle handle) {
  return detail::projectionLocalContextOf(*arena_, working_.connectionsByTarget, handle, rope(), working_.storylines)
      .storyline;
}

// Gives the token in front of which a member inserted at index belongs. With 3 members, index 1
// gives the enter token of the second member, while index 3 means appending and gives the
// storyline's exit token.
ElementHandle TimelineTransaction::destinationEulerToken(StorylineHandle handle, std::int64_t index) {
  const std::int64_t count = memberCount(handle);
  if (index < 0 || index > count) {
    throw RangeFailure(fmt::format("Invalid value: Not in inclusive range 0..{}: {}", count, index), "index", 0, count);
  }
  if (index == count) return storylineExitToken(handle);
  return elementEnterToken(rope().elementAt(storyline(handle).root(), index));
}

}  // namespace velmor::timeline
