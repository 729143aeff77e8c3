/*
 * Builds the settings view: a sidebar with one entry per tab beside a stack of pages, plus the
 * routed page that puts a header with a back button above them. A click on an entry leaves its
 * check mark alone and calls back into `selectTab`, which stores the tab, marks its entry and
 * switches the stack, so sidebar and page change together. Tab ids double as stack indexes and as
 * indexes into the icon and entry tables. Resizing runs `arrange`, which places sidebar, gap and
 * content by hand and tells the sidebar whether to be compact. Pages are built once; sidebar
 * widgets are rebuilt when compactness, language or layout direction changes.
 */
#include <velmor/features/settings/settings_content.hpp>

#include <algorithm>
#include <cmath>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QFocusEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include "settings_tabs.hpp"
#include "settings_widgets.hpp"
#include <velmor/shared/workspace_controls.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_ui/colors.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::settings {
namespace {

// Indexed by tab id, not by position in the sidebar, so a change to the sidebar's order must leave
// this table as it is.
constexpr char32_t kTabIcons[4] = {0xE270, 0xE6A2, 0xEAE8, 0xE6C8};
constexpr double kSelectedAlpha = 0.078;
// Used both for the header's fixed height and for the height handed to the desktop window chrome;
// the two have to agree.
constexpr int kPageHeaderHeight = 44;

// Any id other than General, Agent or MCP falls to the default and reads as Appearance. "MCP" is
// the one label that is not translated.
QString tabLabel(int tab, const l10n::AppLocalizations& texts) {
  switch (tab) {
    case kGeneralTab:
      return texts.general();
    case kAgentTab:
      return texts.agentSettings();
    case kMcpTab:
      return QStringLiteral("MCP");
    default:
      return texts.appearance();
  }
}

// A full-width entry of the sidebar: the icon (unless compact) and the label, elided; the current
// tab's entry on the foreground colour at 7.8 %.
class NavigationEntry final : public QAbstractButton {
 public:
  NavigationEntry(int tab, bool selected, bool compact, const QString& label, QWidget* parent)
      : QAbstractButton(parent), tab_(tab), compact_(compact) {
    setObjectName(QStringLiteral("settings-navigation-%1").arg(tab));
    setText(label);
    // The painted label may be elided, above all in the narrow sidebar; the tooltip still gives it
    // in full.
    setToolTip(label);
    setCheckable(true);
    setChecked(selected);
    setAccessibleName(label);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  [[nodiscard]] int tab() const noexcept { return tab_; }
  // The compact width of 80 is what a 96 wide sidebar leaves between its margins of 8 on either
  // side.
  [[nodiscard]] QSize sizeHint() const override { return {compact_ ? 80 : 200, 36}; }
  // A minimum width of 0 lets the sidebar be narrower than the label; `paintEvent` then elides the
  // text.
  [[nodiscard]] QSize minimumSizeHint() const override { return {0, 36}; }

 protected:
  // Left empty so that a click does not toggle the entry. The check mark moves through
  // `setChecked` alone, called by `SettingsNavigation::setSelected`; otherwise a click on the
  // current tab would uncheck it.
  void nextCheckState() override {}
  void enterEvent(QEnterEvent* event) override {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
  }
  void focusInEvent(QFocusEvent* event) override {
    // Only focus that came from the keyboard is drawn.
    keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ui::Argb foreground = t.scheme.onSurface;
    // Selection wins over hovering: a checked entry keeps its selected fill while the pointer is
    // on it.
    if (isChecked() || hovered_) {
      QPainterPath shape;
      shape.addRoundedRect(QRectF(rect()), 6, 6);
      painter.fillPath(shape, ui::toQColor(isChecked() ? ui::atAlpha(foreground, kSelectedAlpha)
                                                       : ui::AppTheme::itemHoverColor(t, false)));
    }
    QRect area = rect().adjusted(12, 0, -12, 0);
    painter.setPen(ui::toQColor(isChecked() ? foreground : t.scheme.onSurfaceVariantOr()));
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    if (!compact_) {
      painter.setFont(ui::iconFont(ui::IconFace::regular, 16));
      // `QRect::right()` is the last column inside the rectangle, so a 16 wide icon that ends
      // there starts at right - 15. With columns 12 to 187, it covers 172 to 187.
      const QRect icon = rtl ? QRect(area.right() - 15, area.top(), 16, area.height())
                             : QRect(area.left(), area.top(), 16, area.height());
      painter.drawText(icon, Qt::AlignCenter, ui::glyphText(kTabIcons[tab_]));
      // Takes the icon's 16 and a gap of 10 off the side where the icon stands; the label gets the
      // rest.
      area = rtl ? area.adjusted(0, 0, -26, 0) : area.adjusted(26, 0, 0, 0);
    }
    const QFont font = ui::fontOf(t.textTheme.bodyMedium);
    painter.setFont(font);
    const QString shown = QFontMetrics(font).elidedText(text(), Qt::ElideRight, area.width());
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeading | Qt::TextSingleLine, shown);
    // `keyboardFocus_` is set when focus arrives and is not cleared when it leaves, so
    // `hasFocus()` is needed as well.
    if (hasFocus() && keyboardFocus_) {
      painter.setPen(QPen(ui::toQColor(t.scheme.primary), 1.5));
      painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
  }

 private:
  int tab_;
  bool compact_;
  bool hovered_ = false;
  bool keyboardFocus_ = false;
};

// The group of a section: rounded, bordered, a divider between two children.
class SectionGroup final : public QWidget {
 public:
  // Takes over the children: each is moved into a padded row of its own, away from the parent it
  // was built under. Dividers go in before all rows but the first, so three children give two
  // dividers and an empty list gives none.
  SectionGroup(std::vector<QWidget*> children, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("settings-section-group"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 4, 16, 4);
    column->setSpacing(0);
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i > 0) {
        auto* divider = new QWidget(this);
        divider->setObjectName(QStringLiteral("settings-section-divider"));
        divider->setFixedHeight(1);
        // The divider paints nothing itself. It reserves one pixel of height in the layout, and
        // the group's `paintEvent` fills that strip in the border colour, so a theme change needs
        // no update here.
        divider->setAutoFillBackground(false);
        dividers_.push_back(divider);
        column->addWidget(divider);
      }
      auto* row = new QWidget(this);
      auto* padding = new QVBoxLayout(row);
      padding->setContentsMargins(0, 12, 0, 12);
      children[i]->setParent(row);
      padding->addWidget(children[i]);
      column->addWidget(row);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor border = ui::toQColor(t.divider ? t.divider->color : t.dividerColor);
    QPainterPath shape;
    // The half-pixel inset centres the 1 wide pen inside the outermost pixels, so the border is
    // sharp and is not clipped at the widget's edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(shape, ui::toQColor(t.scheme.surface));
    painter.setPen(QPen(border, 1));
    painter.drawPath(shape);
    // The dividers are direct children of the group, so their geometry is already in the
    // coordinates being painted.
    for (QWidget* divider : dividers_) painter.fillRect(divider->geometry(), border);
  }

