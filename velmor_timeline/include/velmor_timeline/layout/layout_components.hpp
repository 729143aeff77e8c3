#pragma once
// TimelineLayoutComponents: the expanded containers of one scene projection.
//
// A component is an expanded owner (the element body of a container) whose inside is laid out in
// the enclosing scene as derived bodies. The value records the expanded owners, each owner's
// derived bodies, what each component depends on, and the appearance that merges the derived
// bodies into the scene the depth solver lays out. It is built once and then carried from version
// to version by advance, which re-resolves only the owners the update touched (each resolver call
// at most once per touched owner); everything else is shared with the previous value. A re-resolved
// group hands the appearance only the attachments that differ from the ones it tracks; with a
// member resolver, a group whose members only changed in place is resolved member by member.
//
// Immutable value handle; every failure leaves the old value intact.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <velmor_timeline/layout/layout_appearance.hpp>
#include <velmor_timeline/layout/layout_component_dependencies.hpp>
#include <velmor_timeline/layout/layout_scene_projection.hpp>
#include <velmor_timeline/layout/layout_update.hpp>

namespace velmor::timeline::layout {

// The owner element's absolute start and end.
using LayoutOwnerExtent = std::pair<std::int64_t, std::int64_t>;
using LayoutGroupResolver = std::function<std::vector<LayoutDerivedAttachment>(
    const TimelineQuery&, const LayoutBodyId&, const LayoutOwnerExtent&, const LayoutScene&)>;
using LayoutDependencyResolver = std::function<std::vector<ElementHandle>(const TimelineQuery&, const LayoutBodyId&)>;
// One changed element of an owner's group as the member resolver gets it, with the attachments the
// group had for it (none for an element that is no member, or a member without a body).
struct LayoutGroupMember {
  ElementHandle element;
  std::vector<LayoutDerivedAttachment> previous;
};
// The attachments the group resolver would give now for the listed elements, in their order, each
// member's found from its previous ones (which carry its identities); or none where the whole group
// must be resolved (a change of one member that can move the others' identities). Whoever hands one
// over promises that a member's attachments depend only on the owner's extent and scene body, the
// member's own record and its place in its storyline, that the group resolver names each
// attachment's member, and that the dependency resolver names the members of the storylines the
// group is made of.
using LayoutGroupMemberResolver = std::function<std::optional<std::vector<LayoutDerivedAttachment>>(
    const TimelineQuery&, const LayoutBodyId&, const LayoutOwnerExtent&, const LayoutScene&,
    std::span<const LayoutGroupMember>)>;

// How an owner's group follows the owner. resolved: an owner the update touched is resolved again.
// withOwner: whoever hands it over promises that a group depends only on the owner's extent, its
// scene body and the bodies beside it in its partition's order, and the records of the owner's
// recipe and of what the owner holds (its storylines, their members, recursively); that moving the
// extent and the scene body by one delta in time, all else the same, moves every attachment's body
// by that delta and changes nothing else of it; and that the dependency resolver's elements depend
// on what the owner holds alone.
enum class LayoutGroupMotion { resolved, withOwner };

class TimelineLayoutComponents {
 public:
  // LayoutStructuralError "component identity does not match its registered occurrence" for a
  // group body of role "element" or "reservation" or of another source element.
  [[nodiscard]] static TimelineLayoutComponents build(LayoutDependencyResolver dependencyResolver,
                                                      std::span<const LayoutBodyId> owners,
                                                      LayoutGroupResolver groupResolver,
                                                      const TimelineLayoutSceneProjection& projection,
                                                      LayoutGroupMemberResolver memberResolver = nullptr,
                                                      LayoutGroupMotion motion = LayoutGroupMotion::resolved);

  // update leads from this value's version to projection's; LayoutStructuralError "component update
  // requires exact Kernel and semantic versions", "invalidated component owner is not expanded". An
  // expanded id that is not live is refused by the dependencies. An owner is resolved member by
  // member when there is a member resolver, the update reached it only through elements of its
  // recipe that stay in their storylines at their indexes (and those storylines keep their
  // lengths), its extent and scene body are unchanged, it is neither expanded nor invalidated here,
  // and the changed members keep their body identities; otherwise its group is resolved whole.
  // With LayoutGroupMotion::withOwner, a touched owner that is not expanded here, whose recipe's
  // records and held content the update left alone, whose chain it kept, and whose extent, scene
  // body and order neighbours only moved by one delta keeps its group moved by that delta,
  // unresolved (a ripple moves the owners after it so).
  [[nodiscard]] TimelineLayoutComponents advance(const TimelineLayoutSceneProjection& projection,
                                                 const TimelineLayoutUpdate& update,
                                                 std::span<const LayoutBodyId> expanded = {},
                                                 std::span<const LayoutBodyId> invalidated = {}) const;

