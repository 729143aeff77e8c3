// The full depth solver: validation, per-partition placement over a skyline of runs (through a
// range-maximum tree where audio-only bodies lie), and the placement rule shared with the
// incremental solver.

#include <velmor_timeline/layout/layout_solver.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <memory_resource>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_order_segment.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout {

LayoutResolvedPlacement resolveLayoutPlacement(const std::optional<LayoutBodyId>& audioNeighbour,
                                               const LayoutBody& body, const std::optional<LayoutBodyId>& laneSupport,
                                               std::int64_t reach, std::int64_t lane,
                                               const LayoutStackPolicy& stackPolicy,
                                               const std::optional<LayoutBodyId>& topSupport) {
  const bool above = body.partition().key.side == ConnectionSide::above;
  if (above && body.placementClass() == LayoutPlacementClass::audioOnly) {
    throw LayoutPolicyViolation("audio-only connected bodies are not admitted above Primary", {body.id()});
  }
  if (!above && body.placementClass() == LayoutPlacementClass::visualLike && audioNeighbour) {
    throw LayoutPolicyViolation("time-overlapping audio is inward of visual content", {*audioNeighbour, body.id()});
  }
  const std::int64_t gap = LayoutStackPolicy::primaryGap();
  std::optional<LayoutBodyId> support = topSupport;
  const std::int64_t resting =
      support ? checked::add_or_throw(reach, LayoutStackPolicy::interBodyGap(), LayoutOverflow{"inter-body gap"}) : gap;
  if (resting < gap) support.reset();
  const std::int64_t nearDepth = std::max(resting, gap);
  const std::int64_t farDepth = checked::add_or_throw(nearDepth, body.height(), LayoutOverflow{"body far depth"});
  const std::int64_t boundary = stackPolicy.primaryBoundary();
  const std::int64_t top = above ? checked::sub_or_throw(boundary, farDepth, LayoutOverflow{"above placement"})
                                 : checked::add_or_throw(boundary, nearDepth, LayoutOverflow{"below placement"});
  (void)checked::add_or_throw(top, body.height(), LayoutOverflow{"body bottom"});
  return LayoutResolvedPlacement{
      farDepth, LayoutPlacement{body.id(), checked::add_or_throw(lane, 1, LayoutOverflow{"placement lane"}), top,
                                body.height(), body.partition(), LayoutCertificate{laneSupport, support}}};
}

namespace {

// What the bodies placed over one time range amount to: the highest lane and the largest far
// depth, each with the earliest body (by its position in semantic order) that reaches it, and the
// earliest audio-only body; kNone where no body does. Positions are 32 bits to keep the tree small.
constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::max();
struct Maxima {
  std::int64_t lane = 0;
  std::int64_t depth = 0;
  std::int32_t laneOrder = kNone;
  std::int32_t depthOrder = kNone;
  std::int32_t audioOrder = kNone;
};

// Keeps in held whatever of candidate beats it; an equal value and order keeps held. It is a
// maximum (each value with its earliest order, the least audio order), so the order in which
// raises are kept never matters. Inlined: the tree calls it at every node it visits.
[[gnu::always_inline]] inline void keepBest(Maxima& held, const Maxima& candidate) noexcept {
  const bool lane = candidate.lane > held.lane || (candidate.lane == held.lane && candidate.laneOrder < held.laneOrder);
  held.lane = lane ? candidate.lane : held.lane;
  held.laneOrder = lane ? candidate.laneOrder : held.laneOrder;
  const bool depth =
      candidate.depth > held.depth || (candidate.depth == held.depth && candidate.depthOrder < held.depthOrder);
  held.depth = depth ? candidate.depth : held.depth;
  held.depthOrder = depth ? candidate.depthOrder : held.depthOrder;
  held.audioOrder = std::min(held.audioOrder, candidate.audioOrder);
}

// One range-maximum tree for the three maxima over inclusive leaf ranges, so each body costs one
// descent for its query and one for its raise. Node i covers lo..hi and splits at m = (lo + hi) / 2;
// its left child is node i + 1 and its right child node i + 2 (m - lo + 1), so the tree takes
// exactly 2 size - 1 nodes. A raise covering a node's whole range stays at that node (raised);
// best is the maximum over the node's range, its own raise included, so queries only read. A raise
// lies in the range of every node it passes, so each of those keeps it in its best.
class RangeMaximumTree {
 public:
  RangeMaximumTree(std::size_t size, LayoutSolveMetrics& metrics)
      : size_(std::max<std::size_t>(size, 1)), nodes_(2 * size_ - 1), metrics_(metrics) {}

  [[nodiscard]] Maxima query(std::int64_t a, std::int64_t b) {
    metrics_.rangeQueries += 1;
    Maxima out{};
    query(0, 0, last(), a, b, out);
    return out;
  }
  void raise(std::int64_t a, std::int64_t b, const Maxima& v) {
    metrics_.rangeUpdates += 1;
    update(0, 0, last(), a, b, v);
  }

 private:
  struct Node {
    Maxima raised{};
    Maxima best{};
  };

  [[nodiscard]] std::int64_t last() const noexcept { return static_cast<std::int64_t>(size_) - 1; }
  static std::size_t rightOf(std::size_t i, std::int64_t lo, std::int64_t m) noexcept {
    return i + 2 * static_cast<std::size_t>(m - lo + 1);
  }

  void update(std::size_t i, std::int64_t lo, std::int64_t hi, std::int64_t a, std::int64_t b, const Maxima& v) {
    metrics_.rangeNodeVisits += 1;
    Node& n = nodes_[i];
    keepBest(n.best, v);
    if (a <= lo && hi <= b) {
      keepBest(n.raised, v);
      return;
    }
    const std::int64_t m = (lo + hi) / 2;
    if (a <= m) update(i + 1, lo, m, a, b, v);
    if (b > m) update(rightOf(i, lo, m), m + 1, hi, a, b, v);
  }
  void query(std::size_t i, std::int64_t lo, std::int64_t hi, std::int64_t a, std::int64_t b, Maxima& out) const {
    metrics_.rangeNodeVisits += 1;
    const Node& n = nodes_[i];
    if (a <= lo && hi <= b) {
      keepBest(out, n.best);
      return;
    }
    // A raise held here covers the whole node, so also the part of it the query meets.
    keepBest(out, n.raised);
    const std::int64_t m = (lo + hi) / 2;
    if (a <= m) query(i + 1, lo, m, a, b, out);
    if (b > m) query(rightOf(i, lo, m), m + 1, hi, a, b, out);
  }

  std::size_t size_;
  std::vector<Node> nodes_;
  LayoutSolveMetrics& metrics_;
};

using Placements = std::vector<std::pair<LayoutBodyId, LayoutPlacementRef>>;

// The tree over a partition's bodies: each body's ends numbered among the distinct ends in one
// sort (body i's start is number 2 i, its end 2 i + 1), so no end is searched for.
class NumberedRangeTree {
 public:
  NumberedRangeTree(const std::vector<const LayoutBody*>& bodies, LayoutSolveMetrics& metrics)
      : numbers_(numbered(bodies)), tree_(static_cast<std::size_t>(distinct_), metrics) {}
  [[nodiscard]] Maxima query(std::size_t i) { return tree_.query(numbers_[2 * i], numbers_[2 * i + 1] - 1); }
  void raise(std::size_t i, const Maxima& v) { tree_.raise(numbers_[2 * i], numbers_[2 * i + 1] - 1, v); }

 private:
  std::vector<std::int64_t> numbered(const std::vector<const LayoutBody*>& bodies) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> ends;
    ends.reserve(bodies.size() * 2);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      ends.emplace_back(bodies[i]->start(), static_cast<std::uint32_t>(2 * i));
      ends.emplace_back(bodies[i]->end(), static_cast<std::uint32_t>(2 * i + 1));
    }
    std::sort(ends.begin(), ends.end());
    std::vector<std::int64_t> numbers(ends.size());
    for (std::size_t k = 0; k < ends.size(); ++k) {
      if (k > 0 && ends[k].first != ends[k - 1].first) ++distinct_;
      numbers[ends[k].second] = distinct_;
    }
    return numbers;
  }

  std::int64_t distinct_ = 0;
  std::vector<std::int64_t> numbers_;
  RangeMaximumTree tree_;
};

// The same maxima where no body is audio-only, kept as the skyline of the bodies placed so far:
// runs of time, each holding the latest body over it. A raise lies above all it meets (a lane
// above the highest, a far depth past the deepest), so it replaces every run under it. A query
// walks the runs the raise after it removes, starting where the query started, so a body costs
// one descent and the runs it covers.
class RaisedSkyline {
 public:
  RaisedSkyline(const std::vector<const LayoutBody*>& bodies, LayoutSolveMetrics& metrics)
      : bodies_(bodies), metrics_(metrics), arena_(arenaBytes(bodies.size())), runs_(&arena_) {}
  [[nodiscard]] Maxima query(std::size_t i) {
    metrics_.rangeQueries += 1;
    const std::int64_t start = bodies_[i]->start();
    const std::int64_t end = bodies_[i]->end();
    auto it = runs_.upper_bound(start);
    if (it != runs_.begin() && std::prev(it)->second.end > start) --it;
    met_ = it;
    Maxima out{};
    for (; it != runs_.end() && it->first < end; ++it) {
      metrics_.rangeNodeVisits += 1;
      keepBest(out, it->second.value);
    }
    return out;
  }
  // Calls visit(start, end, value) for each run reaching past tick, in time order.
  template <class Visit>
  void forRunsFrom(std::int64_t tick, const Visit& visit) const {
    auto it = runs_.upper_bound(tick);
    if (it != runs_.begin() && std::prev(it)->second.end > tick) --it;
    for (; it != runs_.end(); ++it) visit(it->first, it->second.end, it->second.value);
  }
  // Takes over the runs (ascending, apart) of a skyline made so far.
  template <class Flat>
  void adopt(const std::vector<Flat>& runs) {
    for (const Flat& run : runs) runs_.emplace_hint(runs_.end(), run.start, Run{run.end, run.value});
  }
  // Raises body i, the body of the query just made.
  void raise(std::size_t i, const Maxima& v) {
    metrics_.rangeUpdates += 1;
    const std::int64_t start = bodies_[i]->start();
    const std::int64_t end = bodies_[i]->end();
    auto first = met_;
    if (first != runs_.end() && first->first < start) first = cutAfter(first, start);
    auto last = first;
    for (; last != runs_.end() && last->first < end; ++last) {
      if (last->second.end > end) {
        last = cutAfter(last, end);
        break;
      }
    }
    runs_.emplace_hint(runs_.erase(first, last), start, Run{end, v});
  }

 private:
  struct Run {
    std::int64_t end;
    Maxima value;
  };
  // The runs live in one arena for the solve: a raise makes at most three and erased runs are
  // never handed out again, so nothing is freed run by run.
  using Runs = std::pmr::map<std::int64_t, Run>;

  static std::size_t arenaBytes(std::size_t bodies) noexcept {
    constexpr std::size_t kRunBytes = 96;
    return std::max<std::size_t>(bodies, 16) * 2 * kRunBytes;
  }

  // Splits the run at tick, inside it; the part from tick on.
  Runs::iterator cutAfter(Runs::iterator run, std::int64_t tick) {
    const Run rest{run->second.end, run->second.value};
    run->second.end = tick;
    return runs_.emplace_hint(std::next(run), tick, rest);
  }

  const std::vector<const LayoutBody*>& bodies_;
  LayoutSolveMetrics& metrics_;
  std::pmr::monotonic_buffer_resource arena_;
  Runs runs_;
  Runs::iterator met_;
};

