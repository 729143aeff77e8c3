/*
 * Decides where dragged connected bodies, the ghosts, go in the layer order of their stacks. For
 * each stack it finds the bodies that the ghosts overlap in time, ranks these incumbents as inner
 * or outer from depth, existing order and media class, and looks for an order that meets those
 * relations. One state object lives for a single call and is filled in a fixed sequence: versions,
 * staged scene, ghosts, then passive translations, as later steps rely on the earlier checks. A
 * group that cannot be placed ends in a preview mode or an exception.
 */
#include <velmor_timeline/layout/layout_target.hpp>

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_order_algebra.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout {

std::string toString(LayoutPreviewMode mode) {
  switch (mode) {
    case LayoutPreviewMode::invalid:
      return "LayoutPreviewMode.invalid";
    case LayoutPreviewMode::connected:
      return "LayoutPreviewMode.connected";
    case LayoutPreviewMode::primaryInsert:
      return "LayoutPreviewMode.primaryInsert";
    case LayoutPreviewMode::primaryOverwrite:
      return "LayoutPreviewMode.primaryOverwrite";
    case LayoutPreviewMode::primaryReplace:
      return "LayoutPreviewMode.primaryReplace";
    case LayoutPreviewMode::blockedByMediaPrecedence:
      return "LayoutPreviewMode.blockedByMediaPrecedence";
  }
  // Reached for a value that no case names, such as one cast from an integer.
  return "LayoutPreviewMode.invalid";
}

// The visitor compiles only while each alternative of the action has a stack field. The reference
// points into action and must not outlive it.
const LayoutStackKey& stackOf(const LayoutGroupOrderAction& action) noexcept {
  return std::visit([](const auto& a) -> const LayoutStackKey& { return a.stack; }, action);
}

const LayoutStackOrder& orderOf(const LayoutGroupOrderAction& action) noexcept {
  return std::visit([](const auto& a) -> const LayoutStackOrder& { return a.order; }, action);
}

namespace {

// How an incumbent stands to a ghost it meets. An inner one must rank before the ghost, nearer the
// primary boundary, and an outer one after it. A blocked one is never recorded, because
// meetIncumbents returns a mode first.
enum class Relation : std::uint8_t { inner, outer, blocked };

// A body that stays out of the group but overlaps at least one ghost. requestedDepth is the
// smallest depth asked for by the ghosts that met it, and relation goes with that depth. The
// forced flags come from differing media classes in a below stack, and settleIncumbentFlags lets
// them overrule relation.
struct Incumbent {
  std::int64_t requestedDepth;
  Relation relation;
  std::vector<LayoutBodyId> members;
  bool forcedInner = false;
  bool forcedOuter = false;

  void addMember(const LayoutBodyId& id) {
    if (std::find(members.begin(), members.end(), id) == members.end()) members.push_back(id);
  }
};

// Insertion-ordered incumbents of one stack.
struct Incumbents {
  std::vector<LayoutBodyId> order;
  std::unordered_map<LayoutBodyId, Incumbent> byId;

  // For a known id the depth and relation passed in are ignored, so recordIncumbents has to merge
  // later ghosts itself. order keeps the sequence of first sight, which the hash map would lose.
  Incumbent& obtain(const LayoutBodyId& id, std::int64_t depth, Relation relation) {
    auto [it, fresh] = byId.try_emplace(id, Incumbent{depth, relation, {}});
    if (fresh) order.push_back(id);
    return it->second;
  }
  [[nodiscard]] bool empty() const noexcept { return order.empty(); }
};

using Sequence = LayoutOrderSequence;

// Of bodies or bodies as read.
template <class A, class B>
bool overlaps(const A& a, const B& b) {
  // Spans are half-open: 0 to 10 and 10 to 20 touch without overlapping.
  return a.start() < b.end() && b.start() < a.end();
}

// Depth grows away from the primary boundary on both sides, so later code can compare depths
// without asking for the side. With the boundary at 100, a top of 60 above gives 40 and a top of
// 130 below gives 30.
std::int64_t depthOf(const LayoutStackPolicy& policy, std::int64_t top) {
  if (policy.isAbove()) {
    return checked::sub_or_throw(policy.primaryBoundary(), top, LayoutOverflow{"above requested depth"});
  }
  return checked::sub_or_throw(top, policy.primaryBoundary(), LayoutOverflow{"below requested depth"});
}

// Whether every incumbent precedes each of its members exactly when it is inner, in sequence.
bool satisfiesIn(const Sequence& sequence, const Incumbents& incumbents) {
  std::unordered_map<LayoutBodyId, std::int64_t> ranks;
  const auto rank = [&](const LayoutBodyId& id) {
    auto [it, fresh] = ranks.try_emplace(id, 0);
    if (fresh) it->second = sequence.rankOf(id);
    return it->second;
  };
  for (const LayoutBodyId& id : incumbents.order) {
    const Incumbent& incumbent = incumbents.byId.at(id);
    for (const LayoutBodyId& member : incumbent.members) {
      // Comparing two booleans covers both relations. The sequence [X, M] satisfies X as inner to
      // M and fails X as outer.
      if ((rank(id) < rank(member)) != (incumbent.relation == Relation::inner)) return false;
    }
  }
  return true;
}

// Turns a slot into a boundary. Slots are counted as if the body at rank m were gone, while the
// neighbours are read from the full sequence, so indexes from m onwards are raised by one. In [A,
// B, C, D] with m = 1, slot 1 lies between A and C, where B now stands, and slot 2 between C and
// D. A negative m means that nothing is left out.
LayoutOrderBoundary boundaryAt(const Sequence& sequence, std::int64_t m, std::int64_t slot) {
  const std::int64_t length = sequence.length() - (m >= 0 ? 1 : 0);
  if (slot < 1) return LayoutOrderBoundary::begin();
  if (slot >= length) return LayoutOrderBoundary::end();
  const std::int64_t left = m >= 0 && slot - 1 >= m ? slot : slot - 1;
  const std::int64_t right = m >= 0 && slot >= m ? slot + 1 : slot;
  return LayoutOrderBoundary::between(sequence[left], sequence[right]);
}

// Finds the gap for one body that follows all inner incumbents and precedes all outer ones, and
// throws if they leave none.
LayoutOrderBoundary boundaryForRelations(const Sequence& sequence, std::int64_t m,
                                         const std::vector<LayoutBodyId>& inner,
                                         const std::vector<LayoutBodyId>& outer) {
  // Ranks past m drop by one, which matches the slot numbering that boundaryAt expects.
  const auto position = [&](const LayoutBodyId& id) {
    const std::int64_t r = sequence.rankOf(id);
    return m >= 0 && r > m ? r - 1 : r;
  };
  std::int64_t lo = -1;
  for (const LayoutBodyId& id : inner) lo = std::max(lo, position(id));
  std::int64_t hi = sequence.length() - (m >= 0 ? 1 : 0);
  for (const LayoutBodyId& id : outer) hi = std::min(hi, position(id));
  // The body goes right after the last inner incumbent, or, with none, right before the first
  // outer one. In [A, M, B, C] with M moving, A inner and C outer give lo = 0 and hi = 2, so slot
  // 1 is taken, between A and B.
  if (lo < hi) return boundaryAt(sequence, m, lo >= 0 ? lo + 1 : hi);
  throw LayoutPolicyViolation("requested geometry does not denote one exact insertion boundary", {});
}

// The rank at which a boundary lets a body not yet in the sequence in.
std::int64_t insertionRank(const Sequence& sequence, const LayoutOrderBoundary& boundary) {
  switch (boundary.kind()) {
    case LayoutBoundaryKind::begin:
      return 0;
    case LayoutBoundaryKind::end:
      return sequence.length();
    case LayoutBoundaryKind::between:
      return sequence.rankOf(*boundary.after());
  }
  return 0;
}

// Disjoint sets over member indexes. join links whole sets through their roots, so a chain of
// shared traits ends up as one part.
struct UnionFind {
  std::vector<std::size_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), std::size_t{0}); }
  std::size_t find(std::size_t i) {
    while (parent[i] != i) {
      // Pointing each visited node at its grandparent shortens the path for later lookups without
      // changing the root.
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
};

// The group's parts that move independently: members of one source, of one interaction root or
// meeting one incumbent stay together. In order of their first member's rank.
std::vector<std::vector<LayoutBodyId>> independentParts(
    const std::vector<LayoutBodyId>& members, const std::unordered_map<LayoutBodyId, LayoutBodyId>& interactionRoots,
    const LayoutStackOrder& order, const Incumbents& incumbents) {
  UnionFind parts(members.size());
  std::unordered_map<LayoutBodyId, std::size_t> indexOf;
  std::unordered_map<std::int64_t, std::size_t> bySource;
  std::unordered_map<LayoutBodyId, std::size_t> byRoot;
  for (std::size_t i = 0; i < members.size(); ++i) {
    indexOf.emplace(members[i], i);
    // A second member with the same source finds the first one's index here and is joined to it;
    // interaction roots work the same way below.
    if (auto [it, fresh] = bySource.try_emplace(members[i].source().packedKey(), i); !fresh) parts.join(i, it->second);
    if (const auto root = interactionRoots.find(members[i]); root != interactionRoots.end()) {
      if (auto [it, fresh] = byRoot.try_emplace(root->second, i); !fresh) parts.join(i, it->second);
    }
  }
  for (const LayoutBodyId& id : incumbents.order) {
    const auto& met = incumbents.byId.at(id).members;
    // Linking each member to the first is enough, as joins are transitive: if A and B share a
    // source and B and C meet one incumbent, all three move together. indexOf.at needs those
    // members in the list, which holds because placeGhost adds a ghost before meeting its
    // incumbents.
    for (std::size_t k = 1; k < met.size(); ++k) parts.join(indexOf.at(met[k]), indexOf.at(met[0]));
  }
  std::vector<std::vector<LayoutBodyId>> groups;
  std::unordered_map<std::size_t, std::size_t> groupOf;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto [it, fresh] = groupOf.try_emplace(parts.find(i), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(members[i]);
  }
  // Members arrive in ghost order, so the parts are sorted here to be moved from the lowest rank
  // up. front() is a part's first ghost, not necessarily its lowest-ranked one.
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    return order.order.rankOf(a.front()) < order.order.rankOf(b.front());
  });
  return groups;
}

