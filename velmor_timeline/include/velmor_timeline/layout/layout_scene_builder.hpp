#pragma once
// TimelineLayoutSceneBuilder: the semantic layout scene of a definition storyline, built from one
// kernel version and carried to the next adjacent version without a rebuild.
//
// The scene has two stacks, the definition storyline's above and below, in that order; each holds
// one body per connection the kernel orders there whose target has an owner. A body spans the
// target's definition-local interval, takes its height from the caller's geometry function and is
// audio-only when the media index counts audio leaves and nothing else for the target. Each stack
// also keeps its raw kernel order and the mask of the entries with a body, so an update reconciles
// only the orders the kernel changed and re-projects only the targets the update can have moved;
// a connected clip whose anchor, with the very same connections, only moved along the definition
// keeps its body moved by the anchor's shift (its start follows the anchor's by the connection's
// own offsets, and the appearance reads the target's own records); everything else is shared with
// the previous projection.
//
// The builder holds no state: one constant instance. Every failure is thrown; no partial projection
// is returned.

#include <cstdint>

#include <velmor_timeline/layout/layout_media_index.hpp>
#include <velmor_timeline/layout/layout_scene_projection.hpp>
#include <velmor_timeline/layout/layout_update.hpp>

namespace velmor::timeline::layout {

// How updateProjection finds the bodies that changed: automatic shifts the bodies of anchors that
// only moved and projects every connection afresh once the targets it would walk are a large share
// of the bodies; walk re-projects every target, shifted ones too, and fresh projects every
// connection (for tests). All give the same projection; where the kernel changed a stack's order,
// or an order no longer reads as it did, the targets are always walked.
enum class LayoutProjectionUpdateMode : std::uint8_t { automatic, walk, fresh };

class TimelineLayoutSceneBuilder {
 public:
  // The full build over the media index's version. State error "unknown layout scene definition";
  // LayoutStructuralError "connection target occurs in more than one layout stack: <id>",
  // "connection belongs to another definition-local scene".
  [[nodiscard]] TimelineLayoutSceneProjection projectDefinitionWithMedia(StorylineHandle definition,
                                                                         LayoutGeometryFunction geometry,
                                                                         const TimelineLayoutMediaIndex& media) const;
  // The projection of update's target. State errors "projection requires its exact adjacent source
  // version" (a full update, another base, or a hand-laid projection), "layout scene definition no
  // longer exists"; LayoutStructuralError "projected target absent from raw order" and the build's.
  [[nodiscard]] TimelineLayoutSceneProjection updateProjection(const TimelineLayoutSceneProjection& projection,
                                                               const TimelineLayoutUpdate& update) const;

  // The mode of this thread's updates; a test forces one and restores automatic.
  static void setUpdateMode(LayoutProjectionUpdateMode mode) noexcept;
};

inline constexpr TimelineLayoutSceneBuilder kTimelineLayoutSceneBuilder{};

namespace detail {
// The appearance function over a media index and a geometry function. State error "media and
// geometry versions differ" for a query of another version than the index's.
[[nodiscard]] LayoutAppearanceFunction indexedLayoutAppearance(const TimelineLayoutMediaIndex& media,
                                                               LayoutGeometryFunction geometry);
}  // namespace detail

}  // namespace velmor::timeline::layout