// The same skyline as a flat list of runs with a gap where the last raise landed, for bodies that
// come mostly in time order: a raise lands near the last one (near the list's end, or moving on
// through it for a stretch solved after the bodies it overlaps), so replacing the runs it meets
// moves only the runs between the two. Once the runs moved pass a budget linear in the bodies (an
// order far from time order), the runs go over to the tree of runs, whose raise costs the runs it
// meets alone. A raise adds at most two runs, so the list never outgrows its first size.
class FlatSkyline {
 public:
  // bodies may grow while the skyline is in use, up to most where given.
  FlatSkyline(const std::vector<const LayoutBody*>& bodies, LayoutSolveMetrics& metrics, std::size_t most = 0)
      : bodies_(bodies),
        metrics_(metrics),
        budget_(8 * std::max(most, bodies.size()) + 1024),
        runs_(2 * std::max(most, bodies.size()) + 2),
        gapEnd_(runs_.size()) {}
  [[nodiscard]] Maxima query(std::size_t i) {
    if (tree_) return tree_->query(i);
    metrics_.rangeQueries += 1;
    const std::int64_t start = bodies_[i]->start();
    const std::int64_t end = bodies_[i]->end();
    std::size_t k = upperBound(start);
    if (k > 0 && at(k - 1).end > start) --k;
    met_ = k;
    Maxima out{};
    for (const std::size_t n = size(); k < n && at(k).start < end; ++k) {
      metrics_.rangeNodeVisits += 1;
      keepBest(out, at(k).value);
    }
    return out;
  }
  // Calls visit(start, end, value) for each run reaching past tick, in time order.
  template <class Visit>
  void forRunsFrom(std::int64_t tick, const Visit& visit) {
    if (tree_) return tree_->forRunsFrom(tick, visit);
    std::size_t k = upperBound(tick);
    if (k > 0 && at(k - 1).end > tick) --k;
    for (const std::size_t n = size(); k < n; ++k) visit(at(k).start, at(k).end, at(k).value);
  }
  // Raises body i, the body of the query just made.
  void raise(std::size_t i, const Maxima& v) {
    if (tree_) {
      tree_->raise(i, v);
      return;
    }
    metrics_.rangeUpdates += 1;
    const std::int64_t start = bodies_[i]->start();
    const std::int64_t end = bodies_[i]->end();
    FlatRun made[3];
    std::size_t count = 0;
    std::size_t last = met_;
    const std::size_t n = size();
    // The run met first may begin before the body: its head stays.
    if (last < n && at(last).start < start) made[count++] = {at(last).start, start, at(last).value};
    made[count++] = {start, end, v};
    for (; last < n && at(last).start < end; ++last) {
      if (at(last).end > end) {
        made[count++] = {end, at(last).end, at(last).value};
        ++last;
        break;
      }
    }
    replace(met_, last, std::span<const FlatRun>(made, count));
    if (moved_ > budget_) {
      std::vector<FlatRun> flat;
      flat.reserve(size());
      for (std::size_t k = 0; k < size(); ++k) flat.push_back(at(k));
      tree_.emplace(bodies_, metrics_);
      tree_->adopt(flat);
      runs_ = {};
    }
  }

 private:
  struct FlatRun {
    std::int64_t start;
    std::int64_t end;
    Maxima value;
  };

  // Runs are numbered in order across the gap.
  [[nodiscard]] std::size_t size() const noexcept { return gap_ + (runs_.size() - gapEnd_); }
  [[nodiscard]] FlatRun& at(std::size_t k) noexcept { return runs_[k < gap_ ? k : k + (gapEnd_ - gap_)]; }
  // The number of the first run starting after tick. Bodies come mostly in time order, so the run
  // lies near the gap: searched outward from it with a doubling stride, then by halves.
  [[nodiscard]] std::size_t upperBound(std::int64_t tick) const {
    const auto after = [](std::int64_t t, const FlatRun& run) { return t < run.start; };
    const auto at = [&](std::size_t x) { return runs_.begin() + static_cast<std::ptrdiff_t>(x); };
    if (gap_ > 0 && tick < runs_[gap_ - 1].start) {
      // runs_[hi] starts after tick; runs_[hi - stride], where there is one, does not.
      std::size_t hi = gap_ - 1;
      std::size_t stride = 1;
      while (stride <= hi && tick < runs_[hi - stride].start) {
        hi -= stride;
        stride *= 2;
      }
      const std::size_t lo = stride <= hi ? hi - stride + 1 : 0;
      return static_cast<std::size_t>(std::upper_bound(at(lo), at(hi), tick, after) - runs_.begin());
    }
    // runs_[lo - 1] (or the prefix) starts at tick or before; runs_[lo + stride] would be next.
    std::size_t lo = gapEnd_;
    std::size_t stride = 1;
    while (lo < runs_.size() && !(tick < runs_[lo].start)) {
      const std::size_t next = lo + stride;
      if (next >= runs_.size() || tick < runs_[next].start) {
        lo = static_cast<std::size_t>(std::upper_bound(at(lo + 1), at(std::min(next, runs_.size())), tick, after) -
                                      runs_.begin());
        break;
      }
      lo = next;
      stride *= 2;
    }
    return gap_ + (lo - gapEnd_);
  }
  // Puts the gap before run k, counting the runs moved.
  void moveGap(std::size_t k) {
    const auto begin = runs_.begin();
    const auto p = [&](std::size_t x) { return begin + static_cast<std::ptrdiff_t>(x); };
    if (k < gap_) {
      std::move_backward(p(k), p(gap_), p(gapEnd_));
      moved_ += gap_ - k;
      gapEnd_ -= gap_ - k;
    } else if (k > gap_) {
      std::move(p(gapEnd_), p(gapEnd_ + (k - gap_)), p(gap_));
      moved_ += k - gap_;
      gapEnd_ += k - gap_;
    }
    gap_ = k;
  }
  // The runs first..last (exclusive) replaced by made.
  void replace(std::size_t first, std::size_t last, std::span<const FlatRun> made) {
    moveGap(first);
    gapEnd_ += last - first;
    std::copy(made.begin(), made.end(), runs_.begin() + static_cast<std::ptrdiff_t>(gap_));
    gap_ += made.size();
  }

  const std::vector<const LayoutBody*>& bodies_;
  LayoutSolveMetrics& metrics_;
  std::size_t budget_;
  // Runs 0..gap_ lie first, the rest from gapEnd_ to the end.
  std::vector<FlatRun> runs_;
  std::size_t gap_ = 0;
  std::size_t gapEnd_;
  std::size_t met_ = 0;
  std::size_t moved_ = 0;
  std::optional<RaisedSkyline> tree_;
};

// Where a solve's fresh placements live: one block for all of them, sized for the bodies solved
// up front, so a placement costs no allocation of its own and the version lets them go at once.
// A placement past the block's size is made alone.
struct PlacementBlock {
  std::shared_ptr<std::vector<LayoutPlacement>> held;

  explicit PlacementBlock(std::size_t bodies) : held(std::make_shared<std::vector<LayoutPlacement>>()) {
    held->reserve(bodies);
  }
  [[nodiscard]] LayoutPlacementRef keep(LayoutPlacement&& placement) {
    if (held->size() == held->capacity()) return std::make_shared<const LayoutPlacement>(std::move(placement));
    held->push_back(std::move(placement));
    return LayoutPlacementRef(held, &held->back());
  }
  // A copy of then at another lane and top, made in place: a run moves each placement it keeps.
  [[nodiscard]] LayoutPlacementRef keepMoved(const LayoutPlacement& then, std::int64_t lane, std::int64_t top) {
    if (held->size() == held->capacity()) {
      return std::make_shared<const LayoutPlacement>(
          LayoutPlacement{then.id, lane, top, then.height, then.partition, then.certificate});
    }
    LayoutPlacement& moved = held->emplace_back(then);
    moved.lane = lane;
    moved.top = top;
    return LayoutPlacementRef(held, &moved);
  }
};

// Places body i (in semantic order, the earlier ones placed) through maxima, raising extent.
// Inlined: a solve calls it for every body.
template <class Maxes>
[[gnu::always_inline]] inline void placeSolved(const std::vector<const LayoutBody*>& bodies, std::size_t i,
                                               const LayoutStackPolicy& stackPolicy, Placements& placements,
                                               PlacementBlock& block, LayoutSolveMetrics& metrics, Maxes& maxima,
                                               std::int64_t& extent) {
  const auto idOf = [&](std::int32_t order) {
    return order != kNone ? std::optional<LayoutBodyId>(bodies[static_cast<std::size_t>(order)]->id()) : std::nullopt;
  };
  const LayoutBody& body = *bodies[i];
  metrics.placedBodies += 1;
  const Maxima met = maxima.query(i);
  auto resolved = resolveLayoutPlacement(idOf(met.audioOrder), body, idOf(met.laneOrder), met.depth, met.lane,
                                         stackPolicy, idOf(met.depthOrder));
  const auto j = static_cast<std::int32_t>(i);
  Maxima raised{resolved.placement.lane, resolved.farDepth, j, j, kNone};
  if (body.placementClass() == LayoutPlacementClass::audioOnly) raised.audioOrder = j;
  maxima.raise(i, raised);
  extent = std::max(extent, resolved.farDepth);
  placements.emplace_back(body.id(), block.keep(std::move(resolved.placement)));
}

// Places the bodies (in semantic order) through maxima and returns the partition's extent.
template <class Maxes>
std::int64_t placePartition(const std::vector<const LayoutBody*>& bodies, const LayoutStackPolicy& stackPolicy,
                            Placements& placements, PlacementBlock& block, LayoutSolveMetrics& metrics, Maxes& maxima) {
  std::int64_t extent = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    placeSolved(bodies, i, stackPolicy, placements, block, metrics, maxima, extent);
  }
  return extent;
}

// Places the bodies (in semantic order) and returns the partition's extent. An audio-only body
// is an audio neighbour to every later one it meets, however high: only the tree keeps that.
// Flattened: it places every body of the partition, through steps that would stay calls.
[[gnu::flatten]] std::int64_t solvePartition(const std::vector<const LayoutBody*>& bodies,
                                             const LayoutStackPolicy& stackPolicy, Placements& placements,
                                             PlacementBlock& block, LayoutSolveMetrics& metrics) {
  metrics.solvedPartitions += 1;
  if (bodies.empty()) return 0;
  if (bodies.size() >= static_cast<std::size_t>(kNone)) throwLayoutOverflow("partition body count");
  const bool audio = std::ranges::any_of(
      bodies, [](const LayoutBody* body) { return body->placementClass() == LayoutPlacementClass::audioOnly; });
  if (audio) {
    NumberedRangeTree tree(bodies, metrics);
    return placePartition(bodies, stackPolicy, placements, block, metrics, tree);
  }
  FlatSkyline skyline(bodies, metrics);
  return placePartition(bodies, stackPolicy, placements, block, metrics, skyline);
}

// Finds bodies by identity for identities that mostly ascend (a stack's semantic order mostly
// follows identity): a walk of the scene's bodies beside them, each step cheaper than a lookup from
// the root. An identity behind the walk is looked up; so is every one once the walk has taken
// about three steps an identity, so a walk over a map of many stacks costs no more than lookups.
template <class Value>
class AscendingFinder {
 public:
  using Bodies = PersistentLayoutMap<LayoutBodyId, Value>;
  AscendingFinder(const Bodies& bodies, std::int64_t identities)
      : bodies_(bodies), walk_(bodies.begin()), steps_(3 * identities + 64) {}

  // Inlined: each of its callers finds a stack's every body.
  [[nodiscard, gnu::always_inline]] const Value* find(const LayoutBodyId& id) {
    // One three-way comparison a step.
    while (walk_ != std::default_sentinel) {
      const auto c = walk_->key <=> id;
      if (c == 0) return &walk_->value;
      if (c > 0 || steps_ == 0) break;
      ++walk_;
      --steps_;
    }
    walked_ = false;
    return bodies_.find(id);
  }
  // Whether every find so far was met on the walk: the identities found then ascend.
  [[nodiscard]] bool walked() const noexcept { return walked_; }

 private:
  const Bodies& bodies_;
  typename Bodies::Iterator walk_;
  std::int64_t steps_;
  bool walked_ = true;
};
using AscendingBodyFinder = AscendingFinder<LayoutBody>;

