#pragma once
// The working state of one order edit: builds, splits and concatenates pages, records the new
// locations and parents, and finishes into a new sequence.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <velmor_timeline/layout/layout_order_sequence.hpp>

namespace velmor::timeline::layout::order_detail {

inline constexpr std::size_t kLeafCapacity = 128;

// The next page id of the process-wide counter; a state error "order page ids exhausted".
[[nodiscard]] std::int64_t allocatePageId();

class OrderEditor {
 public:
  OrderEditor(const LayoutOrderSequence::Data& base, LayoutOrderMetrics* metrics) noexcept
      : base_(base), metrics_(metrics != nullptr ? metrics : &ownMetrics_) {}

  [[nodiscard]] PageRef leaf(std::span<const LayoutBodyId> entries);
  [[nodiscard]] PageRef branch(PageRef left, PageRef right);
  // Leaves of 128 combined pairwise by halves: a perfectly balanced tree; null for no bodies.
  [[nodiscard]] PageRef build(std::span<const LayoutBodyId> bodies);
  [[nodiscard]] PageRef concat(const PageRef& a, const PageRef& b);
  // The first k entries and the rest; whole pages are shared. A cut leaf's longer part keeps its id
  // and locations; only the shorter part's entries are located anew.
  [[nodiscard]] std::pair<PageRef, PageRef> split(const PageRef& page, std::int64_t k);
  // A copy of the leaf with entries[i] := written[i] for each index, keeping the leaf's id so its
  // other entries keep valid locations.
  [[nodiscard]] PageRef rewrittenLeaf(const OrderPage& page,
                                      std::span<const std::pair<std::int64_t, LayoutBodyId>> written);
  // The first k entries of the leaf under its id, so their locations stay valid (split gives the
  // rest a new leaf and locations).
  [[nodiscard]] PageRef leadingPart(const OrderPage& page, std::int64_t k);
  // The entries of the leaf past its first k under its id and a base k further on, so their
  // locations stay valid too.
  [[nodiscard]] PageRef trailingPart(const OrderPage& page, std::int64_t k);
  // The body's location is deleted at finish (before the new locations are written).
  void markRemoved(const LayoutBodyId& id) { removed_.push_back(id); }
  [[nodiscard]] LayoutOrderMetrics& metrics() noexcept { return *metrics_; }
  [[nodiscard]] LayoutOrderSequence finish(PageRef root, LayoutOrderChangeRef change);

 private:
  PageRef combine(const std::vector<PageRef>& leaves, std::size_t i, std::size_t j);
  PageRef rebalance(const PageRef& p);

  const LayoutOrderSequence::Data& base_;
  LayoutOrderMetrics ownMetrics_;
  LayoutOrderMetrics* metrics_;
  std::vector<std::pair<LayoutBodyId, OrderLocation>> newLocations_;
  // By page id, in the order written: a page's last write stands (the radix keeps the last of equal
  // keys), so no map is kept beside it.
  std::vector<RadixEntry<OrderParent>> newParents_;
  std::vector<LayoutBodyId> removed_;
};

}  // namespace velmor::timeline::layout::order_detail