 private:
  std::vector<QWidget*> dividers_;
};

}  // namespace

// ---- section ----

SettingsPageSection::SettingsPageSection(Config config, QWidget* parent) : QWidget(parent) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  // The group grows to 728 and is centred: the stretches beside it take only what is left.
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->setSpacing(0);
  auto* bounded = new QWidget(this);
  bounded->setMaximumWidth(kMaximumWidth);
  bounded->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  outer->addStretch(1);
  // The factor 1000 against 1 on either side leaves the stretches almost nothing until the maximum
  // is reached. A section 1000 wide has 952 inside its margins: the group takes 728 and each side
  // gets 112. `AlignTop` keeps the group at its own height when the page is taller.
  outer->addWidget(bounded, 1000, Qt::AlignTop);
  outer->addStretch(1);
  auto* inner = new QVBoxLayout(bounded);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(0);
  auto* title = detail::themedText(config.title, t.textTheme.headlineSmall, detail::TextTone::normal, bounded);
  title->setObjectName(QStringLiteral("settings-section-title"));
  inner->addWidget(title);
  inner->addSpacing(20);
  auto* heading = new QHBoxLayout;
  heading->setContentsMargins(0, 0, 0, 0);
  heading->addWidget(detail::themedText(config.title, t.textTheme.titleSmall, detail::TextTone::muted, bounded));
  heading->addStretch(1);
  if (config.action != nullptr) {
    // `heading` belongs to no widget until it is added to `inner` below, so adding the button to
    // it would not yet give the button a parent.
    config.action->setParent(bounded);
    heading->addWidget(config.action);
  }
  inner->addLayout(heading);
  inner->addSpacing(10);
  group_ = new SectionGroup(std::move(config.children), bounded);
  inner->addWidget(group_);
}