// The same for identities spread thinly over the map (a stack's few bodies outside its run): a few
// steps of the walk, then a seek from where it stands, up and down the levels between rather than
// from the root. One behind the walk (a second ascending run) restarts the walk there.
class SeekingBodyFinder {
 public:
  using Bodies = PersistentLayoutMap<LayoutBodyId, LayoutBody>;
  explicit SeekingBodyFinder(const Bodies& bodies) : bodies_(bodies), walk_(bodies.begin()) {}

  [[nodiscard, gnu::always_inline]] const LayoutBody* find(const LayoutBodyId& id) {
    for (int step = 0; walk_ != std::default_sentinel; ++step) {
      const auto c = walk_->key <=> id;
      if (c == 0) return &walk_->value;
      if (c > 0) break;
      if (step == kSteps) return sought(id);
      ++walk_;
    }
    walk_ = bodies_.begin();
    return sought(id);
  }

 private:
  static constexpr int kSteps = 3;
  [[gnu::noinline]] const LayoutBody* sought(const LayoutBodyId& id) {
    walk_.seek(id);
    return walk_ != std::default_sentinel && walk_->key == id ? &walk_->value : nullptr;
  }
  const Bodies& bodies_;
  Bodies::Iterator walk_;
};

// One body of a stack, checked: found, in the stack, with a domain the policy admits (admitted: the
// last domain found there, not looked up again), and not audio-only above. Inlined: every body of a
// changed stack takes it.
[[gnu::always_inline]] inline void checkStackBody(const LayoutBody* body, const LayoutBodyId& id,
                                                  const LayoutStackKey& key, const LayoutStackPolicy& stackPolicy,
                                                  const LayoutDomainId*& admitted) {
  if (body == nullptr) throw LayoutStructuralError("order references missing body " + id.toString());
  if (body->partition().key != key) throw LayoutStructuralError("body " + id.toString() + " occurs in the wrong stack");
  const LayoutDomainId& domain = body->partition().domain;
  if (admitted == nullptr || !(*admitted == domain)) {
    if (!stackPolicy.domains().contains(domain))
      throw LayoutStructuralError("body " + id.toString() + " has no domain policy");
    admitted = &domain;
  }
  if (key.side == ConnectionSide::above && body->placementClass() == LayoutPlacementClass::audioOnly) {
    throw LayoutPolicyViolation("audio-only connected bodies are not admitted above Primary", {id});
  }
}

// The stack's bodies in semantic order, after every structural check of the stack alone. An order
// sequence never holds a body twice, and a body lies only in the stack its partition names, so no
// body is met twice across the stacks either. Flattened, as is previousStack: the lookups and the
// order's steps they make for every body of the stack would stay calls. found: where given, the
// order's bodies found already (null for one missing, whose identity the order is walked for).
[[gnu::flatten]] std::vector<const LayoutBody*> validatedStack(const LayoutPolicy& policy, const LayoutScene& scene,
                                                               const LayoutStackKey& key,
                                                               const LayoutOrderSequence& order,
                                                               std::vector<const LayoutBody*>* found = nullptr) {
  const LayoutStackPolicy* stackPolicy = policy.stacks().find(key);
  if (stackPolicy == nullptr) throw LayoutStructuralError("missing policy for stack " + key.toString());
  const LayoutDomainId* admitted = nullptr;
  if (found != nullptr) {
    for (std::size_t at = 0; at < found->size(); ++at) {
      const LayoutBody* body = (*found)[at];
      if (body != nullptr) {
        checkStackBody(body, body->id(), key, *stackPolicy, admitted);
        continue;
      }
      auto id = order.begin();
      for (std::size_t k = 0; k < at; ++k) ++id;
      checkStackBody(body, *id, key, *stackPolicy, admitted);
    }
    return std::move(*found);
  }
  std::vector<const LayoutBody*> stack;
  stack.reserve(static_cast<std::size_t>(order.length()));
  // The solver's stacks point into the stored map.
  AscendingBodyFinder bodies(scene.storedBodies(), order.length());
  for (const auto& id : order) {
    const LayoutBody* body = bodies.find(id);
    checkStackBody(body, id, key, *stackPolicy, admitted);
    stack.push_back(body);
  }
  return stack;
}

// The bodies of two orders in the stored map, each list in its order (null for one missing), found in
// one walk of the map: the orders mostly ascend by identity and interleave (a storyline's two sides),
// so the walk steps past each body once, not once for each order. The next identity taken is the
// lesser of the two orders' next.
[[gnu::flatten]] std::pair<std::vector<const LayoutBody*>, std::vector<const LayoutBody*>> foundPairOf(
    const LayoutScene& scene, const LayoutOrderSequence& a, const LayoutOrderSequence& b) {
  std::pair<std::vector<const LayoutBody*>, std::vector<const LayoutBody*>> out;
  out.first.reserve(static_cast<std::size_t>(a.length()));
  out.second.reserve(static_cast<std::size_t>(b.length()));
  AscendingBodyFinder bodies(scene.storedBodies(), a.length() + b.length());
  auto i = a.begin();
  auto j = b.begin();
  while (i != std::default_sentinel && j != std::default_sentinel) {
    if (*j < *i) {
      out.second.push_back(bodies.find(*j));
      ++j;
    } else {
      out.first.push_back(bodies.find(*i));
      ++i;
    }
  }
  for (; i != std::default_sentinel; ++i) out.first.push_back(bodies.find(*i));
  for (; j != std::default_sentinel; ++j) out.second.push_back(bodies.find(*j));
  return out;
}

// The scene's run members beside the ascending bodies a join or a stack meets, a step each; an
// identity behind the step is taken as no member.
class RunMembers {
 public:
  explicit RunMembers(std::span<const LayoutBodyId> members) noexcept
      : at_(members.data()), end_(members.data() + members.size()) {}
  [[gnu::always_inline]] bool holds(const LayoutBodyId& id) noexcept {
    while (at_ != end_) {
      const auto c = *at_ <=> id;
      if (c == 0) return true;
      if (c > 0) break;
      ++at_;
    }
    return false;
  }

 private:
  const LayoutBodyId* at_;
  const LayoutBodyId* end_;
};

using detail::LayoutFramedRuns;

// The scene's run members by search, for a reader that meets few of the identities.
class SearchedMembers {
 public:
  explicit SearchedMembers(std::span<const LayoutBodyId> members) noexcept : members_(members) {}
  [[nodiscard]] bool holds(const LayoutBodyId& id) const noexcept { return std::ranges::binary_search(members_, id); }

 private:
  std::span<const LayoutBodyId> members_;
};

// A stack's bodies in the semantic order the previous scene held them: each its stored body there,
// or, for a member of the delta's run of the stack, its current body, which lay where it lies now
// moved back by the run's shift (its one difference). Read through startAt and endAt.
struct PreviousStack {
  std::vector<const LayoutBody*> bodies;
  // By position, how far the body read lies from its previous self; empty where none does.
  std::vector<std::int64_t> shifts;
};

// The previous bodies a solve meets, read at a position: a list of stored bodies, read as they are,
// or a stack with shifts, read moved back by each one's shift.
using StoredBodies = std::vector<const LayoutBody*>;
inline std::size_t sizeOf(const StoredBodies& b) noexcept { return b.size(); }
inline const LayoutBody* bodyAt(const StoredBodies& b, std::size_t j) noexcept { return b[j]; }
inline std::int64_t shiftAt(const StoredBodies&, std::size_t) noexcept { return 0; }
inline std::size_t sizeOf(const PreviousStack& b) noexcept { return b.bodies.size(); }
inline const LayoutBody* bodyAt(const PreviousStack& b, std::size_t j) noexcept { return b.bodies[j]; }
inline std::int64_t shiftAt(const PreviousStack& b, std::size_t j) noexcept { return b.shifts[j]; }
template <class Before>
std::int64_t startAt(const Before& b, std::size_t j) noexcept {
  return bodyAt(b, j)->start() - shiftAt(b, j);
}
template <class Before>
std::int64_t endAt(const Before& b, std::size_t j) noexcept {
  return bodyAt(b, j)->end() - shiftAt(b, j);
}

// A range of the previous order's ranks the current order holds as they were, from a rank of its own.
struct ReusedRange {
  std::int64_t previousStart = 0;
  std::int64_t count = 0;
  std::int64_t currentStart = 0;
};

// The current order's reused ranges of the previous one, ascending by previous rank; none where the
// previous ranks they leave out are more than a few (each is read from the order by rank), or where
// the scene delta's change of the stack's order is not one from previous that inserted a few bodies
// and moved none (the recipe looks up every entry of a page the change rewrote). Kept out of the
// flattened reader: the recipe's walk is recursive.
[[gnu::noinline]] std::optional<std::vector<ReusedRange>> reusedRanges(const LayoutOrderSequence& previous,
                                                                       const LayoutStackOrder& stack) {
  constexpr std::int64_t kFewLeftOut = 64;
  const LayoutOrderChangeRef& change = stack.change;
  const LayoutOrderSequence& current = stack.order;
  if (change == nullptr || change->baseIdentity != previous.identity() || !change->moved.isEmpty() ||
      std::cmp_greater(change->inserted.size(), kFewLeftOut)) {
    return std::nullopt;
  }
  std::vector<ReusedRange> ranges;
  std::int64_t at = 0;
  std::int64_t covered = 0;
  for (const LayoutOrderSegment& segment : current.recipeFrom(previous)) {
    if (segment.isReuse()) {
      ranges.push_back({*segment.start, segment.count, at});
      covered += segment.count;
    }
    at += segment.count;
  }
  if (previous.length() - covered > kFewLeftOut) return std::nullopt;
  std::ranges::sort(ranges, {}, &ReusedRange::previousStart);
  return ranges;
}

// previousBesideNow's stack through the reused ranges: a reused entry is read from now by its rank
// there (no step of the order, no comparison with now), one left out from the previous order by rank.
[[gnu::always_inline]] inline std::optional<PreviousStack> previousThroughRanges(
    const LayoutScene& previousScene, const LayoutOrderSequence& order, std::span<const ReusedRange> ranges,
    std::span<const LayoutBodyId> runMembers, std::int64_t shift, const std::vector<const LayoutBody*>& now) {
  PreviousStack out;
  const std::int64_t length = order.length();
  // Filled in rank order: no pass that zeroes them first.
  out.bodies.reserve(static_cast<std::size_t>(length));
  out.shifts.reserve(static_cast<std::size_t>(length));
  RunMembers members(runMembers);
  SeekingBodyFinder bodies(previousScene.storedBodies());
  std::int64_t rank = 0;
  const auto leftOutUpTo = [&](std::int64_t end) {
    for (; rank < end; ++rank) {
      const LayoutBody* body = bodies.find(order.at(rank));
      if (body == nullptr) return false;
      out.bodies.push_back(body);
      out.shifts.push_back(0);
    }
    return true;
  };
  for (const ReusedRange& range : ranges) {
    if (!leftOutUpTo(range.previousStart)) return std::nullopt;
    const LayoutBody* const* at = now.data() + range.currentStart;
    for (const LayoutBody* const* end = at + range.count; at != end; ++at) {
      const bool member = members.holds((*at)->id());
      const LayoutBody* body = member ? *at : bodies.find((*at)->id());
      if (body == nullptr) return std::nullopt;
      out.bodies.push_back(body);
      out.shifts.push_back(member ? shift : 0);
    }
    rank += range.count;
  }
  if (!leftOutUpTo(length)) return std::nullopt;
  return out;
}

