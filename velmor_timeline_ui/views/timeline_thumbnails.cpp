// The thumbnail row of a visual clip: one tile grid per retime section, visible tiles painted,
// two more on each side asked for after every section is painted.
#include <algorithm>
#include <cmath>

#include <QtGui/QPainter>

#include "timeline_paint_support.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_painter.hpp>

namespace velmor::timeline_ui::detail {

namespace {

// Times are in ticks, with projectStart counted from the clip's own start. A negative sourceDelta
// plays backwards and zero holds one source position, so code may divide by sourceDelta only after
// testing it.
struct Section {
  double projectStart;
  double duration;
  double sourceStart;
  double sourceDelta;
};

// Both ranges are half-open tile indexes. Tiles in skipFrom to skipTo were requested while
// painting, so only those on either side of them within from to to are left to request.
struct Prefetch {
  std::int64_t from;
  std::int64_t to;
  std::int64_t skipFrom;
  std::int64_t skipTo;
  double m;
  double sourceStart;
  bool frozen;
  std::int64_t span;
};

// Without a retime the whole clip is one section. Otherwise each start is the sum of the earlier
// durations, so sections meet without gaps: durations of 100 and 50 start at 0 and 100.
std::vector<Section> sectionsOf(const timeline::ElementRecord& record) {
  std::vector<Section> sections;
  if (!record.retime()) {
    sections.push_back({0, static_cast<double>(record.duration()), static_cast<double>(record.sourceStart()),
                        static_cast<double>(record.sourceDuration())});
    return sections;
  }
  double start = 0;
  for (const timeline::RetimeSegmentRecord& segment : record.retime()->segments()) {
    const auto d = static_cast<double>(segment.projectDuration());
    sections.push_back(
        {start, d, static_cast<double>(segment.sourceStart()), static_cast<double>(segment.sourceDelta())});
    start += d;
  }
  return sections;
}

}  // namespace

void TimelinePainter::paintThumbnails(QPainter& canvas, const Pass& pass, const QPainterPath& shape, const Item& item,
                                      const TimelineRect& preview) const {
  const timeline::ElementRecord& record = *item.record;
  // Written as a negated comparison so that a NaN height is turned away too.
  if (in_.thumbnails == nullptr || record.duration() <= 0 || !(preview.height() > 0)) return;
  const TimelineRect visible = intersect(preview, pass.canvas);
  if (!(visible.width() > 0) || !(visible.height() > 0)) return;
  const std::optional<double> known = in_.thumbnails->aspectRatioFor(record);
  const double aspect = known && std::isfinite(*known) && *known > 0 ? std::clamp(*known, 0.05, 20.0) : 16.0 / 9.0;
  // The 1 px floor keeps the divisions by w finite and bounds the number of tiles on very low
  // rows.
  const double w = std::max(preview.height() * aspect, 1.0);
  const double ppt = pass.camera().pixelsPerTick();
  const double tileTicks = w / ppt;
  const auto duration = static_cast<double>(record.duration());
  // The grid starts 1 px left of the shape, or a quarter of the clip's width if that is less, so a
  // 2 px clip moves by only 0.5 px.
  const double x0 = shape.boundingRect().left() - std::min(duration * ppt / 4, 1.0);
  const std::optional<std::int64_t> rangeStart = record.mediaStart();
  const std::optional<std::int64_t> rangeDuration = record.mediaDuration();
  // Asks for the image at the middle of tile i: with m = 100, tile 3 asks for tick 350. A held
  // section asks for its single source tick whatever the index.
  const auto demand = [&](std::int64_t i, const Section& s, double m, std::int64_t span) {
    double tick = s.sourceDelta != 0 ? std::round((static_cast<double>(i) + 0.5) * m) : s.sourceStart;
    if (rangeStart && rangeDuration) {
      // The end of the media range is exclusive: a start of 1000 and a duration of 500 allow 1000
      // to 1499.
      tick = std::clamp(tick, static_cast<double>(*rangeStart),
                        static_cast<double>(*rangeStart) + static_cast<double>(*rangeDuration) - 1);
    } else {
      tick = std::max(tick, 0.0);
    }
    return in_.thumbnails->imageFor(record, static_cast<std::int64_t>(tick), w, preview.height(), span,
                                    in_.devicePixelRatio);
  };
  const PainterState saved(canvas);
  canvas.setClipPath(shape, Qt::IntersectClip);
  canvas.setClipRect(toQt(visible), Qt::IntersectClip);
  std::vector<std::pair<Section, Prefetch>> prefetches;
  for (const Section& s : sectionsOf(record)) {
    const TimelineRect section{x0 + s.projectStart * ppt, preview.top, x0 + (s.projectStart + s.duration) * ppt,
                               preview.bottom};
    const TimelineRect a = intersect(preview, section);
    const TimelineRect v = intersect(a, visible);
    if (!(v.width() > 1e-10) || !(v.height() > 0)) continue;
    // The x of tile 0 is where source tick 0 would fall, so tiles stay tied to source times when
    // the clip's left edge is trimmed. With left 100, duration 200, delta 400, source start 40 and
    // 1 px per tick, it is 100 - 200 / 400 * 40 = 80. A held section has no such slope and is tied
    // to a project position instead.
    const double o =
        s.sourceDelta != 0
            ? section.left - (s.duration / s.sourceDelta * s.sourceStart) * ppt
            : section.left - (static_cast<double>(pass.query.localContext(*item.element).start) + s.projectStart) * ppt;
    // Source ticks per tile, negative when reversed. In the example above a 50 px tile covers 100
    // source ticks.
    const double m = tileTicks * (s.sourceDelta / s.duration);
    const auto span = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(std::abs(m))), 1);
    const auto cell = [&](double x, bool up) {
      return static_cast<std::int64_t>(up ? std::ceil((x - o) / w) : std::floor((x - o) / w));
    };
    // Rounding the left edge down and the right edge up includes tiles that are only partly
    // visible.
    const std::int64_t i0 = std::max(cell(a.left, false), cell(v.left, false));
    const std::int64_t i1 = std::min(cell(a.right, true), cell(v.right, true));
    // The margin stops at the section's own tiles, so a section seen to its end requests nothing
    // beyond it.
    const std::int64_t p0 = std::max(cell(a.left, false), i0 - 2);
    const std::int64_t p1 = std::min(cell(a.right, true), i1 + 2);
    {
      const PainterState inner(canvas);
      canvas.setClipRect(toQt(v), Qt::IntersectClip);
      canvas.setRenderHint(QPainter::SmoothPixmapTransform, false);
      for (std::int64_t i = i0; i < i1; ++i) {
        const QImage image = demand(i, s, m, span);
        if (image.isNull()) continue;
        const QRectF tile(o + static_cast<double>(i) * w, preview.top, w, preview.height());
        canvas.fillRect(tile, Qt::black);
        // Cover: scale to fill the tile, centred, the overflow cut.
        const double scale = std::max(tile.width() / image.width(), tile.height() / image.height());
        // For a 160x90 tile and a 100x100 image the scale is 1.6, so 100x56.25 image pixels are
        // shown, starting 21.875 down.
        const QSizeF shown(tile.width() / scale, tile.height() / scale);
        const QRectF source(QPointF((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2), shown);
        canvas.drawImage(tile, image, source);
      }
    }
    prefetches.push_back({s, Prefetch{p0, p1, i0, i1, m, s.sourceStart, s.sourceDelta == 0, span}});
  }
  for (const auto& [s, p] : prefetches) {
    // The images are discarded here. With painted tiles 4 to 8 and room on both sides, this
    // requests 2 and 3, then 9 and 10.
    for (std::int64_t i = p.from; i < p.skipFrom; ++i) (void)demand(i, s, p.m, p.span);
    for (std::int64_t i = p.skipTo; i < p.to; ++i) (void)demand(i, s, p.m, p.span);
  }
}

}  // namespace velmor::timeline_ui::detail
