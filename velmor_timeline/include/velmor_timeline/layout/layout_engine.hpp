#pragma once
// TimelineLayoutEngine: the published layout of each kernel version of one sequence.
//
// The engine keeps, for as long as it lives, every layout version it has remembered (under its
// root: kernel version, policy and scene, all by identity), every transition between two layout
// versions it has moved between (the changed bodies, one shared list for both directions, and the
// domain shifts, inverted for the way back) and the published state of each kernel version. A full
// solve happens only in a build or rebuild; an edit is prepared on a scratch engine seeded with one
// layout and at most one published state, re-rooting the previous layout when no stack changed and
// reflowing incrementally otherwise; undo and redo only look up what is retained.
//
// Everything runs on the UI thread. The engine must outlive its prepared updates, and the kernel
// the engine.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_domain_tree.hpp>
#include <velmor_timeline/layout/layout_incremental_solver.hpp>
#include <velmor_timeline/layout/layout_update.hpp>
#include <velmor_timeline/layout/layout_version.hpp>

namespace velmor::timeline::layout {

using TimelineLayoutComponentsRef = std::optional<TimelineLayoutComponents>;

using LayoutDomainShiftList = std::shared_ptr<const std::vector<LayoutDomainShift>>;

// A layout that is (or, prepared, will be) published, the bodies whose placement differs from the
// layout published before (ascending, appeared and disappeared ones included; a ripple's moved bodies
// as the scene's runs) and the domain shifts.
class LayoutApplyResult {
 public:
  LayoutApplyResult(LayoutVersion layout, std::vector<LayoutBodyId> changedBodies,
                    std::vector<LayoutDomainShift> domainShifts = {});
  // Shares the lists as they are (the engine hands out its retained lists).
  LayoutApplyResult(LayoutVersion layout, LayoutChangedBodyList changedBodies, LayoutDomainShiftList domainShifts);

  [[nodiscard]] const LayoutVersion& layout() const noexcept { return layout_; }
  [[nodiscard]] const LayoutChangedBodyList& changedBodies() const noexcept { return changedBodies_; }
  [[nodiscard]] const std::vector<LayoutDomainShift>& domainShifts() const noexcept { return *domainShifts_; }

 private:
  LayoutVersion layout_;
  LayoutChangedBodyList changedBodies_;
  LayoutDomainShiftList domainShifts_;
};

// How an edit's layout is derived from the previous one. Both paths give the same layout, changed
// bodies and domain shifts; automatic solves fully where counts say reflow would cost more, or once
// a reflow has outgrown its budget.
enum class LayoutReflowMode : std::uint8_t { automatic, incremental, full };

namespace detail {
// The incremental solver's result for an eligible scene delta: automatic as the solver's solve,
// incremental its reflow alone, full its solve afresh.
[[nodiscard]] IncrementalLayoutResult reflowLayout(LayoutReflowMode mode, LayoutKernelVersion kernel,
                                                   const LayoutPolicy& policy, const LayoutVersion& previous,
                                                   const LayoutScene& scene);
}  // namespace detail

class LayoutPreparedUpdate;
struct TimelineLayoutEngineInternals;

class TimelineLayoutEngine {
 public:
  // An engine with empty tables; computes nothing.
  explicit TimelineLayoutEngine(TimelineKernel& kernel) noexcept : kernel_(&kernel) {}
  TimelineLayoutEngine(const TimelineLayoutEngine&) = delete;
  TimelineLayoutEngine& operator=(const TimelineLayoutEngine&) = delete;

  // The first layout of the kernel's current version, solved fully over the components' solved
  // scene; every body is changed. State errors "layout engine belongs to another TimelineKernel",
  // "component build requires the current Kernel version", "full layout build is
  // initialization-only; publish an adjacent delta".
  LayoutApplyResult buildComponents(TimelineKernel& kernel, const TimelineLayoutComponents& components,
                                    const LayoutPolicy& policy);
  // A new full layout of the kernel's current version replacing the published one, linked to the
  // retained layouts of the kernel's undo and redo neighbours. State error "component rebuild
  // requires the current Kernel root".
  LayoutApplyResult rebuildComponents(TimelineKernel& kernel, const TimelineLayoutComponents& components,
                                      const LayoutPolicy& policy);
  // Advances the published components to update's target and prepares its layout; changes nothing
  // in the engine. State error "component preparation requires the exact published component root".
  [[nodiscard]] LayoutPreparedUpdate prepareComponents(std::span<const LayoutBodyId> expanded,
                                                       std::span<const LayoutBodyId> invalidated,
                                                       TimelineKernel& kernel,
                                                       const TimelineLayoutSceneProjection& projected,
                                                       const TimelineLayoutUpdate& update);

