/*
 * Shows playback controls for the full-screen preview: a row of five buttons above a row with the
 * elapsed time, a progress slider and the remaining time. A new Config or a slider drag passes
 * through refresh, which updates the labels and the slider and has the buttons made again if their
 * state changed. While a drag runs, dragValue_ takes the place of the configured position
 * everywhere in the bar. User actions leave through the callbacks in the Config; the bar does not
 * move the configured position itself.
 */
#include <algorithm>
#include <cmath>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

#include "preview_glyphs.hpp"
#include "preview_surfaces.hpp"
#include "tabular_text.hpp"
#include <velmor/features/preview/preview_fullscreen.hpp>
#include <velmor/features/preview/preview_time.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::preview {

namespace {

constexpr int kButton = 36;
// The labels and the slider start below this row, at kPaddingTop + kFirstRow = 40.
constexpr int kFirstRow = 36;
constexpr int kLabelWidth = 62;
constexpr int kPaddingX = 12;
constexpr int kPaddingTop = 4;
constexpr int kPaddingBottom = 8;

// Rounds halves away from zero, so 2.5 becomes 3; NaN and the infinities become 0, as llround has
// no defined result for them.
std::int64_t roundTick(double value) noexcept {
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int64_t>(std::llround(value));
}

ui::ButtonStyle barButtonStyle(const ui::ThemeData& theme, double iconSize) {
  const ui::Argb on = theme.scheme.onSurface;
  ui::ButtonStyle style = ui::AppTheme::iconButtonStyle(theme);
  // All three sizes are set alike, so that the button's size matches the 36 by 36 cells that
  // relayout hands out.
  style.fixedSize = style.minimumSize = style.maximumSize = ui::Size{kButton, kButton};
  style.padding = ui::Insets{};
  style.iconSize = iconSize;
  style.standardDensity = false;
  style.foreground =
      ui::StateValue<ui::Argb>{{ui::whenAll(ui::State::disabled), ui::atAlpha(on, 0.38)}, {ui::otherwise, on}};
  return style;
}

QString timeText(std::int64_t ticks) { return QString::fromStdString(detail::fullscreenTime(ticks)); }

}  // namespace

// What the buttons were built for: they are made again only when it changes.
struct FullscreenPlaybackBar::Shown {
  bool enabled = false;
  bool canStepBack = false;
  bool canStepForward = false;
  bool playing = false;
  bool canToggle = false;
  bool canExit = false;
  // The defaulted comparison takes in a newly added field by itself, so such a field also triggers
  // a rebuild.
  friend bool operator==(const Shown&, const Shown&) = default;
};

// The progress slider: a value in ticks as a real, 0 … the duration (1 while the duration is
// below 1), on a 4-high track with a round thumb.
class FullscreenPlaybackBar::Progress final : public QWidget {
 public:
  static constexpr double kPadding = 8;
  static constexpr double kTrack = 4;
  static constexpr double kThumb = 5;
  static constexpr double kHalo = 10;