// The previous stack of an order the delta changed, the stack's run moved by shift: the previous
// order walked beside now, a run's member met at its current self's place taken as now (it lay
// there moved back by shift: a run keeps its members' stack), the others looked up. Flattened, as
// previousStack; kept out of it, whose walk of a kept order it would crowd out of inlining.
[[gnu::flatten, gnu::noinline]] std::optional<PreviousStack> previousBesideNow(
    const LayoutScene& previousScene, const LayoutOrderSequence& order, const LayoutStackOrder* current,
    std::span<const LayoutBodyId> runMembers, std::int64_t shift, const std::vector<const LayoutBody*>& now) {
  if (current != nullptr && std::cmp_equal(current->order.length(), now.size())) {
    if (const auto ranges = reusedRanges(order, *current))
      return previousThroughRanges(previousScene, order, *ranges, runMembers, shift, now);
  }
  PreviousStack out;
  const auto length = static_cast<std::size_t>(order.length());
  out.bodies.reserve(length);
  out.shifts.reserve(length);
  // The identities to look up, by position; the order's entries live as long as the scene.
  std::vector<std::pair<std::size_t, const LayoutBodyId*>> others;
  RunMembers members(runMembers);
  std::size_t i = 0;
  for (const LayoutBodyId& id : order) {
    const LayoutBody* body = nullptr;
    if (i < now.size() && now[i]->id() == id) {
      if (members.holds(id)) body = now[i];
      ++i;
    }
    if (body == nullptr) others.emplace_back(out.bodies.size(), &id);
    out.bodies.push_back(body);
    out.shifts.push_back(body != nullptr ? shift : 0);
  }
  SeekingBodyFinder bodies(previousScene.storedBodies());
  for (const auto& [position, id] : others) {
    out.bodies[position] = bodies.find(*id);
    if (out.bodies[position] == nullptr) return std::nullopt;
  }
  return out;
}

// The previous scene's stack, unchecked; none where it lacks the stack or one of its bodies. now:
// the stack's bodies in the current scene, in its semantic order: where the delta moved a run of the
// stack, each member is taken as now, not looked up, where the walk meets it beside its current self
// (everywhere where the delta kept the order, as a ripple does). Flattened: the lookups and the
// order's steps it makes for every body of the stack would stay calls.
[[gnu::flatten]] std::optional<PreviousStack> previousStack(const LayoutScene& previousScene, const LayoutScene& scene,
                                                            const LayoutStackKey& key,
                                                            const std::vector<const LayoutBody*>& now) {
  const LayoutStackOrder* order = previousScene.orders().find(key);
  if (order == nullptr) return std::nullopt;
  const LayoutChangedBodies changed = scene.changedBodies();
  // The shift of the stack's one run; a stack named by no run, or by several, has every body looked up.
  std::int64_t shift = 0;
  if (std::ranges::count(changed.runs(), key, &LayoutSceneRun::stack) == 1)
    shift = std::ranges::find(changed.runs(), key, &LayoutSceneRun::stack)->shift;
  const LayoutStackOrder* current = scene.orders().find(key);
  const bool kept = shift != 0 && current != nullptr && current->order.isIdenticalTo(order->order);
  if (!kept && shift != 0) {
    return previousBesideNow(previousScene, order->order, current, changed.members(), shift, now);
  }
  if (!kept) {
    std::vector<const LayoutBody*> stack;
    stack.reserve(static_cast<std::size_t>(order->order.length()));
    // Pointers into the stored map, as validatedStack's.
    AscendingBodyFinder bodies(previousScene.storedBodies(), order->order.length());
    for (const auto& id : order->order) {
      const LayoutBody* body = bodies.find(id);
      if (body == nullptr) return std::nullopt;
      stack.push_back(body);
    }
    return PreviousStack{std::move(stack), {}};
  }
  PreviousStack out;
  out.bodies.reserve(now.size());
  // The members taken as now, the others looked up after: a walk paid for by the few others alone.
  out.shifts.reserve(now.size());
  std::vector<std::size_t> others;
  RunMembers members(changed.members());
  for (const LayoutBody* body : now) {
    const bool member = members.holds(body->id());
    if (!member) others.push_back(out.bodies.size());
    out.bodies.push_back(member ? body : nullptr);
    out.shifts.push_back(member ? shift : 0);
  }
  SeekingBodyFinder bodies(previousScene.storedBodies());
  for (const std::size_t j : others) {
    out.bodies[j] = bodies.find(now[j]->id());
    if (out.bodies[j] == nullptr) return std::nullopt;
  }
  return out;
}

using PlacementMap = PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef>;

// A partition's count bodies starting at from or later before the move, which its previous solve
// placed as they lie now moved by by.start: they keep their previous placements moved by by's depth
// (local) and lane, on the same supports; the other bodies are solved.
struct PartitionRun {
  std::int64_t from;
  std::int64_t count;
  LayoutIndexShift by;
};

// A skyline's runs from tick on, the first cut at tick, neighbours of one value joined.
using SkylineRuns = std::vector<std::tuple<std::int64_t, std::int64_t, Maxima>>;
SkylineRuns runsFrom(FlatSkyline& skyline, std::int64_t tick) {
  SkylineRuns out;
  skyline.forRunsFrom(tick, [&](std::int64_t start, std::int64_t end, const Maxima& value) {
    start = std::max(start, tick);
    if (!out.empty()) {
      auto& [s, e, v] = out.back();
      if (e == start && v.lane == value.lane && v.depth == value.depth && v.laneOrder == value.laneOrder &&
          v.depthOrder == value.depthOrder) {
        e = end;
        return;
      }
    }
    out.emplace_back(start, end, value);
  });
  return out;
}

// The lane and depth delta taking the runs a skyline held over bodies then to those it holds over
// bodies now, moved by dt in time: the same bodies over the same ticks; none where there is no such
// delta. The bodies both solves hold come in the same order in both (the run's shape pairs them so),
// so a tie between two goes to the same one then and now.
std::optional<std::pair<std::int64_t, std::int64_t>> skylineDelta(const SkylineRuns& now,
                                                                  const std::vector<const LayoutBody*>& bodiesNow,
                                                                  const SkylineRuns& then,
                                                                  const std::vector<const LayoutBody*>& bodiesThen,
                                                                  std::int64_t dt) {
  if (now.size() != then.size()) return std::nullopt;
  std::pair<std::int64_t, std::int64_t> delta{0, 0};
  for (std::size_t i = 0; i < now.size(); ++i) {
    const auto& [start, end, v] = now[i];
    const auto& [startThen, endThen, w] = then[i];
    // A run holds the one body raised over it, as its lane and its depth.
    if (v.laneOrder != v.depthOrder || w.laneOrder != w.depthOrder || v.laneOrder == kNone || w.laneOrder == kNone)
      return std::nullopt;
    if (checked::add(startThen, dt) != start || checked::add(endThen, dt) != end) return std::nullopt;
    if (!(bodiesNow[static_cast<std::size_t>(v.laneOrder)]->id() ==
          bodiesThen[static_cast<std::size_t>(w.laneOrder)]->id()))
      return std::nullopt;
    const auto lane = checked::sub(v.lane, w.lane);
    const auto depth = checked::sub(v.depth, w.depth);
    if (!lane || !depth || (i > 0 && delta != std::pair{*lane, *depth})) return std::nullopt;
    delta = {*lane, *depth};
  }
  return delta;
}

// The fewest bodies a run kept moved must hold to pay for finding it.
constexpr std::size_t kLeastRun = 64;

// Where a partition's bodies from some tick on are its previous bodies from a tick dt earlier, each
// moved by dt alone and in the same order: that tick, dt, and for each body moved by dt where its
// previous self lay in the previous order (kStayed for the others).
// For the first run bodies (in semantic order) where the rest of the run may be taken as moved:
// their positions, and over the bodies from each on, the least start of the run's, the latest end
// of the others' and the run's count.
struct RunBounds {
  std::vector<std::size_t> at;
  std::vector<std::int64_t> least;
  std::vector<std::int64_t> reach;
  std::vector<std::int64_t> count;
};
// The most run bodies a solve tries the run from: a power of two (the bounds are kept in a ring).
constexpr std::size_t kRunTries = 256;

constexpr std::uint32_t kStayed = std::numeric_limits<std::uint32_t>::max();
struct RunShape {
  std::int64_t dt = 0;
  std::int64_t from = 0;
  std::vector<std::uint32_t> then;
  // The bounds of the run's first kRunTries bodies.
  RunBounds bounds;
};

// Whether a body is audio-only: the run's solve places none (the skyline it compares holds no
// audio), so a stack with one, now or before, is solved afresh.
[[gnu::always_inline]] inline bool isAudioOnly(const LayoutBody* b) noexcept {
  return b->placementClass() == LayoutPlacementClass::audioOnly;
}

// The run of shape (its then filled): the bodies moved by dt starting after every body not so moved,
// now and then (stayedNow, stayedThen), which are every body starting at the run's tick or later;
// its tick and the bounds of its first bodies. False where it is too short to pay.
bool takeRunBounds(const std::vector<const LayoutBody*>& bodies, std::int64_t stayedNow, std::int64_t stayedThen,
                   RunShape& shape) {
  // Walked backward, so each of the run's bodies takes the bounds over the bodies from it on; the
  // last met, the run's first, are kept in a ring.
  struct Bound {
    std::size_t at;
    std::int64_t least;
    std::int64_t reach;
    std::int64_t count;
  };
  std::array<Bound, kRunTries> ring;
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  std::int64_t reach = std::numeric_limits<std::int64_t>::min();
  std::size_t count = 0;
  for (std::size_t b = bodies.size(); b-- > 0;) {
    const std::int64_t start = bodies[b]->start();
    if (shape.then[b] == kStayed || start <= stayedNow || start - shape.dt <= stayedThen) {
      reach = std::max(reach, bodies[b]->end());
      continue;
    }
    least = std::min(least, start);
    ++count;
    ring[(count - 1) % kRunTries] = Bound{b, least, reach, static_cast<std::int64_t>(count)};
  }
  if (count < kLeastRun) return false;
  shape.from = least;
  const std::size_t kept = std::min(count, kRunTries);
  RunBounds& bounds = shape.bounds;
  bounds.at.resize(kept);
  bounds.least.resize(kept);
  bounds.reach.resize(kept);
  bounds.count.resize(kept);
  for (std::size_t t = 0; t < kept; ++t) {
    const Bound& held = ring[(count - 1 - t) % kRunTries];
    bounds.at[t] = held.at;
    bounds.least[t] = held.least;
    bounds.reach[t] = held.reach;
    bounds.count[t] = held.count;
  }
  return true;
}

// The run's shape, pairing the two orders in one walk (a body only one side holds is skipped); none
// where the orders differ otherwise, the run is too short to pay, or a body either side holds is
// audio-only (the walk meets each once, so it checks them in passing). Flattened: its loop compares
// every body of the stack with its previous self; kept out of its caller, whose loop over the run's
// bodies it would crowd out of inlining.
template <class Before>
[[gnu::flatten, gnu::noinline]] std::optional<RunShape> runShapeOf(const std::vector<const LayoutBody*>& bodies,
                                                                   const Before& before, const LayoutScene& scene,
                                                                   const LayoutScene& previousScene) {
  if (bodies.size() < kLeastRun || sizeOf(before) < kLeastRun || sizeOf(before) >= kStayed ||
      !(bodies.back()->id() == bodyAt(before, sizeOf(before) - 1)->id()))
    return std::nullopt;
  const auto dt = checked::sub(bodies.back()->start(), startAt(before, sizeOf(before) - 1));
  if (!dt) return std::nullopt;
  RunShape shape{*dt, 0, std::vector<std::uint32_t>(bodies.size(), kStayed), {}};
  // The latest starts of the bodies not moved by dt, now and then: the run starts after both.
  std::int64_t stayedNow = std::numeric_limits<std::int64_t>::min();
  std::int64_t stayedThen = stayedNow;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < bodies.size() || j < sizeOf(before)) {
    const LayoutBody* now = i < bodies.size() ? bodies[i] : nullptr;
    const LayoutBody* then = j < sizeOf(before) ? bodyAt(before, j) : nullptr;
    // A body read as its current self (a run's member, or one the delta left alone) lies from its
    // previous self by its shift alone.
    const bool itself = std::is_same_v<Before, PreviousStack> && now != nullptr && now == then;
    if ((now != nullptr && isAudioOnly(now)) || (!itself && then != nullptr && isAudioOnly(then))) return std::nullopt;
    if (itself || (now != nullptr && then != nullptr && now->id() == then->id())) {
      const bool movedByDt =
          itself ? shiftAt(before, j) == *dt
                 : now->height() == then->height() && now->placementClass() == then->placementClass() &&
                       now->partition() == then->partition() && checked::sub(now->start(), startAt(before, j)) == *dt &&
                       checked::sub(now->end(), endAt(before, j)) == *dt;
      if (movedByDt) {
        shape.then[i] = static_cast<std::uint32_t>(j);
      } else {
        stayedNow = std::max(stayedNow, now->start());
        stayedThen = std::max(stayedThen, startAt(before, j));
      }
      ++i;
      ++j;
    } else if (now != nullptr && (then == nullptr || !previousScene.containsBody(now->id()))) {
      stayedNow = std::max(stayedNow, now->start());
      ++i;
    } else if (then != nullptr && (now == nullptr || !scene.containsBody(then->id()))) {
      stayedThen = std::max(stayedThen, startAt(before, j));
      ++j;
    } else {
      return std::nullopt;
    }
  }
  if (!takeRunBounds(bodies, stayedNow, stayedThen, shape)) return std::nullopt;
  return shape;
}

