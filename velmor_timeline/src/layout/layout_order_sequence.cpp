/*
 * Keeps an ordered list of unique body ids in a tree of shared pages, with maps from each body to
 * its page and from each page to its parent. Lookup by rank goes down the tree using subtree
 * lengths, while rankOf climbs from the body's page to the root. Edits validate their input, then
 * split, build and concatenate pages through an OrderEditor, which finishes a new sequence and
 * leaves the old one intact. Inserting and erasing also record a change that points back to the
 * base sequence, forming a history chain.
 */
#include <velmor_timeline/layout/layout_order_sequence.hpp>

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "layout/layout_order_editor.hpp"
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

using order_detail::OrderEditor;
using order_detail::OrderLocation;
using order_detail::OrderPage;
using order_detail::OrderParent;
using order_detail::PageRef;

namespace {

void checkRange(std::int64_t start, std::int64_t end, std::int64_t length) {
  if (start < 0 || start > length) throw RangeFailure("Invalid value: not in inclusive range", "start", 0, length);
  if (end < start || end > length) throw RangeFailure("Invalid value: not in inclusive range", "end", start, length);
}

[[noreturn]] void throwReservationInspected() {
  throw LayoutStructuralError("semantic order query cannot inspect preview reservations");
}

// s and e count from the start of this page. With a left child of length 4, the range 2 to 7
// becomes 2 to 4 on the left and 0 to 3 on the right.
void visitRange(const OrderPage* page, std::int64_t s, std::int64_t e,
                const std::function<void(const LayoutBodyId&)>& action) {
  if (page == nullptr || s >= e) return;
  if (page->isLeaf()) {
    for (std::int64_t i = s; i < e; ++i) action(page->entries[static_cast<std::size_t>(i)]);
    return;
  }
  const std::int64_t d = page->left->length;
  if (s < d) visitRange(page->left.get(), s, std::min(e, d), action);
  if (d < e) visitRange(page->right.get(), std::max<std::int64_t>(s - d, 0), e - d, action);
}

std::int64_t semanticCountTo(const OrderPage* page, std::int64_t k) {
  if (page == nullptr || k == 0) return 0;
  // A page covered in full is answered from its totals, without reading its entries.
  if (k == page->length) return page->length - page->derivedCount;
  if (!page->isLeaf()) {
    const std::int64_t b = page->left->length;
    if (b >= k) return semanticCountTo(page->left.get(), k);
    // With a left child of 4 entries, 1 of them derived, k = 6 gives 3 plus the count in the first
    // 2 entries on the right.
    return (b - page->left->derivedCount) + semanticCountTo(page->right.get(), k - b);
  }
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < k; ++i) {
    const auto& entry = page->entries[static_cast<std::size_t>(i)];
    if (entry.isReservation()) throwReservationInspected();
    if (entry.isElement()) ++count;
  }
  return count;
}

void collectDerived(const OrderPage* page, std::int64_t s, std::int64_t e, std::vector<LayoutBodyId>& out) {
  // The derived total lets whole subtrees be skipped, so the cost follows the derived entries
  // found more than the width of the range.
  if (page == nullptr || s >= e || page->derivedCount == 0) return;
  if (page->isLeaf()) {
    for (std::int64_t i = s; i < e; ++i) {
      const auto& entry = page->entries[static_cast<std::size_t>(i)];
      if (entry.isDerived()) out.push_back(entry);
    }
    return;
  }
  const std::int64_t d = page->left->length;
  if (s < d) collectDerived(page->left.get(), s, std::min(e, d), out);
  if (d < e) collectDerived(page->right.get(), std::max<std::int64_t>(s - d, 0), e - d, out);
}

// Static storage keeps the reference valid for any editor that starts from nothing.
const LayoutOrderSequence::Data& emptyBase() {
  static const LayoutOrderSequence::Data base;
  return base;
}

}  // namespace

LayoutOrderBodies::LayoutOrderBodies(std::vector<LayoutBodyId> ids) {
  // No ids leaves parts_ null, which forEach and isEmpty both read as no bodies.
  if (ids.empty()) return;
  std::vector<Part> parts(1);
  parts[0].ids = std::move(ids);
  parts_ = std::make_shared<const std::vector<Part>>(std::move(parts));
}

LayoutOrderBodies::LayoutOrderBodies(std::vector<Part> parts, std::unordered_set<LayoutBodyId> excluded)
    : parts_(std::make_shared<const std::vector<Part>>(std::move(parts))) {
  // An empty exclusion set is stored as null, so isEmpty can take its short path.
  if (!excluded.empty()) excluded_ = std::make_shared<const std::unordered_set<LayoutBodyId>>(std::move(excluded));
}

