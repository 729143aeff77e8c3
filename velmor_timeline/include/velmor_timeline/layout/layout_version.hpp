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

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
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

// The shift a version applies to a stored placement on read: its lane and its local top, both
// moved alike for every placement it reads through it (none yet).
struct LayoutPlacementShift {
  std::int64_t lane = 0;
  std::int64_t top = 0;

  // Always inline, as are the handle's reads of it: a reader that knows the shift (none, from a
  // map without shifted ranges) then pays nothing for it, however large the batch it compiles in.
  [[nodiscard, gnu::always_inline]] bool isZero() const noexcept { return lane == 0 && top == 0; }
  friend bool operator==(const LayoutPlacementShift&, const LayoutPlacementShift&) = default;
};

// A run of one partition's placements that an edit moved alike, held as a shift instead of written:
// the partition's bodies that start at `from` or later in the version that made it (exactly the run
// it kept), their lane and local top moved by `shift`, their start by `ticks`.
struct LayoutPlacementFrame {
  LayoutPartition partition;
  std::int64_t from = 0;
  std::int64_t ticks = 0;
  LayoutPlacementShift shift;
};

// A version's frames, newest first, shared with the versions it was made from. A stored placement
// reads through its partition's frames newest first while each held it, tested against the start
// the body had in the version that made it: a frame that did not hold it ends the walk, since the
// solve that made the frame wrote every body of the partition it did not hold. A partition solved
// without a frame is written whole, so a version drops that partition's frames.
class LayoutPlacementFrames {
 public:
  // Past this many frames a version's placements are folded into its map again.
  static constexpr std::uint32_t kMostFrames = 24;

  LayoutPlacementFrames() = default;

  [[nodiscard]] std::uint32_t length() const noexcept { return head_ ? head_->length : 0; }
  [[nodiscard]] bool isEmpty() const noexcept { return head_ == nullptr; }
  // Whether a frame names the partition.
  [[nodiscard]] bool names(const LayoutPartition& partition) const noexcept;
  // The shift the frames apply to a stored placement whose body starts at start in this version.
  [[nodiscard]] LayoutPlacementShift shiftOf(const LayoutPlacement& stored, std::int64_t start) const noexcept;
  // These frames with frame added, the newest.
  [[nodiscard]] LayoutPlacementFrames with(LayoutPlacementFrame frame) const;
  // These frames without those naming a partition dropped says to drop; these themselves where none
  // does, else the older ones past the last dropped shared.
  [[nodiscard]] LayoutPlacementFrames without(const std::function<bool(const LayoutPartition&)>& dropped) const;

 private:
  struct Node {
    LayoutPlacementFrame frame;
    std::uint32_t length;
    std::shared_ptr<const Node> older;
  };
  std::shared_ptr<const Node> head_;
};