// The incumbents as the part's members alone meet them.
Incumbents restrictedTo(const Incumbents& incumbents, const std::unordered_set<LayoutBodyId>& inPart) {
  Incumbents restricted;
  for (const LayoutBodyId& id : incumbents.order) {
    const Incumbent& incumbent = incumbents.byId.at(id);
    for (const LayoutBodyId& m : incumbent.members) {
      // An incumbent that meets nobody in the part is left out. The forced flags are not copied,
      // since settleIncumbentFlags has already worked them into relation.
      if (inPart.contains(m)) restricted.obtain(id, incumbent.requestedDepth, incumbent.relation).addMember(m);
    }
  }
  return restricted;
}

// The ranks in w of the outer incumbents that precede a member and the inner ones that follow one.
void collectMisplaced(const Incumbents& restricted, const Sequence& w, std::vector<std::int64_t>& misplacedOuter,
                      std::vector<std::int64_t>& misplacedInner) {
  for (const LayoutBodyId& id : restricted.order) {
    const Incumbent& incumbent = restricted.byId.at(id);
    const std::int64_t rank = w.rankOf(id);
    for (const LayoutBodyId& m : incumbent.members) {
      const std::int64_t memberRank = w.rankOf(m);
      // One wrongly placed member is enough, and the break keeps an incumbent's rank from being
      // listed twice.
      if (incumbent.relation == Relation::outer && rank < memberRank) {
        misplacedOuter.push_back(rank);
        break;
      }
      if (incumbent.relation == Relation::inner && rank > memberRank) {
        misplacedInner.push_back(rank);
        break;
      }
    }
  }
}

// Where the part moves to: before the first misplaced outer incumbent, else after the last
// misplaced inner one, skipping the part's own bodies.
LayoutOrderBoundary partBoundary(const Sequence& w, const std::unordered_set<LayoutBodyId>& inPart,
                                 const std::vector<std::int64_t>& misplacedOuter,
                                 const std::vector<std::int64_t>& misplacedInner) {
  // At least one list must be non-empty, which the caller ensures. In [A, P, X, Q] with part P and
  // Q and X misplaced as outer, j is 2; the scan skips P and stops at A, so the part goes between
  // A and X.
  if (!misplacedOuter.empty()) {
    const std::int64_t j = *std::min_element(misplacedOuter.begin(), misplacedOuter.end());
    std::int64_t p = j - 1;
    while (p >= 0 && inPart.contains(w[p])) --p;
    return p < 0 ? LayoutOrderBoundary::begin() : LayoutOrderBoundary::between(w[p], w[j]);
  }
  // The mirror case: the largest rank is used, so the part clears all misplaced inner incumbents
  // at once. In [P, X, Q, B] with X inner, the scan skips Q and the part goes between X and B.
  const std::int64_t j = *std::max_element(misplacedInner.begin(), misplacedInner.end());
  std::int64_t p = j + 1;
  while (p < w.length() && inPart.contains(w[p])) ++p;
  return p >= w.length() ? LayoutOrderBoundary::end() : LayoutOrderBoundary::between(w[j], w[p]);
}

// Moves the independent parts of a group one after another; absent when a part cannot move alone.
std::optional<LayoutStackOrder> resolveIndependentComponentGroups(
    std::vector<LayoutGroupOrderAction>& actions, const std::vector<LayoutBodyId>& members,
    const std::unordered_map<LayoutBodyId, LayoutBodyId>& interactionRoots, const LayoutStackOrder& order,
    const Incumbents& incumbents, const LayoutStackKey& stack) {
  // A lone member has no parts to separate; resolveSingleMember deals with it.
  if (members.size() < 2) return std::nullopt;
  LayoutStackOrder working = order;
  std::vector<LayoutGroupOrderAction> moves;
  for (const std::vector<LayoutBodyId>& part : independentParts(members, interactionRoots, order, incumbents)) {
    const std::unordered_set<LayoutBodyId> inPart(part.begin(), part.end());
    const Incumbents restricted = restrictedTo(incumbents, inPart);
    // w is bound anew for each part, so a part sees the moves of those before it. It is not read
    // again once working has been replaced.
    const Sequence& w = working.order;
    std::vector<std::int64_t> misplacedOuter;
    std::vector<std::int64_t> misplacedInner;
    collectMisplaced(restricted, w, misplacedOuter, misplacedInner);
    // A part that would have to go both inward and outward has no single move. Leaving here keeps
    // actions untouched, because the moves are appended only after the last part.
    if (!misplacedOuter.empty() && !misplacedInner.empty()) return std::nullopt;
    if (misplacedOuter.empty() && misplacedInner.empty()) continue;
    const LayoutOrderBoundary boundary = partBoundary(w, inPart, misplacedOuter, misplacedInner);
    LayoutStackOrder moved = kLayoutOrderAlgebra.moveAttachmentGroup(boundary, part, working);
    // Passing the misplaced incumbents may carry the part across others that stood correctly, so
    // its relations are tested again on the moved order.
    if (!satisfiesIn(moved.order, restricted)) return std::nullopt;
    moves.emplace_back(LayoutGroupSparseMove{stack, part, boundary, moved});
    working = std::move(moved);
  }
  actions.insert(actions.end(), moves.begin(), moves.end());
  // If no part was misplaced this equals the order passed in, which the caller reports as
  // unchanged.
  return working;
}

