/*
 * Supplies the building blocks that assistant widgets draw with: button styles derived from the
 * composer's, a helper that defers work past a frame, scroll bar companions, painted labels and
 * chips, and a row layout. The scroll bar and the edge fade both attach to a source QScrollBar
 * through its signals and hold it by a guarded pointer, so they go quiet once it is destroyed. The
 * painted widgets compute their size hints with the same constants as their painting, and the two
 * must be changed together. Colours are read from the theme at paint time, except in the scroll
 * bar, whose style sheet has to be rebuilt when the theme changes.
 */
#include "agent_panel_parts.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>

#include <velmor_ui/colors.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant::detail {

// The shifted colours overlap under the XOR, so the result is good only for comparing with an
// earlier stamp; no colour can be read back from it.
std::uint64_t themeStamp(const QWidget* widget) {
  const ui::ThemeData& t = ui::AppTheme::of(widget);
  const auto part = [](ui::Argb colour) { return static_cast<std::uint64_t>(colour); };
  return (part(t.scheme.onSurface) << 32U) ^ (part(t.scheme.primary) << 16U) ^ part(t.scheme.surface) ^
         (part(t.canvasColor) << 8U);
}

const l10n::AppLocalizations& panelTexts(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

// Overwrites size, padding and icon size and leaves shape, colours and text style as given, so
// callers can set those before or after. Fixed, minimum and maximum size are all equal, which
// keeps the button from growing or shrinking with its content.
ui::ButtonStyle withControlIcon(ui::ButtonStyle base) {
  const ComposerControlIconStyle icon = AppComposerStyle::controlIcon();
  const ui::Size size{static_cast<double>(icon.size), static_cast<double>(icon.size)};
  base.fixedSize = base.minimumSize = base.maximumSize = size;
  base.padding = ui::Insets::all(icon.padding);
  base.iconSize = icon.iconSize;
  base.shrinkWrapTapTarget = true;
  return base;
}

ui::ButtonStyle controlIconStyle() {
  ui::ButtonStyle style;
  style.shape = ui::Shape{ui::ShapeKind::circle, 0, std::nullopt};
  return withControlIcon(style);
}

ui::ButtonStyle controlButtonStyle(const ui::ThemeData& theme) {
  const ComposerControlButtonStyle c = AppComposerStyle::controlButton(theme);
  ui::ButtonStyle style;
  style.minimumSize = ui::Size{static_cast<double>(c.minimumWidth), static_cast<double>(c.minimumHeight)};
  style.padding = ui::Insets::symmetric(c.horizontalPadding, 0);
  style.textStyle = ui::StateValue<ui::TextStyle>(c.textStyle);
  // TriggerLabel paints its own text with the same 0.38 factor when disabled; change both together
  // or label and button will differ.
  style.foreground = ui::StateValue<ui::Argb>{{ui::whenAll(ui::State::disabled), ui::alphaScaled(c.foreground, 0.38)},
                                              {ui::otherwise, c.foreground}};
  style.shrinkWrapTapTarget = true;
  return style;
}

ui::ButtonStyle sendButtonStyle(const ui::ThemeData& theme) {
  const ComposerSendButtonStyle c = AppComposerStyle::composerSendButtonStyle(theme);
  ui::ButtonStyle style;
  style.shape = ui::Shape{ui::ShapeKind::circle, 0, std::nullopt};
  style.background = ui::StateValue<ui::Argb>{{ui::whenAll(ui::State::disabled), c.disabledBackground},
                                              {ui::otherwise, c.enabledBackground}};
  style.foreground =
      ui::StateValue<ui::Argb>{{ui::whenAll(ui::State::disabled), c.disabledIcon}, {ui::otherwise, c.enabledIcon}};
  return withControlIcon(style);
}

ui::AppStyledButton* iconButton(const std::string& key, char32_t glyph, const QString& tooltip, ui::ButtonStyle style,
                                std::function<void()> onPressed, QWidget* parent) {
  ui::AppStyledButton::Config config;
  config.style = std::move(style);
  config.glyph = glyph;
  config.tooltip = utf8(tooltip);
  config.key = key;
  config.onPressed = std::move(onPressed);
  return new ui::AppStyledButton(std::move(config), parent);
}

// The guard covers only `widget`. Anything else that `job` captures must be kept alive by the
// caller.
void afterFrame(QWidget* widget, std::function<void()> job) {
  QPointer<QWidget> guard(widget);
  auto run = [guard, job = std::move(job)] {
    if (guard) job();
  };
  try {
    // `run` is passed as an lvalue, not moved, so it is still intact for the fallback below.
    ui::FrameClock::of(widget).addPostFrameCallback(run);
  } catch (const std::logic_error&) {
    // Without a frame clock the job is queued on the widget's event loop, so it still never runs
    // inside the caller's own stack.
    QMetaObject::invokeMethod(widget, run, Qt::QueuedConnection);
  }
}

PanelLabel::PanelLabel(const QString& key, QWidget* parent) : QLabel(parent) {
  setObjectName(key);
  // Plain text keeps any markup in the content literal; QLabel would otherwise try to detect rich
  // text.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void PanelLabel::setStyle(const ui::TextStyle& style, ui::Argb color, double opacity) {
  setFont(ui::fontOf(style));
  QPalette p = palette();
  p.setColor(QPalette::WindowText, ui::toQColor(ui::alphaScaled(color, opacity)));
  setPalette(p);
}

MirrorScrollBar::MirrorScrollBar(QScrollBar* source, const QString& key, QWidget* parent)
    : QScrollBar(Qt::Vertical, parent), source_(source) {
  setObjectName(key);
  setFocusPolicy(Qt::NoFocus);
  connect(source, &QScrollBar::rangeChanged, this, [this] { sync(); });
  // The two value connections feed each other. Comparing first ends the round trip: a source
  // change to 40 sets this bar to 40, whose own signal then finds the source already at 40.
  connect(source, &QScrollBar::valueChanged, this, [this](int value) {
    if (this->value() != value) setValue(value);
  });
  connect(this, &QScrollBar::valueChanged, this, [this](int value) {
    if (source_ && source_->value() != value) source_->setValue(value);
  });
  applyStyle();
  sync();
}

void MirrorScrollBar::setHeld(bool held) {
  held_ = held;
  sync();
}

// The range goes in before the value, because setValue clamps to the current range. The bar stays
// visible when held, even if minimum equals maximum.
void MirrorScrollBar::sync() {
  if (!source_) return;
  setRange(source_->minimum(), source_->maximum());
  setPageStep(source_->pageStep());
  setSingleStep(source_->singleStep());
  setValue(source_->value());
  setVisible(held_ || source_->maximum() > source_->minimum());
}

void MirrorScrollBar::changeEvent(QEvent* event) {
  QScrollBar::changeEvent(event);
  // A new parent can mean another theme scope, so that restyles at once; a palette change does so
  // only if the stamp differs from the one last styled with.
  if (event->type() == QEvent::ParentChange || themeChanged(event, this, styled_)) applyStyle();
}

void MirrorScrollBar::applyStyle() {
  // Stored before the style sheet is set, so a palette event arriving during that call finds the
  // stamp up to date and does not start another restyle.
  styled_ = themeStamp(this);
  const ui::ThemeData& t = ui::AppTheme::of(this);
  const QColor thumb = ui::toQColor(ui::alphaScaled(t.scheme.onSurface, 0.28));
  setStyleSheet(QStringLiteral("QScrollBar:vertical{background:transparent;width:8px;margin:2px 2px 2px 0px}"
                               "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:24px}"
                               "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0px}"
                               "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent}")
                    .arg(thumb.name(QColor::HexArgb)));
}

ListEdgeFade::ListEdgeFade(QScrollBar* source, QWidget* parent) : QWidget(parent), source_(source) {
  setObjectName(QStringLiteral("agent-conversation-fade"));
  // The fade lies over the list, so mouse events have to pass through it to what is underneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(source, &QScrollBar::rangeChanged, this, [this] { update(); });
  connect(source, &QScrollBar::valueChanged, this, [this] { update(); });
}

void ListEdgeFade::setBottomInset(int inset) {
  if (inset == inset_) return;
  inset_ = inset;
  update();
}

double ListEdgeFade::topFade() const {
  if (!source_) return 0;
  // Grows with the distance from the top: 12 px scrolled gives 12 / 24 = 0.5, and from 24 px on it
  // stays at 1.
  return std::clamp(static_cast<double>(source_->value() - source_->minimum()) / kFadeLength, 0.0, 1.0);
}

// Mirrors topFade from the other end: 0 when scrolled fully down, 1 with 24 px or more still
// below.
double ListEdgeFade::bottomFade() const {
  if (!source_) return 0;
  return std::clamp(static_cast<double>(source_->maximum() - source_->value()) / kFadeLength, 0.0, 1.0);
}

void ListEdgeFade::paintEvent(QPaintEvent*) {
  const QColor surface = ui::toQColor(ui::AppTheme::of(this).scheme.surface);
  const auto faded = [&](double alpha) {
    QColor c = surface;
    // Multiplied by the surface's own alpha, so a translucent surface is never painted stronger
    // than it is.
    c.setAlphaF(static_cast<float>(alpha * surface.alphaF()));
    return c;
  };
  QPainter p(this);
  const int visible = std::max(0, height() - inset_);
  // The bands share the height when there is little of it, so they cannot overlap: 100 visible px
  // give two bands of 24, while 30 give two of 15. At 0 or 1 px the band is 0 and both fades are
  // skipped.
  const int band = visible <= 2 * kFadeLength ? visible / 2 : kFadeLength;
  if (const double top = topFade(); top > 0 && band > 0) {
    QLinearGradient g(0, 0, 0, band);
    g.setColorAt(0, faded(top));
    g.setColorAt(1, faded(0));
    p.fillRect(QRect(0, 0, width(), band), g);
  }
  if (const double bottom = bottomFade(); bottom > 0 && band > 0) {
    QLinearGradient g(0, visible - band, 0, visible);
    g.setColorAt(0, faded(0));
    g.setColorAt(1, faded(bottom));
    p.fillRect(QRect(0, visible - band, width(), band), g);
  }
  // An inset larger than the widget leaves `visible` at 0, and this then covers the whole height.
  if (inset_ > 0) p.fillRect(QRect(0, visible, width(), height() - visible), surface);
}

namespace {
constexpr int kLeadingSize = 16;
constexpr int kLeadingGap = 6;
constexpr int kCaretGap = 4;
}  // namespace

TriggerLabel::TriggerLabel(QString text, std::optional<char32_t> leading, bool caret, int caretSize, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), leading_(leading), caret_(caret), caretSize_(caretSize) {
  setAccessibleName(text_);
  // Measured in its own font from the start: the button around it lays out by that measure.
  setFont(ui::fontOf(ui::AppTheme::composerTextStyle(ui::AppTheme::of(this))));
}

// For text measuring 80.2 px, a leading icon and a 14 px caret, the width is 81 + 22 + 18 = 121.
QSize TriggerLabel::sizeHint() const {
  const QFontMetrics fm(font());
  // The whole advance, rounded up: a width rounded down elides the last letter.
  int width = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text_)));
  if (leading_) width += kLeadingSize + kLeadingGap;
  if (caret_) width += kCaretGap + caretSize_;
  return {width, std::max(fm.height(), caretSize_)};
}

