/*
 * Draws a clip's keyframes as rows of diamonds under a header, and turns clicks into seeks. A
 * config is turned into tracks, one row each, with keys as absolute ticks in ascending order, and
 * two mapping functions convert between ticks and pixels for painting, hit testing and seeking
 * alike. Painting has two layers: a cached pixmap with what stays the same while the playhead
 * moves between keys, and on top the time, the playhead's line and the diamonds at the playhead. A
 * generation counter, raised when tracks, labels or the time range change, makes that pixmap
 * stale, so new code that alters the tracks has to raise it too.
 */
#include <velmor/features/properties/keyframe_timeline.hpp>

#include <algorithm>
#include <cmath>

#include <QtGui/QHelpEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>
#include <QtWidgets/QToolTip>

#include "property_texts.hpp"
#include <velmor/features/properties/animation_labels.hpp>
#include <velmor/features/properties/effect_labels.hpp>
#include <velmor/features/properties/property_number_format.hpp>
#include <velmor_editor/commands/clip_effect.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties::detail {

namespace {

constexpr double kKeyframeTicksPerSecond = 1'411'200'000.0;

QColor keyframeColor(ui::Argb c) { return QColor::fromRgba(c); }

constexpr int kDiamondBox = 10;

// A 9-pixel diamond (a square turned by 45°) centred in a 10-pixel box.
QPixmap diamondPixmap(ui::Argb color, qreal ratio) {
  // The backing store is in device pixels: at a ratio of 2 it is 20 by 20. Setting the ratio
  // before the painter opens keeps the drawing below in logical pixels.
  QPixmap pixmap(QSize(kDiamondBox, kDiamondBox) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // A new QPixmap has undefined content, so the area around the diamond must be cleared.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath diamond;
  const double c = kDiamondBox / 2.0;
  // Half a pixel short of the box on each side, so the antialiased tips are not cut off.
  const double r = 4.5;
  diamond.moveTo(c, c - r);
  diamond.lineTo(c + r, c);
  diamond.lineTo(c, c + r);
  diamond.lineTo(c - r, c);
  diamond.closeSubpath();
  p.fillPath(diamond, QColor::fromRgba(color));
  return pixmap;
}

// 2,822,400,000 ticks are 2.0 seconds. Callers pass times relative to the clip's start.
QString seconds(std::int64_t ticks) {
  return QString::fromStdString(formatFixed(static_cast<double>(ticks) / kKeyframeTicksPerSecond, 2)) +
         QStringLiteral(" s");
}

// A layer's keys: the clip start plus the offsets of its animated fields' keys.
template <class Layer>
std::vector<std::int64_t> layerKeys(const Layer& layer, const timeline::ElementRecord& record, std::int64_t start,
                                    std::int64_t offset) {
  // Asks for the keys of all the layer's animated fields in one call, so the layer gets a single
  // row whichever of its fields has the key. The offsets returned count from the clip's start;
  // adding it makes them comparable with the playhead.
  std::vector<std::string> targets;
  for (const std::string& field : layer.animatedFields()) targets.push_back(layer.target(field));
  std::vector<std::int64_t> keys = editor::ClipParameterAnimation(record, offset).keyOffsets(targets);
  for (std::int64_t& key : keys) key += start;
  return keys;
}

}  // namespace

KeyframeTimeline::KeyframeTimeline(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setObjectName("picture-key-strip");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  tracks_ = buildTracks();
}

// Decides what the new config makes stale. A changed number of tracks changes the height; changed
// tracks or a changed range make the cached pixmap stale. A moved playhead alone does neither:
// paintEvent compares currentKey() itself.
void KeyframeTimeline::setConfig(Config config) {
  // Taken before the config is replaced, since lastFrameOffset() reads it. The range counts on its
  // own because the same keys land on other pixels when the clip's start or length changes.
  const std::pair<std::int64_t, std::int64_t> range{config_.animation.start, lastFrameOffset()};
  config_ = std::move(config);
  std::vector<Track> next = buildTracks();
  if (next.size() != tracks_.size()) updateGeometry();
  if (next != tracks_ || range != std::pair{config_.animation.start, lastFrameOffset()}) ++generation_;
  tracks_ = std::move(next);
  update();
}

// The offset at which the clip's last frame begins, which is the right end of the strip. With
// frames of 10 ticks, a duration of 100 gives 10 * (99 / 10) = 90, and 95 gives 90 as well. A
// frame length of 0 counts as 1 to keep the division defined.
std::int64_t KeyframeTimeline::lastFrameOffset() const noexcept {
  const std::int64_t frame = std::max<std::int64_t>(1, config_.animation.frameTicks);
  return frame * ((config_.animation.duration() - 1) / frame);
}

QString KeyframeTimeline::headerTime() const { return seconds(config_.animation.keys.localTick()); }

// Lists the transform channels first, each with a row even when it has no keys, then the stroke
// layers, then the effect layers. A track's place in this list is its row on screen and its index
// in elided_. The key lists must be ascending, because currentKey and both marker painters search
// them by bisection.
std::vector<KeyframeTimeline::Track> KeyframeTimeline::buildTracks() const {
  const PictureClipAnimation& a = config_.animation;
  std::vector<Track> tracks;
  for (const editor::TransformChannel channel : editor::kTransformChannels) {
    tracks.push_back(
        {std::string(channelName(channel)), TransformChannelLabel::label(this, channel), a.keys.keyTimes(channel)});
  }
  // A playhead before or after the clip is brought to its first or last frame for the key lookup;
  // the layer stacks below get the unclamped distance.
  const std::int64_t offset = std::clamp<std::int64_t>(a.playhead - a.start, 0, lastFrameOffset());
  const std::int64_t local = a.playhead - a.start;
  const QString stroke = textsOf(this).stroke();
  for (const editor::ClipStrokeLayer& layer : editor::ClipStrokeStack(a.record(), local).layers()) {
    tracks.push_back({"stroke-" + layer.id, stroke, layerKeys(layer, a.record(), a.start, offset)});
  }
  for (const editor::ClipEffectLayer& layer : editor::ClipEffectStack(a.record(), local).layers()) {
    tracks.push_back(
        {layer.id, EffectTypeLabel::label(this, layer.type), layerKeys(layer, a.record(), a.start, offset)});
  }
  return tracks;
}

// The width has no influence: rows have a fixed height and labels are cut, not wrapped.
int KeyframeTimeline::heightForWidth(int) const {
  return kHeaderHeight + kHeaderGap + static_cast<int>(tracks_.size()) * kTrackHeight;
}

QSize KeyframeTimeline::sizeHint() const { return {240, heightForWidth(240)}; }

QRect KeyframeTimeline::trackArea(std::size_t index) const {
  const int top = kHeaderHeight + kHeaderGap + static_cast<int>(index) * kTrackHeight;
  return {kLabelWidth, top, std::max(0, width() - kLabelWidth), kTrackHeight};
}

// Gives a position inside a track's area, not inside the widget; callers add the area's left edge.
// With a start of 1000 and a last frame offset of 90, tick 1045 lies halfway along the usable
// width. Ticks outside the clip are held at the ends.
double KeyframeTimeline::xOf(std::int64_t tick, int areaWidth) const noexcept {
  const std::int64_t last = lastFrameOffset();
  // A clip of a single frame has nothing to scale by, so its keys sit at the left end.
  if (last == 0) return kInset;
  const double usable = std::max(1, areaWidth - 2 * kInset);
  const double f =
      std::clamp(static_cast<double>(tick - config_.animation.start) / static_cast<double>(last), 0.0, 1.0);
  return kInset + f * usable;
}

// The reverse of xOf, snapped to whole frames. With frames of 10 ticks and a last offset of 90, a
// click at 0.52 of the width is 4.68 frames, which rounds to 5 and gives offset 50. Clicks in the
// inset at either side take the first or last frame.
std::int64_t KeyframeTimeline::tickAt(double x, int areaWidth) const noexcept {
  const std::int64_t last = lastFrameOffset();
  const std::int64_t frame = std::max<std::int64_t>(1, config_.animation.frameTicks);
  const double usable = std::max(1, areaWidth - 2 * kInset);
  const double f = std::clamp((x - kInset) / usable, 0.0, 1.0);
  // std::round takes halves away from zero: exactly halfway goes to the later frame.
  const double frames = std::round(f * static_cast<double>(last) / static_cast<double>(frame));
  const std::int64_t offset = std::clamp<std::int64_t>(static_cast<std::int64_t>(frames) * frame, 0, last);
  return config_.animation.start + offset;
}

// Rounds x just as paintMarkers and paintCurrent do, so the rectangles for hits and tooltips stay
// over the drawn diamonds. Change the three together.
std::vector<KeyframeTimeline::Marker> KeyframeTimeline::markers() const {
  std::vector<Marker> out;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const QRect area = trackArea(i);
    for (const std::int64_t key : tracks_[i].keys) {
      const int x = area.left() + static_cast<int>(std::lround(xOf(key, area.width())));
      out.push_back({"picture-key-marker-" + tracks_[i].id + "-" + std::to_string(key),
                     tracks_[i].label + QLatin1Char(' ') + seconds(key - config_.animation.start),
                     QRect(x - kMarker / 2, area.top() + 4, kMarker, kMarker), key, key == config_.animation.playhead});
    }
  }
  return out;
}

