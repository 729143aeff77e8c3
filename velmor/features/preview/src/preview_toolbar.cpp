/*
 * Shows the playing position and offers stepping, play, retry, canvas choice and fullscreen, for
 * either a source or a timeline preview; the source wins when both are configured. Notifications
 * from the controllers and the fullscreen scope all run onClock, which rewrites the read-out and
 * lets three refresh functions compare the present state with what their widgets were built for.
 * Buttons are replaced, not updated, and then placed by relayout. In fullscreen a playback bar
 * covers the same area and the normal row is hidden. User actions go back to the controllers, and
 * failures caught on the way are shown as notifications.
 */
#include "preview_toolbar.hpp"

#include <algorithm>

#include <QtGui/QWheelEvent>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "preview_glyphs.hpp"
#include "preview_surfaces.hpp"
#include "tabular_text.hpp"
#include <velmor/features/preview/preview_error_message.hpp>
#include <velmor/features/preview/preview_fullscreen.hpp>
#include <velmor/features/preview/preview_time.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::preview::detail {

namespace {

using velmor::preview::PreviewController;
using velmor::preview::SourcePreviewController;

constexpr int kIconButton = 24;
constexpr int kGap = 8;
constexpr int kSelectWidth = 84;
constexpr double kSelectHeight = 24;

// The read-out's text: Inter at 11 px, weight 450, line height 16, letter spacing 0.055.
ui::TextStyle readoutStyle(const ui::ThemeData& theme) {
  ui::TextStyle style = theme.textTheme.bodyMedium;
  style.family = "packages/velmor_ui/Inter";
  style.size = 11;
  // The height is a multiple of the font size, so 16 / 11 gives a line of 16 px.
  style.height = 16.0 / 11;
  style.weight = 400;
  style.wght = 450;
  style.letterSpacing = 0.055;
  return style;
}

ui::ButtonStyle compactIconStyle(const ui::ThemeData& theme) {
  ui::ButtonStyle style = ui::AppTheme::iconButtonStyle(theme);
  // Equal fixed, minimum and maximum sizes pin the button to the 24 px square that relayout
  // reserves. With no padding, the 16 px icon keeps 4 px on each side.
  style.fixedSize = style.minimumSize = style.maximumSize = ui::Size{kIconButton, kIconButton};
  style.padding = ui::Insets{};
  style.shrinkWrapTapTarget = true;
  style.shape = ui::Shape{ui::ShapeKind::roundedRectangle, 5, std::nullopt};
  style.iconSize = 16;
  return style;
}

// Scrolls sideways on a wheel turn: the row is wider than the bar only below 240.
class RowScroller final : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;

 protected:
  void wheelEvent(QWheelEvent* event) override {
    QScrollBar* bar = horizontalScrollBar();
    // With nothing to scroll, the event is ignored so that a parent widget can use the wheel turn.
    if (bar->maximum() == 0) return event->ignore();
    const QPoint delta = event->angleDelta();
    // A sideways turn is preferred, and otherwise the vertical one is used. A usual wheel notch of
    // 120 moves the row 30 px, and setValue keeps the result in the bar's range.
    bar->setValue(bar->value() - (delta.x() != 0 ? delta.x() : delta.y()) / 4);
    event->accept();
  }
};

// Both parameters are taken by value, so they live in the coroutine after the caller has returned.
// Only failures raised while awaiting reach `failed`; one thrown while the task is being made
// happens before this call, and the caller has to catch it.
async::Task<void> awaitSeek(async::Task<void> seeking, std::function<void(std::exception_ptr)> failed) {
  try {
    co_await std::move(seeking);
  } catch (...) {
    failed(std::current_exception());
  }
}

// Wraps a shared future in a task, so that awaitSeek can take it and a retry can be detached.
async::Task<void> awaitFuture(async::SharedFuture<> done) { co_await done; }

}  // namespace

