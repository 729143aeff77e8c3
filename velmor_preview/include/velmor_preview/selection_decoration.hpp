#pragma once
// How both preview overlays show what they act on: a quadrilateral outline with a square handle
// at each corner and a small size or angle label, the corner hit tests and the cursors.
//
// Points are in the overlay's logical pixels; a corner list runs top-left, top-right, bottom-right,
// bottom-left of the shown frame (after rotation and distortion, so any convex quadrilateral).
// Axis-aligned outlines are snapped to device pixels; rotated ones are drawn as a feathered mesh,
// each edge band filled with a gradient across it (QPainter draws no vertex meshes). UI thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include <QtCore/QMetaObject>
#include <QtCore/QPointF>
#include <QtCore/QSizeF>
#include <QtGui/QColor>
#include <QtGui/QStaticText>

class QPainter;

namespace velmor::preview {

using SelectionCorners = std::array<QPointF, 4>;

// The outline and handle colour, and the guides' colour of a snapped drag.
inline constexpr QRgb kSelectionColor = 0xFF0099FF;
inline constexpr QRgb kGuideColor = 0xFFFF55C8;
// A corner handle is hit within this distance; the rotation ring reaches this far outside.
inline constexpr double kResizeReach = 9;
inline constexpr double kRotationReach = 26;

enum class SelectionCursor : std::uint8_t {
  basic,
  precise,
  move,
  grab,
  grabbing,
  resizeLeftRight,
  resizeUpLeftDownRight,
  resizeUpDown,
  resizeUpRightDownLeft,
};
[[nodiscard]] Qt::CursorShape cursorShape(SelectionCursor cursor) noexcept;

// The first corner, in list order, at most 9 px from the point; -1 for none.
[[nodiscard]] int selectionResizeCorner(const SelectionCorners& corners, QPointF point) noexcept;
// -1 inside the quadrilateral; else the first corner at most 26 px away, or -1.
[[nodiscard]] int selectionRotationCorner(const SelectionCorners& corners, QPointF point) noexcept;
// A resize kind by the handle's diagonal, the grab hand in the rotation ring, else basic.
[[nodiscard]] SelectionCursor selectionCursor(const SelectionCorners& corners, QPointF point) noexcept;

// The label's laid-out text (white, 12 px), laid out again only when the text or the system fonts
// change; a font change raises `revision` and calls `onChanged`.
class SelectionLabel {
 public:
  explicit SelectionLabel(std::function<void()> onChanged = {});
  SelectionLabel(const SelectionLabel&) = delete;
  SelectionLabel& operator=(const SelectionLabel&) = delete;
  ~SelectionLabel();

  [[nodiscard]] const QStaticText& layout(const QString& text);
  [[nodiscard]] int revision() const noexcept { return revision_; }
  void dispose();

 private:
  void fontsChanged();

  std::function<void()> onChanged_;
  std::optional<QString> text_;
  QStaticText laidOut_;
  int revision_ = 0;
  QMetaObject::Connection fontsListener_;
};

// The vertex mesh of a feathered quadrilateral outline: four rings of four vertices at offsets
// +outer (transparent), +inner (the colour), -inner (the colour), -outer (transparent) along each
// corner's mitre, vertex 4·ring + corner; 24 triangles over the three ring pairs.
struct SmoothOutlineMesh {
  std::array<QPointF, 16> vertices{};
  // The outward unit normal of each edge (corner i to corner i + 1).
  std::array<QPointF, 4> normals{};
  std::array<double, 16> alpha{};
  std::array<std::array<int, 3>, 24> triangles{};
  double outer = 0;
  double inner = 0;
};
// None when an edge is no longer than the stroke plus the feather (drawn as a plain polygon).
[[nodiscard]] std::optional<SmoothOutlineMesh> smoothOutlineMesh(const SelectionCorners& quad, double strokeWidth,
                                                                 double devicePixelRatio);
// Fills each edge band of the mesh with a gradient across it, the corners mitred.
void paintSmoothOutline(QPainter& painter, const SelectionCorners& quad, QColor color, double strokeWidth,
                        double devicePixelRatio);

// Outline, handles and label. `size` (canvas pixels) is the label's "W × H"; `rotation`
// (degrees) replaces it by the angle.
void paintSelectionDecoration(QPainter& painter, const SelectionCorners& corners, QSizeF size, SelectionLabel& label,
                              double devicePixelRatio, std::optional<double> rotation = std::nullopt);

// Where the label's centre goes and how far it turns (radians) for a frame of these corners, and
// the label's text.
struct SelectionLabelPlacement {
  QPointF center;
  double angle = 0;
};
[[nodiscard]] SelectionLabelPlacement selectionLabelPlacement(const SelectionCorners& corners, double textHeight);
[[nodiscard]] QString selectionLabelText(QSizeF size, std::optional<double> rotation);

}  // namespace velmor::preview