std::optional<KeyframeTimeline::Marker> KeyframeTimeline::markerAt(QPoint point) const {
  // The one at the playhead lies on top, then the last drawn.
  std::vector<Marker> all = markers();
  // Moves the markers at the playhead to the end and keeps the order of the others, so the
  // backward search below meets them in the order they cover each other.
  std::stable_partition(all.begin(), all.end(), [](const Marker& m) { return !m.current; });
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->rect.contains(point)) return std::move(*it);
  }
  return std::nullopt;
}

bool KeyframeTimeline::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (const std::optional<Marker> marker = markerAt(help->pos())) {
      QToolTip::showText(help->globalPos(), marker->tooltip, this, marker->rect);
    } else {
      QToolTip::hideText();
      event->ignore();
    }
    return true;
  }
  // Track labels are translated when the tracks are built, so a new language needs new tracks and
  // a newly painted base.
  if (event->type() == QEvent::LanguageChange) {
    tracks_ = buildTracks();
    ++generation_;
  }
  return QWidget::event(event);
}

void KeyframeTimeline::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !config_.enabled || !config_.seek) return;
  const QPoint at = event->position().toPoint();
  // A marker goes before the track under it: it seeks to the key's exact tick, while tickAt would
  // give the nearest frame, and a key need not lie on one.
  if (const std::optional<Marker> marker = markerAt(at)) {
    // The handler does not wait for the seek; detach lets the task run on by itself.
    config_.seek(marker->tick).detach();
    return;
  }
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const QRect area = trackArea(i);
    // A click in the header or on a label lies in no track area and does nothing.
    if (!area.contains(at)) continue;
    config_.seek(tickAt(at.x() - area.left(), area.width())).detach();
    return;
  }
}

