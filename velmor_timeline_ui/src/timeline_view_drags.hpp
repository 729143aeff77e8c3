/*
 * Holds the state of a running drag between press and release, for moving items, trimming an edge
 * and moving keyframes. DragCommon keeps the base version, the last input and the prepared edit,
 * and displayVersion() switches between base and edit, so a view can draw from one place during
 * the drag. A TimelineDrag is built from a Setup, and each update() cancels the old edit and plans
 * a new one from the base version, with ghosts, mode and message as side results. The drag ends
 * with commit() or a cancel; destruction cancels as well.
 */
#pragma once
// The four drag kinds of the timeline view. Each prepares at most one edit per pointer position on
// a fork of the published version and commits the last one at release; nothing is published before.

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/layout/layout_keyframe_move.hpp>
#include <velmor_timeline/layout/layout_movement_plan.hpp>
#include <velmor_timeline/layout/layout_preview.hpp>
#include <velmor_timeline_ui/timeline_drag_anchor.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::timeline_ui::detail {

// Pointer and viewport belong together, since a pointer position can only be mapped to a tick with
// the viewport it was taken in.
struct DragInput {
  TimelinePoint pointer;
  TimelineViewportRect viewport;
};

// "<type>: <message>" for the layout's typed failures, the text form for every other.
[[nodiscard]] std::string failureText(const std::exception& error);
// TimelineDrag reports this when the viewport has no usable width or height.
inline constexpr const char* kOutsideTimeline = "Outside timeline / 已离开时间线";
// A pointer is kept this far inside the viewport's far edges, so that it hits what the edge shows.
inline constexpr double kPointerInset = 1e-6;

// The version the engine published; StateFailure when the kernel root has no layout.
[[nodiscard]] layout::LayoutVersion publishedVersion(layout::TimelineLayoutEngine& engine);

// Base of the drags that prepare edits. Derived classes fill prepared_, message_ and failure_;
// readers see them through the accessors.
class DragCommon {
 public:
  // Until the first update the press point and its viewport stand in as the last input, while
  // lastCamera_ stays empty.
  DragCommon(layout::LayoutVersion base, TimelinePoint press, TimelineViewportRect viewport)
      : base_(std::move(base)), lastViewport_(viewport), lastPointer_(press) {}
  // A copy would hold the same pending edit and cancel it in its own destructor. Declaring these
  // also suppresses the implicit moves, so a drag stays where it was constructed.
  DragCommon(const DragCommon&) = delete;
  DragCommon& operator=(const DragCommon&) = delete;
  // The derived part is already destroyed when this runs, so cancel() may only touch members of
  // DragCommon.
  virtual ~DragCommon() { cancel(); }

  // The reference is good only until the prepared edit is replaced or dropped; fetch it again
  // after each update, commit or cancel.
  [[nodiscard]] const layout::LayoutVersion& displayVersion() const { return prepared_ ? prepared_->layout() : base_; }
  [[nodiscard]] const std::optional<std::string>& message() const noexcept { return message_; }
  // Null when the last plan succeeded and also when it was merely blocked with a message, so
  // message() is the wider test for a refused position.
  [[nodiscard]] const std::exception_ptr& failure() const noexcept { return failure_; }
  [[nodiscard]] DragInput lastInput() const { return {lastPointer_, lastViewport_}; }
  [[nodiscard]] bool hasPrepared() const noexcept { return prepared_.has_value(); }
  // Publishes the prepared edit; none without one. The prepared edit is gone either way.
  std::optional<layout::LayoutApplyResult> commit();
  // Not virtual: through this call a TimelineDrag does not run its own cleanup of ghosts, mode and
  // target preview, which is what cancelDrag() is for.
  void cancel() noexcept;

 protected:
  // Whether camera, pointer and viewport size repeat the last update; stores them otherwise.
  bool repeats(const TimelineCamera& camera, TimelinePoint position, const TimelineViewportRect& viewport);
  // Sets text and exception together. A planner that blocks a position without an exception
  // assigns message_ directly.
  void reject(std::string message, std::exception_ptr failure) {
    message_ = std::move(message);
    failure_ = std::move(failure);
  }

  // The version taken from the engine at the start of the drag. TimelineDrag measures its movement
  // against it, so deltas do not pile up from one update to the next.
  layout::LayoutVersion base_;
  std::optional<TimelineCamera> lastCamera_;
  TimelineViewportRect lastViewport_;
  TimelinePoint lastPointer_;
  // Empty whenever the current position yields no edit; displayVersion() then falls back to base_.
  std::optional<layout::LayoutConnectionEditPreview> prepared_;
  std::optional<std::string> message_;
  std::exception_ptr failure_;
};

