#pragma once
// LayoutVersion: the immutable layout of one kernel version and the indexes readers query.
//
// Every map is persistent and every interval index and domain tree shares structure, so a version
// made from the previous one costs memory only for what changed. Placements are stored as solved
// inside their domain (origin 0) and projected outward through the stack's domain tree when read;
// a projection at origin 0 hands out the stored object itself and allocates nothing. A version is a
// value handle: copies are the same version (isIdenticalTo), and it lives as long as any copy.
//
// The kernel version is held only for identity: the layout compares it and hands it back.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <velmor_timeline/layout/layout_body.hpp>
#include <velmor_timeline/layout/layout_domain_tree.hpp>
#include <velmor_timeline/layout/layout_interval_index.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>
#include <velmor_timeline/layout/layout_scene.hpp>
#include <velmor_timeline/layout/persistent_layout_map.hpp>
#include <velmor_timeline/layout/persistent_layout_set.hpp>

namespace velmor::timeline {
class TimelineVersion;
}

namespace velmor::timeline::layout {

// The kernel version a layout belongs to, compared by identity only.
using LayoutKernelVersion = std::shared_ptr<const TimelineVersion>;

// A partition's body identities in semantic order: a plain list (full solver) or a view that
// filters the stack order of a scene on the fly (incremental solver), its indexed list built on the
// first indexed access and kept.
class LayoutPartitionBodies {
 public:
  LayoutPartitionBodies() : LayoutPartitionBodies(std::vector<LayoutBodyId>{}) {}
  explicit LayoutPartitionBodies(std::vector<LayoutBodyId> ids);
  // The view form; length is given by the solver.
  LayoutPartitionBodies(LayoutScene scene, LayoutPartition partition, std::int64_t length);

  [[nodiscard]] std::int64_t length() const noexcept { return length_; }
  // A range error outside 0..length-1.
  [[nodiscard]] const LayoutBodyId& at(std::int64_t index) const;
  [[nodiscard]] const LayoutBodyId& operator[](std::int64_t index) const { return at(index); }
  template <class F>
  void forEach(F&& action) const {
    if (!view_) {
      for (const auto& id : *list_) action(id);
      return;
    }
    const LayoutStackOrder* order = view_->scene.orders().find(view_->partition.key);
    if (order == nullptr) return;
    for (const auto& id : order->order) {
      const LayoutSceneBodyRef body = view_->scene.body(id);
      if (body != nullptr && body->partition() == view_->partition) action(id);
    }
  }
  [[nodiscard]] std::vector<LayoutBodyId> toVector() const;
  [[nodiscard]] bool isIdenticalTo(const LayoutPartitionBodies& other) const noexcept {
    return list_ == other.list_ && view_ == other.view_;
  }

 private:
  struct View {
    LayoutScene scene;
    LayoutPartition partition;
    mutable std::once_flag filled;
    mutable std::vector<LayoutBodyId> cache;
  };

  std::shared_ptr<const std::vector<LayoutBodyId>> list_;
  std::shared_ptr<const View> view_;
  std::int64_t length_ = 0;
};

using LayoutReverseSupports = PersistentLayoutMap<LayoutBodyId, PersistentLayoutSet<LayoutBodyId>>;

// The structures a solver may hand over instead of having them built.
struct LayoutVersionDerived {
  std::optional<LayoutReverseSupports> laneReverseSupports = std::nullopt;
  std::optional<PersistentLayoutMap<LayoutPartition, LayoutIntervalIndex>> rangeIndexes = std::nullopt;
  std::optional<LayoutReverseSupports> topReverseSupports = std::nullopt;
};

class LayoutProjectedPlacements;

// Each body's rank in its stack's semantic order, read through the scene.
class LayoutOrderRanks {
 public:
  explicit LayoutOrderRanks(LayoutScene scene) noexcept : scene_(std::move(scene)) {}
  // None when the body, its stack's order or its rank is missing.
  [[nodiscard]] std::optional<std::int64_t> find(const LayoutBodyId& id) const;
  [[nodiscard]] bool containsKey(const LayoutBodyId& id) const { return find(id).has_value(); }
  // Keys and length are those of the scene's bodies.
  [[nodiscard]] std::int64_t length() const noexcept { return scene_.bodyCount(); }
  // Walks the stack orders in key order, each sequence in order with its position.
  void forEach(const std::function<void(const LayoutBodyId&, std::int64_t)>& action) const;

 private:
  LayoutScene scene_;
};

class LayoutVersion {
 public:
  struct Data {
    LayoutKernelVersion kernel;
    LayoutPolicy policy;
    LayoutScene scene;
    PersistentLayoutMap<LayoutStackKey, LayoutDomainTree> domainTrees;
    PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef> localPlacements;
    PersistentLayoutMap<LayoutPartition, LayoutPartitionBodies> partitionBodies;
    PersistentLayoutMap<LayoutPartition, LayoutIntervalIndex> rangeIndexes;
    LayoutReverseSupports laneReverseSupports;
    LayoutReverseSupports topReverseSupports;
  };

  explicit LayoutVersion(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}

