/*
 * Lets the user pick a colour on a saturation and value plane and a hue bar, and converts between
 * ARGB and HSV for it. During a drag only hsv_ changes, and the widgets repaint from it. Releasing
 * the button sends the colour once through onChange; when that ends, whether well or with an
 * error, the picker takes the configured colour again. hsv_ is thus a draft, and config_.color is
 * the value that lasts.
 */
#include <velmor/features/properties/property_color_picker.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "property_texts.hpp"
#include <velmor_async/uncaught_error.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties {

HsvColor HsvColor::fromArgb(ui::Argb color) noexcept {
  const double r = ((color >> 16) & 0xFF) / 255.0;
  const double g = ((color >> 8) & 0xFF) / 255.0;
  const double b = (color & 0xFF) / 255.0;
  const double high = std::max({r, g, b});
  const double low = std::min({r, g, b});
  const double range = high - low;
  HsvColor hsv;
  hsv.alpha = ui::alphaOf(color) / 255.0;
  hsv.value = high;
  // Black has no highest channel to divide by, so its saturation is set to 0.
  hsv.saturation = high > 0 ? range / high : 0;
  if (range > 0) {
    double hue = 0;
    // Exact comparison is fine because high is a copy of one of the three. Ties go to the earlier
    // branch: yellow takes the red one and gives 1, that is 60 degrees.
    if (high == r) {
      hue = std::fmod((g - b) / range, 6.0);
    } else if (high == g) {
      hue = (b - r) / range + 2;
    } else {
      hue = (r - g) / range + 4;
    }
    // Reds that lean to blue come out negative and are turned once round: 0xFFFF0080 gives about
    // -30.1 and so 329.9.
    hsv.hue = hue * 60 < 0 ? hue * 60 + 360 : hue * 60;
  }
  return hsv;
}

// Inputs are clamped, and hue 360 wraps to 0, so h stays below 6 and the default case is the sixth
// sector. Hue 210, saturation 0.5 and value 0.8 give h 3.5, chroma 0.4, x 0.2 and m 0.4; case 3
// then yields 102, 153 and 204.
ui::Argb HsvColor::toArgb() const noexcept {
  const double h = std::fmod(std::clamp(hue, 0.0, 360.0), 360.0) / 60.0;
  const double s = std::clamp(saturation, 0.0, 1.0);
  const double v = std::clamp(value, 0.0, 1.0);
  const double chroma = v * s;
  const double x = chroma * (1 - std::abs(std::fmod(h, 2.0) - 1));
  const double m = v - chroma;
  std::array<double, 3> rgb{};
  switch (static_cast<int>(h)) {
    case 0:
      rgb = {chroma, x, 0};
      break;
    case 1:
      rgb = {x, chroma, 0};
      break;
    case 2:
      rgb = {0, chroma, x};
      break;
    case 3:
      rgb = {0, x, chroma};
      break;
    case 4:
      rgb = {x, 0, chroma};
      break;
    default:
      rgb = {chroma, 0, x};
      break;
  }
  auto byte = [m](double c) { return static_cast<ui::Argb>(std::lround((c + m) * 255)); };
  return (ui::alphaByte(alpha) << 24) | (byte(rgb[0]) << 16) | (byte(rgb[1]) << 8) | byte(rgb[2]);
}

