// Certificate-local reflow: eligibility, seeding from footprints and certificates, the rank-ordered
// reflow, and the domain extents and partition lists of the new layout.

#include <velmor_timeline/layout/layout_incremental_solver.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <forward_list>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>

namespace velmor::timeline::layout {

LayoutReverseSupports replaceLayoutReverseSupport(const LayoutReverseSupports& map, const LayoutBodyId& body,
                                                  const std::optional<LayoutBodyId>& newSupport,
                                                  const std::optional<LayoutBodyId>& oldSupport) {
  if (newSupport == oldSupport) return map;
  LayoutReverseSupports next = map;
  if (oldSupport) {
    const auto* set = next.find(*oldSupport);
    if (set == nullptr) throw LayoutStructuralError("reverse support entry is missing");
    const auto remaining = set->removed(body);
    next = remaining.isEmpty() ? next.removed(*oldSupport) : next.updated(*oldSupport, remaining);
  }
  if (newSupport) {
    const auto* set = next.find(*newSupport);
    const auto base = set != nullptr ? *set : PersistentLayoutSet<LayoutBodyId>::empty();
    next = next.updated(*newSupport, base.updated(body));
  }
  return next;
}

namespace {

const LayoutOrderSequence* sequenceOf(const LayoutScene& scene, const LayoutStackKey& key) {
  const LayoutStackOrder* order = scene.orders().find(key);
  return order == nullptr ? nullptr : &order->order;
}

bool liesIn(const LayoutScene& scene, const LayoutBodyId& id, const LayoutStackKey& key) {
  const LayoutSceneBodyRef body = scene.body(id);
  return body != nullptr && body->partition().key == key;
}

// The ids entering and leaving the changed stacks, or nothing when a stack's change breaks a rule.
struct StackChanges {
  std::unordered_set<LayoutBodyId> inserted;
  std::unordered_set<LayoutBodyId> withdrawn;
};

std::optional<StackChanges> stackChanges(const LayoutPolicy& policy, const LayoutScene& old, const LayoutScene& scene) {
  StackChanges out;
  const auto& changed = scene.changedBodies();
  for (const auto& key : scene.changedStacks()) {
    if (!policy.stacks().containsKey(key)) return std::nullopt;
    const LayoutOrderSequence* before = sequenceOf(old, key);
    const LayoutOrderSequence* after = sequenceOf(scene, key);
    if ((before == nullptr && after == nullptr) || (before && after && before->isIdenticalTo(*after))) continue;
    std::vector<LayoutBodyId> inserted, withdrawn;
    if (before != nullptr && after != nullptr) {
      const LayoutOrderChangeRef change = scene.orderChangeFor(key);
      if (!change) return std::nullopt;
      inserted = change->inserted;
      withdrawn = change->removed.toVector();
    } else if (after != nullptr) {
      if (after->length() > changed.length()) return std::nullopt;
      for (const auto& id : *after) inserted.push_back(id);
    } else {
      if (before->length() > changed.length()) return std::nullopt;
      for (const auto& id : *before) withdrawn.push_back(id);
    }
    for (const auto& id : inserted) {
      if (!out.inserted.insert(id).second || !changed.contains(id) || liesIn(old, id, key) || !liesIn(scene, id, key)) {
        return std::nullopt;
      }
    }
    for (const auto& id : withdrawn) {
      if (!out.withdrawn.insert(id).second || !changed.contains(id) || liesIn(scene, id, key) ||
          !liesIn(old, id, key)) {
        return std::nullopt;
      }
    }
  }
  return out;
}

using BodyNode = PersistentLayoutMap<LayoutBodyId, LayoutBody>::Node;

// Walks the body maps before and after a delta together, visiting each changed id with its bodies
// in order until told to stop. Keys decide a treap's shape, so two nodes with the same key split
// the rest into the same ranges: a changed id costs the step to its node pair, with no search. A
// range without changed ids is skipped, a subtree both maps share is searched for those in its
// range, and where the shapes part (a body came or went) both sides are merged in order.
template <class Visit, class Changed>
class ChangedBodyWalk {
 public:
  ChangedBodyWalk(const Changed& changed, Visit& visit) : next_(changed.begin()), visit_(visit) {}

  bool run(const BodyNode* before, const BodyNode* after) { return walk(before, after, nullptr); }

 private:
  // Whether a changed id is left below high (null: unbounded). Inlined, as is visitNext: the walk
  // takes each a changed body.
  [[nodiscard, gnu::always_inline]] bool pendingBelow(const LayoutBodyId* high) const {
    return next_ != std::default_sentinel && (high == nullptr || *next_ < *high);
  }
  [[gnu::always_inline]] bool visitNext(const BodyNode* then, const BodyNode* now) {
    const LayoutBodyId& id = *next_;
    if (!visit_(id, then != nullptr ? LayoutSceneBodyRef(&then->value, 0) : nullptr,
                now != nullptr ? LayoutSceneBodyRef(&now->value, 0) : nullptr)) {
      return false;
    }
    ++next_;
    return true;
  }
  // The changed ids below high over two subtrees that hold the same range of keys: down the right
  // spine in a loop, a call for each left subtree that holds one.
  bool walk(const BodyNode* then, const BodyNode* now, const LayoutBodyId* high) {
    while (pendingBelow(high)) {
      if (then == now) return shared(then, high);
      if (then == nullptr || now == nullptr || !(then->key == now->key)) return merged(then, now, high);
      const auto c = *next_ <=> then->key;
      if (c < 0) {
        if (!walk(then->left.get(), now->left.get(), &then->key)) return false;
        if (next_ == std::default_sentinel) return true;
        if (*next_ == then->key && !visitNext(then, now)) return false;
      } else if (c == 0 && !visitNext(then, now)) {
        return false;
      }
      then = then->right.get();
      now = now->right.get();
    }
    return true;
  }
  bool shared(const BodyNode* root, const LayoutBodyId* high) {
    for (; pendingBelow(high);) {
      const BodyNode* n = root;
      while (n != nullptr) {
        const auto c = *next_ <=> n->key;
        if (c == 0) break;
        n = c < 0 ? n->left.get() : n->right.get();
      }
      if (!visitNext(n, n)) return false;
    }
    return true;
  }
  static void inOrder(const BodyNode* n, std::vector<const BodyNode*>& out) {
    for (; n != nullptr; n = n->right.get()) {
      inOrder(n->left.get(), out);
      out.push_back(n);
    }
  }
  bool merged(const BodyNode* then, const BodyNode* now, const LayoutBodyId* high) {
    before_.clear();
    after_.clear();
    inOrder(then, before_);
    inOrder(now, after_);
    // One three-way comparison a step.
    const auto at = [this](const std::vector<const BodyNode*>& nodes, std::size_t& i) -> const BodyNode* {
      for (; i < nodes.size(); ++i) {
        const auto c = nodes[i]->key <=> *next_;
        if (c == 0) return nodes[i];
        if (c > 0) return nullptr;
      }
      return nullptr;
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (pendingBelow(high)) {
      const BodyNode* b = at(before_, i);
      if (!visitNext(b, at(after_, j))) return false;
    }
    return true;
  }

  typename Changed::Iterator next_;
  Visit& visit_;
  std::vector<const BodyNode*> before_;
  std::vector<const BodyNode*> after_;
};

// Visits each changed id of `changed` (the scene's, in ascending order) with its body before and
// after (null where absent) until `visit` says stop. Many changed ids (a ripple shifts half the
// scene) are met by one walk of both body maps together; few by searching, about log n comparisons
// each.
template <class Visit, class Changed>
bool forEachChangedBodyOf(const Changed& changed, const LayoutScene& old, const LayoutScene& scene, Visit& visit) {
  const std::int64_t bodies = old.bodyCount() + scene.bodyCount();
  std::int64_t log = 1;
  while ((std::int64_t{1} << log) < bodies) ++log;
  if (changed.length() * 2 * log <= bodies) {
    for (const auto& id : changed) {
      if (!visit(id, old.body(id), scene.body(id))) return false;
    }
    return true;
  }
  // Walks the stored maps' nodes, skipping the subtrees both share.
  return ChangedBodyWalk<Visit, Changed>(changed, visit).run(old.storedBodies().root(), scene.storedBodies().root());
}

// forEachChangedBodyOf the scene's changed ids; without runs, only those the delta names one by one.
// Where there are no runs the named set is read as it is.
template <class Visit>
bool forEachChangedBody(const LayoutScene& old, const LayoutScene& scene, Visit&& visit, bool runs = true) {
  const LayoutChangedBodies changed = scene.changedBodies();
  if (!runs || changed.members().empty()) return forEachChangedBodyOf(changed.named(), old, scene, visit);
  return forEachChangedBodyOf(changed, old, scene, visit);
}

// A changed id with its body before and after (null where absent).
struct ChangedBody {
  LayoutBodyId id;
  LayoutSceneBodyRef before;
  LayoutSceneBodyRef after;
};

// The scene's changed ids in order, each with its bodies, read once for the eligibility check, the
// budget and the reflow's seeding.
std::vector<ChangedBody> changedBodiesWithin(const LayoutScene& old, const LayoutScene& scene) {
  std::vector<ChangedBody> out;
  out.reserve(static_cast<std::size_t>(scene.changedBodies().length()));
  forEachChangedBody(old, scene, [&out](const LayoutBodyId& id, LayoutSceneBodyRef before, LayoutSceneBodyRef after) {
    out.push_back({id, before, after});
    return true;
  });
  return out;
}

// Changed bodies of one partition moved in time by one delta, their shape and partition kept (a
// ripple's or a delete's later bodies), by their place in the changed list; from is the earliest
// start before the move.
struct TranslatedRun {
  const LayoutPartition* partition;
  std::int64_t delta;
  std::int64_t from;
  std::vector<std::size_t> members;
};

// Below this many bodies a run is re-placed body by body.
constexpr std::size_t kMinTranslatedRun = 16;

// LayoutPartition's equality, field by field, where a loop over every changed body asks it.
[[gnu::always_inline]] inline bool samePartition(const LayoutPartition& x, const LayoutPartition& y) noexcept {
  return x.key.side == y.key.side && x.key.storyline == y.key.storyline && x.domain == y.domain;
}

// Gathers the runs of a changed list as it is read, body by body; the body after one of a run
// mostly belongs to it too.
class TranslatedRuns {
 public:
  // Inline, so that the walk's bodies, read without a shift, are read as stored.
  [[gnu::always_inline]] void add(std::size_t i, LayoutSceneBodyRef b, LayoutSceneBodyRef a) {
    if (b == nullptr || a == nullptr) return;
    std::int64_t delta = 0;
    std::int64_t endDelta = 0;
    if (__builtin_sub_overflow(a->start(), b->start(), &delta) ||
        __builtin_sub_overflow(a->end(), b->end(), &endDelta) || delta == 0 || delta != endDelta ||
        a->height() != b->height() || a->placementClass() != b->placementClass() ||
        !samePartition(a->partition(), b->partition())) {
      return;
    }
    const auto holds = [&](const TranslatedRun* r) {
      return r != nullptr && r->delta == delta && samePartition(*r->partition, a->partition());
    };
    // Neighbours in identity order often alternate between two stacks: the last two runs are asked first.
    if (!holds(last_)) std::swap(last_, older_);
    if (!holds(last_)) {
      const auto run = std::ranges::find_if(runs_, [&](const TranslatedRun& r) { return holds(&r); });
      if (run != runs_.end()) {
        older_ = last_;
        last_ = &*run;
      } else if (runs_.size() < kMaxRuns) {
        // Room for every run at once, so the two asked first stay put.
        if (runs_.empty()) runs_.reserve(kMaxRuns);
        older_ = last_;
        last_ = &runs_.emplace_back(TranslatedRun{&a->partition(), delta, b->start(), {}});
      } else {
        return;
      }
    }
    last_->from = std::min(last_->from, b->start());
    last_->members.push_back(i);
  }
  // The runs long enough to take, and how many changed bodies lie in none of them.
  std::int64_t finish(std::size_t changed) {
    std::erase_if(runs_, [](const TranslatedRun& r) { return r.members.size() < kMinTranslatedRun; });
    last_ = nullptr;
    older_ = nullptr;
    auto rest = static_cast<std::int64_t>(changed);
    for (const TranslatedRun& run : runs_) rest -= std::ssize(run.members);
    return rest;
  }
  [[nodiscard]] const std::vector<TranslatedRun>& runs() const noexcept { return runs_; }