  // Move the kernel and the published layout one step; solve nothing. State errors "current Kernel
  // version has no published Layout root", "nothing to undo" / "nothing to redo", "target Kernel
  // version has no adjacent retained Layout"; the kernel's own refusal passes through.
  LayoutApplyResult undo() { return moveHistory(true); }
  LayoutApplyResult redo() { return moveHistory(false); }

  // The published layout and components of the kernel's current version, or absent.
  [[nodiscard]] std::optional<LayoutVersion> current();
  [[nodiscard]] TimelineLayoutComponentsRef currentComponents();
  [[nodiscard]] TimelineKernel& kernel() const noexcept { return *kernel_; }

 private:
  friend class LayoutPreparedUpdate;
  friend struct TimelineLayoutEngineInternals;

  struct PublishedState {
    LayoutVersion layout;
    TimelineLayoutComponentsRef components;
  };
  struct RootKey {
    const TimelineVersion* kernel;
    std::uint64_t policy;
    std::uint64_t scene;
    friend bool operator==(const RootKey&, const RootKey&) = default;
  };
  struct RootHash {
    std::size_t operator()(const RootKey& k) const noexcept;
  };
  struct TransitionKey {
    const void* from;
    const void* to;
    friend bool operator==(const TransitionKey&, const TransitionKey&) = default;
  };
  struct TransitionHash {
    std::size_t operator()(const TransitionKey& k) const noexcept;
  };
  // Both ends are held so their identities stay unique while the entry lives.
  struct Transition {
    LayoutVersion from;
    LayoutVersion to;
    LayoutChangedBodyList changedBodies;
    LayoutDomainShiftList domainShifts;
  };

  [[nodiscard]] static RootKey rootOf(const LayoutVersion& layout) noexcept;
  [[nodiscard]] static TransitionKey transitionOf(const LayoutVersion& from, const LayoutVersion& to) noexcept;

  void checkKernel(const TimelineKernel& kernel) const;
  [[nodiscard]] const PublishedState* currentState();
  [[nodiscard]] const LayoutVersion* versionFor(const TimelineVersionRef& version) const;
  void select(const LayoutVersion& layout, const TimelineLayoutComponentsRef* components);
  LayoutApplyResult remember(const LayoutVersion& layout, LayoutChangedBodyList changed, const LayoutVersion* previous,
                             std::vector<LayoutDomainShift> domainShifts = {});
  [[nodiscard]] LayoutApplyResult build(const LayoutPolicy& policy, const LayoutScene& scene,
                                        const TimelineVersionRef& version);
  [[nodiscard]] LayoutApplyResult rebuild(const LayoutPolicy& policy, const LayoutScene& scene,
                                          const TimelineVersionRef& version, const char* noRoot);
  void bindComponents(const LayoutVersion& layout, const TimelineLayoutComponents& components);
  [[nodiscard]] LayoutApplyResult publishFull(const LayoutPolicy& policy, const LayoutScene& scene,
                                              const TimelineLayoutUpdate& update);
  [[nodiscard]] LayoutApplyResult apply(const LayoutPolicy& policy, const LayoutScene& scene,
                                        const TimelineLayoutUpdate& update);
  [[nodiscard]] LayoutPreparedUpdate prepare(TimelineLayoutComponentsRef components, const LayoutPolicy& policy,
                                             const LayoutScene& scene, const TimelineLayoutUpdate& update,
                                             TimelineKernel* kernel, TimelineVersionRef kernelBase);
  LayoutApplyResult moveHistory(bool undo);