// The run's body placed as before moved by lane and depth: what the solve gives it when it meets
// the same supports so moved (its near edge then rests on its top support's far edge, moved as it
// is). Null where the previous placement does not show that.
LayoutPlacementRef movedPlacement(const LayoutPlacementRef& placed, std::int64_t lane, std::int64_t depth,
                                  const LayoutStackPolicy& stackPolicy, PlacementBlock& block, std::int64_t& extent) {
  const LayoutPlacement& then = *placed;
  const std::int64_t far = layoutLocalFarDepth(stackPolicy, then);
  if (lane == 0 && depth == 0) {
    extent = std::max(extent, far);
    return placed;
  }
  const auto farNow = checked::add(far, depth);
  const auto laneNow = checked::add(then.lane, lane);
  if (!then.certificate.laneSupport || !then.certificate.topSupport || !farNow || !laneNow) return nullptr;
  const bool above = stackPolicy.isAbove();
  const auto top = above ? checked::sub(then.top, depth) : checked::add(then.top, depth);
  if (!top || !checked::add(*top, then.height)) return nullptr;
  extent = std::max(extent, *farNow);
  return block.keepMoved(then, *laneNow, *top);
}

// For each of positions (ascending), the latest end over the bodies from there on that start
// before tick.
template <class Before>
std::vector<std::int64_t> reachesAt(const Before& bodies, const std::vector<std::size_t>& positions,
                                    std::int64_t tick) {
  std::vector<std::int64_t> out(positions.size());
  std::int64_t reach = std::numeric_limits<std::int64_t>::min();
  std::size_t t = positions.size();
  for (std::size_t i = sizeOf(bodies); i-- > 0 && t > 0;) {
    if (startAt(bodies, i) < tick) reach = std::max(reach, endAt(bodies, i));
    while (t > 0 && positions[t - 1] == i) out[--t] = reach;
  }
  return out;
}

// Raises into skyline (over raised) the previous bodies before position `to` not raised yet, each
// read as it lay (a run's member made back in movedBack) and raised where it was placed; false
// where one has no stored placement. One ending by tick meets none of the runs compared, here or at
// a later try (ticks ascend): it is listed, not raised.
template <class Before>
bool raisePrevious(const Before& before, std::size_t to, std::int64_t tick, const LayoutLocalPlacements& placements,
                   const LayoutStackPolicy& stackPolicy, std::vector<const LayoutBody*>& raised,
                   std::deque<LayoutBody>& movedBack, FlatSkyline& skyline) {
  for (std::size_t k = raised.size(); k < to; ++k) {
    const LayoutBody* then = bodyAt(before, k);
    if (shiftAt(before, k) != 0) then = &movedBack.emplace_back(then->copyWith(startAt(before, k), endAt(before, k)));
    raised.push_back(then);
    if (then->end() <= tick) continue;
    const LayoutLocalPlacementRef placed = placements.find(then->id(), then->start());
    if (placed == nullptr || !placed.stored()) return false;
    (void)skyline.query(k);
    const auto order = static_cast<std::int32_t>(k);
    skyline.raise(k, Maxima{placed->lane(), layoutLocalFarDepth(stackPolicy, placed), order, order, kNone});
  }
  return true;
}

// A run kept as a frame of the version instead of written: the frame, and to write the run after
// all (where the index cannot take it as one shift) the partition's bodies in semantic order with
// the stored placement of each member, in order, and the lane and depth delta.
struct FramedRun {
  LayoutPlacementFrame frame;
  std::vector<const LayoutBody*> bodies;
  std::vector<const LayoutPlacementRef*> members;
  std::int64_t lane = 0;
  std::int64_t depth = 0;
  // Whether the members ascend by identity (each was met on the walk of the stored map).
  bool ascending = false;
};

// What solving a partition against its previous solve gave: whether its bodies were placed (their
// extent), and the run of them that kept its previous placements moved; where framed, the run's
// members were not placed, the frame holds them (placements holds the others, in order).
struct RunSolve {
  bool placed = false;
  std::int64_t extent = 0;
  std::optional<PartitionRun> run;
  std::optional<FramedRun> framed;
};

// Whether a run's member placed as read moves by lane and depth as movedPlacement would move it,
// raising extent: a frame then holds it unwritten.
bool movesAsFramed(const LayoutLocalPlacementRef& placed, std::int64_t lane, std::int64_t depth,
                   const LayoutStackPolicy& stackPolicy, std::int64_t& extent) {
  const std::int64_t far = layoutLocalFarDepth(stackPolicy, placed);
  if (lane == 0 && depth == 0) {
    extent = std::max(extent, far);
    return true;
  }
  const auto farNow = checked::add(far, depth);
  const auto laneNow = checked::add(placed.lane(), lane);
  const LayoutCertificate& certificate = placed.certificate();
  if (!certificate.laneSupport || !certificate.topSupport || !farNow || !laneNow) return false;
  const auto top = stackPolicy.isAbove() ? checked::sub(placed.top(), depth) : checked::add(placed.top(), depth);
  if (!top || !checked::add(*top, placed.height())) return false;
  extent = std::max(extent, *farNow);
  return true;
}

// The partition's bodies placed, in semantic order, where from some tick on they are its previous
// bodies moved by one time delta (a ripple's later bodies). The others, and the run's first bodies,
// are solved: once the rest of the run touches only ticks where the skyline is the previous one
// moved by one lane and depth delta, and no other body reaches in later, each is placed as before
// moved by that delta, on the same supports. Nothing is placed where there is no such run.
// The run kept as a frame where it holds most of the partition; none elsewhere. at: the run's
// first start (the least start of the members from position i on); delta: lane and depth. The
// bodies starting at `at` or later are exactly the count members from i on, so a frame's test by
// start names the run alone: every body before i was solved and started before `at` (the run is
// found only where the latest start solved lies before it), and every body from i on starting at
// the run's tick or later is a member (one not moved by the shape's dt starts before that tick).
std::optional<FramedRun> framedRunOf(const std::vector<const LayoutBody*>& bodies, const RunShape& shape, std::size_t i,
                                     std::int64_t at, std::int64_t count, std::pair<std::int64_t, std::int64_t> delta,
                                     const LayoutStackPolicy& stackPolicy) {
  if (16 * (std::ssize(bodies) - count) >= std::ssize(bodies)) return std::nullopt;
  const std::int64_t top = stackPolicy.isAbove() ? -delta.second : delta.second;
  FramedRun framed{LayoutPlacementFrame{bodies[i]->partition(), at, shape.dt, {delta.first, top}},
                   bodies,
                   {},
                   delta.first,
                   delta.second};
  framed.members.reserve(static_cast<std::size_t>(count));
  return framed;
}

// A member of the run found, moved by delta from its placement as read (its start then dt earlier):
// listed where the run is framed, else placed. False where its placement does not show the move.
// Inlined: the run's every member takes this step.
[[gnu::always_inline]] inline bool takeRunMember(const LayoutBody& body, std::int64_t dt,
                                                 std::pair<std::int64_t, std::int64_t> delta,
                                                 AscendingFinder<LayoutPlacementRef>& held,
                                                 const LayoutLocalPlacements& placements,
                                                 const LayoutStackPolicy& stackPolicy, PlacementBlock& block,
                                                 Placements& out, RunSolve& result) {
  const LayoutPlacementRef* stored = held.find(body.id());
  const LayoutLocalPlacementRef placed = placements.readOf(stored, body.start() - dt);
  if (placed == nullptr || !placed.stored()) return false;
  if (result.framed) {
    if (!movesAsFramed(placed, delta.first, delta.second, stackPolicy, result.extent)) return false;
    result.framed->members.push_back(stored);
    return true;
  }
  // Moved from the placement as read: the stored object where the read shifts nothing (as known
  // here, so the other call folds away), else a shifted copy. The partition's frames are dropped
  // where it is not framed, so the stored object then reads as itself.
  LayoutPlacementRef moved =
      placed.shift().isZero()
          ? movedPlacement(placed.stored(), delta.first, delta.second, stackPolicy, block, result.extent)
          : movedPlacement(placed.shared(), delta.first, delta.second, stackPolicy, block, result.extent);
  if (!moved) return false;
  out.emplace_back(body.id(), std::move(moved));
  return true;
}

// Where mayFrame and the bodies starting from the run's first start on are exactly its members (so a
// frame's test by start names them alone) and the run holds most of the partition, the run is kept
// as a frame: its members are checked and read, not placed.
// Flattened: its loop places every body of the partition, through steps that would stay calls.
template <class Before>
[[gnu::flatten]] RunSolve solveWithRun(const std::vector<const LayoutBody*>& bodies, const Before& before,
                                       const LayoutScene& scene, const LayoutScene& previousScene,
                                       const LayoutStackPolicy& stackPolicy, const LayoutLocalPlacements& placements,
                                       Placements& out, PlacementBlock& block, LayoutSolveMetrics& metrics,
                                       bool mayFrame) {
  // None where a body either side is audio-only.
  const std::optional<RunShape> shape = runShapeOf(bodies, before, scene, previousScene);
  if (!shape) return {};
  const std::int64_t dt = shape->dt;
  const std::int64_t from = shape->from;
  const RunBounds& bounds = shape->bounds;
  std::vector<std::size_t> thenAt;
  for (const std::size_t i : bounds.at) thenAt.push_back(shape->then[i]);
  const std::vector<std::int64_t> reachThen = reachesAt(before, thenAt, shape->from - dt);
  std::vector<const LayoutBody*> solving;
  std::vector<const LayoutBody*> raisedThen;
  // The previous selves of the members raised, which the skyline reads as they lay.
  std::deque<LayoutBody> movedBack;
  // Sized for the bodies solved where the last try finds the run: past it nothing more is solved.
  FlatSkyline skyline(solving, metrics, bodies.size() - static_cast<std::size_t>(bounds.count.back()) + 1);
  FlatSkyline skylineThen(raisedThen, metrics, thenAt.back() + 1);
  // Walks the stored map beside the run's identities; what it finds is read through the placements.
  AscendingFinder<LayoutPlacementRef> held(placements.stored(), bounds.count.empty() ? 0 : bounds.count[0]);
  const std::size_t first = out.size();
  RunSolve result{true, 0, std::nullopt, std::nullopt};
  const auto abandon = [&] {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    return RunSolve{};
  };
  std::optional<std::pair<std::int64_t, std::int64_t>> delta;
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  std::size_t tried = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const LayoutBody& body = *bodies[i];
    const bool inRun = body.start() >= from;
    if (!delta && tried < bounds.at.size() && bounds.at[tried] == i) {
      const std::int64_t at = bounds.least[tried];
      const std::size_t j = shape->then[i];
      ++tried;
      if (latest < at && bounds.reach[tried - 1] <= at && reachThen[tried - 1] <= at - dt) {
        // The previous bodies before this one's previous self, raised where they were placed.
        if (!raisePrevious(before, j, at - dt, placements, stackPolicy, raisedThen, movedBack, skylineThen))
          return abandon();
        delta = skylineDelta(runsFrom(skyline, at), solving, runsFrom(skylineThen, at - dt), raisedThen, dt);
        if (delta) {
          const std::int64_t count = bounds.count[tried - 1];
          result.run = PartitionRun{at - dt, count, LayoutIndexShift{dt, delta->second, delta->first}};
          if (mayFrame) result.framed = framedRunOf(bodies, *shape, i, at, count, *delta, stackPolicy);
        }
      }
      if (!delta && tried == bounds.at.size()) return abandon();
    }
    if (!delta || !inRun) {
      solving.push_back(&body);
      latest = std::max(latest, body.start());
      placeSolved(solving, solving.size() - 1, stackPolicy, out, block, metrics, skyline, result.extent);
      continue;
    }
    if (!takeRunMember(body, dt, *delta, held, placements, stackPolicy, block, out, result)) return abandon();
  }
  if (result.framed) result.framed->ascending = held.walked();
  return result;
}