 private:
  static constexpr std::size_t kMaxRuns = 4;
  std::vector<TranslatedRun> runs_;
  TranslatedRun* last_ = nullptr;
  TranslatedRun* older_ = nullptr;
};

std::vector<TranslatedRun> translatedRuns(const std::vector<ChangedBody>& changed) {
  TranslatedRuns runs;
  for (std::size_t i = 0; i < changed.size(); ++i) runs.add(i, changed[i].before, changed[i].after);
  (void)runs.finish(changed.size());
  return runs.runs();
}

using IntervalNode = LayoutIntervalIndex::IntervalNode;

// How many entries start at or after from.
std::int64_t entriesFrom(const IntervalNode* n, std::int64_t from) {
  std::int64_t count = 0;
  while (n != nullptr) {
    if (n->body.start() >= from) {
      if (const IntervalNode* r = n->right().get()) count += r->size;
      count += 1;
      n = n->left().get();
    } else {
      n = n->right().get();
    }
  }
  return count;
}

// The latest end of the entries starting before from; the lowest value where there are none.
std::int64_t endBefore(const IntervalNode* n, std::int64_t from) {
  std::int64_t edge = std::numeric_limits<std::int64_t>::min();
  while (n != nullptr) {
    if (n->body.start() < from) {
      edge = std::max(edge, n->body.end());
      if (const IntervalNode* l = n->left().get()) edge = std::max(edge, l->maxEnd);
      n = n->right().get();
    } else {
      n = n->left().get();
    }
  }
  return edge;
}

// Whether the run of moving bodies from from on in the partition, moved by delta, may leave little
// to place again: with the bodies placed again so far (near) and the run bodies starting before the
// last end of the bodies before them (before or after the move), within a sixteenth of a change of
// count bodies, and none of those resting on a body outside the run (a chain climbing through the
// move mostly takes a new place, and every body resting on it after it).
bool edgeStaysClear(const LayoutVersion& previous, const LayoutPartition& partition, const LayoutIntervalIndex& index,
                    std::int64_t delta, std::int64_t from, std::int64_t moving, std::int64_t& near,
                    std::int64_t count) {
  const IntervalNode* root = index.intervalRoot();
  const std::int64_t edge = endBefore(root, from);
  std::int64_t reach = edge;
  if (delta < 0 && __builtin_sub_overflow(edge, delta, &reach)) return false;
  if (reach <= from) return 16 * near <= count;
  near += moving - entriesFrom(root, reach);
  if (16 * near > count) return false;
  std::vector<const IntervalNode*> met;
  index.queryEntriesInto(from, reach, met);
  const auto outside = [&](const std::optional<LayoutBodyId>& support) {
    if (!support) return false;
    const LayoutSceneBodyRef body = previous.scene().body(*support);
    return body == nullptr || !(body->partition() == partition) || body->start() < from;
  };
  for (const IntervalNode* n : met) {
    if (n->body.start() < from) continue;
    const LayoutLocalPlacementRef placement = previous.localPlacement(n->body.id());
    if (placement == nullptr) return false;
    const LayoutCertificate& certificate = placement->certificate();
    if (outside(certificate.laneSupport) || outside(certificate.topSupport)) return false;
  }
  return true;
}

// Whether the runs of a wide change of count bodies, rest of them in none, may leave little to
// place again: each run every body at or after its from in its partition, with its edge clear.
bool runsMayCarry(const LayoutVersion& previous, const std::vector<TranslatedRun>& runs, std::int64_t rest,
                  std::size_t count) {
  if (runs.empty()) return false;
  std::int64_t near = rest;
  for (const TranslatedRun& run : runs) {
    const LayoutIntervalIndex* index = previous.rangeIndexes().find(*run.partition);
    if (index == nullptr) return false;
    const std::int64_t moving = entriesFrom(index->intervalRoot(), run.from);
    if (moving != std::ssize(run.members)) return false;
    if (!edgeStaysClear(previous, *run.partition, *index, run.delta, run.from, moving, near,
                        static_cast<std::int64_t>(count))) {
      return false;
    }
  }
  return true;
}

// The entry at rank k in start order.
const IntervalNode* entryAt(const IntervalNode* n, std::int64_t k) {
  while (n != nullptr) {
    const IntervalNode* l = n->left().get();
    const std::int64_t left = l != nullptr ? l->size : 0;
    if (k == left) return n;
    if (k < left) {
      n = l;
    } else {
      k -= left + 1;
      n = n->right().get();
    }
  }
  return nullptr;
}

// Whether a wide change may be mostly one run moved in time, read before the change is: in a
// partition of a changed stack, the entries from some rank on moved by the last one's delta (the
// rank found by halving, as a run ends its index) hold all but a share of the change a reflow pays
// for, and their edge stays clear. O(log^2 n); the change read in full confirms the run.
bool mayHoldARun(const LayoutVersion& previous, const LayoutScene& scene) {
  const std::int64_t count = scene.changedBodies().length();
  const std::int64_t bodies = std::max<std::int64_t>(scene.bodyCount(), 1);
  for (const auto& node : previous.rangeIndexes()) {
    if (!scene.changedStacks().contains(node.key.key)) continue;
    const IntervalNode* root = node.value.intervalRoot();
    if (root == nullptr) continue;
    const auto deltaAt = [&](std::int64_t k) -> std::optional<std::int64_t> {
      const LayoutBody& b = entryAt(root, k)->body;
      const LayoutSceneBodyRef a = scene.body(b.id());
      if (a == nullptr || a->end() - a->start() != b.end() - b.start() || a->height() != b.height() ||
          !(a->partition() == b.partition())) {
        return std::nullopt;
      }
      return a->start() - b.start();
    };
    const std::optional<std::int64_t> delta = deltaAt(root->size - 1);
    if (!delta || *delta == 0) continue;
    std::int64_t lo = 0;
    std::int64_t hi = root->size - 1;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (deltaAt(mid) == delta) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    const std::int64_t moving = root->size - hi;
    std::int64_t near = count - moving;
    if (near < 0 || near * 100 >= bodies * 38) continue;
    if (edgeStaysClear(previous, node.key, node.value, *delta, entryAt(root, hi)->body.start(), moving, near, count)) {
      return true;
    }
  }
  return false;
}

// Writing a body the reflow moved (its placement, its interval index entry and its reverse
// supports), in reflow work: nearly as much again as placing it, where a fresh solve of the stack
// writes every body once in bulk.
constexpr std::int64_t kReflowWriteWork = 28;

// A cheap hash for the solve's own tables: the identity's fields mixed once. Treap priorities keep
// the identity's full hash; a table only needs the bits spread.
struct ReflowIdHash {
  std::size_t operator()(const LayoutBodyId& id) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(id.source().packedKey()) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(id.ordinal()) * 0xC2B2AE3D27D4EB4FULL + static_cast<std::uint64_t>(id.variant());
    h ^= reinterpret_cast<std::uintptr_t>(&id.kind()) >> 4;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
using ReflowIdSet = std::unordered_set<LayoutBodyId, ReflowIdHash>;

using PlacementMap = PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef>;
using IndexMap = PersistentLayoutMap<LayoutPartition, LayoutIntervalIndex>;

// Finds keys in one placement map near the key it found last, as a reflow reads the placements of
// the bodies around the one it places: it keeps its path from the root with the keys that bound
// each subtree on it, climbs while the key lies outside, and descends from there. Neighbouring keys
// cost a few steps where a search from the root costs the tree's depth.
class PlacementFinger {
 public:
  const LayoutPlacementRef* find(const PlacementMap& map, const LayoutBodyId& key) {
    if (map.root() != root_) {
      root_ = map.root();
      depth_ = 0;
    }
    while (depth_ > 0 && !path_[depth_ - 1].holds(key)) --depth_;
    const PlacementMap::Node* n = root_;
    const LayoutBodyId* low = nullptr;
    const LayoutBodyId* high = nullptr;
    if (depth_ > 0) {
      --depth_;
      n = path_[depth_].node;
      low = path_[depth_].low;
      high = path_[depth_].high;
    }
    while (n != nullptr) {
      // A path deeper than the room kept (a treap seldom is) is searched on unrecorded.
      if (depth_ < kPath) path_[depth_++] = {n, low, high};
      const auto c = key <=> n->key;
      if (c == 0) return &n->value;
      if (c < 0) {
        high = &n->key;
        n = n->left.get();
      } else {
        low = &n->key;
        n = n->right.get();
      }
    }
    return nullptr;
  }

 private:
  // A node on the path and the keys its subtree lies strictly between (null: unbounded).
  struct Step {
    const PlacementMap::Node* node;
    const LayoutBodyId* low;
    const LayoutBodyId* high;
    [[nodiscard]] bool holds(const LayoutBodyId& key) const noexcept {
      return (low == nullptr || *low < key) && (high == nullptr || key < *high);
    }
  };
  static constexpr std::size_t kPath = 64;
  const PlacementMap::Node* root_ = nullptr;
  std::size_t depth_ = 0;
  std::array<Step, kPath> path_;
};

// What the reflow knows of each body it meets, by identity, in one table with open addressing:
// its rank in the new scene (a reflow through a dense stretch looks up the ranks of the same many
// bodies again and again), its body in the new scene, its previous placement, the placement the
// queue made for it, whether it is dirty and whether the queue holds it. The queue and the entries
// a placing meets point at entries: they are made in chunks that never move, so a pointer stays
// good while the table grows, and the slots hold them. Entries own nothing (the placements made
// are owned by the reflow), so a chunk is let go without visiting them.
class BodyTable {
 public:
  static constexpr std::int64_t kUnranked = std::numeric_limits<std::int64_t>::min();
  struct Entry {
    explicit Entry(const LayoutBodyId& i) : id(i) {}
    LayoutBodyId id;
    std::int64_t rank = kUnranked;
    // Null where the scene has none; read only once looked. The scene's, or its copy in the
    // working index (good until the placements are written).
    LayoutSceneBodyRef body = nullptr;
    // The placement map's value before the queue wrote anything (null for none); read only once
    // heldLooked, and good until the placements are written. As stored: heldOf reads it.
    const LayoutPlacementRef* held = nullptr;
    // The placement the queue made (null until it makes one), with its far depth; the reflow
    // holds it at madeAt.
    const LayoutPlacement* made = nullptr;
    std::int64_t far = 0;
    std::uint32_t madeAt = 0;
    bool looked = false;
    bool heldLooked = false;
    bool dirty = false;
    bool queued = false;
    // made's far depth or lane differs from what the interval index holds.
    bool geometry = false;
  };
  static_assert(std::is_trivially_destructible_v<Entry>);

