#pragma once
// The browser body's state and its parts: the project view it selects, the anchor snapshot, the
// scroll view that places items by index, the items and the footer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <QtCore/QMetaObject>
#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtWidgets/QAbstractScrollArea>

#include <velmor/errors/app_failure.hpp>
#include <velmor/features/media/media_asset_texts.hpp>
#include <velmor/features/media/media_browser_body.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/external_media_import.hpp>
#include <velmor_async/task.hpp>

class QLabel;

namespace velmor::ui {
class AppContextMenu;
}

namespace velmor::features::media::detail {

class MediaTextLine;
class SelectableAsset;
class MediaGridView;

// What the body reads of the project state.
struct BodyProjectView {
  std::optional<std::string> activeProjectId{};
  std::vector<AssetDocument> assets{};
  std::optional<std::string> timelineId{};
  bool projectBusy = false;
};

// Same assets: same ids, names, places and metadata objects, in the same order. The project state
// replaces its documents when anything about an asset changes.
[[nodiscard]] bool sameAssetList(const std::vector<AssetDocument>& a, const std::vector<AssetDocument>& b);

// The layout signature: a change of any field places the view at the anchor again.
struct LayoutSignature {
  std::string projectId{};
  const MediaBrowserController* controller = nullptr;
  bool grid = true;
  int columns = 1;
  double rowExtent = 0;
  int viewportHeight = 0;
  MediaFilter filter = MediaFilter::all;
  std::string query{};
  MediaSort sort = MediaSort::importOrder;
  std::uint64_t assets = 0;  // the asset list's generation
  friend bool operator==(const LayoutSignature&, const LayoutSignature&) = default;
};

struct AnchorSnapshot {
  std::shared_ptr<MediaBrowserController> controller{};
  std::vector<AssetDocument> assets{};
  int columns = 1;
  double stride = 1.0;
  std::optional<LayoutSignature> signature{};
};

class MediaBrowserItem;

// The divider and the 28-high line with the count and "1 selected".
class MediaBodyFooter final : public QWidget {
 public:
  explicit MediaBodyFooter(QWidget* parent);
  void setCounts(int count, bool selectedVisible);
  [[nodiscard]] QString countText() const;
  [[nodiscard]] bool showsSelected() const noexcept { return selectedVisible_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  int count_ = 0;
  bool selectedVisible_ = false;
  MediaTextLine* count_line_;
  MediaTextLine* selected_line_;
};

}  // namespace velmor::features::media::detail

namespace velmor::features::media {

struct MediaBrowserBody::State {
  State(MediaBrowserBody& owner, providers::ProviderContainer& c, Config config);
  ~State();

  // ---- watching (media_browser_body.cpp)
  void watch();
  void onProjects();
  void onController();
  void watchSession();
  [[nodiscard]] detail::BodyProjectView readProject() const;
  [[nodiscard]] bool checkingDrop() const { return controller->busy(); }
  // (filter, search text, sort, grid size); the touch presentation's search, sort and size stay fixed.
  [[nodiscard]] std::tuple<MediaFilter, std::string, MediaSort, MediaGridSize> browserKey() const;

  // ---- the browser
  void rebuildBrowser();
  void relayout();
  [[nodiscard]] MediaBodyMetrics computeMetrics() const;
  [[nodiscard]] QString emptyText() const;
  void refreshFrames();
  void refreshFooter();
  [[nodiscard]] bool selectedVisible() const;

  // ---- scroll anchoring (desktop)
  void prepareDesktopScroll();
  void storeBrowseAnchor();

  // ---- items' actions (media_body_actions.cpp)
  [[nodiscard]] std::vector<QWidget*> menuEntries(const AssetDocument& asset,
                                                  const std::optional<MediaAvailability>& availability);
  [[nodiscard]] std::vector<MediaBrowserBody::MenuEntry> describeMenu(
      const AssetDocument& asset, const std::optional<MediaAvailability>& availability) const;
  [[nodiscard]] bool canAct() const;
  [[nodiscard]] bool canAdd(const std::optional<MediaAvailability>& availability) const;
  void action(std::function<async::Task<bool>()> operation);
  void renameAsset(AssetDocument asset);
  void removeAsset(AssetDocument asset);
  // One drag at a time; its payload's feedback flag is set again when it ends.
  void startDrag(const AssetDocument& asset, detail::SelectableAsset& frame, QPointF globalPosition);
  [[nodiscard]] bool draggable(const std::optional<MediaAvailability>& availability) const;

  MediaBrowserBody& body;
  providers::ProviderContainer& container;
  Config config;
  std::shared_ptr<MediaBrowserController> controller;
  providers::ChangeNotifier::ListenerId controllerListener = 0;
  providers::Subscription projectsWatch;
  providers::Subscription importWatch;
  providers::Subscription sessionWatch;
  std::optional<std::string> watchedTimelineId;
  std::shared_ptr<workspace::EditorTimelineSession> session;
  QMetaObject::Connection resumed;

  detail::BodyProjectView project;
  std::uint64_t assetGeneration = 0;
  std::tuple<MediaFilter, std::string, MediaSort, MediaGridSize> shownKey;
  std::optional<std::string> shownSelection;
  bool shownChecking = false;
  std::vector<AssetDocument> visible;
  detail::AnchorSnapshot snapshot;

  detail::MediaGridView* view = nullptr;
  QLabel* empty = nullptr;
  detail::MediaBodyFooter* footer = nullptr;
  bool dragRunning = false;
  QColor background;
  QColor muted;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace velmor::features::media
