/*
 * Draws the frame, corner handles and label around a selected quad, and tells which handle a point
 * touches and which cursor suits it. Corners come in order around the quad, with corner 0 to
 * corner 1 as its top edge before rotation. paintSelectionDecoration() has two paths: upright
 * frames are snapped to device pixels and filled, while tilted ones go through a feathered outline
 * mesh. SelectionLabel keeps the laid out text between paints and drops it when the fonts change.
 */
#include <velmor_preview/selection_decoration.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QtGui/QGuiApplication>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPolygonF>

namespace velmor::preview {

namespace {

constexpr double kPi = std::numbers::pi;
// Handles are squares of 8 units, centred on the corner.
constexpr double kHandleHalf = 4;
constexpr double kLabelGap = 14;
constexpr double kLabelRadius = 3;

double distance(QPointF a, QPointF b) noexcept { return std::hypot(a.x() - b.x(), a.y() - b.y()); }
double dot(QPointF a, QPointF b) noexcept { return a.x() * b.x() + a.y() * b.y(); }
double cross(QPointF a, QPointF b) noexcept { return a.x() * b.y() - a.y() * b.x(); }
// Adding 4 before the second remainder handles negative numbers: -1 becomes 3.
std::size_t wrap(int i) noexcept { return static_cast<std::size_t>(((i % 4) + 4) % 4); }

// Tests a convex quad by checking that the point lies on the same side of the four edges. The sign
// comes from the first turn, so a mirrored quad works as well; if that turn is zero, nothing is
// inside. The small tolerance counts points on an edge as inside.
bool inside(const SelectionCorners& c, QPointF p) noexcept {
  const double turn = cross(c[1] - c[0], c[2] - c[1]);
  if (turn == 0) return false;
  const double sign = turn > 0 ? 1 : -1;
  for (std::size_t i = 0; i < 4; ++i) {
    if (cross(c[(i + 1) % 4] - c[i], p - c[i]) * sign < -1e-9) return false;
  }
  return true;
}

double edgeAngle(const SelectionCorners& c) noexcept {
  const QPointF d = c[1] - c[0];
  return std::atan2(d.y(), d.x());
}

// Measures the distance to the nearest quarter turn, so 0, 90 and 180 degrees all count as
// aligned.
bool axisAligned(double angle) noexcept { return std::fabs(angle - std::round(angle / (kPi / 2)) * (kPi / 2)) < 1e-9; }

// A coordinate on the device grid so that a stroke of `w` device pixels covers whole pixels.
double snapped(double c, double ratio, double w) noexcept { return (std::round(c * ratio - w / 2) + w / 2) / ratio; }

QFont labelFont() {
  QFont font = QGuiApplication::font();
  font.setPixelSize(12);
  return font;
}

}  // namespace

Qt::CursorShape cursorShape(SelectionCursor cursor) noexcept {
  switch (cursor) {
    case SelectionCursor::basic:
      return Qt::ArrowCursor;
    case SelectionCursor::precise:
      return Qt::CrossCursor;
    case SelectionCursor::move:
      return Qt::SizeAllCursor;
    case SelectionCursor::grab:
      return Qt::OpenHandCursor;
    case SelectionCursor::grabbing:
      return Qt::ClosedHandCursor;
    case SelectionCursor::resizeLeftRight:
      return Qt::SizeHorCursor;
    case SelectionCursor::resizeUpLeftDownRight:
      return Qt::SizeFDiagCursor;
    case SelectionCursor::resizeUpDown:
      return Qt::SizeVerCursor;
    case SelectionCursor::resizeUpRightDownLeft:
      return Qt::SizeBDiagCursor;
  }
  return Qt::ArrowCursor;
}

// When the quad is so small that reaches overlap, the lowest corner index wins.
int selectionResizeCorner(const SelectionCorners& corners, QPointF point) noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    if (distance(corners[i], point) <= kResizeReach) return static_cast<int>(i);
  }
  return -1;
}

// Rotation is grabbed outside the quad, leaving the inside free for moving. Points within resize
// reach can pass here too, so callers test selectionResizeCorner() first.
int selectionRotationCorner(const SelectionCorners& corners, QPointF point) noexcept {
  if (inside(corners, point)) return -1;
  for (std::size_t i = 0; i < 4; ++i) {
    if (distance(corners[i], point) <= kRotationReach) return static_cast<int>(i);
  }
  return -1;
}

