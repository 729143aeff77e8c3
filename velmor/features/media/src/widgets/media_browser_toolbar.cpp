/*
 * Builds the media browser's toolbar: on top either section tabs or a row with a project chooser
 * and an import button, and below it a filter row with search, menus and a layout toggle.
 * setConfig stores the configuration and creates or deletes rows to match. The rows refer to that
 * stored copy; arrange sizes them and calls their refresh, which rebuilds the buttons only when a
 * key made of the shown values has changed. Button and menu callbacks read the configuration again
 * when they run, so a replaced handler takes effect without a rebuild. The toolbar owns the search
 * text, which therefore outlasts the field.
 */
#include <velmor/features/media/media_browser_toolbar.hpp>

#include <algorithm>
#include <cmath>
#include <tuple>

#include <QtCore/QEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtWidgets/QLineEdit>

#include "media_parts.hpp"
#include "media_texts.hpp"
#include <velmor/features/media/media_browser_layout.hpp>
#include <velmor/features/media/resource_section.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/kit_texts.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

namespace detail {

namespace {

constexpr int kGap = 8;
constexpr int kIconButton = 28;
constexpr int kCategoryWidth = 88;
constexpr int kCaretSize = 12;

std::string utf8(const QString& text) { return text.toStdString(); }

// Takes its style from the parent's theme at creation, so a theme change needs a new button. An
// empty onPressed is passed on as it is and gives a button without an action.
ui::AppStyledButton* iconButton(QWidget* parent, char32_t glyph, const QString& tooltip, std::string key,
                                std::function<void()> onPressed) {
  ui::AppStyledButton::Config c;
  c.style = ui::AppTheme::iconButtonStyle(ui::AppTheme::of(parent));
  c.style.fixedSize = ui::Size{kIconButton, kIconButton};
  c.style.iconSize = 16;
  c.glyph = glyph;
  c.tooltip = utf8(tooltip);
  c.key = std::move(key);
  c.onPressed = std::move(onPressed);
  return new ui::AppStyledButton(std::move(c), parent);
}

}  // namespace

// A drop-down button's content: one line of text with an ellipsis, then a caret.
class MenuButtonLabel final : public QWidget {
 public:
  MenuButtonLabel(QString text, QWidget* parent = nullptr) : QWidget(parent), text_(std::move(text)) {
    // Clicks must go to the button that holds this label.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  [[nodiscard]] const QString& text() const noexcept { return text_; }
  // Rounds up so that the text is not cut: text 40.3 wide asks for 41 + 4 + 12 = 57, and
  // paintEvent then leaves exactly 41 for the text.
  [[nodiscard]] QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))) + 4 + kCaretSize,
            std::max(kCaretSize, static_cast<int>(std::ceil(metrics.height())))};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    const QFont textFont = font();
    const QColor color = ui::toQColor(isEnabled() ? theme.scheme.onSurface : theme.disabledColor);
    // The caret keeps its place at the right edge; when space is short, only the text gives way.
    const QRect textRect(0, 0, std::max(0, width() - kCaretSize - 4), height());
    painter.setFont(textFont);
    painter.setPen(color);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(textFont).elidedText(text_, Qt::ElideRight, textRect.width()));
    painter.setFont(ui::iconFont(ui::IconFace::regular, kCaretSize));
    painter.drawText(QRect(width() - kCaretSize, 0, kCaretSize, height()), Qt::AlignCenter,
                     ui::glyphText(MediaGlyph::caretDown));
  }

 private:
  QString text_;
};

