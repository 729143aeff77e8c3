/*
 * Edits an order held as a height-balanced tree of pages, whose leaves contain the body ids.
 * Finished pages are not altered: each operation makes new pages and shares the untouched ones
 * with the old tree. Alongside, the editor collects a location for each body that changes page or
 * slot and a parent with an offset for each child page. A leaf copy that keeps its page id keeps
 * the old locations of its entries usable, which is why ids and bases are carried over. finish
 * comes last and once, as it moves the collected records into the new sequence.
 */
#include "layout/layout_order_editor.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

namespace order_detail {

std::int64_t allocatePageId() {
  static std::atomic<std::int64_t> next{0};
  std::int64_t id = next.load(std::memory_order_relaxed);
  // A compare-exchange loop lets the limit be tested before the counter advances, so it cannot
  // overflow. A failed exchange reloads id, and the test runs again on the new value. Relaxed
  // order is enough because only uniqueness matters.
  do {
    if (id == std::numeric_limits<std::int64_t>::max()) throw StateFailure("order page ids exhausted");
  } while (!next.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
  return id;
}

PageRef OrderEditor::leaf(std::span<const LayoutBodyId> entries) {
  auto page = makeRef<OrderPage>();
  page->id = allocatePageId();
  page->entries.assign(entries.begin(), entries.end());
  page->length = static_cast<std::int64_t>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isDerived()) ++page->derivedCount;
    // A fresh page id means every entry needs a new location, which is the cost split limits by
    // giving the new leaf to the shorter part.
    newLocations_.emplace_back(entries[i], OrderLocation{page->id, static_cast<std::int64_t>(i)});
  }
  metrics_->createdPages += 1;
  metrics_->copiedEntries += page->length;
  return page;
}

PageRef OrderEditor::leadingPart(const OrderPage& page, std::int64_t k) {
  auto part = makeRef<OrderPage>();
  part->id = page.id;
  part->entries.assign(page.entries.begin(), page.entries.begin() + k);
  part->length = k;
  part->base = page.base;
  for (const auto& entry : part->entries) {
    if (entry.isDerived()) ++part->derivedCount;
  }
  metrics_->createdPages += 1;
  metrics_->copiedEntries += k;
  return part;
}

PageRef OrderEditor::trailingPart(const OrderPage& page, std::int64_t k) {
  auto part = makeRef<OrderPage>();
  part->id = page.id;
  part->entries.assign(page.entries.begin() + k, page.entries.end());
  part->length = page.length - k;
  // The base makes up for the dropped entries. Cutting 3 off a leaf with base 0 leaves base 3, so
  // the body recorded at index 5 is now entries[2], and 3 + 2 is still 5.
  part->base = page.base + k;
  for (const auto& entry : part->entries) {
    if (entry.isDerived()) ++part->derivedCount;
  }
  metrics_->createdPages += 1;
  metrics_->copiedEntries += part->length;
  return part;
}

PageRef OrderEditor::branch(PageRef left, PageRef right) {
  auto page = makeRef<OrderPage>();
  page->id = allocatePageId();
  page->length = checked::add_or_throw(left->length, right->length, LayoutOverflow{"order length"});
  page->height = std::max(left->height, right->height) + 1;
  page->derivedCount = left->derivedCount + right->derivedCount;
  // Adding the offset to an index recorded in the child gives the position within this page. With
  // 4 entries on the left and a right leaf of base 3, the right offset is 1, so recorded index 5
  // becomes position 6.
  newParents_.emplace_back(left->id, OrderParent{page, -left->base});
  newParents_.emplace_back(right->id, OrderParent{page, left->length - right->base});
  // The children are moved in last, since the lines above still read their ids, lengths and bases.
  page->left = std::move(left);
  page->right = std::move(right);
  metrics_->createdPages += 1;
  return page;
}

PageRef OrderEditor::build(std::span<const LayoutBodyId> bodies) {
  if (bodies.empty()) return nullptr;
  std::vector<PageRef> leaves;
  for (std::size_t i = 0; i < bodies.size(); i += kLeafCapacity) {
    // The last leaf takes what is left: 300 bodies give leaves of 128, 128 and 44.
    leaves.push_back(leaf(bodies.subspan(i, std::min(kLeafCapacity, bodies.size() - i))));
  }
  return combine(leaves, 0, leaves.size());
}

// The range from i to j must hold at least one leaf, or the halving would never end; build ensures
// this by returning early for no bodies.
PageRef OrderEditor::combine(const std::vector<PageRef>& leaves, std::size_t i, std::size_t j) {
  if (j - i == 1) return leaves[i];
  const std::size_t m = (i + j) / 2;
  PageRef left = combine(leaves, i, m);
  PageRef right = combine(leaves, m, j);
  return branch(std::move(left), std::move(right));
}