// Matches the exact width and height, not the ratio: a canvas of the same shape but another size
// gives -1, as does any other size outside the presets.
int canvasPresetIndex(const execution::ProjectCanvas& canvas) noexcept {
  for (std::size_t i = 0; i < kCanvasPresets.size(); ++i) {
    if (kCanvasPresets[i].width == canvas.width && kCanvasPresets[i].height == canvas.height) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// What the step and play buttons were made for.
struct PreviewToolbar::Controls {
  bool canPlay = false;
  bool hasDuration = false;
  bool playing = false;
  // Defaulted, so a field added here takes part in the comparison by which refreshControls decides
  // whether to rebuild.
  friend bool operator==(const Controls&, const Controls&) = default;
};

// What the right group was made for.
struct PreviewToolbar::Group {
  bool retry = false;
  bool retryEnabled = false;
  bool select = false;
  // The index in kCanvasPresets, or -1 when the canvas is none of them or a source is shown.
  int preset = -1;
  bool fullscreenButton = false;
  bool fullscreenEnabled = false;
  friend bool operator==(const Group&, const Group&) = default;
};

PreviewToolbar::PreviewToolbar(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), scroller_(new RowScroller(this)) {
  setObjectName(QStringLiteral("preview-toolbar"));
  scroller_->setFrameShape(QFrame::NoFrame);
  // The bars are hidden but still hold the scroll range and value, which RowScroller moves.
  scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // relayout sizes the row itself. A resizable widget would be fitted to the viewport by the
  // scroll area instead.
  scroller_->setWidgetResizable(false);
  scroller_->viewport()->setAutoFillBackground(false);
  row_ = new QWidget;
  row_->setObjectName(QStringLiteral("preview-toolbar-row"));
  readout_ = new TabularLabel(readoutStyle, Qt::AlignLeft | Qt::AlignVCenter, row_);
  readout_->setObjectName(QStringLiteral("preview-time"));
  group_ = new QWidget(row_);
  group_->setObjectName(QStringLiteral("preview-toolbar-actions"));
  // The scroll area takes ownership of the row, and with it the read-out, the buttons and the
  // group.
  scroller_->setWidget(row_);
  listen();
  // Comes last because it writes to the read-out and fills the row and group made above. The
  // fullscreen scope is not looked up yet; showEvent does that.
  onClock();
}

PreviewToolbar::~PreviewToolbar() {
  *alive_ = false;
  // The listeners capture a bare `this`, so they must be gone before the toolbar is.
  unlisten();
  if (scope_ != nullptr && scopeListener_ != 0) scope_->changes().removeListener(scopeListener_);
}

void PreviewToolbar::setConfig(Config config) {
  // Must run before config_ is replaced: listening_ holds bare pointers to notifiers that belong
  // to the old controllers.
  unlisten();
  config_ = std::move(config);
  listen();
  // Forgetting both records makes the next refresh rebuild the buttons, even if the new
  // controllers report the same state. The retry button needs this, as its action holds the
  // controller it was built with.
  controls_.reset();
  shownGroup_.reset();
  onClock();
}

QSize PreviewToolbar::sizeHint() const {
  // While the fullscreen bar exists it stands in for the row, so its height is the one asked for.
  if (bar_ != nullptr) return {480, FullscreenPlaybackBar::kHeight};
  return {kMinimumRowWidth, kHeight};
}

// ---- the values, by source ----------------------------------------------------------------------

std::int64_t PreviewToolbar::position() const {
  if (config_.source) return config_.source->positionTick();
  if (config_.timeline) return config_.timeline->positionTick();
  return 0;
}

std::int64_t PreviewToolbar::duration() const {
  if (config_.source) return config_.source->durationTicks();
  if (config_.timeline) return config_.timeline->durationTicks();
  return 0;
}

timeline::RationalTime PreviewToolbar::frameDuration() const {
  if (config_.source) return config_.source->frameDuration();
  if (config_.timeline) return config_.timeline->frameDuration();
  return timeline::RationalTime(1, 30);
}

bool PreviewToolbar::playing() const {
  if (config_.source) return config_.source->playing();
  if (config_.timeline) return config_.timeline->playing();
  return false;
}

bool PreviewToolbar::canPlay() const {
  if (config_.source) return config_.source->canPlay();
  if (config_.timeline) return config_.timeline->canPlay();
  return false;
}

// At least one tick, since frameTicks replaces unusable durations, so a step always has a length
// to move by.
std::int64_t PreviewToolbar::frameLength() const { return frameTicks(frameDuration()); }

// ---- the clock ----------------------------------------------------------------------------------

void PreviewToolbar::listen() {
  const auto add = [this](providers::ChangeNotifier& notifier) {
    listening_.emplace_back(&notifier, notifier.addListener([this] { onClock(); }));
  };
  if (config_.source) {
    add(*config_.source);
  } else if (config_.timeline) {
    // The timeline reports its position through a notifier of its own, so both are followed.
    // Without the second, the read-out would not follow position changes announced only there.
    add(*config_.timeline);
    add(config_.timeline->positionNotifier());
  }
}

void PreviewToolbar::unlisten() {
  for (auto& [notifier, id] : listening_) notifier->removeListener(id);
  listening_.clear();
}

void PreviewToolbar::followScope() {
  PreviewFullscreenScope* scope = PreviewFullscreenScope::of(this);
  // An unchanged scope returns early, so repeated shows do not add a second listener.
  if (scope == scope_) return;
  if (scope_ != nullptr && scopeListener_ != 0) scope_->changes().removeListener(scopeListener_);
  scopeListener_ = 0;
  scope_ = scope;
  if (scope_ != nullptr) scopeListener_ = scope_->changes().addListener([this] { onClock(); });
}

// Safe to call on every position change: the read-out is set each time, but buttons and group are
// rebuilt only when their recorded state differs. Otherwise a button could be replaced between
// press and release during playback.
void PreviewToolbar::onClock() {
  const timeline::RationalTime frame = frameDuration();
  readout_->setParts({{QString::fromStdString(toolbarTime(position(), frame))},
                      {QStringLiteral(" / ") + QString::fromStdString(toolbarTime(duration(), frame)), true}});
  refreshControls();
  refreshGroup();
  refreshBar();
}

void PreviewToolbar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The scope is looked up before the refresh, which reads it for the fullscreen button and the
  // bar. An ancestor may have been placed since construction without this widget being told.
  followScope();
  onClock();
}

void PreviewToolbar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  const QEvent::Type type = event->type();
  if (type == QEvent::LanguageChange || type == QEvent::PaletteChange || type == QEvent::ParentChange) {
    // A new parent can mean another scope, and refreshGroup below depends on it.
    if (type == QEvent::ParentChange) followScope();
    // Forced because texts and colours are not among the compared fields; an unchanged play state
    // would otherwise keep the old tooltips and styles.
    refreshControls(true);
    refreshGroup(true);
  }
}

