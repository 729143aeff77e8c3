#pragma once
// Layout appearance: derived bodies (a component's inside, such as caption cues) merged into the
// semantic scene of a kernel version.
//
// The composed scene holds the semantic bodies plus the derived bodies; in each stack order every
// derived body sits in a slot between two adjacent semantic bodies, ordered within the slot by
// (rank, ordinal). The appearance decides which bodies exist and how they stack outward; it never
// computes a depth, lane or tick. Every step's composed scene is one direct successor of the
// previous composed scene (flattened), so the incremental solver sees one delta per step.
//
// The steps of one call (remove, rebase, re-attach, add) edit a scene of the composed orders and
// the derived bodies alone; the composed body map takes their joined changes, with the source's, in
// one delta at the end, so a large semantic delta is applied to it once.
//
// Values are immutable and share structure; a step that changes nothing returns the same
// projection (isIdenticalTo). Every failure is a LayoutStructuralError raised before a value
// exists.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <velmor_timeline/layout/layout_body.hpp>
#include <velmor_timeline/layout/layout_order_boundary.hpp>
#include <velmor_timeline/layout/layout_scene.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline::layout {

// One derived body and its place: the slot named by boundary in the order of the body's stack,
// then (rank, ordinal) within the slot. member, when the resolver names it, is the element the body
// stands for; it takes no part in the appearance.
struct LayoutDerivedAttachment {
  LayoutBody body;
  LayoutOrderBoundary boundary;
  std::int64_t rank = 0;
  std::int64_t ordinal = 0;
  std::optional<ElementHandle> member = std::nullopt;
};

using LayoutDerivedAttachmentRef = std::shared_ptr<const LayoutDerivedAttachment>;
// Tracked derived bodies, in strictly increasing identity order, that move by one delta in time and
// keep all else: their slots, members, stacks and heights (a ripple moves a caption's cues with
// their owner).
struct LayoutDerivedShift {
  std::span<const LayoutBodyId> bodies;
  std::int64_t delta = 0;
};
using LayoutTrackedAttachments = PersistentLayoutMap<LayoutBodyId, LayoutDerivedAttachmentRef>;

class LayoutAppearanceProjection {
 public:
  // The semantic scene: bodies of kind "element" only.
  [[nodiscard]] const LayoutScene& source() const noexcept { return data_->source; }
  // The source with every tracked attachment merged in; what the depth solvers lay out.
  [[nodiscard]] const LayoutScene& composed() const noexcept { return data_->composed; }
  // Each derived body's attachment as attached, with its semantic boundary: its slot, member and
  // partition hold, while its body's interval and height are those it was attached or last re-slotted
  // with. A body moved in its slot since (a ripple moves a caption's cues) is read from derived().
  [[nodiscard]] const LayoutTrackedAttachments& tracked() const noexcept { return data_->tracked; }
  // The derived bodies alone, over the composed orders: each tracked body as it is now.
  [[nodiscard]] const LayoutScene& derived() const noexcept { return data_->derived; }
  // The tracked attachment of that identity with its body as it is now, or none.
  [[nodiscard]] std::optional<LayoutDerivedAttachment> attachment(const LayoutBodyId& id) const;

  // Removes the derived bodies removed, moves the source to its direct successor scene, then adds
  // the attachments added.
  [[nodiscard]] LayoutAppearanceProjection advance(const LayoutScene& scene,
                                                   const std::vector<LayoutDerivedAttachment>& added = {},
                                                   const std::vector<LayoutBodyId>& removed = {}) const;
  // advance where the caller found replaced already: attachments in strictly increasing identity
  // order, none of them named by added or removed, each differing from the tracked one of its
  // identity in its body's interval or height alone (same boundary, rank, ordinal, member and
  // partition). Their bodies are swapped in place without being looked up and compared again, and
  // the tracked attachments stay as they are. shifted, in the same way, names tracked bodies moved
  // by their group's delta: the groups in increasing identity order, none named by another list.
  // Each shifted body is remade from the one stored, in the one pass that swaps the replaced ones.
  [[nodiscard]] LayoutAppearanceProjection advanceReplacingInternal(
      const LayoutScene& scene, const std::vector<LayoutDerivedAttachment>& added,
      const std::vector<LayoutBodyId>& removed, std::vector<LayoutDerivedAttachment> replaced,
      const std::vector<LayoutDerivedShift>& shifted = {}) const;
  [[nodiscard]] LayoutAppearanceProjection updateAttachments(const std::vector<LayoutDerivedAttachment>& added = {},
                                                             const std::vector<LayoutBodyId>& removed = {}) const;

  [[nodiscard]] bool isIdenticalTo(const LayoutAppearanceProjection& other) const noexcept {
    return data_ == other.data_;
  }

 private:
  friend class TimelineLayoutAppearanceComposer;
  struct Data {
    LayoutScene source;
    LayoutScene composed;
    // The composed orders (the very sequences) with the derived bodies only: what the steps edit.
    LayoutScene derived;
    LayoutTrackedAttachments tracked;
    // The tracked identities: a step that replaces every derived body names them as its changes.
    PersistentLayoutSet<LayoutBodyId> ids;
  };
  explicit LayoutAppearanceProjection(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}
  [[nodiscard]] static LayoutAppearanceProjection make(LayoutScene source, LayoutScene composed, LayoutScene derived,
                                                       LayoutTrackedAttachments tracked,
                                                       PersistentLayoutSet<LayoutBodyId> ids);

  std::shared_ptr<const Data> data_;
};

class TimelineLayoutAppearanceComposer {
 public:
  // The first projection over a semantic scene.
  [[nodiscard]] LayoutAppearanceProjection project(const std::vector<LayoutDerivedAttachment>& attachments,
                                                   const LayoutScene& scene) const;
  // The scene without the derived bodies removed and with the attachments added, whose boundaries
  // refer to the scene's own orders; the scene itself when both are empty.
  [[nodiscard]] LayoutScene update(const LayoutScene& scene, const std::vector<LayoutDerivedAttachment>& added = {},
                                   const std::vector<LayoutBodyId>& removed = {}) const;
};

inline constexpr TimelineLayoutAppearanceComposer kTimelineLayoutAppearanceComposer{};

namespace detail {
// The slot index 0..length of boundary in order.
[[nodiscard]] std::int64_t appearanceBoundaryIndex(const LayoutOrderSequence& order,
                                                   const LayoutOrderBoundary& boundary);
// One direct successor of base with the content of the last scene.
[[nodiscard]] LayoutScene flattenLayoutScenes(const LayoutScene& base, const std::vector<LayoutScene>& scenes);
}  // namespace detail

}  // namespace velmor::timeline::layout
