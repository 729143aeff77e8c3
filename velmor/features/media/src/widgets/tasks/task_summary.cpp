/*
 * Draws the compact row of a background task and supplies the pieces its cards share: buttons,
 * labels, progress indicators and the details dialog. A row is driven by its config: `setConfig`
 * drops an equal one, otherwise it stores it, brings the child widgets in line and repaints.
 * Title, subtitle and determinate bar are painted by the row itself, while download progress and
 * the indeterminate bar are children placed over the same layout. The dialog coroutine keeps the
 * session's views retained until the dialog has finished.
 */
#include "task_summary.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <QtCore/QEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "../media_parts.hpp"
#include "../media_texts.hpp"
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/palette.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media::detail {
namespace {

constexpr int kTrailingGap = 8;
constexpr int kTitleLine = 18;
constexpr int kSubtitleLine = 16;
constexpr double kDetailsWidth = 560;

ui::TextStyle titleStyle(const ui::ThemeData& t) {
  return t.textTheme.bodyMedium.withSize(13, 18.0 / 13).withWeight(500, 500);
}
ui::TextStyle subtitleStyle(const ui::ThemeData& t) { return t.textTheme.bodySmall.withSize(12, 16.0 / 12); }

bool sameDownload(const std::optional<ui::ResourceDownloadProgress::Config>& a,
                  const std::optional<ui::ResourceDownloadProgress::Config>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->receivedBytes == b->receivedBytes && a->totalBytes == b->totalBytes && a->status == b->status &&
         a->paused == b->paused && a->bytesPerSecond == b->bytesPerSecond;
}

}  // namespace

// Decides whether `setConfig` does anything at all: a config field left out of this comparison
// would change without the row showing it.
bool operator==(const TaskSummary::Config& a, const TaskSummary::Config& b) {
  return a.title == b.title && a.subtitle == b.subtitle && a.running == b.running && a.progress == b.progress &&
         sameDownload(a.downloadProgress, b.downloadProgress);
}

// Hides at once but leaves the deletion to the event loop, so a widget can be retired from inside
// one of its own handlers. Null is accepted.
void retire(QWidget* widget) {
  if (widget == nullptr) return;
  widget->hide();
  widget->deleteLater();
}

// Rounds down, so 100% appears only once the fraction reaches 1: 0.999 gives 99%. Fractions
// outside the range are clamped, 1.7 giving 100%.
QString percentText(double fraction) {
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  return QString::number(static_cast<int>(std::floor(clamped * 100))) + QLatin1Char('%');
}

// The project name and its separator are left out together when the project has no name.
QString ownerName(const workspace::BackgroundTaskSession& owner) {
  const QString timeline = QString::fromStdString(owner.timelineName);
  if (owner.projectName.empty()) return timeline;
  return QString::fromStdString(owner.projectName) + QStringLiteral(" · ") + timeline;
}

// ---- The row -------------------------------------------------------------------------------------

TaskSummary::TaskSummary(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  syncChildren();
}

TaskSummary::~TaskSummary() = default;

void TaskSummary::setConfig(Config config) {
  if (config == config_) return;
  // Must be worked out before the move below, since `indeterminate()` and the comparisons read the
  // old `config_`. Only a change of shape asks the layout for a new size; a new title or
  // percentage just repaints.
  const bool reshaped = config.downloadProgress.has_value() != config_.downloadProgress.has_value() ||
                        config.running != config_.running || indeterminate() != (config.running && !config.progress);
  config_ = std::move(config);
  ++repaints_;
  syncChildren();
  if (reshaped) updateGeometry();
  update();
}

bool TaskSummary::indeterminate() const noexcept {
  return config_.running && !config_.progress && !config_.downloadProgress;
}

// The percentage is added only while the task runs and its progress is known; a finished task
// shows the bare subtitle even if a progress value is still set.
QString TaskSummary::subtitleLine() const {
  if (config_.running && config_.progress)
    return config_.subtitle + QStringLiteral(" · ") + percentText(*config_.progress);
  return config_.subtitle;
}

// The row takes over the widget by reparenting it and retires the previous one. Passing the
// current widget again changes nothing, and null just removes it.
void TaskSummary::setTrailing(QWidget* trailing) {
  if (trailing == trailing_) return;
  retire(trailing_);
  trailing_ = trailing;
  if (trailing_ != nullptr) {
    trailing_->setParent(this);
    trailing_->show();
  }
  place();
  update();
}

// The download widget is built anew for each changed config, while the indeterminate bar is
// created or deleted only when that state begins or ends, so it survives a change of title.
// `sizeHint` and `place` test these pointers, so they must match `config_` before either runs.
void TaskSummary::syncChildren() {
  if (config_.downloadProgress) {
    delete download_;
    download_ = new ui::ResourceDownloadProgress(*config_.downloadProgress, this);
    download_->setObjectName(QStringLiteral("task-download-progress"));
    // Lets clicks on the progress widget reach the row, which handles the tap.
    download_->setAttribute(Qt::WA_TransparentForMouseEvents);
    download_->show();
  } else if (download_ != nullptr) {
    delete download_;
    download_ = nullptr;
  }
  if (indeterminate() && bar_ == nullptr) {
    bar_ = new IndeterminateProgressBar(this);
    bar_->setObjectName(QStringLiteral("task-indeterminate-progress"));
    bar_->show();
  } else if (!indeterminate() && bar_ != nullptr) {
    delete bar_;
    bar_ = nullptr;
  }
  place();
}

// Adds up the same offsets that `place` and `paintEvent` use, so the three must change together. A
// plain row has an 18 px title, a 2 px gap and a 16 px subtitle between its paddings; a running
// one adds the bar and its gap. A tall trailing widget raises the height so that it keeps the
// padding above and below.
QSize TaskSummary::sizeHint() const {
  int height = kVerticalPadding + kTitleLine + 2;
  if (download_ != nullptr) {
    height += 4 + download_->sizeHint().height();
  } else {
    height += kSubtitleLine;
    if (config_.running) height += kBarGap + kBarHeight;
  }
  height += kVerticalPadding;
  if (trailing_ != nullptr) height = std::max(height, trailing_->sizeHint().height() + 2 * kVerticalPadding);
  return {240, height};
}

// The right edge for text and bars. A trailing widget 60 px wide in a 300 px row leaves 300 − 60 −
// 8 − `kPadding`.
int TaskSummary::textRight() const {
  if (trailing_ == nullptr) return width() - kPadding;
  return width() - kPadding - trailing_->sizeHint().width() - kTrailingGap;
}

void TaskSummary::place() {
  if (trailing_ != nullptr) {
    const QSize hint = trailing_->sizeHint();
    trailing_->setGeometry(width() - kPadding - hint.width(), (height() - hint.height()) / 2, hint.width(),
                           hint.height());
  }
  const int left = kPadding;
  const int right = textRight();
  const int below = kVerticalPadding + kTitleLine + 2;
  // On a row narrower than its paddings and trailing widget, `right` falls below `left`; the width
  // is then held at 0.
  if (download_ != nullptr) {
    download_->setGeometry(left, below + 4, std::max(0, right - left), download_->sizeHint().height());
  }
  if (bar_ != nullptr) {
    bar_->setGeometry(left, below + kSubtitleLine + kBarGap, std::max(0, right - left), kBarHeight);
  }
}

void TaskSummary::resizeEvent(QResizeEvent*) { place(); }

void TaskSummary::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovered_) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.fillPath(shape, ui::toQColor(ui::sidebarColorsOf(t).highlight));
  }
  const int left = kPadding;
  const int textWidth = std::max(0, textRight() - left);
  const QFont title = ui::fontOf(titleStyle(t));
  p.setFont(title);
  p.setPen(ui::toQColor(t.scheme.onSurface));
  const QRect titleRect(left, kVerticalPadding, textWidth, kTitleLine);
  p.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(title).elidedText(config_.title, Qt::ElideRight, textWidth));
  // The download widget occupies the space below the title, so neither subtitle nor bar is painted
  // under it.
  if (download_ != nullptr) return;
  const QFont subtitle = ui::fontOf(subtitleStyle(t));
  p.setFont(subtitle);
  p.setPen(ui::toQColor(mutedColor(t)));
  const int below = kVerticalPadding + kTitleLine + 2;
  p.drawText(QRect(left, below, textWidth, kSubtitleLine), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(subtitle).elidedText(subtitleLine(), Qt::ElideRight, textWidth));
  // Only the determinate bar is painted here; without a progress value the child bar has this same
  // rectangle.
  if (!config_.running || !config_.progress) return;
  const QRectF bar(left, below + kSubtitleLine + kBarGap, textWidth, kBarHeight);
  QColor fill = ui::toQColor(t.progressColor.value_or(t.scheme.primary));
  QColor track = fill;
  track.setAlphaF(0.24F);
  // Antialiasing goes off so the edges of the thin bar stay sharp. The track covers the full width
  // and the fill goes over it: progress 0.25 on 200 px fills 50.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.fillRect(bar, track);
  p.fillRect(QRectF(bar.left(), bar.top(), bar.width() * std::clamp(*config_.progress, 0.0, 1.0), bar.height()), fill);
}

