/*
 * Implements the small drawing widgets and text helpers that the media views share. The widgets
 * look up the theme inside paintEvent() instead of storing colours, so each repaint uses the theme
 * in force at that moment. The setters store a value and request a repaint, and a new text also
 * makes layouts ask for the size again. The progress bar is the one piece driven by time: showing
 * it registers a ticker on the frame clock, each tick turns elapsed time into a phase and
 * repaints, and hiding or destroying it removes the ticker.
 */
#include "media_parts.hpp"

#include <cmath>
#include <stdexcept>

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media::detail {

ui::Argb mutedColor(const ui::ThemeData& theme) noexcept { return theme.scheme.onSurfaceVariantOr(); }

// `<b>a.png` becomes `&lt;b&gt;a.png` inside the paragraph and is displayed as typed. The `pre`
// style keeps runs of spaces, which rich text would otherwise fold into one.
QString plainToolTip(const QString& text) {
  // Rich text with the name escaped: shown as its characters, never read as markup.
  return QStringLiteral("<p style=\"white-space:pre\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

MediaIcon::MediaIcon(char32_t glyph, int size, Color color, QWidget* parent)
    : QWidget(parent), glyph_(glyph), size_(size), color_(std::move(color)) {
  // Mouse events pass through to the widget underneath, so a click on the icon counts as a click
  // on its parent.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MediaIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  painter.setFont(ui::iconFont(ui::IconFace::regular, size_));
  // `color_` is called without a check, so it must hold a function: an empty one would throw in
  // the middle of painting.
  painter.setPen(ui::toQColor(color_(theme)));
  painter.drawText(rect(), Qt::AlignCenter, ui::glyphText(glyph_));
}

GenericMediaCover::GenericMediaCover(double radius, int iconSize, QWidget* parent)
    : QWidget(parent), radius_(radius), iconSize_(iconSize) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GenericMediaCover::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // Only the rounded shape is filled. The corner pixels outside it are left alone, so the parent
  // shows through there.
  path.addRoundedRect(QRectF(rect()), radius_, radius_);
  painter.fillPath(path, ui::toQColor(ui::surfacesOf(theme).mediaBackdrop));
  painter.setFont(ui::iconFont(ui::IconFace::regular, iconSize_));
  painter.setPen(ui::toQColor(mutedColor(theme)));
  painter.drawText(rect(), Qt::AlignCenter, ui::glyphText(MediaGlyph::media));
}

MediaTextLine::MediaTextLine(QString text, QFont font, Color color, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), font_(std::move(font)), color_(std::move(color)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MediaTextLine::setText(QString text) {
  if (text == text_) return;
  text_ = std::move(text);
  // The size hint is measured from the text, so layouts must ask for it again. Colour and
  // alignment don't enter the hint, which is why their setters only repaint.
  updateGeometry();
  update();
}

void MediaTextLine::setColor(Color color) {
  color_ = std::move(color);
  update();
}

void MediaTextLine::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QString MediaTextLine::shownText() const { return QFontMetricsF(font_).elidedText(text_, Qt::ElideRight, width()); }

QSize MediaTextLine::sizeHint() const {
  const QFontMetricsF metrics(font_);
  // Rounded up because shownText() elides at the widget's whole-pixel width: a text 41.2 wide
  // needs 42, and at 41 it would already lose its end to an ellipsis.
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))), static_cast<int>(std::ceil(metrics.height()))};
}

void MediaTextLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font_);
  painter.setPen(ui::toQColor(color_(ui::AppTheme::of(this))));
  // Drawn as characters: a name is never read as markup.
  painter.drawText(rect(), static_cast<int>(alignment_) | Qt::TextSingleLine, shownText());
}

MediaSurface::MediaSurface(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("media-panel-surface"));
  // Tells Qt not to clear the background first. In return paintEvent() must cover the whole
  // rectangle, which its fillRect() does.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void MediaSurface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ui::toQColor(ui::AppTheme::of(this).scheme.surface));
}

void MediaSurface::resizeEvent(QResizeEvent*) {
  if (onResize) onResize();
}

IndeterminateProgressBar::IndeterminateProgressBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("media-import-progress"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The ticker's callback holds `this`, so it must be gone before the object is. hideEvent() can't
// be relied on here, since QWidget's own destructor no longer reaches this class's override.
IndeterminateProgressBar::~IndeterminateProgressBar() { stop(); }

void IndeterminateProgressBar::showEvent(QShowEvent*) {
  // A non-zero `ticker_` means one is already registered. A second show event without a hide
  // between them must not add another, because stop() could remove only the last.
  if (ticker_ != 0) return;
  try {
    clock_ = &ui::FrameClock::of(this);
  } catch (const std::logic_error&) {
    return;  // no frames to follow: the segment stays where it is
  }
  ticker_ = clock_->addTicker([this](std::chrono::steady_clock::time_point now) {
    // Time counts from the first tick, so the first sweep begins at phase 0. `start_` is kept when
    // the bar is hidden, so a later show goes on from the same origin.
    if (!start_) start_ = now;
    constexpr double kSweep = 1.6;  // seconds
    const double seconds = std::chrono::duration<double>(now - *start_).count();
    // At 2.0 seconds the remainder is 0.4, and 0.4 / 1.6 gives phase 0.25 of the second sweep.
    phase_ = std::fmod(seconds, kSweep) / kSweep;
    update();
  });
}

void IndeterminateProgressBar::hideEvent(QHideEvent*) { stop(); }

void IndeterminateProgressBar::stop() noexcept {
  if (ticker_ == 0) return;
  clock_->removeTicker(ticker_);
  ticker_ = 0;
}

void IndeterminateProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  QColor color = ui::toQColor(theme.progressColor.value_or(theme.scheme.primary));
  QColor track = color;
  track.setAlphaF(0.24F);
  painter.fillRect(rect(), track);
  // A segment 40 % as wide, entering at the start and leaving past the end.
  const double segment = width() * 0.4;
  // For a width of 100 the segment is 40: phase 0 puts its left edge at -40, just out of sight,
  // phase 0.25 at -5, and a phase nearing 1 close to 100.
  const double left = -segment + phase_ * (width() + segment);
  painter.fillRect(QRectF(left, 0, segment, height()), color);
}

namespace {

// Starts from a theme style and overrides the family, metrics and weight, so whatever else that
// style carries stays as the theme set it.
ui::TextStyle tileStyle(ui::TextStyle base, int weight) {
  // The installed family itself: Qt 6.4 applies the kit's "packages/velmor_ui/Inter" substitution
  // only to a lone family, and the fallbacks below follow it.
  base.family = "Inter";
  base.size = 11;
  base.height = 16.0 / 11.0;
  base.letterSpacing = 0.055;
  base.weight = weight;
  base.wght = weight;
  return base;
}

}  // namespace

ui::TextStyle tileNameStyle(const ui::ThemeData& theme) { return tileStyle(theme.textTheme.bodyMedium, 500); }

ui::TextStyle tileMetadataStyle(const ui::ThemeData& theme) { return tileStyle(theme.textTheme.bodySmall, 450); }

}  // namespace velmor::features::media::detail
