#pragma once
// TimelineViewController: the one object behind the timeline view of one sequence.
//
// It holds what the view shows (the committed layout version on display, the camera, the
// playhead) and what the user picked (selection, hovered body, selected keyframe), follows the
// editing session's published layouts, projects them for the painters, and runs the timeline's own
// commands and drags through the host callbacks the session binds. Besides its own listeners it
// owns three notifiers: `viewportChanges` (what the painters repaint on), `playheadChanges` and
// `editingChanges`. UI thread only; notifications are synchronous.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <velmor_base/json.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>
#include <velmor_timeline/layout/layout_target.hpp>
#include <velmor_timeline/model/enums.hpp>
#include <velmor_timeline/model/identifier.hpp>
#include <velmor_timeline/model/timeline_format.hpp>
#include <velmor_timeline_ui/timeline_clip_layout.hpp>
#include <velmor_timeline_ui/timeline_viewport.hpp>

namespace velmor::timeline_ui {

using timeline::ElementHandle;
using timeline::StorylineHandle;

// Text form "TimelineTrimEdge.leading" / "TimelineTrimEdge.trailing".
enum class TimelineTrimEdge : std::uint8_t { leading, trailing };
[[nodiscard]] std::string toString(TimelineTrimEdge edge);

using timeline::TimelineCameraPlacement;

// What the viewport view reports while it lays out; compared as a whole.
struct TimelineViewportConfiguration {
  double bottom = 0;
  std::int64_t contentEndTick = 0;
  double height = 0;
  double top = 0;
  double width = 0;
  friend bool operator==(const TimelineViewportConfiguration&, const TimelineViewportConfiguration&) = default;
};

struct TimelinePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const TimelinePoint&, const TimelinePoint&) = default;
};

struct TimelineSelectedKeyframe {
  ElementHandle element;
  std::int64_t tick = 0;
  friend bool operator==(const TimelineSelectedKeyframe&, const TimelineSelectedKeyframe&) = default;
};

struct TimelineTrimOutline {
  TimelineTrimEdge edge;
  TimelineIdentity identity;
};

struct TimelineHitResult {
  TimelineIdentity identity;
  TimelineViewportItemKind kind;
  TimelineRect bounds;
};

struct TimelineKeyframeHit {
  TimelineIdentity identity;
  ElementHandle element;
  std::int64_t offset = 0;
  std::int64_t elementStart = 0;
};

struct TimelineIncomingPointer {
  TimelinePoint pointer;
  TimelineViewportRect viewport;
};

// The editor session's services; every one may be absent.
struct TimelineViewHost {
  std::function<layout::LayoutApplyResult(const std::function<layout::LayoutApplyResult()>&)> commit;
  std::function<void(const std::string&, const nlohmann::json&, const std::function<void()>&)> runEdit;
  std::function<void(const std::exception_ptr&, const std::string&)> reportEditFailure;
  std::function<std::optional<bool>()> canUndo;
  std::function<std::optional<bool>()> canRedo;
  std::function<void()> undo;
  std::function<void()> redo;
  std::function<std::optional<ElementHandle>(const layout::LayoutBodyId&, const timeline::TimelineQuery&)>
      resolveCaptionComponent;
  std::function<void(const layout::LayoutBodyId&, std::int64_t, std::int64_t)> setCaptionComponentInterval;
  std::function<void(const std::map<ElementHandle, timeline::ElementId>&)> onSplit;
  // Runs a job after the current one on the UI thread; the notification of a layout taken over
  // during a read goes through it.
  std::function<void(std::function<void()>)> post;
};

namespace detail {
class TimelineTrim;
class TimelineKeyframeDrag;
class TimelineDrag;
struct TimelineComponentDrag;
}  // namespace detail

class TimelineViewController : public providers::ChangeNotifier {
 public:
  struct EditableOptions {
    TimelineCamera camera;
    layout::TimelineLayoutEngine* engine = nullptr;
    TimelineViewportGeometry geometry;
    std::function<timeline::ConnectionId()> createConnectionId;
    std::function<timeline::ElementId()> createElementId;
    TimelineViewHost host;
  };

  // A view without editing: every edit and command refuses.
  TimelineViewController(TimelineCamera camera, timeline::TimelineFormat format, TimelineViewportGeometry geometry,
                         StorylineHandle storyline, layout::LayoutVersion version);
  // ArgumentFailure "editable view requires a published definition component root".
  [[nodiscard]] static std::unique_ptr<TimelineViewController> editable(EditableOptions options);
  ~TimelineViewController() override;