SelectionCursor selectionCursor(const SelectionCorners& corners, QPointF point) noexcept {
  const int corner = selectionResizeCorner(corners, point);
  if (corner >= 0) {
    // The direction from the opposite corner, in steps of 45 degrees, picks the arrow, so it
    // follows the clip's rotation. Opposite directions share a cursor, hence the mask with 3: on
    // an upright square corner 2 lies at 45 degrees, step 1, and corner 0 at -135, step -3, which
    // also masks to 1.
    const QPointF v = corners[static_cast<std::size_t>(corner)] - corners[wrap(corner + 2)];
    const int octant = static_cast<int>(std::lround(std::atan2(v.y(), v.x()) / (kPi / 4))) & 3;
    static constexpr SelectionCursor kResize[] = {SelectionCursor::resizeLeftRight,
                                                  SelectionCursor::resizeUpLeftDownRight, SelectionCursor::resizeUpDown,
                                                  SelectionCursor::resizeUpRightDownLeft};
    return kResize[octant];
  }
  return selectionRotationCorner(corners, point) >= 0 ? SelectionCursor::grab : SelectionCursor::basic;
}

SelectionLabel::SelectionLabel(std::function<void()> onChanged) : onChanged_(std::move(onChanged)) {
  // Without a GUI application there is nothing to listen to, and the connection stays empty.
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    fontsListener_ = QObject::connect(application, &QGuiApplication::fontDatabaseChanged, [this] { fontsChanged(); });
  }
}

SelectionLabel::~SelectionLabel() { dispose(); }

// Can run more than once: the overlays call it in their destructors and the label's own destructor
// calls it again.
void SelectionLabel::dispose() {
  QObject::disconnect(fontsListener_);
  text_.reset();
  laidOut_ = QStaticText();
}

void SelectionLabel::fontsChanged() {
  ++revision_;
  // The cache is emptied before the callback, so a repaint it causes lays the text out with the
  // new fonts.
  text_.reset();
  laidOut_ = QStaticText();
  if (onChanged_) onChanged_();
}

// The returned reference is to the member, so its content changes with the next different text or
// font change.
const QStaticText& SelectionLabel::layout(const QString& text) {
  if (text_ && *text_ == text) return laidOut_;
  text_ = text;
  laidOut_ = QStaticText(text);
  laidOut_.setTextFormat(Qt::PlainText);
  laidOut_.setPerformanceHint(QStaticText::AggressiveCaching);
  // Prepared with the same font paintLabel() draws with; another font there would force a new
  // layout and make the measured box wrong.
  laidOut_.prepare(QTransform(), labelFont());
  return laidOut_;
}

// Builds four rings of four corners around the quad's line: transparent, solid, solid,
// transparent. Vertex 4 * j + k is corner k of ring j, from the outermost ring inwards. Returns
// nothing when a side is too short to hold the stroke.
std::optional<SmoothOutlineMesh> smoothOutlineMesh(const SelectionCorners& quad, double strokeWidth,
                                                   double devicePixelRatio) {
  SmoothOutlineMesh mesh;
  // The soft edge is at most 1.5 device pixels and no wider than the stroke. A stroke of 1.5 at
  // ratio 2 gives a feather of 0.75, an outer offset of 1.125 and an inner one of 0.375.
  const double feather = std::min(strokeWidth, 1.5 / devicePixelRatio);
  mesh.outer = strokeWidth / 2 + feather / 2;
  mesh.inner = strokeWidth / 2 - feather / 2;
  const QPointF center = (quad[0] + quad[2]) / 2;
  for (std::size_t i = 0; i < 4; ++i) {
    const QPointF d = quad[(i + 1) % 4] - quad[i];
    const double length = std::hypot(d.x(), d.y());
    // Written as a negation so that a NaN length is refused too; it also keeps the division below
    // from meeting zero.
    if (!(length > 2 * mesh.outer)) return std::nullopt;
    QPointF normal(d.y() / length, -d.x() / length);
    // Turns the normal away from the centre, whichever way round the corners run.
    if (dot(normal, (quad[i] + quad[(i + 1) % 4]) / 2 - center) < 0) normal = -normal;
    mesh.normals[i] = normal;
  }
  const std::array<double, 4> offsets{mesh.outer, mesh.inner, -mesh.inner, -mesh.outer};
  const std::array<double, 4> alphas{0, 1, 1, 0};
  for (std::size_t k = 0; k < 4; ++k) {
    const QPointF a = mesh.normals[wrap(static_cast<int>(k) - 1)];
    const QPointF b = mesh.normals[k];
    // Scales the sum of the two normals so that both sides keep their full offset at the corner.
    // At a right angle, normals (-1, 0) and (0, -1) give (-1, -1). The lower limit prevents a
    // division by zero when the normals are opposite.
    const QPointF miter = (a + b) / std::max(1 + dot(a, b), 0.001);
    for (std::size_t j = 0; j < 4; ++j) {
      mesh.vertices[4 * j + k] = quad[k] + miter * offsets[j];
      mesh.alpha[4 * j + k] = alphas[j];
    }
  }
  std::size_t t = 0;
  for (int j = 0; j < 3; ++j) {
    for (int k = 0; k < 4; ++k) {
      const int next = (k + 1) % 4;
      // Two triangles per side in each of the three bands between rings, 24 together.
      mesh.triangles[t++] = {4 * j + k, 4 * j + next, 4 * j + k + 4};
      mesh.triangles[t++] = {4 * j + next, 4 * j + next + 4, 4 * j + k + 4};
    }
  }
  return mesh;
}