void TaskSummary::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

// Dropping the press as well means a release after the pointer has left is not taken for a tap.
void TaskSummary::leaveEvent(QEvent*) {
  hovered_ = false;
  pressed_ = false;
  update();
}

void TaskSummary::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

// A tap needs a left press on this row and a left release within its bounds. The handler is copied
// and called last because it may destroy the row, and with it `onTap`; no member may be touched
// after the call.
void TaskSummary::mouseReleaseEvent(QMouseEvent* event) {
  const bool tapped = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  if (!tapped || !onTap) return;
  auto tap = onTap;  // may rebuild this row
  tap();
}

void TaskSummary::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) update();
  QWidget::changeEvent(event);
}

// ---- Shared pieces -------------------------------------------------------------------------------

ui::AppStyledButton* cardButton(const QString& label, std::function<void()> onPressed, const std::string& key,
                                QWidget* parent) {
  const ui::ThemeData& t = ui::AppTheme::of(parent);
  ui::AppStyledButton::Config c;
  // The theme's style comes first, as assigning it later would wipe out the compact text style,
  // padding and minimum size set below.
  if (t.textButton) c.style = *t.textButton;
  c.style.textStyle = ui::StateValue<ui::TextStyle>(t.textTheme.bodySmall.withSize(12, 16.0 / 12).withWeight(500, 500));
  c.style.padding = ui::Insets::symmetric(8, 4);
  c.style.minimumSize = ui::Size{0, 26};
  c.text = label.toStdString();
  c.onPressed = std::move(onPressed);
  c.key = key;
  return new ui::AppStyledButton(std::move(c), parent);
}