  explicit Progress(FullscreenPlaybackBar& bar) : QWidget(&bar), bar_(bar) {
    setObjectName(QStringLiteral("fullscreen-progress"));
  }
  [[nodiscard]] double maximum() const noexcept {
    return bar_.config_.duration < 1 ? 1.0 : static_cast<double>(bar_.config_.duration);
  }
  // Maps a pixel to ticks. At width 216 the span is 200, so x = 58 gives 50 / 200 = 0.25, or 250
  // ticks of 1000. A pointer beyond either end is held to 0 or the maximum, and the span is at
  // least 1 because it is the divisor.
  [[nodiscard]] double valueAt(double x) const noexcept {
    const double span = std::max(1.0, width() - 2 * kPadding);
    return std::clamp((x - kPadding) / span, 0.0, 1.0) * maximum();
  }
  // The inverse of valueAt: 250 of 1000 ticks at width 216 gives 8 + 0.25 * 200 = 58. Here the
  // span may be 0, since it only multiplies; maximum() is at least 1, so the division holds.
  [[nodiscard]] double xOf(double value) const noexcept {
    const double span = std::max(0.0, width() - 2 * kPadding);
    return kPadding + std::clamp(value / maximum(), 0.0, 1.0) * span;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ui::ColorScheme& scheme = ui::AppTheme::of(this).scheme;
    const double y = height() / 2.0;
    const double thumb = xOf(static_cast<double>(bar_.shownPosition()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(ui::toQColor(scheme.surfaceContainerHighestOr()));
    painter.drawRoundedRect(QRectF(kPadding, y - kTrack / 2, std::max(0.0, width() - 2 * kPadding), kTrack), 2, 2);
    painter.setBrush(ui::toQColor(scheme.outline));
    // The passed part is painted over the full track and ends at the thumb's centre, where the
    // thumb drawn last covers its edge.
    painter.drawRoundedRect(QRectF(kPadding, y - kTrack / 2, std::max(0.0, thumb - kPadding), kTrack), 2, 2);
    if (pressed_) {
      painter.setBrush(ui::toQColor(ui::atAlpha(scheme.onSurface, 0.12)));
      painter.drawEllipse(QPointF(thumb, y), kHalo, kHalo);
    }
    painter.setBrush(ui::toQColor(scheme.onSurface));
    painter.drawEllipse(QPointF(thumb, y), kThumb, kThumb);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // An ignored press goes on to the parent widget. An accepted one moves the thumb to the
    // pointer at once, wherever on the slider it lands.
    if (event->button() != Qt::LeftButton || !bar_.enabled()) return event->ignore();
    pressed_ = true;
    bar_.dragStarted(valueAt(event->position().x()));
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!pressed_) return event->ignore();
    bar_.dragMoved(valueAt(event->position().x()));
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Releasing another button during a drag does not end it.
    if (!pressed_ || event->button() != Qt::LeftButton) return event->ignore();
    pressed_ = false;
    bar_.dragEnded(valueAt(event->position().x()));
  }

 private:
  FullscreenPlaybackBar& bar_;
  bool pressed_ = false;
};

class FullscreenPlaybackBar::TimeLabel final : public detail::TabularLabel {
 public:
  TimeLabel(const char* key, QWidget* parent)
      : detail::TabularLabel([](const ui::ThemeData& t) { return t.textTheme.bodyMedium; }, Qt::AlignHCenter, parent) {
    setObjectName(QString::fromLatin1(key));
  }
};

FullscreenPlaybackBar::FullscreenPlaybackBar(Config config, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      positionLabel_(new TimeLabel("fullscreen-position", this)),
      remainingLabel_(new TimeLabel("fullscreen-remaining", this)),
      progress_(new Progress(*this)),
      shown_(std::make_unique<Shown>()) {
  setObjectName(QStringLiteral("fullscreen-playback-bar"));
  // Runs last because it writes to the labels, the slider and *shown_. No button exists yet, so
  // this first call makes them.
  refresh();
}

FullscreenPlaybackBar::~FullscreenPlaybackBar() {
  // Without a drag in progress there is nothing to close.
  if (!dragValue_ || !config_.onScrubEnd) return;
  // No scrub stays open: it ends right after the work that removed the bar.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [end = config_.onScrubEnd, tick = roundTick(*dragValue_)] { end(tick); },
      Qt::QueuedConnection);
}

QSize FullscreenPlaybackBar::sizeHint() const { return {480, kHeight}; }

// Held to 0 … duration: position 1200 with duration 1000 shows 1000. A negative duration counts as
// 0, which also keeps clamp's upper bound from falling below its lower one.
std::int64_t FullscreenPlaybackBar::shownPosition() const noexcept {
  const std::int64_t position = dragValue_ ? roundTick(*dragValue_) : config_.position;
  return std::clamp<std::int64_t>(position, 0, std::max<std::int64_t>(config_.duration, 0));
}

void FullscreenPlaybackBar::setConfig(Config config) {
  // A Config that arrives during a drag does not move the thumb, because dragValue_ is left as it
  // is.
  config_ = std::move(config);
  refresh();
}

void FullscreenPlaybackBar::dragStarted(double value) {
  dragValue_ = value;
  refresh();
  // In the three drag methods the callback comes last, after the bar's own state and display are
  // settled. The start carries no tick: a press without a move reports its position only when the
  // drag ends.
  if (config_.onScrubStart) config_.onScrubStart();
}

void FullscreenPlaybackBar::dragMoved(double value) {
  dragValue_ = value;
  refresh();
  if (config_.onScrubUpdate) config_.onScrubUpdate(roundTick(value));
}

void FullscreenPlaybackBar::dragEnded(double value) {
  // Cleared first, so the bar shows config_.position again until a new Config comes, and the
  // destructor does not send a second end if the bar is removed later.
  dragValue_.reset();
  refresh();
  if (config_.onScrubEnd) config_.onScrubEnd(roundTick(value));
}

void FullscreenPlaybackBar::step(int direction) {
  if (!config_.onSeek) return;
  // Steps from the position on display, which is the dragged one during a drag.
  config_.onSeek(detail::frameBoundaryStep(shownPosition(), config_.frameLength, config_.duration, direction));
}

void FullscreenPlaybackBar::refresh() {
  const std::int64_t shown = shownPosition();
  positionLabel_->setParts({{timeText(shown)}});
  // shown lies within 0 … duration, so the difference is not negative: duration 1000 with 250
  // shown leaves 750.
  remainingLabel_->setParts({{QStringLiteral("-") + timeText(std::max<std::int64_t>(config_.duration, 0) - shown)}});
  progress_->update();
  rebuildButtons();
}

void FullscreenPlaybackBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The buttons take their texts and colours when they are made.
  const QEvent::Type type = event->type();
  if (type == QEvent::LanguageChange || type == QEvent::ParentChange || type == QEvent::PaletteChange) {
    // The state in Shown may be unchanged here, so stale_ is what gets rebuildButtons past its
    // early return.
    stale_ = true;
    rebuildButtons();
  }
}