// The saturation and value plane. Its picture depends only on the hue and the size, so it is drawn
// once for them and a drag step draws that picture and the thumb.
class PropertyColorPicker::Plane final : public QWidget {
 public:
  explicit Plane(PropertyColorPicker* picker) : QWidget(picker), picker_(picker) {
    setObjectName("effect-color-plane");
    setFixedHeight(kPlaneHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The cached picture covers the whole widget, so Qt need not clear the background before each
    // paint.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const double hue = picker_->hsv_.hue;
    // An empty cache and a hue of -1, which no pick produces, make the first paint build the
    // picture.
    if (cache_.size() != size() || cachedHue_ != hue) {
      cache_ = QImage(size(), QImage::Format_ARGB32_Premultiplied);
      cache_.fill(QColor::fromRgba(HsvColor{hue, 1, 1, 1}.toArgb()));
      QPainter c(&cache_);
      // White fades out to the right and black fades in downwards over the pure hue. So x is
      // saturation and y is falling value, as pickOnPlane() and thumbRect() assume.
      QLinearGradient whites(0, 0, width(), 0);
      whites.setColorAt(0, Qt::white);
      whites.setColorAt(1, QColor(255, 255, 255, 0));
      c.fillRect(rect(), whites);
      QLinearGradient blacks(0, 0, 0, height());
      blacks.setColorAt(0, QColor(0, 0, 0, 0));
      blacks.setColorAt(1, Qt::black);
      c.fillRect(rect(), blacks);
      cachedHue_ = hue;
    }
    p.drawImage(0, 0, cache_);
    const QRectF thumb = thumbRect(picker_->hsv_, width());
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(Qt::NoBrush);
    // The inset of 1 is half the pen width and keeps the white ring inside the thumb. The dark
    // ring at 2.5 lies directly within it, so the thumb shows on light and dark colours.
    p.drawEllipse(thumb.adjusted(1, 1, -1, -1));
    p.setPen(QPen(QColor(0, 0, 0, 77), 1));
    p.drawEllipse(thumb.adjusted(2.5, 2.5, -2.5, -2.5));
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !picker_->config_.enabled) return;
    dragging_ = true;
    picker_->pickOnPlane(event->position());
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (dragging_ && picker_->config_.enabled) picker_->pickOnPlane(event->position());
  }
  // dragging_ is cleared even if the picker was disabled during the drag; finishPick() then sends
  // nothing.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !dragging_) return;
    dragging_ = false;
    picker_->finishPick();
  }

 private:
  PropertyColorPicker* picker_;
  QImage cache_;
  double cachedHue_ = -1;
  bool dragging_ = false;
};

// The hue slider, 0 to 360, over the colour wheel's gradient.
class PropertyColorPicker::HueBar final : public QWidget {
 public:
  static constexpr int kHeight = 14;
  explicit HueBar(PropertyColorPicker* picker) : QWidget(picker), picker_(picker) {
    setObjectName("effect-color-hue");
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient wheel(0, 0, width(), 0);
    // Seven stops, one every 60 degrees, with red at both ends because the wheel closes there.
    const std::array<QRgb, 7> stops{0xFFFF0000, 0xFFFFFF00, 0xFF00FF00, 0xFF00FFFF, 0xFF0000FF, 0xFFFF00FF, 0xFFFF0000};
    for (std::size_t i = 0; i < stops.size(); ++i)
      wheel.setColorAt(static_cast<double>(i) / 6, QColor::fromRgba(stops[i]));
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), kHeight / 2.0, kHeight / 2.0);
    p.fillPath(track, wheel);
    const double r = kHeight / 2.0;
    // Keeps the knob whole at both ends: on a bar 228 wide, hue 0 sits at 7 and hue 360 at 221.
    // The inner max keeps the bounds in order for a bar narrower than the knob, as std::clamp
    // requires.
    const double x = std::clamp(picker_->hsv_.hue / 360 * width(), r, std::max(r, width() - r));
    p.setPen(QPen(QColor(0, 0, 0, 60), 1));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(x, r), r - 1, r - 1);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !picker_->config_.enabled) return;
    dragging_ = true;
    picker_->pickHue(event->position().x());
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (dragging_ && picker_->config_.enabled) picker_->pickHue(event->position().x());
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !dragging_) return;
    dragging_ = false;
    picker_->finishPick();
  }

 private:
  PropertyColorPicker* picker_;
  bool dragging_ = false;
};

PropertyColorPicker::PropertyColorPicker(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  auto* title = new QLabel(this);
  title_ = title;
  plane_ = new Plane(this);
  hueBar_ = new HueBar(this);
  planeWidget_ = plane_;
  hueBarWidget_ = hueBar_;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(title_);
  layout->addSpacing(8);
  layout->addWidget(plane_);
  layout->addSpacing(12);
  layout->addWidget(hueBar_);
  // Title, plane and bar must exist by now, since these two calls write to them.
  retranslate();
  takeConfiguredColor();
}

QSize PropertyColorPicker::sizeHint() const { return {228, layout()->sizeHint().height()}; }

