#pragma once
// LayoutConnectionEditPreview: an edit prepared on a forked kernel version together with the layout
// prepared for exactly that version, committed (kernel version first, then layout) or cancelled.
//
// The preview holds references to immutable versions and the prepared update; nothing is copied.
// It is valid while the kernel's current version is the one it was planned on; every comparison is
// by identity. A closed preview is never reopened. Move-only: it owns its prepared update.

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_scene_projection.hpp>

namespace velmor::timeline::layout {

// A drag's tail gap at the end of a serial storyline, carried from one preview to the next.
struct LayoutTailGapProgress {
  ElementId tailId;
  std::int64_t gapStart = 0;
  std::int64_t gapEnd = 0;
  std::int64_t pointer = 0;       // the group start the drag asked for
  std::int64_t desiredStart = 0;  // the group start granted, never beyond gapEnd
  friend bool operator==(const LayoutTailGapProgress&, const LayoutTailGapProgress&) = default;
};

class LayoutConnectionEditPreview {
 public:
  LayoutConnectionEditPreview(TimelineKernel& kernel, TimelineVersionRef kernelBase, LayoutVersion layoutBase,
                              LayoutPreparedUpdate prepared, TimelineLayoutSceneProjection projected)
      : kernel_(&kernel),
        kernelBase_(std::move(kernelBase)),
        layoutBase_(std::move(layoutBase)),
        prepared_(std::move(prepared)),
        projected_(std::move(projected)) {}
  LayoutConnectionEditPreview(LayoutConnectionEditPreview&&) noexcept = default;
  LayoutConnectionEditPreview& operator=(LayoutConnectionEditPreview&&) noexcept = default;

  [[nodiscard]] TimelineKernel& kernel() const noexcept { return *kernel_; }
  [[nodiscard]] const TimelineVersionRef& kernelBase() const noexcept { return kernelBase_; }
  [[nodiscard]] const LayoutVersion& layoutBase() const noexcept { return layoutBase_; }
  [[nodiscard]] const LayoutPreparedUpdate& prepared() const noexcept { return prepared_; }
  [[nodiscard]] const TimelineLayoutSceneProjection& projected() const noexcept { return projected_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }
  // The layout the preview shows.
  [[nodiscard]] const LayoutVersion& layout() const noexcept { return prepared_.result().layout(); }
  // The tail gap the preview grew, for the next preview of the same drag.
  [[nodiscard]] const std::optional<LayoutTailGapProgress>& tailGap() const noexcept { return tailGap_; }
  void setTailGap(std::optional<LayoutTailGapProgress> progress) { tailGap_ = std::move(progress); }

  // Publishes the kernel version, then the layout: both or neither, since every check runs before
  // the kernel records anything. State errors "connection preview is closed or its base is stale",
  // "prepared layout is closed or its base is stale"; the kernel's refusal passes through.
  LayoutApplyResult commit();
  // Drops the prepared layout; the kernel never recorded the preview. Harmless when repeated.
  void cancel() noexcept;
  // The preview's layout for an interaction continuing from layout; a state error "interaction
  // preview belongs to another or stale base" unless layout is layoutBase and the kernel has not
  // moved. Answers after cancel too.
  [[nodiscard]] const LayoutVersion& interactionLayoutFor(const LayoutVersion& layout) const;

 private:
  TimelineKernel* kernel_;
  TimelineVersionRef kernelBase_;
  LayoutVersion layoutBase_;
  LayoutPreparedUpdate prepared_;
  TimelineLayoutSceneProjection projected_;
  std::optional<LayoutTailGapProgress> tailGap_;
  bool closed_ = false;
};

using LayoutTransactionEdit = std::function<void(TimelineTransaction&)>;
using LayoutExpansionRule = std::function<std::optional<std::vector<LayoutBodyId>>(const TimelineVersionRef&)>;
using LayoutProjectionCheck = std::function<void(const TimelineLayoutSceneProjection&)>;
using LayoutSceneCheck = std::function<void(const LayoutScene&)>;

struct LayoutConnectionEditOptions {
  std::vector<LayoutBodyId> componentInvalidated = {};
  LayoutExpansionRule resolveComponentExpanded = nullptr;
  LayoutProjectionCheck validate = nullptr;
};

struct LayoutConnectionVersionOptions {
  std::vector<LayoutBodyId> componentExpanded = {};
  std::vector<LayoutBodyId> componentInvalidated = {};
  // The projection of exactly the version, when the caller already staged it.
  std::optional<TimelineLayoutSceneProjection> projected = std::nullopt;
  // The published components already advanced to projected without expansions or invalidations;
  // used only when there are none, which saves advancing them twice.
  std::optional<TimelineLayoutComponents> advancedComponents = std::nullopt;
  LayoutProjectionCheck validate = nullptr;
  LayoutSceneCheck validatePrepared = nullptr;
};

namespace detail {

// Forks the kernel's writer at version, runs edit and finishes an unrecorded preview version; on a
// failure the writer is rolled back and the failure rethrown unchanged.
[[nodiscard]] TimelineVersionRef runForkedEdit(TimelineKernel& kernel, const TimelineVersionRef& version,
                                               const LayoutTransactionEdit& edit);

// Whether projection is what the engine publishes for the kernel's current version with layout:
// the components' projection and appearance scene where there are components, else layout's scene.
[[nodiscard]] bool isPublishedProjection(TimelineLayoutEngine& engine, const std::optional<LayoutVersion>& layout,
                                         const TimelineLayoutSceneProjection& projection);

// Forks the kernel at projection's version, runs edit (rolled back and rethrown on failure),
// finishes an unrecorded preview version and prepares its layout. State error "connection edit
// requires the exact published projection".
[[nodiscard]] LayoutConnectionEditPreview prepareConnectionEdit(const LayoutTransactionEdit& edit,
                                                                TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                                const TimelineLayoutSceneProjection& projection,
                                                                const LayoutConnectionEditOptions& options = {});

// Prepares the layout of a finished preview version based on projection's version.
[[nodiscard]] LayoutConnectionEditPreview prepareConnectionVersion(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                                   const TimelineLayoutSceneProjection& projection,
                                                                   const TimelineVersionRef& version,
                                                                   const LayoutConnectionVersionOptions& options = {});

}  // namespace detail
}  // namespace velmor::timeline::layout
