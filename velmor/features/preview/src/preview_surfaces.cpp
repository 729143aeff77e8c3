/*
 * Supplies the small views and helpers that the preview is put together from: notices, failure
 * messages, a still image, a loading ring and placeholders, along with functions for theming,
 * filling and replacing widgets. The views look up theme and texts from their place in the widget
 * tree, so what they show can depend on where they stand. Those that paint themselves look these
 * up in each paint, while those built on labels set them at construction, on resize or on a
 * rebuild.
 */
#include "preview_surfaces.hpp"

#include <algorithm>

#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "preview_glyphs.hpp"
#include <velmor/features/preview/preview_error_message.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::preview::detail {

// Gives the exception's own words, untranslated, unlike previewErrorMessage. Null gives an empty
// text, which tells no failure apart from an unknown one.
std::string failureText(const std::exception_ptr& failure) {
  if (failure == nullptr) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text;
  } catch (...) {
    return "unknown failure";
  }
}

QWidget* penDarkRegion(QWidget* parent) {
  // The function ignores the theme it is handed, so everything below the region gets the pen-dark
  // theme whatever surrounds it.
  auto* region = new ui::ThemeScope([](const ui::ThemeData&) { return ui::AppTheme::penDark(); }, parent);
  region->setObjectName(QStringLiteral("preview-pen-dark"));
  return region;
}

ui::AppStyledButton::Config buttonConfig(ui::ButtonStyle style, std::optional<char32_t> glyph, std::string text,
                                         std::function<void()> onPressed, std::string tooltip, std::string key) {
  ui::AppStyledButton::Config config;
  config.style = std::move(style);
  config.glyph = glyph;
  config.text = std::move(text);
  config.onPressed = std::move(onPressed);
  config.tooltip = std::move(tooltip);
  config.key = std::move(key);
  return config;
}

QWidget* surfacePanel(QWidget* body, QWidget* parent) {
  ui::WorkspacePanel::Config config;
  config.body = body;
  config.headerHeight = 0.0;
  config.filled = true;
  return new ui::WorkspacePanel(std::move(config), parent);
}

void FillRegion::resizeEvent(QResizeEvent*) {
  // Only direct children are stretched; deeper widgets are left to their own parents. A child
  // added later is placed at the next resize.
  for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
}

// Tells whether the texts or the theme are other objects than at the last call, and remembers the
// new ones, so a second call from the same place returns false. The pointers are only compared,
// not read through.
bool ContextStamp::renew(const QWidget* widget) {
  const void* nextTexts = l10n::LocalizedContext::of(widget);
  const void* nextTheme = &ui::AppTheme::of(widget);
  const bool changed = nextTexts != texts || nextTheme != theme;
  texts = nextTexts;
  theme = nextTheme;
  return changed;
}

// Leaves the theme alone, so a theme change is still reported by the next renew.
bool ContextStamp::renewTexts(const QWidget* widget) {
  const void* next = l10n::LocalizedContext::of(widget);
  const bool changed = next != texts;
  texts = next;
  return changed;
}

// Takes a widget out of use while its own code may still be running: deletion waits for the event
// loop, so a handler on the stack can return first. Detaching it at once keeps it out of the old
// parent's child list and layout in the meantime. Null is accepted, so callers can pass members
// that were not made yet.
void retire(QWidget* widget) {
  if (widget == nullptr) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

void fillWith(QWidget* parent, QWidget* child) {
  // The parent must have no layout or a QVBoxLayout, since a widget holds just one. A second call
  // adds its child below the first.
  auto* layout = qobject_cast<QVBoxLayout*>(parent->layout());
  if (layout == nullptr) {
    layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
  layout->addWidget(child);
}

// ---- BlackFrame --------------------------------------------------------------------------------

BlackFrame::BlackFrame(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preview-default-frame"));
  // Qt does not clear the background of such a widget, so paintEvent has to cover the whole
  // rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void BlackFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
}

// ---- SentenceView ------------------------------------------------------------------------------

SentenceView::SentenceView(QString text, bool surface, QWidget* parent)
    : QWidget(parent), label_(new QLabel(std::move(text), this)), surface_(surface) {
  label_->setObjectName(QStringLiteral("preview-sentence"));
  label_->setAlignment(Qt::AlignCenter);
  label_->setWordWrap(true);
  // Keeps markup characters in a message visible as typed instead of letting the label detect rich
  // text.
  label_->setTextFormat(Qt::PlainText);
}

QString SentenceView::text() const { return label_->text(); }

void SentenceView::resizeEvent(QResizeEvent*) {
  // Font and colour are taken when the view is sized, from the theme at its current place, rather
  // than in the constructor, where it may not stand there yet.
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  label_->setFont(ui::fontOf(theme.textTheme.bodyMedium));
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, ui::toQColor(theme.scheme.onSurface));
  label_->setPalette(palette);
  // A view of 200 by 100 leaves the label 168 by 68.
  label_->setGeometry(rect().adjusted(16, 16, -16, -16));
}

void SentenceView::paintEvent(QPaintEvent*) {
  // Without its own surface, the view lets what lies behind it show through.
  if (!surface_) return;
  QPainter painter(this);
  painter.fillRect(rect(), ui::toQColor(ui::AppTheme::of(this).scheme.surface));
}

// ---- FailureCover -------------------------------------------------------------------------------

FailureCover::FailureCover(std::exception_ptr failure, QWidget* parent)
    : QWidget(parent), failure_(std::move(failure)) {
  setObjectName(QStringLiteral("preview-failure-cover"));
  rebuild();
}

// Replaces the sentence instead of changing it. The cover keeps the exception rather than a
// finished text, so the message can be worked out again in another language.
void FailureCover::rebuild() {
  delete sentence_;
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  // Outside a place that offers texts the sentence stays empty; the parent change on being placed
  // builds it again.
  sentence_ = new SentenceView(texts != nullptr ? previewErrorMessage(failure_, *texts) : QString(), true, this);
  // The cover's own size has not changed, so no resize event would place the new sentence.
  sentence_->setGeometry(rect());
  sentence_->show();
}

// Relies on the constructor having called rebuild, so that a sentence exists.
void FailureCover::resizeEvent(QResizeEvent*) { sentence_->setGeometry(rect()); }

void FailureCover::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) rebuild();
}