  TimelineKernel* kernel_;
  LayoutReflowMode reflowMode_ = LayoutReflowMode::automatic;
  std::unordered_map<RootKey, LayoutVersion, RootHash> layoutsByRoot_;
  std::unordered_map<TransitionKey, Transition, TransitionHash> transitions_;
  // Keyed by the version's address; the state's layout holds the version.
  std::unordered_map<const TimelineVersion*, PublishedState> publishedStates_;
  TimelineVersionRef memoVersion_;
  std::optional<PublishedState> memoState_;
};

// The bodies whose projected placement differs between previous and layout, ascending; every body
// of layout when previous is absent.
[[nodiscard]] std::vector<LayoutBodyId> layoutChangedPlacements(const LayoutVersion* previous,
                                                                const LayoutVersion& layout);

// A layout prepared against the engine's published base, published after the kernel has recorded
// its target version, or cancelled. Preparing changed nothing in the engine.
class LayoutPreparedUpdate {
 public:
  LayoutPreparedUpdate(LayoutPreparedUpdate&&) noexcept = default;
  LayoutPreparedUpdate& operator=(LayoutPreparedUpdate&&) noexcept = default;

  // A state error "prepared layout is closed or its base is stale" unless still publishable.
  void validateBase() const;
  // After validateBase, a state error "prepared Layout cannot publish before its Kernel version"
  // while the kernel is still on the base; nothing after those checks can fail.
  LayoutApplyResult publish();
  void cancel() noexcept { closed_ = true; }

  [[nodiscard]] const LayoutApplyResult& result() const noexcept { return result_; }
  [[nodiscard]] const LayoutVersion& base() const noexcept { return base_; }
  [[nodiscard]] const TimelineLayoutComponentsRef& components() const noexcept { return components_; }
  [[nodiscard]] const TimelineVersionRef& kernelBase() const noexcept { return kernelBase_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }

 private:
  friend class TimelineLayoutEngine;
  LayoutPreparedUpdate(TimelineLayoutEngine* engine, LayoutVersion base, std::unique_ptr<TimelineLayoutEngine> scratch,
                       LayoutApplyResult result, TimelineLayoutComponentsRef components, TimelineKernel* kernel,
                       TimelineVersionRef kernelBase);

  TimelineLayoutEngine* engine_;
  LayoutVersion base_;
  std::unique_ptr<TimelineLayoutEngine> scratch_;
  LayoutApplyResult result_;
  TimelineLayoutComponentsRef components_;
  TimelineKernel* kernel_;
  TimelineVersionRef kernelBase_;
  bool closed_ = false;
};

// The engine's steps for a published state without components, from a policy and a scene directly.
struct TimelineLayoutEngineInternals {
  // The first layout of the kernel's current version, solved fully; every body is changed. State
  // errors "full layout build is initialization-only; publish an adjacent delta".
  static LayoutApplyResult build(TimelineLayoutEngine& engine, const LayoutPolicy& policy, const LayoutScene& scene);
  // A new full layout of the kernel's current version replacing the published one, linked to the
  // retained layouts of the kernel's undo and redo neighbours.
  static LayoutApplyResult rebuild(TimelineLayoutEngine& engine, const LayoutPolicy& policy, const LayoutScene& scene);
  // Forces one path for edits (tests and benchmarks compare them); automatic by default.
  static void setReflowMode(TimelineLayoutEngine& engine, LayoutReflowMode mode) noexcept { engine.reflowMode_ = mode; }
  // Prepares the layout of update's target version against the published layout of its base.
  static LayoutPreparedUpdate prepare(TimelineLayoutEngine& engine, const LayoutPolicy& policy,
                                      const LayoutScene& scene, const TimelineLayoutUpdate& update);
  // prepareComponents for components the caller already advanced from the published ones to
  // update's target, without advancing them again; the same checks, and the advanced components
  // must belong to update's target ("component preparation requires the exact published component
  // root" otherwise).
  static LayoutPreparedUpdate prepareAdvancedComponents(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                        const TimelineLayoutComponents& advanced,
                                                        const TimelineLayoutUpdate& update);
};

}  // namespace velmor::timeline::layout
