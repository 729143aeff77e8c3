/*
 * Turns pointer and key input into whole steps of a QAbstractSlider and tells the owner through
 * callbacks, with positions as fractions from 0 to 1. The base class holds the step; the config
 * holds the owner's value and callbacks, and a flag marks a drag under way. While that flag is
 * set, new configs leave the shown step alone; otherwise the owner's value replaces it. Painting
 * and hit testing share one track rectangle and mirror it alike for right-to-left layouts. A small
 * accessible object reads the same state live.
 */
#include "inspector_slider.hpp"

#include <algorithm>
#include <cmath>

#include <QtGui/QAccessible>
#include <QtGui/QAccessibleValueInterface>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAccessibleWidget>

#include <velmor_ui/colors.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties::detail {

namespace {

QColor qc(ui::Argb c) { return QColor::fromRgba(c); }

// What assistive technology reads: a slider whose value is the owner's text, not a step count.
class SliderAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit SliderAccessible(InspectorSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}
  [[nodiscard]] QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return slider()->valueText();
    return QAccessibleWidget::text(t);
  }
  // Qt finds the value interface only through this cast; without it the number and its limits
  // would not be reachable for assistive technology.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  [[nodiscard]] QVariant currentValue() const override { return slider()->position(); }
  void setCurrentValue(const QVariant&) override {}
  [[nodiscard]] QVariant maximumValue() const override { return 1.0; }
  [[nodiscard]] QVariant minimumValue() const override { return 0.0; }
  // The finest difference position() can show, 0.0001; an arrow key moves by 0.01.
  [[nodiscard]] QVariant minimumStepSize() const override { return 1.0 / InspectorSlider::kSteps; }

 private:
  // The cast holds because the constructor accepts nothing but an InspectorSlider.
  [[nodiscard]] InspectorSlider* slider() const { return static_cast<InspectorSlider*>(widget()); }
};

// Qt offers this factory objects of other kinds too; a null result leaves them to the other
// factories.
QAccessibleInterface* sliderAccessible(const QString&, QObject* object) {
  if (auto* slider = dynamic_cast<InspectorSlider*>(object)) return new SliderAccessible(slider);
  return nullptr;
}

// Maps 0.25 to 2500 and 1.7 to 10000. NaN and the infinities give 0, as rounding them to an
// integer has no defined result.
int stepOf(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * InspectorSlider::kSteps));
}

}  // namespace

InspectorSlider::InspectorSlider(Config config, QWidget* parent) : QAbstractSlider(parent) {
  // A function-local static runs its initialiser once per process, so the factory is installed
  // with the first slider and not again for later ones.
  static const bool installed = [] {
    QAccessible::installFactory(sliderAccessible);
    return true;
  }();
  (void)installed;
  setOrientation(Qt::Horizontal);
  // Must come before setConfig: setValue limits a step to the range, and the base class starts
  // with 0 to 99.
  setRange(0, kSteps);
  // 100 steps, or 0.01 of the track, per arrow key; the page step below is 1000, or 0.1.
  setSingleStep(kSteps / 100);
  setPageStep(kSteps / 10);
  setFocusPolicy(Qt::StrongFocus);
  setFixedHeight(24);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setConfig(std::move(config));
}

void InspectorSlider::setConfig(Config config) {
  config_ = std::move(config);
  setObjectName(QString::fromStdString(config_.key));
  setEnabled(static_cast<bool>(config_.onChanged));
  // A drag that loses its onChanged ends here without onChangeEnd, as the later release finds
  // dragging_ false. Clearing it first also lets the next line show the owner's value again.
  if (!isEnabled()) dragging_ = false;
  if (!dragging_) show(stepOf(config_.value));
}

QString InspectorSlider::valueText() const { return config_.valueText ? config_.valueText(position()) : QString(); }

// Moves the slider without calling the owner's callbacks, so setConfig can use it without echoing
// the owner's own value back. An unchanged step costs neither an accessibility event nor a
// repaint.
void InspectorSlider::show(int step) {
  if (step == value()) return;
  setValue(step);
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent changed(this, position());
    QAccessible::updateAccessibility(&changed);
  }
  update();
}

QSize InspectorSlider::sizeHint() const { return {160, 24}; }