// Every stack's bodies in semantic order, after every structural check.
std::map<LayoutStackKey, std::vector<const LayoutBody*>> validated(const LayoutPolicy& policy,
                                                                   const LayoutScene& scene) {
  std::map<LayoutStackKey, std::vector<const LayoutBody*>> semantic;
  std::int64_t ordered = 0;
  for (const auto& node : scene.orders()) {
    semantic[node.key] = validatedStack(policy, scene, node.key, node.value.order);
    ordered += node.value.order.length();
  }
  if (ordered < scene.bodyCount()) {
    std::unordered_set<const LayoutBody*> seen;
    for (const auto& [key, bodies] : semantic) seen.insert(bodies.begin(), bodies.end());
    std::string list;
    for (const LayoutSceneBodyRef body : scene.allBodies()) {
      // The stacks hold stored bodies: their pointers are compared.
      if (seen.contains(body.stored())) continue;
      if (!list.empty()) list += ", ";
      list += body.id().toString();
    }
    throw LayoutStructuralError("bodies missing from semantic order: [" + list + "]");
  }
  for (const auto& key : policy.stacks().keys()) semantic.try_emplace(key);
  return semantic;
}

using PartitionGeometry = std::vector<std::pair<const LayoutBody*, const LayoutPlacement*>>;

// What solving some stacks adds to a layout: placements in semantic order, one entry a partition
// and one domain tree a stack; where asked for, each partition's bodies with their fresh placements
// beside it, so its interval index is built without looking them up again.
struct SolvedStacks {
  explicit SolvedStacks(std::size_t bodies) : block(bodies) { placements.reserve(bodies); }
  PlacementBlock block;
  Placements placements;
  std::vector<std::pair<LayoutStackKey, LayoutDomainTree>> trees;
  std::vector<std::pair<LayoutPartition, LayoutPartitionBodies>> partitions;
  bool keepsGeometry = false;
  std::vector<PartitionGeometry> geometry;
  // Where set, each partition's bodies are read through this scene's stack orders, as the
  // incremental solver hands them, instead of listed.
  const LayoutScene* viewed = nullptr;
  // Where set, the placements of the previous solve, which a partition's run may keep moved; with
  // geometry, each partition's run or none.
  std::optional<LayoutLocalPlacements> previous;
  const LayoutScene* previousScene = nullptr;
  std::vector<std::optional<PartitionRun>> runs;
  // Where set, the previous solve's indexes: a partition's run may be kept as a frame where its
  // index can take the run as one shift. With geometry, each partition's framed run or none.
  const PersistentLayoutMap<LayoutPartition, LayoutIntervalIndex>* previousIndexes = nullptr;
  std::vector<std::optional<FramedRun>> framed;
};

using DomainGroups = std::map<LayoutDomainId, std::vector<const LayoutBody*>>;

// The bodies (in semantic order) of each domain, in semantic order.
DomainGroups byDomainOf(std::span<const LayoutBody* const> bodies) {
  DomainGroups byDomain;
  std::vector<const LayoutBody*>* filling = nullptr;
  const LayoutDomainId* fillingDomain = nullptr;
  for (const auto* body : bodies) {
    const LayoutDomainId& domain = body->partition().domain;
    if (fillingDomain == nullptr || !(*fillingDomain == domain)) {
      filling = &byDomain[domain];
      fillingDomain = &domain;
    }
    filling->push_back(body);
  }
  return byDomain;
}

// The previous bodies (in semantic order) of each domain, in semantic order.
std::map<LayoutDomainId, PreviousStack> previousByDomainOf(const PreviousStack& before) {
  std::map<LayoutDomainId, PreviousStack> byDomain;
  PreviousStack* filling = nullptr;
  const LayoutDomainId* fillingDomain = nullptr;
  for (std::size_t j = 0; j < before.bodies.size(); ++j) {
    const LayoutDomainId& domain = before.bodies[j]->partition().domain;
    if (fillingDomain == nullptr || !(*fillingDomain == domain)) {
      filling = &byDomain[domain];
      fillingDomain = &domain;
    }
    filling->bodies.push_back(before.bodies[j]);
    if (!before.shifts.empty()) filling->shifts.push_back(before.shifts[j]);
  }
  return byDomain;
}

// before: where given, the stack's bodies as out.previous's solve had them.
void solveStack(const LayoutPolicy& policy, const LayoutStackKey& key, const std::vector<const LayoutBody*>& bodies,
                SolvedStacks& out, LayoutSolveMetrics& counts, const PreviousStack* before = nullptr) {
  const LayoutStackPolicy& stackPolicy = *policy.stacks().find(key);
  counts.orderedBodies += std::ssize(bodies);
  // A stack of one domain (checked: every body has a domain its policy admits) is one partition
  // in the stack's order already.
  const bool single = stackPolicy.domainOrder().size() == 1;
  DomainGroups byDomain = byDomainOf(single ? std::span<const LayoutBody* const>{} : std::span(bodies));
  std::map<LayoutDomainId, PreviousStack> beforeByDomain =
      single || before == nullptr ? std::map<LayoutDomainId, PreviousStack>{} : previousByDomainOf(*before);
  std::vector<std::int64_t> extents;
  for (const auto& domain : stackPolicy.domainOrder()) {
    const auto& group = single ? bodies : byDomain[domain];
    const LayoutPartition partition{key, domain};
    if (out.viewed != nullptr) {
      out.partitions.emplace_back(partition, LayoutPartitionBodies(*out.viewed, partition, std::ssize(group)));
    } else {
      std::vector<LayoutBodyId> ids;
      ids.reserve(group.size());
      for (const auto* body : group) ids.push_back(body->id());
      out.partitions.emplace_back(partition, LayoutPartitionBodies(std::move(ids)));
    }
    const std::size_t first = out.placements.size();
    RunSolve run;
    if (before != nullptr && out.previous) {
      const PreviousStack& then = single ? *before : beforeByDomain[domain];
      const bool mayFrame =
          out.keepsGeometry && out.previousIndexes != nullptr && out.previousIndexes->find(partition) != nullptr;
      // Without shifts the previous bodies are the stored ones, read as they are.
      run = then.shifts.empty() ? solveWithRun(group, then.bodies, *out.viewed, *out.previousScene, stackPolicy,
                                               *out.previous, out.placements, out.block, counts, mayFrame)
                                : solveWithRun(group, then, *out.viewed, *out.previousScene, stackPolicy, *out.previous,
                                               out.placements, out.block, counts, mayFrame);
    }
    const std::int64_t extent =
        run.placed ? run.extent : solvePartition(group, stackPolicy, out.placements, out.block, counts);
    extents.push_back(extent);
    if (!out.keepsGeometry) continue;
    out.runs.push_back(run.run);
    PartitionGeometry& geometry = out.geometry.emplace_back();
    if (run.framed) {
      // Only the bodies before the frame's start were placed, in order: the walk stops at the last.
      const std::int64_t from = run.framed->frame.from;
      geometry.reserve(out.placements.size() - first);
      std::size_t at = first;
      for (auto body = group.begin(); at < out.placements.size(); ++body) {
        if ((*body)->start() < from) geometry.emplace_back(*body, out.placements[at++].second.get());
      }
    } else {
      geometry.reserve(group.size());
      for (std::size_t i = 0; i < group.size(); ++i)
        geometry.emplace_back(group[i], out.placements[first + i].second.get());
    }
    out.framed.push_back(std::move(run.framed));
  }
  out.trees.emplace_back(key, LayoutDomainTree(extents, stackPolicy));
}

// The walk of previous's placements beside fresh (ascending, one a body of the changed stacks):
// what the joined map keeps of previous, what it writes, and the bodies whose certificate changed.
// A fresh placement equal to the one it replaces as read takes the old object, so comparing versions
// stops at the pointer: only a stored value read unshifted is that object. The certificate changes
// point at stored values, whose certificates a read's shift leaves alone.
struct PlacementJoin {
  // Ascending: the bodies whose placement differs (gone, new, or not equal), but the members of the
  // scene's runs, which the scene names as changed already, and those of frames that move no
  // placement (a run moved in time alone), which read as before.
  std::vector<LayoutBodyId> differing;
  // The positions in fresh of the placements that differ, and the bodies gone.
  std::vector<std::size_t> written;
  std::vector<LayoutBodyId> gone;
  // The entries of the stacks left alone, for a rebuild: their nodes, so the walk copies nothing.
  std::vector<const PlacementMap::Node*> kept;
  // By position in fresh, the node of previous that held the body, or null: a rebuild takes its
  // priority instead of hashing the key again.
  std::vector<const PlacementMap::Node*> before;
  // Ascending: the bodies whose certificate differs (gone and new included); none when every body
  // of the solved stacks was there before and rests on the same supports.
  std::vector<detail::LayoutCertificateChange> certificateChanges;
  // The members of framed runs, kept as stored (a frame reads them moved).
  LayoutFramedRuns framed;
};

// The join's record of fresh's placement at `at`, which differs from before (null: a body not there
// before). Inlined: a ripple writes nearly every placement of the stacks it moves. Without runs the
// members are not looked at.
template <bool kRuns, class Members>
[[gnu::always_inline]] inline void addDiffering(PlacementJoin& out, const Placements& fresh, std::size_t at,
                                                const LayoutPlacement* before, Members& members) {
  out.written.push_back(at);
  if (!kRuns || !members.holds(fresh[at].first)) out.differing.emplace_back(fresh[at].first);
  if (before == nullptr || !(fresh[at].second->certificate == before->certificate)) {
    out.certificateChanges.push_back({&fresh[at].first, before, fresh[at].second.get()});
  }
}