// Centres the thumb on the colour's point, then pushes it inside the plane, so at the edges its
// centre is not the exact point. On a plane narrower than the thumb, left becomes 0.
QRect PropertyColorPicker::thumbRect(const HsvColor& color, int planeWidth) noexcept {
  const double s = std::clamp(color.saturation, 0.0, 1.0);
  const double v = std::clamp(color.value, 0.0, 1.0);
  const int left = std::clamp(static_cast<int>(std::lround(s * planeWidth - kThumbSize / 2.0)), 0,
                              std::max(0, planeWidth - kThumbSize));
  const int top = std::clamp(static_cast<int>(std::lround((1 - v) * kPlaneHeight - kThumbSize / 2.0)), 0,
                             kPlaneHeight - kThumbSize);
  return {left, top, kThumbSize, kThumbSize};
}

void PropertyColorPicker::setConfig(Config config) {
  const bool recolored = config.color != config_.color;
  config_ = std::move(config);
  // A config with the same colour leaves hsv_ alone, so a refresh in the middle of a drag does not
  // throw the draft away.
  if (recolored) takeConfiguredColor();
}

void PropertyColorPicker::takeConfiguredColor() {
  const double hue = hsv_.hue;
  hsv_ = HsvColor::fromArgb(config_.color);
  // Without this, a pick that comes back as grey or black would make the hue bar jump.
  if (hsv_.saturation == 0) hsv_.hue = hue;  // a grey has no hue of its own
  plane_->update();
  hueBar_->update();
}

void PropertyColorPicker::pickOnPlane(QPointF position) {
  if (!config_.enabled) return;
  // Guards the division when the plane has no width yet. A drag may leave the plane, so both
  // values are clamped; x 57 on a width of 228 gives saturation 0.25.
  const int w = std::max(1, plane_->width());
  hsv_.saturation = std::clamp(position.x() / w, 0.0, 1.0);
  hsv_.value = 1 - std::clamp(position.y() / kPlaneHeight, 0.0, 1.0);
  plane_->update();
}

void PropertyColorPicker::pickHue(double x) {
  if (!config_.enabled) return;
  hsv_.hue = std::clamp(x / std::max(1, hueBar_->width()), 0.0, 1.0) * 360;
  // The plane's picture is built from the hue, so both widgets need repainting. On the plane
  // itself a pick leaves the hue bar as it is.
  plane_->update();
  hueBar_->update();
}

namespace {

// Arguments are taken by value, so they live in the coroutine even if the picker is destroyed
// while it waits.
async::Task<void> sendPick(std::function<async::Task<void>(ui::Argb)> change, ui::Argb color,
                           std::function<void()> then) {
  try {
    async::Task<void> sent = change(color);
    co_await std::move(sent);
  } catch (...) {
    // The task is detached and nobody awaits it, so an error must be reported here. Swallowing it
    // also lets then() run after a failure.
    async::reportUncaughtError(std::current_exception());
  }
  then();
}

}  // namespace

void PropertyColorPicker::finishPick() {
  if (!config_.enabled) return;
  QPointer<PropertyColorPicker> self(this);
  // Runs after the answer, when the picker may be gone, hence the guarded pointer. It reads the
  // colour configured at that time, not the one from before the pick.
  auto retake = [self] {
    if (self) self->takeConfiguredColor();
  };
  // With nobody to receive the pick, the draft is dropped at once.
  if (!config_.onChange) {
    retake();
    return;
  }
  sendPick(config_.onChange, hsv_.toArgb(), std::move(retake)).detach();
}

void PropertyColorPicker::retranslate() {
  auto* title = static_cast<QLabel*>(title_);
  const ui::ThemeData& t = ui::AppTheme::of(this);
  const ui::TextStyle style = ui::AppTheme::propertySectionTitleStyle(t);
  title->setText(detail::textsOf(this).color());
  title->setFont(ui::fontOf(style));
  QPalette palette = title->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(style.color.value_or(t.scheme.onSurface)));
  title->setPalette(palette);
}

void PropertyColorPicker::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A new parent can bring another theme, so the title's font and colour are read again as well as
  // its text.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) retranslate();
}

}  // namespace velmor::features::properties
