#pragma once
// TimelineLayoutTargetResolver: where a group of moving connected bodies (ghosts) goes in the
// semantic order of its stacks, decided before the depth solver places anything.
//
// For every stack the ghosts meet, the stationary bodies they overlap in time (the incumbents) are
// found through the base layout's interval indexes, each is given a relation (inward or outward of
// the group, or blocked by media precedence), and the relations become a new stack order and the
// order actions that produce it. Stateless; reads only its immutable arguments, and the result
// shares the versions, scenes and sequences it was given.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_order_boundary.hpp>
#include <velmor_timeline/layout/layout_order_override.hpp>
#include <velmor_timeline/layout/layout_primary_target.hpp>
#include <velmor_timeline/layout/layout_scene_projection.hpp>
#include <velmor_timeline/layout/layout_version.hpp>

namespace velmor::timeline::layout {

class LayoutConnectionEditPreview;

// Compared only by identity. Text form "LayoutPreviewMode.<name>".
enum class LayoutPreviewMode : std::uint8_t {
  invalid,
  connected,
  primaryInsert,
  primaryOverwrite,
  primaryReplace,
  blockedByMediaPrecedence,
};
[[nodiscard]] std::string toString(LayoutPreviewMode mode);

// One moving body: the body it would be after the move and the top the user asks for.
struct LayoutGhost {
  LayoutBodyId id;
  LayoutBody body;
  std::int64_t requestedTop = 0;
};

// A stack whose members keep their slots but change order.
struct LayoutGroupSlotRefill {
  LayoutStackKey stack;
  LayoutStackOrder order;
};

// Bodies moved as one block to a boundary of a stack.
struct LayoutGroupSparseMove {
  LayoutStackKey stack;
  std::vector<LayoutBodyId> members;
  LayoutOrderBoundary boundary;
  LayoutStackOrder order;
};

using LayoutGroupOrderAction = std::variant<LayoutGroupSlotRefill, LayoutGroupSparseMove>;
[[nodiscard]] const LayoutStackKey& stackOf(const LayoutGroupOrderAction& action) noexcept;
[[nodiscard]] const LayoutStackOrder& orderOf(const LayoutGroupOrderAction& action) noexcept;

struct LayoutResolvedGroupTarget {
  LayoutVersion base;
  LayoutPreviewMode mode = LayoutPreviewMode::invalid;
  // The rest is empty unless mode is connected.
  std::optional<LayoutOrderOverride> orderOverride = std::nullopt;
  std::vector<LayoutGroupOrderAction> actions = {};
  std::optional<TimelineLayoutSceneProjection> stagedProjection = std::nullopt;
  std::optional<TimelineLayoutComponents> stagedComponents = std::nullopt;
  std::optional<TimelineLayoutComponents> components = std::nullopt;
  std::vector<LayoutGhost> ghosts = {};
  std::vector<LayoutBodyId> componentRoots = {};
};

struct LayoutGroupTargetOptions {
  // Place a below-side audio group outward of everything it overlaps.
  bool audioOutsideOverlaps = false;
  // For a moving body, the proxy that stands for it in the interaction layout.
  std::vector<std::pair<LayoutBodyId, LayoutBodyId>> currentPreviewBodies = {};
  // For a moving body, the root of the interaction that carries it.
  std::vector<std::pair<LayoutBodyId, LayoutBodyId>> interactionRoots = {};
  // Stationary bodies the staged scene moved in time only.
  std::vector<LayoutBodyId> passiveTranslations = {};
  // Every body the staged scene changed and still holds, other than a ghost, is such a passive
  // translation, as if listed above: what a ripple behind a moved clip does to the rest.
  bool passiveStagedChanges = false;
  const LayoutConnectionEditPreview* previousEdit = nullptr;
  std::optional<TimelineLayoutComponents> stagedComponents = std::nullopt;
  std::optional<TimelineLayoutSceneProjection> stagedProjection = std::nullopt;
};

class TimelineLayoutTargetResolver {
 public:
  // Returns with mode connected, invalid (an audio ghost above the primary storyline) or
  // blockedByMediaPrecedence; everything else is a LayoutStructuralError or LayoutPolicyViolation.
  [[nodiscard]] LayoutResolvedGroupTarget resolveConnectedGroup(
      const LayoutVersion& baseLayout, const std::optional<TimelineLayoutComponents>& components,
      const LayoutVersion& interactionLayout, const std::vector<LayoutGhost>& ghosts, const LayoutPolicy& policy,
      const LayoutGroupTargetOptions& options = {}) const;

  // An insertion at an exact edit point of the version's primary storyline. LayoutStructuralError
  // "Primary insertion requires a non-negative position and positive duration", "an editor Primary
  // baseline requires a serial Storyline", "Primary insertion intersects an unsplittable boundary".
  [[nodiscard]] LayoutPrimaryInsertTarget resolvePrimaryInsertTarget(std::int64_t duration, std::int64_t position,
                                                                     const TimelineVersionRef& version) const;
  [[nodiscard]] LayoutPrimaryInsertTarget resolveSerialInsertTarget(std::int64_t duration, std::int64_t position,
                                                                    const TimelineQuery& query,
                                                                    StorylineHandle storyline,
                                                                    const TimelineVersionRef& version) const;
  // The position when the storyline can be cut there (the given tick, also past the end).
  [[nodiscard]] std::optional<LayoutPrimaryPosition> primaryPosition(const TimelineQuery& query,
                                                                     StorylineHandle storyline,
                                                                     std::int64_t position) const;
  // The member index a pointer tick drops at in the projection's opened serial definition: after
  // a member from its exact middle on. LayoutStructuralError "drop requires an opened serial
  // definition", "drop pointer has no serial coverage".
  [[nodiscard]] LayoutPrimaryDropTarget resolveOpenedPrimaryDropTarget(
      std::int64_t pointerTick, const TimelineLayoutSceneProjection& projection) const;
};

inline constexpr TimelineLayoutTargetResolver kTimelineLayoutTargetResolver{};

}  // namespace velmor::timeline::layout
