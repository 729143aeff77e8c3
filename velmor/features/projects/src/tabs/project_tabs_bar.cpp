/*
 * Lays out a scrolling row of project tabs between header buttons and keeps the selected tab in
 * view. New inputs rebuild the buttons and menus, match tabs_ to the open projects by id, and set
 * the geometry by hand; if the selection or a project changed, a scroll to the selected tab
 * follows after the next frame. Tabs have to be synced before they are placed, since placeRow()
 * uses the tab of each open project without a check. The scroll runs as a chain of timer steps on
 * the executor, and a new target replaces the one under way.
 */
#include <algorithm>
#include <chrono>

#include <QtCore/QEvent>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "../menu_items.hpp"
#include "../texts.hpp"
#include "project_tab.hpp"
#include <velmor/features/projects/project_tabs.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::projects {

using workspace::ProjectAvailability;

namespace {

constexpr int kPadding = 4;
constexpr int kBarGap = 4;
constexpr int kControl = 28;
constexpr char32_t kProjectsGlyph = 0xE25A;     // folder-simple
constexpr char32_t kUnavailableGlyph = 0xEC2A;  // folder-simple-dashed
constexpr char32_t kAddGlyph = 0xE3D4;          // plus
constexpr char32_t kListGlyph = 0xE136;         // caret-down
constexpr std::chrono::milliseconds kRevealStep{16};

QWidget* barIconButton(const ui::ThemeData& theme, const char* key, char32_t glyph, const QString& tooltip,
                       std::function<void()> onPressed) {
  ui::AppStyledButton::Config c;
  c.style = ui::AppTheme::projectTabActionStyle(theme);
  c.glyph = glyph;
  c.tooltip = tooltip.toStdString();
  c.key = key;
  c.onPressed = std::move(onPressed);
  return new ui::AppStyledButton(std::move(c));
}

// A header control of 28 × 28 around `child`.
QWidget* control(QWidget* child, QWidget* parent) {
  auto* region = new native::HeaderControlRegion(child, native::HeaderControlRole::control, parent);
  region->show();
  return region;
}

QWidget* menuItem(MenuItemSpec spec, const std::string& key) {
  auto* item = new ui::AppMenuItem(menuItemConfig(std::move(spec)));
  item->setObjectName(QString::fromStdString(key));
  return item;
}

}  // namespace

double ProjectTabsBar::tabMaxWidth(double available, std::size_t leading, std::size_t trailing) noexcept {
  const double actions = static_cast<double>(leading + trailing);
  // Each leading or trailing control costs 32, the kControl + kBarGap that place() steps by. With
  // 400 available, one leading and two trailing controls, 400 - 104 - 96 = 200 is left before the
  // clamp. The lower bound holds even in a very narrow bar, and placeRow() relies on it for its
  // own clamp.
  return std::clamp(available - 104 - 32 * actions, kMinimumTabWidth, kMaximumTabWidth);
}

ProjectTabsBar::ProjectTabsBar(ProjectTabsInputs inputs, async::Executor& executor, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), executor_(executor) {
  setObjectName(QStringLiteral("window-project-tabs"));
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("project-tabs-scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The row keeps the size that placeRow() gives it, which may be wider than the viewport and so
  // can be scrolled.
  scroll_->setWidgetResizable(false);
  scroll_->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  row_ = new QWidget;
  row_->setObjectName(QStringLiteral("project-tabs-row"));
  scroll_->setWidget(row_);
  // The scroll area fills its widget's background: the row shows the header behind it.
  row_->setAutoFillBackground(false);
  buildAdd();
  rebuildControls();
  syncTabs();
  place();
}

ProjectTabsBar::~ProjectTabsBar() {
  *alive_ = false;
  if (revealTimer_ != 0) executor_.cancelTimer(revealTimer_);
}

QSize ProjectTabsBar::sizeHint() const { return {400, kControl + 2 * 8}; }

QWidget* ProjectTabsBar::tabSurface(const std::string& projectId) const {
  const auto found = tabs_.find(projectId);
  return found == tabs_.end() || found->second == nullptr ? nullptr : found->second->surface();
}

void ProjectTabsBar::setInputs(ProjectTabsInputs inputs) {
  const ProjectTabsInputs before = std::exchange(inputs_, std::move(inputs));
  rebuildControls();
  syncTabs();
  place();
  if (revealWanted(before)) revealAfterFrame();
}

bool ProjectTabsBar::revealWanted(const ProjectTabsInputs& before) const {
  if (before.selectedProjectId != inputs_.selectedProjectId) return true;
  if (before.projects.size() != inputs_.projects.size()) return true;
  // With equal counts and distinct ids, an added project means another one is missing, so looking
  // up just the old ones is enough: going from A, B to A, C, it is B that isn't found. A change of
  // order alone doesn't count.
  return std::any_of(before.projects.begin(), before.projects.end(), [this](const RecentProject& old) {
    const auto now = std::find_if(inputs_.projects.begin(), inputs_.projects.end(),
                                  [&](const RecentProject& p) { return p.id == old.id; });
    return now == inputs_.projects.end() || !(*now == old);
  });
}

void ProjectTabsBar::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  // Reveals that came due while the bar was inactive did nothing, so the scroll is made up for
  // here.
  if (active_) reveal();
}

