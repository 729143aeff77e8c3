#pragma once
// Edits of the opened serial storyline that are not drops of its members.
//
// LayoutPrimaryDetachEdit drags one member out of the storyline (which closes the hole) and hangs it
// as a connected clip on a remaining member, or on a tail gap past the end. LayoutPrimaryInsertEdit
// inserts new media at a resolved insert target; its kernel half (LayoutPrimaryEditPreview) is
// committed together with the layout prepared for it (LayoutPrimaryLayoutPreview), both or neither.

#include <cstdint>
#include <memory>
#include <optional>

#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/layout/layout_primary_target.hpp>
#include <velmor_timeline/layout/layout_tail_move.hpp>
#include <velmor_timeline/model/dto.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline::layout {

class LayoutPrimaryDetachEdit {
 public:
  // State error "Primary detach requires the exact published projection"; LayoutStructuralError
  // "detach requires an opened serial content member"; LayoutPolicyViolation "no remaining Primary
  // member can anchor this clip", "detach requires a collapsed source", "drop has no legal
  // post-ripple anchor" (each naming the element's body) and the bilingual transfer refusal.
  [[nodiscard]] LayoutConnectionEditPreview preview(const ConnectionId& connectionId, const LayoutNewGapId& newId,
                                                    TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                    const TimelineLayoutSceneProjection& projection,
                                                    std::int64_t requestedTop, ConnectionSide side,
                                                    ElementHandle element, std::int64_t targetStart,
                                                    const LayoutConnectionEditPreview* previousEdit = nullptr) const;
};

inline constexpr LayoutPrimaryDetachEdit kLayoutPrimaryDetachEdit{};

class LayoutPrimaryLayoutPreview;

// A finished kernel version holding a payload edit, not yet published. Copies share one state.
class LayoutPrimaryEditPreview {
 public:
  LayoutPrimaryEditPreview(TimelineKernel& kernel, LayoutPrimaryInsertTarget target, TimelineVersionRef version)
      : state_(std::make_shared<State>(State{&kernel, std::move(target), std::move(version), false})) {}

  [[nodiscard]] TimelineKernel& kernel() const noexcept { return *state_->kernel; }
  [[nodiscard]] const LayoutPrimaryInsertTarget& target() const noexcept { return state_->target; }
  [[nodiscard]] const TimelineVersionRef& version() const noexcept { return state_->version; }
  [[nodiscard]] bool closed() const noexcept { return state_->closed; }

  void cancel() noexcept { state_->closed = true; }
  // State error "Primary preview is closed"; LayoutStructuralError "Primary target belongs to
  // another Kernel version"; the kernel's refusal passes through and leaves the preview open.
  TimelineVersionRef publishKernel();
  // The layout prepared for version over the engine's published components. State error "Primary
  // components require the exact published component base".
  [[nodiscard]] LayoutPrimaryLayoutPreview prepareProjectedComponents(TimelineLayoutEngine& engine) const;
  // What publishKernel would refuse, refused without publishing.
  void checkPublishable() const;

 private:
  struct State {
    TimelineKernel* kernel;
    LayoutPrimaryInsertTarget target;
    TimelineVersionRef version;
    bool closed;
  };
  std::shared_ptr<State> state_;
};

class LayoutPrimaryLayoutPreview {
 public:
  LayoutPrimaryLayoutPreview(LayoutPrimaryEditPreview edit, LayoutPreparedUpdate prepared)
      : edit_(std::move(edit)), prepared_(std::move(prepared)) {}
  LayoutPrimaryLayoutPreview(LayoutPrimaryLayoutPreview&&) noexcept = default;
  LayoutPrimaryLayoutPreview& operator=(LayoutPrimaryLayoutPreview&&) noexcept = default;

  [[nodiscard]] const LayoutPrimaryEditPreview& edit() const noexcept { return edit_; }
  [[nodiscard]] const LayoutPreparedUpdate& prepared() const noexcept { return prepared_; }
  // Publishes the kernel version, then the layout: every check of both runs before the kernel
  // records anything.
  LayoutApplyResult commit();

 private:
  LayoutPrimaryEditPreview edit_;
  LayoutPreparedUpdate prepared_;
};

class LayoutPrimaryPayloadEdit {
 public:
  explicit LayoutPrimaryPayloadEdit(LayoutPrimaryInsertTarget target) : target_(std::move(target)) {}
  virtual ~LayoutPrimaryPayloadEdit() = default;

  [[nodiscard]] const LayoutPrimaryInsertTarget& target() const noexcept { return target_; }
  // Forks the target's version, applies the edit (rolled back and rethrown on failure) and
  // finishes an unpublished version.
  [[nodiscard]] LayoutPrimaryEditPreview preview(TimelineKernel& kernel) const;
  virtual void apply(TimelineTransaction& transaction, const TimelineClock& clock) const = 0;

 protected:
  LayoutPrimaryPayloadEdit(const LayoutPrimaryPayloadEdit&) = default;
  LayoutPrimaryPayloadEdit& operator=(const LayoutPrimaryPayloadEdit&) = default;

 private:
  LayoutPrimaryInsertTarget target_;
};

class LayoutPrimaryInsertEdit final : public LayoutPrimaryPayloadEdit {
 public:
  LayoutPrimaryInsertEdit(LayoutPrimaryInsertTarget target, ElementDto payload, ElementId splitId, ElementId gapId)
      : LayoutPrimaryPayloadEdit(std::move(target)),
        payload_(std::move(payload)),
        splitId_(std::move(splitId)),
        gapId_(std::move(gapId)) {}

  [[nodiscard]] const ElementDto& payload() const noexcept { return payload_; }
  // ArgumentFailure "insert payload duration differs from resolved target"; the kernel's failures.
  void apply(TimelineTransaction& transaction, const TimelineClock& clock) const override;

 private:
  ElementDto payload_;
  ElementId splitId_;
  ElementId gapId_;
};

}  // namespace velmor::timeline::layout