// ---- StartupFailureView -------------------------------------------------------------------------

StartupFailureView::StartupFailureView(QString message, QString retryLabel, std::function<void()> onRetry,
                                       QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("preview-startup-failure"));
  auto* scroller = new QScrollArea(this);
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The column is stretched to the viewport, so the two stretches centre a short message
  // vertically; a longer one scrolls.
  scroller->setWidgetResizable(true);
  scroller->viewport()->setAutoFillBackground(false);
  auto* column = new QWidget;
  column->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(8);
  layout->addStretch(1);
  auto* label = new QLabel(std::move(message));
  label->setObjectName(QStringLiteral("preview-startup-message"));
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  layout->addWidget(label);
  // Read from the parent, so parent must not be null in effect: the font and the button style are
  // fixed here and not looked up again.
  const ui::ThemeData& theme = ui::AppTheme::of(parent);
  label->setFont(ui::fontOf(theme.textTheme.bodyMedium));
  auto* retry =
      new ui::AppStyledButton(buttonConfig(theme.textButton.value_or(ui::ButtonStyle{}), std::nullopt,
                                           retryLabel.toStdString(), std::move(onRetry), {}, "preview-startup-retry"));
  layout->addWidget(retry, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  // The scroll area takes ownership of the column, whose layout has to be in place before this
  // call.
  scroller->setWidget(column);
  scroller_ = scroller;
}

void StartupFailureView::resizeEvent(QResizeEvent*) {
  scroller_->setGeometry(rect());
  // The label's colour follows the region's theme once placed.
  for (QLabel* label : findChildren<QLabel*>()) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ui::toQColor(ui::AppTheme::of(this).scheme.onSurface));
    label->setPalette(palette);
  }
}

// ---- OfflineNotice ------------------------------------------------------------------------------

OfflineNotice::OfflineNotice(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preview-offline-notice"));
  // Clicks on the notice reach whatever lies beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void OfflineNotice::setText(QString text) {
  if (text == text_) return;
  text_ = std::move(text);
  // The text is painted, not held in a label, so assistive tools can only learn it from here.
  setAccessibleName(text_);
  update();
}

// Breaks the text into at most two lines for the given width. If the first line takes 20
// characters, the second entry starts at character 20 and holds the whole remainder, shortened to
// fit.
std::vector<QString> OfflineNotice::lines(int width) const {
  const QFont font = ui::fontOf(ui::AppTheme::of(this).textTheme.bodyMedium);
  // Keeps the line width positive when the notice is narrower than its padding.
  const int room = std::max(1, width - 2 * kPadding);
  QTextLayout layout(text_, font);
  layout.beginLayout();
  std::vector<QString> out;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The line's start and length are only settled once its width is set, so this must come before
    // they are read.
    line.setLineWidth(room);
    if (out.size() == 1) {
      // The second line holds the rest, cut with an ellipsis.
      out.push_back(QFontMetrics(font).elidedText(text_.mid(line.textStart()), Qt::ElideRight, room));
      break;
    }
    out.push_back(text_.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return out;
}

QSize OfflineNotice::sizeFor(int width) const {
  const QFont font = ui::fontOf(ui::AppTheme::of(this).textTheme.bodyMedium);
  const QFontMetrics metrics(font);
  int widest = 0;
  const std::vector<QString> shown = lines(width);
  for (const QString& line : shown) widest = std::max(widest, metrics.horizontalAdvance(line));
  const int h = static_cast<int>(shown.size()) * metrics.lineSpacing();
  // The box is as wide as its longest line plus padding, but not wider than offered; two lines
  // make it 2 * lineSpacing + 2 * kPadding high.
  return {std::min(width, widest + 2 * kPadding), h + 2 * kPadding};
}

void OfflineNotice::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(ui::toQColor(ui::atAlpha(theme.scheme.surface, 0.9)));
  // The panel is inset by half the padding and the text by all of it, which leaves the other half
  // as the margin between them.
  painter.drawRoundedRect(QRectF(rect()).adjusted(kPadding / 2.0, kPadding / 2.0, -kPadding / 2.0, -kPadding / 2.0), 6,
                          6);
  const QFont font = ui::fontOf(theme.textTheme.bodyMedium);
  painter.setFont(font);
  painter.setPen(ui::toQColor(theme.scheme.onSurface));
  const int lineHeight = QFontMetrics(font).lineSpacing();
  int y = kPadding;
  for (const QString& line : lines(width())) {
    painter.drawText(QRect(kPadding, y, width() - 2 * kPadding, lineHeight), Qt::AlignCenter, line);
    y += lineHeight;
  }
}