void ProjectTabsBar::buildAdd() {
  delete add_;
  add_ = control(barIconButton(ui::AppTheme::of(this), "project-tabs-add", kAddGlyph, textsOf(this).newProject(),
                               [this] {
                                 if (inputs_.onCreate) inputs_.onCreate();
                               }),
                 row_);
  add_->setObjectName(QStringLiteral("project-tabs-add-region"));
}

void ProjectTabsBar::restyle() {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const std::pair<ui::Argb, ui::Argb> colours{theme.scheme.onSurface, theme.scheme.onSurfaceVariantOr()};
  // Spares the controls when the two colours they were built with still hold, as this is called
  // each time the bar is shown.
  if (colours == builtOn_) return;
  builtOn_ = colours;
  buildAdd();
  rebuildControls();
  place();
}

// Leaves the new controls without geometry until place() runs. Doing this on each setInputs() also
// keeps the list button's enabled flag right, since listMenu() works it out only once, when it
// builds the button.
void ProjectTabsBar::rebuildControls() {
  for (QWidget* w : leading_) delete w;
  for (QWidget* w : trailing_) delete w;
  leading_.clear();
  trailing_.clear();
  delete projects_;
  delete list_;
  for (const auto& build : inputs_.leading) leading_.push_back(control(build(this), this));
  projects_ = projectsMenu();
  list_ = listMenu();
  for (const auto& build : inputs_.trailing) trailing_.push_back(control(build(this), this));
}

QWidget* ProjectTabsBar::projectsMenu() {
  const auto& texts = textsOf(this);
  ui::AppDropdownMenu::Config config;
  config.minWidth = 160;
  config.maxHeight = 400;
  config.builder = [this, tooltip = texts.projects()](QWidget* parent, std::function<void()> toggle) {
    QWidget* button =
        barIconButton(ui::AppTheme::of(this), "project-tabs-projects", kProjectsGlyph, tooltip, std::move(toggle));
    button->setParent(parent);
    return button;
  };
  config.items = [this] {
    const auto& t = textsOf(this);
    std::vector<QWidget*> items;
    items.push_back(
        menuItem({.label = t.newProject().toStdString(), .onPressed = inputs_.onCreate}, "project-menu-new"));
    items.push_back(
        menuItem({.label = t.openProjectMore().toStdString(), .onPressed = inputs_.onOpen}, "project-menu-open"));
    if (!inputs_.recent.empty()) items.push_back(new ui::AppMenuSeparator);
    for (const RecentProject& project : inputs_.recent) {
      const bool available = project.availability == ProjectAvailability::available;
      MenuItemSpec item;
      item.label = available ? project.name : project.name + " · " + t.projectAccessFailed().toStdString();
      item.icon = available ? kProjectsGlyph : kUnavailableGlyph;
      item.selected = inputs_.selectedProjectId == project.id;
      // The project is captured by value because setInputs() may replace inputs_ before the entry
      // is pressed.
      item.onPressed = [this, project] {
        if (inputs_.onSelect) inputs_.onSelect(project);
      };
      QWidget* entry = menuItem(std::move(item), "project-menu-" + project.id);
      items.push_back(new ui::AppContextMenu(
          [this, project, available] {
            const auto& tt = textsOf(this);
            std::vector<QWidget*> actions;
            // An unavailable project gets an empty rename action but can still be removed, and its
            // own entry still calls onSelect.
            actions.push_back(menuItem({.label = tt.rename().toStdString(),
                                        .onPressed = available ? std::function<void()>([this, project] {
                                          if (inputs_.onRename) inputs_.onRename(project);
                                        })
                                                               : std::function<void()>()},
                                       "project-menu-rename-" + project.id));
            actions.push_back(menuItem({.label = tt.removeProjectFromRecent().toStdString(),
                                        .onPressed =
                                            [this, project] {
                                              if (inputs_.onRemove) inputs_.onRemove(project);
                                            }},
                                       "project-menu-remove-" + project.id));
            return actions;
          },
          entry));
    }
    if (!inputs_.menuEntries.empty()) items.push_back(new ui::AppMenuSeparator);
    for (const auto& entry : inputs_.menuEntries) {
      items.push_back(menuItem({.label = entry.label, .onPressed = entry.onPressed}, entry.key));
    }
    return items;
  };
  return control(new ui::AppDropdownMenu(std::move(config)), this);
}

