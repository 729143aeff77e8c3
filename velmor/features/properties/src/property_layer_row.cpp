/*
 * Shows one layer of a property as a row with a drag grip, a settings button, a visibility toggle
 * and a remove button, and opens the layer's editor in a popover. The row keeps one editor widget
 * and moves it between two homes: the popover's scroll area while open, and the row itself,
 * hidden, while closed. setConfig brings an existing row up to date, swapping editor and icon only
 * when new ones are given. The popover must exist before setConfig runs, because the settings
 * button is reached through it.
 */
#include <velmor/features/properties/property_layer_row.hpp>

#include <algorithm>
#include <utility>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "property_texts.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/popover.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::properties {
namespace {

constexpr char32_t kGripGlyph = 0xEAE2;   // dots-six-vertical
constexpr char32_t kLayerGlyph = 0xE466;  // stack
constexpr char32_t kEyeGlyph = 0xE220;
constexpr char32_t kEyeOffGlyph = 0xE224;
constexpr char32_t kRemoveGlyph = 0xE4A6;  // trash
constexpr char32_t kMenuGlyph = 0xE1FE;    // dots-three
constexpr char32_t kCloseGlyph = 0xE4F6;   // x
constexpr int kHandleWidth = 16;
constexpr int kLayerRowGap = 4;
constexpr int kButton = 24;
// The settings button starts after the handle; the popover's offset is taken from its corner.
constexpr int kSettingsX = kHandleWidth + kLayerRowGap;
constexpr int kPanelPadding = 6;

QColor qc(ui::Argb c) { return QColor::fromRgba(c); }

// Builds the object names and keys: kind "effect", part "-remove-" and layer id "a1" give
// "effect-remove-a1".
std::string keyOf(const PropertyLayerRow::Config& c, const char* part) { return c.kind + part + c.layerId; }

ui::ButtonStyle rowButtonStyle(const ui::ThemeData& t) {
  ui::ButtonStyle s = ui::AppTheme::iconButtonStyle(t);
  s.fixedSize = s.minimumSize = s.maximumSize = ui::Size{kButton, kButton};
  s.padding = ui::Insets{};
  s.iconSize = 14;
  s.shape = ui::Shape{ui::ShapeKind::roundedRectangle, 5, std::nullopt};
  return s;
}

ui::AppStyledButton* iconButton(QWidget* parent, char32_t glyph, const QString& tooltip, std::string key,
                                std::function<void()> onPressed) {
  ui::AppStyledButton::Config c;
  c.style = rowButtonStyle(ui::AppTheme::of(parent));
  c.glyph = glyph;
  c.tooltip = tooltip.toStdString();
  c.key = std::move(key);
  c.onPressed = std::move(onPressed);
  return new ui::AppStyledButton(std::move(c), parent);
}

// The editor's area: as high as the editor wants, up to its maximum; it scrolls beyond that.
class EditorScrollArea final : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  [[nodiscard]] QSize sizeHint() const override {
    QWidget* editor = widget();
    // Without an editor the area asks for no height, so the panel shrinks to its header and
    // divider.
    if (editor == nullptr) return {PropertyLayerRow::kPopoverWidth, 0};
    // Before its first layout: the panel's width inside its padding.
    const int width =
        viewport()->width() > 0 ? viewport()->width() : PropertyLayerRow::kPopoverWidth - 2 * kPanelPadding;
    // Takes the largest of the heights the editor reports, since an editor may state its need
    // through only one of them.
    const int wanted =
        std::max({editor->hasHeightForWidth() ? editor->heightForWidth(width) : 0, editor->sizeHint().height(),
                  editor->minimumSizeHint().height(), editor->minimumHeight()});
    // With a maximum of 600, an editor that wants 900 gets 600 and scrolls, while one that wants
    // 200 gets 200.
    return {PropertyLayerRow::kPopoverWidth, std::min(wanted, maximumHeight())};
  }
};

}  // namespace