// ---- navigation ----

SettingsNavigation::SettingsNavigation(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setObjectName(QStringLiteral("settings-sidebar"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 12, 8, 12);
  column->setSpacing(2);
  rebuild();
}

// Empties the column and builds heading and entries again from `config_`, the state that survives
// a rebuild. Pointers obtained earlier from `entry()` must not be kept across this call, since the
// old entries are deleted once control is back in the event loop.
void SettingsNavigation::rebuild() {
  QLayout* column = layout();
  while (QLayoutItem* item = column->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // It may be inside its own handler: it goes once that has returned.
      widget->hide();
      widget->deleteLater();
    }
    // Deletes the layout's item, not the widget it held; the widget was scheduled for deletion
    // above.
    delete item;
  }
  const ui::ThemeData& t = ui::AppTheme::of(this);
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  auto* heading = new QWidget(this);
  // The compact sidebar is too narrow for a row, so the back button goes above the title instead
  // of beside it.
  QBoxLayout* headingLayout = config_.compact ? static_cast<QBoxLayout*>(new QVBoxLayout(heading))
                                              : static_cast<QBoxLayout*>(new QHBoxLayout(heading));
  headingLayout->setContentsMargins(4, 0, 4, 8);
  headingLayout->setSpacing(4);
  if (config_.onBack) {
    auto* back = detail::iconButton(
        t.navigationGlyphs.back, "settings-sidebar-back", QCoreApplication::translate("QShortcut", "Back"),
        [onBack = config_.onBack] { onBack(); }, heading);
    if (layoutDirection() == Qt::RightToLeft) back->setLayoutDirection(Qt::RightToLeft);
    headingLayout->addWidget(back, 0, Qt::AlignLeading | Qt::AlignVCenter);
  }
  ui::TextStyle titleStyle = t.textTheme.titleMedium.withSize(16, 1.25);
  auto* title = detail::themedText(texts.settings(), titleStyle, detail::TextTone::normal, heading);
  title->setObjectName(QStringLiteral("settings-sidebar-title"));
  // With `Ignored`, the title's text width does not count towards the heading's minimum, so a long
  // translation cannot force the sidebar wider.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  headingLayout->addWidget(title, 1);
  column->addWidget(heading);
  for (const int tab : kSidebarOrder) {
    auto* entry = new NavigationEntry(tab, tab == config_.selected, config_.compact, tabLabel(tab, texts), this);
    // Stored by tab id, while the column follows `kSidebarOrder`. That order must name every tab,
    // because `setSelected` goes through all slots without a null check.
    entries_[static_cast<std::size_t>(tab)] = entry;
    QObject::connect(entry, &QAbstractButton::clicked, this, [this, tab] {
      if (config_.onSelected) config_.onSelected(tab);
    });
    column->addWidget(entry);
  }
  // The constructor installed a `QVBoxLayout`, which makes this cast valid; `QLayout` itself has
  // no `addStretch`.
  static_cast<QVBoxLayout*>(column)->addStretch(1);
}

void SettingsNavigation::setSelected(int tab) {
  // Remembered as well as shown, so that a later rebuild marks the same tab.
  config_.selected = tab;
  for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i]->setChecked(static_cast<int>(i) == tab);
}

void SettingsNavigation::setCompact(bool compact) {
  // `arrange` calls this on each resize. Without the early return, dragging the window's edge
  // would replace all entries at every step and drop their focus and hover state.
  if (compact == config_.compact) return;
  config_.compact = compact;
  rebuild();
}