  // ---- Reading (each follows the editing root first) --------------------------------------------
  [[nodiscard]] const layout::LayoutVersion& version();
  [[nodiscard]] const timeline::TimelineFormat& format() const;
  [[nodiscard]] std::int64_t frameTicks() const;
  [[nodiscard]] StorylineHandle storyline() const noexcept { return storyline_; }
  [[nodiscard]] const TimelineViewportGeometry& geometry() const noexcept { return geometry_; }
  [[nodiscard]] const TimelineCamera& camera() const noexcept { return camera_; }
  [[nodiscard]] const std::vector<TimelineIdentity>& selectedIdentities() const noexcept { return selection_; }
  [[nodiscard]] bool isSelected(const TimelineIdentity& identity) const { return selectionSet_.contains(identity); }
  [[nodiscard]] std::optional<ElementHandle> elementForIdentity(const TimelineIdentity& identity);
  [[nodiscard]] std::optional<ElementHandle> elementForFrameItem(const TimelineViewportFrame& frame, std::int64_t row);
  [[nodiscard]] bool isExpandedComponentOwner(const TimelineIdentity& identity);
  [[nodiscard]] const std::optional<TimelineIdentity>& hoveredIdentity() const noexcept { return hoveredIdentity_; }
  [[nodiscard]] const std::optional<TimelineSelectedKeyframe>& selectedKeyframe() const noexcept {
    return selectedKeyframe_;
  }
  [[nodiscard]] const std::optional<TimelineTrimOutline>& retainedTrimOutline() const noexcept {
    return retainedTrimOutline_;
  }
  [[nodiscard]] const TimelineViewportMetrics& metrics() const noexcept { return metrics_; }
  [[nodiscard]] std::int64_t playheadTick() const noexcept { return playheadTick_; }
  [[nodiscard]] bool scrubbing() const noexcept { return scrubbing_; }
  [[nodiscard]] const std::optional<std::string>& dragRejection() const noexcept { return dragRejection_; }
  [[nodiscard]] const std::optional<std::string>& lastEditFailure() const noexcept { return lastEditFailure_; }
  [[nodiscard]] const std::optional<layout::LayoutVersion>& layoutPreview() const noexcept { return layoutPreview_; }
  [[nodiscard]] const std::optional<layout::LayoutVersion>& incomingVersion() const noexcept {
    return incomingVersion_;
  }
  [[nodiscard]] const std::optional<layout::LayoutGhost>& incomingGhost() const noexcept { return incomingGhost_; }
  [[nodiscard]] bool incomingIsPrimary() const noexcept { return incomingIsPrimary_; }
  // The pointer and viewport the incoming clip was last shown with.
  [[nodiscard]] const std::optional<TimelineIncomingPointer>& incomingPointer() const noexcept {
    return incomingPointer_;
  }
  [[nodiscard]] const std::optional<TimelineViewportConfiguration>& viewportConfiguration() const noexcept {
    return viewportConfiguration_;
  }
  [[nodiscard]] bool isEditable() const noexcept { return editingRoot_.has_value(); }
  // Whether an incoming clip, drag, trim, keyframe drag or component drag is present.
  [[nodiscard]] bool interactionInProgress() const noexcept;

  providers::ChangeNotifier& viewportChanges() noexcept { return viewportChanges_; }
  providers::ChangeNotifier& playheadChanges() noexcept { return playheadChanges_; }
  providers::ChangeNotifier& editingChanges() noexcept { return editingChanges_; }

  // ---- Selection and layouts ----------------------------------------------------------------------
  void setSelection(const std::vector<TimelineIdentity>& identities);
  void clearSelection() { setSelection({}); }
  // StateFailure "editable view only accepts the authoritative Layout root".
  void applyLayout(const layout::LayoutApplyResult& result,
                   const std::optional<TimelineViewportGeometry>& geometry = std::nullopt);
  // Playhead, viewport and editing notifiers, then the controller's own listeners.
  void notifyListeners();
  void dispose();