void paintSmoothOutline(QPainter& painter, const SelectionCorners& quad, QColor color, double strokeWidth,
                        double devicePixelRatio) {
  const std::optional<SmoothOutlineMesh> mesh = smoothOutlineMesh(quad, strokeWidth, devicePixelRatio);
  painter.save();
  // A quad too small for the mesh gets an ordinary anti-aliased stroke.
  if (!mesh) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(color, strokeWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawPolygon(QPolygonF({quad[0], quad[1], quad[2], quad[3]}));
    painter.restore();
    return;
  }
  // The bands meet on the mitre diagonals: drawn without anti-aliasing, every pixel belongs to one.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);
  QColor clear = color;
  clear.setAlpha(0);
  // The share of the gradient taken by one soft edge. With offsets 1.125 and 0.375 it is 0.75 /
  // 2.25, so the colour is full from one third to two thirds of the way across.
  const double solid = (mesh->outer - mesh->inner) / (2 * mesh->outer);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t next = (i + 1) % 4;
    const QPointF middle = (quad[i] + quad[next]) / 2;
    QLinearGradient across(middle + mesh->normals[i] * mesh->outer, middle - mesh->normals[i] * mesh->outer);
    across.setColorAt(0, clear);
    across.setColorAt(solid, color);
    across.setColorAt(1 - solid, color);
    across.setColorAt(1, clear);
    painter.setBrush(across);
    // One polygon per side, from the outermost ring (index 0 to 3) to the innermost (12 to 15);
    // the gradient supplies the steps between.
    painter.drawPolygon(
        QPolygonF({mesh->vertices[i], mesh->vertices[next], mesh->vertices[12 + next], mesh->vertices[12 + i]}));
  }
  painter.restore();
}

// While a rotation is given it replaces the size.
QString selectionLabelText(QSizeF size, std::optional<double> rotation) {
  if (rotation) return QString::number(*rotation, 'f', 1) + QStringLiteral("°");
  return QString::number(std::lround(size.width())) + QStringLiteral(" × ") +
         QString::number(std::lround(size.height()));
}

// Puts the label below whichever side currently faces down and keeps it readable. At 90 degrees
// quarter is 1, so the side between corners 1 and 2 counts as the bottom and the label's angle is
// 0; the remaining tilt stays within 45 degrees either way.
SelectionLabelPlacement selectionLabelPlacement(const SelectionCorners& corners, double textHeight) {
  const double angle = edgeAngle(corners);
  const int quarter = static_cast<int>(std::floor((kPi / 4 + angle) / (kPi / 2)));
  const QPointF bottom = (corners[wrap(2 - quarter)] + corners[wrap(3 - quarter)]) / 2;
  const QPointF top = (corners[wrap(-quarter)] + corners[wrap(1 - quarter)]) / 2;
  const QPointF down = bottom - top;
  // The lower limit keeps a quad without height from dividing by zero.
  const QPointF unit = down / std::max(std::hypot(down.x(), down.y()), 0.001);
  return {bottom + unit * (textHeight / 2 + kLabelGap), angle - quarter * kPi / 2};
}

