// The ruler: its scale, timecode texts and the elapsed and timecode paint passes.
#include <velmor_timeline_ui/timeline_ruler.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QVBoxLayout>
#include <fmt/format.h>

#include "timeline_paint_support.hpp"
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_painter.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::timeline_ui {

namespace {

// Paints the timeline ruler in an elapsed or a timecode style. For each paint event RulerCanvas
// packs theme, camera, font and size into a RulerPaint and passes it to paintElapsed, which hands
// over to paintFrames once frames are wide enough, or to paintTimecode. There the width of a
// sample timecode feeds TimelineRulerScale::resolve, whose steps place the labels and then the
// ticks around them. Positions stay whole ticks, T to the second, until xOf turns them into
// pixels, and the loops test against kMax before a position can overflow.
constexpr std::int64_t T = 1'411'200'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::array<std::int64_t, 18> kSecondSteps{1,   2,   5,    10,   15,   30,    60,    120,   300,
                                                    600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};

// Picks the smallest offered step that reaches target and, when divides is set, divides it evenly;
// if none fits, divides itself is returned. The 1e-9 stops a rounding error from pushing a target
// on to the next step.
std::int64_t stepFrames(std::int64_t fps, double target, std::optional<std::int64_t> divides) {
  const auto allowed = [&](std::int64_t frames) { return !divides || *divides % frames == 0; };
  if (target <= static_cast<double>(fps) + 1e-9) {
    for (std::int64_t i = 1; i <= fps; ++i) {
      if (target > static_cast<double>(i) + 1e-9 || fps % i != 0 || !allowed(i)) continue;
      // At rates divisible by 5, steps from 3 up must be multiples of 5, so 30 fps offers 1, 2, 5,
      // 10, 15 and 30. The step fps itself passes, so a search without divides ends inside this
      // loop.
      if (fps % 5 == 0 && i >= 3 && i % 5 != 0) continue;
      return i;
    }
  } else {
    const double seconds = target / static_cast<double>(fps);
    for (const std::int64_t s : kSecondSteps) {
      if (seconds <= static_cast<double>(s) + 1e-9 && allowed(s * fps)) return s * fps;
    }
  }
  if (divides) return *divides;
  // Beyond the listed steps the length doubles from one day. The limit keeps fps * s within 64
  // bits, and testing limit / 2 keeps the doubling itself from overflowing.
  const std::int64_t limit = kMax / fps;
  std::int64_t s = 86400;
  const double wanted = target / static_cast<double>(fps);
  while (static_cast<double>(s) < wanted && s < limit) s = s > limit / 2 ? limit : s * 2;
  return fps * s;
}

double lineHeight(const TimelineTextStyle& style) { return style.height > 0 ? style.height : 1.2; }

}  // namespace

// Derives the tick steps, in frames, from the zoom. At 30 fps, 2 pixels per frame and a label
// spacing of 120, the major target of 60 frames gives 60, the minor target of 6 gives 10, and the
// middle step is 20, the first multiple of 10 that divides 60 and spans at least 24 pixels.
// Without such a multiple middleFrames stays empty.
TimelineRulerScale TimelineRulerScale::resolve(std::int64_t nominalFramesPerSecond, double labelSpacing,
                                               double pixelsPerFrame) {
  if (!std::isfinite(pixelsPerFrame) || !(pixelsPerFrame > 0)) {
    throw timeline::ArgumentFailure("pixelsPerFrame", "must be finite and positive", std::to_string(pixelsPerFrame));
  }
  if (nominalFramesPerSecond < 1) {
    throw timeline::ArgumentFailure("nominalFramesPerSecond", "must be at least 1",
                                    std::to_string(nominalFramesPerSecond));
  }
  if (!std::isfinite(labelSpacing) || !(labelSpacing > 0)) {
    throw timeline::ArgumentFailure("labelSpacing", "must be finite and positive", std::to_string(labelSpacing));
  }
  TimelineRulerScale scale;
  scale.majorFrames = stepFrames(nominalFramesPerSecond, std::max(labelSpacing, 120.0) / pixelsPerFrame, {});
  // The minor step has to divide the major one, because paintTimecode finds the major ticks while
  // stepping by minor ones.
  scale.minorFrames =
      pixelsPerFrame >= 7.999999999 ? 1 : stepFrames(nominalFramesPerSecond, 12 / pixelsPerFrame, scale.majorFrames);
  for (std::int64_t k = 2; k < scale.majorFrames / scale.minorFrames; ++k) {
    const std::int64_t m = scale.minorFrames * k;
    if (scale.majorFrames % m == 0 && static_cast<double>(m) * pixelsPerFrame >= 24) {
      scale.middleFrames = m;
      break;
    }
  }
  return scale;
}