// Made away from the window, the buttons are made again on the first show within it.
void FullscreenPlaybackBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Compares which texts and theme objects were used, by address, not their contents.
  if (madeTexts_ != l10n::LocalizedContext::of(this) || madeTheme_ != &ui::AppTheme::of(this)) {
    stale_ = true;
    rebuildButtons();
  }
}

// Makes all five buttons anew or none. Position updates during playback mostly end at the early
// return: going from tick 250 to 300 of 1000 leaves every flag as it was, while reaching 1000
// turns canStepForward off.
void FullscreenPlaybackBar::rebuildButtons() {
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const std::int64_t position = shownPosition();
  // The values follow the order of the fields in Shown. Toggling and exiting depend only on their
  // callbacks being set, not on enabled().
  Shown next{enabled(),
             enabled() && position > 0,
             enabled() && position < config_.duration,
             config_.playing,
             static_cast<bool>(config_.onTogglePlayback),
             static_cast<bool>(config_.onExit)};
  if (startButton_ != nullptr && !stale_ && next == *shown_) return;
  stale_ = false;
  *shown_ = next;
  madeTexts_ = texts;
  madeTheme_ = &theme;
  // Old buttons are hidden and deleted later rather than at once, as a rebuild can be set off from
  // a button's own action.
  for (QWidget* old : {startButton_, previousButton_, playButton_, nextButton_, exitButton_}) detail::retire(old);
  const auto text = [texts](QString (l10n::AppLocalizations::*getter)() const) {
    return texts != nullptr ? (texts->*getter)().toStdString() : std::string();
  };
  const auto make = [this, &theme](const char* key, char32_t glyph, double icon, std::string tooltip,
                                   std::function<void()> action) -> QWidget* {
    auto* button = new ui::AppStyledButton(
        detail::buttonConfig(barButtonStyle(theme, icon), glyph, {}, std::move(action), std::move(tooltip), key), this);
    // A child made after its parent became visible stays hidden until it is shown.
    button->show();
    return button;
  };
  // The seek and step actions hold a guarded pointer and read config_ when clicked, so a new
  // onSeek or frame length counts without a rebuild.
  const QPointer<FullscreenPlaybackBar> self(this);
  startButton_ =
      make("fullscreen-go-to-start", detail::kGoToStartGlyph, 20, text(&l10n::AppLocalizations::previewGoToStart),
           next.enabled ? std::function<void()>([self] {
             if (self != nullptr && self->config_.onSeek) self->config_.onSeek(0);
           })
                        : nullptr);
  previousButton_ = make("fullscreen-previous-frame", detail::kPreviousFrameGlyph, 20,
                         text(&l10n::AppLocalizations::previewPreviousFrame),
                         next.canStepBack ? std::function<void()>([self] {
                           if (self != nullptr) self->step(-1);
                         })
                                          : nullptr);
  // Glyph and tooltip name what a click will do, so they show pause while playing.
  playButton_ = make("fullscreen-play", next.playing ? detail::kPauseGlyph : detail::kPlayGlyph, 32,
                     next.playing ? text(&l10n::AppLocalizations::pause) : text(&l10n::AppLocalizations::play),
                     next.canToggle ? config_.onTogglePlayback : nullptr);
  nextButton_ =
      make("fullscreen-next-frame", detail::kNextFrameGlyph, 20, text(&l10n::AppLocalizations::previewNextFrame),
           next.canStepForward ? std::function<void()>([self] {
             if (self != nullptr) self->step(1);
           })
                               : nullptr);
  exitButton_ = make("preview-fullscreen", detail::kExitFullscreenGlyph, 20,
                     text(&l10n::AppLocalizations::exitPreviewFullscreen), next.canExit ? config_.onExit : nullptr);
  // New buttons have no place yet, and the bar gets no resize event for them.
  relayout();
}

