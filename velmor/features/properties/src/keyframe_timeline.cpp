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

constexpr double kTicksPerSecond = 1'411'200'000.0;

QColor qc(ui::Argb c) { return QColor::fromRgba(c); }

constexpr int kDiamondBox = 10;

// A 9-pixel diamond (a square turned by 45°) centred in a 10-pixel box.
QPixmap diamondPixmap(ui::Argb color, qreal ratio) {
  QPixmap pixmap(QSize(kDiamondBox, kDiamondBox) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath diamond;
  const double c = kDiamondBox / 2.0;
  const double r = 4.5;
  diamond.moveTo(c, c - r);
  diamond.lineTo(c + r, c);
  diamond.lineTo(c, c + r);
  diamond.lineTo(c - r, c);
  diamond.closeSubpath();
  p.fillPath(diamond, QColor::fromRgba(color));
  return pixmap;
}

QString seconds(std::int64_t ticks) {
  return QString::fromStdString(formatFixed(static_cast<double>(ticks) / kTicksPerSecond, 2)) + QStringLiteral(" s");
}

// A layer's keys: the clip start plus the offsets of its animated fields' keys.
template <class Layer>
std::vector<std::int64_t> layerKeys(const Layer& layer, const timeline::ElementRecord& record, std::int64_t start,
                                    std::int64_t offset) {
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

void KeyframeTimeline::setConfig(Config config) {
  config_ = std::move(config);
  std::vector<Track> next = buildTracks();
  if (next.size() != tracks_.size()) updateGeometry();
  tracks_ = std::move(next);
  update();
}

std::int64_t KeyframeTimeline::lastFrameOffset() const noexcept {
  const std::int64_t frame = std::max<std::int64_t>(1, config_.animation.frameTicks);
  return frame * ((config_.animation.duration() - 1) / frame);
}

QString KeyframeTimeline::headerTime() const { return seconds(config_.animation.keys.localTick()); }

std::vector<KeyframeTimeline::Track> KeyframeTimeline::buildTracks() const {
  const PictureClipAnimation& a = config_.animation;
  std::vector<Track> tracks;
  for (const editor::TransformChannel channel : editor::kTransformChannels) {
    tracks.push_back(
        {std::string(channelName(channel)), TransformChannelLabel::label(this, channel), a.keys.keyTimes(channel)});
  }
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

int KeyframeTimeline::heightForWidth(int) const {
  return kHeaderHeight + kHeaderGap + static_cast<int>(tracks_.size()) * kTrackHeight;
}

QSize KeyframeTimeline::sizeHint() const { return {240, heightForWidth(240)}; }

QRect KeyframeTimeline::trackArea(std::size_t index) const {
  const int top = kHeaderHeight + kHeaderGap + static_cast<int>(index) * kTrackHeight;
  return {kLabelWidth, top, std::max(0, width() - kLabelWidth), kTrackHeight};
}

double KeyframeTimeline::xOf(std::int64_t tick, int areaWidth) const noexcept {
  const std::int64_t last = lastFrameOffset();
  if (last == 0) return kInset;
  const double usable = std::max(1, areaWidth - 2 * kInset);
  const double f =
      std::clamp(static_cast<double>(tick - config_.animation.start) / static_cast<double>(last), 0.0, 1.0);
  return kInset + f * usable;
}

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
  // The last drawn lies on top.
  std::vector<Marker> all = markers();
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
  if (event->type() == QEvent::LanguageChange) tracks_ = buildTracks();
  return QWidget::event(event);
}

void KeyframeTimeline::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !config_.enabled || !config_.seek) return;
  const QPoint at = event->position().toPoint();
  if (const std::optional<Marker> marker = markerAt(at)) {
    config_.seek(marker->tick).detach();
    return;
  }
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const QRect area = trackArea(i);
    if (!area.contains(at)) continue;
    config_.seek(tickAt(at.x() - area.left(), area.width())).detach();
    return;
  }
}

void KeyframeTimeline::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  // Whole-pixel lines and pre-drawn markers: no antialiasing needed.
  const ui::TextStyle title = ui::AppTheme::propertySectionTitleStyle(t);
  const ui::TextStyle small = t.textTheme.bodySmall;
  const ui::Argb muted = t.scheme.onSurfaceVariantOr();
  p.setFont(ui::fontOf(title));
  p.setPen(qc(title.color.value_or(t.scheme.onSurface)));
  const QRect header(0, 0, width(), kHeaderHeight);
  p.drawText(header, Qt::AlignLeading | Qt::AlignVCenter, textsOf(this).keyframes());
  p.setFont(ui::fontOf(small));
  p.setPen(qc(small.color.value_or(muted)));
  p.drawText(header, Qt::AlignTrailing | Qt::AlignVCenter, headerTime());
  const PictureClipAnimation& a = config_.animation;
  const bool inside = a.playheadInside();
  const QFontMetrics metrics(ui::fontOf(small));
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const QRect area = trackArea(i);
    p.setPen(qc(small.color.value_or(muted)));
    if (elided_.size() != tracks_.size()) elided_.resize(tracks_.size());
    // Elided once per label: the label column's width is fixed.
    if (elided_[i].first != tracks_[i].label) {
      elided_[i] = {tracks_[i].label, metrics.elidedText(tracks_[i].label, Qt::ElideRight, kLabelWidth - 2)};
    }
    p.drawText(QRect(0, area.top(), kLabelWidth - 2, kTrackHeight), Qt::AlignLeading | Qt::AlignVCenter,
               elided_[i].second);
    p.fillRect(QRect(area.left() + kInset, area.top() + 15, std::max(0, area.width() - 2 * kInset), 1),
               qc(t.scheme.outlineVariant));
    if (inside) {
      const double x = area.left() + xOf(a.playhead, area.width());
      p.fillRect(QRect(static_cast<int>(std::lround(x - 0.5)), area.top() + 3, 1, kTrackHeight - 6),
                 qc(t.scheme.primary));
    }
  }
  // Markers as blits of one drawn diamond per colour: a strip of many keys pays for two paths.
  const qreal ratio = devicePixelRatioF();
  const QPixmap muted9 = diamondPixmap(muted, ratio);
  const QPixmap current9 = diamondPixmap(t.scheme.primary, ratio);
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    const QRect area = trackArea(i);
    for (const std::int64_t key : tracks_[i].keys) {
      const int x = area.left() + static_cast<int>(std::lround(xOf(key, area.width())));
      const QPoint topLeft(x - kDiamondBox / 2, area.top() + 4 + kMarker / 2 - kDiamondBox / 2);
      p.drawPixmap(topLeft, key == a.playhead ? current9 : muted9);
    }
  }
}

}  // namespace velmor::features::properties::detail