namespace {

// A drop-down whose trigger is a flat button with `label` and a caret.
ui::AppDropdownMenu* labelledDropdown(QWidget* parent, const QString& label, const QString& announced, std::string key,
                                      bool enabled, ui::AppDropdownMenu::Entries items) {
  ui::AppDropdownMenu::Config menu;
  menu.items = std::move(items);
  menu.enabled = enabled;
  menu.minWidth = 160;
  // The builder copies its key and label instead of moving them out, so it can run more than once.
  menu.builder = [label, announced, key = std::move(key)](QWidget* triggerParent, std::function<void()> toggle) {
    auto* text = new MenuButtonLabel(label);
    text->setFont(ui::fontOf(ui::AppTheme::toolbarTextStyle(ui::AppTheme::of(triggerParent))));
    ui::AppToolbarDropdownButton::Config config;
    config.key = key;
    config.onPressed = std::move(toggle);
    config.child = text;
    auto* button = new ui::AppToolbarDropdownButton(std::move(config), triggerParent);
    // The announced name says what the menu is for, while the label shows the current choice.
    // Without an announced name the label serves for both.
    button->setAccessibleName(announced.isEmpty() ? label : announced);
    button->setToolTip(plainToolTip(label));
    return button;
  };
  return new ui::AppDropdownMenu(std::move(menu), parent);
}

// A drop-down whose trigger is an icon button.
ui::AppDropdownMenu* iconDropdown(QWidget* parent, char32_t glyph, const QString& tooltip, std::string key,
                                  ui::AppDropdownMenu::Entries items) {
  ui::AppDropdownMenu::Config menu;
  menu.items = std::move(items);
  menu.minWidth = 180;
  // The icon has no visible text, so the tooltip passed in has to name the menu.
  menu.builder = [glyph, tooltip, key = std::move(key)](QWidget* triggerParent, std::function<void()> toggle) {
    return iconButton(triggerParent, glyph, tooltip, key, std::move(toggle));
  };
  return new ui::AppDropdownMenu(std::move(menu), parent);
}

// Makes the item without a parent; the callers return it in the list of entries for the menu. The
// key becomes the object name, by which the item can be found.
QWidget* menuItem(QString label, std::string key, bool selected, std::function<void()> onPressed) {
  ui::AppMenuItem::Config item;
  item.label = utf8(label);
  item.selected = selected;
  item.onPressed = std::move(onPressed);
  auto* widget = new ui::AppMenuItem(std::move(item));
  widget->setObjectName(QString::fromStdString(key));
  return widget;
}

}  // namespace

// ---- The filter row ------------------------------------------------------------------------------

class MediaFilterRow final : public QWidget {
 public:
  using Config = MediaBrowserToolbar::Config;
  // Both references point into the toolbar that creates this row, so the row must be deleted
  // before the toolbar's members are.
  MediaFilterRow(const Config& config, ui::TextEditingController& search, QWidget* parent)
      : QWidget(parent), config_(config), search_(search) {
    setObjectName(QStringLiteral("media-filter-row"));
    // The workspace's fields are 36 high; this one fits the row.
    searchScope_ = new ui::ThemeScope(
        [](const ui::ThemeData& above) {
          // Works on a copy of the surrounding theme and changes only the input's height and its
          // top and bottom padding; the left and right padding stay as they were.
          ui::ThemeData t = above;
          if (!t.input) t.input = ui::InputDecorationTheme{};
          t.input->minHeight = MediaBrowserToolbar::kRowHeight;
          const ui::Insets padding = t.input->contentPadding.value_or(ui::Insets::symmetric(10, 6));
          t.input->contentPadding = ui::Insets{padding.left, 6, padding.right, 6};
          return t;
        },
        this);
  }

  // Rebuilds what the configuration or the width changed.
  void refresh() {
    // The width alone decides whether the magnifier is shown and whether the menus are separate,
    // so the layout is worked out anew each time.
    const MediaFilterRowLayout layout = mediaFilterRowLayout(width());
    syncSearch(layout.magnifier);
    const Key key = keyOf(layout);
    // The key leaves out theme and language, which is why the flag can force a rebuild as well.
    if (!built_ || key != key_ || themeChanged_) {
      key_ = key;
      built_ = true;
      themeChanged_ = false;
      rebuildButtons(layout.separateMenus);
    }
    // Runs even without a rebuild, since the width may have changed while the buttons stayed the
    // same.
    arrange();
  }

  [[nodiscard]] ui::AppTextField* searchField() const noexcept { return field_; }