  BodyTable() = default;
  BodyTable(const BodyTable&) = delete;
  BodyTable& operator=(const BodyTable&) = delete;
  ~BodyTable() {
    for (Entry* chunk : chunks_) ::operator delete(chunk);
  }

  [[nodiscard]] Entry* find(const LayoutBodyId& id) noexcept { return find(id, ReflowIdHash{}(id)); }
  // The entry for id, added unranked where there is none. A hit (most calls) costs a look-up.
  Entry& at(const LayoutBodyId& id) {
    const std::size_t h = ReflowIdHash{}(id);
    if (slots_.empty()) return added(id, h, 0);
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      Entry* slot = slots_[i];
      if (slot == nullptr) return added(id, h, i);
      if (slot->id == id) return *slot;
    }
  }
  // Gives id's entry rank unless it has one, adding the entry where there is none; room for it
  // must have been reserved.
  void rankReserved(const LayoutBodyId& id, std::int64_t rank) {
    std::size_t i = ReflowIdHash{}(id)&mask();
    for (; slots_[i] != nullptr; i = (i + 1) & mask()) {
      if (slots_[i]->id == id) {
        if (slots_[i]->rank == kUnranked) slots_[i]->rank = rank;
        return;
      }
    }
    slots_[i] = made(id);
    slots_[i]->rank = rank;
  }
  // Room for more entries without growing on the way, and without allocating more than once.
  void reserveMore(std::size_t more) {
    if (2 * (size_ + more) > slots_.size()) grow(2 * (size_ + more));
    if (static_cast<std::size_t>(limit_ - next_) < more) newChunk(more);
  }

 private:
  // The first kInline entries lie in the table itself; chunks then double from kFirstChunk up to
  // kLastChunk entries, so a small reflow allocates little.
  static constexpr std::size_t kInline = 16;
  static constexpr std::size_t kFirstChunk = 32;
  static constexpr std::size_t kLastChunk = 1024;
  [[nodiscard]] std::size_t mask() const noexcept { return slots_.size() - 1; }
  [[nodiscard]] Entry* find(const LayoutBodyId& id, std::size_t h) const noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      Entry* slot = slots_[i];
      if (slot == nullptr || slot->id == id) return slot;
    }
  }
  // A new entry for id, which the table does not hold, in free slot i unless the table grows first.
  [[gnu::noinline]] Entry& added(const LayoutBodyId& id, std::size_t h, std::size_t i) {
    if (2 * (size_ + 1) > slots_.size()) {
      grow(2 * (size_ + 1));
      for (i = h & mask(); slots_[i] != nullptr;) i = (i + 1) & mask();
    }
    return *(slots_[i] = made(id));
  }
  // A new entry for id, counted; its slot is the caller's to fill.
  Entry* made(const LayoutBodyId& id) {
    if (next_ == limit_) newChunk(1);
    ++size_;
    return ::new (next_++) Entry(id);
  }
  // A chunk with room for at least more entries; what is left of the last one stays unused.
  [[gnu::noinline]] void newChunk(std::size_t more) {
    std::size_t size = kFirstChunk;
    if (!chunks_.empty()) size = std::min(kLastChunk, 2 * lastChunk_);
    size = std::max(size, more);
    chunks_.reserve(chunks_.size() + 1);
    auto* chunk = static_cast<Entry*>(::operator new(size * sizeof(Entry)));
    chunks_.push_back(chunk);
    lastChunk_ = size;
    next_ = chunk;
    limit_ = chunk + size;
  }
  void grow(std::size_t atLeast) {
    std::size_t capacity = 16;
    while (capacity < atLeast) capacity *= 2;
    std::vector<Entry*> old(capacity, nullptr);
    old.swap(slots_);
    for (Entry* slot : old) {
      if (slot == nullptr) continue;
      std::size_t i = ReflowIdHash{}(slot->id) & mask();
      while (slots_[i] != nullptr) i = (i + 1) & mask();
      slots_[i] = slot;
    }
  }

  std::vector<Entry*> slots_;
  alignas(Entry) std::byte inline_[kInline * sizeof(Entry)];
  // Where the next entry goes and the end of its chunk (the inline room first).
  Entry* next_ = reinterpret_cast<Entry*>(inline_);
  Entry* limit_ = reinterpret_cast<Entry*>(inline_) + kInline;
  // The chunks allocated, never moved; the size of the last.
  std::vector<Entry*> chunks_;
  std::size_t lastChunk_ = 0;
  std::size_t size_ = 0;
};
using BodyEntry = BodyTable::Entry;

// A binary min-heap of entries on their rank; the entries mark that it holds them.
class RankQueue {
 public:
  void add(BodyEntry* entry, std::int64_t rank) {
    heap_.emplace_back(rank, entry);
    std::size_t p = heap_.size() - 1;
    const auto added = heap_[p];
    while (p > 0 && heap_[(p - 1) / 2].first > added.first) {
      heap_[p] = heap_[(p - 1) / 2];
      p = (p - 1) / 2;
    }
    heap_[p] = added;
  }
  [[nodiscard]] std::pair<std::int64_t, BodyEntry*> removeFirst() {
    const auto first = heap_.front();
    const auto moved = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      std::size_t p = 0;
      const std::size_t n = heap_.size();
      while (true) {
        std::size_t child = 2 * p + 1;
        if (child >= n) break;
        if (child + 1 < n && heap_[child + 1].first < heap_[child].first) ++child;
        if (moved.first <= heap_[child].first) break;
        heap_[p] = heap_[child];
        p = child;
      }
      heap_[p] = moved;
    }
    return first;
  }
  [[nodiscard]] bool empty() const noexcept { return heap_.empty(); }

 private:
  std::vector<std::pair<std::int64_t, BodyEntry*>> heap_;
};

// The working state of one solve; everything starts from the previous layout.
class Reflow {
 public:
  Reflow(const LayoutPolicy& policy, const LayoutVersion& previous, const LayoutScene& scene,
         const std::vector<ChangedBody>& changed, std::optional<std::int64_t> budget,
         const std::vector<TranslatedRun>* runs = nullptr, bool runsKeepPlacements = false)
      : budget_(budget),
        runs_(runs),
        runsKeepPlacements_(runsKeepPlacements),
        policy_(policy),
        previous_(previous),
        scene_(scene),
        changedBodies_(changed),
        placements_(previous.storedLocalPlacements()),
        indexes_(previous.rangeIndexes()),
        laneSupports_(previous.laneReverseSupports()),
        topSupports_(previous.topReverseSupports()),
        trees_(previous.domainTrees()),
        partitionBodies_(previous.partitionBodies()) {}

  // A translated run's place in its partition: none, near the bodies it did not move with (placed
  // again), or clear of them on both sides of the move (keeping its placement unless a body placed
  // again reaches it).
  enum class RunRole : std::uint8_t { none, edge, interior };

  // None once the work passes the budget: nothing of previous has changed, and the caller solves.
  std::optional<IncrementalLayoutResult> run(LayoutKernelVersion kernel) {
    const std::vector<RunRole> roles = translateRuns();
    // Taken on trust, runs that cannot be held as shifts leave the change to a fresh solve.
    if (runsKeepPlacements_ && interiorCount_ == 0) return std::nullopt;
    // The working map keeps the values of bodies it moves in time: frames testing their starts
    // would read them moved, so previous's frames are folded into it first.
    if (!previous_.placementFrames().isEmpty())
      placements_ = foldedPlacementsInternal(previous_).storedLocalPlacements();
    collectDirty(roles);
    // Queued once each in id order: gathered in a list, sorted and made distinct.
    std::vector<LayoutBodyId> candidates;
    candidates.reserve(2 * dirty_.size());
    // The changed bodies lead the dirty list with their bodies known; the moved ones follow.
    for (std::size_t i = 0; i < dirty_.size(); ++i) {
      if (i < (byRoles_ ? seeds_.size() : changedBodies_.size())) {
        const ChangedBody& c = byRoles_ ? *seeds_[i].changed : changedBodies_[i];
        seed(dirty_[i], c.before, c.after, candidates, byRoles_ && seeds_[i].entered);
      } else {
        seed(dirty_[i], previous_.scene().body(dirty_[i]), scene_.body(dirty_[i]), candidates, false);
      }
      if (overBudget()) return std::nullopt;
    }
    if (!shiftRuns()) return std::nullopt;
    std::ranges::sort(candidates);
    const auto repeated = std::ranges::unique(candidates, [](const auto& a, const auto& b) { return !(a < b); });
    candidates.erase(repeated.begin(), repeated.end());
    for (const auto& [partition, updates] : seeded_) {
      indexes_ = indexes_.updated(partition, indexOf(partition).updatedAll(updates));
    }
    RankQueue queue;
    for (const auto& id : candidates) enqueue(queue, ranks_.at(id));
    if (!reflow(queue)) return std::nullopt;
    writePlacements();
    laneSupports_ = movedSupports(laneSupports_, laneMoves_);
    topSupports_ = movedSupports(topSupports_, topMoves_);
    dirty_.insert(dirty_.end(), interior_.begin(), interior_.end());
    for (const auto& id : vanished_) {
      laneSupports_ = laneSupports_.removed(id);
      topSupports_ = topSupports_.removed(id);
    }
    auto shifts = updateExtents();
    updatePartitionLists();
    LayoutVersionDerived derived{laneSupports_, indexes_, topSupports_};
    LayoutVersion layout = createLayoutVersionInternal(trees_, std::move(kernel), partitionBodies_, placements_,
                                                       policy_, scene_, std::move(derived));
    return IncrementalLayoutResult{std::move(layout), LayoutChangedBodyList(changedIds()), metrics_, std::move(shifts)};
  }

 private:
  [[nodiscard]] bool overBudget() const noexcept {
    if (!budget_) return false;
    const std::int64_t work = TimelineIncrementalLayoutSolver::kReflowPlaceWork * metrics_.resolvedBodies +
                              metrics_.intervalCandidates + kReflowWriteWork * metrics_.placementChanges;
    return work > *budget_;
  }

  void collectDirty(const std::vector<RunRole>& roles) {
    std::vector<LayoutBodyId> moved;
    for (const auto& key : scene_.changedStacks()) {
      const LayoutOrderSequence* before = sequenceOf(previous_.scene(), key);
      const LayoutOrderSequence* after = sequenceOf(scene_, key);
      if (before == nullptr || after == nullptr || before->isIdenticalTo(*after)) continue;
      const LayoutOrderChangeRef change = scene_.orderChangeFor(key);
      if (!change) continue;
      change->moved.forEach([&](const LayoutBodyId& id) {
        if (moved_.insert(id).second) moved.push_back(id);
      });
    }
    ranks_.reserveMore(2 * (changedBodies_.size() - interiorCount_));
    dirty_.reserve(changedBodies_.size() - interiorCount_);
    byRoles_ = !roles.empty();
    if (byRoles_) seeds_.reserve(changedBodies_.size() - interiorCount_);
    interior_.reserve(interiorCount_);
    for (std::size_t i = 0; i < changedBodies_.size(); ++i) {
      const ChangedBody& c = changedBodies_[i];
      const RunRole role = roles.empty() ? RunRole::none : roles[i];
      if (role == RunRole::interior) {
        interior_.push_back(c.id);
        continue;
      }
      BodyEntry& e = ranks_.at(c.id);
      e.dirty = true;
      e.body = c.after;
      e.looked = true;
      dirty_.push_back(c.id);
      if (byRoles_) seeds_.push_back({&c, role == RunRole::edge});
    }
    for (const LayoutBodyId& id : moved) {
      if (BodyEntry& e = ranks_.at(id); !e.dirty) {
        e.dirty = true;
        dirty_.push_back(id);
      }
    }
  }