// Null for an id outside 0 to 3.
QAbstractButton* SettingsNavigation::entry(int tab) const {
  return tab >= 0 && tab < 4 ? entries_[static_cast<std::size_t>(tab)] : nullptr;
}

void SettingsNavigation::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ui::toQColor(ui::AppTheme::settingsSidebarBackground(ui::AppTheme::of(this))));
}

void SettingsNavigation::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Labels, tooltips and the back button's direction are fixed when the widgets are made, so these
  // changes need new widgets rather than a repaint.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) rebuild();
}

// ---- content ----

SettingsContent::SettingsContent(providers::ProviderContainer& container, Config config, QWidget* parent)
    : QWidget(parent),
      container_(container),
      config_(std::move(config)),
      current_(std::clamp(config_.initialTab, 0, 3)) {
  setObjectName(QStringLiteral("settings-content"));
  theme_ =
      new ui::ThemeScope([](const ui::ThemeData& above) { return ui::AppTheme::settingsContentTheme(above); }, this);
  // Starts out wide and without a parent; the card or the theme scope takes it over below, and
  // `arrange` sets the real compactness. The callback uses `stack_`, which is not set yet, but it
  // runs on a click and so not before the constructor is done.
  navigation_ = new SettingsNavigation({current_, false, [this](int tab) { selectTab(tab); }, config_.onBack}, nullptr);
  stack_ = new QStackedWidget;
  stack_->setObjectName(QStringLiteral("settings-tabs"));
  if (config_.card) {
    sidebar_ = new shared::WorkspaceCard(navigation_, theme_);
    sidebar_->setObjectName(QStringLiteral("settings-navigation-card"));
    content_ = new shared::WorkspaceCard(stack_, theme_);
    content_->setObjectName(QStringLiteral("settings-content-card"));
    separator_ = new QWidget(theme_);
    separator_->setObjectName(QStringLiteral("settings-card-gap"));
  } else {
    sidebar_ = navigation_;
    navigation_->setParent(theme_);
    content_ = stack_;
    stack_->setParent(theme_);
    separator_ = new QWidget(theme_);
    separator_->setObjectName(QStringLiteral("settings-sidebar-divider"));
    separator_->setAutoFillBackground(true);
  }
  // The tabs read the theme and texts in effect where they are built: built here when the content
  // already has its place, else when it is first shown there.
  if (parent != nullptr) buildTabs();
  arrange();
}

// Does nothing once there are pages, so the constructor and `showEvent` may both call it. Pages
// are added in the order of their ids, which is what lets `selectTab` use the id as the stack
// index.
void SettingsContent::buildTabs() {
  if (stack_->count() > 0) return;
  for (int tab = 0; tab < 4; ++tab) {
    QWidget* page = detail::buildSettingsTab(tab, container_, stack_);
    page->setObjectName(QStringLiteral("settings-tab-%1").arg(tab));
    stack_->addWidget(page);
  }
  // A tab selected before the pages existed could not move the empty stack; it was kept in
  // `current_` and takes effect here.
  stack_->setCurrentIndex(current_);
}

void SettingsContent::showEvent(QShowEvent* event) {
  buildTabs();
  QWidget::showEvent(event);
}

void SettingsContent::setConfig(Config config) {
  // Only the initial tab and the request are taken from the new config; `card` and `onBack` keep
  // their first values. A new request number reopens the same tab: if 2 was asked for and the user
  // went to 0, the same config leaves 0 open, while request 1 instead of 0 brings back 2.
  const bool ask = config.initialTab != config_.initialTab || config.request != config_.request;
  config_.initialTab = config.initialTab;
  config_.request = config.request;
  if (ask) selectTab(std::clamp(config_.initialTab, 0, 3));
}

void SettingsContent::selectTab(int tab) {
  // Ids out of range are ignored here, whereas the constructor and `setConfig` clamp them first.
  if (tab < 0 || tab > 3) return;
  current_ = tab;
  navigation_->setSelected(tab);
  stack_->setCurrentIndex(tab);
}

// Null until `buildTabs` has run, and for an index without a page.
QWidget* SettingsContent::tab(int tab) const { return stack_->widget(tab); }