// Gives the playhead's tick when a track has a key exactly there. As part of the BaseKey this
// keeps the cached pixmap while the playhead moves between keys and renews it when the playhead
// reaches or leaves one.
std::optional<std::int64_t> KeyframeTimeline::currentKey() const {
  const std::int64_t playhead = config_.animation.playhead;
  for (const Track& track : tracks_) {
    if (std::binary_search(track.keys.begin(), track.keys.end(), playhead)) return playhead;
  }
  return std::nullopt;
}

// Each track's markers in order but the one at the playhead; with `onlyAt`, only those that cover
// that column.
void KeyframeTimeline::paintMarkers(QPainter& p, std::optional<int> onlyAt) const {
  const std::int64_t playhead = config_.animation.playhead;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const QRect area = trackArea(i);
    const std::vector<std::int64_t>& keys = tracks_[i].keys;
    auto xAt = [&](std::int64_t key) { return area.left() + static_cast<int>(std::lround(xOf(key, area.width()))); };
    auto from = keys.begin();
    auto to = keys.end();
    // Narrows the keys by bisection instead of testing each one, as this runs on every paint. For
    // column 50 the run holds the markers with x from 46 to 55, those whose 10-pixel box covers
    // the column.
    if (onlyAt) {
      // x grows with the tick: the markers over the column form one run.
      from = std::partition_point(keys.begin(), keys.end(),
                                  [&](std::int64_t key) { return xAt(key) + kDiamondBox / 2 <= *onlyAt; });
      to = std::partition_point(from, keys.end(),
                                [&](std::int64_t key) { return xAt(key) - kDiamondBox / 2 <= *onlyAt; });
    }
    for (auto it = from; it != to; ++it) {
      // Left out of the base so that no muted diamond shows under the one paintCurrent draws.
      if (*it == playhead) continue;
      p.drawPixmap(QPoint(xAt(*it) - kDiamondBox / 2, area.top() + 4 + kMarker / 2 - kDiamondBox / 2), mutedDiamond_);
    }
  }
}

// The markers at the playhead, over everything else.
void KeyframeTimeline::paintCurrent(QPainter& p) const {
  const std::int64_t playhead = config_.animation.playhead;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (!std::binary_search(tracks_[i].keys.begin(), tracks_[i].keys.end(), playhead)) continue;
    const QRect area = trackArea(i);
    const int x = area.left() + static_cast<int>(std::lround(xOf(playhead, area.width())));
    p.drawPixmap(QPoint(x - kDiamondBox / 2, area.top() + 4 + kMarker / 2 - kDiamondBox / 2), currentDiamond_);
  }
}