  // Each run that is every body starting at or after its from in its partition's index enters the
  // working index as one shift. Its bodies keep the footprints they share with each other; only those
  // starting before the last end of the rest, before or after the move, can meet a body that did not
  // move with them. Where no run is taken the list is empty.
  std::vector<RunRole> translateRuns() {
    std::vector<RunRole> roles;
    if (runs_ == nullptr) return roles;
    std::vector<const LayoutPartition*> taken;
    for (const TranslatedRun& run : *runs_) {
      if (std::ranges::any_of(taken, [&](const LayoutPartition* p) { return *p == *run.partition; })) continue;
      if (!moved_.empty() &&
          std::ranges::any_of(run.members, [&](std::size_t m) { return moved_.contains(changedBodies_[m].id); })) {
        continue;
      }
      const LayoutIntervalIndex index = indexOf(*run.partition);
      if (entriesFrom(index.intervalRoot(), run.from) != std::ssize(run.members)) continue;
      // Entered once the bodies leaving the partition are out of the way.
      const std::int64_t edge = endBefore(index.intervalRoot(), run.from);
      shifts_.push_back(&run);
      taken.push_back(run.partition);
      if (roles.empty()) roles.assign(changedBodies_.size(), RunRole::none);
      for (const std::size_t m : run.members) {
        // A member starts the run's delta later than before: its body before is read alone.
        const std::int64_t start = changedBodies_[m].before->start();
        const bool near = start < edge || start + run.delta < edge;
        roles[m] = near ? RunRole::edge : RunRole::interior;
        if (!near) ++interiorCount_;
      }
    }
    return roles;
  }

  // A body's reverse support moved from one support to another (either none), noted as the reflow
  // goes and written once it is done: a body placed again more than once moves once, and each
  // support's set and the path to it are made again once.
  static constexpr std::size_t kFewSupportMoves = 8;
  struct SupportMove {
    LayoutBodyId body;
    std::optional<LayoutBodyId> from;
    std::optional<LayoutBodyId> to;
  };
  static void noteSupport(std::vector<SupportMove>& moves, const LayoutBodyId& body,
                          const std::optional<LayoutBodyId>& to, const std::optional<LayoutBodyId>& from) {
    if (to != from) moves.push_back({body, from, to});
  }
  static LayoutReverseSupports movedSupports(const LayoutReverseSupports& map, std::vector<SupportMove>& moves) {
    // A few are written as they come: sorting and batching them would cost more.
    if (moves.size() <= kFewSupportMoves) {
      LayoutReverseSupports next = map;
      for (const SupportMove& m : moves) next = replaceLayoutReverseSupport(next, m.body, m.to, m.from);
      return next;
    }
    using Set = PersistentLayoutSet<LayoutBodyId>;
    std::ranges::stable_sort(moves, {}, &SupportMove::body);
    struct Step {
      const LayoutBodyId* support;
      const LayoutBodyId* body;
      bool add;
    };
    std::vector<Step> steps;
    for (std::size_t i = 0; i < moves.size();) {
      std::size_t j = i + 1;
      while (j < moves.size() && moves[j].body == moves[i].body) ++j;
      const std::optional<LayoutBodyId>& from = moves[i].from;
      const std::optional<LayoutBodyId>& to = moves[j - 1].to;
      if (from != to) {
        if (from) steps.push_back({&*from, &moves[i].body, false});
        if (to) steps.push_back({&*to, &moves[i].body, true});
      }
      i = j;
    }
    std::ranges::sort(steps, [](const Step& a, const Step& b) { return *a.support < *b.support; });
    std::vector<std::pair<LayoutBodyId, Set>> sets;
    std::vector<LayoutBodyId> emptied;
    for (std::size_t k = 0; k < steps.size();) {
      const LayoutBodyId& support = *steps[k].support;
      const Set* found = map.find(support);
      Set set = found != nullptr ? *found : Set::empty();
      for (; k < steps.size() && *steps[k].support == support; ++k) {
        if (steps[k].add) {
          set = set.updated(*steps[k].body);
        } else {
          if (found == nullptr) throw LayoutStructuralError("reverse support entry is missing");
          set = set.removed(*steps[k].body);
        }
      }
      if (set.isEmpty()) {
        emptied.push_back(support);
      } else {
        sets.emplace_back(support, std::move(set));
      }
    }
    LayoutReverseSupports next = sets.empty() ? map
                                              : map.updatedAllSorted(
                                                    sets, [](const auto& e) -> const LayoutBodyId& { return e.first; },
                                                    [](const auto& e) -> const Set& { return e.second; });
    for (const LayoutBodyId& support : emptied) next = next.removed(support);
    return next;
  }

  // Enters each taken run in its partition's working index as one shift, or, where it cannot be held
  // so, entry by entry (false instead where the runs were taken on trust).
  bool shiftRuns() {
    for (const TranslatedRun* run : shifts_) {
      const LayoutIntervalIndex index = indexOf(*run->partition);
      const LayoutIndexShift by{run->delta, 0, 0};
      std::optional<LayoutIntervalIndex> moved = index.shiftedAsOne(run->from, by);
      if (!moved) {
        if (runsKeepPlacements_) return false;
        moved = index.shifted(run->from, by);
      }
      indexes_ = indexes_.updated(*run->partition, std::move(*moved));
    }
    return true;
  }

  // Whether id is a run body taken as clear of the rest; interior_ ascends, as the changed list.
  [[nodiscard]] bool isInterior(const LayoutBodyId& id) const { return std::ranges::binary_search(interior_, id); }

