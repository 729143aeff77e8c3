#pragma once
// TimelineLayoutComponents: the expanded containers of one scene projection.
//
// A component is an expanded owner (the element body of a container) whose inside is laid out in
// the enclosing scene as derived bodies. The value records the expanded owners, each owner's
// derived bodies, what each component depends on, and the appearance that merges the derived
// bodies into the scene the depth solver lays out. It is built once and then carried from version
// to version by advance, which re-resolves only the owners the update touched (each resolver call
// at most once per touched owner); everything else is shared with the previous value.
//
// Immutable value handle; every failure leaves the old value intact.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

class TimelineLayoutComponents {
 public:
  // LayoutStructuralError "component identity does not match its registered occurrence" for a
  // group body of role "element" or "reservation" or of another source element.
  [[nodiscard]] static TimelineLayoutComponents build(LayoutDependencyResolver dependencyResolver,
                                                      std::span<const LayoutBodyId> owners,
                                                      LayoutGroupResolver groupResolver,
                                                      const TimelineLayoutSceneProjection& projection);

  // update leads from this value's version to projection's; LayoutStructuralError "component update
  // requires exact Kernel and semantic versions", "invalidated component owner is not expanded". An
  // expanded id that is not live is refused by the dependencies.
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
  struct Data {
    TimelineLayoutSceneProjection projection;
    LayoutAppearanceProjection appearance;
    LayoutComponentDependencies dependencies;
    PersistentLayoutMap<LayoutBodyId, BodyList> bodiesByOwner;
    LayoutGroupResolver groupResolver;
    LayoutDependencyResolver dependencyResolver;
  };
  explicit TimelineLayoutComponents(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}

  std::shared_ptr<const Data> data_;
};

}  // namespace velmor::timeline::layout