  // The owner's derived bodies in resolver order; one shared empty list for an owner not expanded.
  [[nodiscard]] const std::vector<LayoutBodyId>& componentBodies(const LayoutBodyId& owner) const;
  [[nodiscard]] bool isExpanded(const LayoutBodyId& owner) const noexcept {
    return data_->dependencies.contains(owner);
  }
  // In LayoutBodyId order.
  [[nodiscard]] std::vector<LayoutBodyId> expandedOwners() const;

  [[nodiscard]] const TimelineLayoutSceneProjection& sceneProjection() const noexcept { return data_->projection; }
  [[nodiscard]] const LayoutAppearanceProjection& appearance() const noexcept { return data_->appearance; }
  [[nodiscard]] const LayoutComponentDependencies& dependencies() const noexcept { return data_->dependencies; }
  // The kernel version the components belong to.
  [[nodiscard]] const TimelineVersionRef& version() const noexcept { return data_->dependencies.version(); }
  // The scene the engine solves: the appearance's composed scene.
  [[nodiscard]] const LayoutScene& solvedScene() const noexcept { return data_->appearance.composed(); }
  [[nodiscard]] bool isIdenticalTo(const TimelineLayoutComponents& other) const noexcept {
    return data_ == other.data_;
  }

 private:
  using BodyList = std::shared_ptr<const std::vector<LayoutBodyId>>;
  // The bodies of each member the group resolver named, by the member's packed key.
  using MemberBodies = std::shared_ptr<const std::unordered_map<std::int64_t, std::vector<LayoutBodyId>>>;
  struct Data {
    TimelineLayoutSceneProjection projection;
    LayoutAppearanceProjection appearance;
    LayoutComponentDependencies dependencies;
    PersistentLayoutMap<LayoutBodyId, BodyList> bodiesByOwner;
    PersistentLayoutMap<LayoutBodyId, MemberBodies> membersByOwner;
    LayoutGroupResolver groupResolver;
    LayoutDependencyResolver dependencyResolver;
    LayoutGroupMemberResolver memberResolver;
    LayoutGroupMotion motion = LayoutGroupMotion::resolved;
  };
  struct AttachmentChanges;
  // An owner whose group moves by delta with it, and its stored bodies (this value's, which outlives
  // the advance).
  struct MovedOwner {
    LayoutBodyId owner;
    std::int64_t delta = 0;
    const std::vector<LayoutBodyId>* bodies = nullptr;
  };
  explicit TimelineLayoutComponents(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}
  // The touched owners whose groups must be resolved whole; the others' member changes go to
  // changes.
  [[nodiscard]] std::vector<LayoutBodyId> resolveMembers(const std::vector<LayoutBodyId>& touched,
                                                         const std::unordered_set<LayoutBodyId>& whole,
                                                         const LayoutComponentDependencies& working,
                                                         const LayoutDependencyCauses& causes,
                                                         const TimelineLayoutSceneProjection& projection,
                                                         const TimelineLayoutUpdate& update,
                                                         AttachmentChanges& changes) const;
  // The touched owners (in identity order) whose groups move with them, withOwner only, taken out of
  // touched in that order; those whose delta is zero keep their groups as they are. working is the
  // dependencies on the update's target.
  [[nodiscard]] std::vector<MovedOwner> takeMovedOwners(std::vector<LayoutBodyId>& touched,
                                                        std::span<const LayoutBodyId> expanded,
                                                        const LayoutComponentDependencies& working,
                                                        const TimelineLayoutSceneProjection& projection,
                                                        const TimelineLayoutUpdate& update) const;
  // The one shift by which the scene's runs moved their stacks, and whether each kept its order.
  struct RunShift {
    std::int64_t shift = 0;
    bool ordersKept = false;
  };
  // The runs' shift where a run's member owner moved its extent with its scene body by it: such an
  // owner moved by the shift alone where its neighbours stay (all of them, where the orders are kept).
  [[nodiscard]] std::optional<RunShift> runShift(const TimelineLayoutSceneProjection& projection,
                                                 const TimelineLayoutUpdate& update) const;
  // The delta by which the owner's extent, scene body and order neighbours moved, if only that.
  [[nodiscard]] std::optional<std::int64_t> ownerDelta(const LayoutBodyId& owner, const LayoutScene& scene,
                                                       const TimelineLayoutUpdate& update, RopeLeafBase& before,
                                                       RopeLeafBase& after) const;
  // The owner's changed members' bodies that leave and attachments that arrive, or none where its
  // group must be resolved whole.
  [[nodiscard]] std::optional<std::pair<std::vector<LayoutBodyId>, std::vector<LayoutDerivedAttachment>>> memberChanges(
      const LayoutBodyId& owner, std::span<const ElementHandle> hits, const TimelineLayoutSceneProjection& projection,
      const TimelineLayoutUpdate& update) const;

  std::shared_ptr<const Data> data_;
};

}  // namespace velmor::timeline::layout