  // ---- Camera -------------------------------------------------------------------------------------
  void setCamera(const TimelineCamera& camera);
  void panBy(double horizontalPixels, double verticalPixels = 0);
  // ArgumentFailure on "scale" unless finite and positive.
  void navigate(TimelinePoint previous, TimelinePoint current, const TimelineViewportRect& viewport,
                bool anchorToPlayhead = false, double scale = 1);
  [[nodiscard]] double zoomAnchor(const TimelineViewportRect& viewport) const;
  void fitTimeline();
  void followPlayback();
  void configureViewport(std::int64_t contentEndTick, double bottom, double height, double top, double width);
  void prepareViewport();
  void reconcileViewport();
  void restoreViewState(const TimelineCamera& camera, std::int64_t playheadTick);
  [[nodiscard]] double maxPixelsPerTick() const;
  [[nodiscard]] double minimumPixelsPerTick(double viewportWidth);
  [[nodiscard]] std::int64_t maximumVisibleSeconds();
  // ArgumentFailure on "endTick" for a negative end.
  [[nodiscard]] static std::int64_t overviewSecondsFor(std::int64_t endTick);
  [[nodiscard]] std::int64_t navigationContentEndTick();
  [[nodiscard]] std::int64_t contentEndTick();

  // ---- Projection ---------------------------------------------------------------------------------
  [[nodiscard]] TimelineViewportFrame project(const TimelineViewportRect& viewport);
  [[nodiscard]] TimelineRect presentationBoundsAt(const TimelineViewportFrame& frame, std::int64_t row);
  // (start, end) of the component being dragged when identity is that component.
  [[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> componentPreview(
      const TimelineIdentity& identity) const;
  [[nodiscard]] TimelineClipLayout clipLayout(const TimelineRect& rect, const std::optional<ElementHandle>& element,
                                              double nameHeight = 18, bool audioOnly = false,
                                              bool hasVideoAudio = false) const;

  // ---- Commands, history, playhead ----------------------------------------------------------------
  void undo();
  void redo();
  [[nodiscard]] bool canUndo();
  [[nodiscard]] bool canRedo();
  bool deleteSelection();
  bool cutSelectionAtPlayhead();
  bool trimLeftAtPlayhead();
  bool trimRightAtPlayhead();
  [[nodiscard]] bool canDeleteSelection();
  [[nodiscard]] bool canCutSelection();
  void seekTo(std::int64_t tick);
  void seekAt(const TimelineViewportRect& viewport, double screenX);
  void beginScrubbing();
  void endScrubbing();
  void showIncomingClip(const layout::LayoutVersion& version, bool audio, ElementHandle element, TimelinePoint pointer,
                        std::int64_t startTick, std::int64_t worldTop, const TimelineViewportRect& viewport);
  void clearIncomingClip();
  void showLayoutPreview(const layout::LayoutVersion& version);
  void clearLayoutPreview();
  void clearRetainedTrimOutline();

  // ---- Hit testing --------------------------------------------------------------------------------
  [[nodiscard]] std::optional<TimelineHitResult> hitTest(TimelinePoint position, const TimelineViewportRect& viewport);
  [[nodiscard]] std::vector<TimelineIdentity> hitTestRect(const TimelineRect& rectangle,
                                                          const TimelineViewportRect& viewport);
  [[nodiscard]] std::optional<TimelineTrimEdge> trimEdgeAt(const std::optional<TimelineHitResult>& hit,
                                                           TimelinePoint position, double trimHandleWidth);
  [[nodiscard]] std::optional<TimelineKeyframeHit> hitTestKeyframe(TimelinePoint position,
                                                                   const TimelineViewportRect& viewport,
                                                                   double nameHeight);
  bool selectKeyframeAt(TimelinePoint position, const TimelineViewportRect& viewport, double nameHeight);
  void setHoveredIdentity(const std::optional<TimelineIdentity>& identity);
  [[nodiscard]] bool canTrim(const TimelineIdentity& identity);

  // ---- Drags --------------------------------------------------------------------------------------
  bool beginDrag(bool keyframesEnabled, TimelinePoint position, const TimelineViewportRect& viewport, double nameHeight,
                 double trimHandleWidth);
  void updateDrag(TimelinePoint position, const TimelineViewportRect& viewport);
  bool finishDrag(TimelinePoint position, const TimelineViewportRect& viewport);
  void cancelDrag();
  [[nodiscard]] std::vector<layout::LayoutGhost> dragGhosts() const;
  [[nodiscard]] std::optional<layout::LayoutGhost> dragGhostFor(const TimelineIdentity& identity) const;
  [[nodiscard]] TimelineRect dragGhostBounds(const layout::LayoutGhost& ghost,
                                             const TimelineViewportRect& viewport) const;
  [[nodiscard]] std::optional<TimelineTrimEdge> trimOutlineEdgeFor(const TimelineIdentity& identity) const;
  [[nodiscard]] timeline::TimelineVersionRef keyframePreviewVersion() const;
  // The element and current offset of the keyframe being dragged.
  [[nodiscard]] std::optional<TimelineSelectedKeyframe> activeKeyframeMark() const;
  // Whether the moved clips land in the primary storyline: an incoming clip that does, a move with a
  // movement reference, or one in primary insert mode.
  [[nodiscard]] bool dragLandsInPrimary() const;
  // Whether a component drag moves one of its edges.
  [[nodiscard]] bool componentDragHoldsEdge() const noexcept;
  [[nodiscard]] bool hasActiveDrag() const noexcept { return activeDrag_ != nullptr; }
  [[nodiscard]] bool hasActiveTrim() const noexcept { return activeTrim_ != nullptr; }
  [[nodiscard]] bool hasActiveKeyframeDrag() const noexcept { return activeKeyframeDrag_ != nullptr; }
  [[nodiscard]] bool hasActiveComponentDrag() const noexcept { return activeComponentDrag_ != nullptr; }
  [[nodiscard]] const std::optional<std::int64_t>& navigationEndTick() const noexcept { return navigationEndTick_; }

  // The edit context of the next edit: "entryPoint", "clipIds", "playheadTick", "ticksPerSecond".
  [[nodiscard]] nlohmann::json editContext(const std::vector<ElementHandle>* elements = nullptr);

 private:
  struct EditingRoot {
    std::function<timeline::ConnectionId()> createConnectionId;
    std::function<timeline::ElementId()> createElementId;
    layout::TimelineLayoutEngine* engine;
  };
  struct ContentEndCache {
    layout::LayoutVersion version;
    StorylineHandle storyline;
    std::int64_t tick;
  };

  // Editing root and selection.
  bool synchronizeEditingRoot();
  void scheduleTakeOverNotification();
  void clearInteractionState();
  void replaceSelection(std::vector<TimelineIdentity> identities);
  [[nodiscard]] std::vector<TimelineIdentity> remapSelection(const layout::LayoutVersion& from,
                                                             const layout::LayoutVersion& to) const;
  [[nodiscard]] std::optional<ElementHandle> elementForIdentityIn(const TimelineIdentity& identity,
                                                                  const timeline::TimelineQuery& query) const;
  [[nodiscard]] const layout::LayoutVersion& displayedVersion() const;
  [[nodiscard]] const layout::LayoutVersion& bandVersion() const;
  void notifyViewport();

  // Camera.
  [[nodiscard]] TimelineCamera resolveCamera(const TimelineCamera& camera,
                                             TimelineCameraPlacement placement = TimelineCameraPlacement::preserve);
  void applyCamera(const TimelineCamera& camera);
  void publishCameraChange();
  void discardForFirstPlacement();

  // Projection.
  [[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> componentBand(const layout::LayoutBodyId& owner);

  // Commands.
  layout::LayoutApplyResult commitAction(const std::function<layout::LayoutApplyResult()>& action);
  void runEditNamed(const std::string& name, const std::function<void()>& body,
                    const std::vector<ElementHandle>* elements = nullptr);
  void reportFailure(const std::exception_ptr& error);
  void moveHistory(bool undo);
  bool editSelection(bool cut, std::optional<layout::LayoutTrimEdge> trim);
  [[nodiscard]] std::optional<std::vector<ElementHandle>> commandSelection();
  [[nodiscard]] std::optional<std::vector<ElementHandle>> cutElementsAtPlayhead();
  [[nodiscard]] std::optional<ElementHandle> cutCandidate(const TimelineIdentity& identity,
                                                          const timeline::TimelineQuery& query);
  bool editElements(const std::vector<ElementHandle>& elements, bool cut, std::optional<layout::LayoutTrimEdge> trim);
  [[nodiscard]] layout::LayoutConnectionEditPreview prepareElementEdit(const std::vector<ElementHandle>& elements,
                                                                       bool cut,
                                                                       std::optional<layout::LayoutTrimEdge> trim,
                                                                       std::vector<timeline::ElementId>& created);
  void selectAfterEdit(bool cut, bool hadSelection, const std::map<ElementHandle, timeline::ElementId>& pieces);
  bool deleteSelectionNow();
  bool deleteSelectedKeyframe();
  void adoptCommitted(const layout::LayoutApplyResult& result);

  // Hit testing.
  // presentationBoundsAt for a frame the caller just projected, with the engine's components read once.
  [[nodiscard]] TimelineRect rowBounds(const TimelineViewportFrame& frame, std::int64_t row,
                                       const layout::TimelineLayoutComponents* components);
  // canTrim against the displayed version's query.
  [[nodiscard]] bool trimmableIn(const TimelineIdentity& identity, const timeline::TimelineQuery& query,
                                 const layout::TimelineLayoutComponents* components) const;
  // Whether the view's storyline is serial in the displayed version; memoised for one version.
  [[nodiscard]] bool isSerialDisplayed() const;
  void selectKeyframe(const TimelineKeyframeHit& hit);
  [[nodiscard]] std::optional<TimelineKeyframeHit> keyframeAt(TimelinePoint position,
                                                              const TimelineViewportRect& viewport, double nameHeight);

  // Drags.
  void discardDrag();
  bool beginKeyframeDrag(TimelinePoint position, const TimelineViewportRect& viewport, double nameHeight,
                         bool& started);
  bool beginComponentDrag(const TimelineHitResult& hit, std::optional<TimelineTrimEdge> edge, TimelinePoint position,
                          const TimelineViewportRect& viewport);
  bool beginClipMove(const TimelineHitResult& hit, TimelinePoint position, const TimelineViewportRect& viewport);
  void beginTrim(const TimelineHitResult& hit, TimelineTrimEdge edge, TimelinePoint position,
                 const TimelineViewportRect& viewport);
  void updateComponentDrag(TimelinePoint position, const TimelineViewportRect& viewport);
  bool finishDragNow(TimelinePoint position, const TimelineViewportRect& viewport);
  bool finishComponentDrag();
  bool finishKeyframeDrag();
  bool finishTrim();
  bool finishClipMove();
  void failDragUpdate(const std::string& name, const std::exception_ptr& error);
  [[nodiscard]] std::vector<std::string> editClipIds(const std::vector<ElementHandle>* elements);

  timeline::TimelineFormat fallbackFormat_;
  TimelineViewHost host_;
  layout::LayoutVersion version_;
  StorylineHandle storyline_;
  TimelineViewportGeometry geometry_;
  TimelineCamera camera_;
  TimelineViewportEngine viewportEngine_;
  std::optional<layout::LayoutVersion> componentBandsVersion_;
  std::map<layout::LayoutBodyId, std::pair<std::int64_t, std::int64_t>> componentBands_;
  std::vector<TimelineIdentity> selection_;
  std::set<TimelineIdentity> selectionSet_;
  TimelineViewportMetrics metrics_;
  std::optional<TimelineIdentity> hoveredIdentity_;
  std::optional<TimelineTrimOutline> retainedTrimOutline_;
  std::unique_ptr<detail::TimelineKeyframeDrag> activeKeyframeDrag_;
  std::optional<TimelineSelectedKeyframe> selectedKeyframe_;
  providers::ChangeNotifier viewportChanges_;
  providers::ChangeNotifier playheadChanges_;
  providers::ChangeNotifier editingChanges_;
  std::int64_t playheadTick_ = 0;
  bool scrubbing_ = false;
  std::optional<ContentEndCache> contentEndCache_;
  std::optional<std::int64_t> navigationEndTick_;
  std::optional<EditingRoot> editingRoot_;
  std::unique_ptr<detail::TimelineDrag> activeDrag_;
  std::unique_ptr<detail::TimelineTrim> activeTrim_;
  std::unique_ptr<detail::TimelineComponentDrag> activeComponentDrag_;
  std::optional<std::string> dragRejection_;
  std::optional<std::string> lastEditFailure_;
  std::optional<layout::LayoutVersion> incomingVersion_;
  std::optional<layout::LayoutVersion> layoutPreview_;
  std::optional<layout::LayoutGhost> incomingGhost_;
  bool incomingIsPrimary_ = false;
  std::optional<TimelineIncomingPointer> incomingPointer_;
  std::optional<TimelineViewportConfiguration> viewportConfiguration_;
  bool viewportInitialized_ = false;
  bool viewportDirty_ = false;
  bool cameraPublicationPending_ = false;
  bool playheadPublicationPending_ = false;
  bool takeOverNotificationPosted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  mutable std::pair<timeline::TimelineVersionRef, bool> serialMemo_{nullptr, false};
};

// A camera with a negative base tick becomes one at 0 with the same zoom and vertical offset.
[[nodiscard]] TimelineCamera clampTimelineCameraOrigin(const TimelineCamera& camera);
[[nodiscard]] TimelineCamera resolveTimelineCamera(const std::optional<TimelineViewportConfiguration>& configuration,
                                                   const TimelineCamera& camera, TimelineCameraPlacement placement,
                                                   double primaryBandCentre, double currentVerticalOffset);

}  // namespace velmor::timeline_ui