QLabel* cardLabel(const QString& text, const ui::TextStyle& style, ui::Argb color, QWidget* parent, bool wrap) {
  auto* label = new QLabel(text, parent);
  // Without this QLabel guesses the format, and a name that contains markup would be rendered as
  // rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  label->setFont(ui::fontOf(style));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, ui::toQColor(color));
  label->setPalette(palette);
  return label;
}

namespace {

// Buttons laid out from the end, onto further lines when they do not fit.
class ButtonFlow final : public QWidget {
 public:
  // The buttons become children of the flow, which owns them from here on.
  ButtonFlow(std::vector<QWidget*> buttons, QWidget* parent) : QWidget(parent), buttons_(std::move(buttons)) {
    for (QWidget* b : buttons_) b->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int w) const override { return arrange(w, false); }
  // Asks for enough width to put all buttons on one line. Each button adds a gap, so the surplus
  // one is taken off again; without buttons the size is 0 by 0.
  [[nodiscard]] QSize sizeHint() const override {
    int w = 0;
    for (QWidget* b : buttons_) w += b->sizeHint().width() + kGap;
    return {std::max(0, w - kGap), arrange(std::max(w, 1), false)};
  }

 protected:
  void resizeEvent(QResizeEvent*) override { arrange(width(), true); }

 private:
  static constexpr int kGap = 4;
  // Places the buttons from the last to the first, so the last sits at the right end of the top
  // line, and returns the total height. With `apply` false it only measures. Three 80 by 26
  // buttons in a width of 200: the last starts at 120, the second at 36, and the first no longer
  // fits, so it moves to y = 30 and the height is 56.
  int arrange(int width, bool apply) const {
    int x = width;
    int y = 0;
    int line = 0;
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) {
      const QSize hint = (*it)->sizeHint();
      // The second condition keeps a button wider than the whole row from wrapping off a line that
      // is still empty.
      if (x - hint.width() < 0 && x != width) {
        x = width;
        y += line + kGap;
        line = 0;
      }
      x -= hint.width();
      if (apply) (*it)->setGeometry(x, y, hint.width(), hint.height());
      x -= kGap;
      line = std::max(line, hint.height());
    }
    return y + line;
  }
  std::vector<QWidget*> buttons_;
};

}  // namespace

QWidget* buttonRow(const std::vector<QWidget*>& buttons, QWidget* parent) { return new ButtonFlow(buttons, parent); }

