// The clip area's paint pass: band, connection lines, items, outlines, ghosts and playhead.
#include <velmor_timeline_ui/timeline_painter.hpp>

#include <algorithm>
#include <cmath>

#include <QtGui/QFontMetricsF>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include "timeline_paint_support.hpp"
#include <velmor_async/uncaught_error.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline_ui {

// The size is rounded to whole pixels, so 11 at a scale of 1.25 gives 14. It is kept at 1 or more
// because Qt rejects a pixel size of zero or less.
QFont timelineFont(const TimelineTextStyle& style, double textScale) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(style.size * textScale))));
  font.setStyleHint(QFont::SansSerif);
  return font;
}

// A least-recently-used cache with recency_ running from oldest to newest. The width is not part
// of the key, so resizing a clip lays its one entry out again instead of adding another. Use the
// returned reference before the next call, which may rewrite or evict the entry.
const QStaticText& TimelineTextLayoutCache::layout(const Key& key, double width) {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    recency_.push_back(key);
    // The width of -1 marks an entry without a layout. It differs from the positive widths
    // paintName passes, so the block below fills the entry in.
    found = entries_.emplace(key, Entry{QStaticText(), -1, std::prev(recency_.end())}).first;
  } else {
    // Splicing moves the list node without invalidating the iterator stored in the entry.
    recency_.splice(recency_.end(), recency_, found->second.order);
  }
  Entry& entry = found->second;
  if (entry.width != width) {
    const QFont font = timelineFont(key.style, key.textScale);
    const QString shown = QFontMetricsF(font).elidedText(key.text, Qt::ElideRight, width);
    entry.text = QStaticText(shown);
    // Plain text makes a name that contains markup appear literally instead of being read as rich
    // text.
    entry.text.setTextFormat(Qt::PlainText);
    entry.text.setPerformanceHint(QStaticText::AggressiveCaching);
    // Prepared with the same font that paintName sets on its painter. With a different font Qt
    // would have to lay the text out again when drawing.
    entry.text.prepare(QTransform(), font);
    entry.width = width;
    ++layoutsMade_;
  }
  while (entries_.size() > kCapacity) {
    // The map entry goes first, because its key is read from the list node that the next line
    // destroys.
    entries_.erase(recency_.front());
    recency_.pop_front();
  }
  // The entry just used is the newest, so it survives the trim.
  return entries_.find(key)->second.text;
}

void TimelineTextLayoutCache::clear() noexcept {
  entries_.clear();
  recency_.clear();
}

