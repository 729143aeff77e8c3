// Waveform columns of a clip, the envelope of a source span, and sample-exact project offsets.
#include <algorithm>
#include <cmath>
#include <numeric>

#include <QtGui/QPainter>

#include "timeline_paint_support.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_painter.hpp>

namespace velmor::timeline_ui {

namespace {

constexpr double kTicksPerSecond = 1'411'200'000.0;
constexpr Argb kClipIndicatorColor = 0xFFEF4444;

}  // namespace

// Returns the highest and lowest sample values in a tick span given in either order. Both start
// from zero, so the first is never negative and the second never positive.
std::pair<double, double> TimelineWaveform::envelope(std::int64_t fromTick, std::int64_t toTick) const {
  if (!levels || levels->empty() || frameCount <= 0) return {0, 0};
  const std::vector<TimelineWaveformLevel>& all = *levels;
  const auto position = [this](std::int64_t tick) {
    return (static_cast<double>(tick) / kTicksPerSecond - sourceStartSeconds) * sampleRate;
  };
  double s0 = position(std::min(fromTick, toTick));
  double s1 = position(std::max(fromTick, toTick));
  const auto frames = static_cast<double>(frameCount);
  // Spans wholly outside the samples are silent. An empty span exactly at sample 0 passes and
  // reads the first bucket.
  if ((s1 <= 0 && s0 < 0) || s0 >= frames) return {0, 0};
  s0 = std::clamp(s0, 0.0, frames);
  s1 = std::clamp(s1, 0.0, frames);
  // The first level's bucket size is the unit for all positions below and must be positive.
  const std::int64_t b0 = all.front().samplesPerBucket;
  std::int64_t start = static_cast<std::int64_t>(std::floor(s0 / static_cast<double>(b0))) * b0;
  // The span is widened to whole buckets and covers at least one. With buckets of 256, samples 300
  // to 700 become 256 to 768.
  const std::int64_t end =
      std::max(start + b0, static_cast<std::int64_t>(std::ceil(s1 / static_cast<double>(b0))) * b0);
  double high = 0;
  double low = 0;
  while (start < end) {
    const TimelineWaveformLevel* level = &all.front();
    // Tries levels from last to first and takes the first one whose bucket starts here and fits,
    // which cuts the number of reads. With levels of 256 and 1024, the range 768 to 2304 is read
    // as 256, 1024 and 256.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const std::int64_t u = it->samplesPerBucket;
      if (u > 0 && u % b0 == 0 && start % u == 0 && start + u <= end) {
        level = &*it;
        break;
      }
    }
    const std::int64_t u = level->samplesPerBucket;
    const auto k = static_cast<std::size_t>(start / u);
    for (const std::vector<float>& channel : level->channels) {
      // Each bucket takes three floats per channel, the low at 3k and the high at 3k + 1; the
      // third is not read here. Channels too short for this bucket are skipped.
      if (3 * k + 1 >= channel.size()) continue;
      low = std::min(low, static_cast<double>(channel[3 * k]));
      high = std::max(high, static_cast<double>(channel[3 * k + 1]));
    }
    start += u;
  }
  return {std::clamp(high, -1.0, 1.0), std::clamp(low, -1.0, 1.0)};
}