void FullscreenPlaybackBar::resizeEvent(QResizeEvent*) { relayout(); }

// At width 480, inner is 456 and the centre 240: start sits at 12, previous at 186, play at 222,
// next at 258 and exit at 432. Below them the slider runs from 74 to 406, exactly between the two
// labels.
void FullscreenPlaybackBar::relayout() {
  const int inner = std::max(0, width() - 2 * kPaddingX);
  const int top = kPaddingTop;
  // The five buttons are made together, so the first one stands for them all.
  if (startButton_ != nullptr) {
    startButton_->setGeometry(kPaddingX, top, kButton, kButton);
    exitButton_->setGeometry(kPaddingX + inner - kButton, top, kButton, kButton);
    const int centre = kPaddingX + inner / 2;
    previousButton_->setGeometry(centre - kButton / 2 - kButton, top, kButton, kButton);
    playButton_->setGeometry(centre - kButton / 2, top, kButton, kButton);
    nextButton_->setGeometry(centre + kButton / 2, top, kButton, kButton);
  }
  const int rowTop = top + kFirstRow;
  const int rowHeight = std::max(0, height() - rowTop - kPaddingBottom);
  positionLabel_->setGeometry(kPaddingX, rowTop, kLabelWidth, rowHeight);
  remainingLabel_->setGeometry(kPaddingX + inner - kLabelWidth, rowTop, kLabelWidth, rowHeight);
  progress_->setGeometry(kPaddingX + kLabelWidth, rowTop, std::max(0, inner - 2 * kLabelWidth), rowHeight);
}

}  // namespace velmor::features::preview