// Ranks in one sequence, each looked up once.
class RankCache {
 public:
  // Only a reference is kept, so the sequence must outlive the cache and must not change while it
  // is in use.
  explicit RankCache(const Sequence& sequence) : sequence_(sequence) {}
  std::int64_t operator()(const LayoutBodyId& id) {
    auto [it, fresh] = ranks_.try_emplace(id, 0);
    if (fresh) it->second = sequence_.rankOf(id);
    return it->second;
  }

 private:
  const Sequence& sequence_;
  std::unordered_map<LayoutBodyId, std::int64_t> ranks_;
};

std::vector<LayoutBodyId> withRelation(const Incumbents& incumbents, Relation relation) {
  std::vector<LayoutBodyId> out;
  for (const LayoutBodyId& id : incumbents.order) {
    if (incumbents.byId.at(id).relation == relation) out.push_back(id);
  }
  return out;
}

// A group of one member moves to the one boundary its incumbents' relations leave.
std::optional<LayoutStackOrder> resolveSingleMember(std::vector<LayoutGroupOrderAction>& actions, const LayoutBodyId& m,
                                                    const LayoutStackOrder& current, const Incumbents& incumbents,
                                                    const LayoutStackKey& stack, RankCache& rankOf) {
  const Sequence& d = current.order;
  const std::int64_t j = rankOf(m);
  // With no incumbents the member keeps its place: slot j, counted without the member, is the very
  // gap it stands in. For a member not yet in the stack j is negative, and the slot falls to the
  // beginning.
  const LayoutOrderBoundary boundary = incumbents.empty()
                                           ? boundaryAt(d, j, j)
                                           : boundaryForRelations(d, j, withRelation(incumbents, Relation::inner),
                                                                  withRelation(incumbents, Relation::outer));
  // moveSparse is for a member already in the stack; a newcomer is inserted instead.
  LayoutStackOrder order = j < 0 ? LayoutStackOrder{stack, d.inserted(insertionRank(d, boundary), {m}), nullptr}
                                 : kLayoutOrderAlgebra.moveSparse(boundary, {m}, current);
  // A move that changes nothing must not leave an action behind.
  if (order.order.isIdenticalTo(d)) return std::nullopt;
  actions.emplace_back(LayoutGroupSparseMove{stack, {m}, boundary, order});
  return order;
}

// Inner incumbents ranked after a member they meet, outer ones ranked before one.
void collectMisordered(const Incumbents& incumbents, RankCache& rankOf, std::vector<LayoutBodyId>& lateInner,
                       std::vector<LayoutBodyId>& earlyOuter) {
  for (const LayoutBodyId& id : incumbents.order) {
    const Incumbent& incumbent = incumbents.byId.at(id);
    for (const LayoutBodyId& m : incumbent.members) {
      // The inner test is met when the incumbent ranks after one of its members. The incumbent is
      // listed once, however many members it is on the wrong side of.
      if (incumbent.relation == Relation::inner && rankOf(id) > rankOf(m)) {
        lateInner.push_back(id);
        break;
      }
      if (incumbent.relation == Relation::outer && rankOf(id) < rankOf(m)) {
        earlyOuter.push_back(id);
        break;
      }
    }
  }
}

// One common slot for the whole group, counted on positions with the group removed.
LayoutOrderBoundary commonSlotBoundary(const Sequence& d, const std::vector<LayoutBodyId>& members,
                                       const Incumbents& incumbents, RankCache& rankOf) {
  std::vector<std::int64_t> memberRanks;
  for (const LayoutBodyId& m : members) {
    // Members not yet in the stack have a negative rank and take up no position, so they are left
    // out of the counts.
    if (const std::int64_t r = rankOf(m); r >= 0) memberRanks.push_back(r);
  }
  std::sort(memberRanks.begin(), memberRanks.end());
  const auto countBefore = [&](std::int64_t r) {
    // Counts members ranked before r. Subtracting this from a rank gives the position with the
    // group removed: in [A, M, B, N, C] with M and N moving, C goes from 4 to 2.
    return static_cast<std::int64_t>(std::lower_bound(memberRanks.begin(), memberRanks.end(), r) - memberRanks.begin());
  };
  const auto remainingAt = [&](std::int64_t i) {
    // Finds the i-th body that is not a member by binary search, without building the reduced
    // sequence. It lies between ranks i and i + n, as at most n members precede it. In [A, M, B,
    // N, C] with M and N as members, i = 1 searches ranks 1 to 3 and ends at rank 2, which is B.
    const auto n = static_cast<std::int64_t>(memberRanks.size());
    std::int64_t lo = i;
    std::int64_t hi = i + n;
    while (lo < hi) {
      const std::int64_t p = lo + (hi - lo) / 2;
      const auto notAbove =
          static_cast<std::int64_t>(std::upper_bound(memberRanks.begin(), memberRanks.end(), p) - memberRanks.begin());
      if (p - notAbove >= i) {
        hi = p;
      } else {
        lo = p + 1;
      }
    }
    return d[lo];
  };
  const std::int64_t remaining = d.length() - static_cast<std::int64_t>(memberRanks.size());
  std::int64_t lo = -1;
  std::int64_t hi = remaining;
  bool anyInner = false;
  for (const LayoutBodyId& id : incumbents.order) {
    const std::int64_t position = rankOf(id) - countBefore(rankOf(id));
    if (incumbents.byId.at(id).relation == Relation::inner) {
      anyInner = true;
      lo = std::max(lo, position);
    } else {
      hi = std::min(hi, position);
    }
  }
  // Some inner incumbent stands at or beyond the first outer one, so no single slot satisfies
  // both.
  if (lo >= hi)
    throw LayoutPolicyViolation("group target has no common gap or valid directional refill", incumbents.order);
  // The group settles right behind the last inner incumbent, or right before the first outer one
  // if there is no inner. In the reduced order [A, B, C], B as inner gives slot 2, between B and
  // C.
  const std::int64_t slot = anyInner ? lo + 1 : hi;
  return slot == 0           ? LayoutOrderBoundary::begin()
         : slot == remaining ? LayoutOrderBoundary::end()
                             : LayoutOrderBoundary::between(remainingAt(slot - 1), remainingAt(slot));
}