TimelineRulerTimecode::TimelineRulerTimecode(const timeline::TimelineFormat& format)
    : ticksPerFrame_(timeline::detail::positiveGridTicks(format.frameDuration())) {
  const timeline::RationalTime& frame = format.frameDuration();
  // Timecode counts in whole frames per second, so a frame of 1001/30000 s rounds to 30. The lower
  // bound of 1 covers frames longer than two seconds and keeps later divisions valid.
  nominalFramesPerSecond_ = std::max<std::int64_t>(
      1, std::llround(static_cast<double>(frame.denominator()) / static_cast<double>(frame.numerator())));
  startFrame_ = timeline::TimelineClock::toTicks(format.startTime()) / ticksPerFrame_;
  const std::int64_t fps = nominalFramesPerSecond_;
  // Numbers are dropped just for exact durations such as 1001/30000 or 1001/60000; at other rates
  // a drop-frame format is counted without drops.
  dropFrame_ = format.timecodeFormat() == timeline::TimelineTimecodeFormat::dropFrame && fps % 30 == 0 &&
               frame == timeline::RationalTime(1001, fps * 1000);
}

std::string TimelineRulerTimecode::formatFrame(std::int64_t frame) const {
  const std::int64_t n = frame + startFrame_;
  const std::int64_t fps = nominalFramesPerSecond_;
  std::int64_t a = n < 0 ? -n : n;
  // Adds back the numbers that are skipped: k each minute except every tenth, hence d per ten
  // minutes. At 30 fps k is 2 and d is 18, so frame 1800 gains 2 * (1798 / 1798) = 2 and reads
  // 00:01:00;02, while frame 17982 has q = 1, gains 18 and reads 00:10:00;00.
  if (dropFrame_) {
    const std::int64_t d = fps / 30 * 18;
    const std::int64_t tenMinutes = fps * 600 - d;
    const std::int64_t k = fps / 30 * 2;
    const std::int64_t q = a / tenMinutes;
    const std::int64_t r = a % tenMinutes;
    a += d * q;
    if (r >= k) a += k * ((r - k) / (fps * 60 - k));
  }
  const std::int64_t s = a / fps;
  // The frame field fits the highest frame number, with two digits at least: 120 fps needs three,
  // for 119.
  const auto digits = static_cast<int>(std::to_string(fps - 1).size());
  return fmt::format("{}{:02}:{:02}:{:02}{}{:0{}}", n < 0 ? "-" : "", s / 3600, (s / 60) % 60, s % 60,
                     dropFrame_ ? ";" : ":", a % fps, std::max(2, digits));
}

namespace detail {

std::string elapsedText(std::int64_t tick) {
  return fmt::format("{:02}:{:02}:{:02}", tick / (3600 * T), (tick / (60 * T)) % 60, (tick / T) % 60);
}

namespace {

// Holds references to the painter, theme and camera, so it must not outlive the paint event that
// built it.
struct RulerPaint {
  QPainter& canvas;
  const TimelineThemeData& theme;
  const TimelineCamera& camera;
  TimelineViewportRect viewport;
  QFont font;
  double width;
  double height;