PageRef OrderEditor::rebalance(const PageRef& p) {
  const PageRef& l = p->left;
  const PageRef& r = p->right;
  const std::int64_t d = l->height - r->height;
  if (d >= -1 && d <= 1) return p;
  if (d >= 2) {
    // When the outer grandchild is at least as tall, one rotation evens the heights. Otherwise the
    // inner grandchild is the tall one, and its two halves are shared between the new left and
    // right pages.
    if (l->left->height >= l->right->height) return branch(l->left, branch(l->right, r));
    PageRef outer = branch(l->left, l->right->left);
    return branch(std::move(outer), branch(l->right->right, r));
  }
  if (r->right->height >= r->left->height) return branch(branch(l, r->left), r->right);
  PageRef outer = branch(l, r->left->left);
  return branch(std::move(outer), branch(r->left->right, r->right));
}

PageRef OrderEditor::concat(const PageRef& a, const PageRef& b) {
  metrics_->steps += 1;
  if (!a) return b;
  if (!b) return a;
  // Goes down the inner edge of the taller tree until the heights differ by at most one, then
  // joins there. The join can add a level, so each page on the way back is rebalanced.
  if (a->height > b->height + 1) return rebalance(branch(a->left, concat(a->right, b)));
  if (b->height > a->height + 1) return rebalance(branch(concat(a, b->left), b->right));
  return branch(a, b);
}

std::pair<PageRef, PageRef> OrderEditor::split(const PageRef& page, std::int64_t k) {
  metrics_->steps += 1;
  if (!page) return {nullptr, nullptr};
  if (k == 0) return {nullptr, page};
  if (k == page->length) return {page, nullptr};
  if (page->isLeaf()) {
    const std::span<const LayoutBodyId> all(page->entries);
    // The shorter part is the one located anew: cutting 10 entries at 3 relocates 3. An even cut
    // relocates the second half.
    if (k < page->length - k) {
      PageRef first = leaf(all.first(static_cast<std::size_t>(k)));
      return {std::move(first), trailingPart(*page, k)};
    }
    PageRef first = leadingPart(*page, k);
    return {std::move(first), leaf(all.subspan(static_cast<std::size_t>(k)))};
  }
  const std::int64_t c = page->left->length;
  if (k == c) return {page->left, page->right};
  if (k < c) {
    auto [x, y] = split(page->left, k);
    // The cut-off remainder may be much lower than the right child, so concat joins them to keep
    // the balance.
    return {std::move(x), concat(y, page->right)};
  }
  auto [x, y] = split(page->right, k - c);
  return {concat(page->left, x), std::move(y)};
}

PageRef OrderEditor::rewrittenLeaf(const OrderPage& page,
                                   std::span<const std::pair<std::int64_t, LayoutBodyId>> written) {
  auto copy = makeRef<OrderPage>();
  copy->id = page.id;
  copy->entries = page.entries;
  copy->length = page.length;
  copy->base = page.base;
  for (const auto& [index, body] : written) {
    copy->entries[static_cast<std::size_t>(index)] = body;
    newLocations_.emplace_back(body, OrderLocation{page.id, page.base + index});
  }
  // Counted afresh, because a written body may differ from the one it replaces in being derived or
  // not.
  for (const auto& entry : copy->entries) {
    if (entry.isDerived()) ++copy->derivedCount;
  }
  metrics_->createdPages += 1;
  metrics_->copiedEntries += copy->length;
  return copy;
}

LayoutOrderSequence OrderEditor::finish(PageRef root, LayoutOrderChangeRef change) {
  // The root gets a null parent. This record comes after any the page received as a child during
  // the edit, and the last one written stands.
  if (root) newParents_.emplace_back(root->id, OrderParent{nullptr, -root->base});
  auto data = std::make_shared<LayoutOrderSequence::Data>();
  // Both record lists are counted before they are moved away below.
  metrics_->locationWrites += static_cast<std::int64_t>(newLocations_.size() + removed_.size());
  auto locations = base_.locations;
  for (const auto& id : removed_) locations = locations.removed(id);
  data->locations = locations.updatedAll(std::move(newLocations_));
  metrics_->parentWrites += static_cast<std::int64_t>(newParents_.size());
  data->parents = base_.parents.overwriteAll(std::move(newParents_));
  data->root = std::move(root);
  if (change) {
    const auto& predecessor = change->base->data();
    data->editDepth = checked::add_or_throw(predecessor.editDepth, 1, LayoutOverflow{"order edit depth"});
    data->lineage = predecessor.lineage;
  }
  data->change = std::move(change);
  return LayoutOrderSequence(std::move(data));
}

}  // namespace order_detail

}  // namespace velmor::timeline::layout
