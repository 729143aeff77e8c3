/*
 * Implements a set of Qt widgets for value entry and feedback, plus the scroll controller behind a
 * fading scroll edge. The input widgets keep the drawing state themselves and report through
 * callbacks in their Config. The slider moves its own thumb at once, while the switch waits for
 * its owner to pass a new Config back. Timed work goes through the executor found by ThemeScope,
 * with a jump or a Qt timer where there is none. The scroll fade listens to a ScrollController,
 * turns bar positions into two edge strengths and masks its child with a gradient built from them.
 */
#include <velmor_ui/value_controls.hpp>

#include <algorithm>
#include <cmath>

#include <QtCore/QMetaObject>
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>

#include "widgets/qt_color.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui {
namespace {

using detail::qc;

// Runs `job` after the current task: on the kit's executor when there is one, else as a queued call.
void afterCurrentTask(async::Executor* executor, std::function<void()> job) {
  // A closed executor counts as none, so the job still runs through the event loop. The context
  // object there is qApp and not the calling widget, so the job survives the widget that asked for
  // it.
  if (executor != nullptr && !executor->isClosed()) {
    executor->post([job = std::move(job)] { job(); });
    return;
  }
  QMetaObject::invokeMethod(qApp, std::move(job), Qt::QueuedConnection);
}

}  // namespace

// --- slider ------------------------------------------------------------------------------------

AppSlider::AppSlider(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  shown_ = std::clamp(config_.value, 0.0, 1.0);
  // The press and move handlers call onChanged without testing it. They rely on a slider built
  // without that callback being disabled here.
  setEnabled(static_cast<bool>(config_.onChanged));
  setFocusPolicy(Qt::StrongFocus);
  if (config_.semanticFormatter) setAccessibleDescription(QString::fromStdString(config_.semanticFormatter(shown_)));
  const ThemeData& t = AppTheme::of(parent);
  const int h = AppTheme::isCompactInspector(t) ? 24 : AppTheme::isDesktop(t) ? 36 : 24;
  setFixedHeight(h);
}

QSize AppSlider::sizeHint() const { return {160, height()}; }

// The 12 pixel margin at each end leaves room for the pressed halo of radius 12 when the thumb is
// at an extreme. A width of 160 gives a track from 12 to 148, and a widget narrower than 24 gets a
// track of width 0.
QRectF AppSlider::trackRect() const { return QRectF(12, (height() - 4) / 2.0, std::max(0, width() - 24), 4); }

// Inverse of the thumb placement in paintEvent, mirrored for right-to-left. With a width of 160, x
// = 80 gives (80 - 12) / 136 = 0.5, and x = 5 falls before the track and is clamped to 0. An empty
// track returns 0 before the division.
double AppSlider::valueAt(double x) const noexcept {
  const QRectF track = trackRect();
  if (track.width() <= 0) return 0;
  double v = (x - track.left()) / track.width();
  if (layoutDirection() == Qt::RightToLeft) v = 1 - v;
  return std::clamp(v, 0.0, 1.0);
}

void AppSlider::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  const ColorScheme& c = t.scheme;
  const bool on = isEnabled();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = trackRect();
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const double at = track.left() + track.width() * (rtl ? 1 - shown_ : shown_);
  const Argb active = on ? c.primary : atAlpha(c.onSurface, 0.24);
  const Argb inactive = on ? c.secondaryContainer : c.outlineVariant;
  QPainterPath whole;
  whole.addRoundedRect(track, 2, 2);
  p.fillPath(whole, qc(inactive));
  const QRectF filled =
      rtl ? QRectF(at, track.top(), track.right() - at, 4) : QRectF(track.left(), track.top(), at - track.left(), 4);
  // The active part is the same rounded path under a clip, so its outer end follows the track's
  // rounding while the edge under the thumb stays straight.
  p.save();
  p.setClipRect(filled);
  p.fillPath(whole, qc(active));
  p.restore();
  const QPointF centre(at, height() / 2.0);
  if (pressed_) {
    p.setBrush(qc(atAlpha(c.primary, 0.14)));
    p.setPen(Qt::NoPen);
    p.drawEllipse(centre, 12, 12);
  }
  // Elevation 1: a faint shadow under the thumb.
  p.setPen(Qt::NoPen);
  p.setBrush(qc(atAlpha(c.shadow, 0.2)));
  p.drawEllipse(centre + QPointF(0, 1), 6, 6);
  p.setBrush(qc(on ? c.onPrimary : atAlpha(c.onSurface, 0.38)));
  p.drawEllipse(centre, 6, 6);
}