// A version's local placement as read: the placement stored in its map and the shift the version
// applies to it on read. Null where the map holds no such placement. Cheap to copy; valid while the
// version lives. `->` reads through the handle itself, so it reads like the pointer it replaces.
class LayoutLocalPlacementRef {
 public:
  LayoutLocalPlacementRef() = default;
  LayoutLocalPlacementRef(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  [[gnu::always_inline]] LayoutLocalPlacementRef(const LayoutPlacementRef* stored, LayoutPlacementShift shift) noexcept
      : stored_(stored), shift_(shift) {}

  explicit operator bool() const noexcept { return stored_ != nullptr; }
  friend bool operator==(const LayoutLocalPlacementRef& a, std::nullptr_t) noexcept { return a.stored_ == nullptr; }
  const LayoutLocalPlacementRef* operator->() const noexcept { return this; }

  [[nodiscard]] const LayoutBodyId& id() const noexcept { return (*stored_)->id; }
  [[nodiscard, gnu::always_inline]] std::int64_t lane() const noexcept { return (*stored_)->lane + shift_.lane; }
  [[nodiscard, gnu::always_inline]] std::int64_t top() const noexcept { return (*stored_)->top + shift_.top; }
  [[nodiscard]] std::int64_t height() const noexcept { return (*stored_)->height; }
  [[nodiscard]] const LayoutPartition& partition() const noexcept { return (*stored_)->partition; }
  [[nodiscard]] const LayoutCertificate& certificate() const noexcept { return (*stored_)->certificate; }
  // The placement as read, a copy. There is no `*`: a reader that kept the address of such a copy
  // would outlive it; LayoutLocalPlacementRead lends one for a scope.
  [[nodiscard]] LayoutPlacement value() const { return shift_.isZero() ? **stored_ : shiftedValue(); }
  // The placement as read, shared: the stored object itself where the shift is zero.
  [[nodiscard, gnu::always_inline]] LayoutPlacementRef shared() const {
    return shift_.isZero() ? *stored_ : sharedShifted();
  }
  // Whether the placement as read equals that one, without copying either.
  [[nodiscard]] bool readsAs(const LayoutPlacement& placement) const noexcept {
    return top() == placement.top && lane() == placement.lane && id() == placement.id && height() == placement.height &&
           partition() == placement.partition && certificate() == placement.certificate;
  }

  // The value in the map, without the shift: for readers of the map's structure and of shared
  // objects, never for a reader of the placement's lane or top.
  [[nodiscard]] const LayoutPlacementRef& stored() const noexcept { return *stored_; }
  [[nodiscard]] LayoutPlacementShift shift() const noexcept { return shift_; }

 private:
  // Out of line: a copy made here would grow every reader that reads a placement unshifted.
  [[nodiscard]] LayoutPlacement shiftedValue() const;
  [[nodiscard]] LayoutPlacementRef sharedShifted() const;

  const LayoutPlacementRef* stored_ = nullptr;
  LayoutPlacementShift shift_;
};

// A local placement as read, lent for a scope to a reader that takes a LayoutPlacement: the stored
// value itself where the shift is zero, else a shifted copy held here. Neither copied nor moved, so
// the placement it lends lives as long as it does.
class LayoutLocalPlacementRead {
 public:
  [[gnu::always_inline]] explicit LayoutLocalPlacementRead(const LayoutLocalPlacementRef& ref)
      : placement_(ref.shift().isZero() ? ref.stored().get() : &copy_.emplace(ref.value())) {}
  LayoutLocalPlacementRead(const LayoutLocalPlacementRead&) = delete;
  LayoutLocalPlacementRead& operator=(const LayoutLocalPlacementRead&) = delete;

  [[nodiscard]] const LayoutPlacement& operator*() const noexcept { return *placement_; }
  const LayoutPlacement* operator->() const noexcept { return placement_; }

 private:
  std::optional<LayoutPlacement> copy_;
  const LayoutPlacement* placement_;
};

// The far depth of a placement as read.
[[nodiscard, gnu::always_inline]] inline std::int64_t layoutLocalFarDepth(const LayoutStackPolicy& stackPolicy,
                                                                          const LayoutLocalPlacementRef& placement) {
  return placement.shift().isZero() ? layoutLocalFarDepth(stackPolicy, *placement.stored())
                                    : layoutLocalFarDepth(stackPolicy, placement.value());
}

// Every local placement of a version as read, in ascending identity order: each stored value
// read through the version's frames, the start they test read from its scene.
class LayoutLocalPlacements {
 public:
  using Map = PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef>;
  // A map no frame shifts.
  explicit LayoutLocalPlacements(const Map& map) noexcept : map_(&map) {}
  LayoutLocalPlacements(const Map& map, const LayoutPlacementFrames& frames, const LayoutScene& scene) noexcept
      : map_(&map), frames_(frames.isEmpty() ? nullptr : &frames), scene_(&scene) {}

  class Iterator {
   public:
    using value_type = LayoutLocalPlacementRef;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(Map::Iterator at, const LayoutLocalPlacements* of) : at_(std::move(at)), of_(of) {}
    LayoutLocalPlacementRef operator*() const noexcept { return of_->readOf(&at_->value); }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& a, std::default_sentinel_t s) noexcept { return a.at_ == s; }

   private:
    Map::Iterator at_;
    const LayoutLocalPlacements* of_ = nullptr;
  };