// The stack's new order, or absent when it keeps its order; appends the actions it takes.
std::optional<LayoutStackOrder> resolveStackOrder(std::vector<LayoutGroupOrderAction>& actions,
                                                  const std::vector<LayoutBodyId>& members,
                                                  const std::unordered_map<LayoutBodyId, LayoutBodyId>& roots,
                                                  const LayoutStackOrder& current, const Incumbents& incumbents,
                                                  const LayoutStackKey& stack) {
  const Sequence& d = current.order;
  const bool anyDerived = std::any_of(members.begin(), members.end(), [](const auto& m) { return !m.isElement(); });
  // Groups with derived bodies first try to move part by part. An absent answer falls through to
  // the treatment as one group, while an unchanged order ends the work here.
  if (anyDerived) {
    if (auto order = resolveIndependentComponentGroups(actions, members, roots, current, incumbents, stack)) {
      if (order->order.isIdenticalTo(d)) return std::nullopt;
      return order;
    }
  }
  RankCache rankOf(d);
  if (members.size() == 1) return resolveSingleMember(actions, members.front(), current, incumbents, stack, rankOf);

  std::vector<LayoutBodyId> lateInner;
  std::vector<LayoutBodyId> earlyOuter;
  collectMisordered(incumbents, rankOf, lateInner, earlyOuter);
  // All relations hold already, so the stack keeps its order and no action is recorded.
  if (lateInner.empty() && earlyOuter.empty()) return std::nullopt;
  // True when exactly one list has entries, so the group has to shift in a single direction. With
  // entries in both, the common slot is tried directly.
  if (lateInner.empty() != earlyOuter.empty()) {
    // Outer incumbents that rank too early mean the group stands too far out and has to go inward.
    const bool inward = !earlyOuter.empty();
    LayoutStackOrder refilled =
        kLayoutOrderAlgebra.refillGroup(inward ? LayoutMoveDirection::inward : LayoutMoveDirection::outward,
                                        inward ? earlyOuter : lateInner, members, current);
    // refillGroup is told only about the misordered incumbents, so the result is tested against
    // all of them. If it fails, no action is recorded and the common slot is tried.
    if (satisfiesIn(refilled.order, incumbents)) {
      actions.emplace_back(LayoutGroupSlotRefill{stack, refilled});
      return refilled;
    }
  }

  const LayoutOrderBoundary boundary = commonSlotBoundary(d, members, incumbents, rankOf);
  LayoutStackOrder order = kLayoutOrderAlgebra.moveSparse(boundary, members, current);
  // moveSparse is given only the boundary and the members, so the relations are confirmed before
  // the action is recorded.
  if (!satisfiesIn(order.order, incumbents)) {
    throw LayoutPolicyViolation("group boundary failed its sparse constraints", members);
  }
  actions.emplace_back(LayoutGroupSparseMove{stack, members, boundary, order});
  return order;
}

const LayoutStackOrder* orderIn(const LayoutScene& scene, const LayoutStackKey& key) {
  return scene.orders().find(key);
}

// Only builds the error; callers have to throw it.
LayoutStructuralError structural(const char* message) { return LayoutStructuralError(message); }

// What resolving one connected group builds up, step by step.
struct ConnectedGroupState {
  // The inputs are held by reference, so the state must not outlive the call that supplied them.
  const LayoutVersion& baseLayout;
  const std::optional<TimelineLayoutComponents>& components;
  const LayoutVersion& interactionLayout;
  const std::vector<LayoutGhost>& ghosts;
  const LayoutPolicy& policy;
  const LayoutGroupTargetOptions& options;
  const LayoutScene& baseScene;
  // Set when the options bring staged components or a staged projection; from then on currentScene
  // answers with it instead of the base.
  std::optional<LayoutScene> staged = {};
  std::optional<LayoutVersion> previousLayout = {};
  std::unordered_set<LayoutBodyId> ghostIds = {};
  // Stacks in order of their first ghost, and the ghosts' indexes by stack.
  std::vector<LayoutStackKey> stackOrder = {};
  std::unordered_map<LayoutStackKey, std::vector<std::size_t>> ghostsByStack = {};
  std::unordered_map<std::int64_t, std::unordered_set<LayoutBodyId>> componentSets = {};
  std::unordered_map<LayoutBodyId, LayoutBodyId> proxies = {};
  std::unordered_map<LayoutBodyId, LayoutBodyId> interactionRoots = {};
  // The passive translations, ascending: a ripple passes hundreds, looked up by few.
  std::vector<LayoutBodyId> passive = {};
  // The passive translations of each partition where they now stand (bodies of the staged scene),
  // in (start, id) order, with their longest duration.
  struct PassiveRun {
    std::vector<LayoutSceneBodyRef> bodies;
    // Tells bodiesMeeting how far before a span a translated body can start and still reach into
    // it.
    std::int64_t maxDuration = 0;
  };
  std::unordered_map<LayoutPartition, PassiveRun> passiveRuns = {};
  // For a large group, the base indexes with the passive translations entered.
  std::unordered_map<LayoutPartition, LayoutIntervalIndex> indexes = {};
  std::vector<LayoutStackOrder> resolved = {};
  std::vector<LayoutGroupOrderAction> actions = {};
  // The list keeps the order of discovery for the result, and the set beside it prevents
  // duplicates.
  std::vector<LayoutBodyId> componentRoots = {};
  std::unordered_set<LayoutBodyId> componentRootSet = {};

  [[nodiscard]] const std::optional<TimelineLayoutComponents>& stagedComponents() const noexcept {
    return options.stagedComponents;
  }
  [[nodiscard]] const std::optional<TimelineLayoutSceneProjection>& stagedProjection() const noexcept {
    return options.stagedProjection;
  }
  [[nodiscard]] const LayoutScene& currentScene() const noexcept { return staged ? *staged : baseScene; }
  // Returns a reference to one of the two original optionals, never a copy, because componentSet
  // tells them apart by address.
  [[nodiscard]] const std::optional<TimelineLayoutComponents>& ownComponents() const noexcept {
    return stagedComponents() ? stagedComponents() : components;
  }

  // The component bodies of owner in source, gathered once per source and owner.
  const std::unordered_set<LayoutBodyId>* componentSet(const std::optional<TimelineLayoutComponents>& source,
                                                       ElementHandle owner) {
    if (!source) return nullptr;
    // The lowest bit records which source was asked, so the two answers for one owner stay apart:
    // a packed key of 5 becomes 10 for the base components and 11 for the staged ones.
    const std::int64_t key = (owner.packedKey() << 1) | (&source == &stagedComponents() ? 1 : 0);
    auto [it, fresh] = componentSets.try_emplace(key);
    if (fresh) {
      const auto& bodies = source->componentBodies(LayoutBodyId::element(owner));
      it->second.insert(bodies.begin(), bodies.end());
    }
    return &it->second;
  }
  // Relies on passive being in ascending order, which takePassiveTranslations provides.
  [[nodiscard]] bool isPassive(const LayoutBodyId& id) const { return std::ranges::binary_search(passive, id); }
  // A group holds a few ghosts mostly, compared faster than hashed.
  [[nodiscard]] bool isGhost(const LayoutBodyId& id) const {
    // ghostIds is filled by takeGroupGhosts, so large groups get right answers only after that
    // step has run.
    if (ghosts.size() > 8) return ghostIds.contains(id);
    return std::ranges::any_of(ghosts, [&](const LayoutGhost& g) { return g.id == id; });
  }
  bool inComponent(const std::optional<TimelineLayoutComponents>& source, const LayoutBodyId& id) {
    const auto* set = componentSet(source, id.source());
    return set != nullptr && set->contains(id);
  }
  void setResolved(LayoutStackOrder order) {
    // Keeps one order per stack. A stack that the group resolves thereby replaces the staged order
    // entered for it earlier.
    for (LayoutStackOrder& o : resolved) {
      if (o.key == order.key) {
        o = std::move(order);
        return;
      }
    }
    resolved.push_back(std::move(order));
  }
};