void AppSlider::mousePressEvent(QMouseEvent* event) {
  // A press moves the thumb straight to the pointer. The owner hears onChangeStart and then
  // onChanged with the same value, so a plain click also delivers a change.
  if (!isEnabled() || event->button() != Qt::LeftButton) return;
  pressed_ = true;
  shown_ = valueAt(event->position().x());
  if (config_.onChangeStart) config_.onChangeStart(shown_);
  config_.onChanged(shown_);
  update();
}

void AppSlider::mouseMoveEvent(QMouseEvent* event) {
  // Only a left press on an enabled slider sets pressed_, so this test also stands in for the
  // enabled check.
  if (!pressed_) return;
  shown_ = valueAt(event->position().x());
  config_.onChanged(shown_);
  update();
}

void AppSlider::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressed_ || event->button() != Qt::LeftButton) return;
  pressed_ = false;
  // The end is reported with the last value sent through onChanged. The release position itself is
  // not read.
  if (config_.onChangeEnd) config_.onChangeEnd(shown_);
  update();
}

// --- switch ------------------------------------------------------------------------------------

namespace {

// The transparent standard switch over the drawing: taps, keys and accessibility.
class SwitchControl final : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  // AppSwitch does the drawing, so the check box paints nothing and serves for input alone.
  void paintEvent(QPaintEvent*) override {}
  // QCheckBox would accept clicks only where the style places its indicator and text, which need
  // not match the drawn track. Here the entire rectangle counts.
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace

AppSwitch::AppSwitch(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  position_ = config_.value ? 1 : 0;
  control_ = new SwitchControl(this);
  control_->setFocusPolicy(Qt::TabFocus);
  control_->installEventFilter(this);
  connect(control_, &QCheckBox::clicked, this, [this](bool) {
    // A QCheckBox flips itself before it emits clicked. Putting the old state back keeps the
    // control equal to config_.value until setConfig brings the owner's decision, so an owner that
    // ignores the request leaves the switch unchanged.
    control_->setChecked(config_.value);  // the owner answers with a new value
    if (config_.onChanged) config_.onChanged(!config_.value);
  });
  // The stored config is compared with itself, so nothing counts as moved and no animation starts.
  // position_ was set directly above for the same reason.
  setConfig(config_);
  const ThemeData& t = AppTheme::of(parent);
  setFixedSize(38, AppTheme::isCompactInspector(t) ? 24 : 36);
}

// The pending timer's callback captures this, so it must be cancelled before the widget goes.
AppSwitch::~AppSwitch() { stopAnimation(); }

QSize AppSwitch::sizeHint() const { return size(); }

void AppSwitch::stopAnimation() noexcept {
  if (timer_ != 0 && executor_ != nullptr) executor_->cancelTimer(timer_);
  timer_ = 0;
}

void AppSwitch::setConfig(Config config) {
  const bool moved = config.value != config_.value;
  config_ = std::move(config);
  control_->setEnabled(static_cast<bool>(config_.onChanged));
  control_->setChecked(config_.value);
  control_->setAccessibleName(QString::fromStdString(config_.semanticLabel));
  // The animation starts from wherever the thumb is now. A switch turned off again at position 0.4
  // runs from 0.4 back to 0 without a jump.
  if (moved) {
    // This must come before executor_ is looked up again, because the timer id belongs to the
    // executor that issued it.
    stopAnimation();
    executor_ = ThemeScope::executorOf(this);
    from_ = position_;
    if (executor_ == nullptr) {
      position_ = config_.value ? 1 : 0;
    } else {
      start_ = executor_->now();
      timer_ = executor_->scheduleAfter(std::chrono::milliseconds(16), [this] { step(); });
    }
  }
  update();
}

// Advances by elapsed time and not by counting ticks, so a late tick makes a larger step and the
// total duration holds. Halfway through kAnimation, a move from 0.4 to 0 stands at 0.2. The timer
// that called has already fired, so its id is cleared first, and a new one is scheduled until t
// reaches 1.
void AppSwitch::step() {
  timer_ = 0;
  const double t = std::min(
      1.0, std::chrono::duration<double>(executor_->now() - start_) / std::chrono::duration<double>(kAnimation));
  const double target = config_.value ? 1 : 0;
  position_ = from_ + (target - from_) * t;
  update();
  if (t < 1.0) timer_ = executor_->scheduleAfter(std::chrono::milliseconds(16), [this] { step(); });
}

// Centres the 32 by 20 track in the widget. At 38 by 36 it starts at (3, 8), and in the compact
// height of 24 at (3, 2).
QRect AppSwitch::trackRect() const { return QRect((width() - 32) / 2, (height() - 20) / 2, 32, 20); }

// The input control covers just the drawn track, so the margin around it does not toggle the
// switch.
void AppSwitch::resizeEvent(QResizeEvent*) { control_->setGeometry(trackRect()); }

bool AppSwitch::eventFilter(QObject* watched, QEvent* event) {
  if (watched == control_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    focused_ = event->type() == QEvent::FocusIn;
    update();
  }
  // The focus events are only observed for the ring. Returning false lets the check box handle
  // them as usual.
  return false;
}

void AppSwitch::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool disabled = !config_.onChanged;
  if (disabled) p.setOpacity(0.5);
  States s;
  if (config_.value) s = s | State::selected;
  if (disabled) s = s | State::disabled;
  if (focused_) s = s | State::focused;
  const QRectF track = QRectF(trackRect());
  if (focused_) {
    p.setPen(QPen(qc(atAlpha(t.scheme.outline, 0.5)), 3));
    p.setBrush(Qt::NoBrush);
    // A pen of width 3 centred 1.5 outside the track has its inner edge exactly on the track's
    // border.
    const QRectF ring = track.adjusted(-1.5, -1.5, 1.5, 1.5);
    p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
  }
  // The track colour follows the thumb while it moves.
  const Argb off = AppTheme::switchTrackColor(t, disabled ? States(State::disabled) : States());
  const Argb on = AppTheme::switchTrackColor(t, disabled ? State::selected | State::disabled : States(State::selected));
  p.setPen(Qt::NoPen);
  p.setBrush(qc(lerpColor(off, on, position_)));
  p.drawRoundedRect(track, 10, 10);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // The thumb is 16 wide with a gap of 2 on either side, which leaves 32 - 4 - 16 = 12 to travel.
  // Its left edge is at 2 when off and 14 when on, and right-to-left layout swaps the two.
  const double travel = track.width() - 4 - 16;
  const double along = rtl ? 1 - position_ : position_;
  const Argb thumbOff = AppTheme::switchThumbColor(t, disabled ? States(State::disabled) : States());
  const Argb thumbOn =
      AppTheme::switchThumbColor(t, disabled ? State::selected | State::disabled : States(State::selected));
  p.setBrush(qc(lerpColor(thumbOff, thumbOn, position_)));
  p.drawEllipse(QRectF(track.left() + 2 + travel * along, track.top() + 2, 16, 16));
}