// The grip: drawn only while the pointer is over the row; a drag on it reorders.
class PropertyLayerRow::Handle final : public QWidget {
 public:
  explicit Handle(PropertyLayerRow* row) : QWidget(row), row_(row) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    // Only the drawing depends on hover; the handle keeps its place in the row, so nothing shifts
    // when the grip appears.
    if (!row_->hovered_) return;
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    p.setFont(ui::iconFont(ui::IconFace::regular, 14));
    p.setPen(qc(isEnabled() ? t.scheme.onSurfaceVariantOr() : ui::atAlpha(t.scheme.onSurface, 0.38)));
    p.drawText(rect(), Qt::AlignCenter, ui::glyphText(kGripGlyph));
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) pressedAt_ = event->position();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!pressedAt_) return;
    // Small movements do not count as a drag. With a start distance of 10, a move of 4 across and
    // 7 down adds up to 11 and starts one.
    if ((event->position() - *pressedAt_).manhattanLength() < QApplication::startDragDistance()) return;
    // Cleared before the callback, so one press starts at most one drag however far the pointer
    // goes on moving.
    pressedAt_.reset();
    if (row_->config_.editable && row_->config_.onDragStart) row_->config_.onDragStart(row_->config_.index);
  }
  void mouseReleaseEvent(QMouseEvent*) override { pressedAt_.reset(); }

 private:
  PropertyLayerRow* row_;
  std::optional<QPointF> pressedAt_;
};

// The layer's icon and summary; filled while its popover is open.
class PropertyLayerRow::SettingsButton final : public QAbstractButton {
 public:
  explicit SettingsButton(PropertyLayerRow* row, QWidget* parent) : QAbstractButton(parent), row_(row) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }
  // Makes the configured icon a child of this button and centres it in a 16 pixel box that starts
  // at x = 6. An icon 12 wide lands at 6 + 2 = 8, and a larger one is cut down to 16.
  void placeIcon() {
    if (QWidget* icon = row_->config_.icon) {
      icon->setParent(this);
      const QSize hint = icon->sizeHint().boundedTo(QSize(16, 16));
      icon->setGeometry(6 + (16 - hint.width()) / 2, (height() - hint.height()) / 2, hint.width(), hint.height());
      // Changing a widget's parent hides it, so it has to be shown again.
      icon->show();
    }
  }
  [[nodiscard]] QSize sizeHint() const override { return {160, kHeight}; }

 protected:
  void resizeEvent(QResizeEvent*) override { placeIcon(); }
  // The hover fill is chosen while painting, so entering and leaving each need a repaint.
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    const PropertyLayerRow::Config& c = row_->config_;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 6, 6);
    // The open state comes before hover, so the fill does not change as the pointer crosses the
    // button of an open popover.
    if (row_->popoverOpen()) {
      p.fillPath(box, qc(t.input && t.input->fillColor ? *t.input->fillColor : t.scheme.surfaceContainerHighOr()));
    } else if (underMouse()) {
      p.fillPath(box, qc(ui::AppTheme::itemHoverColor(t, false)));
    }
    if (hasFocus()) {
      p.setPen(QPen(qc(t.scheme.primary), 1));
      p.drawPath(box);
    }
    const ui::Argb text = c.layerEnabled ? t.scheme.onSurface : t.scheme.onSurfaceVariantOr();
    // The stack glyph stands in for a missing icon and uses the same 16 pixel box, so the label
    // starts at the same place either way.
    if (c.icon == nullptr) {
      p.setFont(ui::iconFont(ui::IconFace::regular, 14));
      p.setPen(qc(text));
      p.drawText(QRect(6, 0, 16, height()), Qt::AlignCenter, ui::glyphText(kLayerGlyph));
    }
    const QFont font = ui::fontOf(ui::AppTheme::inputTextStyle(t));
    p.setFont(font);
    p.setPen(qc(text));
    // The label starts after the icon box and a gap, 6 + 16 + 6 = 28, and leaves 6 free at the
    // end: a button 160 wide has 126 for text. The maximum keeps a very narrow button from getting
    // a negative width.
    const QRect label(28, 0, std::max(0, width() - 34), height());
    p.drawText(label, Qt::AlignLeading | Qt::AlignVCenter,
               QFontMetrics(font).elidedText(QString::fromStdString(c.label), Qt::ElideRight, label.width()));
  }

 private:
  PropertyLayerRow* row_;
};