  // Ascending: the dirty bodies and every body the queue placed anew (placed_, sorted by
  // writePlacements).
  std::vector<LayoutBodyId> changedIds() {
    std::ranges::sort(dirty_);
    std::vector<LayoutBodyId> out;
    out.reserve(dirty_.size() + placed_.size());
    auto d = dirty_.begin();
    for (const BodyEntry* e : placed_) {
      for (; d != dirty_.end() && *d < e->id; ++d) out.push_back(*d);
      if (d != dirty_.end() && *d == e->id) ++d;
      out.push_back(e->id);
    }
    out.insert(out.end(), d, dirty_.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  [[nodiscard]] const LayoutStackPolicy& stackPolicyOf(const LayoutPartition& partition) const {
    const LayoutStackPolicy* stackPolicy = policy_.stacks().find(partition.key);
    if (stackPolicy == nullptr) throw LayoutStructuralError("missing policy for stack " + partition.key.toString());
    return *stackPolicy;
  }

  [[nodiscard]] LayoutIntervalIndex indexOf(const LayoutPartition& partition) const {
    const LayoutIntervalIndex* index = indexes_.find(partition);
    return index != nullptr ? *index : LayoutIntervalIndex{};
  }

  // The partition's index and stack policy while the queue runs (the indexes hold still then), the
  // last partition's kept: a reflow mostly stays in one.
  struct PartitionOf {
    const LayoutIntervalIndex* index = nullptr;
    const LayoutStackPolicy* stackPolicy = nullptr;
    const LayoutPartition* partition = nullptr;
  };
  const PartitionOf& partitionOf(const LayoutPartition& partition) {
    if (last_.partition != nullptr && *last_.partition == partition) return last_;
    static const LayoutIntervalIndex kNoIndex;
    const LayoutIntervalIndex* index = indexes_.find(partition);
    last_ = {index != nullptr ? index : &kNoIndex, &stackPolicyOf(partition), &partition};
    return last_;
  }

  // Where one body meets a large share of its stack, or the reflow has looked up the ranks of many
  // of its bodies, the ranks of the whole stack are read in one walk of its order instead of one
  // lookup each.
  void rankStack(const LayoutStackKey& key, std::int64_t met) {
    if (met < 64 || rankedStacks_.contains(key)) return;
    const LayoutOrderSequence* order = sequenceOf(scene_, key);
    if (order != nullptr && order->length() <= 16 * met) rankWholeStack(key, *order);
  }
  void rankWholeStack(const LayoutStackKey& key, const LayoutOrderSequence& order) {
    rankedStacks_.insert(key);
    ranks_.reserveMore(static_cast<std::size_t>(order.length()));
    std::int64_t rank = 0;
    for (const LayoutBodyId& id : order) ranks_.rankReserved(id, rank++);
  }

  // The entry of id with its rank in the new scene's order of the body's new stack (-1 when the
  // scene does not order it).
  BodyEntry& ranked(const LayoutBodyId& id) {
    BodyEntry& e = ranks_.at(id);
    if (e.rank == BodyTable::kUnranked) rankOf(e);
    return e;
  }
  std::int64_t newRank(const LayoutBodyId& id) { return ranked(id).rank; }
  // Ranks an entry not ranked yet, looking its body up first where it has not been.
  void rankOf(BodyEntry& e) {
    if (!e.looked) {
      e.body = scene_.body(e.id);
      e.looked = true;
    }
    std::int64_t rank = -1;
    if (e.body != nullptr) {
      const LayoutStackKey& key = e.body->partition().key;
      if (const LayoutOrderSequence* order = sequenceOf(scene_, key)) {
        // Ranking a whole stack costs about an eighth of a look-up (a body look-up and an order
        // search) for each of its bodies: it pays once the stack's look-ups have cost as much.
        std::int64_t& looked = rankLookups_[key];
        if (++looked >= std::max<std::int64_t>(64, order->length() / 8) && !rankedStacks_.contains(key)) {
          rankWholeStack(key, *order);
          if (e.rank != BodyTable::kUnranked) return;
        }
        rank = order->rankOf(e.id);
        e.rank = rank;
        if (looked >= kWindowAfter && rank >= 0)
          rankWindow(key, *order, rank, std::min<std::int64_t>(kWindow, 2 * looked));
        return;
      }
    }
    e.rank = rank;
  }
  // A reflow walks its stack in rank order and meets its bodies' neighbours in rank: past a few
  // look-ups in a stack, each also ranks the bodies just after the one it read, twice as many as
  // the stack's look-ups so far, so the walk reads one rank for a run of them. Ranking a body so
  // costs about a third of a look-up: a window never costs more than the look-ups before it.
  static constexpr std::int64_t kWindowAfter = 16;
  static constexpr std::int64_t kWindow = 256;
  void rankWindow(const LayoutStackKey& key, const LayoutOrderSequence& order, std::int64_t rank, std::int64_t width) {
    const std::int64_t end = std::min(order.length(), rank + 1 + width);
    std::int64_t next = rank + 1;
    if (next >= end) return;
    ranks_.reserveMore(static_cast<std::size_t>(end - next));
    // The queue walks the stack forward, so its windows mostly lie ahead of the stack's cursor: it
    // steps there and reads on, once the steps cost less than reading the windows so far (a step
    // costs a small share of reading a body through a range).
    WindowCursor& cursor = cursorOf(key, order);
    cursor.read += end - next;
    if (cursor.rank <= next && next - cursor.rank <= kCursorSkip * cursor.read) {
      for (; cursor.rank < next; ++cursor.rank) ++cursor.at;
      for (; cursor.rank < end; ++cursor.rank, ++cursor.at) ranks_.rankReserved(*cursor.at, cursor.rank);
      return;
    }
    order.getRange(next, end).forEach([&](const LayoutBodyId& id) {
      BodyEntry& x = ranks_.at(id);
      if (x.rank == BodyTable::kUnranked) x.rank = next;
      ++next;
    });
  }
  // A walk of one stack's new order, at rank.
  struct WindowCursor {
    LayoutStackKey key;
    LayoutOrderSequence::Iterator at;
    std::int64_t rank = 0;
    // The bodies the stack's windows have read, this one included.
    std::int64_t read = 0;
  };
  static constexpr std::int64_t kCursorSkip = 16;
  WindowCursor& cursorOf(const LayoutStackKey& key, const LayoutOrderSequence& order) {
    for (WindowCursor& cursor : cursors_) {
      if (cursor.key == key) return cursor;
    }
    return cursors_.emplace_back(WindowCursor{key, order.begin(), 0, 0});
  }

  // The placement the map held for e before the queue wrote anything as read, or null.
  LayoutLocalPlacementRef heldOf(BodyEntry& e) {
    if (!e.heldLooked) {
      e.held = heldPlacements_.find(placements_, e.id);
      e.heldLooked = true;
    }
    return placements().readOf(e.held);
  }
  // The working map as read.
  [[nodiscard]] LayoutLocalPlacements placements() const noexcept { return LayoutLocalPlacements(placements_); }

  // Enters d's new geometry in the working indexes and queues d with the bodies that rested on it.
  // The bodies its old or new footprint meets are queued when d is placed again, where it can
  // matter to them (reaches).
  void seed(const LayoutBodyId& d, LayoutSceneBodyRef oldBody, LayoutSceneBodyRef newBody,
            std::vector<LayoutBodyId>& candidates, bool entered) {
    const bool partitionChanged =
        (oldBody == nullptr) != (newBody == nullptr) ||
        (oldBody != nullptr && newBody != nullptr && oldBody->partition() != newBody->partition());
    if (partitionChanged) {
      movePartition(d, oldBody, newBody);
    } else if (!entered && oldBody != nullptr && !oldBody.readsAs(newBody)) {
      // Re-entered for any change of geometry or class, so the index's depth entry follows the new
      // height before the far depth is replaced.
      const LayoutLocalPlacementRef placement = previous_.localPlacement(d);
      if (placement == nullptr) throw LayoutStructuralError("missing interval geometry");
      const std::int64_t far = layoutLocalFarDepth(stackPolicyOf(oldBody->partition()), placement);
      // Entered together once every dirty body is seeded: a moved run is then replaced in place.
      // Copied once each, from the bodies as read.
      seeded_[oldBody->partition()].push_back(
          {*LayoutSceneBodyRead(oldBody), *LayoutSceneBodyRead(newBody), far, placement->lane()});
    }
    candidates.push_back(d);
    for (const auto* supports : {&previous_.laneReverseSupports(), &previous_.topReverseSupports()}) {
      if (const auto* resting = supports->find(d)) {
        for (const auto& id : *resting) candidates.push_back(id);
      }
    }
  }

  // A body's placement as this reflow has it, with the far depth and lane its entry stands for:
  // the placement the queue made, else the previous one with the entry's geometry. Its certificate
  // (null: no placement), which a read's shift leaves alone.
  struct Current {
    const LayoutCertificate* certificate = nullptr;
    std::int64_t far = 0;
    std::int64_t lane = 0;
  };
  [[nodiscard]] Current currentOf(BodyEntry& e, const LayoutIntervalIndex::IntervalNode& entry) {
    if (e.made != nullptr) return {&e.made->certificate, e.far, e.made->lane};
    const LayoutLocalPlacementRef held = heldOf(e);
    return {held != nullptr ? &held.certificate() : nullptr, entry.farDepth, entry.lane};
  }

  // Whether b (entry be), placed now in lane with far depth far and rank r, can change the placement
  // of the later body x (entry xe, an index entry its footprint meets): x rests on b itself (where
  // restsOnB asks), b equals or passes a support x rests on (a tie goes to the earlier rank), or b
  // is audio under visual x. Where b cannot, x keeps its placement on b's account.
  [[nodiscard]] bool reaches(const BodyEntry& be, std::int64_t lane, std::int64_t far, std::int64_t r, BodyEntry& xe,
                             const LayoutIntervalIndex::IntervalNode& x, bool restsOnB) {
    if (be.body->placementClass() == LayoutPlacementClass::audioOnly &&
        x.body.placementClass() == LayoutPlacementClass::visualLike &&
        x.body.partition().key.side == ConnectionSide::below) {
      return true;
    }
    // Unplaced yet (x comes later), x stands as its index entry has it. Without a lane support it
    // lies in lane 1 and without a top support at the primary gap, both of which b reaches: b
    // clearly under both of x's supports leaves x alone without reading its certificate.
    if (!restsOnB && xe.made == nullptr && lane < x.lane - 1 &&
        far < x.farDepth - x.body.height() - LayoutStackPolicy::interBodyGap()) {
      return false;
    }
    const Current current = currentOf(xe, x);
    if (current.certificate == nullptr) return true;
    const LayoutCertificate& c = *current.certificate;
    if (!c.laneSupport || !c.topSupport) return true;
    if (restsOnB && (*c.laneSupport == be.id || *c.topSupport == be.id)) return true;
    const std::int64_t supportLane = current.lane - 1;
    if (lane > supportLane || (lane == supportLane && r < newRank(*c.laneSupport))) return true;
    const std::int64_t reach = current.far - x.body.height() - LayoutStackPolicy::interBodyGap();
    return far > reach || (far == reach && r < newRank(*c.topSupport));
  }

  void movePartition(const LayoutBodyId& d, LayoutSceneBodyRef oldBody, LayoutSceneBodyRef newBody) {
    if (oldBody != nullptr) {
      const LayoutPartition& partition = oldBody->partition();
      indexes_ = indexes_.updated(
          partition, indexOf(partition).updated({*LayoutSceneBodyRead(oldBody), std::nullopt, std::nullopt}));
      membershipDelta_[partition] -= 1;
      touched_.insert(partition);
      if (newBody == nullptr) vanished_.push_back(d);
      if (const LayoutLocalPlacementRef placement = placements().find(d)) {
        const LayoutCertificate& certificate = placement->certificate();
        noteSupport(laneMoves_, d, std::nullopt, certificate.laneSupport);
        noteSupport(topMoves_, d, std::nullopt, certificate.topSupport);
        placements_ = placements_.removed(d);
      }
    }
    if (newBody != nullptr) {
      // Entered with the seeded replacements, after any run's shift.
      const LayoutPartition& partition = newBody->partition();
      seeded_[partition].push_back({std::nullopt, *LayoutSceneBodyRead(newBody), 0});
      membershipDelta_[partition] += 1;
      touched_.insert(partition);
    }
  }

  // Queues a body of the scene that its order ranks, once at a time. An entry met first here is
  // looked up once, for its body and its rank.
  void enqueue(RankQueue& queue, BodyEntry& e) {
    if (e.rank == BodyTable::kUnranked) {
      if (!e.looked) {
        e.body = scene_.body(e.id);
        e.looked = true;
      }
      if (e.body == nullptr) return;
      rankOf(e);
    } else if (!e.looked) {
      e.body = scene_.body(e.id);
      e.looked = true;
    }
    if (e.body == nullptr || e.rank < 0 || e.queued) return;
    e.queued = true;
    queue.add(&e, e.rank);
  }

  // What the earlier overlapping bodies of b's partition amount to.
  struct Support {
    std::optional<LayoutBodyId> audio, lane, top;
    std::int64_t laneValue = 0, laneRank = 0, reach = 0, topRank = 0;
  };

  // False when given up over budget.
  bool reflow(RankQueue& queue) {
    [[maybe_unused]] std::int64_t lastRank = -1;
    while (!queue.empty()) {
      if (overBudget()) return false;
      const auto [r, e] = queue.removeFirst();
      e->queued = false;
#ifndef NDEBUG
      if (r < lastRank) throw LayoutStructuralError("reflow popped a body out of rank order");
      lastRank = r;
#endif
      metrics_.resolvedBodies += 1;
      if (!place(queue, *e, r)) return false;
    }
    return true;
  }

  // Places b (entry be) again. A body that moved or changed queues the later bodies its footprint
  // meets that it can matter to (reaches), those resting on it among them where it moved: a clean
  // body keeps its footprint, so they are among those it meets. Those resting on a dirty body were
  // queued with it when it was seeded, and no later body comes to rest on it before it is placed.
  // False where a run's body taken on trust moves.
  [[gnu::always_inline]] bool place(RankQueue& queue, BodyEntry& be, std::int64_t r) {
    // Queued, so its body was looked up.
    const LayoutSceneBodyRead read(be.body);
    const LayoutBody& body = *read;
    const PartitionOf& partition = partitionOf(body.partition());
    const LayoutStackPolicy& stackPolicy = *partition.stackPolicy;
    // The indexes hold still while the queue runs (its placements wait in the entries), so the
    // index entries stay valid.
    partition.index->queryEntriesInto(body.start(), body.end(), met_);
    metrics_.intervalCandidates += static_cast<std::int64_t>(met_.size());
    rankStack(body.partition().key, std::ssize(met_));
    const Support support = supportOf(be, body, r);
    auto resolved = resolveLayoutPlacement(support.audio, body, support.lane, support.reach, support.laneValue,
                                           stackPolicy, support.top);
    const LayoutLocalPlacementRef held = heldOf(be);
    const bool same =
        be.made != nullptr ? *be.made == resolved.placement : held != nullptr && held.readsAs(resolved.placement);
    if (same && !be.dirty) return true;
    // Placed again or kept, the lane it holds now is the one resolved.
    const std::int64_t lane = resolved.placement.lane;
    if (!same) {
      // Taken on trust that the run keeps its placements: one that does not sends the change afresh.
      if (runsKeepPlacements_ && !be.dirty && isInterior(be.id)) return false;
      metrics_.placementChanges += 1;
      static const LayoutCertificate kNone;
      const LayoutCertificate& old = be.made != nullptr ? be.made->certificate
                                     : held != nullptr  ? held.certificate()
                                                        : kNone;
      if (resolved.placement.certificate.laneSupport != old.laneSupport) {
        noteSupport(laneMoves_, be.id, resolved.placement.certificate.laneSupport, old.laneSupport);
      }
      if (resolved.placement.certificate.topSupport != old.topSupport) {
        noteSupport(topMoves_, be.id, resolved.placement.certificate.topSupport, old.topSupport);
      }
      // Whether the index entry must follow: against the geometry it holds, the previous placement's.
      be.geometry = held == nullptr || held.lane() != resolved.placement.lane ||
                    layoutLocalFarDepth(stackPolicy, held) != resolved.farDepth;
      auto made = std::make_shared<const LayoutPlacement>(std::move(resolved.placement));
      if (be.made == nullptr) {
        be.madeAt = static_cast<std::uint32_t>(made_.size());
        placed_.push_back(&be);
        made_.push_back(std::move(made));
      } else {
        made_[be.madeAt] = std::move(made);
      }
      be.made = made_[be.madeAt].get();
      be.far = resolved.farDepth;
    }
    for (std::size_t i = 0; i < met_.size(); ++i) {
      BodyEntry& xe = *metEntries_[i];
      // A queued body is placed again anyway.
      if (xe.rank <= r || xe.queued || !reaches(be, lane, resolved.farDepth, r, xe, *met_[i], !same)) continue;
      // The working index holds every body of the scene it holds as the scene has it.
      if (!xe.looked) {
        xe.body = LayoutSceneBodyRef(&met_[i]->body, 0);
        xe.looked = true;
      }
      enqueue(queue, xe);
    }
    return true;
  }

  // The placements the queue made, written at once: into each partition's interval index where a
  // far depth or lane moved (in the order they were placed), and into the placement map in one
  // pass over them sorted by identity.
  void writePlacements() {
    if (placed_.empty()) return;
    // By partition, mostly one: each with its count first, as each update holds two bodies and is
    // sized once, not regrown.
    struct Updates {
      LayoutPartition partition;
      const LayoutStackPolicy* stackPolicy;
      std::size_t count = 0;
      // Of them, those whose far depth moved; the bulk update remakes a lane-only change in place.
      std::size_t deeper = 0;
      bool rebuild = false;
      std::vector<LayoutIntervalUpdate> updates;
    };
    std::vector<Updates> geometry;
    const auto updatesOf = [&](const LayoutPartition& partition) -> Updates& {
      auto it = std::ranges::find_if(geometry, [&](const Updates& u) { return u.partition == partition; });
      if (it != geometry.end()) return *it;
      return geometry.emplace_back(Updates{partition, &stackPolicyOf(partition), 0, 0, false, {}});
    };
    for (BodyEntry* e : placed_) {
      if (!e->geometry) continue;
      Updates& u = updatesOf(e->body->partition());
      ++u.count;
      const LayoutLocalPlacementRef held = heldOf(*e);
      if (held == nullptr || layoutLocalFarDepth(*u.stackPolicy, held) != e->far) ++u.deeper;
    }
    for (Updates& u : geometry) {
      u.rebuild = kRebuildShare * u.deeper >= static_cast<std::size_t>(indexOf(u.partition).length());
      if (!u.rebuild) u.updates.reserve(u.count);
    }
    for (const BodyEntry* e : placed_) {
      if (!e->geometry) continue;
      Updates& u = updatesOf(e->body->partition());
      if (u.rebuild) continue;
      const LayoutSceneBodyRead body(e->body);
      u.updates.push_back({*body, *body, e->far, e->made->lane});
    }
    // Read before the placement map is written: a rebuild takes the previous placements of the
    // bodies the queue left.
    for (const Updates& u : geometry) {
      const LayoutIntervalIndex index = indexOf(u.partition);
      indexes_ =
          indexes_.updated(u.partition, u.rebuild ? rebuilt(index, *u.stackPolicy) : index.updatedAll(u.updates));
      touched_.insert(u.partition);
    }
    const auto byId = [](const BodyEntry* a, const BodyEntry* b) { return a->id < b->id; };
    // A run placed in rank order mostly comes in identity order too.
    if (!std::ranges::is_sorted(placed_, byId)) std::ranges::sort(placed_, byId);
    // Each body is placed once at most, so the identities strictly increase.
    placements_ = placements_.updatedAllSorted(
        placed_, [](const BodyEntry* e) -> const LayoutBodyId& { return e->id; },
        [this](const BodyEntry* e) -> LayoutPlacementRef&& { return std::move(made_[e->madeAt]); });
  }

  // Where at least one in kRebuildShare of a partition's bodies takes a new far depth, its index is
  // built again from its bodies and their placements: the index's update in bulk costs several
  // times a fresh build's share for each body whose depth key it moves.
  static constexpr std::size_t kRebuildShare = 3;
  // The partition's index built afresh from the bodies index holds and their placements now: the
  // one the queue made, else the previous one as read. The bodies come in start order, as the build
  // sorts.
  LayoutIntervalIndex rebuilt(const LayoutIntervalIndex& index, const LayoutStackPolicy& stackPolicy) {
    std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>> entries;
    entries.reserve(static_cast<std::size_t>(index.length()));
    // The build takes pointers: a shifted read is copied here, where it outlives the build.
    std::forward_list<LayoutPlacement> shifted;
    const auto read = [&](const LayoutLocalPlacementRef& placement) -> const LayoutPlacement* {
      if (placement == nullptr) return nullptr;
      return placement.shift().isZero() ? placement.stored().get() : &shifted.emplace_front(placement.value());
    };
    std::vector<const LayoutIntervalIndex::IntervalNode*> stack;
    for (const LayoutIntervalIndex::IntervalNode* n = index.intervalRoot(); n != nullptr || !stack.empty();) {
      for (; n != nullptr; n = n->left().get()) stack.push_back(n);
      n = stack.back();
      stack.pop_back();
      const LayoutPlacement* placement = nullptr;
      if (BodyEntry* e = ranks_.find(n->body.id())) {
        placement = e->made != nullptr ? e->made : read(heldOf(*e));
      } else {
        placement = read(placements().find(n->body.id()));
      }
      entries.emplace_back(&n->body, placement);
      n = n->right().get();
    }
    return LayoutIntervalIndex(entries, stackPolicy);
  }

  // What the earlier overlapping bodies of b's partition (the entries met_ holds) amount to: the
  // entries carry each body's far depth and lane unless this reflow placed it already. Leaves each
  // entry's table entry, ranked, in metEntries_.
  Support supportOf(BodyEntry& be, const LayoutBody& body, std::int64_t r) {
    Support s;
    const bool wantsAudio =
        body.placementClass() == LayoutPlacementClass::visualLike && body.partition().key.side == ConnectionSide::below;
    metEntries_.clear();
    for (const LayoutIntervalIndex::IntervalNode* n : met_) {
      const LayoutBodyId& id = n->body.id();
      BodyEntry& xe = id == be.id ? be : ranked(id);
      metEntries_.push_back(&xe);
      const std::int64_t rank = &xe == &be ? r : xe.rank;
      if (rank < 0 || rank >= r) continue;
      if (wantsAudio && !s.audio && n->body.placementClass() == LayoutPlacementClass::audioOnly) s.audio = id;
      const std::int64_t lane = xe.made != nullptr ? xe.made->lane : n->lane;
      const std::int64_t far = xe.made != nullptr ? xe.far : n->farDepth;
      if (!s.lane || lane > s.laneValue || (lane == s.laneValue && rank < s.laneRank)) {
        s.lane = id;
        s.laneValue = lane;
        s.laneRank = rank;
      }
      if (!s.top || far > s.reach || (far == s.reach && rank < s.topRank)) {
        s.top = id;
        s.reach = far;
        s.topRank = rank;
      }
    }
    return s;
  }

  std::vector<LayoutDomainShift> updateExtents() {
    std::map<LayoutStackKey, std::map<LayoutDomainId, std::int64_t>> recorded;
    std::vector<LayoutDomainShift> shifts;
    for (const auto& partition : touched_) {
      if (!policy_.stacks().containsKey(partition.key)) continue;
      const LayoutIntervalIndex index = indexOf(partition);
      const std::int64_t extent = index.intervalRoot() != nullptr ? index.intervalRoot()->maxFarDepth : 0;
      const LayoutDomainTree* tree = previous_.domainTrees().find(partition.key);
      if (tree == nullptr) throw LayoutStructuralError("unknown domain");
      const std::int64_t oldExtent = tree->extentOf(partition.domain, &metrics_);
      if (extent == oldExtent) continue;
      recorded[partition.key][partition.domain] = extent;
      const std::int64_t rank = tree->rankOf(partition.domain);
      const auto domains = static_cast<std::int64_t>(tree->stackPolicy().domainOrder().size());
      if (rank + 1 < domains) {
        shifts.push_back(
            LayoutDomainShift{partition.key, partition.domain,
                              checked::sub_or_throw(extent, oldExtent, LayoutOverflow{"domain extent change"})});
      }
    }
    for (const auto& [key, extents] : recorded) {
      trees_ = trees_.updated(key, trees_.find(key)->updatedExtents(extents, &metrics_));
    }
    for (const auto& key : scene_.changedStacks()) {
      if (!policy_.stacks().containsKey(key)) continue;
      if (const LayoutDomainTree* tree = trees_.find(key)) tree->validateGeometry();
    }
    std::sort(shifts.begin(), shifts.end(), [&](const LayoutDomainShift& a, const LayoutDomainShift& b) {
      if (a.key != b.key) return a.key < b.key;
      const LayoutDomainTree& tree = *trees_.find(a.key);
      return tree.rankOf(a.domain) < tree.rankOf(b.domain);
    });
    return shifts;
  }

  void updatePartitionLists() {
    std::set<LayoutPartition> partitions;
    for (const auto& id : moved_) {
      if (const LayoutSceneBodyRef body = scene_.body(id)) partitions.insert(body->partition());
    }
    for (const auto& [partition, delta] : membershipDelta_) partitions.insert(partition);
    for (const auto& partition : partitions) {
      if (!policy_.stacks().containsKey(partition.key)) continue;
      const LayoutPartitionBodies* before = previous_.partitionBodies().find(partition);
      const std::int64_t base = before != nullptr ? before->length() : 0;
      const auto delta = membershipDelta_.find(partition);
      const std::int64_t length = checked::add_or_throw(base, delta != membershipDelta_.end() ? delta->second : 0,
                                                        LayoutOverflow{"partition length"});
      partitionBodies_ = partitionBodies_.updated(partition, LayoutPartitionBodies(scene_, partition, length));
    }
  }

  std::optional<std::int64_t> budget_;
  const std::vector<TranslatedRun>* runs_;
  bool runsKeepPlacements_;
  const LayoutPolicy& policy_;
  const LayoutVersion& previous_;
  const LayoutScene& scene_;
  const std::vector<ChangedBody>& changedBodies_;
  LayoutSolveMetrics metrics_;
  // The working map: previous's stored map, written as placements are made; read through
  // placements().
  PlacementMap placements_;
  IndexMap indexes_;
  LayoutReverseSupports laneSupports_;
  LayoutReverseSupports topSupports_;
  PersistentLayoutMap<LayoutStackKey, LayoutDomainTree> trees_;
  PersistentLayoutMap<LayoutPartition, LayoutPartitionBodies> partitionBodies_;
  std::vector<LayoutBodyId> dirty_;
  // The changed bodies among dirty_ (leading it), each with whether a run's shift entered it already.
  struct Seed {
    const ChangedBody* changed;
    bool entered;
  };
  // Held where runs were taken; else the changed bodies lead dirty_ as they are.
  std::vector<Seed> seeds_;
  bool byRoles_ = false;
  // Run bodies clear of the rest, ascending: changed, never seeded.
  std::vector<LayoutBodyId> interior_;
  std::vector<const TranslatedRun*> shifts_;
  std::vector<SupportMove> laneMoves_;
  std::vector<SupportMove> topMoves_;
  std::size_t interiorCount_ = 0;
  // The seeded replacements of each partition's entries, entered after seeding.
  std::map<LayoutPartition, std::vector<LayoutIntervalUpdate>> seeded_;
  // The entries the body being placed meets; reused.
  std::vector<const LayoutIntervalIndex::IntervalNode*> met_;
  // Their table entries, ranked; reused.
  std::vector<BodyEntry*> metEntries_;
  PartitionOf last_;
  ReflowIdSet moved_;
  std::set<LayoutPartition> touched_;
  std::map<LayoutPartition, std::int64_t> membershipDelta_;
  std::vector<LayoutBodyId> vanished_;
  // The entries the queue made a placement for, in the order it first did; sorted by identity once
  // written.
  std::vector<BodyEntry*> placed_;
  // The placements the queue made, each at its entry's madeAt; moved into the map once written.
  std::vector<LayoutPlacementRef> made_;
  BodyTable ranks_;
  PlacementFinger heldPlacements_;
  std::unordered_set<LayoutStackKey> rankedStacks_;
  std::vector<WindowCursor> cursors_;
  std::unordered_map<LayoutStackKey, std::int64_t> rankLookups_;
};

// A shift for every domain with an outer neighbour whose extent changed, by stack then rank.
std::vector<LayoutDomainShift> extentShifts(const LayoutVersion& previous, const LayoutVersion& layout) {
  std::vector<LayoutDomainShift> shifts;
  for (const auto& entry : layout.domainTrees()) {
    const LayoutDomainTree* before = previous.domainTrees().find(entry.key);
    if (before == nullptr) continue;
    const auto& order = entry.value.stackPolicy().domainOrder();
    for (std::size_t r = 0; r + 1 < order.size(); ++r) {
      const std::int64_t then = before->extentOf(order[r]);
      const std::int64_t now = entry.value.extentOf(order[r]);
      if (then != now) {
        shifts.push_back(LayoutDomainShift{entry.key, order[r],
                                           checked::sub_or_throw(now, then, LayoutOverflow{"domain extent change"})});
      }
    }
  }
  return shifts;
}

}  // namespace

namespace detail {

bool reflowFavoursFullSolve(const LayoutVersion&, const LayoutScene& scene) {
  const std::int64_t n = std::max<std::int64_t>(scene.bodyCount(), 1);
  // Past about 3,800 changed bodies of 10,000, re-entering each in the interval indexes costs more.
  // How far a smaller change reaches is not known before the reflow: its budget bounds it.
  return scene.changedBodies().length() * 100 >= n * 38;
}

}  // namespace detail

namespace {

// Whether one changed id with its bodies (null where absent) keeps the delta eligible. Inlined into
// the walk that calls it: a ripple calls it for nearly every body.
class EligibleChange {
 public:
  EligibleChange(const StackChanges& changes, const LayoutVersion& previous) noexcept
      : changes_(changes), previous_(previous) {}