// --- scrub label ---------------------------------------------------------------------------------

AppScrubLabel::AppScrubLabel(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  // The focus comes with a scrub that starts, not with the press: pressing the label of a field
  // being typed in leaves the field its focus until the drag begins.
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(QString::fromStdString(config_.label));
  setCursor(config_.enabled ? Qt::SizeHorCursor : Qt::ArrowCursor);
}

AppScrubLabel::~AppScrubLabel() {
  // The callback is copied into a later task, so it does not run while the label is being
  // destroyed and does not depend on the label afterwards.
  if (scrubbing_ && config_.onScrubCancel) afterCurrentTask(ThemeScope::executorOf(this), config_.onScrubCancel);
}

void AppScrubLabel::setConfig(Config config) {
  const bool wasScrubbing = scrubbing_;
  config_ = std::move(config);
  setCursor(config_.enabled ? Qt::SizeHorCursor : Qt::ArrowCursor);
  setAccessibleName(QString::fromStdString(config_.label));
  // Disabling the label during a scrub ends the scrub. refused_ silences the rest of the drag
  // until the next press or release, and the cancel is deferred so that the owner is not called
  // back from inside its own setConfig call.
  if (wasScrubbing && !config_.enabled) {
    scrubbing_ = false;
    origin_.reset();
    refused_ = true;
    deferCancel();
  }
  // The qualified name asks QWidget for a repaint. This class's update(QPointF) is the scrub
  // report and does something else.
  QWidget::update();
}

void AppScrubLabel::deferCancel() {
  if (config_.onScrubCancel) afterCurrentTask(ThemeScope::executorOf(this), config_.onScrubCancel);
}

QSize AppScrubLabel::sizeHint() const {
  const ThemeData& t = AppTheme::of(this);
  const Insets& pad = config_.padding;
  QSize content;
  if (config_.icon) {
    content = QSize(14, 14);
  } else {
    const QFontMetrics fm(fontOf(config_.style.value_or(AppTheme::propertyLabelStyle(t))));
    content = QSize(fm.horizontalAdvance(QString::fromStdString(config_.label)), fm.height());
  }
  // Odd turns swap width and height before the padding is added, so the padding stays tied to the
  // unturned sides. Text of 40 by 14 turned once takes 14 by 40 plus padding.
  if (config_.quarterTurns % 2 != 0) content.transpose();
  return content + QSize(static_cast<int>(pad.left + pad.right), static_cast<int>(pad.top + pad.bottom));
}