  [[nodiscard]] double xOf(std::int64_t tick) const { return camera.screenXForTick(tick, viewport); }
  [[nodiscard]] double textWidth(const QString& text) const { return QFontMetricsF(font).horizontalAdvance(text); }
  void tick(double x, double top, double bottom, double alpha = 1) const {
    QColor color = QColor::fromRgba(theme.rulerTickColor);
    color.setAlphaF(color.alphaF() * alpha);
    canvas.setPen(QPen(color, 1));
    canvas.drawLine(QPointF(x, std::max(top, 0.0)), QPointF(x, std::min(bottom, height)));
  }
  void text(double x, double y, const QString& s) const {
    canvas.setPen(QColor::fromRgba(theme.rulerTextStyle.color));
    canvas.drawText(QPointF(x, y + QFontMetricsF(font).ascent()), s);
  }
};

// Draws one tick per frame. The first frame of a second is labelled with the elapsed time without
// a collision test; frame counts between are left out where they would touch a neighbouring label.
void paintFrames(const RulerPaint& r, std::int64_t f) {
  const double p = static_cast<double>(f) * r.camera.pixelsPerTick();
  // Labels are a multiple of 5 frames apart and span at least 64 pixels: at 10 pixels per frame,
  // 64 / 10 / 5 = 1.28 rounds up to 2, giving 10 frames.
  const std::int64_t c = std::max<std::int64_t>(5, 5 * static_cast<std::int64_t>(std::ceil(64 / p / 5)));
  const std::int64_t first = std::max<std::int64_t>(r.camera.baseTick() / f, 0);
  const auto secondStart = [f](std::int64_t t) { return (t * f) / T * T; };
  // Rounds up because a second need not begin on a frame boundary; the result is the first frame
  // starting at or after it.
  const auto firstOf = [f, &secondStart](std::int64_t t) { return (secondStart(t) + f - 1) / f; };
  const std::int64_t w0 = firstOf(first);
  // Steps back to the last label position at or before the left edge, so a label that begins off
  // screen still shows its end.
  const std::int64_t t0 = w0 + c * static_cast<std::int64_t>(std::floor(static_cast<double>(first - w0) / c));
  const std::int64_t count = (first - t0) + static_cast<std::int64_t>(std::ceil(r.width / p)) + 2;
  double previousEnd = -std::numeric_limits<double>::infinity();
  for (std::int64_t t = t0; t < t0 + count; ++t) {
    if (t > kMax / f) break;
    const double x = r.xOf(t * f);
    if (x >= r.width) break;
    const std::int64_t w = firstOf(t);
    const bool secondFirst = t == w;
    if (secondFirst) {
      r.tick(x, 0, 6);
    } else {
      r.tick(x, r.height - 3, r.height);
    }
    const std::int64_t n = t - w;
    if (!secondFirst && n % c != 0) continue;
    const QString label =
        secondFirst ? QString::fromStdString(elapsedText(secondStart(t))) : QStringLiteral("%1f").arg(n);
    const double lw = r.textWidth(label);
    if (!secondFirst) {
      const std::int64_t nextSecond = (secondStart(t) + T + f - 1) / f;
      if (x + 4 < previousEnd || r.xOf(nextSecond * f) < x + lw + 8) continue;
    }
    r.text(x + 4, 0, label);
    previousEnd = x + lw + 8;
  }
}

// The sample text reserves the room for a label, at least 80 pixels, and that room in seconds
// selects the major step.
void paintElapsed(const RulerPaint& r, std::int64_t f) {
  const double spacing = std::max(80.0, r.textWidth(QStringLiteral("0000:00:00.000")) + 16);
  const double ppt = r.camera.pixelsPerTick();
  if (static_cast<double>(f) * ppt >= 8) {
    paintFrames(r, f);
    return;
  }
  const std::int64_t m = TimelineRuler::majorStepSecondsFor(spacing / ppt / static_cast<double>(T));
  const std::int64_t e = m * T;
  const std::int64_t b = std::max<std::int64_t>(r.camera.baseTick(), 0);
  std::int64_t g = b - b % e;
  // Keeps minor ticks on whole seconds: a step of 10 splits into five parts of 2, a step of 2 into
  // two of 1, and a step of 1 is not split.
  const std::int64_t n = m % 5 == 0 ? 5 : (m % 2 == 1 ? 1 : 2);
  const auto times = static_cast<std::int64_t>(std::ceil(r.width / spacing)) + 2;
  for (std::int64_t i = 0; i < times; ++i) {
    const double x = r.xOf(g);
    if (x >= r.width) break;
    r.tick(x, 0, 6);
    const QString label = QString::fromStdString(elapsedText(g));
    r.text(x + 4, 0, label);
    const double clear = x + 4 + r.textWidth(label) + 4;
    for (std::int64_t j = 1; j < n; ++j) {
      const double mx = x + static_cast<double>(j * (e / n)) * ppt;
      if (mx > clear) r.tick(mx, 0, 3);
    }
    if (g > kMax - e) break;
    g += e;
  }
}

struct TickStyle {
  double top, bottom, alpha;
};

// The order is major, middle, minor, which paintTimecode relies on when indexing. Centered major
// ticks start below the text: h = 40 and th = 16 give 26 to 38.
std::array<TickStyle, 3> tickStyles(TimelineRulerTimecodeLayout layout, double h, double th) {
  const double c = h / 2;
  switch (layout) {
    case TimelineRulerTimecodeLayout::centered:
      return {{{std::max(c + 6, c + th / 2 - 2), h - 2, 1}, {c - 6, c + 4, 0.85}, {c - 6, c + 1, 0.6}}};
    case TimelineRulerTimecodeLayout::overlay:
      return {{{c - 8, h - 3, 0.75}, {c - 8, c + 5, 0.45}, {c - 8, c + 2, 0.45}}};
    default:
      return {{{c - 8, c + 7, 1}, {c - 6, c + 4, 0.85}, {c - 6, c + 1, 0.6}}};
  }
}

struct Label {
  QString text;
  QRectF box;
};

// Steps count from timeline frame 0, and the start offset changes just the text. The labels come
// back ordered from left to right, as the tick loop in paintTimecode needs, and none are returned
// when the text is taller than the ruler.
std::vector<Label> timecodeLabels(const RulerPaint& r, const TimelineRulerTimecode& tc, const TimelineRulerScale& scale,
                                  TimelineRulerTimecodeLayout layout, std::int64_t first, double p) {
  const std::int64_t f = tc.ticksPerFrame();
  const std::int64_t mj = scale.majorFrames;
  const QFontMetricsF metrics(r.font);
  std::vector<Label> labels;
  const auto count = static_cast<std::int64_t>(std::ceil(r.width / (static_cast<double>(mj) * p))) + 2;
  for (std::int64_t i = 0; i <= count; ++i) {
    const std::int64_t w = (first - first % mj) + i * mj;
    if (w > kMax / f) break;
    const QString text = QString::fromStdString(tc.formatFrame(w));
    const double tw = metrics.horizontalAdvance(text);
    const double th = metrics.height();
    if (th > r.height) continue;
    const double x = r.xOf(w * f);
    const double left = layout == TimelineRulerTimecodeLayout::centered ? x - tw / 2 : x + 7;
    if (!(left + tw > 0) || !(left < r.width)) continue;
    if (!labels.empty() && left < labels.back().box.right() + 24) continue;
    labels.push_back({text, QRectF(left, (r.height - th) / 2, tw, th)});
  }
  return labels;
}

void paintTimecode(const RulerPaint& r, const TimelineRulerTimecode& tc, TimelineRulerTimecodeLayout layout) {
  const std::int64_t f = tc.ticksPerFrame();
  const double p = static_cast<double>(f) * r.camera.pixelsPerTick();
  const std::int64_t first = std::max<std::int64_t>(r.camera.baseTick() / f, 0);
  const auto visible = static_cast<std::int64_t>(std::ceil(r.width / p));
  std::string a = tc.formatFrame(first);
  std::string b = tc.formatFrame(first + visible);
  std::string sample = a.size() > b.size() ? a : b;
  // With the digits all set to 8, the measured width and so the scale depend on the length of the
  // text, not on the digits in view.
  std::replace_if(sample.begin(), sample.end(), [](char ch) { return ch >= '0' && ch <= '9'; }, '8');
  const TimelineRulerScale scale =
      TimelineRulerScale::resolve(tc.nominalFramesPerSecond(), r.textWidth(QString::fromStdString(sample)) + 24, p);
  const std::vector<Label> labels = timecodeLabels(r, tc, scale, layout, first, p);
  const double th = QFontMetricsF(r.font).height();
  const std::array<TickStyle, 3> styles = tickStyles(layout, r.height, th);
  const std::int64_t mn = scale.minorFrames;
  const auto count = static_cast<std::int64_t>(std::ceil(r.width / (static_cast<double>(mn) * p))) + 2;
  std::size_t label = 0;
  for (std::int64_t i = 0; i <= count; ++i) {
    const std::int64_t w = (first - first % mn) + i * mn;
    if (w > kMax / f) break;
    const double x = r.xOf(w * f);
    if (x >= r.width) break;
    const bool major = w % scale.majorFrames == 0;
    const bool middle = !major && scale.middleFrames && w % *scale.middleFrames == 0;
    // Outside the overlay layout, lesser ticks within 4 pixels of a label are skipped. Since x
    // only grows, one forward cursor over the ordered labels is enough.
    if (!major && layout != TimelineRulerTimecodeLayout::overlay) {
      while (label < labels.size() && labels[label].box.right() + 4 <= x) ++label;
      if (label < labels.size() && labels[label].box.left() - 4 < x && x < labels[label].box.right() + 4) continue;
    }
    const TickStyle& s = styles[major ? 0 : (middle ? 1 : 2)];
    r.tick(x, s.top, s.bottom, s.alpha);
  }
  for (const Label& l : labels) {
    if (layout == TimelineRulerTimecodeLayout::overlay) {
      // Ticks run behind overlay text, so its outline is stroked in the background colour first;
      // stroking after the text would cover its edges.
      QPainterPath halo;
      halo.addText(QPointF(l.box.left(), l.box.top() + QFontMetricsF(r.font).ascent()), r.font, l.text);
      r.canvas.strokePath(
          halo, QPen(QColor::fromRgba(r.theme.rulerBackgroundColor), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    r.text(l.box.left(), l.box.top(), l.text);
  }
}

// Paints the ruler strip from the controller.
class RulerCanvas final : public QWidget {
 public:
  // The opaque attribute means Qt does not clear the background, so paintEvent must fill the whole
  // rectangle. The controller has to outlive this widget.
  RulerCanvas(TimelineViewController& controller, TimelineRulerStyle style, TimelineRulerTimecodeLayout layout,
              QWidget* parent)
      : QWidget(parent), controller_(controller), style_(style), layout_(layout) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    listener_ = controller_.viewportChanges().addListener([this] { update(); });
  }
  ~RulerCanvas() override { controller_.viewportChanges().removeListener(listener_); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter canvas(this);
    const TimelineThemeData& theme = TimelineThemeData::of(this);
    canvas.fillRect(rect(), QColor::fromRgba(theme.rulerBackgroundColor));
    if (width() <= 0 || height() <= 0) return;
    const PainterState saved(canvas);
    canvas.setClipRect(rect());
    canvas.setRenderHint(QPainter::TextAntialiasing, true);
    const QFont font = timelineFont(theme.rulerTextStyle, 1);
    canvas.setFont(font);
    const RulerPaint r{canvas,
                       theme,
                       controller_.camera(),
                       TimelineViewportRect(width(), height()),
                       font,
                       static_cast<double>(width()),
                       static_cast<double>(height())};
    if (style_ == TimelineRulerStyle::timecode) {
      paintTimecode(r, TimelineRulerTimecode(controller_.format()), layout_);
    } else {
      paintElapsed(r, controller_.frameTicks());
    }
  }

 private:
  TimelineViewController& controller_;
  TimelineRulerStyle style_;
  TimelineRulerTimecodeLayout layout_;
  providers::ChangeNotifier::ListenerId listener_;
};

}  // namespace
}  // namespace detail

// Timecode needs its text line plus 12 pixels: size 12, line height 1.2 and scale 1 make 26.4,
// which the constructor rounds up to 27 when the theme's height is no larger.
double TimelineRuler::heightFor(const TimelineThemeData& theme, double textScale, TimelineRulerStyle style) {
  if (style == TimelineRulerStyle::elapsed) return theme.rulerHeight;
  const double size = theme.rulerTextStyle.size > 0 ? theme.rulerTextStyle.size : 12;
  return std::max(theme.rulerHeight, textScale * size * lineHeight(theme.rulerTextStyle) + 12);
}

// Rounds up to a listed step, so 45 gives 60. Past one day it doubles, so 100000 gives 172800.
std::int64_t TimelineRuler::majorStepSecondsFor(double desiredSeconds) {
  if (!std::isfinite(desiredSeconds) || desiredSeconds < 0) {
    throw timeline::ArgumentFailure("desiredSeconds", "must be finite and non-negative",
                                    std::to_string(desiredSeconds));
  }
  for (const std::int64_t s : kSecondSteps) {
    if (static_cast<double>(s) >= desiredSeconds) return s;
  }
  // Twice this many seconds in ticks still fits in 64 bits, so m * T in paintElapsed cannot
  // overflow. A longer request gets this cap, although it is shorter than asked.
  constexpr std::int64_t kCap = 3'267'918'096;
  std::int64_t s = 86400;
  while (static_cast<double>(s) < desiredSeconds && s < kCap) s = std::min(s * 2, kCap);
  return s;
}

TimelineRuler::TimelineRuler(TimelineViewController& controller, TimelineRulerStyle style,
                             TimelineRulerTimecodeLayout layout, QWidget* parent)
    : QWidget(parent) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  auto* canvas = new detail::RulerCanvas(controller, style, layout, nullptr);
  region_ = new TimelineInteractionRegion(controller, canvas, {.scrubOnly = true, .keyframesEnabled = false}, this);
  box->addWidget(region_);
  setFixedHeight(static_cast<int>(std::ceil(heightFor(TimelineThemeData::of(this), 1, style))));
}

TimelineRuler::~TimelineRuler() = default;

}  // namespace velmor::timeline_ui