// The order matters: setConfig and parkEditor use popover_, editor_ and handle_, so these are set
// up first. Passing config_ to setConfig hands over a copy with the same editor and icon pointers,
// so neither is taken for a replacement and deleted.
PropertyLayerRow::PropertyLayerRow(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setAttribute(Qt::WA_Hover);
  handle_ = new Handle(this);
  popover_ = makePopover();
  editor_ = config_.editor;
  parkEditor();
  rebuildButtons();
  setConfig(config_);
}

// An open popover's panel holds the editor and takes it along; a parked editor goes with the row.
PropertyLayerRow::~PropertyLayerRow() { delete std::exchange(popover_, nullptr); }

// Leaves 120 of the window's height for the rest, within 80 to 600: a window of 500 gives 380, one
// of 150 gives 80 and one of 900 gives 600.
int PropertyLayerRow::editorScrollHeight(int windowHeight) noexcept { return std::clamp(windowHeight - 120, 80, 600); }

QSize PropertyLayerRow::sizeHint() const { return {240, kHeight}; }

QWidget* PropertyLayerRow::settingsButton() const noexcept { return popover_->trigger(); }
QWidget* PropertyLayerRow::dragHandle() const noexcept { return handle_; }
QScrollArea* PropertyLayerRow::editorScrollArea() const noexcept { return scroll_; }

// The null test matters during destruction, because the destructor clears popover_ before it
// deletes the popover.
bool PropertyLayerRow::popoverOpen() const { return popover_ != nullptr && popover_->isOpen(); }

void PropertyLayerRow::togglePopover() { popover_->toggle(); }

ui::AppPopover* PropertyLayerRow::makePopover() {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  ui::AppPopover::Config c;
  c.builder = [this](QWidget* parent, std::function<void()> toggle) -> QWidget* {
    // This has to stay a SettingsButton: setConfig casts the popover's trigger to that type
    // without checking.
    auto* button = new SettingsButton(this, parent);
    QObject::connect(button, &QAbstractButton::clicked, button, [toggle = std::move(toggle)] { toggle(); });
    return button;
  };
  c.content = [this] { return makeContent(); };
  c.width = kPopoverWidth;
  // The tallest scroll area plus the same 120 that editorScrollHeight subtracts.
  c.maxHeight = 600 + 120;
  c.fixedMaxHeight = true;
  c.radius = 12;
  c.padding = ui::Insets::all(kPanelPadding);
  // From the settings button's bottom-left corner to the row's top, then beside the section.
  const double sectionLeft = ui::AppTheme::propertySectionPadding(t).left;
  // kSettingsX is 20, so a section padding of 12 shifts the panel left by its own width, the gap
  // and 32 more. The cast drops any fraction of the padding.
  c.offset = QPoint(-(kPopoverWidth + kPopoverGap + static_cast<int>(sectionLeft) + kSettingsX), -kHeight);
  c.onOpenChanged = [this](bool open) {
    // On closing, the editor goes back to the row, so the same widget and its state serve the next
    // opening.
    if (!open) parkEditor();
    settingsButton()->update();
  };
  return new ui::AppPopover(std::move(c), this);
}