// The stack one group resolves, with the incumbents its ghosts meet there.
struct GroupStackPass {
  // d is a copy of the stack's order before the group moves, and ranksInD caches ranks in that
  // copy. members follows the ghosts in the order they are placed.
  const LayoutStackKey& key;
  const LayoutStackPolicy& policy;
  bool below;
  LayoutStackOrder d;
  std::unordered_map<LayoutBodyId, std::int64_t> ranksInD = {};
  Incumbents incumbents = {};
  std::vector<LayoutBodyId> members = {};

  std::int64_t rankInD(const LayoutBodyId& id) {
    auto [it, fresh] = ranksInD.try_emplace(id, 0);
    if (fresh) it->second = d.order.rankOf(id);
    return it->second;
  }
};

// One ghost within its stack: where the interaction shows it and the depth it asks for.
struct GroupGhostPass {
  // proxy is the body that stands for the ghost in the interaction layout, which is the ghost
  // itself unless the options name another. proxyRank is negative when the proxy is not in that
  // layout's order.
  const LayoutGhost& g;
  const LayoutVersion& interaction;
  const Sequence& interactionOrder;
  bool audio;
  LayoutBodyId proxy;
  std::int64_t proxyRank;
  std::int64_t requested;
};

void checkGroupVersions(const ConnectedGroupState& s) {
  if (!s.policy.isIdenticalTo(s.baseLayout.policy()) || !s.policy.isIdenticalTo(s.interactionLayout.policy()) ||
      s.baseLayout.kernel() != s.interactionLayout.kernel()) {
    throw structural("group target versions and policy must match");
  }
  // Components are optional, but when given they must describe this very base, since
  // takeGroupGhosts decides from them who owns a derived ghost.
  if (s.components && (s.components->version() != s.baseLayout.kernel() ||
                       !s.components->solvedScene().isIdenticalTo(s.baseLayout.scene()))) {
    throw structural("group component root must own the exact base");
  }
}

void stageGroupScene(ConnectedGroupState& s) {
  const auto& stagedComponents = s.stagedComponents();
  const auto& stagedProjection = s.stagedProjection();
  // The order of the conditions matters: the projection is dereferenced only once it is known to
  // exist.
  if (stagedComponents && (!stagedProjection || !stagedComponents->sceneProjection().isIdenticalTo(*stagedProjection) ||
                           !stagedComponents->solvedScene().isDirectSuccessorOf(s.baseScene))) {
    throw structural("staged components must own the staged semantic projection and base");
  }
  if (stagedComponents) {
    s.staged = stagedComponents->solvedScene();
  } else if (stagedProjection) {
    s.staged = stagedProjection->scene();
  }
  if (s.staged) {
    // The staged scene must be one step from the base scene, and its change set must begin at the
    // base kernel's revision; otherwise its list of changed bodies would not tell the whole
    // difference.
    const bool freshDelta =
        s.staged->isDirectSuccessorOf(s.baseScene) && stagedProjection && s.baseLayout.kernel() &&
        stagedProjection->version()->changeSet().fromRevision() == s.baseLayout.kernel()->revision();
    // Staging also excludes an earlier interaction: the interaction layout must be the base
    // itself, and no preview bodies may be named.
    if (!freshDelta || !s.baseLayout.isIdenticalTo(s.interactionLayout) || !s.options.currentPreviewBodies.empty()) {
      throw structural("staged group targeting requires an exact fresh canonical delta");
    }
  }
}

void takeGroupGhosts(ConnectedGroupState& s) {
  for (std::size_t i = 0; i < s.ghosts.size(); ++i) {
    const LayoutGhost& g = s.ghosts[i];
    // Inserting first makes a repeated id fail at once. An unstaged ghost must exist in the base
    // scene; a staged one may be new, and is checked against the staged scene below.
    if (!s.ghostIds.insert(g.id).second || g.id.isReservation() || (!s.staged && !s.baseScene.body(g.id)) ||
        g.body.id() != g.id) {
      throw structural("group needs unique committed semantic or component sources");
    }
    // Either the base or the staged components may own a derived ghost, as staging can bring in
    // new derived bodies.
    if (g.id.isDerived() && !s.inComponent(s.components, g.id) && !s.inComponent(s.stagedComponents(), g.id)) {
      throw structural("derived group source is not owned by the exact component root");
    }
    if (s.staged) {
      const LayoutSceneBodyRef canonical = s.staged->body(g.id);
      if (canonical == nullptr || !canonical.readsAs(g.body))
        throw structural("staged ghosts must use canonical bodies");
    } else if (s.baseScene.body(g.id)->partition() != g.body.partition()) {
      // Without a staged scene a ghost has to keep its partition; only staged ghosts can change
      // it.
      throw structural("partition migration requires an explicit group target plan");
    }
    (void)checkLayoutInt64(g.requestedTop, "group requested top");
    (void)checked::add_or_throw(g.requestedTop, g.body.height(), LayoutOverflow{"group requested bottom"});
    const LayoutStackKey& key = g.body.partition().key;
    auto [it, fresh] = s.ghostsByStack.try_emplace(key);
    // The map has no fixed iteration order, so stacks are listed separately by first ghost, which
    // keeps the order of actions stable.
    if (fresh) s.stackOrder.push_back(key);
    it->second.push_back(i);
  }
}

void takeGroupOptionMaps(ConnectedGroupState& s) {
  for (const auto& [source, proxy] : s.options.currentPreviewBodies) {
    if (!s.ghostIds.contains(source)) throw structural("previous proxy map contains an unselected source");
    s.proxies.insert_or_assign(source, proxy);
  }
  for (const auto& [source, root] : s.options.interactionRoots) {
    if (!s.ghostIds.contains(source)) throw structural("interaction roots contain an inactive group source");
    s.interactionRoots.insert_or_assign(source, root);
  }
}

// The passive translations, ascending: as listed, or every change of the staged scene other than
// a ghost (its changed bodies come ascending), the bodies it removed among them, which no index of
// the group answers for and indexPassiveTranslations passes over.
void takePassiveTranslations(ConnectedGroupState& s) {
  // Sorting and removing duplicates prepares the list for the binary search in isPassive and keeps
  // a body from entering a run twice.
  if (!s.options.passiveStagedChanges) {
    s.passive = s.options.passiveTranslations;
    std::ranges::sort(s.passive);
    const auto [first, last] = std::ranges::unique(s.passive);
    s.passive.erase(first, last);
    return;
  }
  if (!s.options.passiveTranslations.empty()) {
    throw structural("passive translations are listed or taken from the staged scene, not both");
  }
  // With nothing staged there are no changes to take, and passive stays empty.
  if (!s.staged) return;
  s.passive.reserve(static_cast<std::size_t>(s.staged->changedBodies().length()));
  for (const LayoutBodyId& id : s.staged->changedBodies()) {
    if (!s.isGhost(id)) s.passive.push_back(id);
  }
}

void checkStagedOmissions(const ConnectedGroupState& s) {
  for (const LayoutBodyId& id : s.staged->changedBodies()) {
    // Ghosts and passive translations are accounted for elsewhere. What remains may appear in the
    // change list only if it was removed or reads the same as before; an added body counts as an
    // omission.
    if (s.ghostIds.contains(id) || s.isPassive(id)) continue;
    const LayoutSceneBodyRef after = s.staged->body(id);
    if (after == nullptr) continue;
    const LayoutSceneBodyRef before = s.baseScene.body(id);
    if (before == nullptr || !before.readsAs(after)) {
      throw LayoutPolicyViolation("staged target omits a changed occurrence", {id});
    }
  }
}