QWidget* ProjectTabsBar::listMenu() {
  ui::AppDropdownMenu::Config config;
  config.minWidth = 160;
  config.maxHeight = 400;
  config.enabled = !inputs_.projects.empty();
  config.builder = [this, tooltip = textsOf(this).selectProject()](QWidget* parent, std::function<void()> toggle) {
    QWidget* button =
        barIconButton(ui::AppTheme::of(this), "project-tabs-list", kListGlyph, tooltip, std::move(toggle));
    button->setParent(parent);
    return button;
  };
  config.items = [this] {
    std::vector<QWidget*> items;
    for (const RecentProject& project : inputs_.projects) {
      items.push_back(menuItem({.label = project.name,
                                .onPressed =
                                    [this, project] {
                                      if (inputs_.onSelect) inputs_.onSelect(project);
                                    },
                                .selected = inputs_.selectedProjectId == project.id},
                               "project-tabs-menu-" + project.id));
    }
    return items;
  };
  return control(new ui::AppDropdownMenu(std::move(config)), this);
}

void ProjectTabsBar::syncTabs() {
  // Tabs of projects that are no longer open go with their identity.
  for (auto it = tabs_.begin(); it != tabs_.end();) {
    const bool open = std::any_of(inputs_.projects.begin(), inputs_.projects.end(),
                                  [&](const RecentProject& p) { return p.id == it->first; });
    if (open && it->second != nullptr) {
      ++it;
      continue;
    }
    // An entry whose pointer is already null ends up here too; deleting null does nothing, and the
    // loop below makes a new tab if the project is still open.
    delete it->second.data();
    it = tabs_.erase(it);
  }
  for (const RecentProject& project : inputs_.projects) {
    // The callbacks hold a copy of the project, so even a kept tab needs new ones, or it would go
    // on passing the old name or path.
    ProjectTab::Actions actions{[this, project] {
                                  if (inputs_.onSelect) inputs_.onSelect(project);
                                },
                                [this, project] {
                                  if (inputs_.onClose) inputs_.onClose(project);
                                },
                                [this, project] {
                                  if (inputs_.onRename) inputs_.onRename(project);
                                }};
    const bool selected = inputs_.selectedProjectId == project.id;
    auto& tab = tabs_[project.id];
    if (tab == nullptr) {
      tab = new ProjectTab(project, selected, std::move(actions), row_);
      tab->show();
    } else {
      tab->update(project, selected, std::move(actions));
    }
  }
}

void ProjectTabsBar::place() {
  const int h = height();
  const int y = (h - kControl) / 2;
  int x = kPadding;
  for (QWidget* w : leading_) {
    w->setGeometry(x, y, kControl, kControl);
    x += kControl + kBarGap;
  }
  projects_->setGeometry(x, y, kControl, kControl);
  x += kControl + kBarGap;
  int end = width() - kPadding;
  for (auto it = trailing_.rbegin(); it != trailing_.rend(); ++it) {
    end -= kControl;
    (*it)->setGeometry(end, y, kControl, kControl);
    end -= kBarGap;
  }
  end -= kControl;
  list_->setGeometry(end, y, kControl, kControl);
  end -= kBarGap;
  // With width 600 and no extra controls, the projects button starts at 4 and x ends at 36, the
  // list button sits at 568 and end is 564, which leaves 528 for the scroll area. max() covers a
  // bar too narrow for its buttons.
  scroll_->setGeometry(x, 0, std::max(0, end - x), h);
  tabLimit_ = tabMaxWidth(width(), inputs_.leading.size(), inputs_.trailing.size());
  placeRow();
}