// Whether the bar is determinate is settled here: `indeterminate_` is null exactly when `value_`
// is set, which `paintEvent` relies on when it dereferences the value.
CardProgressBar::CardProgressBar(std::optional<double> value, QWidget* parent) : QWidget(parent), value_(value) {
  setFixedHeight(3);
  if (!value_) {
    indeterminate_ = new IndeterminateProgressBar(this);
    indeterminate_->setObjectName(QStringLiteral("task-indeterminate-progress"));
  }
}

void CardProgressBar::paintEvent(QPaintEvent*) {
  if (indeterminate_ != nullptr) {
    indeterminate_->setGeometry(rect());
    return;
  }
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  QColor fill = ui::toQColor(t.progressColor.value_or(t.scheme.primary));
  QColor track = fill;
  track.setAlphaF(0.24F);
  p.fillRect(rect(), track);
  p.fillRect(QRectF(0, 0, width() * std::clamp(*value_, 0.0, 1.0), height()), fill);
}

CircularProgressIndicator::CircularProgressIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("circular-progress"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(kSize, kSize);
}

// The ticker's callback captures `this`, so it has to be removed before the object goes.
CircularProgressIndicator::~CircularProgressIndicator() { stop(); }

// Follows the frame clock only while visible. A `ticker_` of 0 means not registered, so a repeated
// show event does not add a second ticker.
void CircularProgressIndicator::showEvent(QShowEvent*) {
  if (ticker_ != 0) return;
  try {
    clock_ = &ui::FrameClock::of(this);
  } catch (const std::logic_error&) {
    return;  // no frames to follow: the arc stays where it is
  }
  ticker_ = clock_->addTicker([this](std::chrono::steady_clock::time_point now) {
    if (!start_) start_ = now;
    constexpr double kTurn = 1.2;  // seconds
    // The phase within the current turn, from 0 up to but not including 1: 1.5 s leaves 0.3 s,
    // which is 0.25. `start_` is kept across hiding, so the phase is still counted from the first
    // tick.
    turn_ = std::fmod(std::chrono::duration<double>(now - *start_).count(), kTurn) / kTurn;
    update();
  });
}

void CircularProgressIndicator::hideEvent(QHideEvent*) { stop(); }

void CircularProgressIndicator::stop() noexcept {
  if (ticker_ == 0) return;
  clock_->removeTicker(ticker_);
  ticker_ = 0;
}

void CircularProgressIndicator::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor color = ui::toQColor(t.progressColor.value_or(t.scheme.primary));
  QPen pen(color, 3, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  // The inset leaves room for the 3 px pen, which reaches 1.5 px outside the path and would be
  // clipped at the edge.
  const QRectF box = QRectF(rect()).adjusted(3, 3, -3, -3);
  // A quarter-turn-and-a-half arc; Qt counts sixteenths of a degree, anticlockwise.
  p.drawArc(box, static_cast<int>(-turn_ * 360 * 16) + 90 * 16, -135 * 16);
}

// ---- The details dialog --------------------------------------------------------------------------

async::Task<void> showTaskDetails(QWidget* context, std::function<QWidget*(QWidget* parent)> builder,
                                  std::shared_ptr<workspace::EditorTimelineSession> session) {
  std::function<void()> release;
  if (session != nullptr) release = session->retainViews();
  const QString closeLabel = textsOf(context).closeAction();
  const QString title = textsOf(context).backgroundTaskDetails();
  std::exception_ptr failure;
  try {
    // Captures by reference: the title, label and `builder` it uses live in the coroutine frame,
    // which lasts through the await below.
    const std::function<QWidget*(ui::AppDialogRoute<bool>&)> build = [&](ui::AppDialogRoute<bool>& route) -> QWidget* {
      ui::AppDialog::Config config;
      config.title = title.toStdString();
      config.width = kDetailsWidth;
      config.content = builder;
      ui::AppDialogAction close;
      close.label = closeLabel.toStdString();
      close.onPressed = [&route] { route.close(true); };
      close.key = "task-details-close";
      config.actions.push_back(std::move(close));
      auto* dialog = new ui::AppDialog(std::move(config), route.host());
      dialog->setObjectName(QStringLiteral("task-details-dialog"));
      return dialog;
    };
    auto showing = ui::showAppDialog<bool>(context, build);
    (void)co_await std::move(showing);
  } catch (...) {
    // Holding the exception lets `release` run on the failing path too, before the error goes on
    // to the caller.
    failure = std::current_exception();
  }
  if (release) release();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmor::features::media::detail