 protected:
  // A new width can change the kind of buttons and not just their places, so a resize does a full
  // refresh.
  void resizeEvent(QResizeEvent*) override { refresh(); }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
      // Set before refresh, which would otherwise see an equal key and keep buttons with old texts
      // or colours.
      themeChanged_ = true;
      if (field_ != nullptr && event->type() == QEvent::LanguageChange) applyHint();
      refresh();
    }
    QWidget::changeEvent(event);
  }

 private:
  // What the buttons show; the search field is kept apart.
  using Key = std::tuple<MediaFilter, bool, MediaSort, MediaGridSize, bool, bool, bool, bool, bool, bool, bool>;
  // Handlers cannot be compared, so the key holds only whether each one is set. That is enough,
  // because the callbacks look the handler up again when pressed.
  [[nodiscard]] Key keyOf(const MediaFilterRowLayout& layout) const {
    return {config_.filter,
            config_.grid,
            config_.sort,
            config_.gridSize,
            config_.showResourceSections,
            config_.canImport,
            layout.separateMenus,
            static_cast<bool>(config_.onFilterChanged),
            static_cast<bool>(config_.onSortChanged),
            static_cast<bool>(config_.onGridSizeChanged),
            static_cast<bool>(config_.onToggleGrid)};
  }

  // Keeps the field across refreshes so that typing is not disturbed, and replaces it only when
  // the magnifier has to come or go. The text survives that in search_, and the focus is given
  // back to the new field.
  void syncSearch(bool magnifier) {
    if (field_ == nullptr || magnifier != magnifier_) {
      // Must be read before the delete below.
      const bool focused = field_ != nullptr && field_->input()->hasFocus();
      delete field_;
      magnifier_ = magnifier;
      ui::AppTextField::Config c;
      c.controller = &search_;
      if (magnifier) {
        c.leading = new MediaIcon(MediaGlyph::search, 14, [](const ui::ThemeData& t) { return mutedColor(t); });
      }
      c.textInputAction = ui::TextInputAction::search;
      c.onChanged = [this](const std::string& text) {
        if (config_.onQueryChanged) config_.onQueryChanged(text);
      };
      field_ = new ui::AppTextField(std::move(c), searchScope_);
      field_->setObjectName(QStringLiteral("media-search"));
      applyHint();
      field_->show();
      if (focused) field_->input()->setFocus();
    }
    // Stands outside the branch so that a kept field also follows a handler that was added or
    // removed.
    field_->setInputEnabled(static_cast<bool>(config_.onQueryChanged));
  }

  void applyHint() {
    const l10n::AppLocalizations& texts = textsOf(this);
    field_->lineEdit()->setPlaceholderText(texts.searchOptions(texts.materials()));
  }

  // The order in which buttons are added is their order on screen, and arrange relies on the
  // category button being at index 0 when the menus are separate.
  void rebuildButtons(bool separate) {
    for (QWidget* button : buttons_) delete button;
    buttons_.clear();
    separate_ = separate;
    const l10n::AppLocalizations& texts = textsOf(this);
    if (separate) {
      buttons_.push_back(labelledDropdown(this, mediaFilterLabel(texts, config_.filter), texts.mediaCategory(),
                                          "media-category-button", true, [this] { return filterItems(); }));
      buttons_.push_back(
          iconDropdown(this, MediaGlyph::sort, texts.sortMedia(), "media-sort-button", [this] { return sortItems(); }));
      buttons_.push_back(iconDropdown(this, MediaGlyph::size, texts.mediaThumbnailSize(), "media-size-button",
                                      [this] { return sizeItems(); }));
    } else {
      // The single menu of a narrow row reuses the key of the category button.
      buttons_.push_back(iconDropdown(this, MediaGlyph::filters, QString::fromStdString(ui::kitTexts().moreOptions),
                                      "media-category-button", [this] { return combinedItems(); }));
    }
    // Stays empty without a handler, so the button gets no action. The check inside the callback
    // is still needed, as the configuration may change without this button being rebuilt.
    std::function<void()> toggle;
    if (config_.onToggleGrid) {
      toggle = [this] {
        if (config_.onToggleGrid) config_.onToggleGrid();
      };
    }
    buttons_.push_back(iconButton(this, config_.grid ? MediaGlyph::list : MediaGlyph::grid,
                                  config_.grid ? texts.listLayout() : texts.gridLayout(), "media-layout-toggle",
                                  std::move(toggle)));
    // With section tabs there is no project row, so its import button has to be here instead.
    if (config_.showResourceSections) {
      std::function<void()> import;
      if (config_.canImport && config_.onImport) {
        import = [this] {
          if (config_.canImport && config_.onImport) config_.onImport();
        };
      }
      buttons_.push_back(
          iconButton(this, MediaGlyph::importMedia, texts.importMedia(), "media-import-button", std::move(import)));
    }
    for (QWidget* button : buttons_) button->show();
  }

  // Builds the entries from the current configuration each time it is called, so the selected mark
  // follows the latest filter.
  std::vector<QWidget*> filterItems() const {
    const l10n::AppLocalizations& texts = textsOf(this);
    std::vector<QWidget*> items;
    for (const MediaFilter filter : kMediaFilters) {
      std::function<void()> pressed;
      if (config_.onFilterChanged) {
        pressed = [this, filter] {
          if (config_.onFilterChanged) config_.onFilterChanged(filter);
        };
      }
      items.push_back(menuItem(mediaFilterLabel(texts, filter), "media-filter-" + std::string(name(filter)),
                               filter == config_.filter, std::move(pressed)));
    }
    return items;
  }

  std::vector<QWidget*> sortItems() const {
    const l10n::AppLocalizations& texts = textsOf(this);
    std::vector<QWidget*> items;
    for (const MediaSort sort : kMediaSorts) {
      // The handler decides only whether the entry has an action; the entry itself is listed
      // either way.
      std::function<void()> pressed;
      if (config_.onSortChanged) {
        pressed = [this, sort] {
          if (config_.onSortChanged) config_.onSortChanged(sort);
        };
      }
      items.push_back(menuItem(mediaSortLabel(texts, sort), "media-sort-" + std::string(name(sort)),
                               sort == config_.sort, std::move(pressed)));
    }
    return items;
  }

  std::vector<QWidget*> sizeItems() const {
    const l10n::AppLocalizations& texts = textsOf(this);
    std::vector<QWidget*> items;
    for (const MediaGridSize size : kMediaGridSizes) {
      std::function<void()> pressed;
      // Thumbnail sizes apply only to the grid, so in the list layout the entries are shown
      // without an action.
      if (config_.grid && config_.onGridSizeChanged) {
        pressed = [this, size] {
          if (config_.onGridSizeChanged) config_.onGridSizeChanged(size);
        };
      }
      items.push_back(menuItem(mediaGridSizeLabel(texts, size), "media-size-" + std::string(name(size)),
                               size == config_.gridSize, std::move(pressed)));
    }
    return items;
  }

  // Joins the three menus into one for narrow rows, each group under its own label. The groups use
  // the same item functions as the separate menus, so keys and actions are the same.
  std::vector<QWidget*> combinedItems() const {
    const l10n::AppLocalizations& texts = textsOf(this);
    std::vector<QWidget*> items;
    const auto group = [&](const QString& label, std::vector<QWidget*> entries) {
      // A separator goes only between groups: three groups get two of them.
      if (!items.empty()) items.push_back(new ui::AppMenuSeparator);
      items.push_back(new ui::AppMenuLabel(utf8(label)));
      items.insert(items.end(), entries.begin(), entries.end());
    };
    group(texts.mediaCategory(), filterItems());
    group(texts.sortMedia(), sortItems());
    group(texts.mediaThumbnailSize(), sizeItems());
    return items;
  }

  // Places the buttons from the right and gives the rest to the search field. At width 400 with
  // separate menus and no import button, the toggle lands at 372, size at 336, sort at 300 and
  // category at 204, which leaves 196 for the field.
  void arrange() {
    const int h = height();
    int end = width();
    // From the end: the import icon, the layout toggle, then the menus.
    for (std::size_t i = buttons_.size(); i-- > 0;) {
      const bool category = separate_ && i == 0;
      const int w = category ? kCategoryWidth : kIconButton;
      const int bh = category ? h : kIconButton;
      end -= w;
      buttons_[i]->setGeometry(end, (h - bh) / 2, w, bh);
      end -= kGap;
    }
    const int fieldWidth = std::max(0, end);
    // The field may ask for more than the row has, so its height is capped at the row's and it is
    // centred when smaller.
    const int fieldHeight = std::min(h, field_->heightForWidth(fieldWidth));
    // The scope is the field's parent and carries the position, so the field itself starts at 0, 0
    // inside it.
    searchScope_->setGeometry(0, (h - fieldHeight) / 2, fieldWidth, fieldHeight);
    field_->setGeometry(0, 0, fieldWidth, fieldHeight);
  }

  // Refers to the toolbar's own configuration, which setConfig assigns in place; the row thus sees
  // new values without being told.
  const Config& config_;
  ui::TextEditingController& search_;
  ui::ThemeScope* searchScope_ = nullptr;
  ui::AppTextField* field_ = nullptr;
  bool magnifier_ = false;
  // The mode of the buttons as last built, not as last measured; arrange needs it to tell which
  // button is the wide one.
  bool separate_ = true;
  std::vector<QWidget*> buttons_;
  Key key_{};
  // Needed because a real key may happen to equal the default one, in which case the first refresh
  // would build nothing.
  bool built_ = false;
  bool themeChanged_ = false;
};