// ---- the buttons --------------------------------------------------------------------------------

void PreviewToolbar::refreshControls(bool force) {
  const Controls next{canPlay(), duration() > 0, playing()};
  // Called ahead of the test rather than inside it, where short-circuiting could skip it and leave
  // the stamp out of date.
  const bool renewed = controlsStamp_.renew(this);
  if (controls_ && !force && !renewed && *controls_ == next) return;
  controls_ = std::make_unique<Controls>(next);
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  // Without a catalogue the tooltips are empty; the stamp brings a rebuild once one is found.
  const auto text = [texts](QString (l10n::AppLocalizations::*getter)() const) {
    return texts != nullptr ? (texts->*getter)().toStdString() : std::string();
  };
  // The guard turns null when the toolbar is destroyed, so an action that outlives it does
  // nothing.
  const QPointer<PreviewToolbar> self(this);
  const auto make = [&](const char* key, char32_t glyph, std::string tooltip, std::function<void()> action) {
    auto* button = new ui::AppStyledButton(
        buttonConfig(compactIconStyle(theme), glyph, {}, std::move(action), std::move(tooltip), key), row_);
    button->show();
    return button;
  };
  const auto stepping = [self](int direction) {
    return std::function<void()>([self, direction] {
      if (self != nullptr) self->stepFrame(direction);
    });
  };
  // The old buttons may still be handling the press that led here, so they are retired rather than
  // deleted. The three pointers are reassigned before relayout uses them.
  retire(previous_);
  retire(play_);
  retire(next_);
  // Stepping needs a duration as well as a playable preview, while play needs only the latter. An
  // empty action is what disables a button.
  const bool steps = next.canPlay && next.hasDuration;
  previous_ = make("preview-previous-frame", kPreviousFrameGlyph, text(&l10n::AppLocalizations::previewPreviousFrame),
                   steps ? stepping(-1) : nullptr);
  play_ = make("preview-play", next.playing ? kPauseGlyph : kPlayGlyph,
               next.playing ? text(&l10n::AppLocalizations::pause) : text(&l10n::AppLocalizations::play),
               next.canPlay ? std::function<void()>([self] {
                 if (self != nullptr) self->togglePlayback();
               })
                            : nullptr);
  next_ = make("preview-next-frame", kNextFrameGlyph, text(&l10n::AppLocalizations::previewNextFrame),
               steps ? stepping(1) : nullptr);
  relayout();
}