  // The placement of that identity as read, or null.
  [[nodiscard, gnu::always_inline]] LayoutLocalPlacementRef find(const LayoutBodyId& id) const noexcept {
    return readOf(map_->find(id));
  }
  // The same for a body known to start at start in this version: no scene lookup.
  [[nodiscard, gnu::always_inline]] LayoutLocalPlacementRef find(const LayoutBodyId& id,
                                                                 std::int64_t start) const noexcept {
    return readOf(map_->find(id), start);
  }
  // The placement as read of a value a reader found in the map by a walk of its own (a finger, an
  // ascending walk beside its identities); null for null.
  [[nodiscard, gnu::always_inline]] LayoutLocalPlacementRef readOf(const LayoutPlacementRef* stored) const noexcept {
    if (frames_ == nullptr || stored == nullptr || !*stored) return {stored, {}};
    return framedRead(stored);
  }
  [[nodiscard, gnu::always_inline]] LayoutLocalPlacementRef readOf(const LayoutPlacementRef* stored,
                                                                   std::int64_t start) const noexcept {
    if (frames_ == nullptr || stored == nullptr || !*stored) return {stored, {}};
    return {stored, frames_->shiftOf(**stored, start)};
  }
  [[nodiscard]] bool containsKey(const LayoutBodyId& id) const noexcept { return map_->containsKey(id); }
  [[nodiscard]] Iterator begin() const { return Iterator(map_->begin(), this); }
  [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }
  [[nodiscard]] std::int64_t length() const noexcept { return map_->length(); }
  // The map as stored: for a reader's own walk (readOf reads what it finds) and for readers of its
  // structure, never for a placement's lane or top.
  [[nodiscard]] const Map& stored() const noexcept { return *map_; }
  // The frames the reads apply; null where none does.
  [[nodiscard]] const LayoutPlacementFrames* frames() const noexcept { return frames_; }

 private:
  // Out of line: the body's start is looked up in the scene.
  [[nodiscard]] LayoutLocalPlacementRef framedRead(const LayoutPlacementRef* stored) const noexcept;

  const Map* map_;
  const LayoutPlacementFrames* frames_ = nullptr;
  const LayoutScene* scene_ = nullptr;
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
    LayoutPlacementFrames placementFrames = {};
  };

  explicit LayoutVersion(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}

  // The projected placement; a state error "body is not present in this layout version".
  [[nodiscard]] LayoutPlacementRef placementOf(const LayoutBodyId& id) const;
  // A local placement as read projected through its stack's domain tree; the stored object at
  // origin 0 where the read shifts nothing.
  [[nodiscard]] LayoutPlacementRef projectPlacement(const LayoutLocalPlacementRef& placement) const;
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
  // The local placement of that identity as read (inside its domain, before projection), or null.
  [[nodiscard]] LayoutLocalPlacementRef localPlacement(const LayoutBodyId& id) const noexcept {
    return allLocalPlacements().find(id);
  }
  // Every local placement as read, ascending by identity.
  [[nodiscard]] LayoutLocalPlacements allLocalPlacements() const noexcept {
    return LayoutLocalPlacements(data_->localPlacements, data_->placementFrames, data_->scene);
  }
  // The frames its placements read through; past kMostFrames they are folded into the map.
  [[nodiscard]] const LayoutPlacementFrames& placementFrames() const noexcept { return data_->placementFrames; }
  [[nodiscard]] std::int64_t localPlacementCount() const noexcept { return data_->localPlacements.length(); }
  // The placement map as stored, its values without a read's shift: only for readers of its
  // structure (shared nodes and objects, roots, a solve's map to join into), never for a placement's
  // lane or top.
  [[nodiscard]] const PersistentLayoutMap<LayoutBodyId, LayoutPlacementRef>& storedLocalPlacements() const noexcept {
    return data_->localPlacements;
  }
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
    LayoutVersionDerived derived = {}, LayoutPlacementFrames frames = {});

// The same version with no frames: every placement a frame shifts is written as read. Costs one
// read of every placement and one map build (or a write each, where few are shifted); the version
// itself where it holds no frames.
[[nodiscard]] LayoutVersion foldedPlacementsInternal(const LayoutVersion& version);

namespace detail {
// The members of a solve's framed runs as previous stores them, in a few runs that each ascend by
// identity (a stack's elements, then its caption cues): read in identity order by a cursor over
// the runs' heads, a step one comparison a run, so no merged list is made. Past kMostRuns runs the
// members are merged once into one list held here. The runs point into the solve's lists.
class LayoutFramedRuns {
 public:
  using Member = const LayoutPlacementRef*;
  static constexpr std::size_t kMostRuns = 4;

