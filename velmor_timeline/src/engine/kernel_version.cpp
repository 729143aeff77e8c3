/*
 * Records each timeline state as a version with a revision number and lets the kernel step back
 * and forth through the recorded ones. publish turns a set of changes into a version, storing the
 * change as one packed integer or as a shared record, and changeSet later decodes whichever form
 * was stored. Recorded versions go into a linear list with a cursor that undo and redo move, while
 * a preview has a revision but stays out of the list until publishPreview adds it. composePreview
 * folds two stacked previews into one change against the current version, and changesBetween
 * relies on the base revision each version reports.
 */
#include <unordered_set>

#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

// Sits just above the seven flag bits, so a change flag has to stay below 128 or it would read
// back as a storyline marker.
constexpr std::uint32_t kStorylineHandleBit = 128;

// The compact form holds one integer: flags in bits 0-6, bit 7 for a storyline handle, the
// handle's packed key + 1 from bit 8 (0 when none).
[[nodiscard]] bool fitsCompact(const VersionPublication& p, std::int64_t revision) {
  // The integer has no room for a base revision, so decoding assumes revision - 1; revision 7
  // built on 4 therefore needs the full record. It also holds a single handle, which rules out
  // further keys or an element together with a storyline. A connection order list disqualifies
  // even when it is empty.
  return p.baseRevision == revision - 1 && !p.connectionOrderKeys && p.furtherElements.empty() &&
         p.furtherStorylines.empty() && !(p.firstElement >= 0 && p.firstStoryline >= 0);
}

// An empty list becomes null, so readers such as KeyUnion::addAll have to take null as no keys.
[[nodiscard]] ChangedKeys shareKeys(std::vector<std::int64_t> keys) {
  if (keys.empty()) return nullptr;
  return std::make_shared<const std::vector<std::int64_t>>(std::move(keys));
}

// Keys in first-seen order without repeats.
class KeyUnion {
 public:
  void add(std::int64_t key) {
    // Negative keys mean none and are dropped. insert reports false for a repeat, so a key keeps
    // its first position.
    if (key >= 0 && seen_.insert(key).second) keys_.push_back(key);
  }
  void addAll(const ChangedKeys& keys) {
    if (!keys) return;
    for (const auto k : *keys) add(k);
  }
  template <class Seq>
  void addPacked(const Seq& seq) {
    for (const auto h : seq) add(h.packedKey());
  }
  // -1 is the no-key value that publish and fitsCompact test for with >= 0.
  [[nodiscard]] std::int64_t first() const { return keys_.empty() ? -1 : keys_.front(); }
  [[nodiscard]] std::vector<std::int64_t> rest() const {
    if (keys_.size() < 2) return {};
    return {keys_.begin() + 1, keys_.end()};
  }
  [[nodiscard]] const std::vector<std::int64_t>& all() const { return keys_; }

 private:
  std::vector<std::int64_t> keys_;
  std::unordered_set<std::int64_t> seen_;
};

}  // namespace

TimelineVersion::TimelineVersion(std::int64_t revision, VersionRoots roots,
                                 std::shared_ptr<const VersionLineage> lineage, bool preview, Change change)
    : revision_(revision),
      roots_(std::move(roots)),
      lineage_(std::move(lineage)),
      preview_(preview),
      change_(std::move(change)) {}

TimelineVersion::~TimelineVersion() = default;

std::optional<std::int64_t> TimelineVersion::baseRevision() const noexcept {
  // The compact form is chosen only when the base is the preceding revision, so the base can be
  // recomputed instead of stored.
  if (std::holds_alternative<std::int64_t>(change_)) return revision_ - 1;
  return std::get<1>(change_)->baseRevision;
}

// The query receives a shared owner of this version, so the version must already be held by a
// shared_ptr; shared_from_this throws otherwise.
TimelineQuery TimelineVersion::query(std::shared_ptr<RopeMetrics> metrics) const {
  return TimelineQuery(shared_from_this(), std::move(metrics));
}

TimelineQuery& TimelineVersion::sharedQuery() const {
  // The version owns this query, so the query must not own the version back.
  if (!sharedQuery_) sharedQuery_ = std::make_unique<TimelineQuery>(TimelineQuery::unowned(*this));
  return *sharedQuery_;
}