QSize TriggerLabel::minimumSizeHint() const {
  // Room for the icons and 16 px of text; anything narrower than the full hint is handled by
  // eliding in paintEvent.
  return {(leading_ ? kLeadingSize + kLeadingGap : 0) + (caret_ ? kCaretGap + caretSize_ : 0) + 16,
          sizeHint().height()};
}

void TriggerLabel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The label may be created without a parent and placed in its button afterwards, so the font is
  // taken again from the theme it then falls under. The resulting FontChange makes the layout ask
  // for the new size.
  if (event->type() == QEvent::ParentChange) {
    setFont(ui::fontOf(ui::AppTheme::composerTextStyle(ui::AppTheme::of(this))));
  } else if (event->type() == QEvent::FontChange) {
    updateGeometry();
  }
}

void TriggerLabel::paintEvent(QPaintEvent*) {
  const ComposerControlButtonStyle style = AppComposerStyle::controlButton(ui::AppTheme::of(this));
  QPainter p(this);
  const QColor color = ui::toQColor(isEnabled() ? style.foreground : ui::alphaScaled(style.foreground, 0.38));
  QRect area = rect();
  p.setPen(color);
  if (leading_) {
    p.setFont(ui::iconFont(ui::IconFace::regular, kLeadingSize));
    p.drawText(QRect(area.left(), area.top(), kLeadingSize, area.height()), Qt::AlignCenter, ui::glyphText(*leading_));
    area.setLeft(area.left() + kLeadingSize + kLeadingGap);
  }
  // Caret space is taken off before the text is elided, so a long text cannot run under the caret.
  if (caret_) area.setRight(area.right() - kCaretGap - caretSize_);
  p.setFont(font());
  const QString shown = p.fontMetrics().elidedText(text_, Qt::ElideRight, area.width());
  p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, shown);
  if (caret_) {
    // Placed right after the text as shown, not at the widget's right edge, so the caret stays
    // next to a short name in a wide label.
    const int left = area.left() + p.fontMetrics().horizontalAdvance(shown) + kCaretGap;
    p.setFont(ui::iconFont(ui::IconFace::regular, caretSize_));
    p.drawText(QRect(left, 0, caretSize_, height()), Qt::AlignCenter, ui::glyphText(PanelGlyphs::caret));
  }
}