void PreviewToolbar::refreshGroup(bool force) {
  const bool fullscreen = scope_ != nullptr && scope_->fullscreen();
  Group next;
  // Retry belongs to the timeline alone: it appears after a failure or when media is unavailable,
  // and is disabled while the controller is busy.
  if (const auto& controller = config_.timeline; controller && !config_.source) {
    next.retry = controller->failure() != nullptr || controller->hasUnavailableMedia();
    next.retryEnabled = !controller->busy();
    next.preset = canvasPresetIndex(controller->canvas());
  }
  next.select = !config_.source && !fullscreen;
  next.fullscreenButton = scope_ != nullptr;
  const bool sourceShows =
      config_.source && (config_.source->runtimeSession() != nullptr || config_.source->stillImage().has_value());
  const bool timelineShows = !config_.source && config_.timeline && config_.timeline->runtimeSession() != nullptr;
  // The button is shown whenever there is a scope, but works only if the scope has a toggle and
  // there is something to show: a runtime session, or for a source also a still image.
  next.fullscreenEnabled = next.fullscreenButton && scope_->toggle() && (sourceShows || timelineShows);
  // With neither controller, the select shows the preset of a default canvas, if it has one.
  if (!config_.timeline && !config_.source) next.preset = canvasPresetIndex(execution::ProjectCanvas{});
  const bool renewed = groupStamp_.renew(this);
  if (shownGroup_ && !force && !renewed && *shownGroup_ == next) return;
  shownGroup_ = std::make_unique<Group>(next);
  for (QWidget* item : groupItems_) retire(item);
  // Cleared at once, so that relayout does not place items that are on their way out.
  groupItems_.clear();

  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const auto text = [texts](QString (l10n::AppLocalizations::*getter)() const) {
    return texts != nullptr ? (texts->*getter)().toStdString() : std::string();
  };
  const QPointer<PreviewToolbar> self(this);
  if (next.retry) {
    std::function<void()> retrying;
    if (next.retryEnabled) {
      // Captures the controller instead of the toolbar, so the press retries the preview this
      // button was made for.
      retrying = [controller = config_.timeline] {
        if (controller) awaitFuture(async::SharedFuture<>::from(controller->retry())).detach();
      };
    }
    auto* retry = new ui::AppStyledButton(buttonConfig(compactIconStyle(theme), kRetryGlyph, {}, std::move(retrying),
                                                       text(&l10n::AppLocalizations::retryPreview), "preview-retry"),
                                          group_);
    groupItems_.push_back(retry);
  }
  if (next.select) {
    using Select = ui::AppSelect<int>;
    Select::Config select;
    select.value = next.preset;
    for (std::size_t i = 0; i < kCanvasPresets.size(); ++i)
      select.options.emplace_back(static_cast<int>(i), kCanvasPresets[i].label);
    // Without a timeline there is no canvas to change, so the select gets no handler.
    if (config_.timeline) {
      select.onChanged = [self](const int& preset) {
        if (self != nullptr) self->chooseCanvas(preset);
      };
    }
    select.label = text(&l10n::AppLocalizations::canvasRatio);
    select.emptyLabel = text(&l10n::AppLocalizations::noMatchingOptions);
    select.height = kSelectHeight;
    select.textStyle = theme.textTheme.bodyMedium.withSize(11, 16.0 / 11);
    auto* control = new Select(std::move(select), group_);
    control->setObjectName(QStringLiteral("preview-canvas-ratio"));
    groupItems_.push_back(control);
  }
  if (next.fullscreenButton) {
    std::function<void()> toggling;
    if (next.fullscreenEnabled) {
      toggling = [self] {
        // Everything is checked again at the press, because the scope or its toggle may have
        // changed since the button was made.
        if (self != nullptr && self->scope_ != nullptr && self->scope_->toggle()) self->scope_->toggle()();
      };
    }
    auto* full =
        new ui::AppStyledButton(buttonConfig(compactIconStyle(theme), kFullscreenGlyph, {}, std::move(toggling),
                                             text(&l10n::AppLocalizations::previewFullscreen), "preview-fullscreen"),
                                group_);
    groupItems_.push_back(full);
  }
  for (QWidget* item : groupItems_) item->show();
  relayout();
}

