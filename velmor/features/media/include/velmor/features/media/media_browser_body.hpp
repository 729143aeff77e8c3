#pragma once
// MediaBrowserBody: the scrolling area of the media browser, the imported assets of one project as
// a grid or a list, with per-asset selection, drag, and the menu of actions (add to timeline,
// rename, show in file manager, remove).
//
// One scroll view places rows by index arithmetic alone (nothing is measured) and builds items for
// the visible rows only. The desktop presentation applies the browser's search and sort, shows a
// footer with counts, and keeps the first visible row's asset at the top across every change of
// layout, filter, search or sort through the controller's browse anchor (the offset it gives is set
// with the scroll bar's signals blocked, so setting it stores no anchor). The touch presentation
// filters by kind only, in import order, without footer or anchoring.
//
// The body keeps no browsing state: filter, search, sort, size, layout and selection are the
// controller's; assets, the busy flag and the open timeline the project state's. When the
// application becomes active again every asset's file is checked again.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/features/media/media_browser_layout.hpp>
#include <velmor_providers/providers.hpp>

class QAbstractScrollArea;

namespace velmor::features::media {

class MediaBrowserBody final : public QWidget {
 public:
  struct Config {
    std::string projectId{};
    bool grid = true;
    bool allowsDrag = true;
    bool compact = false;
    bool desktop = true;
    friend bool operator==(const Config&, const Config&) = default;
  };
  MediaBrowserBody(providers::ProviderContainer& container, Config config, QWidget* parent = nullptr);
  ~MediaBrowserBody() override;

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] const std::vector<AssetDocument>& visibleAssets() const noexcept;
  [[nodiscard]] MediaBodyMetrics metrics() const;
  // The scroll view; hidden while the body shows its empty text.
  [[nodiscard]] QAbstractScrollArea* scrollView() const noexcept;
  // The centred line shown without visible assets; empty otherwise.
  [[nodiscard]] QString emptyText() const;
  [[nodiscard]] QString footerCountText() const;
  [[nodiscard]] bool footerShowsSelected() const;
  // The item built for the asset (visible rows only), or null.
  [[nodiscard]] QWidget* itemFor(const std::string& mediaId) const;
  [[nodiscard]] std::vector<std::string> builtItemIds() const;
  // Whether the item's frame can start a drag now.
  [[nodiscard]] bool canDrag(const std::string& mediaId) const;
  // The entries of the asset's menu as it would open now: label and whether it is enabled, in order.
  struct MenuEntry {
    QString label{};
    bool enabled = false;
    bool destructive = false;
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
  };
  [[nodiscard]] std::vector<MenuEntry> menuEntriesFor(const std::string& mediaId) const;

  struct State;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  std::unique_ptr<State> state_;
  Config config_;
};

}  // namespace velmor::features::media