// Flattened: it steps through every placement of previous. Without frames (none in previous, none
// made) every value reads as stored and no body is framed. Kept out of its dispatcher: inlined
// there, the walk compiles to more steps a placement.
template <bool kRuns, bool kFramed, bool kFramedMove>
[[gnu::flatten, gnu::noinline]] PlacementJoin joinPlacements(const LayoutLocalPlacements& previous,
                                                             const PersistentLayoutSet<LayoutStackKey>& changed,
                                                             Placements& fresh,
                                                             std::span<const LayoutBodyId> runMembers,
                                                             const LayoutFramedRuns& framed) {
  PlacementJoin out;
  RunMembers members(runMembers);
  LayoutFramedRuns::Cursor framedMembers = framed.cursor();
  // Sized once: lists this long regrown would be copied and their pages touched again.
  out.written.reserve(fresh.size());
  out.differing.reserve(fresh.size() - std::min(fresh.size(), runMembers.size()));
  out.kept.reserve(static_cast<std::size_t>(std::max<std::int64_t>(previous.length() - std::ssize(fresh), 0)));
  out.before.assign(fresh.size(), nullptr);
  // Neighbours mostly share a stack: the last one found left alone is not looked up again.
  const LayoutStackKey* alone = nullptr;
  std::size_t next = 0;
  // The walk keeps the stored nodes for the rebuild; each value is read through previous.
  for (const auto& node : previous.stored()) {
    const LayoutLocalPlacementRef then =
        kFramed ? previous.readOf(&node.value) : LayoutLocalPlacementRef(&node.value, {});
    // One three-way comparison a step.
    auto c = std::strong_ordering::greater;
    for (; next < fresh.size(); ++next) {
      c = fresh[next].first <=> node.key;
      if (c >= 0) break;
      addDiffering<kRuns>(out, fresh, next, nullptr, members);
    }
    // A body solved afresh lies in a changed stack, and so did its previous self: a body that
    // changes stacks changes both.
    if (next == fresh.size() || c != 0) {
      const LayoutStackKey& key = then.partition().key;
      if ((alone != nullptr && *alone == key) || !changed.contains(key)) {
        alone = &key;
        out.kept.push_back(&node);
        continue;
      }
      // Every body of a changed stack is solved but a framed run's members. One the scene's runs
      // do not name is listed as differing.
      if (kFramed && framedMembers.holds(node.key)) {
        out.kept.push_back(&node);
        if (kFramedMove && (!kRuns || !members.holds(node.key))) out.differing.emplace_back(node.key);
        continue;
      }
      out.gone.push_back(node.key);
      out.differing.emplace_back(node.key);
      out.certificateChanges.push_back({&node.key, node.value.get(), nullptr});
      continue;
    }
    out.before[next] = &node;
    // A moved body differs in its top or lane, compared before the rest. One that reads alike keeps
    // its stored object where that reads as itself (the frame this solve makes holds none of the
    // bodies it solved); read through a frame, its value is written.
    if (then.readsAs(*fresh[next].second)) {
      if (then.shift().isZero()) {
        fresh[next].second = node.value;
      } else {
        out.written.push_back(next);
      }
    } else {
      addDiffering<kRuns>(out, fresh, next, node.value.get(), members);
    }
    ++next;
  }
  for (; next < fresh.size(); ++next) addDiffering<kRuns>(out, fresh, next, nullptr, members);
  if (kFramed) out.framed = framed;
  return out;
}

// previous's placements with the join written: where few placements differ only those are written
// into previous's map, sharing the rest; past about one a tree level each, the map is built afresh
// from the merged list, taking fresh's entries (a join by lookups, which lists neither the kept
// nodes nor before, comes only with few written).
PlacementMap joinedMap(const PlacementMap& previous, const PlacementJoin& join, Placements& fresh) {
  std::int64_t depth = 1;
  for (std::int64_t n = previous.length(); n > 1; n >>= 1) ++depth;
  const auto written = static_cast<std::int64_t>(join.written.size() + join.gone.size());
  if (written * depth < previous.length()) {
    PlacementMap map = previous;
    for (const LayoutBodyId& id : join.gone) map = map.removed(id);
    Placements differ;
    differ.reserve(join.written.size());
    for (const std::size_t at : join.written) differ.push_back(std::move(fresh[at]));
    return map.updatedAll(std::move(differ));
  }
  // The merged entries read in place: no key is copied before it is stored, and fresh's placements
  // are moved in. A body previous held keeps its node's priority.
  struct Entry {
    const LayoutBodyId* key;
    const LayoutPlacementRef* kept;
    LayoutPlacementRef* fresh;
    const PlacementMap::Node* found;
  };
  std::vector<Entry> merged;
  merged.reserve(join.kept.size() + fresh.size());
  std::size_t f = 0;
  const auto takeFresh = [&] {
    merged.push_back({&fresh[f].first, nullptr, &fresh[f].second, join.before[f]});
    ++f;
  };
  for (const PlacementMap::Node* node : join.kept) {
    while (f < fresh.size() && fresh[f].first < node->key) takeFresh();
    merged.push_back({&node->key, &node->value, nullptr, node});
  }
  while (f < fresh.size()) takeFresh();
  return PlacementMap::ofSortedFound<LayoutPlacementRef>(
      merged, [](const Entry& e) -> const LayoutBodyId& { return *e.key; },
      [](const Entry& e) -> LayoutPlacementRef {
        if (e.fresh != nullptr) return std::move(*e.fresh);
        return *e.kept;
      },
      [](const Entry& e) { return e.found; });
}

// A framed run written after all: each member's placement as read moved by the run's delta, and the
// partition's geometry in semantic order.
void writeFramed(FramedRun& framed, const LayoutLocalPlacements& previous, const LayoutStackPolicy& stackPolicy,
                 SolvedStacks& solved, PartitionGeometry& geometry) {
  PartitionGeometry all;
  all.reserve(framed.bodies.size());
  std::size_t head = 0;
  std::size_t member = 0;
  std::int64_t extent = 0;
  for (const LayoutBody* body : framed.bodies) {
    if (body->start() < framed.frame.from) {
      all.push_back(geometry[head++]);
      continue;
    }
    const LayoutLocalPlacementRef placed =
        previous.readOf(framed.members[member++], body->start() - framed.frame.ticks);
    // Checked when the run was framed.
    LayoutPlacementRef moved =
        movedPlacement(placed.shared(), framed.lane, framed.depth, stackPolicy, solved.block, extent);
    solved.placements.emplace_back(body->id(), std::move(moved));
    all.emplace_back(body, solved.placements.back().second.get());
  }
  geometry = std::move(all);
}

// The interval index of each partition solved, from its fresh geometry: a run the solve left in
// place or moved by one delta is taken from previous's index. A framed run the index cannot take
// as one shift is written after all.
std::vector<std::pair<LayoutPartition, LayoutIntervalIndex>> solvedIndexes(const LayoutPolicy& policy,
                                                                           const LayoutVersion& previous,
                                                                           SolvedStacks& solved) {
  std::vector<std::pair<LayoutPartition, LayoutIntervalIndex>> indexes;
  indexes.reserve(solved.partitions.size());
  for (std::size_t i = 0; i < solved.partitions.size(); ++i) {
    const LayoutPartition& partition = solved.partitions[i].first;
    const LayoutStackPolicy& stackPolicy = *policy.stacks().find(partition.key);
    // A run the solve left in place or moved by one delta (a ripple's later bodies) is taken from
    // previous's index, held as one shift.
    const LayoutIntervalIndex* held = previous.rangeIndexes().find(partition);
    std::optional<LayoutIntervalIndex> index;
    if (solved.framed[i]) {
      // Framed only where previous held the index; the geometry is the head alone.
      const PartitionRun& run = *solved.runs[i];
      index = held->withShiftedRun(solved.geometry[i], run.from, run.count, run.by, stackPolicy);
      if (!index) {
        writeFramed(*solved.framed[i], *solved.previous, stackPolicy, solved, solved.geometry[i]);
        solved.framed[i].reset();
      }
    } else if (held != nullptr && solved.runs[i]) {
      // The run the solve reported moves as one shift; only the head is built.
      const PartitionRun& run = *solved.runs[i];
      const auto& geometry = solved.geometry[i];
      // The bodies solved are those starting before the run.
      PartitionGeometry head;
      head.reserve(geometry.size() - static_cast<std::size_t>(run.count));
      for (const auto& entry : geometry) {
        if (entry.first->start() < run.from + run.by.start) head.push_back(entry);
      }
      // A long head is cheaper joined by rebuiltFrom, which shares what it left alone.
      if (16 * head.size() < geometry.size()) {
        index = held->withShiftedRun(head, run.from, run.count, run.by, stackPolicy);
      }
    }
    if (!index) {
      index = held != nullptr ? held->rebuiltFrom(solved.geometry[i], stackPolicy)
                              : LayoutIntervalIndex(solved.geometry[i], stackPolicy);
    }
    indexes.emplace_back(partition, std::move(*index));
  }
  return indexes;
}

// The members of the framed runs, in the runs they ascend in; the identities are the stored
// placements', which previous keeps. A run whose members ascend (met on the stored map's walk) is
// taken whole; another is split where it descends. moves: whether any frame shifts a lane or top.
LayoutFramedRuns framedRunsOf(const SolvedStacks& solved, bool& moves) {
  LayoutFramedRuns runs;
  moves = false;
  for (const auto& framed : solved.framed) {
    if (!framed) continue;
    runs.add(framed->members, framed->ascending);
    moves = moves || !framed->frame.shift.isZero();
  }
  return runs;
}

// previous's frames after the solve: a partition solved without a frame was written whole, its
// frames dropped; each framed run adds one.
LayoutPlacementFrames solvedFrames(const LayoutPlacementFrames& previous, const SolvedStacks& solved) {
  LayoutPlacementFrames frames = previous;
  if (!frames.isEmpty()) {
    frames = frames.without([&](const LayoutPartition& partition) {
      for (std::size_t i = 0; i < solved.partitions.size(); ++i) {
        if (solved.partitions[i].first == partition) return !solved.framed[i];
      }
      return false;
    });
  }
  for (const auto& framed : solved.framed) {
    if (framed) frames = frames.with(framed->frame);
  }
  return frames;
}

// The levels of a balanced tree of n entries, one at least: what the joins weigh a lookup's path by.
std::int64_t treeDepthOf(std::int64_t n) noexcept {
  return std::max<std::int64_t>(1, std::bit_width(static_cast<std::uint64_t>(n)));
}

// Ascending lists of distinct identities merged into one.
template <class T, class IdOf>
std::vector<T> mergedAscending(std::vector<T> a, std::vector<T> b, IdOf idOf) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  std::ranges::merge(a, b, std::back_inserter(out), std::less<>{}, idOf, idOf);
  return out;
}

// The bodies of previous a join by lookups drops: those the scene names as changed whose stack was
// solved, which the solve neither placed nor kept framed. Every other body of a solved stack lies
// there still (a run's member moves within its stack), so it was placed or framed. The named ones
// placed or framed are passed by a step beside each list; only the others are looked up.
void addGone(PlacementJoin& out, const LayoutLocalPlacements& previous,
             const PersistentLayoutSet<LayoutStackKey>& changed, const Placements& fresh,
             const PersistentLayoutSet<LayoutBodyId>& named, const LayoutFramedRuns& framed,
             std::vector<LayoutBodyId>& gone, std::vector<detail::LayoutCertificateChange>& certificates) {
  LayoutFramedRuns::Finder framedMembers(framed);
  auto placed = fresh.begin();
  for (const LayoutBodyId& id : named) {
    if (framedMembers.holds(id)) continue;
    while (placed != fresh.end() && placed->first < id) ++placed;
    if (placed != fresh.end() && placed->first == id) continue;
    const PlacementMap::Node* node = previous.stored().findNode(id);
    if (node == nullptr || !changed.contains(node->value->partition.key)) continue;
    out.gone.push_back(id);
    gone.push_back(id);
    certificates.push_back({&node->key, node->value.get(), nullptr});
  }
}

// The members of fresh placed and compared by looking each up in previous.
void addLookedUp(PlacementJoin& out, const LayoutLocalPlacements& previous, Placements& fresh,
                 std::span<const LayoutBodyId> runMembers) {
  SearchedMembers members(runMembers);
  const std::vector<const PlacementMap::Node*> nodes =
      previous.stored().findAllSorted(fresh, [](const auto& e) -> const LayoutBodyId& { return e.first; });
  for (std::size_t at = 0; at < fresh.size(); ++at) {
    const PlacementMap::Node* node = nodes[at];
    if (node == nullptr) {
      addDiffering<true>(out, fresh, at, nullptr, members);
      continue;
    }
    const LayoutLocalPlacementRef then = previous.readOf(&node->value);
    if (!then.readsAs(*fresh[at].second)) {
      addDiffering<true>(out, fresh, at, node->value.get(), members);
    } else if (then.shift().isZero()) {
      fresh[at].second = node->value;
    } else {
      out.written.push_back(at);
    }
  }
}