// Builds the panel from header, divider and scroll area, and leaves pointers to it in scroll_ and
// content_ so that setConfig can update it in place. The result has no parent yet; the popover
// receives it.
QWidget* PropertyLayerRow::makeContent() {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  // The panel sits in the window's overlay: it keeps the theme of the inspector that holds the row.
  auto* content = new ui::ThemeScope([self = QPointer<PropertyLayerRow>(this)](
                                         const ui::ThemeData& above) { return self ? ui::AppTheme::of(self) : above; },
                                     nullptr);
  content->setObjectName(QString::fromStdString(keyOf(config_, "-editor-")));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(content);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(8, 2, 2, 6);
  row->setSpacing(2);
  auto* title = new QLabel(QString::fromStdString(config_.title.value_or(config_.label)), header);
  // setConfig finds the label by this name to change its text, so the two must agree.
  title->setObjectName("title");
  title->setFont(ui::fontOf(ui::AppTheme::propertySectionTitleStyle(t)));
  QPalette palette = title->palette();
  palette.setColor(QPalette::WindowText, qc(t.scheme.onSurface));
  title->setPalette(palette);
  row->addWidget(title, 1);
  ui::AppDropdownMenu::Config menu;
  // The configuration is read when the items are asked for, so the menu follows a later setConfig.
  menu.items = [this] { return config_.menuItems ? config_.menuItems() : std::vector<QWidget*>{}; };
  menu.builder = [this](QWidget* parent, std::function<void()> open) -> QWidget* {
    return iconButton(parent, kMenuGlyph, QString::fromStdString(config_.menuTooltip), {}, std::move(open));
  };
  row->addWidget(new ui::AppDropdownMenu(std::move(menu), header));
  row->addWidget(iconButton(header, kCloseGlyph, texts.closeAction(), keyOf(config_, "-editor-close-"),
                            [this] { togglePopover(); }));
  column->addWidget(header);

  auto* divider = new QWidget(content);
  divider->setFixedHeight(1);
  divider->setAutoFillBackground(true);
  QPalette line = divider->palette();
  line.setColor(QPalette::Window, qc(t.dividerColor));
  divider->setPalette(line);
  column->addWidget(divider);

  auto* scroll = new EditorScrollArea(content);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMaximumHeight(editorScrollHeight(window()->height()));
  scroll->viewport()->setAutoFillBackground(false);
  // The editor is made at first need and then kept in editor_, so later openings reuse it.
  if (!editor_ && config_.makeEditor) editor_ = config_.makeEditor(this);
  if (editor_) {
    // The scroll area now owns the editor and would delete it along with the panel, which is why
    // parkEditor takes it out again.
    scroll->setWidget(editor_);
    // Has to follow setWidget, which switches the editor's background filling on.
    editor_->setAutoFillBackground(false);
    // A parked editor was hidden explicitly and would stay so without this.
    editor_->show();
  }
  column->addWidget(scroll);
  scroll_ = scroll;
  content_ = content;
  return content;
}

// Brings the editor home to the row. It is taken out of the scroll area first, which ends that
// area's ownership. Calling this again, or without an editor, does no harm.
void PropertyLayerRow::parkEditor() {
  if (scroll_ && editor_ && scroll_->widget() == editor_) scroll_->takeWidget();
  if (editor_) {
    editor_->setParent(this);
    // The explicit hide keeps the editor from appearing when the row itself is shown.
    editor_->hide();
  }
}

// Replaces both buttons, because their glyph, tooltip and action are fixed at construction. Focus
// is noted before the deletion and given to the new button, so keyboard users keep their place.
void PropertyLayerRow::rebuildButtons() {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  const bool toggleFocused = toggle_ != nullptr && toggle_->hasFocus();
  const bool removeFocused = remove_ != nullptr && remove_->hasFocus();
  delete toggle_;
  delete remove_;
  std::function<void()> onToggle, onRemove;
  if (config_.editable) {
    // The callback is looked up in config_ at the click, and an unset one is ignored. A row that
    // is not editable leaves both functions empty.
    onToggle = [this] {
      if (config_.onToggle) config_.onToggle();
    };
    onRemove = [this] {
      if (config_.onRemove) config_.onRemove();
    };
  }
  toggle_ = iconButton(this, config_.layerEnabled ? kEyeGlyph : kEyeOffGlyph,
                       config_.layerEnabled ? texts.disable() : texts.enable(), keyOf(config_, "-enabled-"),
                       std::move(onToggle));
  remove_ = iconButton(this, kRemoveGlyph, texts.deleteAction(), keyOf(config_, "-remove-"), std::move(onRemove));
  // Children added to a row that is already visible stay hidden until shown.
  toggle_->show();
  remove_->show();
  if (toggleFocused) toggle_->setFocus();
  if (removeFocused) remove_->setFocus();
  // The new buttons have no geometry yet. The layout does not read its event, so null will do.
  resizeEvent(nullptr);
}