namespace {

void paintHandles(QPainter& painter, const SelectionCorners& corners, const QPen& pen, double ratio, double w,
                  bool aligned, double angle) {
  for (const QPointF& corner : corners) {
    // Upright handles are snapped like the frame, so their lines fall on the same pixel grid;
    // tilted ones are drawn around the corner in turned coordinates.
    if (aligned) {
      const QRectF square(
          QPointF(snapped(corner.x() - kHandleHalf, ratio, w), snapped(corner.y() - kHandleHalf, ratio, w)),
          QPointF(snapped(corner.x() + kHandleHalf, ratio, w), snapped(corner.y() + kHandleHalf, ratio, w)));
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      painter.drawRect(square);
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(square);
      continue;
    }
    painter.save();
    painter.translate(corner);
    painter.rotate(angle * 180 / kPi);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(-kHandleHalf, -kHandleHalf, 2 * kHandleHalf, 2 * kHandleHalf));
    paintSmoothOutline(painter,
                       {QPointF(-kHandleHalf, -kHandleHalf), QPointF(kHandleHalf, -kHandleHalf),
                        QPointF(kHandleHalf, kHandleHalf), QPointF(-kHandleHalf, kHandleHalf)},
                       pen.color(), pen.widthF(), ratio);
    painter.restore();
  }
}

void paintLabel(QPainter& painter, const SelectionCorners& corners, const QStaticText& text) {
  const QSizeF size = text.size();
  const SelectionLabelPlacement place = selectionLabelPlacement(corners, size.height());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.translate(place.center);
  painter.rotate(place.angle * 180 / kPi);
  // Padding is 6 at the left and right and 3 above and below, matching the text offset further
  // down.
  const QRectF box(-(size.width() + 12) / 2, -(size.height() + 6) / 2, size.width() + 12, size.height() + 6);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(kSelectionColor));
  painter.drawRoundedRect(box, kLabelRadius, kLabelRadius);
  painter.setPen(Qt::white);
  painter.setFont(labelFont());
  painter.drawStaticText(box.topLeft() + QPointF(6, 3), text);
  painter.restore();
}

}  // namespace

void paintSelectionDecoration(QPainter& painter, const SelectionCorners& corners, QSizeF size, SelectionLabel& label,
                              double devicePixelRatio, std::optional<double> rotation) {
  // The stroke is a whole number of device pixels, at least one: 2 at ratio 1, and 3 at ratio 2,
  // which is 1.5 units.
  const double w = std::max(std::round(1.5 * devicePixelRatio), 1.0);
  QPen pen(QColor::fromRgba(kSelectionColor), w / devicePixelRatio);
  pen.setJoinStyle(Qt::MiterJoin);
  const double angle = edgeAngle(corners);
  const bool aligned = axisAligned(angle);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  if (aligned) {
    // The snapped stroke covers whole device pixels: its four bands filled are the stroked
    // polygon's pixels, without the stroker's cost.
    const double half = w / devicePixelRatio / 2;
    for (std::size_t i = 0; i < 4; ++i) {
      const QPointF a(snapped(corners[i].x(), devicePixelRatio, w), snapped(corners[i].y(), devicePixelRatio, w));
      const QPointF b(snapped(corners[(i + 1) % 4].x(), devicePixelRatio, w),
                      snapped(corners[(i + 1) % 4].y(), devicePixelRatio, w));
      // Sides run in either direction, so the rectangle is normalised before growing by half a
      // stroke; the growth also fills the corners.
      const QRectF band = QRectF(a, b).normalized().adjusted(-half, -half, half, half);
      painter.fillRect(band, pen.color());
    }
  } else {
    paintSmoothOutline(painter, corners, pen.color(), pen.widthF(), devicePixelRatio);
  }
  // Handles come after the frame so that their white fill covers its lines.
  paintHandles(painter, corners, pen, devicePixelRatio, w, aligned, angle);
  paintLabel(painter, corners, label.layout(selectionLabelText(size, rotation)));
  painter.restore();
}

}  // namespace velmor::preview