class TimelineTrim final : public DragCommon {
 public:
  TimelineTrim(const TimelineCamera& camera, std::function<timeline::ElementId()> createElementId,
               TimelineTrimEdge edge, layout::TimelineLayoutEngine& engine, TimelineIdentity identity,
               TimelinePoint position, const TimelineViewportRect& viewport);
  // StateFailure "trim requires an element" for an identity that stands for none.
  [[nodiscard]] ElementHandle element() const;
  void update(const TimelineCamera& camera, TimelinePoint position, const TimelineViewportRect& viewport);
  [[nodiscard]] TimelineTrimEdge edge() const noexcept { return edge_; }
  [[nodiscard]] const TimelineIdentity& identity() const noexcept { return identity_; }

 private:
  void prepare(const TimelineCamera& camera, const TimelineViewportRect& viewport, double x, double y);

  // Held by reference, so the engine has to outlive the trim.
  layout::TimelineLayoutEngine& engine_;
  layout::TimelineLayoutSceneProjection projection_;
  TimelineIdentity identity_;
  TimelineTrimEdge edge_;
  std::function<timeline::ElementId()> createElementId_;
  TimelineViewportDragAnchor anchor_;
};

class TimelineKeyframeDrag final : public DragCommon {
 public:
  // LayoutStructuralError from capturing the keyframes.
  TimelineKeyframeDrag(const TimelineCamera& camera, layout::TimelineLayoutEngine& engine,
                       const TimelineKeyframeHit& hit, TimelinePoint position, const TimelineViewportRect& viewport);
  void update(const TimelineCamera& camera, std::int64_t frameTicks, TimelinePoint position,
              const TimelineViewportRect& viewport);
  [[nodiscard]] const layout::LayoutKeyframeMove& move() const noexcept { return move_; }
  [[nodiscard]] std::int64_t offset() const noexcept { return offset_; }
  // Where the playhead goes back to when the drag ends without an edit.
  [[nodiscard]] std::int64_t initialTick() const noexcept { return initialTick_; }

 private:
  // Held by reference as in TimelineTrim, with the same demand on the engine's lifetime.
  layout::TimelineLayoutEngine& engine_;
  layout::LayoutKeyframeMove move_;
  TimelineViewportDragAnchor anchor_;
  std::int64_t offset_;
  std::int64_t initialTick_;
};

// Plain values without a prepared edit: it does not derive from DragCommon, so there is nothing to
// cancel when it is dropped. identity has no default and must be given.
struct TimelineComponentDrag {
  layout::LayoutBodyId identity;
  std::int64_t initialStart = 0;
  std::int64_t initialDuration = 0;
  std::int64_t pointerTick = 0;
  std::optional<TimelineTrimEdge> edge;
  std::int64_t start = 0;
  std::int64_t duration = 0;
};

// The running move of one or more timeline items.
class TimelineDrag final : public DragCommon {
 public:
  // Either sourceBody or movementReference must be set. Without a movementReference, sourceBody
  // and the plan's connection selection are both required, because the connected planners
  // dereference them unchecked.
  struct Setup {
    TimelineCamera camera;
    layout::TimelineLayoutComponents components;
    // This and createElementId are called on demand and at most once per drag; their results are
    // cached in newConnectionId_ and newElementId_.
    std::function<timeline::ConnectionId()> createConnectionId;
    std::function<timeline::ElementId()> createElementId;
    // Dereferenced from the constructor on, so it must not be null and has to outlive the drag.
    layout::TimelineLayoutEngine* engine;
    TimelineViewportGeometry geometry;
    layout::LayoutMovementPlan plan;
    TimelinePoint position;
    // Its presence makes the drag a primary move; without it the drag moves a connected selection.
    std::optional<ElementHandle> movementReference;
    std::optional<layout::LayoutBody> sourceBody;
    TimelineViewportRect viewport;
    // Together with a side it selects the stack policy whose boundary the depth of a side move is
    // measured from.
    StorylineHandle storyline;
    // The moved identities as the selection held them.
    std::vector<TimelineIdentity> moved;
  };
  explicit TimelineDrag(Setup setup);

  void update(const TimelineCamera& camera, TimelinePoint position, const TimelineViewportRect& viewport);
  // Also drops ghosts, message and mode and invalidates the target preview. A tail edit is
  // cancelled but still kept in retainedTailEdit_.
  void cancelDrag() noexcept;

