#pragma once
// The drop targets around the timeline surface of one sequence. The outer
// `TimelineAssetDropTarget` takes a project asset dragged from the media browser; the inner
// `TimelineExternalDropTarget` takes one media file dragged in from the operating system through
// the window plug-in's file-drop region "timeline", and also prepares, places and drops for the
// outer one, which only hands it the dragged asset and the pointer.
//
// Hover: the media is probed once (the sequence's TimelineDropPreparation); every movement turns
// the pointer into (side, start tick on a frame boundary, vertical position) and, only when that
// changed, places the session's incoming clip, whose ghost the view shows. Release: the commit
// checks the placement, imports a file, inserts the clip, shows the timeline in the preview, and
// the drag is cleared. Results that arrive after a clear are dropped by generation; a native drag
// session is released only after the preparation's operations of that drag have finished. UI
// thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include "drop/timeline_drop_preparation.hpp"
#include <velmor/errors/app_failure.hpp>
#include <velmor/shared/media_asset_drag.hpp>
#include <velmor/shared/value_notifier.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_editor/session/incoming_clip.hpp>
#include <velmor_native/native_bounds_reporter.hpp>
#include <velmor_native/native_file_drop.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::timeline {

// An asset from the media browser over the timeline, and the pointer in window coordinates.
struct IncomingAsset {
  std::shared_ptr<const AssetDocument> asset;
  QPointF globalPosition;
  friend bool operator==(const IncomingAsset& a, const IncomingAsset& b) noexcept {
    return a.asset->id() == b.asset->id() && a.globalPosition == b.globalPosition;
  }
};
using IncomingAssetNotifier = shared::ValueNotifier<std::optional<IncomingAsset>>;

// Where the incoming clip was last placed.
struct DropPlacement {
  std::optional<velmor::timeline::ConnectionSide> side;
  std::int64_t startTick = 0;
  std::int64_t verticalPosition = 0;
  friend bool operator==(const DropPlacement&, const DropPlacement&) = default;
};

// The placement under a pointer: the side by the world y (above the primary band, in it, at or
// below its bottom), the start on the nearest frame boundary (a tie to the later; 0 at or before
// tick 0) and the vertical position world y − 12 rounded half away from zero.
[[nodiscard]] DropPlacement dropPlacementAt(const timeline_ui::TimelineCamera& camera,
                                            const timeline_ui::TimelineViewportGeometry& geometry,
                                            std::int64_t frameTicks, const timeline_ui::TimelineViewportRect& viewport,
                                            QPointF pointer);

class TimelineExternalDropTarget final : public QWidget {
 public:
  static constexpr const char* kRegionId = "timeline";

  struct Configuration {
    std::string projectId;
    std::shared_ptr<workspace::EditorTimelineSession> session;
    workspace::SequenceId sequence;
    IncomingAssetNotifier* incoming = nullptr;
  };
  TimelineExternalDropTarget(providers::ProviderContainer& container, Configuration configuration, QWidget* child,
                             QWidget* parent = nullptr);
  ~TimelineExternalDropTarget() override;
  void setConfiguration(Configuration configuration);

  // Called by the outer target too.
  async::Task<void> drop();
  void updateClip();
  void clear();
  // The window plug-in's events of the region.
  async::Task<void> handleNativeEvent(native::NativeFileDropEvent event);
  // The content's rectangle in window coordinates, or none while offstage.
  void report(const std::optional<QRectF>& rect);