void PreviewToolbar::refreshBar() {
  const bool fullscreen = scope_ != nullptr && scope_->fullscreen();
  if (!fullscreen) {
    if (bar_ != nullptr) {
      // Leaving fullscreen: the pointer is cleared before relayout, and the row, kept hidden
      // meanwhile, comes back with its buttons.
      retire(bar_);
      bar_ = nullptr;
      scroller_->show();
      relayout();
    }
    return;
  }
  const QPointer<PreviewToolbar> self(this);
  FullscreenPlaybackBar::Config bar;
  bar.position = position();
  bar.duration = duration();
  bar.frameLength = frameLength();
  bar.playing = playing();
  const bool playable = canPlay();
  // Handlers are left unset when the action is not possible: no toggle if nothing can play, and no
  // seek if the duration is also 0.
  if (playable) {
    bar.onTogglePlayback = [self] {
      if (self != nullptr) self->togglePlayback();
    };
  }
  if (playable && bar.duration > 0) {
    bar.onSeek = [self](std::int64_t tick) {
      if (self != nullptr) self->seek(tick);
    };
  }
  if (scope_->toggle()) bar.onExit = scope_->toggle();
  bar.onScrubStart = [self] {
    if (self != nullptr) self->scrubStart();
  };
  bar.onScrubUpdate = [self](std::int64_t tick) {
    if (self != nullptr) self->scrubUpdate(tick);
  };
  bar.onScrubEnd = [self](std::int64_t tick) {
    if (self != nullptr) self->scrubEnd(tick);
  };
  // The bar is made once on entering fullscreen and afterwards only gets a new configuration, so
  // the widget stays the same while the position advances.
  if (bar_ == nullptr) {
    bar_ = new FullscreenPlaybackBar(std::move(bar), this);
    scroller_->hide();
    bar_->show();
    relayout();
    return;
  }
  bar_->setConfig(std::move(bar));
}

// ---- layout -------------------------------------------------------------------------------------

void PreviewToolbar::resizeEvent(QResizeEvent*) { relayout(); }

void PreviewToolbar::relayout() {
  if (bar_ != nullptr) bar_->setGeometry(rect());
  scroller_->setGeometry(rect());
  // Below the minimum width the row stays wider than the viewport, and that excess is the range
  // RowScroller scrolls through.
  const int rowWidth = std::max(width(), kMinimumRowWidth);
  const int h = std::max(height(), 1);
  row_->resize(rowWidth, h);
  // The read-out and the right group share what the buttons leave, half each.
  const int buttons = 3 * kIconButton + 2 * kGap;
  const int inner = rowWidth - 2 * kPaddingX;
  // The buttons and their gaps take 3 * 24 + 2 * 8 = 88 px. An inner width of 400 leaves 156 on
  // each side.
  const int side = std::max(0, (inner - buttons) / 2);
  const int y = (h - kIconButton) / 2;
  readout_->setGeometry(kPaddingX, 0, side, h);
  int x = kPaddingX + side + kGap;
  for (QWidget* button : {previous_, play_, next_}) {
    if (button == nullptr) continue;
    button->setGeometry(x, y, kIconButton, kIconButton);
    x += kIconButton;
  }
  x += kGap;
  // The group takes what remains rather than `side`, so an odd pixel goes to it: an inner width of
  // 401 gives the read-out 156 and the group 157.
  group_->setGeometry(x, 0, std::max(0, rowWidth - kPaddingX - x), h);
  // The group's content sits at its right end, in order.
  int right = group_->width();
  // Placed from the last item to the first. In a group of 156 px with an 84 px select, fullscreen
  // starts at 132, the select at 48 and, after the gap of 8, retry at 16.
  for (auto it = groupItems_.rbegin(); it != groupItems_.rend(); ++it) {
    QWidget* item = *it;
    const bool select = dynamic_cast<ui::AppSelect<int>*>(item) != nullptr;
    // The select as wide as its text asks (a preset or its label), at least the usual width.
    const int w = select ? std::max(kSelectWidth, item->sizeHint().width()) : kIconButton;
    const int ih = select ? static_cast<int>(kSelectHeight) : kIconButton;
    right -= w;
    item->setGeometry(right, (h - ih) / 2, w, ih);
    // A gap of 8 follows the retry button.
    if (it + 1 != groupItems_.rend() && (*(it + 1))->objectName() == QStringLiteral("preview-retry")) right -= kGap;
  }
}