TimelineChangeSet TimelineVersion::changeSet() const {
  if (const auto* compact = std::get_if<std::int64_t>(&change_)) {
    const std::int64_t v = *compact;
    // Keys are stored plus one, so key 0 gives 256 and a value up to 255 means no handle.
    // Storyline key 5 with flags 2 is stored as 6 * 256 + 128 + 2 = 1666; here 1666 >> 8 is 6,
    // which gives 5 again, bit 7 selects the storyline, and 1666 & 127 restores the 2.
    const std::int64_t handle = v > 255 ? (v >> 8) - 1 : -1;
    const bool storyline = (v & kStorylineHandleBit) != 0;
    return TimelineChangeSet::committedPacked(nullptr, nullptr, nullptr, static_cast<std::uint32_t>(v & 127),
                                              storyline ? -1 : handle, storyline ? handle : -1, revision_ - 1,
                                              revision_);
  }
  const VersionChangeData& data = *std::get<1>(change_);
  if (data.fullRebuild) {
    // A rebuild without a base has nothing to be compared with, so it is reported as the initial
    // state.
    if (!data.baseRevision) return TimelineChangeSet::initial(revision_);
    return TimelineChangeSet::fullRebuild(*data.baseRevision, revision_);
  }
  if (!data.baseRevision) throw StateFailure("an incremental change set requires a source revision");
  return TimelineChangeSet::committedPacked(data.furtherElements, data.furtherStorylines, data.connectionOrderKeys,
                                            data.flags, data.firstElement, data.firstStoryline, data.baseRevision,
                                            revision_);
}

// ---- Kernel ---------------------------------------------------------------------------------

TimelineKernel::TimelineKernel(SequenceId id, std::optional<std::string> name, TimelineFormat format,
                               TimelineVersionRef first)
    : id_(std::move(id)), name_(std::move(name)), format_(std::move(format)) {
  nextRevision_ = first->revision() + 1;
  versions_.push_back(std::move(first));
}

// Returns null at the start of the history, where undo throws.
TimelineVersionRef TimelineKernel::undoVersion() const {
  return currentIndex_ == 0 ? nullptr : versions_[currentIndex_ - 1];
}

TimelineVersionRef TimelineKernel::redoVersion() const {
  return currentIndex_ + 1 >= versions_.size() ? nullptr : versions_[currentIndex_ + 1];
}

const TimelineVersionRef& TimelineKernel::undo() {
  if (writerActive_) throw StateFailure("cannot undo with an active writer");
  if (currentIndex_ == 0) throw StateFailure("nothing to undo");
  // Moving the cursor is the whole undo; later versions stay in the list for redo until
  // recordVersion cuts them off.
  --currentIndex_;
  return current();
}

const TimelineVersionRef& TimelineKernel::redo() {
  if (writerActive_) throw StateFailure("cannot redo with an active writer");
  if (currentIndex_ + 1 >= versions_.size()) throw StateFailure("nothing to redo");
  ++currentIndex_;
  return current();
}

void TimelineKernel::recordVersion(const TimelineVersionRef& version) {
  // Recording after an undo discards the redo branch. With five versions and the cursor at 2, the
  // list shrinks to three, the new version lands at index 3 and redo has nothing left.
  versions_.resize(currentIndex_ + 1);
  versions_.push_back(version);
  currentIndex_ = versions_.size() - 1;
}

TimelineVersionRef TimelineKernel::publish(VersionPublication p) {
  const std::int64_t revision = nextRevision_;
  std::uint32_t flags = 0;
  if (p.firstElement >= 0) flags |= change_flags::elements;
  if (p.firstStoryline >= 0) flags |= change_flags::storylines;
  if (p.connectionsChanged) flags |= change_flags::connections;
  if (p.transitionsChanged) flags |= change_flags::transitions;
  if (p.storylineMapChanged) flags |= change_flags::storylineMap;
  if (p.connectionOrdersChanged) flags |= change_flags::connectionOrders;

  TimelineVersion::Change change;
  if (fitsCompact(p, revision)) {
    std::int64_t v = flags;
    // fitsCompact rules out both keys at once, so at most one of these two lines fills the bits
    // from 8 up.
    if (p.firstStoryline >= 0) v |= kStorylineHandleBit | ((p.firstStoryline + 1) << 8);
    if (p.firstElement >= 0) v |= (p.firstElement + 1) << 8;
    change = v;
  } else {
    auto data = std::make_shared<VersionChangeData>();
    data->baseRevision = p.baseRevision;
    data->flags = flags;
    data->firstElement = p.firstElement;
    data->furtherElements = shareKeys(std::move(p.furtherElements));
    data->firstStoryline = p.firstStoryline;
    data->furtherStorylines = shareKeys(std::move(p.furtherStorylines));
    // Unlike the key lists above, an empty order list is kept as an empty list and not turned into
    // null, so given but empty stays distinct from absent.
    if (p.connectionOrderKeys) {
      data->connectionOrderKeys = std::make_shared<const std::vector<std::int64_t>>(std::move(*p.connectionOrderKeys));
    }
    change = std::shared_ptr<const VersionChangeData>(std::move(data));
  }
  auto version = std::make_shared<const TimelineVersion>(revision, std::move(p.roots), current()->lineage(), !p.record,
                                                         std::move(change));
  // Advanced only once the version exists, so a failed construction does not use up a number.
  // Previews consume numbers too, so neighbours in the history need not have consecutive
  // revisions.
  ++nextRevision_;
  if (p.record) recordVersion(version);
  return version;
}