// Up to 64 ghosts use the sorted runs; from 65 on the translations are entered in the indexes.
constexpr std::size_t kLazyPassiveGhosts = 64;

// Every passive translation entered in its partition's index at once.
void indexAllPassiveTranslations(ConnectedGroupState& s) {
  std::unordered_map<LayoutPartition, std::vector<LayoutIntervalUpdate>> translations;
  for (const LayoutBodyId& id : s.passive) {
    // A removed body gets no update, so its old entry stays in the index and meetIncumbents has to
    // skip it.
    if (s.staged->body(id) == nullptr) continue;
    const LayoutSceneBodyRef before = s.baseScene.body(id);
    // Neither lookup is tested here, because indexPassiveTranslations has already refused bodies
    // without a base body or a stack policy.
    const LayoutStackPolicy& stackPolicy = *s.policy.stacks().find(before.partition().key);
    translations[before.partition()].push_back({*LayoutSceneBodyRead(before), *LayoutSceneBodyRead(s.staged->body(id)),
                                                layoutLocalFarDepth(stackPolicy, s.baseLayout.localPlacement(id))});
  }
  for (auto& [partition, updates] : translations) {
    // The base layout's own index is only read; the updated one is kept for this call. A partition
    // without an index starts from an empty one.
    const LayoutIntervalIndex* index = s.baseLayout.rangeIndexes().find(partition);
    s.indexes.emplace(partition, (index != nullptr ? *index : LayoutIntervalIndex()).updatedAll(updates));
  }
}

void indexPassiveTranslations(ConnectedGroupState& s) {
  // The translations mostly share one partition: its run and policy are looked up once.
  const LayoutPartition* partition = nullptr;
  // Points at a map value, which stays where it is when the map grows, so it can be kept across
  // iterations.
  ConnectedGroupState::PassiveRun* run = nullptr;
  const bool taken = s.options.passiveStagedChanges;
  for (const LayoutBodyId& id : s.passive) {
    const LayoutSceneBodyRef after = s.staged ? s.staged->body(id) : nullptr;
    // Removed bodies are tolerated only when the changes were taken from the staged scene; a
    // listed translation must still exist.
    if (after == nullptr && taken) continue;
    const LayoutSceneBodyRef before = s.baseScene.body(id);
    // A passive body may move in time and nothing else: partition, height, class and duration have
    // to match. A body that went from 10-30 to 50-70 passes, and one that became 50-75 is refused.
    if ((!taken && s.isGhost(id)) || before == nullptr || after == nullptr ||
        before->partition() != after->partition() || before->height() != after->height() ||
        before->placementClass() != after->placementClass() ||
        before->end() - before->start() != after->end() - after->start()) {
      throw structural("passive members must be canonical same-partition translations");
    }
    const bool samePartition = partition != nullptr && *partition == before->partition();
    if (!s.baseLayout.allLocalPlacements().containsKey(id) ||
        (!samePartition && s.policy.stacks().find(before->partition().key) == nullptr)) {
      throw structural("passive members must be canonical same-partition translations");
    }
    if (!samePartition) {
      partition = &before->partition();
      run = &s.passiveRuns[*partition];
    }
    run->bodies.push_back(after);
    run->maxDuration = std::max(run->maxDuration, after->end() - after->start());
  }
  // A ripple translates many bodies of one partition while the group meets few: the base index
  // answers for the rest, and only the translated bodies near a ghost are looked at. A ghost can
  // look at every translated body (a long one widens the window), so past kLazyPassiveGhosts
  // ghosts the translations are entered in the index once instead.
  const auto earlier = [](const LayoutSceneBodyRef& a, const LayoutSceneBodyRef& b) {
    return a->start() != b->start() ? a->start() < b->start() : a->id().compareTo(b->id()) < 0;
  };
  // Bodies added in timeline order mostly are in it already.
  for (auto& [key, each] : s.passiveRuns) {
    // bodiesMeeting searches the run by start, which needs this order.
    if (!std::ranges::is_sorted(each.bodies, earlier)) std::ranges::sort(each.bodies, earlier);
  }
  if (s.ghosts.size() > kLazyPassiveGhosts) indexAllPassiveTranslations(s);
}

// The bodies of the partition meeting [start, end) with the passive translations applied, in
// (start, id) order, as the base index updated with them would answer.
std::vector<LayoutBodyId> bodiesMeeting(const ConnectedGroupState& s, const LayoutPartition& partition,
                                        std::int64_t start, std::int64_t end) {
  // Present only for large groups; the index already holds the moved spans, so no merging is
  // needed.
  if (const auto entered = s.indexes.find(partition); entered != s.indexes.end()) {
    return entered->second.query(start, end);
  }
  const LayoutIntervalIndex* index = s.baseLayout.rangeIndexes().find(partition);
  const auto run = s.passiveRuns.find(partition);
  if (run == s.passiveRuns.end()) return index != nullptr ? index->query(start, end) : std::vector<LayoutBodyId>{};
  std::vector<std::pair<std::int64_t, LayoutBodyId>> met;
  if (index != nullptr) {
    std::vector<const LayoutIntervalIndex::IntervalNode*> entries;
    index->queryEntriesInto(start, end, entries);
    for (const LayoutIntervalIndex::IntervalNode* e : entries) {
      // The base index still has translated bodies at their old times, so they are dropped here
      // and added below from where they now stand.
      if (!s.isPassive(e->body.id())) met.emplace_back(e->body.start(), e->body.id());
    }
  }
  const ConnectedGroupState::PassiveRun& moved = run->second;
  if (start < end) {
    // No translated body starting before from lasts into the span.
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // With start 100 and a longest duration of 30, a body starting before 70 ends before 100 and
    // can be skipped. The comparison is written as a sum on the low side so that the subtraction
    // cannot run below the smallest value.
    const std::int64_t from = start < lowest + moved.maxDuration ? lowest : start - moved.maxDuration;
    auto it =
        std::ranges::partition_point(moved.bodies, [&](const LayoutSceneBodyRef& b) { return b->start() < from; });
    for (; it != moved.bodies.end() && (*it)->start() < end; ++it) {
      // The window only bounds the starts; a short body inside it may still end before the span
      // begins.
      if (start < (*it)->end()) met.emplace_back((*it)->start(), (*it)->id());
    }
  }
  std::ranges::sort(met, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.compareTo(b.second) < 0;
  });
  std::vector<LayoutBodyId> ids;
  ids.reserve(met.size());
  for (auto& [at, id] : met) ids.push_back(std::move(id));
  return ids;
}

void takeStagedOrders(ConnectedGroupState& s) {
  for (const LayoutStackKey& key : s.staged->changedStacks()) {
    // A changed stack that no longer exists in the staged scene has no order to carry over.
    if (const LayoutStackOrder* order = orderIn(*s.staged, key)) s.setResolved(*order);
  }
}

