#include <velmor_timeline/layout/layout_update.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <velmor_timeline/engine/anchor_connection_index.hpp>
#include <velmor_timeline/engine/ordered_handles.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

// Whether the target's connection, liveness, local context or order stack differ between q0 and q1.
bool targetMoved(const ConnectionRecordChange& change, const TimelineQuery& q0, const TimelineQuery& q1) {
  if (!change.before || !change.after) return true;
  for (const TimelineQuery* q : {&q0, &q1}) {
    if (!q->connectionForTarget(change.target) || !q->isLive(change.target)) return true;
  }
  if (q0.localContext(change.target) != q1.localContext(change.target)) return true;
  const std::optional<ConnectionOrderLocation> then = q0.connectionOrderLocation(change.target);
  const std::optional<ConnectionOrderLocation> now = q1.connectionOrderLocation(change.target);
  if (then.has_value() != now.has_value()) return true;
  return then && (then->storyline != now->storyline || then->side != now->side);
}

// Handles by packed key (the anchors settled so far, a side's anchors by their place), each with a
// value: one flat table with open addressing, where a node set would allocate for every anchor a
// ripple meets.
class HandleKeys {
 public:
  [[nodiscard]] bool contains(std::int64_t key) const noexcept { return find(key) != nullptr; }
  // The value inserted with key; null where key is absent.
  [[nodiscard]] const std::uint32_t* find(std::int64_t key) const noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i].used) return nullptr;
      if (slots_[i].key == key) return &slots_[i].value;
    }
  }
  // Room for n keys without growing, on an empty table.
  void reserve(std::size_t n) {
    std::size_t size = 64;
    while (size < 2 * n) size *= 2;
    if (size_ == 0 && size > slots_.size()) slots_.assign(size, Slot{});
  }
  // A key already there keeps its value.
  void insert(std::int64_t key, std::uint32_t value = 0) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    for (std::size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i].used) {
        slots_[i] = Slot{key, value, true};
        ++size_;
        return;
      }
      if (slots_[i].key == key) return;
    }
  }

 private:
  struct Slot {
    std::int64_t key = 0;
    std::uint32_t value = 0;
    bool used = false;
  };
  [[nodiscard]] std::size_t slotOf(std::int64_t key) const noexcept {
    const std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h ^ (h >> 29)) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.used) insert(slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// A connection anchor in the changed ranges; in a moved run, that run, and where the anchor was
// read as one of the run's members, its connection index.
struct SerialAnchor {
  ElementHandle handle;
  const RopeShiftedRange* run = nullptr;
  const AnchorConnectionIndex* index = nullptr;
};

// One version's side of a storyline's changed member ranges: the connection anchors in them, in
// tour order, and the local starts of the members there outside the moved runs read by member.
// The starts come from one walk of those members, taken at most once and only where they are not
// much more than the anchors asked for; anchors that are members meet them in the same order, so a
// cursor finds each a few steps on, where a look-up of its own costs a rope walk and a cache entry.
// Members met out of order (a reorder) or anchors that are no members cost a scan; past a budget of
// scans the look-ups take over.
class SerialSide {
 public:
  // runs: the moved runs within ranges, whose members keep their local starts; empty where they
  // need not. only: s is the one storyline, so every unconnected anchor is a member of it.
  SerialSide(const TimelineQuery& q, StorylineHandle s, const std::vector<RopeIndexRange>& ranges,
             const std::vector<RopeShiftedRange>& runs, bool only)
      : q_(q), s_(s), ranges_(ranges), runs_(runs), only_(only) {}

  [[nodiscard]] const TimelineQuery& query() const noexcept { return q_; }
  [[nodiscard]] const std::vector<RopeShiftedRange>& runs() const noexcept { return runs_; }
  // The anchors in tour order, less those of the runs passed over.
  [[nodiscard]] const std::vector<SerialAnchor>& anchors() const {
    if (anchors_) return *anchors_;
    std::vector<SerialAnchor>& out = anchors_.emplace();
    if (!runs_.empty()) runListed_.assign(runs_.size(), kNotRead);
    eachPiece([&](const RopeIndexRange& piece) { appendListed(piece, nullptr, out); },
              [&](std::size_t k) {
                if (passedOver_.size() > k && passedOver_[k]) return;
                const std::size_t from = out.size();
                runAnchors(k, out);
                runListed_[k] = out.size() - from;
              });
    return out;
  }
  // How many anchors anchors() lists for run k, where the run path read it; none otherwise.
  [[nodiscard]] std::optional<std::size_t> runListed(std::size_t k) const {
    (void)anchors();
    return runListed_[k] == kNotRead ? std::nullopt : std::optional(runListed_[k]);
  }
  // The anchors the tour counts in run k.
  [[nodiscard]] std::int64_t runAnchorCount(std::size_t k) const {
    if (runCounts_.size() != runs_.size()) runCounts_.assign(runs_.size(), -1);
    if (runCounts_[k] < 0) {
      runCounts_[k] = q_.connectionAnchorCountInStorylineRange(s_, runs_[k].range.start, runs_[k].range.end);
    }
    return runCounts_[k];
  }
  // Leaves run k's anchors out of anchors(), where they are not listed yet: each is settled.
  void passOver(std::size_t k) {
    if (anchors_) return;
    passedOver_.resize(runs_.size(), false);
    passedOver_[k] = true;
  }
  // The local context of e where it is a member of s outside the runs read by member, found by the
  // walk; none otherwise, or where the walk is not taken for that many look-ups.
  [[nodiscard]] std::optional<LocalContext> memberContext(ElementHandle e, std::size_t lookups) const {
    if (!walked_) walk(lookups);
    for (std::size_t i = next_; i < members_.size() && budget_ > 0; ++i, --budget_) {
      if (members_[i].handle == e) {
        next_ = i + 1;
        return LocalContext{s_, members_[i].start};
      }
    }
    return std::nullopt;
  }
  // localContext, read from the walk where e, connected or not, is a member of s there.
  [[nodiscard]] LocalContext contextOf(ElementHandle e, bool connected, std::size_t lookups) const {
    if (!connected) {
      if (const std::optional<LocalContext> member = memberContext(e, lookups)) return *member;
    }
    return q_.localContext(e);
  }

 private:
  static constexpr std::int64_t kMembersPerLookup = 16;
  // A run read by member costs an index look-up a member: past this many members an anchor, the
  // tour lists its anchors for less.
  static constexpr std::int64_t kMembersPerRunAnchor = 8;
  static constexpr std::size_t kNotRead = static_cast<std::size_t>(-1);

  // The ranges in index order: piece for each stretch the tour lists (the runs' gaps and the runs
  // it lists for less), run for each run read through the run path.
  template <class Piece, class Run>
  void eachPiece(const Piece& piece, const Run& run) const {
    std::size_t k = 0;
    for (const RopeIndexRange& r : ranges_) {
      std::int64_t at = r.start;
      for (; k < runs_.size() && runs_[k].range.start < r.end; ++k) {
        const RopeShiftedRange& moved = runs_[k];
        if (moved.range.start > at) piece(RopeIndexRange{at, moved.range.start});
        if (readsByMember(k)) {
          run(k);
        } else {
          piece(moved.range);
        }
        at = moved.range.end;
      }
      if (at < r.end) piece(RopeIndexRange{at, r.end});
    }
  }
  // Whether run k's anchors come from the run path rather than the tour's listing.
  [[nodiscard]] bool readsByMember(std::size_t k) const {
    if (only_) return true;
    const std::int64_t count = runAnchorCount(k);
    return count == 0 || runs_[k].range.end - runs_[k].range.start <= kMembersPerRunAnchor * count;
  }
  // The anchors of piece as the tour lists them, each with run.
  void appendListed(const RopeIndexRange& piece, const RopeShiftedRange* run, std::vector<SerialAnchor>& out) const {
    const std::vector<ElementHandle> found = q_.connectionAnchorsInStorylineRange(s_, piece.start, piece.end);
    if (out.capacity() < out.size() + found.size())
      out.reserve(std::max(2 * out.capacity(), out.size() + found.size()));
    for (const ElementHandle a : found) out.push_back({a, run});
  }
  // The anchors of moved run k read from its members, each with the run. Where the tour counts more
  // anchors than the members hold, the rest lie inside members (a container's storyline, a
  // connected clip): the tour lists them all, in its order, and those that are members keep their
  // run.
  void runAnchors(std::size_t k, std::vector<SerialAnchor>& out) const {
    const RopeShiftedRange& run = runs_[k];
    if (only_) {
      appendListed(run.range, &run, out);
      return;
    }
    const std::int64_t count = runAnchorCount(k);
    if (count == 0) return;
    const auto& indexes = q_.version().roots().anchorIndexes;
    const std::size_t from = out.size();
    for (const RopeRangeEntry& m : q_.memberStartsInStorylineRange(s_, run.range.start, run.range.end)) {
      if (const AnchorConnectionIndex* index = indexes.find(m.handle.packedKey()))
        out.push_back({m.handle, &run, index});
    }
    if (static_cast<std::int64_t>(out.size() - from) == count) return;
    const std::vector<SerialAnchor> members(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
    HandleKeys places;
    places.reserve(members.size());
    for (std::size_t j = 0; j < members.size(); ++j) {
      places.insert(members[j].handle.packedKey(), static_cast<std::uint32_t>(j));
    }
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
    for (const ElementHandle a : q_.connectionAnchorsInStorylineRange(s_, run.range.start, run.range.end)) {
      const std::uint32_t* j = places.find(a.packedKey());
      out.push_back(j != nullptr ? members[*j] : SerialAnchor{a});
    }
  }
  // A piece the walk reads, joined to the one before where they meet.
  void appendPiece(const RopeIndexRange& piece) const {
    if (!pieces_.empty() && pieces_.back().end == piece.start) {
      pieces_.back().end = piece.end;
    } else {
      pieces_.push_back(piece);
    }
  }
  // Taken as if over the whole ranges, where it would spare the look-ups; it reads the members
  // outside the runs read by member only.
  void walk(std::size_t lookups) const {
    walked_ = true;
    std::int64_t length = 0;
    for (const RopeIndexRange& r : ranges_) length += r.end - r.start;
    if (length > kMembersPerLookup * static_cast<std::int64_t>(lookups)) return;
    eachPiece([&](const RopeIndexRange& piece) { appendPiece(piece); }, [](std::size_t) {});
    for (const RopeIndexRange& r : pieces_) {
      std::vector<RopeRangeEntry> found = q_.memberStartsInStorylineRange(s_, r.start, r.end);
      if (members_.empty()) {
        members_ = std::move(found);
      } else {
        members_.insert(members_.end(), found.begin(), found.end());
      }
    }
    budget_ = 4 * static_cast<std::int64_t>(members_.size()) + 64;
  }

  const TimelineQuery& q_;
  StorylineHandle s_;
  const std::vector<RopeIndexRange>& ranges_;
  const std::vector<RopeShiftedRange>& runs_;
  bool only_;
  mutable std::optional<std::vector<SerialAnchor>> anchors_;
  // By run: the anchors listed for it (kNotRead where the tour listed it as a piece), the tour's
  // count (-1 until asked), and whether anchors() leaves it out.
  mutable std::vector<std::size_t> runListed_;
  mutable std::vector<std::int64_t> runCounts_;
  std::vector<bool> passedOver_;
  // The ranges less the runs read by member, in index order.
  mutable std::vector<RopeIndexRange> pieces_;
  mutable bool walked_ = false;
  mutable std::vector<RopeRangeEntry> members_;
  mutable std::size_t next_ = 0;
  mutable std::int64_t budget_ = 0;
};

// The local context in other of an anchor with the very same connections in q and other, when it
// is live in both. At the same context as in q, its connected clips cannot have moved through it,
// however its index in the storyline shifted (a blade or an insert that keeps time).
[[gnu::always_inline]] inline std::optional<LocalContext> anchorContextElsewhere(
    ElementHandle anchor, bool connectedInQ, const TimelineQuery& q, const SerialSide& other, std::size_t lookups) {
  const TimelineQuery& there = other.query();
  // A connected anchor is live through its chain. A storyline member is live exactly when a rope
  // holds it, which is what its local context reads: that throws for a member no rope holds.
  const bool connected =
      connectedInQ || there.version().roots().connectionsByTarget.find(anchor.packedKey()) != nullptr;
  if (connected && (!q.isLive(anchor) || !there.isLive(anchor))) return std::nullopt;
  if (!connected) {
    if (const std::optional<LocalContext> member = other.memberContext(anchor, lookups)) return member;
  }
  try {
    return there.localContext(anchor);
  } catch (const StateFailure&) {
    return std::nullopt;
  }
}

// The targets of the anchor's connections, each shifted by d, where they fill one leaf (an anchor's
// few connections mostly do): read in place, without the iterator's walk. False, adding none,
// otherwise. Kept out of line, so that the anchors that only moved in place do not pay for it.
[[gnu::noinline]] bool addedLeafShifts(const AnchorConnectionIndex& index, std::int64_t d,
                                       std::vector<ShiftedConnectionTarget>& out) {
  const AnchorConnectionPage* root = index.root().get();
  if (root == nullptr || !root->isLeaf()) return false;
  for (const ConnectionRecord& c : static_cast<const AnchorConnectionLeaf*>(root)->records()) {
    out.push_back({c.target(), d});
  }
  return true;
}

// The targets whose connection records differ between the update's versions, read once and only
// where a side has many anchors against few changed elements (each changed record's target is a
// changed element): then a look-up in them spares a look-up in the other version for each anchor.
class ChangedTargets {
 public:
  explicit ChangedTargets(const TimelineLayoutUpdate& update) : update_(update) {}

  // The changed targets, or null where a side of that many anchors reads the other version for less.
  [[nodiscard, gnu::always_inline]] const HandleKeys* forAnchors(std::size_t anchors) {
    if (anchors < kAnchors) return nullptr;
    if (!keys_) {
      std::size_t elements = 0;
      for ([[maybe_unused]] const ElementHandle e : update_.changedElements()) {
        if (++elements > anchors / kAnchorsPerChange) return nullptr;
      }
      keys_.emplace();
      for (const ConnectionRecordChange& change : update_.connectionRecordChanges()) {
        keys_->insert(change.target.packedKey());
      }
    }
    return &*keys_;
  }

 private:
  static constexpr std::size_t kAnchors = 128;
  static constexpr std::size_t kAnchorsPerChange = 8;

  const TimelineLayoutUpdate& update_;
  std::optional<HandleKeys> keys_;
};

// The targets one storyline's changed ranges give, side by side. An anchor with the very same
// connections on both sides is settled by one look: kept in place, or its targets, the same on
// either side, added once.
class SerialTargets {
 public:
  // sameIndexes: the two versions share their anchor indexes whole.
  SerialTargets(StorylineHandle s, const std::function<bool(StorylineHandle, StorylineHandle)>& anchorFilter,
                std::size_t limit, std::vector<ShiftedConnectionTarget>* shifted, OrderedHandles& result,
                ChangedTargets& changed, bool sameIndexes)
      : s_(s),
        anchorFilter_(anchorFilter),
        limit_(limit),
        shifted_(shifted),
        result_(result),
        changed_(changed),
        sameIndexes_(sameIndexes) {}

  // The anchors of side, current when it is the next version's; false once limit targets are found.
  // A side lists each anchor once: its ranges are disjoint, in index order, and an element lies at
  // one place of a version's tour. So the previous side's run members, settled by their run, are
  // kept in the run's list, and only those of runs next does not pass over go into the table.
  bool side(const SerialSide& side, const SerialSide& other, bool current) {
    return sameIndexes_ ? sideWith<true>(side, other, current) : sideWith<false>(side, other, current);
  }

  // After the previous side: the runs of next that hold the very pages of a run of previous whose
  // anchors all settled as members of that run. Those members are anchors there as well, inside
  // the run; where the tour counts no more anchors in it, they are all it holds, each settled, so
  // next need not list them, and no other anchor of next is one of them. The tour's count costs
  // about what listing a few anchors does, so a run of fewer than kAnchorsToPassOver is listed. The
  // members of a run not passed over go into the table, for next to find.
  void passOverSettledRuns(const SerialSide& previous, SerialSide& next) {
    for (std::size_t k = 0; k < settledInRun_.size(); ++k) {
      if (passesOver(k, previous, next)) continue;
      for (const std::int64_t key : settledInRun_[k].keys) settled_.insert(key);
    }
  }

 private:
  // side, kSame where the two versions share their anchor indexes whole (no connection changed):
  // an anchor's index there is then the very one here, found without a look-up. The helpers each
  // instance calls once are forced inline, as they were with one instance.
  template <bool kSame>
  bool sideWith(const SerialSide& side, const SerialSide& other, bool current) {
    const std::vector<SerialAnchor>& anchors = side.anchors();
    const std::size_t lookups = anchors.size();
    if (!current && !side.runs().empty()) keepRunLists(side);
    settled_.reserve(current ? lookups : lookups - listedInRuns(side));
    // Alike anchor indexes hold alike connections: no anchor became a target, so none is looked for.
    const HandleKeys* changed = kSame || side.runs().empty() ? nullptr : changed_.forAnchors(anchors.size());
    reserveShifted(side, anchors.size());
    const VersionRoots& roots = side.query().version().roots();
    for (const SerialAnchor& a : anchors) {
      const std::int64_t key = a.handle.packedKey();
      if (settled_.contains(key)) continue;
      const AnchorConnectionIndex* index = a.index != nullptr ? a.index : roots.anchorIndexes.find(key);
      if (index == nullptr) continue;
      // Read as a member of s, an anchor is owned by s, so it is no connection's target.
      const bool connected = a.index == nullptr && roots.connectionsByTarget.find(key) != nullptr;
      std::vector<std::int64_t>* list = current || a.run == nullptr ? nullptr : runList(a.run - side.runs().data());
      const std::optional<bool> moved = a.run != nullptr && !connected
                                            ? movedAnchor<kSame>(key, *a.run, *index, other, current, list, changed)
                                            : std::nullopt;
      if (moved ? *moved : anchor<kSame>(a.handle, *index, connected, side, other, current, lookups)) continue;
      for (const ConnectionRecord& c : *index) result_.add(c.target());
      if (result_.items().size() >= limit_) return false;
    }
    return true;
  }

  // Whether next passes over the run that previous's run k moved to.
  bool passesOver(std::size_t k, const SerialSide& previous, SerialSide& next) const {
    const std::optional<std::size_t> listed = previous.runListed(k);
    if (!listed || *listed < kAnchorsToPassOver || settledInRun_[k].keys.size() != *listed) return false;
    const RopeShiftedRange& run = previous.runs()[k];
    const std::vector<RopeShiftedRange>& there = next.runs();
    const RopeIndexRange moved{run.range.start + run.indexShift, run.range.end + run.indexShift};
    const auto it =
        std::ranges::lower_bound(there, moved.start, {}, [](const RopeShiftedRange& r) { return r.range.start; });
    // Shifts back by the same amounts: the unsigned sum wraps to zero exactly then.
    if (it == there.end() || it->range != moved || it->indexShift != -run.indexShift ||
        static_cast<std::uint64_t>(it->startShift) + static_cast<std::uint64_t>(run.startShift) != 0) {
      return false;
    }
    const auto j = static_cast<std::size_t>(it - there.begin());
    if (next.runAnchorCount(j) != static_cast<std::int64_t>(*listed)) return false;
    next.passOver(j);
    return true;
  }

  // A list, as long as its listing, for each run of the previous side that next may pass over; the
  // members of a shorter run go straight into the table, since next lists them anyway.
  [[gnu::always_inline]] void keepRunLists(const SerialSide& side) {
    settledInRun_.assign(side.runs().size(), {});
    for (std::size_t k = 0; k < side.runs().size(); ++k) {
      const std::optional<std::size_t> listed = side.runListed(k);
      if (!listed || *listed < kAnchorsToPassOver) continue;
      settledInRun_[k].keys.reserve(*listed);
      settledInRun_[k].kept = true;
    }
  }
  // The list run k of the previous side settles its members in, or null for the table.
  std::vector<std::int64_t>* runList(std::ptrdiff_t k) {
    RunList& list = settledInRun_[static_cast<std::size_t>(k)];
    return list.kept ? &list.keys : nullptr;
  }

  // The anchors side lists for its runs read by member.
  static std::size_t listedInRuns(const SerialSide& side) {
    std::size_t listed = 0;
    for (std::size_t k = 0; k < side.runs().size(); ++k) listed += side.runListed(k).value_or(0);
    return listed;
  }

  // Room for the targets a side's anchors may shift, at the version's connections an anchor: a
  // ripple shifts nearly every one of them.
  [[gnu::always_inline]] void reserveShifted(const SerialSide& side, std::size_t anchors) const {
    const auto moves = [](const RopeShiftedRange& run) { return run.startShift != 0; };
    if (shifted_ == nullptr || std::ranges::none_of(side.runs(), moves)) return;
    const VersionRoots& roots = side.query().version().roots();
    const std::int64_t indexes = roots.anchorIndexes.length();
    if (indexes <= 0) return;
    const auto connections = static_cast<std::size_t>(roots.connectionsByTarget.length());
    const std::size_t each = (connections + static_cast<std::size_t>(indexes) - 1) / static_cast<std::size_t>(indexes);
    const std::size_t wanted = shifted_->size() + std::min(connections, anchors * each);
    if (wanted > shifted_->capacity()) shifted_->reserve(std::max(wanted, 2 * shifted_->capacity()));
  }

  // Whether the anchor is settled without adding its targets to the result.
  template <bool kSame>
  bool anchor(ElementHandle anchor, const AnchorConnectionIndex& index, bool connected, const SerialSide& side,
              const SerialSide& other, bool current, std::size_t lookups) {
    const TimelineQuery& q = side.query();
    const LocalContext here = side.contextOf(anchor, connected, lookups);
    if (!anchorFilter_(s_, here.storyline)) return true;
    if constexpr (!kSame) {
      const AnchorConnectionIndex* there = other.query().version().roots().anchorIndexes.find(anchor.packedKey());
      if (there == nullptr || there->root().get() != index.root().get()) return false;
    }
    settled_.insert(anchor.packedKey());
    const std::optional<LocalContext> elsewhere = anchorContextElsewhere(anchor, connected, q, other, lookups);
    if (elsewhere && *elsewhere == here) return true;
    if (shifted_ == nullptr || !elsewhere || elsewhere->storyline != here.storyline) return false;
    const LayoutOverflow overflow{"anchor shift"};
    const std::int64_t d = current ? checked::sub_or_throw(here.start, elsewhere->start, overflow)
                                   : checked::sub_or_throw(elsewhere->start, here.start, overflow);
    if (addedLeafShifts(index, d, *shifted_)) return true;
    for (const ConnectionRecord& c : index) shifted_->push_back({c.target(), d});
    return true;
  }

  // anchor for an unconnected member of a shared page that only moved: a member of s on both
  // sides, there at its start here plus the run's shift. None where it is connected on the other
  // side, which the general way reads. list, where given, takes the settled key in place of the
  // table; changed, where given, holds every target whose record differs, so an anchor no target
  // here outside it is none there either.
  template <bool kSame>
  std::optional<bool> movedAnchor(std::int64_t key, const RopeShiftedRange& run, const AnchorConnectionIndex& index,
                                  const SerialSide& other, bool current, std::vector<std::int64_t>* list,
                                  const HandleKeys* changed) {
    const VersionRoots& roots = other.query().version().roots();
    if constexpr (!kSame) {
      if ((changed == nullptr || changed->contains(key)) && roots.connectionsByTarget.find(key) != nullptr) {
        return std::nullopt;
      }
    }
    if (!acceptsMembers()) return true;
    if constexpr (!kSame) {
      const AnchorConnectionIndex* there = roots.anchorIndexes.find(key);
      if (there == nullptr || there->root().get() != index.root().get()) return false;
    }
    if (list != nullptr) {
      list->push_back(key);
    } else {
      settled_.insert(key);
    }
    if (run.startShift == 0) return true;
    if (shifted_ == nullptr) return false;
    const std::int64_t d =
        current ? checked::sub_or_throw(0, run.startShift, LayoutOverflow{"anchor shift"}) : run.startShift;
    if (addedLeafShifts(index, d, *shifted_)) return true;
    for (const ConnectionRecord& c : index) shifted_->push_back({c.target(), d});
    return true;
  }

  // anchorFilter for a member of s itself, asked once.
  bool acceptsMembers() {
    if (!acceptsMembers_) acceptsMembers_ = anchorFilter_(s_, s_);
    return *acceptsMembers_;
  }

  static constexpr std::size_t kAnchorsToPassOver = 16;

  StorylineHandle s_;
  const std::function<bool(StorylineHandle, StorylineHandle)>& anchorFilter_;
  std::size_t limit_;
  std::vector<ShiftedConnectionTarget>* shifted_;
  OrderedHandles& result_;
  ChangedTargets& changed_;
  bool sameIndexes_;
  HandleKeys settled_;
  // By run of the previous side: its members settled as such, not in settled_, where it keeps a
  // list.
  struct RunList {
    std::vector<std::int64_t> keys;
    bool kept = false;
  };
  std::vector<RunList> settledInRun_;
  std::optional<bool> acceptsMembers_;
};

}  // namespace

struct TimelineLayoutUpdate::MemberChangesMemo {
  std::mutex mutex;
  std::map<std::int64_t, StorylineMemberChangeKinds> changes;
};

TimelineLayoutUpdate::TimelineLayoutUpdate(TimelineVersionRef previous, TimelineVersionRef next,
                                           TimelineChangeSet changeSet, bool full)
    : previous_(std::move(previous)),
      next_(std::move(next)),
      changeSet_(std::move(changeSet)),
      full_(full),
      memberChanges_(std::make_shared<MemberChangesMemo>()) {}

const StorylineMemberChangeKinds& TimelineLayoutUpdate::storylineMemberChangeKinds(StorylineHandle s) const {
  requireIncremental();
  const std::lock_guard lock(memberChanges_->mutex);
  // Both kinds come from one comparison of the ropes, and readers ask for both.
  const auto [entry, fresh] = memberChanges_->changes.try_emplace(s.packedKey());
  if (fresh) {
    try {
      entry->second = next_->sharedQuery().storylineMemberChangeKindsFrom(previous_, s);
    } catch (...) {
      memberChanges_->changes.erase(entry);
      throw;
    }
  }
  return entry->second;
}

const StorylineMemberChanges& TimelineLayoutUpdate::storylineMemberChanges(StorylineHandle s,
                                                                           bool membershipOnly) const {
  const StorylineMemberChangeKinds& kinds = storylineMemberChangeKinds(s);
  return membershipOnly ? kinds.membershipOnly : kinds.all;
}

TimelineLayoutUpdate TimelineLayoutUpdate::initial(TimelineVersionRef version) {
  TimelineChangeSet changes = version->changeSet();
  return TimelineLayoutUpdate(nullptr, std::move(version), std::move(changes), true);
}

TimelineLayoutUpdate TimelineLayoutUpdate::between(const TimelineKernel& kernel, TimelineVersionRef previous,
                                                   TimelineVersionRef next) {
  TimelineChangeSet changes = kernel.changesBetween(previous, next);
  if (changes.fromRevision() != previous->revision() || changes.toRevision() != next->revision()) {
    throw StateFailure("change set is not bound to the supplied versions");
  }
  const bool full = changes.fullRebuild();
  return TimelineLayoutUpdate(std::move(previous), std::move(next), std::move(changes), full);
}

void TimelineLayoutUpdate::requireIncremental() const {
  if (full_ || !previous_) throw StateFailure("full layout update requires initial scene projection");
}

std::vector<ConnectionRecordChange> TimelineLayoutUpdate::connectionRecordChanges() const {
  requireIncremental();
  if (!changeSet_.connectionsChanged()) return {};
  return next_->sharedQuery().connectionRecordChangesFrom(previous_);
}

std::vector<TransitionRecordChange> TimelineLayoutUpdate::transitionRecordChanges() const {
  requireIncremental();
  if (!changeSet_.transitionsChanged()) return {};
  return next_->sharedQuery().transitionRecordChangesFrom(previous_);
}

std::vector<ElementHandle> TimelineLayoutUpdate::connectionProjectionTargets(
    const std::function<bool(StorylineHandle)>& includeStoryline) const {
  const std::vector<ConnectionRecordChange> changes = connectionRecordChanges();
  if (changes.empty()) return {};
  const TimelineQuery& q0 = previous_->sharedQuery();
  const TimelineQuery& q1 = next_->sharedQuery();
  OrderedHandles result;
  std::vector<ElementHandle> moved;
  for (const ConnectionRecordChange& change : changes) {
    result.add(change.target);
    if (targetMoved(change, q0, q1)) moved.push_back(change.target);
  }
  if (!moved.empty()) {
    for (const TimelineQuery* q : {&q0, &q1}) {
      for (const ConnectionRecord& c : q->connectionsInElementSubtrees(moved, includeStoryline)) result.add(c.target());
    }
  }
  return result.take();
}

std::vector<ElementHandle> TimelineLayoutUpdate::serialConnectionProjectionTargets(
    const std::function<bool(StorylineHandle)>& memberFilter,
    const std::function<bool(StorylineHandle, StorylineHandle)>& anchorFilter, std::size_t limit,
    std::vector<ShiftedConnectionTarget>* shifted) const {
  requireIncremental();
  const TimelineQuery& q0 = previous_->sharedQuery();
  const TimelineQuery& q1 = next_->sharedQuery();
  OrderedHandles result;
  ChangedTargets changed(*this);
  const bool sameIndexes = q0.version().roots().anchorIndexes.isIdenticalTo(q1.version().roots().anchorIndexes);
  for (const StorylineHandle s : changedStorylines()) {
    const StorylineMemberChangeKinds& kinds = storylineMemberChangeKinds(s);
    const StorylineMemberChanges& ranges = kinds.all;
    if ((!ranges.previous.empty() || !ranges.current.empty()) && !memberFilter(s)) continue;
    // Members of a moved run keep their rope starts only where those are their local starts.
    const bool moves = (!kinds.shiftedPrevious.empty() || !kinds.shiftedCurrent.empty()) &&
                       q0.storylineTimeDomain(s) == TimeDomain::serial &&
                       q1.storylineTimeDomain(s) == TimeDomain::serial;
    const std::vector<RopeShiftedRange> none;
    // Where s is the one storyline, no anchor lies inside a container's storyline.
    const bool only = q0.version().roots().storylines.length() == 1 && q1.version().roots().storylines.length() == 1;
    std::array<SerialSide, 2> sides{SerialSide(q0, s, ranges.previous, moves ? kinds.shiftedPrevious : none, only),
                                    SerialSide(q1, s, ranges.current, moves ? kinds.shiftedCurrent : none, only)};
    SerialTargets targets(s, anchorFilter, limit, shifted, result, changed, sameIndexes);
    if (!targets.side(sides[0], sides[1], false)) return result.take();
    targets.passOverSettledRuns(sides[0], sides[1]);
    if (!targets.side(sides[1], sides[0], true)) return result.take();
  }
  return result.take();
}

}  // namespace velmor::timeline::layout