namespace detail {

namespace {

// The comparisons are strict, so rectangles that merely share an edge do not overlap.
bool overlaps(const TimelineRect& a, const TimelineRect& b) noexcept {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

QPainterPath clipShape(const TimelineRect& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(toQt(rect), radius, radius);
  return path;
}

// Limits the corner to half the shorter side, so a 40 by 10 rectangle with a corner of 8 gets 5. A
// negative input gives 0.
double shapeRadius(const TimelineRect& rect, double cornerRadius) noexcept {
  return std::max(0.0, std::min(cornerRadius, std::min(rect.width(), rect.height()) / 2));
}

// The border grows inward from the rectangle's edge and never outside it. When twice the width
// reaches the shorter side there is no room for a hole, so a width of 3 on a height of 5 fills the
// whole shape.
void paintInsideBorder(QPainter& canvas, const TimelineRect& rect, double radius, double width, Argb color) {
  if (!(width > 0) || !(rect.width() > 0) || !(rect.height() > 0)) return;
  QPainterPath outer = clipShape(rect, radius);
  if (2 * width >= std::min(rect.width(), rect.height())) {
    canvas.fillPath(outer, QColor::fromRgba(color));
    return;
  }
  const TimelineRect inner{rect.left + width, rect.top + width, rect.right - width, rect.bottom - width};
  // Taking the width off the radius keeps the ring equally thick around the corners: radius 6 and
  // width 2 give an inner radius of 4.
  const double r = std::max(radius - width, 0.0);
  // The inner shape lies wholly inside the outer one, so an odd-even fill of both is the outer
  // shape minus the inner one, without a boolean path operation per clip.
  outer.addRoundedRect(toQt(inner), r, r);
  outer.setFillRule(Qt::OddEvenFill);
  canvas.fillPath(outer, QColor::fromRgba(color));
}

// Strokes a bracket around one end of the clip: an arm along the top, the vertical edge, and an
// arm along the bottom. The path runs half a line width inside the rectangle so that the stroke's
// outer side lands on the rectangle's edge.
void paintTrimOutline(QPainter& canvas, const TimelineRect& rect, double cornerRadius, TimelineTrimEdge edge,
                      double outlineWidth, Argb color) {
  const double a = std::min(outlineWidth, std::min(rect.width(), rect.height()) / 2);
  if (!(a > 0)) return;
  const double shape = shapeRadius(rect, cornerRadius);
  const TimelineRect r{rect.left + a / 2, rect.top + a / 2, rect.right - a / 2, rect.bottom - a / 2};
  const double c = std::max(shape - a / 2, 0.0);
  // The arms reach at least 8 in from the edge, or as far as the corner if that is larger, but not
  // beyond the middle. A centre-line radius of 4 gives 8, and a clip whose inset width is 10 gives
  // 5.
  const double e = std::min(r.width() / 2, std::max(c, 8.0));
  const bool leading = edge == TimelineTrimEdge::leading;
  const double x = leading ? r.left : r.right;
  // The sign turns x - s * e into a step towards the inside of the clip: rightwards from the
  // leading edge, leftwards from the trailing one.
  const double s = leading ? -1 : 1;
  QPainterPath path;
  path.moveTo(x - s * e, r.top);
  path.lineTo(x - s * c, r.top);
  // Arcs of radius c: a quarter turn into the vertical edge and out of it again.
  const QRectF topCorner(leading ? x : x - 2 * c, r.top, 2 * c, 2 * c);
  const QRectF bottomCorner(leading ? x : x - 2 * c, r.bottom - 2 * c, 2 * c, 2 * c);
  // Qt measures angles counterclockwise from three o'clock. Starting at 90, the top, the leading
  // corner sweeps to 180 on the left and the trailing corner to 0 on the right.
  path.arcTo(topCorner, 90, leading ? 90 : -90);
  path.lineTo(x, r.bottom - c);
  path.arcTo(bottomCorner, leading ? 180 : 0, leading ? 90 : -90);
  path.lineTo(x - s * e, r.bottom);
  QPen pen(QColor::fromRgba(color), a, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  const PainterState saved(canvas);
  canvas.setRenderHint(QPainter::Antialiasing, true);
  canvas.setPen(pen);
  canvas.setBrush(Qt::NoBrush);
  canvas.drawPath(path);
}

// The background is filled before anything can fail. An exception from paintFrame is reported and
// swallowed here, so the thumbnail and waveform sources still get the endFrame that matches their
// beginFrame, and the widget keeps whatever was drawn up to that point.
void TimelinePainter::paint(QPainter& canvas, QSizeF size) const {
  const TimelineThemeData& theme = *in_.theme;
  canvas.fillRect(QRectF(QPointF(0, 0), size), QColor::fromRgba(theme.backgroundColor));
  if (in_.thumbnails != nullptr) in_.thumbnails->beginFrame();
  if (in_.waveforms != nullptr) in_.waveforms->beginFrame();
  try {
    if (size.width() > 0 && size.height() > 0) paintFrame(canvas, size);
  } catch (...) {
    async::reportUncaughtError(std::current_exception());
  }
  if (in_.thumbnails != nullptr) in_.thumbnails->endFrame();
  if (in_.waveforms != nullptr) in_.waveforms->endFrame();
}

// The order of calls is the stacking order. Connection lines go under the clips, and paintItems
// must run before the two outline loops because it fills the lists they read. Drawing the outlines
// afterwards keeps neighbouring clips from covering them. Ghosts and then the playhead go on top.
void TimelinePainter::paintFrame(QPainter& canvas, QSizeF size) const {
  const TimelineThemeData& theme = *in_.theme;
  TimelineViewController& controller = *in_.controller;
  Pass pass(controller.project(TimelineViewportRect(size.width(), size.height())),
            TimelineRect{0, 0, size.width(), size.height()});
  const PainterState saved(canvas);
  canvas.setClipRect(QRectF(QPointF(0, 0), size));
  // The 6 is subtracted in world units before the camera maps the position, while the band's
  // height of 88 is applied directly in viewport units.
  const double bandTop =
      pass.camera().screenYForWorld(pass.viewport(), static_cast<double>(controller.geometry().primaryClipTop() - 6));
  canvas.fillRect(QRectF(0, bandTop, size.width(), 88), QColor::fromRgba(theme.primaryLaneBackgroundColor));
  paintConnectionLines(canvas, pass);
  paintItems(canvas, pass);
  // These items were not painted at all; the border alone marks where the dragged clip will land.
  for (const TimelineRect& landing : pass.landings) {
    paintInsideBorder(canvas, landing, shapeRadius(landing, theme.clipCornerRadius), theme.selectionOutlineWidth,
                      theme.selectionOutlineColor);
  }
  for (const Pass::Outline& outline : pass.selections) {
    const double radius = shapeRadius(outline.rect, theme.clipCornerRadius);
    if (outline.edge) {
      paintTrimOutline(canvas, outline.rect, theme.clipCornerRadius, *outline.edge, theme.trimOutlineWidth,
                       theme.selectionOutlineColor);
    } else {
      paintInsideBorder(canvas, outline.rect, radius, theme.selectionOutlineWidth, theme.selectionOutlineColor);
    }
  }
  paintGhosts(canvas, pass);
  if (in_.paintPlayhead) paintPlayheadLine(canvas, pass);
}

// Paints the visible rows in frame order and records which of them need an outline. Rows without
// area, expanded component owners and rows outside the canvas are skipped before their record is
// looked up.
void TimelinePainter::paintItems(QPainter& canvas, Pass& pass) const {
  TimelineViewController& controller = *in_.controller;
  for (std::int64_t row = 0; row < pass.frame.length(); ++row) {
    const TimelineRect bounds = controller.presentationBoundsAt(pass.frame, row);
    if (!(bounds.width() > 0) || !(bounds.height() > 0)) continue;
    const TimelineIdentity& identity = pass.frame.identityAt(row);
    if (controller.isExpandedComponentOwner(identity)) continue;
    const TimelineRect inset = TimelineClipLayout::insetBounds(bounds);
    if (!overlaps(inset, pass.canvas)) continue;
    bool primaryLanding = false;
    if (isHiddenLanding(identity, primaryLanding)) continue;
    if (primaryLanding) {
      pass.landings.push_back(inset);
      continue;
    }
    const Item item = resolveItem(pass, row);
    paintItem(canvas, pass, item, inset, bounds);
    if (!controller.isSelected(identity)) continue;
    const std::optional<TimelineTrimEdge> edge = controller.trimOutlineEdgeFor(identity);
    if (!edge) {
      pass.selections.push_back({inset, std::nullopt});
    } else {
      // During a trim the bracket follows the painted body, so the layout is computed to find that
      // rectangle instead of using the inset bounds.
      const TimelineClipLayout layout = controller.clipLayout(bounds, item.element);
      pass.selections.push_back({layout.toViewport(layout.bodyPaintBounds()), edge});
    }
  }
}

// Decides what happens to the resting copy of something being dragged. A layout body with a ghost
// is hidden. An element with a ghost is hidden too, unless the drag lands in the primary lane:
// then the result is false and primaryLanding becomes true. Other paths leave primaryLanding
// untouched, so callers set it to false first.
bool TimelinePainter::isHiddenLanding(const TimelineIdentity& identity, bool& primaryLanding) const {
  const TimelineViewController& controller = *in_.controller;
  if (std::holds_alternative<layout::LayoutBodyId>(identity)) return controller.dragGhostFor(identity).has_value();
  const auto* element = std::get_if<ElementHandle>(&identity);
  if (element == nullptr || !controller.dragGhostFor(layout::LayoutBodyId::element(*element))) return false;
  primaryLanding = controller.dragLandsInPrimary();
  return !primaryLanding;
}

// Settles the kind in a fixed order: transition, then container or gap from the record's
// structure, then the layout placement for connected items, and last the classifier. The Item
// carries a bare pointer to the record, so it is meant for use within the pass. Transitions carry
// no record, and later steps test for that.
TimelinePainter::Item TimelinePainter::resolveItem(const Pass& pass, std::int64_t row) const {
  if (pass.frame.kindAt(row) == TimelineViewportItemKind::transition) {
    return Item{TimelinePrimitiveKind::transition, std::nullopt, nullptr};
  }
  const std::optional<ElementHandle> element = in_.controller->elementForFrameItem(pass.frame, row);
  // The failure unwinds to paint, which reports it and leaves the rest of the frame undrawn.
  if (!element) throw timeline::StateFailure("clip viewport item has no element identity");
  const timeline::ElementRecord& record = pass.query.element(*element);
  Item item{TimelinePrimitiveKind::visual, element, &record};
  switch (record.structure()) {
    case timeline::ElementStructure::container:
      item.kind = TimelinePrimitiveKind::container;
      return item;
    case timeline::ElementStructure::gap:
      item.kind = TimelinePrimitiveKind::gap;
      return item;
    default:
      break;
  }
  // The scene has already classed a connected body when placing it, so its placement decides
  // between audio and visual and the classifier is not asked.
  if (pass.frame.kindAt(row) == TimelineViewportItemKind::connected) {
    const auto& body = std::get<layout::LayoutBodyId>(pass.frame.identityAt(row));
    const layout::LayoutSceneBodyRef placed = pass.frame.version().scene().body(body);
    if (placed == nullptr) throw timeline::StateFailure("connected viewport item has no layout body");
    if (placed->placementClass() == layout::LayoutPlacementClass::audioOnly) item.kind = TimelinePrimitiveKind::audio;
    return item;
  }
  // Without a classifier the item counts as non-audio and stays visual.
  const layout::LayoutMediaLeafClass media =
      in_.classify ? in_.classify(record) : layout::LayoutMediaLeafClass::nonAudio;
  // Records that are structurally gaps returned above, so this answer would contradict the record.
  if (media == layout::LayoutMediaLeafClass::gap)
    throw timeline::StateFailure("content classifier returned structural gap");
  if (media == layout::LayoutMediaLeafClass::audioOnly) item.kind = TimelinePrimitiveKind::audio;
  return item;
}

namespace {

// Containers fall to the default and share the visual clip colour; the line from paintAccents sets
// them apart.
Argb fillOf(const TimelineThemeData& theme, TimelinePrimitiveKind kind) noexcept {
  switch (kind) {
    case TimelinePrimitiveKind::audio:
      return theme.audioClipColor;
    case TimelinePrimitiveKind::gap:
      return theme.gapColor;
    case TimelinePrimitiveKind::transition:
      return theme.transitionColor;
    default:
      return theme.visualClipColor;
  }
}

}  // namespace

// Serves both resting clips and drag ghosts. Layers go from back to front: header, fill, content,
// disabled overlay, border, accents. The overlay follows the content so that it covers thumbnails,
// waveform and name, and precedes the border so that the border keeps its own colour.
void TimelinePainter::paintItem(QPainter& canvas, const Pass& pass, const Item& item, const TimelineRect& inset,
                                const TimelineRect& bounds) const {
  const TimelineThemeData& theme = *in_.theme;
  const bool hasVideoAudio = item.kind == TimelinePrimitiveKind::visual && item.record != nullptr &&
                             in_.waveforms != nullptr && in_.waveforms->hasAudioFor(*item.record);
  const TimelineClipLayout layout = in_.controller->clipLayout(
      bounds, item.element, theme.clipNameHeight, item.kind == TimelinePrimitiveKind::audio, hasVideoAudio);
  if (layout.header().height() > 0 && layout.header().width() > 0 && item.record != nullptr && in_.headerPainter) {
    // The callback draws between save and restore, so pens, transforms or clips it leaves behind
    // do not reach the body. The clip holds it to the part of the header inside the inset bounds.
    const PainterState saved(canvas);
    canvas.setClipRect(toQt(intersect(layout.toViewport(layout.header()), inset)), Qt::IntersectClip);
    in_.headerPainter(canvas, layout, *item.record, pass.camera().pixelsPerTick());
  }
  const TimelineRect body = layout.toViewport(layout.bodyPaintBounds());
  const double radius = shapeRadius(body, theme.clipCornerRadius);
  const QPainterPath shape = clipShape(body, radius);
  canvas.fillPath(shape, QColor::fromRgba(fillOf(theme, item.kind)));
  paintContent(canvas, pass, item, layout, shape);
  if (item.record != nullptr && !item.record->enabled()) {
    canvas.fillPath(shape, QColor::fromRgba(theme.disabledOverlayColor));
  }
  paintInsideBorder(canvas, body, radius, theme.clipBorderWidth,
                    item.kind == TimelinePrimitiveKind::gap ? theme.gapBorderColor : theme.clipBorderColor);
  paintAccents(canvas, item.kind, body, radius);
}

// What is drawn depends on the kind: visual items get thumbnails and a waveform, audio items a
// waveform, containers just a name and keyframes, and gaps just a name. Transitions have no record
// and leave at once.
void TimelinePainter::paintContent(QPainter& canvas, const Pass& pass, const Item& item,
                                   const TimelineClipLayout& layout, const QPainterPath& shape) const {
  if (item.record == nullptr) return;
  const TimelineThemeData& theme = *in_.theme;
  if (item.kind == TimelinePrimitiveKind::visual && item.element) {
    paintThumbnails(canvas, pass, shape, item, layout.toViewport(layout.preview()));
    const TimelineRect strip = layout.toViewport(layout.waveformBackground());
    if (strip.width() > 0 && strip.height() > 0) {
      // The strip is a plain rectangle, so it is clipped to the rounded body or it would fill the
      // corners. It goes down before the waveform, which is drawn over it.
      const PainterState saved(canvas);
      canvas.setClipPath(shape, Qt::IntersectClip);
      canvas.fillRect(toQt(strip), QColor::fromRgba(theme.audioClipColor));
    }
    paintWaveform(canvas, pass, shape, item, layout.toViewport(layout.waveform()));
  } else if (item.kind == TimelinePrimitiveKind::audio && item.element) {
    paintWaveform(canvas, pass, shape, item, layout.toViewport(layout.waveform()));
  }
  paintName(canvas, shape, layout.toViewport(layout.name()), pass, *item.record);
  if (item.kind != TimelinePrimitiveKind::gap) paintKeyframes(canvas, pass, layout, shape, item);
}

// Picks the first title available: the content title callback, the trimmed record name, then the
// record's id. A gap without either of the first two shows no text. The result is elided through
// the shared cache and centred vertically.
void TimelinePainter::paintName(QPainter& canvas, const QPainterPath& shape, const TimelineRect& name, const Pass& pass,
                                const timeline::ElementRecord& record) const {
  if (!overlaps(name, pass.canvas) || in_.textLayoutCache == nullptr) return;
  std::optional<std::string> title = in_.contentTitle ? in_.contentTitle(record) : std::nullopt;
  if (!title && record.name()) {
    QString trimmed = QString::fromStdString(*record.name()).trimmed();
    if (!trimmed.isEmpty()) title = trimmed.toStdString();
  }
  if (!title && record.structure() == timeline::ElementStructure::gap) return;
  if (!title) title = record.id().value();
  const TimelineThemeData& theme = *in_.theme;
  const TimelineRect area{name.left + theme.clipNamePadding, name.top, name.right - theme.clipNamePadding, name.bottom};
  if (!(area.width() > 0)) return;
  QString text = QString::fromStdString(*title);
  if (in_.mediaStatus) {
    if (const std::optional<std::string> status = in_.mediaStatus(record)) {
      // The status becomes part of the cached text, so a changed status gets a layout of its own.
      // A status of Offline on a clip named Intro reads "Offline · Intro".
      text = QString::fromStdString(*status) + QStringLiteral(" · ") + text;
    }
  }
  const TimelineTextLayoutCache::Key key{in_.textDirection, in_.locale, in_.textScale, theme.clipNameTextStyle, text};
  // Held by reference until drawStaticText, so no other layout call may come in between.
  const QStaticText& laid = in_.textLayoutCache->layout(key, area.width());
  const PainterState saved(canvas);
  canvas.setClipPath(shape, Qt::IntersectClip);
  canvas.setClipRect(toQt(area), Qt::IntersectClip);
  canvas.setFont(timelineFont(theme.clipNameTextStyle, in_.textScale));
  canvas.setPen(QColor::fromRgba(theme.clipNameTextStyle.color));
  // A text 14 high in a name area of 20 starts 3 below its top.
  const double y = name.top + (name.height() - laid.size().height()) / 2;
  canvas.drawStaticText(QPointF(area.left, y), laid);
}

void TimelinePainter::paintAccents(QPainter& canvas, TimelinePrimitiveKind kind, const TimelineRect& body,
                                   double radius) const {
  const TimelineThemeData& theme = *in_.theme;
  const QColor color = QColor::fromRgba(theme.containerAccentColor);
  if (kind == TimelinePrimitiveKind::container && theme.containerAccentWidth > 0) {
    const double w = theme.containerAccentWidth;
    // Keeps the line clear of the rounded corners while leaving it at least half the body's width.
    // A radius of 6 insets it by 8, but on a body 20 wide the inset is 5 and the line runs from 5
    // to 15.
    const double d = std::min(body.width() / 4, radius + 2);
    const PainterState saved(canvas);
    canvas.setPen(QPen(color, w));
    canvas.drawLine(QPointF(body.left + d, body.top + w), QPointF(body.right - d, body.top + w));
  } else if (kind == TimelinePrimitiveKind::transition && theme.transitionAccentWidth > 0) {
    const PainterState saved(canvas);
    canvas.setPen(QPen(color, theme.transitionAccentWidth));
    canvas.drawLine(QPointF(body.left, body.top), QPointF(body.right, body.bottom));
  }
}

// Draws lines for connected rows at rest, then for the drag ghosts. Rows hidden by a drag are
// skipped in the first loop, so a dragged clip gets its line at the ghost's position and not at
// its old place as well.
void TimelinePainter::paintConnectionLines(QPainter& canvas, const Pass& pass) const {
  // A zero width must leave here, since Qt would draw a pen of width 0 as a one-pixel line.
  if (!(in_.theme->connectionLineWidth > 0)) return;
  TimelineViewController& controller = *in_.controller;
  for (std::int64_t row = 0; row < pass.frame.length(); ++row) {
    if (pass.frame.kindAt(row) != TimelineViewportItemKind::connected) continue;
    const TimelineIdentity& identity = pass.frame.identityAt(row);
    bool primaryLanding = false;
    if (controller.isExpandedComponentOwner(identity) || isHiddenLanding(identity, primaryLanding)) continue;
    const auto* body = std::get_if<layout::LayoutBodyId>(&identity);
    if (body == nullptr || pass.frame.version().scene().body(*body) == nullptr) continue;
    const TimelineRect bounds = controller.presentationBoundsAt(pass.frame, row);
    paintConnectionLine(canvas, pass, *body, bounds.top, bounds.left);
  }
  for (const layout::LayoutGhost& ghost : controller.dragGhosts()) {
    const TimelineRect g = controller.dragGhostBounds(ghost, pass.viewport());
    // A non-finite top would spread into the line's end points, so the frame is given up through
    // the handler in paint.
    if (!std::isfinite(g.top)) throw timeline::ArgumentFailure("worldY", "must be finite", std::to_string(g.top));
    paintConnectionLine(canvas, pass, ghost.id, g.top, g.left);
  }
}

// Joins the facing edges of a connected clip and its anchor. Nothing is drawn for targets that are
// not elements or have no connection. Heights and positions prefer the drag ghost over the resting
// layout, so the line follows whichever end is moving.
void TimelinePainter::paintConnectionLine(QPainter& canvas, const Pass& pass, const layout::LayoutBodyId& target,
                                          double top, double left) const {
  if (!target.isElement()) return;
  const TimelineViewController& controller = *in_.controller;
  const std::optional<timeline::ConnectionRecord> connection = pass.query.connectionForTarget(target.source());
  if (!connection) return;
  const layout::LayoutSceneBodyRef targetBody = pass.frame.version().scene().body(target);
  double targetHeight = 0;
  if (const auto ghost = controller.dragGhostFor(target)) {
    targetHeight = static_cast<double>(ghost->body.height());
  } else if (targetBody != nullptr) {
    targetHeight = static_cast<double>(targetBody->height());
  }
  const double targetTop = top;
  const double targetBottom = top + targetHeight;
  const ElementHandle anchor = connection->anchor();
  const layout::LayoutBodyId anchorId = layout::LayoutBodyId::element(anchor);
  double anchorTop = 0;
  double anchorBottom = 0;
  if (const auto ghost = controller.dragGhostFor(anchorId)) {
    const TimelineRect g = controller.dragGhostBounds(*ghost, pass.viewport());
    anchorTop = g.top;
    anchorBottom = g.top + static_cast<double>(ghost->body.height());
  } else if (const layout::LayoutPlacementRef placement = pass.frame.version().placements().find(anchorId)) {
    anchorTop = pass.camera().screenYForWorld(pass.viewport(), static_cast<double>(placement->top));
    anchorBottom = pass.camera().screenYForWorld(pass.viewport(), static_cast<double>(placement->bottom()));
  } else {
    const TimelineViewportGeometry& geometry = controller.geometry();
    const auto worldTop = static_cast<double>(geometry.primaryClipTopFor(&anchor));
    anchorTop = pass.camera().screenYForWorld(pass.viewport(), worldTop);
    anchorBottom = pass.camera().screenYForWorld(
        pass.viewport(), worldTop + static_cast<double>(geometry.primaryClipHeightFor(&anchor)));
  }
  // Comparing middles tells which edges face each other. A target from 10 to 50 and an anchor from
  // 100 to 160 have middles 30 and 130, so the line uses the target's bottom, 50, and the anchor's
  // top, 100.
  const bool above = (targetTop + targetBottom) / 2 < (anchorTop + anchorBottom) / 2;
  const double t = above ? targetBottom : targetTop;
  const double a = above ? anchorTop : anchorBottom;
  const double w = in_.theme->connectionLineWidth;
  // The direction from target to anchor: 1 downwards, -1 upwards, and 0 when the edges meet, which
  // makes both ends of the line coincide.
  const double m = a > t ? 1 : (a < t ? -1 : 0);
  const double l = std::min(std::abs(a - t) / 2, w);
  // Selection may be held under the layout body or under the element itself, so both identities
  // are asked.
  const bool emphasised = controller.dragGhostFor(target).has_value() ||
                          controller.isSelected(TimelineIdentity(target)) ||
                          controller.isSelected(TimelineIdentity(target.source()));
  // An emphasised line spans the whole gap, others show a short stub at the anchor. With t at 50,
  // a at 100 and a width of 2, the emphasised line runs from 48 to 102 and the stub from 98 to
  // 102. The overlap past the edges is limited to half the gap.
  const double from = emphasised ? t - m * l : a - m * std::min(std::abs(t - a), w);
  // Half the width is added because the pen is centred on x, which puts the line's left side on
  // the clip's left edge.
  const double x = left + w / 2;
  const PainterState saved(canvas);
  canvas.setRenderHint(QPainter::Antialiasing, false);
  canvas.setPen(QPen(QColor::fromRgba(in_.theme->connectionLineColor), w, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
  canvas.drawLine(QPointF(x, from), QPointF(x, a + m * l));
}

// Ghosts have no row in the frame, so the kind is worked out here from the record's structure and
// the ghost body's placement instead of through resolveItem.
void TimelinePainter::paintGhosts(QPainter& canvas, const Pass& pass) const {
  const TimelineThemeData& theme = *in_.theme;
  TimelineViewController& controller = *in_.controller;
  for (const layout::LayoutGhost& ghost : controller.dragGhosts()) {
    const TimelineRect g = controller.dragGhostBounds(ghost, pass.viewport());
    const TimelineRect inset = TimelineClipLayout::insetBounds(g);
    if (!ghost.id.isElement() || !overlaps(inset, pass.canvas)) continue;
    const ElementHandle element = ghost.id.source();
    const timeline::ElementRecord& record = pass.query.element(element);
    Item item{TimelinePrimitiveKind::visual, element, &record};
    if (record.structure() == timeline::ElementStructure::container) {
      item.kind = TimelinePrimitiveKind::container;
    } else if (record.structure() == timeline::ElementStructure::gap) {
      item.kind = TimelinePrimitiveKind::gap;
    } else if (ghost.body.placementClass() == layout::LayoutPlacementClass::audioOnly) {
      item.kind = TimelinePrimitiveKind::audio;
    }
    if (theme.dragGhostOpacity < 1) {
      // Below full opacity the ghost is drawn whole into a layer, then blended once.
      const double grow = theme.selectionOutlineWidth;
      // The layer is enlarged by the outline width on each side of the inset bounds.
      const QRectF area = toQt(inset).adjusted(-grow, -grow, grow, grow);
      const qreal ratio = canvas.device() != nullptr ? canvas.device()->devicePixelRatioF() : 1;
      // The image is sized in device pixels: an area of 100 by 40 at a ratio of 2 becomes 200 by
      // 80, while painting stays in logical units. The minimum of 1 by 1 avoids a null image, on
      // which a painter cannot start.
      QImage layer((area.size() * ratio).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
      layer.setDevicePixelRatio(ratio);
      layer.fill(Qt::transparent);
      {
        // The inner scope ends this painter before the layer is drawn onto the canvas. The
        // translation lets paintItem keep using viewport coordinates.
        QPainter p(&layer);
        p.setRenderHints(canvas.renderHints());
        p.translate(-area.topLeft());
        paintItem(p, pass, item, inset, g);
      }
      const PainterState saved(canvas);
      canvas.setOpacity(theme.dragGhostOpacity);
      canvas.drawImage(area.topLeft(), layer);
    } else {
      paintItem(canvas, pass, item, inset, g);
    }
    const TimelineClipLayout layout = controller.clipLayout(g, element);
    const TimelineRect body = layout.toViewport(layout.bodyPaintBounds());
    // Drawn on the canvas after the opacity has been restored, so the outline is not faded with
    // the ghost.
    paintInsideBorder(canvas, body, shapeRadius(body, theme.clipCornerRadius), theme.selectionOutlineWidth,
                      theme.selectionOutlineColor);
  }
}

void TimelinePainter::paintPlayheadLine(QPainter& canvas, const Pass& pass) const {
  const TimelineThemeData& theme = *in_.theme;
  // Also keeps a width of 0 from becoming Qt's one-pixel line.
  if (!(theme.playheadWidth > 0)) return;
  const double x = pass.camera().screenXForTick(in_.controller->playheadTick(), pass.viewport());
  const PainterState saved(canvas);
  canvas.setPen(QPen(QColor::fromRgba(theme.playheadColor), theme.playheadWidth));
  canvas.drawLine(QPointF(x, 0), QPointF(x, pass.canvas.bottom));
}

// Compares the controller by identity and the theme by value, so an equal copy of the theme causes
// no repaint while changes inside the same controller are not noticed here. The callbacks take no
// part. An input added later that affects the picture needs its own comparison.
bool TimelinePainter::shouldRepaint(const TimelinePainter& old) const {
  const TimelinePainterInputs& o = old.in_;
  return in_.controller != o.controller || in_.thumbnails != o.thumbnails || in_.waveforms != o.waveforms ||
         in_.session != o.session || in_.textDirection != o.textDirection || in_.paintPlayhead != o.paintPlayhead ||
         !(*in_.theme == *o.theme) || in_.textScale != o.textScale || in_.locale != o.locale ||
         in_.devicePixelRatio != o.devicePixelRatio;
}

void PlayheadPainter::paint(QPainter& canvas) const {
  TimelineViewController& controller = *in_.controller;
  const TimelineThemeData& theme = *in_.theme;
  // Negative sizes are raised to 0, which also keeps the bounds of the clamp below in order.
  const TimelineViewportRect viewport(std::max(in_.viewportWidth, 0.0), std::max(in_.viewportHeight, 0.0));
  const double x = controller.camera().screenXForTick(controller.playheadTick(), viewport);
  // A playhead more than one pixel outside the viewport is hidden, except while scrubbing, when it
  // is pinned to the nearer edge. With a width of 800, an x of 850 draws nothing normally and
  // draws at 800 during a scrub.
  if (!controller.scrubbing() && (x < -1 || x > viewport.width() + 1)) return;
  // The horizontal offset is added after clamping, because the camera and the limits work in
  // viewport coordinates while this painter's canvas starts further left by that offset.
  const double p = std::clamp(x, 0.0, viewport.width()) + in_.horizontalOffset;
  const PainterState saved(canvas);
  canvas.setClipRect(QRectF(0, 0, in_.horizontalOffset + viewport.width(), in_.rulerHeight + viewport.height()));
  canvas.setRenderHint(QPainter::Antialiasing, true);
  const QColor color = QColor::fromRgba(theme.playheadColor);
  if (in_.rulerHeight > 0) {
    QPainterPath handle;
    // The handle is 9 wide with slightly cut upper corners and narrows to a point at a depth of
    // 12.
    handle.moveTo(p - 3.5, 0);
    handle.lineTo(p + 3.5, 0);
    handle.lineTo(p + 4.5, 1);
    handle.lineTo(p + 4.5, 7);
    handle.lineTo(p, 12);
    handle.lineTo(p - 4.5, 7);
    handle.lineTo(p - 4.5, 1);
    handle.closeSubpath();
    canvas.setPen(QPen(color, 1));
    canvas.setBrush(Qt::NoBrush);
    canvas.drawPath(handle);
  }
  if (theme.playheadWidth > 0) {
    canvas.setPen(QPen(color, theme.playheadWidth));
    // With a ruler the line starts at the handle's tip, since the handle is only outlined and a
    // line from 0 would show inside it.
    canvas.drawLine(QPointF(p, in_.rulerHeight > 0 ? 12 : 0), QPointF(p, in_.rulerHeight + viewport.height()));
  }
}

}  // namespace detail
}  // namespace velmor::timeline_ui