  [[nodiscard]] bool busy() const;
  [[nodiscard]] bool enabled() const;
  [[nodiscard]] bool active() const;
  [[nodiscard]] bool pending() const noexcept { return pendingFile_.has_value() || incomingAsset_ != nullptr; }
  [[nodiscard]] const PreparedTimelineMedia* preparedMedia() const;
  [[nodiscard]] std::optional<errors::AppFailure> error() const;
  [[nodiscard]] const std::optional<editor::EditorIncomingClip>& incomingClip() const noexcept { return incomingClip_; }
  [[nodiscard]] const std::optional<DropPlacement>& placement() const noexcept { return placementKey_; }
  [[nodiscard]] const std::optional<errors::AppFailure>& placementFailure() const noexcept { return placementFailure_; }
  [[nodiscard]] std::optional<std::int64_t> dropSession() const noexcept { return dropSession_; }
  [[nodiscard]] QPointF position() const noexcept { return position_; }
  [[nodiscard]] std::int64_t generation() const noexcept { return generation_; }
  [[nodiscard]] const std::shared_ptr<native::NativeFileDropConnection>& connection() const noexcept {
    return connection_;
  }
  [[nodiscard]] const std::optional<QRectF>& reportedRect() const noexcept { return reportedRect_; }
  // Whether the progress bar is in place (it shows 200 ms after that).
  [[nodiscard]] bool indicatorShown() const noexcept { return indicator_ != nullptr; }
  [[nodiscard]] bool indicatorVisible() const;
  [[nodiscard]] QWidget* content() const noexcept;
  [[nodiscard]] TimelineDropPreparation& preparer() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Content;
  [[nodiscard]] TimelineDropKey key() const;
  void bindSession();
  void unbindSession();
  void watchPreparation();
  void rebuild();
  void incomingChanged();
  void viewChanged();
  void prepareMedia();
  void enterExternal(std::int64_t session, const LocalMediaFile& file, QPointF position);
  [[nodiscard]] bool placementReady() const;
  void checkPlacement();
  void place(const PreparedTimelineMedia& prepared, const timeline_ui::TimelineViewportRect& viewport);
  async::Task<void> commitDrop();
  void release(std::int64_t session, async::SharedFuture<> after);
  void sendRegion(std::optional<QRectF> rect);
  [[nodiscard]] QSizeF contentSize() const;

  providers::ProviderContainer& container_;
  Configuration configuration_;
  std::shared_ptr<native::NativeFileDropConnection> connection_;
  native::NativeBoundsReporter* reporter_;
  Content* content_;
  QWidget* indicator_ = nullptr;
  providers::Subscription preparationWatch_;
  providers::Subscription projectsWatch_;
  std::optional<DropPhase<std::shared_ptr<const PreparedTimelineMedia>>> lastPreparation_;
  providers::ChangeNotifier::ListenerId incomingListener_ = 0;
  workspace::TimelineViewController* view_ = nullptr;
  providers::ChangeNotifier::ListenerId viewListener_ = 0;
  std::optional<std::int64_t> dropSession_;
  std::int64_t generation_ = 0;
  std::optional<LocalMediaFile> pendingFile_;
  std::shared_ptr<const AssetDocument> incomingAsset_;
  std::optional<editor::EditorIncomingClip> incomingClip_;
  std::optional<DropPlacement> placementKey_;
  QPointF position_;
  std::optional<errors::AppFailure> placementFailure_;
  std::optional<QRectF> reportedRect_;
  std::optional<timeline_ui::TimelineCamera> camera_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class TimelineAssetDropTarget final : public shared::MediaAssetDropTarget {
 public:
  TimelineAssetDropTarget(providers::ProviderContainer& container, std::string projectId,
                          std::shared_ptr<workspace::EditorTimelineSession> session, workspace::SequenceId sequence,
                          QWidget* child, QWidget* parent = nullptr);
  ~TimelineAssetDropTarget() override;
  void setConfiguration(std::string projectId, std::shared_ptr<workspace::EditorTimelineSession> session,
                        workspace::SequenceId sequence);

  [[nodiscard]] TimelineExternalDropTarget& inner() const noexcept { return *inner_; }
  [[nodiscard]] const IncomingAssetNotifier& incoming() const noexcept { return *incoming_; }
  [[nodiscard]] bool dropping() const noexcept { return dropping_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  [[nodiscard]] bool accepts(const std::shared_ptr<shared::MediaAssetDrag>& drag) const;
  void updateIncoming(const shared::MediaAssetDragDetails& details);
  async::Task<void> dropAsset(shared::MediaAssetDragDetails details);
  void clearIncoming();

  providers::ProviderContainer& container_;
  std::string projectId_;
  std::shared_ptr<workspace::EditorTimelineSession> session_;
  std::unique_ptr<IncomingAssetNotifier> incoming_ = std::make_unique<IncomingAssetNotifier>();
  TimelineExternalDropTarget* inner_;
  std::shared_ptr<shared::MediaAssetDrag> currentDrag_;
  bool dropping_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::features::timeline