void AppScrubLabel::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  const TextStyle style = config_.style.value_or(AppTheme::propertyLabelStyle(t));
  QPainter p(this);
  p.setPen(qc(style.color.value_or(t.scheme.onSurfaceVariantOr())));
  const QSize hint = sizeHint();
  const Insets& pad = config_.padding;
  // The label keeps its own size and sits by the alignment in a larger box.
  const QRect box = QStyle::alignedRect(layoutDirection(), config_.alignment, hint.boundedTo(size()), rect());
  QRect content = box.adjusted(static_cast<int>(pad.left), static_cast<int>(pad.top), -static_cast<int>(pad.right),
                               -static_cast<int>(pad.bottom));
  // In C++ the remainder keeps the sign, so 4 is added before the second modulo. A value of -1
  // becomes 3 and draws at 270 degrees, and 5 becomes 1.
  if (const int turns = ((config_.quarterTurns % 4) + 4) % 4; turns != 0) {
    // Drawn upright in a box of the turned size, turned about the content's centre.
    p.translate(content.center() + QPointF(0.5, 0.5));
    p.rotate(90.0 * turns);
    if (turns % 2 != 0) content = QRect(0, 0, content.height(), content.width());
    content.moveCenter(QPoint(0, 0));
  }
  if (config_.icon) {
    p.setFont(iconFont(t, 14));
    p.drawText(content, Qt::AlignCenter, QString::fromUcs4(&*config_.icon, 1));
    return;
  }
  const QFont font = fontOf(style);
  p.setFont(font);
  p.drawText(content, Qt::AlignLeading | Qt::AlignVCenter,
             QFontMetrics(font).elidedText(QString::fromStdString(config_.label), Qt::ElideRight, content.width()));
}

void AppScrubLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // The press only notes where it happened. Global coordinates keep the distance right even if the
  // label itself moves during the scrub.
  origin_ = event->globalPosition();
  tracking_ = true;
  refused_ = false;
  event->accept();
}

void AppScrubLabel::mouseMoveEvent(QMouseEvent* event) {
  if (!tracking_ || refused_) return;
  if (!scrubbing_) {
    if (!origin_) return;
    const QPointF delta = event->globalPosition() - *origin_;
    // A horizontal drag once the pointer has left the slop sideways.
    if (std::abs(delta.x()) < QApplication::startDragDistance() || std::abs(delta.x()) < std::abs(delta.y())) {
      // With a drag distance of 10, a move of (6, 3) keeps waiting and (12, 4) goes on to start a
      // scrub. A move of (4, 12) is vertical and refuses the drag until the button is pressed
      // again, even if it later turns sideways.
      if (std::abs(delta.y()) >= QApplication::startDragDistance()) refused_ = true;
      return;
    }
    // onScrubStart may decline by returning false, and a missing callback counts as declining.
    // Setting refused_ means it is not asked again on each further move of the same drag.
    if (!config_.enabled || !config_.onScrubStart || !config_.onScrubStart()) {
      refused_ = true;
      return;
    }
    scrubbing_ = true;
    // Having the focus is what brings Escape to keyPressEvent, and losing it later cancels the
    // scrub through focusOutEvent.
    setFocus(Qt::MouseFocusReason);
  }
  update(event->globalPosition());
}

void AppScrubLabel::update(QPointF global) {
  // The offset is the total since the press, not the change since the last move. After a press at
  // x = 100, moves to 112 and 115 report 12 and then 15, so the owner should add it to the value
  // held at the start.
  if (scrubbing_ && origin_ && config_.onScrubUpdate) config_.onScrubUpdate(global.x() - origin_->x());
}

void AppScrubLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  tracking_ = false;
  refused_ = false;
  if (!scrubbing_) {
    origin_.reset();
    return;
  }
  // The state is cleared before onScrubEnd runs. If that callback moves the focus, the resulting
  // cancel() finds no scrub and does not report a cancel after the end.
  scrubbing_ = false;
  origin_.reset();
  if (config_.onScrubEnd) config_.onScrubEnd();
}

void AppScrubLabel::cancel() {
  origin_.reset();
  tracking_ = false;
  // Without a running scrub, losing the focus just forgets the press and the owner hears nothing,
  // since it was never told of a start.
  if (!scrubbing_) return;
  scrubbing_ = false;
  refused_ = true;  // the rest of this drag reports nothing
  tracking_ = true;
  if (config_.onScrubCancel) config_.onScrubCancel();
}

void AppScrubLabel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && scrubbing_) {
    cancel();
    event->accept();
    return;
  }
  // Keys not used here are passed on to the parent widget, including Escape when nothing is being
  // scrubbed.
  event->ignore();
}

void AppScrubLabel::focusOutEvent(QFocusEvent* event) {
  cancel();
  QWidget::focusOutEvent(event);
}

// --- delayed loading indicator -------------------------------------------------------------------

DelayedLoadingIndicator::DelayedLoadingIndicator(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  if (child_ != nullptr) {
    child_->setParent(this);
    child_->hide();
  }
}