// Takes over a new configuration while keeping the editor and icon where none are given. The row
// owns both widgets: a different pointer causes the old one to be deleted, and a null pointer
// means keep, not remove.
void PropertyLayerRow::setConfig(Config config) {
  QWidget* previousEditor = editor_;
  QWidget* previousIcon = config_.icon;
  config_ = std::move(config);
  if (config_.editor != nullptr && config_.editor != previousEditor) {
    // Taken out before the deletion, so the scroll area lets go of the old editor first.
    if (scroll_ && scroll_->widget() == previousEditor) scroll_->takeWidget();
    delete previousEditor;
    editor_ = config_.editor;
    // An open panel gets the new editor at once; otherwise it waits in the row, hidden, until the
    // next opening.
    if (popoverOpen() && scroll_) {
      scroll_->setWidget(editor_);
      editor_->show();
    } else {
      parkEditor();
    }
  }
  // Restoring the old pointer first makes the comparison below see no change, so the icon in use
  // is not deleted.
  if (config_.icon == nullptr) config_.icon = previousIcon;
  if (config_.icon != previousIcon) delete previousIcon;
  handle_->setObjectName(QString::fromStdString(keyOf(config_, "-drag-")));
  handle_->setEnabled(config_.editable);
  handle_->setCursor(config_.editable ? Qt::OpenHandCursor : Qt::ArrowCursor);
  auto* settings = static_cast<SettingsButton*>(settingsButton());
  settings->setObjectName(QString::fromStdString(keyOf(config_, "-settings-")));
  settings->setAccessibleName(QString::fromStdString(config_.label));
  // A new icon needs placing here, since no resize need follow.
  settings->placeIcon();
  settings->update();
  if (content_) {
    content_->setObjectName(QString::fromStdString(keyOf(config_, "-editor-")));
    if (auto* title = content_->findChild<QLabel*>("title")) {
      title->setText(QString::fromStdString(config_.title.value_or(config_.label)));
    }
  }
  rebuildButtons();
}

// Positions are worked out from left to right and mirrored in put. In a row 240 wide the toggle
// sits at 192, remove at 216, and the popover's trigger gets 192 - 4 - 20 = 168 from x = 20. Right
// to left, remove lands at 240 - 216 - 24 = 0 and the handle at 224.
void PropertyLayerRow::resizeEvent(QResizeEvent*) {
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  auto put = [&](QWidget* w, int x, int y, int width, int height) {
    if (w != nullptr) w->setGeometry(rtl ? this->width() - x - width : x, y, width, height);
  };
  const int buttonsX = width() - 2 * kButton;
  const int top = (height() - kButton) / 2;
  put(handle_, 0, 0, kHandleWidth, height());
  put(popover_, kSettingsX, 0, std::max(0, buttonsX - kLayerRowGap - kSettingsX), height());
  put(toggle_, buttonsX, top, kButton, kButton);
  put(remove_, buttonsX + kButton, top, kButton, kButton);
}

void PropertyLayerRow::applyHover(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  // Only the grip is drawn from hovered_, so the rest of the row needs no repaint here.
  handle_->update();
}

void PropertyLayerRow::enterEvent(QEnterEvent* event) {
  applyHover(true);
  QWidget::enterEvent(event);
}

void PropertyLayerRow::leaveEvent(QEvent* event) {
  applyHover(false);
  QWidget::leaveEvent(event);
}

void PropertyLayerRow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The tooltips are plain strings in the old language, so the buttons are built again. The null
  // test covers an event that arrives before the constructor has made them.
  if (event->type() == QEvent::LanguageChange && toggle_ != nullptr) rebuildButtons();
}

}  // namespace velmor::features::properties
