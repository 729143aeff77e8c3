// Persistent editing of ropes: joins, cuts, balancing and member updates by path copying.

#include <string>

#include <fmt/format.h>

#include <velmor_timeline/engine/rope_editor.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

// Both ends count as valid, which suits a cut position: split accepts the member count itself as
// an index.
[[noreturn]] void throwOutOfRange(const char* name, std::int64_t value, std::int64_t start, std::int64_t end) {
  throw RangeFailure(fmt::format("Invalid value: Not in inclusive range {}..{}: {}", start, end, value), name, start,
                     end);
}

// Takes spans and vectors alike; value_type drops the const of a span's element, so the result can
// be filled.
template <class X, class Y>
auto joined(const X& x, const Y& y) {
  std::vector<typename X::value_type> out;
  out.reserve(x.size() + y.size());
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

// Empty input stays empty whatever the range, because a leaf without transitions has no bound
// arrays to cut.
template <class T>
std::vector<T> slice(const std::vector<T>& values, std::int64_t from, std::int64_t to) {
  if (values.empty()) return {};
  return std::vector<T>(values.begin() + from, values.begin() + to);
}

// Returns a view and copies nothing, so the source leaf must stay alive while the result is in
// use.
template <class T>
std::span<const T> slice(std::span<const T> values, std::int64_t from, std::int64_t to) {
  return values.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

const RopeBranch& branchOf(const RopeRoot& page) { return asBranch(*page); }

}  // namespace

// Joins the bounds of n members with those of m members. An empty side stands for zeros and is
// written out when the other side has values: x empty with n = 2 and y = {-5} give {0, 0, -5}. Two
// empty sides stay empty.
std::vector<std::int64_t> RopeEditor::concatTransitionEffectBounds(const std::vector<std::int64_t>& x, std::int64_t n,
                                                                   const std::vector<std::int64_t>& y, std::int64_t m) {
  if (x.empty() && y.empty()) return {};
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n + m));
  if (x.empty()) {
    out.insert(out.end(), static_cast<std::size_t>(n), 0);
  } else {
    out.insert(out.end(), x.begin(), x.end());
  }
  if (y.empty()) {
    out.insert(out.end(), static_cast<std::size_t>(m), 0);
  } else {
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

// Joins two ropes in order, sharing the pages it does not rebuild. Two leaves that fit in one are
// merged, which keeps repeated edits from leaving many tiny leaves. If one rope is more than one
// level higher, the other is joined into its facing edge: heights 5 and 2 recurse into the left
// rope's right child, and balance repairs each level on the way back.
RopeRoot RopeEditor::concat(const RopeRoot& left, const RopeRoot& right) {
  if (!left) return right;
  if (!right) return left;
  visit();
  if (left->isLeaf() && right->isLeaf() && left->count() + right->count() <= leafCapacity_) {
    const RopeLeaf& a = asLeaf(*left);
    const RopeLeaf& b = asLeaf(*right);
    return leafOf(joined(a.handles(), b.handles()), joined(a.durations(), b.durations()),
                  joined(a.transitionAdjustments(), b.transitionAdjustments()),
                  concatTransitionEffectBounds(a.effectStarts(), a.count(), b.effectStarts(), b.count()),
                  concatTransitionEffectBounds(a.effectEnds(), a.count(), b.effectEnds(), b.count()));
  }
  const std::int64_t hA = left->height();
  const std::int64_t hB = right->height();
  if (hA > hB + 1) {
    const RopeBranch& a = branchOf(left);
    return balance(buildBranch(a.left(), concat(a.right(), right)));
  }
  if (hB > hA + 1) {
    const RopeBranch& b = branchOf(right);
    return balance(buildBranch(concat(left, b.left()), b.right()));
  }
  return buildBranch(left, right);
}

// Restores a height difference of at most one by rotation, building new branches because pages are
// not changed in place. It is meant for the small excess that one join leaves.
RopeRoot RopeEditor::balance(const Ref<RopeBranch>& branch) {
  const RopeRoot& l = branch->left();
  const RopeRoot& r = branch->right();
  const std::int64_t d = l->height() - r->height();
  if (d >= -1 && d <= 1) return branch;
  if (d >= 2) {
    const RopeBranch& lb = branchOf(l);
    // If the inner child is not the higher one, a single rotation is enough. With l at height 4
    // over children 3 and 2, and r at 2, the new right branch has height 3, level with lb's left
    // child.
    if (lb.right()->height() <= lb.left()->height()) {
      return buildBranch(lb.left(), buildBranch(lb.right(), r));
    }
    // The inner child is higher than its sibling, so it must be a branch and can be opened. Its
    // two halves go to either side, since a single rotation would just move the excess height
    // across.
    const RopeBranch& lrb = branchOf(lb.right());
    return buildBranch(buildBranch(lb.left(), lrb.left()), buildBranch(lrb.right(), r));
  }
  const RopeBranch& rb = branchOf(r);
  if (rb.left()->height() <= rb.right()->height()) {
    return buildBranch(buildBranch(l, rb.left()), rb.right());
  }
  const RopeBranch& rlb = branchOf(rb.left());
  return buildBranch(buildBranch(l, rlb.left()), buildBranch(rlb.right(), rb.right()));
}

// Returns the first index members and the rest; either may be null. A cut at an end or exactly
// between two children returns existing pages and allocates none.
std::pair<RopeRoot, RopeRoot> RopeEditor::split(const RopeRoot& root, std::int64_t index) {
  if (!root) return {nullptr, nullptr};
  if (index < 0 || index > root->count()) throwOutOfRange("index", index, 0, root->count());
  visit();
  if (index == 0) return {nullptr, root};
  if (index == root->count()) return {root, nullptr};
  if (root->isLeaf()) {
    const RopeLeaf& leaf = asLeaf(*root);
    const std::int64_t n = leaf.count();
    // Both halves become new leaves, and writing them moves the locator entries of all the leaf's
    // handles to the new ids and offsets.
    RopeRoot first = leafOf(slice(leaf.handles(), 0, index), slice(leaf.durations(), 0, index),
                            slice(leaf.transitionAdjustments(), 0, index), slice(leaf.effectStarts(), 0, index),
                            slice(leaf.effectEnds(), 0, index));
    RopeRoot rest = leafOf(slice(leaf.handles(), index, n), slice(leaf.durations(), index, n),
                           slice(leaf.transitionAdjustments(), index, n), slice(leaf.effectStarts(), index, n),
                           slice(leaf.effectEnds(), index, n));
    return {std::move(first), std::move(rest)};
  }
  const RopeBranch& branch = branchOf(root);
  const std::int64_t c = branch.left()->count();
  if (index < c) {
    auto [x, y] = split(branch.left(), index);
    return {std::move(x), concat(y, branch.right())};
  }
  if (index == c) return {branch.left(), branch.right()};
  // With 4 members on the left and 6 on the right, index 7 cuts the right child at 3; its first 3
  // members are joined to the left child, giving 7.
  auto [x, y] = split(branch.right(), index - c);
  return {concat(branch.left(), x), std::move(y)};
}

// Copies the path from the root to one leaf and shares all other subtrees. The root must not be
// null and index must be in range, which both callers check. rebuildLeaf gets the index within the
// leaf.
RopeRoot RopeEditor::replaceAt(const RopeRoot& root, std::int64_t index,
                               const std::function<Ref<RopeLeaf>(const RopeLeaf&, std::int64_t)>& rebuildLeaf) {
  visit();
  if (root->isLeaf()) return rebuildLeaf(asLeaf(*root), index);
  const RopeBranch& branch = branchOf(root);
  const std::int64_t c = branch.left()->count();
  // Heights do not change, so the path is copied without rebalancing.
  if (index >= c) return buildBranch(branch.left(), replaceAt(branch.right(), index - c, rebuildLeaf));
  return buildBranch(replaceAt(branch.left(), index, rebuildLeaf), branch.right());
}

RopeRoot RopeEditor::updateDuration(const RopeRoot& root, std::int64_t index, std::int64_t duration) {
  if (duration < 0) throw ArgumentFailure("duration", "must not be negative", std::to_string(duration));
  // A null root counts as empty, so any index is rejected before replaceAt reads the root.
  const std::int64_t count = root ? root->count() : 0;
  if (index < 0 || index >= count) throw IndexFailure(index, count);
  return replaceAt(root, index, [&](const RopeLeaf& leaf, std::int64_t i) {
    std::vector<std::int64_t> durations(leaf.durations().begin(), leaf.durations().end());
    durations[static_cast<std::size_t>(i)] = duration;
    return leafOf(leaf.handles(), durations, leaf.transitionAdjustments(), leaf.effectStarts(), leaf.effectEnds());
  });
}

// Sets one member's adjustment and effect bounds. The adjustment may be -1, zero or positive. With
// both bounds zero the defaults apply: 30 gives start -30 and end 0, and -1 gives start 0 and end
// 1.
RopeRoot RopeEditor::updateTransitionAdjustment(const RopeRoot& root, std::int64_t index, std::int64_t adjustment,
                                                std::int64_t effectStart, std::int64_t effectEnd) {
  if (adjustment < -1) throw ArgumentFailure("adjustment", "", std::to_string(adjustment));
  const std::int64_t count = root ? root->count() : 0;
  if (index < 0 || index >= count) throw IndexFailure(index, count);
  const bool explicitBounds = effectStart != 0 || effectEnd != 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  // A zero adjustment clears both bounds, even if the caller passed explicit ones.
  if (adjustment != 0) {
    start = explicitBounds ? effectStart : (adjustment > 0 ? -adjustment : 0);
    end = explicitBounds ? effectEnd : (adjustment == -1 ? 1 : 0);
  }
  return replaceAt(root, index, [&](const RopeLeaf& leaf, std::int64_t i) {
    const auto n = static_cast<std::size_t>(leaf.count());
    const auto at = static_cast<std::size_t>(i);
    std::vector<std::int64_t> adjustments = leaf.transitionAdjustments();
    // A leaf without bounds gets full-length zero arrays first, so that the write at this member's
    // slot has a place to go.
    std::vector<std::int64_t> starts = leaf.hasEffectBounds() ? leaf.effectStarts() : std::vector<std::int64_t>(n, 0);
    std::vector<std::int64_t> ends = leaf.hasEffectBounds() ? leaf.effectEnds() : std::vector<std::int64_t>(n, 0);
    adjustments[at] = adjustment;
    starts[at] = start;
    ends[at] = end;
    return leafOf(leaf.handles(), leaf.durations(), std::move(adjustments), std::move(starts), std::move(ends));
  });
}

}  // namespace velmor::timeline