// Bodies come out part by part, in the order of the parts. A part with a page is read from the
// tree at this point; one without carries its ids itself.
void LayoutOrderBodies::forEach(const std::function<void(const LayoutBodyId&)>& action) const {
  if (!parts_) return;
  auto filtered = [&](const LayoutBodyId& id) {
    if (!excluded_ || !excluded_->contains(id)) action(id);
  };
  for (const Part& part : *parts_) {
    if (part.page) {
      visitRange(part.page.get(), part.start, part.end, filtered);
    } else {
      for (const auto& id : part.ids) filtered(id);
    }
  }
}

std::vector<LayoutBodyId> LayoutOrderBodies::toVector() const {
  std::vector<LayoutBodyId> out;
  forEach([&](const LayoutBodyId& id) { out.push_back(id); });
  return out;
}

bool LayoutOrderBodies::isEmpty() const {
  bool any = false;
  // Without exclusions the part bounds settle the answer. With them a non-empty range may still
  // yield nothing, so the bodies have to be walked.
  if (!excluded_ && parts_) {
    for (const Part& part : *parts_) any = any || (part.page ? part.start < part.end : !part.ids.empty());
    return !any;
  }
  forEach([&](const LayoutBodyId&) { any = true; });
  return !any;
}

// baseIdentity survives in the copy, so changesSince can still match the direct predecessor, but
// it can't walk back past this record.
LayoutOrderChangeRef LayoutOrderChange::withoutBase() const {
  auto copy = std::make_shared<LayoutOrderChange>(*this);
  copy->base.reset();
  return copy;
}

// The stack holds bare page pointers, so the sequence must outlive its iterators.
LayoutOrderSequence::Iterator::Iterator(const OrderPage* root) {
  if (root != nullptr) stack_.push_back(root);
  nextLeaf();
}

void LayoutOrderSequence::Iterator::nextLeaf() {
  leaf_ = nullptr;
  index_ = 0;
  while (!stack_.empty()) {
    const OrderPage* page = stack_.back();
    stack_.pop_back();
    if (page->isLeaf()) {
      leaf_ = page;
      return;
    }
    // The right child is pushed first so that the left one is popped first, which yields leaves in
    // rank order.
    stack_.push_back(page->right.get());
    stack_.push_back(page->left.get());
  }
}

// Unwinds the history in a loop. Left to the default members, each change would destroy its base
// and that base its own change, nesting as deep as the chain is long, and a long history could
// exhaust the stack.
LayoutOrderSequence::Data::~Data() {
  LayoutOrderChangeRef next = std::move(change);
  while (next && next.use_count() == 1) {
    // Sole owners: the change and its base were made mutable and only published as const.
    auto& owned = const_cast<LayoutOrderChange&>(*next);
    // The base data is taken out of the record before the record is dropped, so dropping it
    // doesn't recurse into older data.
    std::shared_ptr<const Data> base = owned.base ? std::move(owned.base->data_) : nullptr;
    next.reset();
    // If someone else still holds the base, the rest of the chain belongs to them too and must
    // stay.
    if (!base || base.use_count() != 1) return;
    next = std::move(const_cast<Data&>(*base).change);
  }
}

LayoutOrderSequence::LayoutOrderSequence() : data_(std::make_shared<Data>()) {}

LayoutOrderSequence LayoutOrderSequence::of(const std::vector<LayoutBodyId>& bodies) {
  std::unordered_set<LayoutBodyId> seen;
  for (const auto& body : bodies) {
    if (!seen.insert(body).second) throw LayoutStructuralError("order contains duplicate bodies");
  }
  // Starts from the empty base and finishes with a null change, so the result has no recorded
  // history.
  OrderEditor editor(emptyBase(), nullptr);
  PageRef root = editor.build(bodies);
  return editor.finish(std::move(root), nullptr);
}

const LayoutBodyId& LayoutOrderSequence::at(std::int64_t index, LayoutOrderMetrics* metrics) const {
  if (index < 0 || index >= length()) throw IndexFailure(index, length());
  const OrderPage* page = data_->root.get();
  while (!page->isLeaf()) {
    if (metrics != nullptr) metrics->steps += 1;
    if (index < page->left->length) {
      page = page->left.get();
    } else {
      // The index becomes relative to the right child: 6 with a left length of 4 turns into 2.
      index -= page->left->length;
      page = page->right.get();
    }
  }
  if (metrics != nullptr) metrics->steps += 1;
  return page->entries[static_cast<std::size_t>(index)];
}

LayoutOrderBodies LayoutOrderSequence::getRange(std::int64_t start, std::int64_t end) const {
  checkRange(start, end, length());
  if (start == end) return {};
  // The range holds the root and two bounds instead of copied ids, so it keeps the pages alive for
  // as long as it exists.
  return LayoutOrderBodies({LayoutOrderBodies::Part{data_->root, start, end, {}}}, {});
}

