#pragma once
// The touch media browser: a 56-high header (Import, the media category picker, the list or grid
// switch), a progress bar while an import runs, the browser body in its touch presentation, and
// "Add to timeline" for the selected asset. `MediaBrowserPage` (phone) and `MediaBrowserDrawer`
// (tablet) show it under their own identity. These forms are built thin: no layout of this tree
// places them yet.
//
// The browser keeps no state: filter, layout and selection are the project's controller's; the
// assets, busy flag and open timeline the project state's. "Add to timeline" is enabled while the
// controller can edit, an asset is selected, the open timeline's session has an active sequence,
// and the selected asset's file is known to be available.

#include <memory>
#include <string>

#include <QtWidgets/QWidget>

#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::ui {
class AppStyledButton;
}

namespace velmor::features::media {

class MediaBrowserBody;

class TouchMediaBrowser final : public QWidget {
 public:
  static constexpr int kHeaderHeight = 56;
  TouchMediaBrowser(providers::ProviderContainer& container, std::string projectId, QWidget* parent = nullptr);
  ~TouchMediaBrowser() override;

  [[nodiscard]] const std::string& projectId() const noexcept;
  [[nodiscard]] MediaBrowserBody* body() const noexcept;
  [[nodiscard]] ui::AppStyledButton* addButton() const noexcept;
  [[nodiscard]] ui::AppStyledButton* layoutToggle() const noexcept;
  [[nodiscard]] bool canAdd() const;

  struct State;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* event) override;

 private:
  std::unique_ptr<State> state_;
};

// The phone's full page: the browser under the identity "media-browser-page".
class MediaBrowserPage final : public QWidget {
 public:
  MediaBrowserPage(providers::ProviderContainer& container, std::string projectId, QWidget* parent = nullptr);
  [[nodiscard]] TouchMediaBrowser* browser() const noexcept { return browser_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  TouchMediaBrowser* browser_;
};

// The tablet's drawer: the browser under the identity "media-browser-drawer".
class MediaBrowserDrawer final : public QWidget {
 public:
  MediaBrowserDrawer(providers::ProviderContainer& container, std::string projectId, QWidget* parent = nullptr);
  [[nodiscard]] TouchMediaBrowser* browser() const noexcept { return browser_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  TouchMediaBrowser* browser_;
};

}  // namespace velmor::features::media