  [[gnu::always_inline]] bool operator()(const LayoutBodyId& id, LayoutSceneBodyRef before,
                                         LayoutSceneBodyRef after) const {
    if (before == nullptr && !changes_.inserted.contains(id)) return false;
    if (after == nullptr && !changes_.withdrawn.contains(id)) return false;
    if (before != nullptr && after != nullptr && before->partition().key != after->partition().key &&
        !(changes_.inserted.contains(id) && changes_.withdrawn.contains(id))) {
      return false;
    }
    if (after == nullptr) return true;
    const LayoutPartition& partition = after->partition();
    for (const LayoutPartition* k : known_) {
      if (k != nullptr && samePartition(*k, partition)) return true;
    }
    if (!previous_.partitionBodies().containsKey(partition)) return false;
    known_[older_] = &partition;
    older_ ^= 1;
    return true;
  }

 private:
  const StackChanges& changes_;
  const LayoutVersion& previous_;
  // Changed bodies mostly share a few partitions, neighbours in identity order often alternating
  // between two (a clip's connected clips above and below it): the last two found are asked first.
  mutable std::array<const LayoutPartition*, 2> known_{};
  mutable std::size_t older_ = 0;
};

// canApply, over `each`, which visits every changed id with its bodies until told to stop.
template <class EachChanged>
bool eligibleDelta(const LayoutPolicy& policy, const LayoutVersion& previous, const LayoutScene& scene,
                   EachChanged&& each) {
  if (!policy.isLocalSuccessorOf(previous.policy())) return false;
  const LayoutScene& old = previous.scene();
  if (!scene.isDirectSuccessorOf(old) || scene.changedStacks().isEmpty()) return false;
  const auto changes = stackChanges(policy, old, scene);
  if (!changes) return false;
  const EligibleChange eligible(*changes, previous);
  return each(eligible);
}

bool eligibleDelta(const LayoutPolicy& policy, const LayoutVersion& previous, const LayoutScene& scene,
                   const std::vector<ChangedBody>& changed) {
  return eligibleDelta(policy, previous, scene, [&changed](const auto& visit) {
    return std::ranges::all_of(changed, [&](const ChangedBody& c) { return visit(c.id, c.before, c.after); });
  });
}

std::optional<std::int64_t> reflowBudgetOver(const LayoutVersion& previous, const LayoutScene& scene,
                                             const std::vector<ChangedBody>& changed);

// The changed bodies, read once for the eligibility check and the reflow.
std::vector<ChangedBody> eligibleChangedBodies(const LayoutPolicy& policy, const LayoutVersion& previous,
                                               const LayoutScene& scene) {
  std::vector<ChangedBody> changed = changedBodiesWithin(previous.scene(), scene);
  if (!eligibleDelta(policy, previous, scene, std::as_const(changed))) {
    throw LayoutStructuralError("scene delta is not eligible for certificate-local reflow");
  }
  return changed;
}

}  // namespace

bool TimelineIncrementalLayoutSolver::canApply(const LayoutPolicy& policy, const LayoutVersion& previous,
                                               const LayoutScene& scene) const {
  // A run's members lie in the same partition before and after, which previous solved: each one
  // keeps the delta eligible, so only the ids named one by one are read.
  return eligibleDelta(policy, previous, scene,
                       [&](const auto& visit) { return forEachChangedBody(previous.scene(), scene, visit, false); });
}

namespace {
// solveAfresh past its eligibility check.
IncrementalLayoutResult solveEligibleAfresh(LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                            const LayoutVersion& previous, const LayoutScene& scene);
}  // namespace

IncrementalLayoutResult TimelineIncrementalLayoutSolver::solve(LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                                               const LayoutVersion& previous,
                                                               const LayoutScene& scene) const {
  const bool wide = detail::reflowFavoursFullSolve(previous, scene);
  if (wide && !mayHoldARun(previous, scene)) return solveAfresh(std::move(kernel), policy, previous, scene);
  // One read of the changed bodies serves the eligibility check, the runs, the budget and the
  // reflow (or the fresh solve its budget sends the change to).
  std::vector<ChangedBody> changed;
  changed.reserve(static_cast<std::size_t>(scene.changedBodies().length()));
  TranslatedRuns runs;
  std::size_t count = 0;
  const bool eligible = eligibleDelta(policy, previous, scene, [&](const auto& visit) {
    return forEachChangedBody(previous.scene(), scene,
                              [&](const LayoutBodyId& id, LayoutSceneBodyRef before, LayoutSceneBodyRef after) {
                                if (!visit(id, before, after)) return false;
                                runs.add(count++, before, after);
                                changed.push_back({id, before, after});
                                return true;
                              });
  });
  if (!eligible) throw LayoutStructuralError("scene delta is not eligible for certificate-local reflow");
  const std::int64_t rest = runs.finish(count);
  if (!wide) {
    if (const std::optional<std::int64_t> budget = reflowBudgetOver(previous, scene, changed)) {
      if (std::optional<IncrementalLayoutResult> reflowed =
              Reflow(policy, previous, scene, changed, *budget, &runs.runs()).run(kernel)) {
        return std::move(*reflowed);
      }
    }
  } else if (runsMayCarry(previous, runs.runs(), rest, count)) {
    // A wide change that is mostly runs moved in time costs what the rest and the runs' edges cost
    // where the runs keep their placements: the reflow is given up at the first run body that does
    // not, and within what re-placing those a few times over takes.
    const std::int64_t budget = kReflowBudgetFloor + 4 * (kReflowPlaceWork + kReflowWriteWork) * rest;
    if (std::optional<IncrementalLayoutResult> reflowed =
            Reflow(policy, previous, scene, changed, budget, &runs.runs(), true).run(kernel)) {
      return std::move(*reflowed);
    }
  }
  return solveEligibleAfresh(std::move(kernel), policy, previous, scene);
}

IncrementalLayoutResult TimelineIncrementalLayoutSolver::reflow(LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                                                const LayoutVersion& previous,
                                                                const LayoutScene& scene) const {
  const std::vector<ChangedBody> changed = eligibleChangedBodies(policy, previous, scene);
  const std::vector<TranslatedRun> runs = translatedRuns(changed);
  return *Reflow(policy, previous, scene, changed, std::nullopt, &runs).run(std::move(kernel));
}

std::optional<IncrementalLayoutResult> TimelineIncrementalLayoutSolver::reflowWithin(std::int64_t budget,
                                                                                     LayoutKernelVersion kernel,
                                                                                     const LayoutPolicy& policy,
                                                                                     const LayoutVersion& previous,
                                                                                     const LayoutScene& scene) const {
  const std::vector<ChangedBody> changed = eligibleChangedBodies(policy, previous, scene);
  const std::vector<TranslatedRun> runs = translatedRuns(changed);
  return Reflow(policy, previous, scene, changed, budget, &runs).run(std::move(kernel));
}

namespace {

// The bodies that lose a support for sure: those leaving their place in a stack's order (removed,
// moved to another partition, or moved within the order) shed every body resting on them (followed
// through the lane supports, which a cascade runs along); one whose height changed moves every
// body resting on its far edge (the top supports). Each with the reverse-support map to follow.
template <class Visit>
void forEachShedding(const LayoutVersion& previous, const LayoutScene& scene, const std::vector<ChangedBody>& changed,
                     Visit&& visit) {
  const LayoutScene& old = previous.scene();
  const LayoutReverseSupports* both = &previous.laneReverseSupports();
  const LayoutReverseSupports* top = &previous.topReverseSupports();
  for (const auto& [id, before, after] : changed) {
    if (before == nullptr) continue;
    if (after == nullptr || after->partition() != before->partition()) {
      visit(before, both);
    } else if (after->height() != before->height()) {
      visit(before, top);
    }
  }
  for (const LayoutStackKey& key : scene.changedStacks()) {
    const LayoutStackOrder* then = old.orders().find(key);
    const LayoutStackOrder* now = scene.orders().find(key);
    if (then == nullptr || now == nullptr || then->order.isIdenticalTo(now->order)) continue;
    if (const LayoutOrderChangeRef change = scene.orderChangeFor(key)) {
      change->moved.forEach([&](const LayoutBodyId& id) {
        if (const LayoutSceneBodyRef before = old.body(id)) visit(before, both);
      });
    }
  }
}

// Whether a body entering a stack (an id its order change inserts) lands early in the order of a
// crowded stretch: it pushes the bodies it meets, each of them the ones they meet, and re-placing
// the rest of the stack at that crowding would cost more than half a fresh solve. Such a cascade is
// not bounded by anything known before the reflow, so the solve goes afresh at once.
bool entersACrowd(const LayoutVersion& previous, const LayoutScene& scene, std::int64_t fresh) {
  constexpr std::int64_t kCrowd = 32;
  std::vector<const LayoutIntervalIndex::IntervalNode*> met;
  for (const LayoutStackKey& key : scene.changedStacks()) {
    const LayoutStackOrder* then = previous.scene().orders().find(key);
    const LayoutStackOrder* now = scene.orders().find(key);
    if (then == nullptr || now == nullptr || then->order.isIdenticalTo(now->order)) continue;
    const LayoutOrderChangeRef change = scene.orderChangeFor(key);
    if (!change) continue;
    for (const LayoutBodyId& id : change->inserted) {
      const LayoutSceneBodyRef body = scene.body(id);
      if (body == nullptr) continue;
      const LayoutIntervalIndex* index = previous.rangeIndexes().find(body->partition());
      const std::int64_t rank = now->order.rankOf(id);
      if (index == nullptr || rank < 0) continue;
      index->queryEntriesInto(body->start(), body->end(), met);
      const std::int64_t crowd = std::ssize(met);
      const std::int64_t later = now->order.length() - rank - 1;
      const std::int64_t each = TimelineIncrementalLayoutSolver::kReflowPlaceWork + kReflowWriteWork + crowd;
      if (crowd >= kCrowd && 2 * later * each > fresh) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace {

using PlacementNode = PlacementMap::Node;

bool samePlacementIn(const PlacementNode& a, const PlacementNode& b) {
  return a.value == b.value || *a.value == *b.value;
}

void placementNodesInOrder(const PlacementNode* n, std::vector<const PlacementNode*>& out) {
  for (; n != nullptr; n = n->right.get()) {
    placementNodesInOrder(n->left.get(), out);
    out.push_back(n);
  }
}

// Appends, ascending, the keys of the two subtrees (over the same key range) whose placements
// differ: held by one only, or by both with placements neither the same object nor equal. A
// subtree both maps share is skipped whole, and two nodes with the same key split the rest into the
// same ranges (a treap's shape follows its keys), so a solve that rewrote few placements costs
// those and the paths to them; where the shapes part (a body came or went), both sides are merged
// in order.
void differingPlacements(const PlacementNode* then, const PlacementNode* now, std::vector<LayoutBodyId>& out) {
  if (then == now) return;
  if (then != nullptr && now != nullptr && then->key == now->key) {
    differingPlacements(then->left.get(), now->left.get(), out);
    if (!samePlacementIn(*then, *now)) out.push_back(now->key);
    differingPlacements(then->right.get(), now->right.get(), out);
    return;
  }
  std::vector<const PlacementNode*> before;
  std::vector<const PlacementNode*> after;
  placementNodesInOrder(then, before);
  placementNodesInOrder(now, after);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < before.size() || j < after.size()) {
    if (j == after.size() || (i < before.size() && before[i]->key < after[j]->key)) {
      out.push_back(before[i++]->key);
    } else if (i == before.size() || after[j]->key < before[i]->key) {
      out.push_back(after[j++]->key);
    } else {
      if (!samePlacementIn(*before[i], *after[j])) out.push_back(after[j]->key);
      ++i;
      ++j;
    }
  }
}

}  // namespace

std::optional<std::int64_t> TimelineIncrementalLayoutSolver::reflowBudget(const LayoutVersion& previous,
                                                                          const LayoutScene& scene) const {
  return reflowBudgetOver(previous, scene, changedBodiesWithin(previous.scene(), scene));
}

namespace {

// A body that loses its place, with the reverse-support map its dependants follow and what
// re-placing each of them costs.
struct Shed {
  LayoutSceneBodyRef body;
  const LayoutReverseSupports* map;
  std::int64_t each;
};

// Whether following the dependants of sheds (each through its own map) keeps the cascade they make
// within limit. Each body rests on one support in each map, so one shedding body's dependants form
// a tree and are met once each: only several shedding bodies need the reached set. The walk holds
// the nodes of the dependants' sets, not iterators over them, so it allocates nothing per body.
bool cascadeWithin(const std::vector<Shed>& sheds, std::int64_t limit) {
  using SetNode = std::remove_cvref_t<decltype(*std::declval<PersistentLayoutSet<LayoutBodyId>>().root())>;
  const bool several = sheds.size() > 1;
  ReflowIdSet reached;
  std::vector<const SetNode*> pending;
  std::int64_t cascade = 0;
  for (const Shed& shed : sheds) {
    const auto* first = shed.map->find(shed.body->id());
    if (first == nullptr) continue;
    pending.clear();
    if (first->root() != nullptr) pending.push_back(first->root());
    // Only nodes are held: a chain of single dependants, the common cascade, pushes one a step.
    while (!pending.empty()) {
      const SetNode* node = pending.back();
      pending.pop_back();
      if (node->left) pending.push_back(node->left.get());
      if (node->right) pending.push_back(node->right.get());
      if (several && !reached.insert(node->key).second) continue;
      cascade += shed.each;
      if (cascade > limit) return false;
      const auto* resting = shed.map->find(node->key);
      if (resting != nullptr && resting->root() != nullptr) pending.push_back(resting->root());
    }
  }
  return true;
}

std::optional<std::int64_t> reflowBudgetOver(const LayoutVersion& previous, const LayoutScene& scene,
                                             const std::vector<ChangedBody>& changed) {
  using Solver = TimelineIncrementalLayoutSolver;
  constexpr std::int64_t kReflowPlaceWork = Solver::kReflowPlaceWork;
  constexpr std::int64_t kFreshSolveWork = Solver::kFreshSolveWork;
  constexpr std::int64_t kReflowBudgetFloor = Solver::kReflowBudgetFloor;
  std::int64_t bodies = 0;
  for (const LayoutStackKey& key : scene.changedStacks()) {
    if (const LayoutStackOrder* order = scene.orders().find(key)) bodies += order->order.length();
  }
  const std::int64_t fresh = kFreshSolveWork * bodies;
  if (entersACrowd(previous, scene, fresh)) return std::nullopt;
  // A body that sheds dependants sets off a cascade through the later bodies of its stack, each
  // placed again once against about as many bodies as it met. Where that cannot pass two thirds of
  // a fresh solve the reflow may spend a whole one; where it can, its dependants are followed to see
  // how far. Following a dependant costs about a twentieth of solving it afresh, and every edit the
  // walk sends afresh pays for it in full: where one body's cascade could pass a whole fresh solve
  // the walk stops once it passes a quarter of one, having spent about a hundredth of one, and
  // leaves to a fresh solve the reflows that would save less than three quarters of one.
  std::vector<Shed> sheds;
  std::vector<Shed> unbounded;
  std::vector<const LayoutIntervalIndex::IntervalNode*> met;
  std::int64_t later = 0;
  // Each body the cascade reaches is placed again and written where it moves.
  std::int64_t each = kReflowPlaceWork + kReflowWriteWork;
  forEachShedding(previous, scene, changed, [&](LayoutSceneBodyRef body, const LayoutReverseSupports* map) {
    if (map->find(body.id()) == nullptr) return;
    const LayoutIntervalIndex* index = previous.rangeIndexes().find(body.partition());
    if (index != nullptr) index->queryEntriesInto(body.start(), body.end(), met);
    const std::int64_t cost = kReflowPlaceWork + kReflowWriteWork + std::ssize(met);
    const LayoutStackOrder* order = previous.scene().orders().find(body.partition().key);
    const std::int64_t rank = order != nullptr ? order->order.rankOf(body.id()) : -1;
    const std::int64_t after = order != nullptr && rank >= 0 ? order->order.length() - rank - 1 : bodies;
    sheds.push_back({body, map, cost});
    if (after * cost > fresh) unbounded.push_back(sheds.back());
    later = std::min(bodies, later + after);
    each = std::max(each, cost);
  });
  if (sheds.empty()) return std::max(kReflowBudgetFloor, fresh / 2);
  if (unbounded.empty()) {
    // A unit of reflow work costs more than one of a fresh solve, the more so once a third of a
    // partition is placed again and its index is built afresh as well: a cascade past two thirds of
    // a fresh solve saves nothing. One that may reach that far is followed to see whether it does.
    if (3 * later * each <= 2 * fresh || cascadeWithin(sheds, 2 * fresh / 3)) {
      return std::max(kReflowBudgetFloor, fresh);
    }
    return std::nullopt;
  }
  if (!cascadeWithin(unbounded, fresh / 4)) return std::nullopt;
  // Twice the cascade's estimate at most: half a fresh solve.
  return std::max(kReflowBudgetFloor, fresh / 2);
}

}  // namespace

IncrementalLayoutResult TimelineIncrementalLayoutSolver::solveAfresh(LayoutKernelVersion kernel,
                                                                     const LayoutPolicy& policy,
                                                                     const LayoutVersion& previous,
                                                                     const LayoutScene& scene) const {
  if (!canApply(policy, previous, scene)) {
    throw LayoutStructuralError("scene delta is not eligible for certificate-local reflow");
  }
  return solveEligibleAfresh(std::move(kernel), policy, previous, scene);
}

namespace {

// The scene's changed bodies and the placed ones, both ascending, each id once.
template <class Changed>
[[gnu::flatten]] std::vector<LayoutBodyId> changedOrPlaced(const Changed& changedBodies,
                                                           std::vector<LayoutBodyId> placed) {
  std::vector<LayoutBodyId> changed;
  changed.reserve(static_cast<std::size_t>(changedBodies.length()) + placed.size());
  auto p = placed.begin();
  for (const LayoutBodyId& id : changedBodies) {
    // One three-way comparison a step: a ripple's changed bodies are mostly the placements that
    // differ as well.
    for (; p != placed.end(); ++p) {
      const auto c = *p <=> id;
      if (c > 0) break;
      if (c == 0) {
        ++p;
        break;
      }
      changed.push_back(std::move(*p));
    }
    changed.push_back(id);
  }
  changed.insert(changed.end(), std::make_move_iterator(p), std::make_move_iterator(placed.end()));
  return changed;
}

IncrementalLayoutResult solveEligibleAfresh(LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                            const LayoutVersion& previous, const LayoutScene& scene) {
  std::optional<std::vector<LayoutBodyId>> differing;
  IncrementalLayoutResult result{
      kTimelineLayoutSolver.solveChangedStacks(std::move(kernel), policy, previous, scene, &differing), {}, {}, {}};
  // What reflow reports: the scene's changed bodies, the bodies its order changes moved, and every
  // body whose stored placement differs. The first and last are ascending already: the moved ids
  // (few) are sorted, then the three merged. The scene's runs are shared, not listed: their members
  // leave the other two.
  const LayoutChangedBodies changed = scene.changedBodies();
  const std::span<const LayoutBodyId> members = changed.members();
  const auto isMember = [&](const LayoutBodyId& id) { return std::ranges::binary_search(members, id); };
  std::vector<LayoutBodyId> moved;
  for (const LayoutStackKey& key : scene.changedStacks()) {
    const LayoutStackOrder* before = previous.scene().orders().find(key);
    const LayoutStackOrder* after = scene.orders().find(key);
    if (before == nullptr || after == nullptr || before->order.isIdenticalTo(after->order)) continue;
    if (const LayoutOrderChangeRef change = scene.orderChangeFor(key)) {
      change->moved.forEach([&](const LayoutBodyId& id) {
        if (!isMember(id)) moved.push_back(id);
      });
    }
  }
  std::ranges::sort(moved);
  std::vector<LayoutBodyId> placed;
  if (differing) {
    placed = std::move(*differing);
  } else {
    // On the stored maps: their shared nodes and objects read alike while no read shifts them, so
    // previous's frames are folded first (a fresh solve holds none).
    const LayoutVersion folded = foldedPlacementsInternal(previous);
    differingPlacements(folded.storedLocalPlacements().root(), result.layout.storedLocalPlacements().root(), placed);
    if (!members.empty()) std::erase_if(placed, isMember);
  }
  if (!moved.empty()) {
    // Few: merged into the placements that differ first, each id once.
    std::vector<LayoutBodyId> both;
    both.reserve(placed.size() + moved.size());
    std::ranges::set_union(placed, moved, std::back_inserter(both));
    placed.swap(both);
  }
  result.changedBodies =
      LayoutChangedBodyList(changedOrPlaced(changed.named(), std::move(placed)), scene.sharedChangedRuns());
  result.domainShifts = extentShifts(previous, result.layout);
  return result;
}

}  // namespace

}  // namespace velmor::timeline::layout
