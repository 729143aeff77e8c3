#pragma once
// MediaBrowserToolbar: the media pane's header column. It starts with the resource section tabs
// (editor workspace) or the project row (project sidebar: a project chooser and the Import text
// button), followed by the filter row unless another resource section than the imported media is
// showing.
//
// The filter row is laid out by its width W: the search field fills what is left (a magnifier in
// front from W = 160 on); from W = 400 on the category chooser, the sort menu and the thumbnail
// size menu stand apart, below it one combined menu holds their items in three labelled groups;
// then the list or grid toggle and, with the resource sections, an Import icon button. A null
// callback disables the control it drives; the callbacks read the current configuration when they
// run, and the menus build their items at each opening.
//
// The buttons are rebuilt only when what they show changes (filter, layout, sort, size, the
// sections, whether import is offered, the narrow or wide arrangement, the theme or the language);
// the search field keeps its text and focus across configurations, and takes a new query only when
// it differs from its text.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/workspace/recent_project.hpp>

namespace velmor::ui {
class AppTextField;
class TextEditingController;
}  // namespace velmor::ui

namespace velmor::features::media {

class ResourceSectionTabs;

namespace detail {
class MediaFilterRow;
class MediaProjectRow;
}  // namespace detail

class MediaBrowserToolbar final : public QWidget {
 public:
  static constexpr int kRowHeight = 32;
  static constexpr int kPadding = 8;
  static constexpr int kRowGap = 4;

  struct Config {
    bool canImport = false;
    std::function<void()> onImport{};
    MediaFilter filter = MediaFilter::all;
    std::function<void(MediaFilter)> onFilterChanged{};
    bool grid = true;
    std::function<void()> onToggleGrid{};
    std::vector<workspace::RecentProject> projects{};
    std::optional<std::string> selectedProjectId{};
    std::function<void(const workspace::RecentProject&)> onProjectSelected{};
    bool showResourceSections = false;
    ResourceSection resourceSection = ResourceSection::imported;
    std::function<void(ResourceSection)> onResourceSectionChanged{};
    std::string query{};
    std::function<void(const std::string&)> onQueryChanged{};
    MediaSort sort = MediaSort::importOrder;
    std::function<void(MediaSort)> onSortChanged{};
    MediaGridSize gridSize = MediaGridSize::medium;
    std::function<void(MediaGridSize)> onGridSizeChanged{};
  };

  explicit MediaBrowserToolbar(Config config, QWidget* parent = nullptr);
  ~MediaBrowserToolbar() override;

  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }

  // Null when not shown in this configuration.
  [[nodiscard]] ResourceSectionTabs* tabs() const noexcept { return tabs_; }
  [[nodiscard]] QWidget* projectRow() const noexcept;
  [[nodiscard]] QWidget* filterRow() const noexcept;
  [[nodiscard]] ui::AppTextField* searchField() const noexcept;
  [[nodiscard]] bool filterRowShown() const noexcept;

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void arrange();

  Config config_;
  ResourceSectionTabs* tabs_ = nullptr;
  detail::MediaProjectRow* projectRow_ = nullptr;
  detail::MediaFilterRow* filterRow_ = nullptr;
  // The search text, owned here so that it survives the filter row's rebuilds.
  std::unique_ptr<ui::TextEditingController> search_;
};

}  // namespace velmor::features::media