// ---- The project row -----------------------------------------------------------------------------

class MediaProjectRow final : public QWidget {
 public:
  using Config = MediaBrowserToolbar::Config;
  MediaProjectRow(const Config& config, QWidget* parent) : QWidget(parent), config_(config) {
    setObjectName(QStringLiteral("media-project-row"));
  }

  // Rebuilds the two buttons if their key or the theme changed or if there are none yet, and
  // places them in either case.
  void refresh() {
    const Key key = keyOf();
    if (chooser_ == nullptr || key != key_ || themeChanged_) {
      key_ = key;
      themeChanged_ = false;
      rebuild();
    }
    arrange();
  }

 protected:
  // Nothing shown here depends on the width, so placing the buttons again is enough.
  void resizeEvent(QResizeEvent*) override { arrange(); }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
      themeChanged_ = true;
      refresh();
    }
    QWidget::changeEvent(event);
  }

 private:
  using Key = std::tuple<std::vector<workspace::RecentProject>, std::optional<std::string>, bool, bool>;
  // The projects are compared by value, so a change in the list leads to a new label. The last
  // part joins permission and handler into one flag, which rebuild reads by its index.
  [[nodiscard]] Key keyOf() const {
    return {config_.projects, config_.selectedProjectId, static_cast<bool>(config_.onProjectSelected),
            config_.canImport && static_cast<bool>(config_.onImport)};
  }

  void rebuild() {
    delete chooser_;
    delete import_;
    const l10n::AppLocalizations& texts = textsOf(this);
    // This text stays if no project is selected or if the selected id is not in the list.
    QString label = texts.selectProject();
    for (const workspace::RecentProject& project : config_.projects) {
      if (config_.selectedProjectId == project.id) label = QString::fromStdString(project.name);
    }
    // An empty list would open an empty menu, so the chooser is enabled only with projects and a
    // handler.
    const bool enabled = config_.onProjectSelected && !config_.projects.empty();
    chooser_ = labelledDropdown(this, label, QString(), "media-project-button", enabled, [this] { return items(); });
    ui::AppStyledButton::Config b;
    b.style = ui::AppTheme::toolbarButtonStyle(ui::AppTheme::of(this));
    b.text = utf8(texts.importMedia());
    b.tooltip = b.text;
    b.key = "media-import-button";
    // refresh stores the new key before it calls rebuild, so this is the current value. A new part
    // in the key must not shift this index.
    if (std::get<3>(key_)) {
      b.onPressed = [this] {
        if (config_.canImport && config_.onImport) config_.onImport();
      };
    }
    import_ = new ui::AppStyledButton(std::move(b), this);
    chooser_->show();
    import_->show();
  }

  std::vector<QWidget*> items() const {
    std::vector<QWidget*> entries;
    for (const workspace::RecentProject& project : config_.projects) {
      entries.push_back(menuItem(QString::fromStdString(project.name), "media-project-" + project.id,
                                 config_.selectedProjectId == project.id, [this, project] {
                                   if (config_.onProjectSelected) config_.onProjectSelected(project);
                                 }));
    }
    return entries;
  }

  // Import takes its preferred width up to 45 percent of the row, and the chooser gets the rest.
  // At width 310 the cap is 139, so a button that asks for 160 gets 139 and the chooser 310 - 139
  // - 8 = 163.
  void arrange() {
    if (chooser_ == nullptr) return;
    // The lower bound keeps the cap from falling below one icon's width in a very narrow row.
    const int cap = std::max(kIconButton, static_cast<int>(std::floor(width() * 0.45)));
    const int importWidth = std::min(import_->sizeHint().width(), cap);
    import_->setGeometry(width() - importWidth, 0, importWidth, height());
    chooser_->setGeometry(0, 0, std::max(0, width() - importWidth - kGap), height());
  }

  const Config& config_;
  ui::AppDropdownMenu* chooser_ = nullptr;
  ui::AppStyledButton* import_ = nullptr;
  Key key_;
  bool themeChanged_ = false;
};

}  // namespace detail

