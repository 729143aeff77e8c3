#pragma once
// TimelineLayoutSceneProjection: the semantic layout scene of one kernel version, with the
// definition storyline whose stacks it holds, the catalog of those stacks and what the scene
// builder needs to advance it to the next version (media index, geometry and appearance functions,
// and each stack's raw kernel order with the mask of its projected entries).
//
// A value handle: copies are the same projection (isIdenticalTo); the kernel version is held by
// strong reference and compared by identity.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/layout/layout_body.hpp>
#include <velmor_timeline/layout/layout_media_index.hpp>
#include <velmor_timeline/layout/layout_order_mask.hpp>
#include <velmor_timeline/layout/layout_order_sequence.hpp>
#include <velmor_timeline/layout/layout_projection_catalog.hpp>
#include <velmor_timeline/layout/layout_scene.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>

namespace velmor::timeline {
class TimelineQuery;
}

namespace velmor::timeline::layout {

// What the appearance function says about one connection's body.
struct LayoutBodyAppearance {
  std::int64_t height = 0;
  LayoutDomainId domain;
  LayoutPlacementClass placementClass = LayoutPlacementClass::visualLike;
  friend bool operator==(const LayoutBodyAppearance&, const LayoutBodyAppearance&) = default;
};

// What the caller's geometry function gives for one connection; only the height is read.
struct LayoutBodyGeometry {
  LayoutDomainId domain;
  std::int64_t height = 0;
};

using LayoutGeometryFunction =
    std::function<LayoutBodyGeometry(const TimelineQuery&, const ConnectionRecord&, const LayoutStackKey&)>;
using LayoutAppearanceFunction =
    std::function<LayoutBodyAppearance(const TimelineQuery&, const ConnectionRecord&, const LayoutStackKey&)>;

namespace detail {
// One stack's kernel connection order, projected or not (no recorded history), and which of its
// entries have a body in the scene.
struct ProjectionOrder {
  LayoutOrderSequence rawOrder;
  LayoutOrderMask mask;
};
}  // namespace detail

class TimelineLayoutSceneProjection {
 public:
  using Orders = PersistentLayoutMap<LayoutStackKey, detail::ProjectionOrder>;

  // A projection as the scene builder makes it.
  TimelineLayoutSceneProjection(TimelineVersionRef version, LayoutScene scene, StorylineHandle definition,
                                TimelineLayoutMediaIndex media, LayoutGeometryFunction geometry,
                                LayoutProjectionCatalog catalog, LayoutAppearanceFunction appearance, Orders orders)
      : data_(std::make_shared<const Data>(Data{std::move(version), std::move(scene), definition, std::move(media),
                                                std::move(geometry), std::move(catalog), std::move(appearance),
                                                std::move(orders)})) {}
  // A hand-laid scene without the builder's bookkeeping (no media, geometry, appearance or orders):
  // components and the engine read it, the scene builder refuses to advance it.
  TimelineLayoutSceneProjection(TimelineVersionRef version, LayoutScene scene, StorylineHandle definition,
                                LayoutProjectionCatalog catalog)
      : data_(std::make_shared<const Data>(Data{std::move(version),
                                                std::move(scene),
                                                definition,
                                                std::nullopt,
                                                nullptr,
                                                std::move(catalog),
                                                nullptr,
                                                {}})) {}

  [[nodiscard]] const TimelineVersionRef& version() const noexcept { return data_->version; }
  [[nodiscard]] const LayoutScene& scene() const noexcept { return data_->scene; }
  [[nodiscard]] StorylineHandle definition() const noexcept { return data_->definition; }
  // Absent only for a hand-laid scene.
  [[nodiscard]] const std::optional<TimelineLayoutMediaIndex>& media() const noexcept { return data_->media; }
  [[nodiscard]] const LayoutGeometryFunction& geometry() const noexcept { return data_->geometry; }
  [[nodiscard]] const LayoutProjectionCatalog& catalog() const noexcept { return data_->catalog; }
  [[nodiscard]] const LayoutAppearanceFunction& appearance() const noexcept { return data_->appearance; }
  [[nodiscard]] const Orders& orders() const noexcept { return data_->orders; }
  [[nodiscard]] bool isIdenticalTo(const TimelineLayoutSceneProjection& other) const noexcept {
    return data_ == other.data_;
  }

 private:
  struct Data {
    TimelineVersionRef version;
    LayoutScene scene;
    StorylineHandle definition;
    std::optional<TimelineLayoutMediaIndex> media;
    LayoutGeometryFunction geometry;
    LayoutProjectionCatalog catalog;
    LayoutAppearanceFunction appearance;
    Orders orders;
  };
  std::shared_ptr<const Data> data_;
};

}  // namespace velmor::timeline::layout
