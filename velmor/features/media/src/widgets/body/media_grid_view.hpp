#pragma once
// The body's scroll view and its items. Rows are placed by index: row r of the grid (item i of the
// list) stands at p + r·stride, so an item's place, the content's height and any offset follow from
// the metrics alone. Only the items of the rows in view exist; scrolling moves the drawn content
// and builds the rows that come into view. The edges fade into the body's background over 24
// pixels wherever more content lies beyond them.

#include <map>
#include <optional>
#include <string>

#include <QtWidgets/QAbstractScrollArea>

#include "media_body_state.hpp"
#include <velmor_providers/providers.hpp>

namespace velmor::ui {
class AppContextMenu;
}

namespace velmor::features::media {
class DesktopMediaAssetTile;
}

namespace velmor::features::media::detail {

class SelectableAsset;

// One asset of the body: its context menu around its selectable frame around its tile, and the
// watch of its file's availability.
class MediaBrowserItem final : public QWidget {
 public:
  MediaBrowserItem(MediaBrowserBody::State& state, AssetDocument asset, QWidget* parent);
  ~MediaBrowserItem() override;

  [[nodiscard]] const AssetDocument& asset() const noexcept { return asset_; }
  [[nodiscard]] const std::optional<MediaAvailability>& availability() const noexcept { return availability_; }
  [[nodiscard]] SelectableAsset* frame() const noexcept { return frame_; }
  [[nodiscard]] ui::AppContextMenu* menu() const noexcept { return menu_; }
  [[nodiscard]] QWidget* tile() const noexcept { return tile_; }
  // The frame follows the selection, the import and the project's busy flag.
  void refresh();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void setAvailability(std::optional<MediaAvailability> availability);
  [[nodiscard]] QWidget* makeTile();
  [[nodiscard]] QWidget* touchTile();

  MediaBrowserBody::State& state_;
  AssetDocument asset_;
  std::optional<MediaAvailability> availability_;
  ui::AppContextMenu* menu_ = nullptr;
  SelectableAsset* frame_ = nullptr;
  QWidget* tile_ = nullptr;
  providers::Subscription availabilityWatch_;
};

class EdgeFade;

class MediaGridView final : public QAbstractScrollArea {
 public:
  MediaGridView(MediaBrowserBody::State& state, QWidget* parent);

  // New metrics or assets: the range, then the items of the rows in view.
  void setMetrics(const MediaBodyMetrics& metrics, int count);
  // Moves to `offset` without scroll notifications, and places the items.
  void setOffsetSilently(int offset);
  // Every item goes; the rows in view are built anew at the next `sync`.
  void clearItems();
  void sync();
  [[nodiscard]] int offset() const;
  [[nodiscard]] int largestOffset() const;
  [[nodiscard]] const std::map<int, MediaBrowserItem*>& items() const noexcept { return items_; }
  [[nodiscard]] MediaBrowserItem* itemFor(const std::string& mediaId) const;
  [[nodiscard]] QRect itemRect(int index) const;
  // The background the edges fade into.
  void setFadeColor(QColor color);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void updateRange();
  void placeFades();

  MediaBrowserBody::State& state_;
  MediaBodyMetrics metrics_;
  int count_ = 0;
  std::map<int, MediaBrowserItem*> items_;
  EdgeFade* startFade_;
  EdgeFade* endFade_;
};

}  // namespace velmor::features::media::detail