namespace {
constexpr int kChipHeight = 28;
constexpr int kChipPadding = 10;
constexpr int kChipDelete = 18;
constexpr char32_t kChipFileGlyph = 0xE230;  // file
}  // namespace

AttachmentChip::AttachmentChip(QString name, std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent), name_(std::move(name)) {
  setObjectName(QStringLiteral("agent-attachment-chip"));
  setAccessibleName(name_);
  // Without a delete action delete_ stays null, and size hint, layout and painting leave out the
  // button's space.
  if (onDelete) {
    ui::ButtonStyle style;
    style.fixedSize = style.minimumSize = style.maximumSize = ui::Size{kChipDelete, kChipDelete};
    style.padding = ui::Insets{};
    style.iconSize = 12;
    style.shape = ui::Shape{ui::ShapeKind::circle, 0, std::nullopt};
    delete_ = iconButton("agent-attachment-chip-delete", 0xE4F6, panelTexts(parent).deleteAction(), style,
                         std::move(onDelete), this);
  }
}

QSize AttachmentChip::sizeHint() const {
  const QFontMetrics fm(ui::fontOf(ui::AppTheme::of(this).textTheme.bodySmall));
  // Long names are capped at 220 px, so the widest hint is 10 + 14 + 6 + 220 + 22 + 10 = 282 with
  // a delete button and 260 without.
  const int text = std::min(fm.horizontalAdvance(name_), 220);
  return {kChipPadding + 14 + 6 + text + (delete_ != nullptr ? 4 + kChipDelete : 0) + kChipPadding, kChipHeight};
}