// The header's title, the labels, the track lines and every marker but the one at the playhead.
void KeyframeTimeline::paintBase(const BaseKey& key) {
  ++basePaints_;
  base_ = QPixmap(key.size * key.ratio);
  base_.setDevicePixelRatio(key.ratio);
  base_.fill(Qt::transparent);
  QPainter p(&base_);
  // Whole-pixel lines and pre-drawn markers: no antialiasing needed.
  p.setFont(ui::fontOf(key.titleStyle));
  p.setPen(keyframeColor(key.title));
  p.drawText(QRect(0, 0, width(), kHeaderHeight), Qt::AlignLeading | Qt::AlignVCenter, textsOf(this).keyframes());
  p.setFont(ui::fontOf(key.smallStyle));
  const QFontMetrics metrics(ui::fontOf(key.smallStyle));
  if (elided_.size() != tracks_.size()) elided_.resize(tracks_.size());
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const QRect area = trackArea(i);
    p.setPen(keyframeColor(key.smallStyle.color.value_or(key.muted)));
    // Elided once per label: the label column's width is fixed.
    if (elided_[i].first != tracks_[i].label) {
      elided_[i] = {tracks_[i].label, metrics.elidedText(tracks_[i].label, Qt::ElideRight, kLabelWidth - 2)};
    }
    p.drawText(QRect(0, area.top(), kLabelWidth - 2, kTrackHeight), Qt::AlignLeading | Qt::AlignVCenter,
               elided_[i].second);
    // Uses the same inset as xOf, so the first and last frames' diamonds sit at the ends of the
    // line.
    p.fillRect(QRect(area.left() + kInset, area.top() + 15, std::max(0, area.width() - 2 * kInset), 1),
               keyframeColor(key.outline));
  }
  paintMarkers(p, std::nullopt);
}

void KeyframeTimeline::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  const ui::TextStyle title = ui::AppTheme::propertySectionTitleStyle(t);
  const ui::TextStyle small = t.textTheme.bodySmall;
  const ui::Argb muted = t.scheme.onSurfaceVariantOr();
  const qreal ratio = devicePixelRatioF();
  // Markers as blits of one drawn diamond per colour: a strip of many keys pays for two paths.
  if (diamondKey_ != std::tuple{muted, t.scheme.primary, ratio}) {
    diamondKey_ = {muted, t.scheme.primary, ratio};
    mutedDiamond_ = diamondPixmap(muted, ratio);
    currentDiamond_ = diamondPixmap(t.scheme.primary, ratio);
  }
  // Holds what paintBase depends on besides the tracks, for which generation_ stands. A new input
  // to paintBase belongs in here, or the pixmap would go on showing the old one.
  BaseKey key{size(),
              ratio,
              generation_,
              currentKey(),
              muted,
              t.scheme.outlineVariant,
              title.color.value_or(t.scheme.onSurface),
              title,
              small};
  if (!baseKey_ || *baseKey_ != key) {
    paintBase(key);
    baseKey_ = std::move(key);
  }
  QPainter p(this);
  p.drawPixmap(0, 0, base_);
  p.setFont(ui::fontOf(small));
  p.setPen(keyframeColor(small.color.value_or(muted)));
  // Drawn on each paint, not into the base, because it changes with the playhead.
  p.drawText(QRect(0, 0, width(), kHeaderHeight), Qt::AlignTrailing | Qt::AlignVCenter, headerTime());
  const PictureClipAnimation& a = config_.animation;
  if (a.playheadInside()) {
    const QRect first = trackArea(0);
    // A line one pixel wide centred on x starts at x - 0.5: for x = 100.3 that is 99.8, so column
    // 100.
    const int column = static_cast<int>(std::lround(first.left() + xOf(a.playhead, first.width()) - 0.5));
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      p.fillRect(QRect(column, trackArea(i).top() + 3, 1, kTrackHeight - 6), keyframeColor(t.scheme.primary));
    }
    // The markers lie over the playhead's line, as they lie over the track's.
    p.save();
    // Only the line's own column is painted again. Without the clip the diamonds' soft edges would
    // be blended a second time and look heavier.
    p.setClipRect(QRect(column, 0, 1, height()));
    paintMarkers(p, column);
    p.restore();
  }
  if (baseKey_->current) paintCurrent(p);
}

}  // namespace velmor::features::properties::detail