namespace detail {

// Moves a project offset down to the nearest one that maps to a whole source tick. For a duration
// of 10 and a source duration of 4 the gcd is 2 and the step 5, so offset 7 becomes 5.
std::int64_t sampleOffset(const timeline::ElementRecord& record, std::int64_t offset) {
  // Rounds towards minus infinity, so -7 with a step of 5 gives -10.
  const auto stepDown = [](std::int64_t value, std::int64_t step) {
    return step <= 0 ? value : (value >= 0 ? value / step : -((-value + step - 1) / step)) * step;
  };
  if (!record.retime()) {
    const std::int64_t duration = record.duration();
    const std::int64_t g = std::gcd(duration, record.sourceDuration());
    if (duration <= 0 || g == 0) return offset;
    return stepDown(offset, duration / g);
  }
  std::int64_t start = 0;
  // Steps are counted from the start of the segment holding the offset, since each has its own
  // ratio. An offset outside all segments is returned unchanged.
  for (const timeline::RetimeSegmentRecord& segment : record.retime()->segments()) {
    const std::int64_t d = segment.projectDuration();
    if (offset >= start && offset < start + d) {
      const std::int64_t g = std::gcd(d, segment.sourceDelta());
      return start + stepDown(offset - start, g == 0 ? 1 : d / g);
    }
    start += d;
  }
  return offset;
}

void TimelinePainter::paintWaveform(QPainter& canvas, const Pass& pass, const QPainterPath& shape, const Item& item,
                                    const TimelineRect& waveform) const {
  const timeline::ElementRecord& record = *item.record;
  if (in_.waveforms == nullptr || record.duration() <= 0 || !(waveform.width() > 0) || !(waveform.height() > 0)) {
    return;
  }
  const TimelineRect r = intersect(waveform, pass.canvas);
  if (!(r.width() > 0) || !(r.height() > 0)) return;
  const std::shared_ptr<const TimelineWaveform> data = in_.waveforms->waveformFor(record);
  if (!data) return;
  const QRectF outer = shape.boundingRect();
  // The time mapping reaches up to 1 px past the shape on each side: a left of 20 and width of 100
  // become 19 and 102.
  const double a = std::min(outer.width() / 2, 1.0);
  const double x0 = outer.left() - a;
  const double width = outer.width() + 2 * a;
  const auto duration = static_cast<double>(record.duration());
  const auto sourceAt = [&](double x) {
    // Columns that stick out past the ends are held to the clip's first or last offset.
    const auto offset = static_cast<std::int64_t>(std::clamp(std::floor((x - x0) / width * duration), 0.0, duration));
    return pass.query.sourceTimeAt(*item.element, sampleOffset(record, offset));
  };
  const double perPixel = static_cast<double>(sourceAt(x0 + width) - sourceAt(x0)) / width;
  double phase = 0;
  if (perPixel != 0 && std::isfinite(perPixel)) {
    // Ties the 2 px columns to source time, so bars do not shimmer as the clip is trimmed. Source
    // tick 1050 at 100 ticks per pixel is 10.5 px, which leaves a phase of 0.5. fmod keeps the
    // sign of its dividend, hence the correction below.
    phase = std::fmod(static_cast<double>(sourceAt(x0)) / perPixel, 2.0);
    if (phase < 0) phase += 2;
  }
  const double grid = x0 - phase;
  const auto first = static_cast<std::int64_t>(std::floor((r.left - grid) / 2));
  const auto last = static_cast<std::int64_t>(std::ceil((r.right - grid) / 2));
  const double h = waveform.height();
  const PainterState saved(canvas);
  canvas.setClipPath(shape, Qt::IntersectClip);
  canvas.setClipRect(toQt(r), Qt::IntersectClip);
  canvas.setRenderHint(QPainter::Antialiasing, false);
  const QPen bar(QColor::fromRgba(in_.theme->audioAccentColor), 1);
  const QPen clipped(QColor::fromRgba(kClipIndicatorColor), 1);
  for (std::int64_t j = first; j < last; ++j) {
    const double c = grid + 2 * static_cast<double>(j);
    const auto [high, low] = data->envelope(sourceAt(c), sourceAt(c + 2));
    // Gain is applied after the envelope's clamp, so the peak can pass 1: 0.6 at gain 2 gives 1.2,
    // a full-height bar with a clip mark on top. Silence still draws a 1 px bar.
    const double peak = std::max(std::abs(high), std::abs(low)) * data->gain;
    const double height = std::min(h, std::max(peak * h, 1.0));
    canvas.setPen(bar);
    canvas.drawLine(QPointF(c + 1, waveform.bottom - height), QPointF(c + 1, waveform.bottom));
    if (peak > 1) {
      canvas.setPen(clipped);
      canvas.drawLine(QPointF(c + 1, waveform.top), QPointF(c + 1, waveform.top + 2));
    }
  }
}

}  // namespace detail
}  // namespace velmor::timeline_ui