  [[nodiscard]] layout::LayoutBodyId sourceId() const;
  [[nodiscard]] bool isPrimaryGap() const;
  [[nodiscard]] bool primaryOnly() const;
  [[nodiscard]] const std::vector<layout::LayoutBodyId>& orderedRoots() const noexcept { return orderedRoots_; }
  [[nodiscard]] std::vector<layout::LayoutBodyId> primaryInsertionRoots() const;
  [[nodiscard]] std::optional<std::int64_t> minimumTargetStart() const;
  [[nodiscard]] bool hasAmbiguousPrimaryOrder() const;
  // May be non-empty without a prepared edit, since refused primary moves still follow the
  // pointer.
  [[nodiscard]] const std::vector<layout::LayoutGhost>& ghosts() const noexcept { return ghosts_; }
  [[nodiscard]] layout::LayoutPreviewMode mode() const noexcept { return mode_; }
  [[nodiscard]] bool hasMovementReference() const noexcept { return setup_.movementReference.has_value(); }
  [[nodiscard]] const layout::LayoutMovementPlan& plan() const noexcept { return setup_.plan; }
  // The selection after a committed move.
  [[nodiscard]] std::vector<TimelineIdentity> committedSelection() const;

 private:
  void clearPrepared() noexcept;
  void rejectWith(const std::exception& error, std::exception_ptr failure);
  // tailInProgress says that the edit just replaced had a tail gap. It is passed separately
  // because that edit reaches retainedTailEdit_ only after planning.
  void planFor(const TimelineCamera& camera, TimelinePoint position, const TimelineViewportRect& viewport,
               const layout::LayoutConnectionEditPreview* previous, bool tailInProgress);
  void plan(const TimelineViewportDragCoordinates& c, const TimelineCamera& camera,
            const TimelineViewportRect& viewport, double x, const layout::LayoutConnectionEditPreview* previous);
  void planMixedGroup(const TimelineViewportDragCoordinates& c);
  void planConnectedOutside(const TimelineViewportDragCoordinates& c, bool above,
                            const layout::LayoutConnectionEditPreview* previous);
  void planRigidOrSideMove(const TimelineViewportDragCoordinates& c, bool above,
                           const layout::LayoutConnectionEditPreview* previous);
  void planPrimaryOutside(const TimelineViewportDragCoordinates& c, bool above,
                          const layout::LayoutConnectionEditPreview* previous);
  void planInsideBand(const TimelineViewportDragCoordinates& c, std::int64_t pointerTick,
                      const layout::LayoutConnectionEditPreview* previous);
  void carriedGhosts(const TimelineViewportDragCoordinates& c);
  void primaryGhosts(const TimelineViewportDragCoordinates& c, bool connectedGroup = false,
                     bool originalGeometry = false);
  [[nodiscard]] std::int64_t oldTop(const layout::LayoutBodyId& id) const;
  [[nodiscard]] layout::LayoutBody ghostBody(const layout::LayoutBodyId& id, std::int64_t start, std::int64_t end,
                                             bool insertMode) const;
  [[nodiscard]] timeline::ElementId newElementId();
  [[nodiscard]] std::vector<ElementHandle> handlesOf(const std::vector<layout::LayoutBodyId>& ids) const;
  [[nodiscard]] bool hasAccompanyingRoots() const;
  void putGhost(layout::LayoutGhost ghost);

  // Must precede targetPreview_, whose initialiser reads the components from it; members are
  // initialised in declaration order.
  Setup setup_;
  layout::TimelineLayoutPreview targetPreview_;
  TimelineViewportDragAnchor anchor_;
  std::vector<layout::LayoutBodyId> orderedRoots_;
  std::optional<timeline::ElementId> newElementId_;
  std::optional<timeline::ConnectionId> newConnectionId_;
  // Last edit with a tail gap, already cancelled. It serves as the previous edit when the last
  // update left none, and it keeps a return to the origin from being skipped as no movement.
  std::optional<layout::LayoutConnectionEditPreview> retainedTailEdit_;
  std::vector<layout::LayoutGhost> ghosts_;
  // Invalid until a planner succeeds, and again after every clearPrepared(); committedSelection()
  // reads it to recognise a primary insert.
  layout::LayoutPreviewMode mode_ = layout::LayoutPreviewMode::invalid;
};

}  // namespace velmor::timeline_ui::detail