void detail::KernelWriterAccess::checkWriter(const TimelineKernel& kernel, const TimelineVersion& version) {
  if (!version.belongsWith(*kernel.current())) throw ArgumentFailure("version belongs to another Kernel");
  if (kernel.writerActive_) throw StateFailure("only one writer transaction is allowed");
}

const TimelineVersionRef& TimelineKernel::publishPreview(const TimelineVersionRef& preview) {
  if (writerActive_) throw StateFailure("cannot publish a preview with an active writer");
  // The preview must be based directly on the current revision, so it is refused while the cursor
  // stands on another version. On success the same object enters the history under the revision it
  // already has.
  if (!preview->belongsWith(*current()) || !preview->preview() || preview->baseRevision() != current()->revision()) {
    throw StateFailure("preview does not belong to the current Kernel base");
  }
  recordVersion(preview);
  return current();
}

TimelineVersionRef TimelineKernel::composePreview(const TimelineVersionRef& first, const TimelineVersionRef& second) {
  const TimelineVersion& base = *current();
  // first must be based on the current version and second on first, so the two changes form one
  // unbroken chain.
  if (writerActive_ || !first->belongsWith(base) || !second->belongsWith(base) || !first->preview() ||
      !second->preview() || first->baseRevision() != base.revision() || second->baseRevision() != first->revision()) {
    throw StateFailure("preview composition requires two consecutive private stages");
  }
  const TimelineChangeSet a = first->changeSet();
  const TimelineChangeSet b = second->changeSet();
  KeyUnion elements;
  KeyUnion storylines;
  KeyUnion orders;
  // The earlier stage goes first, so its keys lead the union, and a key touched by both stages is
  // listed once.
  for (const TimelineChangeSet* c : {&a, &b}) {
    elements.addPacked(c->changedElements());
    storylines.addPacked(c->changedStorylines());
    orders.addAll(c->changedConnectionOrderKeys());
  }
  // The result takes the final roots but is measured from the current version. With base 4 and
  // stages 5 and 6 it gets at least revision 7, so publish stores it in the full form.
  VersionPublication p{.roots = second->roots(), .baseRevision = base.revision()};
  p.firstElement = elements.first();
  p.furtherElements = elements.rest();
  p.firstStoryline = storylines.first();
  p.furtherStorylines = storylines.rest();
  if (!orders.all().empty()) p.connectionOrderKeys = orders.all();
  p.connectionsChanged = a.connectionsChanged() || b.connectionsChanged();
  p.connectionOrdersChanged = a.connectionOrdersChanged() || b.connectionOrdersChanged();
  p.transitionsChanged = a.transitionsChanged() || b.transitionsChanged();
  p.storylineMapChanged = a.storylineMapChanged() || b.storylineMapChanged();
  return publish(std::move(p));
}

TimelineChangeSet TimelineKernel::changesBetween(const TimelineVersionRef& from, const TimelineVersionRef& to) const {
  const TimelineVersion& base = *current();
  if (!from->belongsWith(base) || !to->belongsWith(base)) {
    throw ArgumentFailure("change-set versions belong to another Kernel");
  }
  if (from == to) return TimelineChangeSet::empty(from->revision(), to->revision());
  // An exact change set is available across one direct base link, in either direction. With
  // versions 3, 4 and 5 each based on the one before, going from 3 to 5 yields a full rebuild
  // although both single steps are known.
  if (to->baseRevision() == from->revision()) return to->changeSet();
  if (from->baseRevision() == to->revision()) return from->changeSet().reversed();
  return TimelineChangeSet::fullRebuild(from->revision(), to->revision());
}

}  // namespace velmor::timeline