// ---- actions ------------------------------------------------------------------------------------

void PreviewToolbar::seek(std::int64_t tick) {
  // Clamped here for every caller, so a step before the start or past the end still gives a valid
  // target.
  const std::int64_t target = seekTarget(tick, duration(), frameLength());
  const QPointer<PreviewToolbar> self(this);
  // The seek may finish after the toolbar is gone, so the failure handler goes through the guard.
  auto failed = [self](std::exception_ptr failure) {
    if (self != nullptr) self->showFailure(std::move(failure));
  };
  if (config_.source) {
    awaitSeek(awaitFuture(config_.source->seekInteractive(target)), std::move(failed)).detach();
    return;
  }
  // A timeline seek is a command on a sequence, so it needs a session and an active sequence;
  // without them it does nothing.
  if (!config_.timeline || !config_.session) return;
  const std::optional<timeline::SequenceId>& active = config_.session->activeSequenceId();
  if (!active) return;
  // Catches what is thrown while the command is being built or started, before awaitSeek has a
  // task to watch.
  try {
    awaitSeek(config_.timeline->controlPreview(*active, editor::PreviewAction::seek,
                                               editor::CommandTime(target, kTicksPerSecond)),
              std::move(failed))
        .detach();
  } catch (...) {
    showFailure(std::current_exception());
  }
}

// Moves by one frame length and keeps any offset within the frame; it does not snap to a boundary.
// With frames of 10 ticks, 25 steps to 35.
void PreviewToolbar::stepFrame(int direction) { seek(toolbarStepTarget(position(), frameLength(), direction)); }

void PreviewToolbar::togglePlayback() {
  if (config_.source) {
    (void)config_.source->togglePlayback();
  } else if (config_.timeline) {
    (void)config_.timeline->togglePlayback();
  }
}

// With a session, the view is that of its active sequence, and null if there is none or the lookup
// throws. The timeline's own view is used only without a session. Callers must check for null.
timeline_ui::TimelineViewController* PreviewToolbar::activeView() const {
  if (config_.session) {
    const std::optional<timeline::SequenceId>& active = config_.session->activeSequenceId();
    if (!active) return nullptr;
    try {
      return &config_.session->view(*active);
    } catch (...) {
      return nullptr;
    }
  }
  return config_.timeline ? config_.timeline->view() : nullptr;
}

void PreviewToolbar::scrubStart() {
  if (config_.source) {
    config_.source->beginScrubbing();
  } else if (auto* view = activeView()) {
    view->beginScrubbing();
  }
}

void PreviewToolbar::scrubUpdate(std::int64_t tick) {
  if (config_.source) {
    config_.source->updateScrubbing(tick);
  } else if (auto* view = activeView()) {
    // The view is given a tick from 0 to the duration inclusive, whereas seek stops at the start
    // of the last frame. The source gets the tick as it comes.
    view->seekTo(std::clamp<std::int64_t>(tick, 0, std::max<std::int64_t>(duration(), 0)));
  }
}

void PreviewToolbar::scrubEnd(std::int64_t tick) {
  // The final tick is applied while scrubbing is still on, so the release position counts even if
  // no update came before it.
  scrubUpdate(tick);
  if (config_.source) {
    config_.source->endScrubbing();
  } else if (auto* view = activeView()) {
    view->endScrubbing();
  }
}

void PreviewToolbar::chooseCanvas(int preset) {
  // The range check also turns away -1, the value the select holds when the canvas matches no
  // preset.
  if (!config_.timeline || preset < 0 || preset >= static_cast<int>(kCanvasPresets.size())) return;
  const CanvasPreset& chosen = kCanvasPresets[static_cast<std::size_t>(preset)];
  try {
    config_.timeline->setCanvas(execution::ProjectCanvas{chosen.width, chosen.height});
  } catch (...) {
    showFailure(std::current_exception());
  }
}

void PreviewToolbar::showFailure(std::exception_ptr failure) {
  shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(this);
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  // Both the host and the catalogue are found through the widget tree; if either is absent, the
  // failure is not shown.
  if (host == nullptr || texts == nullptr) return;
  host->show(shared::ErrorNotification{previewErrorMessage(failure, *texts), std::nullopt, true, std::nullopt, {}});
}

}  // namespace velmor::features::preview::detail
