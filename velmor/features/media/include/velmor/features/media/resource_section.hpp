#pragma once
// The labels of the browser's enumerations, the resource section tabs of the editor's media pane,
// and the placeholder of a resource section that has no content.
//
// `ResourceSectionTabs`: a 32-high bar with a horizontally scrolling row of the six sections, 4
// apart, faded at the ends beyond which more lie. A wheel over the row scrolls it (vertical delta
// first) and claims the event only when the offset changes; the selected tab is brought into view
// after the frame in which it was selected (the first tab to the start, the last to the end).

#include <functional>
#include <memory>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/l10n/app_localizations.hpp>

class QLabel;
class QScrollArea;

namespace velmor::ui {
class AppStyledButton;
class ScrollController;
}  // namespace velmor::ui

namespace velmor::features::media {

// `MediaFilterLabel.label`: "All", "Image", "Video", "Audio".
[[nodiscard]] QString mediaFilterLabel(const l10n::AppLocalizations& texts, MediaFilter filter);
[[nodiscard]] QString mediaSortLabel(const l10n::AppLocalizations& texts, MediaSort sort);
[[nodiscard]] QString mediaGridSizeLabel(const l10n::AppLocalizations& texts, MediaGridSize size);
// `ResourceSectionPresentation.label`: "My media", "Audio", "Text", "Stickers", "Effects", "Transitions".
[[nodiscard]] QString resourceSectionLabel(const l10n::AppLocalizations& texts, ResourceSection section);

class ResourceSectionTabs final : public QWidget {
 public:
  static constexpr int kHeight = 32;
  static constexpr int kGap = 4;
  // Pixels a wheel notch (120 eighths of a degree) moves the row.
  static constexpr double kWheelStep = 48;
  struct Config {
    ResourceSection section = ResourceSection::imported;
    std::function<void(ResourceSection)> onSelected{};  // null: the tabs are disabled
  };
  explicit ResourceSectionTabs(Config config, QWidget* parent = nullptr);
  ~ResourceSectionTabs() override;

  // A new section is shown selected and brought into view after the frame.
  void setConfig(Config config);
  [[nodiscard]] const std::vector<ui::AppStyledButton*>& tabs() const noexcept { return tabs_; }
  [[nodiscard]] QScrollArea* list() const noexcept { return list_; }
  [[nodiscard]] int scrollOffset() const;
  [[nodiscard]] int maxScrollOffset() const;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildTabs();
  void arrangeRow();
  void revealAfterFrame();
  void reveal();

  Config config_;
  std::unique_ptr<ui::ScrollController> scroll_;
  QScrollArea* list_;
  QWidget* row_;
  QWidget* fade_;
  std::vector<ui::AppStyledButton*> tabs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A resource section without content: its icon, "No {section} resources available" and, for the
// audio section, "Imported audio is in My media.", centred and scrollable.
class ResourceLibraryEmpty final : public QWidget {
 public:
  explicit ResourceLibraryEmpty(ResourceSection section, QWidget* parent = nullptr);
  [[nodiscard]] ResourceSection section() const noexcept { return section_; }
  [[nodiscard]] QString text() const;
  [[nodiscard]] QString hint() const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  ResourceSection section_;
  QScrollArea* scroll_;
  QWidget* content_;
  QWidget* icon_;
  QLabel* text_;
  QLabel* hint_ = nullptr;
};

}  // namespace velmor::features::media