DelayedLoadingIndicator::~DelayedLoadingIndicator() {
  if (timer_ != 0 && executor_ != nullptr) executor_->cancelTimer(timer_);
}

// Takes ownership of the new child and deletes the previous one. A child set after the delay has
// passed shows at once, and one set earlier stays hidden until then. Null leaves the indicator
// empty.
void DelayedLoadingIndicator::setChild(QWidget* child) {
  delete child_;
  child_ = child;
  if (child_ == nullptr) return;
  child_->setParent(this);
  child_->setGeometry(rect());
  child_->setVisible(visible_);
}

QSize DelayedLoadingIndicator::sizeHint() const {
  // Before the delay ends the indicator asks for no space, so a layout is not disturbed by loads
  // that finish quickly.
  if (!visible_ || child_ == nullptr) return {0, 0};
  return child_->sizeHint();
}

void DelayedLoadingIndicator::showEvent(QShowEvent*) {
  // The delay counts from the first show only. Hiding and showing again does not restart it.
  if (started_) return;
  started_ = true;
  executor_ = ThemeScope::executorOf(this);
  auto fire = [this] {
    timer_ = 0;
    if (!isVisible()) return;
    visible_ = true;
    if (child_ != nullptr) {
      child_->setGeometry(rect());
      child_->show();
    }
    // sizeHint changes from empty to the child's size at this moment, so the layout has to be told
    // to ask again.
    updateGeometry();
  };
  if (executor_ != nullptr) {
    timer_ = executor_->scheduleAfter(kDelay, fire);
  } else {
    // With this as the context object, Qt drops the call if the indicator is destroyed first. The
    // executor's timer has no such link, which is why the destructor cancels it.
    QTimer::singleShot(kDelay, this, fire);
  }
}

void DelayedLoadingIndicator::resizeEvent(QResizeEvent*) {
  if (child_ != nullptr) child_->setGeometry(rect());
}

// --- download progress ---------------------------------------------------------------------------

std::string formatResourceBytes(std::int64_t bytes) {
  // Uses decimal units. Values below 1000, negative ones included, are printed as whole bytes.
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  // Integer arithmetic keeps an exact half exact: v = bytes / divisor.
  __int128 divisor = 1000;
  std::size_t unit = 0;
  // Picks the largest unit not above the value and stops at TB, so larger amounts just show more
  // digits there.
  while (bytes >= 1000 * divisor && unit + 1 < std::size(kUnits)) {
    divisor *= 1000;
    ++unit;
  }
  const bool oneDecimal = bytes < 100 * divisor;
  const __int128 scale = oneDecimal ? 10 : 1;
  // Adding half a divisor before the division rounds halves up. For 1250 bytes this is (1250 * 10
  // * 2 + 1000) / 2000 = 13, shown as 1.3 KB. From 100 units up the scale is 1, so 250000 becomes
  // 250 KB. The 128-bit type matters because a large byte count times 20 would overflow 64 bits.
  const __int128 rounded = (static_cast<__int128>(bytes) * scale * 2 + divisor) / (2 * divisor);
  const auto whole = static_cast<long long>(rounded / scale);
  std::string out = std::to_string(whole);
  if (oneDecimal) out += "." + std::to_string(static_cast<int>(rounded % scale));
  return out + " " + kUnits[unit];
}

ResourceDownloadProgress::ResourceDownloadProgress(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
  setAccessibleName(QString::fromStdString(text(config_)));
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setSizePolicy(policy);
}

std::string ResourceDownloadProgress::text(const Config& c) {
  // A size not reported yet, or a negative one, shows as nothing received of nothing.
  const std::int64_t total = std::max<std::int64_t>(c.totalBytes, 0);
  const std::int64_t received = std::clamp<std::int64_t>(c.receivedBytes, 0, total);
  std::string line;
  // A paused download leaves out the rate. Otherwise 1500000 of 3000000 bytes at 250000 per second
  // reads "250 KB/s - 1.5 MB/3.0 MB", with a status added after a comma.
  if (!c.paused) line += formatResourceBytes(c.bytesPerSecond) + "/s - ";
  line += formatResourceBytes(received) + "/" + formatResourceBytes(total);
  if (!c.status.empty()) line += ", " + c.status;
  return line;
}

double ResourceDownloadProgress::fraction(const Config& c) noexcept {
  // An unknown or zero total gives an empty bar and avoids dividing by zero. Receiving more than
  // the total is clamped to a full bar.
  if (c.totalBytes <= 0) return 0;
  const std::int64_t received = std::clamp<std::int64_t>(c.receivedBytes, 0, c.totalBytes);
  return static_cast<double>(received) / static_cast<double>(c.totalBytes);
}