// Places the three parts without a layout. For a wide card view of 1000, the sidebar takes 240,
// the gap 2 and the content 758: left to right they start at 0, 240 and 242; right to left the
// content starts at 0, the gap at 758 and the sidebar at 760.
void SettingsContent::arrange() {
  theme_->setGeometry(rect());
  const bool wide = width() >= kCompactWidth;
  sidebarWidth_ = wide ? (config_.card ? 240 : 220) : 96;
  navigation_->setCompact(!wide);
  const int gap = config_.card ? 2 : 1;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // Keeps the content's width from going negative when the view is narrower than sidebar and gap
  // together.
  const int rest = std::max(0, width() - sidebarWidth_ - gap);
  const QRect side(rtl ? width() - sidebarWidth_ : 0, 0, sidebarWidth_, height());
  const QRect between(rtl ? rest : sidebarWidth_, 0, gap, height());
  const QRect main(rtl ? 0 : sidebarWidth_ + gap, 0, rest, height());
  sidebar_->setGeometry(side);
  separator_->setGeometry(between);
  content_->setGeometry(main);
  // The divider fills itself from its palette, so its colour is set again on each pass; the gap
  // between cards has no fill of its own.
  if (!config_.card) {
    QPalette palette = separator_->palette();
    palette.setColor(QPalette::Window, ui::toQColor(ui::AppTheme::sidebarDividerColor(ui::AppTheme::of(theme_))));
    separator_->setPalette(palette);
  }
}

void SettingsContent::resizeEvent(QResizeEvent*) { arrange(); }

void SettingsContent::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // This widget lies above its own theme scope, so `of(this)` gives the surrounding theme and the
  // settings theme has to be derived from it again.
  const ui::ThemeData& t = ui::AppTheme::settingsContentTheme(ui::AppTheme::of(this));
  painter.fillRect(rect(), ui::toQColor(config_.card ? t.pageBackground : t.scheme.surface));
}

// ---- routed page ----

namespace {

QWidget* pageHeader(bool desktop, const std::function<void()>& back, QWidget* parent) {
  const ui::ThemeData& t = ui::AppTheme::of(parent);
  const l10n::AppLocalizations& texts = detail::textsOf(parent);
  auto* header = new QWidget(parent);
  header->setObjectName(QStringLiteral("settings-page-header"));
  header->setFixedHeight(kPageHeaderHeight);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(8, 0, 8, 0);
  row->setSpacing(8);
  auto* button = detail::iconButton(t.navigationGlyphs.back, "settings-page-back",
                                    QCoreApplication::translate("QShortcut", "Back"), back, nullptr, 32);
  if (desktop) {
    row->addWidget(new native::HeaderControlRegion(button, native::HeaderControlRole::control, header));
  } else {
    button->setParent(header);
    row->addWidget(button);
  }
  row->addWidget(detail::themedText(texts.settings(), t.textTheme.titleMedium, detail::TextTone::normal, header));
  row->addStretch(1);
  return header;
}

}  // namespace

SettingsPage::SettingsPage(providers::ProviderContainer& container, int tab, std::function<void()> onBack, bool desktop,
                           QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("settings-page"));
  // Shared by both layouts: the desktop chrome calls it with no owner, the other case parents the
  // page here. It holds `container` by reference, so the container must outlive any later call,
  // and `content_` points to the content built last.
  auto build = [this, &container, tab, onBack, desktop](QWidget* owner) {
    auto* page = new QWidget(owner);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(pageHeader(desktop, onBack, page));
    // Passing `onBack` on desktop alone means that elsewhere the header's back button is the sole
    // one.
    SettingsContent::Config config{std::clamp(tab, 0, 3), 0, false, desktop ? onBack : std::function<void()>()};
    content_ = new SettingsContent(container, std::move(config), page);
    column->addWidget(content_, 1);
    return page;
  };
  if (desktop) {
    body_ =
        new native::EditorWindowChrome(kPageHeaderHeight, [build](bool) -> QWidget* { return build(nullptr); }, this);
  } else {
    body_ = build(this);
  }
}

// `body_` is in no layout, so it keeps the page's size only through this call.
void SettingsPage::resizeEvent(QResizeEvent*) { body_->setGeometry(rect()); }

}  // namespace velmor::features::settings
