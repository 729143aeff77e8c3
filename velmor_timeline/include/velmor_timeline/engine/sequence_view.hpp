#pragma once
// TimelineSequenceNode: a rope page of a version (storyline ropes, connection-order ropes or the
// ownership tour) as a read-only node that a reader can walk, remember and later test for
// currency with TimelineQuery::isCurrentSequenceNode.
//
// A node's identity is its page's serial, which is unique per page object and never reused, so two
// nodes stand for the same page object exactly when their identities are equal (page ids alone are
// not enough: a later version may reuse an id for a new page). Nodes are made on demand.

#include <cstdint>
#include <optional>
#include <span>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/rope_page.hpp>

namespace velmor::timeline {

class TimelineSequenceNode {
 public:
  explicit TimelineSequenceNode(RopeRoot page) : page_(std::move(page)) {}

  [[nodiscard]] const RopePage& page() const noexcept { return *page_; }
  [[nodiscard]] std::int64_t pageId() const noexcept { return page_->id(); }
  [[nodiscard]] std::int64_t memberCount() const noexcept { return page_->count(); }
  [[nodiscard]] bool isLeaf() const noexcept { return page_->isLeaf(); }
  [[nodiscard]] std::uint64_t identity() const noexcept { return page_->serial(); }

  // Absent for a leaf.
  [[nodiscard]] std::optional<TimelineSequenceNode> left() const;
  [[nodiscard]] std::optional<TimelineSequenceNode> right() const;
  // A leaf's handles in order; empty for a branch.
  [[nodiscard]] std::span<const ElementHandle> handles() const noexcept;

 private:
  RopeRoot page_;
};

}  // namespace velmor::timeline