  // The projected placement; a state error "body is not present in this layout version".
  [[nodiscard]] LayoutPlacementRef placementOf(const LayoutBodyId& id) const;
  // A stored placement projected through its stack's domain tree; itself at origin 0.
  [[nodiscard]] LayoutPlacementRef projectPlacement(const LayoutPlacementRef& placement) const;
  // The signed shift projection applies: the domain's origin, negated above the primary storyline.
  [[nodiscard]] std::int64_t domainProjectionOffset(const LayoutPartition& partition) const;
  // Fills output with the partition's bodies meeting [start, end) and the open world span
  // (worldTop, worldBottom), from the primary storyline outward. Never much dearer than one pass
  // over the partition's bodies; plan forces one way of finding them (the same list either way).
  void queryViewportBodiesInto(std::int64_t start, std::int64_t end, const LayoutPartition& partition,
                               std::vector<const LayoutBody*>& output, double worldTop, double worldBottom,
                               LayoutRectanglePlan plan = LayoutRectanglePlan::automatic) const;
  // The same bodies with their local depths and lanes, as the projection buffer reads them.
  void queryViewportHitsInto(std::int64_t start, std::int64_t end, const LayoutPartition& partition,
                             std::vector<LayoutRectangleHit>& output, double worldTop, double worldBottom,
                             LayoutRectanglePlan plan = LayoutRectanglePlan::automatic) const;

  [[nodiscard]] LayoutProjectedPlacements placements() const noexcept;
  [[nodiscard]] LayoutOrderRanks orderRanks() const noexcept { return LayoutOrderRanks(data_->scene); }
  [[nodiscard]] const LayoutKernelVersion& kernel() const noexcept { return data_->kernel; }
  [[nodiscard]] const LayoutPolicy& policy() const noexcept { return data_->policy; }
  [[nodiscard]] const LayoutScene& scene() const noexcept { return data_->scene; }
  [[nodiscard]] const auto& domainTrees() const noexcept { return data_->domainTrees; }
  [[nodiscard]] const auto& localPlacements() const noexcept { return data_->localPlacements; }
  [[nodiscard]] const auto& partitionBodies() const noexcept { return data_->partitionBodies; }
  [[nodiscard]] const auto& rangeIndexes() const noexcept { return data_->rangeIndexes; }
  [[nodiscard]] const LayoutReverseSupports& laneReverseSupports() const noexcept { return data_->laneReverseSupports; }
  [[nodiscard]] const LayoutReverseSupports& topReverseSupports() const noexcept { return data_->topReverseSupports; }
  [[nodiscard]] bool isIdenticalTo(const LayoutVersion& other) const noexcept { return data_ == other.data_; }
  // The version's identity for hashed tables; unique while any copy of the version lives.
  [[nodiscard]] const void* identity() const noexcept { return data_.get(); }

 private:
  std::shared_ptr<const Data> data_;
};

// The projected placements of a version, read through its stored ones.
class LayoutProjectedPlacements {
 public:
  explicit LayoutProjectedPlacements(LayoutVersion version) noexcept : version_(std::move(version)) {}
  // The projected placement, or null when the body is not solved in this version.
  [[nodiscard]] LayoutPlacementRef find(const LayoutBodyId& id) const;
  [[nodiscard]] bool containsKey(const LayoutBodyId& id) const;
  [[nodiscard]] std::int64_t length() const;
  // Calls action(id, placement) in identity order, each partition's origin read once per walk.
  void forEach(const std::function<void(const LayoutBodyId&, const LayoutPlacementRef&)>& action) const;

 private:
  LayoutVersion version_;
};

inline LayoutProjectedPlacements LayoutVersion::placements() const noexcept { return LayoutProjectedPlacements(*this); }

// The only way to make a version. Structures not handed over are built: a range index for every
// entry of partitionBodies, and the reverse supports from the placements. Every identity of the
// partition bodies needs a body in the scene and a placement ("missing interval geometry"), and
// every partition's stack a domain tree ("unknown domain").
[[nodiscard]] LayoutVersion createLayoutVersionInternal(
    PersistentLayoutMap<LayoutStackKey, LayoutDomainTree> domainTrees, LayoutKernelVersion kernel,
    PersistentLayoutMap<LayoutPartition, LayoutPartitionBodies> partitionBodies,
    PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef> placements, LayoutPolicy policy, LayoutScene scene,
    LayoutVersionDerived derived = {});

namespace detail {
// The lane and top reverse supports of a layout that keeps previous's placements outside the
// solved stacks and holds fresh (ascending ids) inside them: previous's entries whose supporter
// lies outside, joined with those of fresh. A support never crosses a partition. changes holds
// every body of the solved stacks whose certificate differs between previous and fresh (before
// null for a new body, after null for a gone one); the bodies not in it keep their entries.
struct LayoutJoinedReverseSupports {
  LayoutReverseSupports lane;
  LayoutReverseSupports top;
};
struct LayoutCertificateChange {
  const LayoutBodyId* body;
  const LayoutPlacement* before;
  const LayoutPlacement* after;
};
[[nodiscard]] LayoutJoinedReverseSupports joinedReverseSupports(
    const LayoutVersion& previous, const PersistentLayoutSet<LayoutStackKey>& solved,
    const std::vector<std::pair<LayoutBodyId, LayoutPlacementRef>>& fresh,
    std::span<const LayoutCertificateChange> changes);
}  // namespace detail

}  // namespace velmor::timeline::layout