void ProjectTabsBar::placeRow() {
  const int h = scroll_->height();
  const int y = (h - kControl) / 2;
  int x = 0;
  for (const RecentProject& project : inputs_.projects) {
    ProjectTab* tab = tabs_[project.id];
    const int w = std::clamp(tab->contentWidth(), static_cast<int>(kMinimumTabWidth), static_cast<int>(tabLimit_));
    tab->setGeometry(x, y, w, kControl);
    x += w + kBarGap;
  }
  add_->setGeometry(x, y, kControl, kControl);
  // Two tabs 120 wide start at 0 and 124 and the add button at 248, so the row is 276 wide. The
  // range that reveal() can scroll over follows from this size.
  row_->resize(x + kControl, h);
}

void ProjectTabsBar::resizeEvent(QResizeEvent*) {
  place();
  if (width() != lastWidth_) {
    lastWidth_ = width();
    revealAfterFrame();
  }
}

void ProjectTabsBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A bar built apart from the window takes the colours of the theme it is shown in.
  restyle();
  // Tabs may rebuild their labels for a new theme when they are shown, which can change
  // contentWidth(), so the row is laid out again even when restyle() finds nothing to do.
  placeRow();
  revealAfterFrame();
}

void ProjectTabsBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The buttons take their colours and texts when built.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange ||
      event->type() == QEvent::ParentChange) {
    // Queued, so the controls are deleted and rebuilt from the event loop and not in the midst of
    // this event. Qt drops the call if the bar is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
          // A language change leaves the colours as they were, so without this restyle() would
          // return early and keep the old texts.
          builtOn_ = {};
          restyle();
        },
        Qt::QueuedConnection);
  }
}

void ProjectTabsBar::revealAfterFrame() {
  // Until it is shown in its window there is nothing to reveal; showing it reveals.
  if (!isVisible()) return;
  // The bar may be gone by the time the frame is done. alive_ goes with it and the weak pointer
  // expires, so the check stops before a member is read.
  ui::FrameClock::of(this).addPostFrameCallback([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired() && active_) reveal();
  });
}

void ProjectTabsBar::reveal() {
  if (inputs_.projects.empty() && !inputs_.selectedProjectId) return;
  QWidget* target = nullptr;
  // For the last tab the add button right after it becomes the target, so that the scroll goes on
  // to the end of the row.
  if (!inputs_.projects.empty() && inputs_.projects.back().id == inputs_.selectedProjectId) {
    target = add_;
  } else if (inputs_.selectedProjectId) {
    const auto found = tabs_.find(*inputs_.selectedProjectId);
    if (found != tabs_.end()) target = found->second;
  }
  if (target == nullptr) return;
  QScrollBar* bar = scroll_->horizontalScrollBar();
  // Brings the target's right edge to that of the viewport. A tab at 496 with width 120 has
  // right() 615, so a viewport of 528 gives 615 + 1 - 528 = 88. A target that ends within the
  // first 528 pixels gives zero or less, which becomes 0.
  const int wanted = std::clamp(target->geometry().right() + 1 - scroll_->viewport()->width(), 0, bar->maximum());
  revealFrom_ = bar->value();
  revealTo_ = wanted;
  revealStart_ = executor_.now();
  // Drops the waiting step of a scroll under way, so that a single chain of steps remains.
  if (revealTimer_ != 0) executor_.cancelTimer(std::exchange(revealTimer_, 0));
  stepReveal();
}

void ProjectTabsBar::stepReveal() {
  revealTimer_ = 0;
  const double elapsed = std::chrono::duration<double, std::milli>(executor_.now() - revealStart_).count();
  const double t = std::clamp(elapsed / kRevealMilliseconds, 0.0, 1.0);
  // Starts and ends slowly: a quarter of the time gives 0.0625 * 2.5 = 0.156, so a scroll from 0
  // to 88 is at 13.75, and the 0.5 added below rounds that to 14. At t = 1 the result is revealTo_
  // itself.
  const double eased = t * t * (3 - 2 * t);
  scroll_->horizontalScrollBar()->setValue(static_cast<int>(revealFrom_ + (revealTo_ - revealFrom_) * eased + 0.5));
  if (t >= 1) return;
  revealTimer_ = executor_.scheduleAfter(kRevealStep, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) stepReveal();
  });
}

}  // namespace velmor::features::projects