// ---- MediaBrowserToolbar -------------------------------------------------------------------------

MediaBrowserToolbar::MediaBrowserToolbar(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), search_(std::make_unique<ui::TextEditingController>(config_.query)) {
  setObjectName(QStringLiteral("media-panel-header"));
  // The argument is a copy, so setConfig can move it back into config_. The call creates the rows
  // for the first configuration.
  setConfig(config_);
}

// C++ destroys the members before the QWidget base deletes its children, so leaving the row to Qt
// would be too late.
MediaBrowserToolbar::~MediaBrowserToolbar() {
  // The field refers to the search text; it goes first.
  delete filterRow_;
  filterRow_ = nullptr;
}

// Null while the section tabs take its place; filterRow and searchField are null while the filter
// row is hidden.
QWidget* MediaBrowserToolbar::projectRow() const noexcept { return projectRow_; }
QWidget* MediaBrowserToolbar::filterRow() const noexcept { return filterRow_; }
ui::AppTextField* MediaBrowserToolbar::searchField() const noexcept {
  return filterRow_ != nullptr ? filterRow_->searchField() : nullptr;
}

// Without section tabs the filter row is always shown; with them it belongs to the imported
// section only.
bool MediaBrowserToolbar::filterRowShown() const noexcept {
  return !config_.showResourceSections || config_.resourceSection == ResourceSection::imported;
}