// ---- StillImageView -----------------------------------------------------------------------------

StillImageView::StillImageView(const std::vector<std::uint8_t>& bytes, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preview-still-image"));
  // Decoded once, here. Bytes that cannot be decoded leave the image null, and paintEvent then
  // draws nothing.
  image_.loadFromData(bytes.data(), static_cast<int>(bytes.size()));
}

void StillImageView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Fits the whole image without distortion: 400 by 200 in a view of 300 by 300 becomes 300 by
  // 150, placed 75 from the top.
  const QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                      fitted.height());
  painter.drawImage(target, image_);
}

// ---- LoadingRing --------------------------------------------------------------------------------

LoadingRing::LoadingRing(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preview-loading"));
  // With 30 degrees per tick, a full turn takes 12 ticks, about 600 ms. The timer ends with the
  // widget.
  startTimer(50);
}

void LoadingRing::timerEvent(QTimerEvent*) {
  angle_ = (angle_ + 30) % 360;
  update();
}

void LoadingRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const int side = 24;
  const QRectF ring((width() - side) / 2.0, (height() - side) / 2.0, side, side);
  painter.setPen(QPen(ui::toQColor(ui::AppTheme::of(this).scheme.primary), 3, Qt::SolidLine, Qt::RoundCap));
  // drawArc counts in sixteenths of a degree and counter-clockwise, so the negative start makes
  // the ring turn clockwise. The arc spans 270 degrees and leaves a quarter open, which makes the
  // motion visible.
  painter.drawArc(ring, -angle_ * 16, 270 * 16);
}

// ---- stand-ins ----------------------------------------------------------------------------------

UnavailableMediaStandIn::UnavailableMediaStandIn(workspace::MediaAvailability availability, QWidget* parent)
    : QWidget(parent), availability_(availability) {
  setObjectName(QStringLiteral("unavailable-media-placeholder"));
}

void UnavailableMediaStandIn::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  QPainter painter(this);
  const QFont icon = ui::iconFont(ui::IconFace::regular, 32);
  const QFont font = ui::fontOf(theme.textTheme.bodyMedium);
  const int lineHeight = QFontMetrics(font).lineSpacing();
  // Centres icon, gap and label as one block: at height 200 with a line height of 20, it starts at
  // 70 and the label at 70 + 40 = 110.
  const int top = (height() - 32 - 8 - lineHeight) / 2;
  painter.setFont(icon);
  painter.setPen(ui::toQColor(theme.scheme.error));
  painter.drawText(QRect(0, top, width(), 32), Qt::AlignCenter, ui::glyphText(kUnavailableGlyph));
  // Without texts the icon stands alone.
  if (texts == nullptr) return;
  const QString label =
      availability_ == workspace::MediaAvailability::missing ? texts->mediaMissing() : texts->mediaUnavailable();
  setAccessibleName(label);
  painter.setFont(font);
  painter.setPen(ui::toQColor(theme.scheme.onSurface));
  painter.drawText(QRect(0, top + 40, width(), lineHeight), Qt::AlignCenter, label);
}

AudioTileStandIn::AudioTileStandIn(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("audio-asset-tile"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AudioTileStandIn::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  QPainter painter(this);
  painter.fillRect(rect(), ui::toQColor(theme.scheme.surface));
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(ui::toQColor(theme.scheme.onSurfaceVariantOr()));
  // A row of bars across the middle third, as a waveform cover reads at a glance.
  const int bars = 24;
  // Each bar has a slot of this width and fills the middle 60 percent of it: at width 720 a slot
  // is 10, so the first bar starts at 242 and is 6 wide.
  const double w = width() / 3.0 / bars;
  for (int i = 0; i < bars; ++i) {
    // Heights run from 15 to at most 50 percent of the tile. They depend only on the index, so the
    // pattern is the same at each paint and does not reflect the audio.
    const double h = height() * (0.15 + 0.35 * std::abs(std::sin(i * 0.7)));
    painter.drawRoundedRect(QRectF(width() / 3.0 + i * w + w * 0.2, (height() - h) / 2, w * 0.6, h), 1, 1);
  }
}

}  // namespace velmor::features::preview::detail
