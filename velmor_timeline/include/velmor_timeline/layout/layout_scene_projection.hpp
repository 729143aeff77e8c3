#pragma once
// TimelineLayoutSceneProjection: the semantic layout scene of one kernel version, with the
// definition storyline whose stacks it holds and the catalog of those stacks.
//
// A value handle: copies are the same projection (isIdenticalTo); the kernel version is held by
// strong reference and compared by identity.

#include <memory>

#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/layout/layout_projection_catalog.hpp>
#include <velmor_timeline/layout/layout_scene.hpp>

namespace velmor::timeline::layout {

class TimelineLayoutSceneProjection {
 public:
  TimelineLayoutSceneProjection(TimelineVersionRef version, LayoutScene scene, StorylineHandle definition,
                                LayoutProjectionCatalog catalog)
      : data_(
            std::make_shared<const Data>(Data{std::move(version), std::move(scene), definition, std::move(catalog)})) {}

  [[nodiscard]] const TimelineVersionRef& version() const noexcept { return data_->version; }
  [[nodiscard]] const LayoutScene& scene() const noexcept { return data_->scene; }
  [[nodiscard]] StorylineHandle definition() const noexcept { return data_->definition; }
  [[nodiscard]] const LayoutProjectionCatalog& catalog() const noexcept { return data_->catalog; }
  [[nodiscard]] bool isIdenticalTo(const TimelineLayoutSceneProjection& other) const noexcept {
    return data_ == other.data_;
  }

 private:
  struct Data {
    TimelineVersionRef version;
    LayoutScene scene;
    StorylineHandle definition;
    LayoutProjectionCatalog catalog;
  };
  std::shared_ptr<const Data> data_;
};

}  // namespace velmor::timeline::layout