// Inner or outer by depth and by which of the two comes first where they overlap.
Relation overlapRelation(const ConnectedGroupState& s, GroupStackPass& stack, const GroupGhostPass& ghost,
                         const LayoutBodyId& b, LayoutSceneBodyRef baseBody, const LayoutBody& canonical,
                         std::int64_t incumbentDepth) {
  const LayoutGhost& g = ghost.g;
  const LayoutSceneBodyRef ghostBase = s.baseScene.body(g.id);
  // Whether the two overlapped before the drag. A ghost that was in another partition counts as
  // not having met the incumbent.
  const bool baseOverlap = ghostBase != nullptr && ghostBase->partition() == g.body.partition() &&
                           (baseBody != nullptr ? overlaps(ghostBase, baseBody) : overlaps(ghostBase, canonical));
  const LayoutSceneBodyRef ghostThere = ghost.interaction.scene().body(ghost.proxy);
  const LayoutSceneBodyRef incumbentThere = ghost.interaction.scene().body(b);
  // The incumbent as the interaction has it, else as the base has it.
  const LayoutSceneBodyRef incumbent = incumbentThere ? incumbentThere : baseBody;
  const bool interactionOverlap =
      ghostThere != nullptr && ghostThere->partition() == g.body.partition() &&
      (incumbent != nullptr ? overlaps(ghostThere, incumbent) : overlaps(ghostThere, canonical));
  // The two meet for the first time at equal depth, with no earlier order to respect, so the ghost
  // takes the inner place.
  if (!baseOverlap && !interactionOverlap && ghost.requested == incumbentDepth) return Relation::outer;
  const std::int64_t incumbentInteractionRank = ghost.interactionOrder.rankOf(b);
  if (incumbentInteractionRank < 0) throw structural("stationary target is missing from preview order");
  // Both ranks must come from the same sequence to be comparable: the interaction's order if the
  // two overlap there, otherwise the stack's order before this move.
  const std::int64_t ghostRank = interactionOverlap ? ghost.proxyRank : stack.rankInD(g.id);
  const std::int64_t incumbentRank = interactionOverlap ? incumbentInteractionRank : stack.rankInD(b);
  const bool after = ghostRank < 0 || ghostRank >= incumbentRank;
  // A tie in depth keeps the existing order. With the incumbent at 40, a request of 40 leaves it
  // inner if the ghost ranked after it and outer if the ghost ranked before; 41 makes it inner and
  // 39 outer in both cases.
  const bool inner = after ? ghost.requested >= incumbentDepth : ghost.requested > incumbentDepth;
  return inner ? Relation::inner : Relation::outer;
}

// The relation rule: how the ghost stands to one body it overlaps.
Relation incumbentRelation(const ConnectedGroupState& s, GroupStackPass& stack, const GroupGhostPass& ghost,
                           const LayoutBodyId& b, LayoutSceneBodyRef baseBody, const LayoutBody& canonical) {
  const std::int64_t incumbentDepth = depthOf(stack.policy, ghost.interaction.placementOf(b)->top);
  const bool incumbentAudio = canonical.placementClass() == LayoutPlacementClass::audioOnly;
  Relation relation = Relation::inner;
  // Below the primary, audio stays outside other media. With a non-audio incumbent at depth 50, an
  // audio ghost asking for 30 is blocked, while one asking for 50 or more leaves it inner. The
  // reverse pairing is outer whatever the depth.
  if (stack.below && ghost.audio && !incumbentAudio) {
    relation = ghost.requested < incumbentDepth ? Relation::blocked : Relation::inner;
  } else if (stack.below && !ghost.audio && incumbentAudio) {
    relation = Relation::outer;
  } else {
    relation = overlapRelation(s, stack, ghost, b, baseBody, canonical, incumbentDepth);
  }
  // Among bodies of the same class a derived ghost goes inside what it meets, whatever depth it
  // asks for. Across classes the media rule above stands.
  if (ghost.g.id.isDerived() && relation != Relation::blocked &&
      ghost.g.body.placementClass() == canonical.placementClass()) {
    relation = Relation::outer;
  }
  return relation;
}

// Records b, and with a derived b its whole component, as incumbents of the ghost.
void recordIncumbents(ConnectedGroupState& s, GroupStackPass& stack, const GroupGhostPass& ghost, const LayoutBodyId& b,
                      Relation relation) {
  const LayoutGhost& g = ghost.g;
  const auto& ownComponents = s.ownComponents();
  std::vector<LayoutBodyId> record{b};
  // Meeting one derived body of a component counts as meeting its owner and the rest too, so that
  // they share one relation to the ghost. The list may repeat a body, which obtain and addMember
  // absorb.
  if (g.id.isElement() && b.isDerived() && s.inComponent(ownComponents, b)) {
    const LayoutBodyId owner = LayoutBodyId::element(b.source());
    record.push_back(owner);
    const auto& bodies = ownComponents->componentBodies(owner);
    record.insert(record.end(), bodies.begin(), bodies.end());
    if (s.componentRootSet.insert(owner).second) s.componentRoots.push_back(owner);
  }
  for (const LayoutBodyId& x : record) {
    const LayoutSceneBodyRef held = s.currentScene().body(x);
    // Component bodies can lie in other stacks or belong to the moving group; neither can
    // constrain this stack's order.
    if (s.ghostIds.contains(x) || held == nullptr || held->partition().key != stack.key) continue;
    Incumbent& incumbent = stack.incumbents.obtain(x, ghost.requested, relation);
    incumbent.addMember(g.id);
    // The shallowest request decides, and outer wins a tie, so the order in which ghosts arrive
    // does not matter. Requests of 30 with outer and 50 with inner end as outer either way.
    if (ghost.requested < incumbent.requestedDepth ||
        (ghost.requested == incumbent.requestedDepth && relation == Relation::outer)) {
      incumbent.requestedDepth = ghost.requested;
      incumbent.relation = relation;
    }
    // Compares with the recorded body, not with the one first met, since a component can mix media
    // classes.
    if (stack.below && g.body.placementClass() != held->placementClass()) {
      (relation == Relation::inner ? incumbent.forcedInner : incumbent.forcedOuter) = true;
    }
  }
}

// Meets every body the ghost overlaps; a mode when the group cannot be placed.
std::optional<LayoutPreviewMode> meetIncumbents(ConnectedGroupState& s, GroupStackPass& stack,
                                                const GroupGhostPass& ghost) {
  const LayoutGhost& g = ghost.g;
  for (const LayoutBodyId& b : bodiesMeeting(s, g.body.partition(), g.body.start(), g.body.end())) {
    // Bodies that the staged scene removed can still be in the interval index, and group members
    // do not constrain each other.
    if (s.ghostIds.contains(b) || (s.staged && s.staged->body(b) == nullptr)) continue;
    const LayoutSceneBodyRef baseBody = s.baseScene.body(b);
    // A passive body is read from the staged scene, as the base still has it at its old time.
    const LayoutSceneBodyRead canonical(s.isPassive(b) || baseBody == nullptr ? s.staged->body(b) : baseBody);
    Relation relation = Relation::inner;
    // Outside placement makes each body met inner without comparing depths, so the audio group
    // ends up beyond all of them.
    if (!s.options.audioOutsideOverlaps) {
      relation = incumbentRelation(s, stack, ghost, b, baseBody, *canonical);
      if (relation == Relation::blocked) return LayoutPreviewMode::blockedByMediaPrecedence;
    }
    recordIncumbents(s, stack, ghost, b, relation);
  }
  return std::nullopt;
}