QSize ResourceDownloadProgress::sizeHint() const {
  const QFontMetrics fm(fontOf(AppTheme::resourceProgressTextStyle(AppTheme::of(this))));
  // The 4 is the gap under the text and the 3 the bar's height. paintEvent uses the same figures,
  // so change them together.
  return {fm.horizontalAdvance(QString::fromStdString(text(config_))), fm.height() + 4 + 3};
}

void ResourceDownloadProgress::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  const TextStyle style = AppTheme::resourceProgressTextStyle(t);
  const QFont font = fontOf(style);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setFont(font);
  p.setPen(qc(style.color.value_or(t.scheme.onSurfaceVariantOr())));
  const int lineH = QFontMetrics(font).height();
  p.drawText(QRect(0, 0, width(), lineH), Qt::AlignLeading | Qt::AlignVCenter,
             QFontMetrics(font).elidedText(QString::fromStdString(text(config_)), Qt::ElideRight, width()));
  const QRectF bar(0, lineH + 4, width(), 3);
  QPainterPath track;
  track.addRoundedRect(bar, 2, 2);
  p.fillPath(track, qc(t.divider ? t.divider->color : t.dividerColor));
  const double f = fraction(config_);
  if (f > 0) {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const double w = bar.width() * f;
    QPainterPath done;
    // The filled part grows from the leading edge, which is the right end in right-to-left layout.
    done.addRoundedRect(QRectF(rtl ? bar.right() - w : bar.left(), bar.top(), w, 3), 2, 2);
    p.fillPath(done, qc(t.progressColor.value_or(t.scheme.primary)));
  }
}

// --- scroll controller ---------------------------------------------------------------------------

struct ScrollController::Attached {
  QPointer<QAbstractScrollArea> view;
  std::vector<QMetaObject::Connection> connections;
};

ScrollController::ScrollController() = default;

ScrollController::~ScrollController() {
  // The connected lambdas capture this controller while their context objects are the views' own,
  // so Qt would keep them alive after the controller is gone. They have to be cut here.
  for (auto& a : views_) {
    for (auto& c : a->connections) QObject::disconnect(c);
  }
}

void ScrollController::attach(QAbstractScrollArea* view) {
  auto a = std::make_unique<Attached>();
  a->view = view;
  for (QScrollBar* bar : {view->verticalScrollBar(), view->horizontalScrollBar()}) {
    a->connections.push_back(QObject::connect(bar, &QScrollBar::valueChanged, bar, [this] { notify(); }));
  }
  a->connections.push_back(QObject::connect(view, &QObject::destroyed, view, [this, view] { detach(view); }));
  views_.push_back(std::move(a));
}

void ScrollController::detach(QAbstractScrollArea* view) {
  std::erase_if(views_, [&](const std::unique_ptr<Attached>& a) {
    // Drops the entry for the given view and also entries whose view is already gone. The second
    // case matters when destroyed calls this, because a QPointer to the dying view reads as null
    // by then.
    if (a->view != view && a->view) return false;
    for (auto& c : a->connections) QObject::disconnect(c);
    return true;
  });
}

// With several views attached, the earliest one still alive is used, and bar() follows the same
// choice.
QAbstractScrollArea* ScrollController::view() const noexcept {
  for (const auto& a : views_) {
    if (a->view) return a->view;
  }
  return nullptr;
}

QScrollBar* ScrollController::bar(Qt::Orientation axis) const {
  QAbstractScrollArea* v = view();
  if (v == nullptr) return nullptr;
  return axis == Qt::Vertical ? v->verticalScrollBar() : v->horizontalScrollBar();
}