// The 8 pixels at each side leave room for the knob of radius 6 at both ends. At 160 by 24 the
// track starts at x 8, y 10 and is 144 wide.
QRectF InspectorSlider::trackRect() const { return QRectF(8, (height() - 4) / 2.0, std::max(0, width() - 16), 4); }

// On a 160-pixel widget x = 44 gives (44 - 8) / 144 = 0.25, so step 2500, or 7500 from right to
// left. Positions beyond the track take its nearer end, and a track without width gives 0 instead
// of a division by zero.
int InspectorSlider::stepAt(double x) const noexcept {
  const QRectF track = trackRect();
  if (track.width() <= 0) return 0;
  double v = (x - track.left()) / track.width();
  if (layoutDirection() == Qt::RightToLeft) v = 1 - v;
  return stepOf(v);
}

void InspectorSlider::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  const ui::ColorScheme& c = t.scheme;
  const bool on = isEnabled();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = trackRect();
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const double at = track.left() + track.width() * (rtl ? 1 - position() : position());
  QPainterPath whole;
  whole.addRoundedRect(track, 2, 2);
  p.fillPath(whole, qc(on ? c.secondaryContainer : c.outlineVariant));
  const QRectF filled =
      rtl ? QRectF(at, track.top(), track.right() - at, 4) : QRectF(track.left(), track.top(), at - track.left(), 4);
  // The clip cuts the whole rounded track at the knob, so the filled part keeps the round outer
  // end and its straight edge lies under the knob.
  p.save();
  p.setClipRect(filled);
  p.fillPath(whole, qc(on ? c.primary : ui::atAlpha(c.onSurface, 0.24)));
  p.restore();
  const QPointF centre(at, height() / 2.0);
  if (dragging_ || hasFocus()) {
    p.setPen(Qt::NoPen);
    p.setBrush(qc(ui::atAlpha(c.primary, dragging_ ? 0.14 : 0.1)));
    p.drawEllipse(centre, 11, 11);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(qc(ui::atAlpha(c.shadow, 0.2)));
  p.drawEllipse(centre + QPointF(0, 1), 6, 6);
  p.setBrush(qc(on ? c.primary : ui::atAlpha(c.onSurface, 0.38)));
  p.drawEllipse(centre, 6, 6);
}

void InspectorSlider::mousePressEvent(QMouseEvent* event) {
  if (!isEnabled() || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  setFocus(Qt::MouseFocusReason);
  dragging_ = true;
  setSliderDown(true);
  show(stepAt(event->position().x()));
  // Read once before the callbacks, so both get the pointer's value even if the first one makes
  // setConfig show another.
  const double at = position();
  if (config_.onChangeStart) config_.onChangeStart(at);
  // The start may have disabled the slider (an owner that refuses the drag).
  if (dragging_ && config_.onChanged) config_.onChanged(at);
}

void InspectorSlider::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  const int step = stepAt(event->position().x());
  // Pointer moves within one step are not reported.
  if (step == value()) return;
  show(step);
  if (config_.onChanged) config_.onChanged(position());
}

void InspectorSlider::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_ || event->button() != Qt::LeftButton) return;
  finishDrag();
}

// The flag is cleared before onChangeEnd, so a setConfig made inside that callback already shows
// the owner's value. The update at the end removes the drag halo even when the step stays the
// same.
void InspectorSlider::finishDrag() {
  dragging_ = false;
  setSliderDown(false);
  const double at = position();
  if (config_.onChangeEnd) config_.onChangeEnd(at);
  update();
}

void InspectorSlider::keyPressEvent(QKeyEvent* event) {
  if (!isEnabled() || dragging_) {
    QAbstractSlider::keyPressEvent(event);
    return;
  }
  // The base class decides which keys move the slider; comparing the step before and after tells
  // whether one did. Right at 5000 gives 5100 and three reports of 0.51, while End at 10000
  // reports nothing.
  const int before = value();
  QAbstractSlider::keyPressEvent(event);
  if (value() == before) return;
  const double at = position();
  if (config_.onChangeStart) config_.onChangeStart(at);
  if (config_.onChanged) config_.onChanged(at);
  if (config_.onChangeEnd) config_.onChangeEnd(at);
}

}  // namespace velmor::features::properties::detail