// differing (ascending) with the framed members the scene's runs do not hold merged in, in one pass
// beside both lists: a framed member is neither placed nor gone, so none is listed twice. Where one
// framed run alone holds such members (a ripple's caption cues, which the scene names body by body;
// the stack's elements lie in the scene's runs), that run is merged in alone, each run checked on
// its own; else the runs are read through their heads. Flattened: those members are many.
[[gnu::flatten]] std::vector<LayoutBodyId> withFramedOutsideRuns(std::vector<LayoutBodyId> differing,
                                                                 const LayoutFramedRuns& framed,
                                                                 std::span<const LayoutBodyId> runMembers) {
  std::vector<LayoutBodyId> out;
  out.reserve(differing.size() + framed.size());
  std::size_t outside = 0;
  std::size_t holding = 0;
  for (std::size_t k = 0; k < framed.runCount() && holding < 2; ++k) {
    RunMembers members(runMembers);
    for (const LayoutPlacementRef* m : framed.run(k)) {
      if (members.holds((*m)->id)) continue;
      outside = k;
      ++holding;
      break;
    }
  }
  auto d = differing.begin();
  const auto add = [&](const LayoutBodyId& id) {
    for (; d != differing.end() && !(id < *d); ++d) out.push_back(std::move(*d));
    out.push_back(id);
  };
  RunMembers members(runMembers);
  if (holding < 2) {
    if (holding == 1) {
      for (const LayoutPlacementRef* m : framed.run(outside)) {
        if (!members.holds((*m)->id)) add((*m)->id);
      }
    }
  } else {
    for (LayoutFramedRuns::Cursor m = framed.cursor(); !m.done(); m.next()) {
      if (!members.holds(m.front().id)) add(m.front().id);
    }
  }
  out.insert(out.end(), std::make_move_iterator(d), std::make_move_iterator(differing.end()));
  return out;
}

// The join of fresh into previous by looking up fresh's bodies and the scene's named ones not
// framed, where joinsByLookups finds those few against previous's placements: the same record as
// joinPlacements's walk, but kept and before, which only a rebuild of the map reads. None where so
// many were written or gone that the map is rebuilt (a mass removal; the lookups then cost less
// than the walk they are followed by). Still linear
// in the framed members: they are stepped past beside the named ones, taken into the record, and
// where a frame moves lane or top, listed as differing but the scene's runs' members.
std::optional<PlacementJoin> joinedByLookups(const LayoutLocalPlacements& previous,
                                             const PersistentLayoutSet<LayoutStackKey>& changed, Placements& fresh,
                                             std::span<const LayoutBodyId> runMembers,
                                             const PersistentLayoutSet<LayoutBodyId>& named, LayoutFramedRuns& framed,
                                             bool framedMove) {
  const std::int64_t depth = treeDepthOf(previous.length());
  PlacementJoin out;
  addLookedUp(out, previous, fresh, runMembers);
  std::vector<LayoutBodyId> gone;
  std::vector<detail::LayoutCertificateChange> certificates;
  addGone(out, previous, changed, fresh, named, framed, gone, certificates);
  if (static_cast<std::int64_t>(out.written.size() + out.gone.size()) * depth >= previous.length()) return std::nullopt;
  const auto self = [](const LayoutBodyId& id) -> const LayoutBodyId& { return id; };
  out.differing = mergedAscending(std::move(out.differing), std::move(gone), self);
  out.certificateChanges = mergedAscending(std::move(out.certificateChanges), std::move(certificates),
                                           [](const auto& c) -> const LayoutBodyId& { return *c.body; });
  if (framedMove) {
    out.differing = withFramedOutsideRuns(std::move(out.differing), framed, runMembers);
  }
  out.framed = std::move(framed);
  return out;
}

// Whether a join by lookups pays: fresh's bodies few enough to be written one by one, and they
// with the named ones few against the walk's steps (a lookup's path costs a few steps).
bool joinsByLookups(const LayoutLocalPlacements& previous, const Placements& fresh,
                    const PersistentLayoutSet<LayoutBodyId>& named) {
  const std::int64_t depth = treeDepthOf(previous.length());
  return 2 * std::ssize(fresh) * depth < previous.length() &&
         (std::ssize(fresh) + named.length()) * depth < 8 * previous.length();
}

// The join of the instance its arguments need; with frames one instance takes both, no list of
// run members being one that names none. Where few bodies were placed and few named, by lookups.
PlacementJoin joinedPlacements(const LayoutLocalPlacements& previous,
                               const PersistentLayoutSet<LayoutStackKey>& changed, Placements& fresh,
                               std::span<const LayoutBodyId> runMembers, const PersistentLayoutSet<LayoutBodyId>& named,
                               const SolvedStacks& solved) {
  bool framedMove = false;
  LayoutFramedRuns framed = framedRunsOf(solved, framedMove);
  if (joinsByLookups(previous, fresh, named)) {
    if (std::optional<PlacementJoin> looked =
            joinedByLookups(previous, changed, fresh, runMembers, named, framed, framedMove)) {
      return std::move(*looked);
    }
  }
  if (previous.frames() != nullptr || !framed.empty())
    return framedMove ? joinPlacements<true, true, true>(previous, changed, fresh, runMembers, framed)
                      : joinPlacements<true, true, false>(previous, changed, fresh, runMembers, framed);
  return runMembers.empty() ? joinPlacements<false, false, false>(previous, changed, fresh, runMembers, framed)
                            : joinPlacements<true, false, false>(previous, changed, fresh, runMembers, framed);
}

// The same bodies resting on the same supports (a ripple moves whole runs of a staircase): the
// reverse supports stay as they are; else previous's are joined with fresh's and the framed runs'.
void joinSupports(LayoutVersionDerived& derived, const LayoutVersion& previous,
                  const PersistentLayoutSet<LayoutStackKey>& changed, const Placements& fresh,
                  const PlacementJoin& joined) {
  if (joined.certificateChanges.empty()) {
    derived.laneReverseSupports = previous.laneReverseSupports();
    derived.topReverseSupports = previous.topReverseSupports();
    return;
  }
  detail::LayoutJoinedReverseSupports supports =
      detail::joinedReverseSupports(previous, changed, fresh, joined.certificateChanges, joined.framed);
  derived.laneReverseSupports = std::move(supports.lane);
  derived.topReverseSupports = std::move(supports.top);
}

}  // namespace

LayoutVersion TimelineLayoutSolver::solve(LayoutKernelVersion kernel, LayoutSolveMetrics* metrics,
                                          const LayoutPolicy& policy, const LayoutScene& scene) const {
  LayoutSolveMetrics own;
  LayoutSolveMetrics& counts = metrics != nullptr ? *metrics : own;
  const auto semantic = validated(policy, scene);
  SolvedStacks solved(static_cast<std::size_t>(scene.bodyCount()));
  for (const auto& [key, bodies] : semantic) solveStack(policy, key, bodies, solved, counts);
  return createLayoutVersionInternal(
      PersistentLayoutMap<LayoutStackKey, LayoutDomainTree>{}.updatedAll(std::move(solved.trees)), std::move(kernel),
      PersistentLayoutMap<LayoutPartition, LayoutPartitionBodies>{}.updatedAll(std::move(solved.partitions)),
      PlacementMap{}.updatedAll(std::move(solved.placements)), policy, scene);
}

LayoutVersion TimelineLayoutSolver::solveChangedStacks(LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                                       const LayoutVersion& previous, const LayoutScene& scene,
                                                       std::optional<std::vector<LayoutBodyId>>* differing) const {
  const auto& changed = scene.changedStacks();
  if (!policy.isLocalSuccessorOf(previous.policy()) || !scene.isDirectSuccessorOf(previous.scene())) {
    return solve(std::move(kernel), nullptr, policy, scene);
  }
  // A stack the delta left alone keeps its order object and every body of it, and passed these
  // checks when previous was solved; only the changed stacks are checked and solved again. Even
  // with every stack solved, previous still lends the placements and reverse supports that stay.
  LayoutSolveMetrics counts;
  std::int64_t solving = 0;
  for (const auto& node : scene.orders()) {
    if (changed.contains(node.key)) solving += node.value.order.length();
  }
  SolvedStacks solved(static_cast<std::size_t>(solving));
  solved.keepsGeometry = true;
  solved.viewed = &scene;
  solved.previous = previous.allLocalPlacements();
  solved.previousScene = &previous.scene();
  solved.previousIndexes = &previous.rangeIndexes();
  std::int64_t ordered = 0;
  // A run moved by one delta pays where it holds most of its stack (its index then taken as one
  // shift); where few bodies changed, or a quarter or more of the changed stacks' stayed (an edit
  // mid-timeline), solving costs less than pairing the stack with its previous self.
  const std::int64_t changedBodies = scene.changedBodies().length();
  const bool seekRuns = changedBodies >= static_cast<std::int64_t>(kLeastRun) && 4 * changedBodies >= 3 * solving;
  // Two changed stacks (a ripple's two sides) have their bodies found in one walk.
  std::vector<const LayoutStackOrder*> changedOrders;
  for (const auto& node : scene.orders()) {
    if (changed.contains(node.key)) changedOrders.push_back(&node.value);
  }
  std::pair<std::vector<const LayoutBody*>, std::vector<const LayoutBody*>> pair;
  if (changedOrders.size() == 2) pair = foundPairOf(scene, changedOrders[0]->order, changedOrders[1]->order);
  std::size_t changedAt = 0;
  for (const auto& node : scene.orders()) {
    ordered += node.value.order.length();
    if (!changed.contains(node.key)) continue;
    std::vector<const LayoutBody*>* found = nullptr;
    if (changedOrders.size() == 2) found = changedAt++ == 0 ? &pair.first : &pair.second;
    const std::vector<const LayoutBody*> stack = validatedStack(policy, scene, node.key, node.value.order, found);
    const auto before = seekRuns ? previousStack(previous.scene(), scene, node.key, stack) : std::nullopt;
    solveStack(policy, node.key, stack, solved, counts, before ? &*before : nullptr);
  }
  // Bodies are distinct across stacks (each lies in its own stack), so the lengths add up to the
  // bodies ordered; the full check names the ones missing.
  if (ordered < scene.bodyCount()) (void)validated(policy, scene);
  for (const auto& key : changed) {
    if (!scene.orders().containsKey(key) && policy.stacks().containsKey(key))
      solveStack(policy, key, {}, solved, counts);
  }
  // Built before the placements are joined, which may drop fresh objects for equal old ones.
  std::vector<std::pair<LayoutPartition, LayoutIntervalIndex>> indexes = solvedIndexes(policy, previous, solved);
  solved.geometry.clear();
  LayoutPlacementFrames frames = solvedFrames(previous.placementFrames(), solved);
  // Each stack's placements mostly ascend by identity already: a merge of their runs.
  const auto byId = [](const auto& a, const auto& b) { return a.first < b.first; };
  detail::sortAscendingRuns(solved.placements.begin(), solved.placements.end(), byId);
  LayoutVersionDerived derived;
  derived.rangeIndexes = previous.rangeIndexes().updatedAll(std::move(indexes));
  const std::span<const LayoutBodyId> members = scene.changedBodies().members();
  const LayoutLocalPlacements before = previous.allLocalPlacements();
  PlacementJoin joined =
      joinedPlacements(before, changed, solved.placements, members, scene.changedBodies().named(), solved);
  // Joined before the map takes fresh's entries.
  joinSupports(derived, previous, changed, solved.placements, joined);
  // Joined into the stored map, whose nodes the join kept.
  PlacementMap placementMap = joinedMap(previous.storedLocalPlacements(), joined, solved.placements);
  if (differing != nullptr) *differing = std::move(joined.differing);
  const bool folds = frames.length() > LayoutPlacementFrames::kMostFrames;
  LayoutVersion version =
      createLayoutVersionInternal(previous.domainTrees().updatedAll(std::move(solved.trees)), std::move(kernel),
                                  previous.partitionBodies().updatedAll(std::move(solved.partitions)),
                                  std::move(placementMap), policy, scene, std::move(derived), std::move(frames));
  // Past the bound the frames are folded into the map: each read stays a few steps, and the fold
  // (a read of every placement, one map build) costs no more than the solve of a fresh build.
  return folds ? foldedPlacementsInternal(version) : version;
}

}  // namespace velmor::timeline::layout