  LayoutFramedRuns() = default;
  // members split where they descend; each run kept as it stands, past kMostRuns all merged.
  void add(std::span<const Member> members, bool ascending);
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t runCount() const noexcept { return merged_.empty() ? runs_.size() : 1; }
  // Run k (below runCount), ascending.
  [[nodiscard]] std::span<const Member> run(std::size_t k) const noexcept {
    return merged_.empty() ? runs_[k] : std::span<const Member>(merged_);
  }

  // The members, ascending by identity. The runs' heads are kept in order: a step compares the
  // next head of the run stepped with the heads after it until one is greater, one comparison
  // mostly, two where the runs interleave.
  class Cursor {
   public:
    explicit Cursor(const LayoutFramedRuns& runs) noexcept;
    [[nodiscard]] bool done() const noexcept { return count_ == 0; }
    // The least member left: its placement as stored.
    [[nodiscard]] const LayoutPlacement& front() const noexcept { return ***heads_[0].at; }
    [[gnu::always_inline]] void next() noexcept {
      Head& head = heads_[0];
      if (++head.at == head.end) {
        for (std::size_t k = 1; k < count_; ++k) heads_[k - 1] = heads_[k];
        --count_;
      } else if (count_ > 1) {
        sink();
      }
    }
    // Whether id is a member; ids asked must ascend. Those before it are passed.
    [[gnu::always_inline]] bool holds(const LayoutBodyId& id) noexcept {
      while (count_ != 0) {
        const auto c = front().id <=> id;
        if (c == 0) return true;
        if (c > 0) break;
        next();
      }
      return false;
    }

   private:
    struct Head {
      const Member* at;
      const Member* end;
    };
    [[nodiscard]] static const LayoutBodyId& idOf(const Head& head) noexcept { return (**head.at)->id; }
    // The first head, stepped, moved past the heads less than it.
    [[gnu::always_inline]] void sink() noexcept {
      if (idOf(heads_[0]) < idOf(heads_[1])) return;
      const Head moved = heads_[0];
      heads_[0] = heads_[1];
      std::size_t k = 2;
      for (; k < count_ && idOf(heads_[k]) < idOf(moved); ++k) heads_[k - 1] = heads_[k];
      heads_[k - 1] = moved;
    }
    std::array<Head, kMostRuns> heads_{};
    std::size_t count_ = 0;
  };
  // Whether an identity is a member, each run passed on its own: a member passed costs one
  // comparison, an identity asked one a run. For a reader asking few identities.
  class Finder {
   public:
    explicit Finder(const LayoutFramedRuns& runs) noexcept;
    // Identities asked must ascend.
    [[gnu::always_inline]] bool holds(const LayoutBodyId& id) noexcept {
      for (std::size_t k = 0; k < count_; ++k) {
        auto& [at, end] = runs_[k];
        for (; at != end; ++at) {
          const auto c = (**at)->id <=> id;
          if (c == 0) return true;
          if (c > 0) break;
        }
      }
      return false;
    }

   private:
    std::array<std::pair<const Member*, const Member*>, kMostRuns> runs_{};
    std::size_t count_ = 0;
  };
  [[nodiscard]] Cursor cursor() const noexcept { return Cursor(*this); }

 private:
  void merge();
  std::vector<std::span<const Member>> runs_;
  std::vector<Member> merged_;
  std::size_t size_ = 0;
};

// The lane and top reverse supports of a layout that keeps previous's placements outside the
// solved stacks and holds fresh (ascending ids) inside them: previous's entries whose supporter
// lies outside, joined with those of fresh. A support never crosses a partition. changes holds
// every body of the solved stacks whose certificate differs between previous and fresh (before
// null for a new body, after null for a gone one); the bodies not in it keep their entries. framed:
// the bodies of the solved stacks kept as previous stored them (ascending), which fresh lacks.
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
    std::span<const LayoutCertificateChange> changes, const LayoutFramedRuns& framed = {});
}  // namespace detail

}  // namespace velmor::timeline::layout