// Adds the offsets met on the way up to the index in the leaf: index 3 with offsets 4, 10 and 0
// gives rank 17. An absent body gives -1.
std::int64_t LayoutOrderSequence::rankOf(const LayoutBodyId& body, LayoutOrderMetrics* metrics) const {
  const OrderLocation* location = data_->locations.find(body);
  if (location == nullptr || !data_->root) return -1;
  std::int64_t page = location->pageId;
  std::int64_t rank = location->index;
  while (true) {
    if (metrics != nullptr) metrics->steps += 1;
    const OrderParent* parent = data_->parents.find(page);
    if (parent == nullptr) return -1;
    rank += parent->offset;
    if (!parent->branch) break;
    page = parent->branch->id;
  }
  // The climb must end at this sequence's own root; a chain that ends at another page doesn't
  // count as present.
  return page == data_->root->id ? rank : -1;
}

const LayoutBodyId& LayoutOrderSequence::semanticAt(std::int64_t n) const {
  if (n < 0 || n >= semanticCount()) throw IndexFailure(n, semanticCount(), "index");
  const OrderPage* page = data_->root.get();
  while (!page->isLeaf()) {
    // Only non-derived entries count towards n, so the descent is steered by length less
    // derivedCount.
    const std::int64_t s = page->left->length - page->left->derivedCount;
    if (n < s) {
      page = page->left.get();
    } else {
      n -= s;
      page = page->right.get();
    }
  }
  for (const auto& entry : page->entries) {
    if (entry.isReservation()) throwReservationInspected();
    if (!entry.isElement()) continue;
    if (n == 0) return entry;
    --n;
  }
  // Reached only if the page totals promise more elements than the leaf holds.
  throw StateFailure("invalid semantic order aggregate");
}

std::int64_t LayoutOrderSequence::semanticPrefixCount(std::int64_t end) const {
  if (end < 0 || end > length()) throw RangeFailure("Invalid value: not in inclusive range", "end", 0, length());
  return semanticCountTo(data_->root.get(), end);
}

std::vector<LayoutBodyId> LayoutOrderSequence::derivedInRange(std::int64_t start, std::int64_t end) const {
  checkRange(start, end, length());
  std::vector<LayoutBodyId> out;
  collectDerived(data_->root.get(), start, end, out);
  return out;
}

LayoutOrderSequence LayoutOrderSequence::inserted(std::int64_t at, const std::vector<LayoutBodyId>& bodies) const {
  if (at < 0 || at > length()) throw RangeFailure("Invalid value: not in inclusive range", "at", 0, length());
  std::unordered_set<LayoutBodyId> seen;
  for (const auto& body : bodies) {
    if (!seen.insert(body).second || contains(body)) {
      throw LayoutStructuralError("inserted order identities are not unique");
    }
  }
  // Nothing to insert returns the same sequence with the same identity, so no empty step enters
  // the history.
  if (bodies.empty()) return *this;
  OrderEditor editor(*data_, nullptr);
  auto [x, y] = editor.split(data_->root, at);
  PageRef built = editor.build(bodies);
  PageRef left = editor.concat(x, built);
  PageRef root = editor.concat(left, y);
  auto change = std::make_shared<LayoutOrderChange>();
  change->base = *this;
  change->baseIdentity = identity();
  change->inserted = bodies;
  return editor.finish(std::move(root), std::move(change));
}

LayoutOrderSequence LayoutOrderSequence::erased(std::int64_t start, std::int64_t end,
                                                LayoutOrderMetrics* metrics) const {
  checkRange(start, end, length());
  if (start == end) return *this;
  OrderEditor editor(*data_, metrics);
  auto [x, y] = editor.split(data_->root, start);
  // The second cut is relative to y, which already begins at start, hence end - start.
  auto [discarded, z] = editor.split(y, end - start);
  PageRef root = editor.concat(x, z);
  auto change = std::make_shared<LayoutOrderChange>();
  change->base = *this;
  change->baseIdentity = identity();
  // The removed bodies are a range over the old tree, so nothing is copied, but the record keeps
  // the old pages alive.
  change->removed = getRange(start, end);
  return editor.finish(std::move(root), std::move(change));
}

// Identity, lineage and depth stay the same, so changesSince still treats the copy as equal to the
// original. Without the change record it no longer holds older versions.
LayoutOrderSequence stripLayoutOrderHistoryInternal(const LayoutOrderSequence& sequence) {
  auto data = std::make_shared<LayoutOrderSequence::Data>(sequence.data());
  data->change = nullptr;
  return LayoutOrderSequence(std::move(data));
}

}  // namespace velmor::timeline::layout