// One ghost of the stack; a mode when the group cannot be placed.
std::optional<LayoutPreviewMode> placeGhost(ConnectedGroupState& s, GroupStackPass& stack, const LayoutGhost& g) {
  // Has to precede meetIncumbents: independentParts looks up each incumbent's members in this
  // list.
  stack.members.push_back(g.id);
  const std::optional<LayoutVersion>& previous = s.previousLayout;
  const LayoutSceneBodyRef inPrevious = previous ? previous->scene().body(g.id) : nullptr;
  // The previous preview is used only if it already shows the ghost in this partition; otherwise
  // its ranks and depths would describe another place.
  const LayoutVersion& interaction =
      inPrevious != nullptr && inPrevious->partition() == g.body.partition() ? *previous : s.interactionLayout;
  const LayoutStackOrder* interactionStack = orderIn(interaction.scene(), stack.key);
  // A stack that the interaction does not have yet falls back to the order being resolved.
  const Sequence& interactionOrder = interactionStack ? interactionStack->order : stack.d.order;
  const bool audio = g.body.placementClass() == LayoutPlacementClass::audioOnly;
  if (s.options.audioOutsideOverlaps && (!stack.below || !audio)) {
    throw structural("outside-overlap audio placement requires a below-side audio group");
  }
  // Audio has no place above the primary, so the whole group gets an invalid preview rather than
  // an exception.
  if (!stack.below && audio) return LayoutPreviewMode::invalid;
  const auto proxyEntry = s.proxies.find(g.id);
  const LayoutBodyId proxy = proxyEntry != s.proxies.end() ? proxyEntry->second : g.id;
  if (proxyEntry != s.proxies.end()) {
    // A proxy from another source would lend the ghost a rank that belongs to a different element.
    if (interaction.scene().body(proxy) == nullptr || proxy.source() != g.id.source()) {
      throw structural("previous group proxy must identify the same source occurrence");
    }
  }
  const GroupGhostPass ghost{g,
                             interaction,
                             interactionOrder,
                             audio,
                             proxy,
                             interactionOrder.rankOf(proxy),
                             depthOf(stack.policy, g.requestedTop)};
  return meetIncumbents(s, stack, ghost);
}

// An incumbent forced both ways straddles a hard media boundary; one forced way takes that way.
void settleIncumbentFlags(Incumbents& incumbents) {
  for (const LayoutBodyId& id : incumbents.order) {
    Incumbent& incumbent = incumbents.byId.at(id);
    // One example is an incumbent that has to be inner for an audio ghost and outer for a ghost of
    // its own component's other class; no single rank satisfies both.
    if (incumbent.forcedInner && incumbent.forcedOuter) {
      throw LayoutPolicyViolation("group cannot straddle a hard media boundary", incumbent.members);
    }
    if (incumbent.forcedInner) incumbent.relation = Relation::inner;
    if (incumbent.forcedOuter) incumbent.relation = Relation::outer;
  }
}

// Incumbents, flags and order of one stack; a mode when the group cannot be placed.
std::optional<LayoutPreviewMode> resolveGroupStack(ConnectedGroupState& s, const LayoutStackKey& key) {
  const LayoutStackPolicy* stackPolicy = s.policy.stacks().find(key);
  if (stackPolicy == nullptr) throw structural("group target versions and policy must match");
  const LayoutStackOrder* currentOrder = orderIn(s.currentScene(), key);
  // A stack without an order yet starts empty, so the ghosts are newcomers there.
  GroupStackPass stack{key, *stackPolicy, !stackPolicy->isAbove(),
                       currentOrder ? *currentOrder : LayoutStackOrder{key, LayoutOrderSequence(), nullptr}};
  for (const std::size_t gi : s.ghostsByStack.at(key)) {
    // Stops at the first ghost that cannot be placed; the caller then returns the mode without any
    // orders or actions.
    if (auto mode = placeGhost(s, stack, s.ghosts[gi])) return mode;
  }
  settleIncumbentFlags(stack.incumbents);
  // The flags must be settled by now, since resolving reads only relation.
  if (auto order = resolveStackOrder(s.actions, stack.members, s.interactionRoots, stack.d, stack.incumbents, key)) {
    s.setResolved(std::move(*order));
  }
  return std::nullopt;
}

// Restates every resolved order relative to the base scene, through the staged change.
void composeStagedOrders(ConnectedGroupState& s) {
  for (LayoutStackOrder& order : s.resolved) {
    const LayoutStackOrder* baseOrder = orderIn(s.baseScene, order.key);
    const LayoutStackOrder* stagedOrder = orderIn(*s.staged, order.key);
    // A stack that exists on only one side has no pair of orders to connect, so its order is left
    // as it is.
    if (baseOrder == nullptr || stagedOrder == nullptr) continue;
    // An order that can already state its changes since the base needs no composition.
    if (order.order.changesSince(baseOrder->order)) continue;
    const LayoutOrderChangeRef fromStaged = order.order.changesSince(stagedOrder->order);
    const LayoutOrderChangeRef stagedChange = s.staged->orderChangeFor(order.key);
    // The composition needs both links, from base to staged and from staged to the result.
    if (!fromStaged || !stagedChange) throw structural("staged group order cannot prove its base-relative result");
    order = LayoutStackOrder{order.key,
                             LayoutOrderSequence::of(composeLayoutOrderChangesInternal(
                                 baseOrder->order, {stagedChange, fromStaged}, order.order)),
                             nullptr};
  }
}

}  // namespace

LayoutResolvedGroupTarget TimelineLayoutTargetResolver::resolveConnectedGroup(
    const LayoutVersion& baseLayout, const std::optional<TimelineLayoutComponents>& components,
    const LayoutVersion& interactionLayout, const std::vector<LayoutGhost>& ghosts, const LayoutPolicy& policy,
    const LayoutGroupTargetOptions& options) const {
  ConnectedGroupState s{baseLayout, components, interactionLayout, ghosts, policy, options, baseLayout.scene()};
  checkGroupVersions(s);
  stageGroupScene(s);
  // The previous preview's layout.
  if (options.previousEdit != nullptr) s.previousLayout = options.previousEdit->interactionLayoutFor(baseLayout);
  // Ghosts grouped by stack in order of first appearance; the option maps name ghosts only.
  takeGroupGhosts(s);
  // Follows the ghosts, since a source that is not a ghost is refused here.
  takeGroupOptionMaps(s);
  takePassiveTranslations(s);
  // Every other change of the staged delta must leave its body as it was.
  if (s.staged && !s.options.passiveStagedChanges) checkStagedOmissions(s);
  // Passive translations stand in for their interval index entries for this call.
  indexPassiveTranslations(s);
  // The staged scene's changed orders are resolved orders of their own.
  if (s.staged) takeStagedOrders(s);
  for (const LayoutStackKey& key : s.stackOrder) {
    // Work on earlier stacks is dropped here: the result carries just the base layout and the
    // mode.
    if (auto mode = resolveGroupStack(s, key)) return LayoutResolvedGroupTarget{baseLayout, *mode};
  }
  // Runs after the last stack, as resolving may still replace staged orders. The override is then
  // bound to the base layout, so its orders have to be stated relative to the base.
  if (s.staged) composeStagedOrders(s);
  LayoutResolvedGroupTarget result{baseLayout, LayoutPreviewMode::connected};
  result.orderOverride = LayoutOrderOverride(std::move(s.resolved)).boundTo(baseLayout);
  result.actions = std::move(s.actions);
  result.stagedProjection = options.stagedProjection;
  result.stagedComponents = options.stagedComponents;
  result.components = components;
  result.ghosts = ghosts;
  result.componentRoots = std::move(s.componentRoots);
  return result;
}

}  // namespace velmor::timeline::layout