void AttachmentChip::resizeEvent(QResizeEvent*) {
  if (delete_ != nullptr)
    delete_->setGeometry(width() - kChipPadding + 4 - kChipDelete, (height() - kChipDelete) / 2, kChipDelete,
                         kChipDelete);
}

void AttachmentChip::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards on each side puts the 1 px outline on pixel centres and keeps it from
  // being cut off at the widget's edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(ui::toQColor(t.scheme.outlineVariant), 1));
  p.setBrush(ui::toQColor(ui::alphaScaled(t.scheme.onSurface, 0.04)));
  p.drawRoundedRect(box, 8, 8);
  p.setPen(ui::toQColor(t.scheme.onSurfaceVariantOr()));
  p.setFont(ui::iconFont(ui::IconFace::regular, 14));
  p.drawText(QRect(kChipPadding, 0, 14, height()), Qt::AlignCenter, ui::glyphText(kChipFileGlyph));
  p.setFont(ui::fontOf(t.textTheme.bodySmall));
  p.setPen(ui::toQColor(t.scheme.onSurface));
  const int left = kChipPadding + 14 + 6;
  const int right = width() - kChipPadding - (delete_ != nullptr ? 4 + kChipDelete : 0);
  // A chip narrower than its icon and button would give a negative width, so it is held at 0.
  const QRect text(left, 0, std::max(0, right - left), height());
  // Eliding in the middle keeps the end of the name, such as a file extension, readable.
  p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, p.fontMetrics().elidedText(name_, Qt::ElideMiddle, text.width()));
}

// Example with width 100, spacing 8 and three items of 40 x 20: two fit in the first row, ending
// at 88, and the third starts at y = 28, for a height of 48. With `toEnd` the first row moves
// right by 12 and the second by 60. No items give an empty list and height 0.
std::vector<QRect> flowRects(const std::vector<QSize>& sizes, int width, int spacing, bool toEnd, int& height) {
  std::vector<QRect> rects;
  rects.reserve(sizes.size());
  height = 0;
  std::size_t rowStart = 0;
  int x = 0;
  int rowHeight = 0;
  const auto closeRow = [&](std::size_t end) {
    if (toEnd && end > rowStart) {
      // QRect::right() is the last pixel inside the rectangle, hence the + 1 to get the row's true
      // width.
      const int shift = std::max(0, width - (rects[end - 1].right() + 1));
      for (std::size_t i = rowStart; i < end; ++i) rects[i].translate(shift, 0);
    }
    height += rowHeight;
  };
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // An item wider than the row is cut to the row's width, so it never sticks out.
    const int w = std::min(sizes[i].width(), width);
    // The x > 0 test keeps the first item of a row in place, so no empty row is opened ahead of
    // it.
    if (x > 0 && x + w > width) {
      // The finished row must be closed before rowStart and rowHeight are reset, since closeRow
      // shifts and measures by them.
      closeRow(i);
      height += spacing;
      rowStart = i;
      x = 0;
      rowHeight = 0;
    }
    rects.emplace_back(x, height, w, sizes[i].height());
    x += w + spacing;
    rowHeight = std::max(rowHeight, sizes[i].height());
  }
  // The last row is still open when the loop ends; without this call its height would be missing
  // and it would not be aligned.
  closeRow(sizes.size());
  return rects;
}

}  // namespace velmor::features::assistant::detail