int ScrollController::addListener(std::function<void()> listener) {
  // ScrollEdgeFade reads 0 as "not listening", so ids handed out must not be 0.
  const int id = next_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void ScrollController::removeListener(int id) noexcept { listeners_.erase(id); }

void ScrollController::notify() {
  // Walking a copy lets a listener add or remove listeners while it runs. One removed during a
  // round is still called in that round, so what it captures must outlive the round.
  const auto copy = listeners_;
  for (const auto& [id, l] : copy) l();
}

// --- scroll edge fade ----------------------------------------------------------------------------

// Draws the child through the fade's gradient, the gradient keeping what it covers opaquely.
class FadeEffect final : public QGraphicsEffect {
 public:
  explicit FadeEffect(ScrollEdgeFade* fade) : fade_(fade) {}

 protected:
  void draw(QPainter* painter) override {
    QPoint offset;
    QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (pixmap.isNull()) return;
    const bool vertical = fade_->config_.axis == Qt::Vertical;
    // The pixmap's size is in device pixels while painting on it uses logical ones. A 400 by 600
    // pixmap at ratio 2 gives a box of 200 by 300.
    const QSizeF box = QSizeF(pixmap.size()) / pixmap.devicePixelRatio();
    const double length = vertical ? box.height() : box.width();
    QLinearGradient gradient(0, 0, vertical ? 0 : box.width(), vertical ? box.height() : 0);
    for (const auto& s : fade_->gradientStops(length)) gradient.setColorAt(s.at, qc(s.color));
    {
      // Only the bands where the mask is not opaque white change anything.
      QPainter mask(&pixmap);
      // DestinationIn keeps the child's pixels multiplied by the mask's alpha. Opaque white leaves
      // them as they are and transparent erases them, so the colour of the mask never shows.
      mask.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      const auto stops = fade_->gradientStops(length);
      for (std::size_t i = 0; i + 1 < stops.size(); ++i) {
        if (stops[i].color == kWhite && stops[i + 1].color == kWhite) continue;
        const double from = stops[i].at * length;
        const double to = stops[i + 1].at * length;
        // Stops that share a position, as at the start of the bottom inset, enclose no band.
        if (to <= from) continue;
        const QRectF band =
            vertical ? QRectF(0, from, box.width(), to - from) : QRectF(from, 0, to - from, box.height());
        mask.fillRect(band.toAlignedRect().intersected(QRect(QPoint(0, 0), box.toSize())), gradient);
      }
    }
    ++fade_->maskedPaints_;
    painter->drawPixmap(offset, pixmap);
  }

 private:
  ScrollEdgeFade* fade_;
};

ScrollEdgeFade::ScrollEdgeFade(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  if (config_.child != nullptr) config_.child->setParent(this);
  // The effect sits on this widget and not on the child, so the child is rendered into the
  // effect's source without being changed. The widget takes ownership of the effect.
  setGraphicsEffect(new FadeEffect(this));
}

ScrollEdgeFade::~ScrollEdgeFade() {
  *alive_ = false;
  unlisten();
}

void ScrollEdgeFade::listen() {
  if (config_.controller == nullptr) return;
  listener_ = config_.controller->addListener([this] { updateFade(); });
  // config_.controller is a plain pointer. This token is how unlisten and updateFade find out that
  // the controller has been destroyed.
  controllerAlive_ = config_.controller->lifetime();
  QAbstractScrollArea* view = config_.controller->view();
  // If no view is attached yet, the fade still follows the controller's notifications but watches
  // neither range nor viewport size.
  if (view == nullptr) return;
  watched_ = view;
  // The masked edges must show what lies behind the fade. Qt leaves out of the window's painting
  // whatever opaque widgets cover, and a scroll view fills its viewport and its content widget.
  view->viewport()->setAutoFillBackground(false);
  for (QWidget* w : view->viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    w->setAutoFillBackground(false);
  // Metrics notifications: the range of the axis' bar, and the viewport's size.
  QScrollBar* bar = config_.controller->bar(config_.axis);
  connections_.push_back(connect(bar, &QScrollBar::rangeChanged, this, [this] { scheduleFadeUpdate(); }));
  view->viewport()->installEventFilter(this);
}

void ScrollEdgeFade::unlisten() {
  // An expired token means the controller is gone together with its listener list, so there is
  // nothing to remove and the pointer must not be used.
  if (config_.controller != nullptr && listener_ != 0 && !controllerAlive_.expired()) {
    config_.controller->removeListener(listener_);
  }
  listener_ = 0;
  for (auto& c : connections_) disconnect(c);
  connections_.clear();
  if (watched_) watched_->viewport()->removeEventFilter(this);
  watched_ = nullptr;
}

void ScrollEdgeFade::setConfig(Config config) {
  const bool childChanged = config.child != config_.child;
  // This has to run while config_ still names the old controller and the old child still exists,
  // since it detaches from both.
  unlisten();
  QWidget* old = config_.child;
  config_ = std::move(config);
  if (childChanged) {
    delete old;
    if (config_.child != nullptr) {
      config_.child->setParent(this);
      config_.child->setGeometry(rect());
      config_.child->show();
    }
  }
  // Before the first show nothing is connected, and showEvent will do it then.
  if (shownOnce_) listen();
  scheduleFadeUpdate();
}

void ScrollEdgeFade::showEvent(QShowEvent*) {
  if (shownOnce_) return;
  shownOnce_ = true;
  listen();
  scheduleFadeUpdate();
}

void ScrollEdgeFade::resizeEvent(QResizeEvent*) {
  if (config_.child != nullptr) config_.child->setGeometry(rect());
}

bool ScrollEdgeFade::eventFilter(QObject* watched, QEvent* event) {
  // Only the scroll view directly inside the child is watched; its notifications pass on.
  if (watched_ && watched == watched_->viewport() && event->type() == QEvent::Resize) scheduleFadeUpdate();
  return false;
}

void ScrollEdgeFade::scheduleFadeUpdate() {
  // Several range and size changes before the next frame collapse into one update. The flag is
  // cleared before updateFade runs, so a change it causes can schedule another.
  if (scheduled_) return;
  scheduled_ = true;
  // The callback can outlive the widget in the frame clock's queue. The destructor clears the
  // shared flag, and the weak pointer covers the time after the flag itself is freed.
  std::weak_ptr<bool> alive = alive_;
  auto run = [this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    scheduled_ = false;
    if (isVisible()) updateFade();
  };
  try {
    FrameClock::of(this).addPostFrameCallback(run);
  } catch (const std::logic_error&) {
    // If the frame clock throws a logic_error, the update goes through the event loop instead and
    // is still deferred.
    QMetaObject::invokeMethod(this, run, Qt::QueuedConnection);
  }
}

void ScrollEdgeFade::updateFade() {
  if (config_.controller == nullptr || (listener_ != 0 && controllerAlive_.expired())) return;
  QAbstractScrollArea* view = config_.controller->view();
  if (view == nullptr || view->viewport()->size().isEmpty()) return;
  const QScrollBar* bar = config_.controller->bar(config_.axis);
  const double p = bar->value();
  const double m = bar->minimum();
  const double M = bar->maximum();
  // Each edge fades in over the first kFadeLength of scrolling away from it. Half that distance
  // gives 0.5, and resting at the edge gives 0, so nothing is dimmed where there is no more
  // content.
  const double before = std::clamp(std::max(p - m, 0.0) / kFadeLength, 0.0, 1.0);
  const double after = std::clamp(std::max(M - p, 0.0) / kFadeLength, 0.0, 1.0);
  // When the bar runs backwards its minimum lies at the right or the bottom, so the two strengths
  // trade places to stay with the visual edges.
  const bool reversed =
      bar->invertedAppearance() || (config_.axis == Qt::Horizontal && view->layoutDirection() == Qt::RightToLeft);
  const double start = reversed ? after : before;
  const double end = reversed ? before : after;
  // Compares with the strengths last drawn, not with those of the last call. Steps of 0.003
  // therefore add up, and the second one triggers a repaint.
  if (std::abs(start - startFade_) <= 0.005 && std::abs(end - endFade_) <= 0.005) return;
  startFade_ = start;
  endFade_ = end;
  ++redraws_;
  update();
}

std::vector<ScrollEdgeFade::Stop> ScrollEdgeFade::gradientStops() const {
  return gradientStops(config_.axis == Qt::Vertical ? height() : width());
}

std::vector<ScrollEdgeFade::Stop> ScrollEdgeFade::gradientStops(double length) const {
  // Fraction of the length each fade takes. At ten times kFadeLength it is 0.1, with solid white
  // from 0.1 to 0.9. In a box of at most twice kFadeLength the two fades meet in the middle
  // instead of crossing.
  const double b = length > 2 * kFadeLength ? kFadeLength / length : 0.5;
  const double c = config_.axis == Qt::Vertical ? config_.bottomInset : 0;
  const Argb startColor = atAlpha(kWhite, 1 - startFade_);
  const Argb endColor = atAlpha(kWhite, 1 - endFade_);
  if (c <= 0) return {{0, startColor}, {b, kWhite}, {1 - b, kWhite}, {1, endColor}};
  // The bottom inset is cut off completely, and the end fade finishes where it begins. A length of
  // 200 with an inset of 50 gives e = 0.75. An inset as large as the box gives 0, which leaves
  // everything transparent.
  const double e = length > 0 ? std::clamp((length - c) / length, 0.0, 1.0) : 0.0;
  // Limiting f to half of e keeps f at or before e - f, so the stops stay in ascending order.
  const double f = std::clamp(b, 0.0, e / 2);
  return {{0, startColor}, {f, kWhite}, {e - f, kWhite}, {e, endColor}, {e, kTransparent}, {1, kTransparent}};
}

ScrollEdgeFadeBuilder::ScrollEdgeFadeBuilder(std::function<QWidget*(ScrollController&)> builder, QWidget* parent)
    : QWidget(parent), controller_(std::make_unique<ScrollController>()) {
  // The controller exists before the builder runs, so the builder can attach its scroll view to
  // it. The returned child then belongs to the fade.
  QWidget* child = builder(*controller_);
  fade_ = new ScrollEdgeFade({controller_.get(), child, Qt::Vertical, 0}, this);
}

ScrollEdgeFadeBuilder::~ScrollEdgeFadeBuilder() {
  // The fade listens to the controller: it goes first.
  delete fade_;
}

void ScrollEdgeFadeBuilder::resizeEvent(QResizeEvent*) { fade_->setGeometry(rect()); }

}  // namespace velmor::ui