// Brings the rows in line with the new configuration. It can be called again at will: rows that
// still fit are kept, and with them the focus and the search field.
void MediaBrowserToolbar::setConfig(Config config) {
  config_ = std::move(config);
  // Text that already matches is left alone, as when the owner hands back the query that was just
  // typed.
  if (search_->text() != config_.query) search_->setText(config_.query);
  if (config_.showResourceSections) {
    // Tabs and project row share the same place, so one is deleted whenever the other is wanted.
    delete projectRow_;
    projectRow_ = nullptr;
    ResourceSectionTabs::Config tabs{config_.resourceSection, nullptr};
    if (config_.onResourceSectionChanged) {
      tabs.onSelected = [this](ResourceSection section) {
        if (config_.onResourceSectionChanged) config_.onResourceSectionChanged(section);
      };
    }
    if (tabs_ == nullptr) {
      tabs_ = new ResourceSectionTabs(std::move(tabs), this);
      tabs_->show();
    } else {
      tabs_->setConfig(std::move(tabs));
    }
  } else {
    // Deleting a null pointer does nothing, so this also holds when there were no tabs.
    delete tabs_;
    tabs_ = nullptr;
    if (projectRow_ == nullptr) {
      projectRow_ = new detail::MediaProjectRow(config_, this);
      projectRow_->show();
    }
  }
  if (filterRowShown()) {
    if (filterRow_ == nullptr) {
      filterRow_ = new detail::MediaFilterRow(config_, *search_, this);
      filterRow_->show();
    }
  } else {
    delete filterRow_;
    filterRow_ = nullptr;
  }
  // The height depends on the number of rows, so the parent's layout has to ask for it again.
  updateGeometry();
  arrange();
}

// The width plays no part. Two rows need half the padding above, two row heights, one gap and the
// full padding below; a single row drops one height and the gap.
int MediaBrowserToolbar::heightForWidth(int) const {
  const int rows = filterRowShown() ? 2 : 1;
  return kPadding / 2 + rows * kRowHeight + (rows - 1) * kRowGap + kPadding;
}

QSize MediaBrowserToolbar::sizeHint() const { return {240, heightForWidth(240)}; }

void MediaBrowserToolbar::resizeEvent(QResizeEvent*) { arrange(); }

// Tabs and project row get the same rectangle since only one of them exists at a time; the filter
// row goes one row and one gap further down.
void MediaBrowserToolbar::arrange() {
  const int w = std::max(0, width() - 2 * kPadding);
  int y = kPadding / 2;
  if (tabs_ != nullptr) tabs_->setGeometry(kPadding, y, w, kRowHeight);
  if (projectRow_ != nullptr) {
    projectRow_->setGeometry(kPadding, y, w, kRowHeight);
    // Called directly because a row that keeps its size gets no resize event and would miss a
    // change in the configuration.
    projectRow_->refresh();
  }
  y += kRowHeight + kRowGap;
  if (filterRow_ != nullptr) {
    filterRow_->setGeometry(kPadding, y, w, kRowHeight);
    filterRow_->refresh();
  }
}

}  // namespace velmor::features::media
