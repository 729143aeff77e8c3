#include "tall_fills.hpp"

#include <algorithm>
#include <cmath>

#include <QtGui/QPainter>

namespace velmor::shared::detail {
namespace {

// Rows per piece: an antialiased row is at most three spans (two partly covered pixels and the
// run between them), and 3 × 31 stays below the engine's 96.
constexpr int kPieceRows = 31;

}  // namespace

void fillTallRect(QPainter& p, const QRect& rect, const QColor& color) {
  if (color.alpha() == 255 && p.opacity() >= 1.0) {
    p.fillRect(rect, color);
    return;
  }
  for (int y = rect.top(); y <= rect.bottom(); y += kPieceRows) {
    p.fillRect(QRect(rect.left(), y, rect.width(), std::min(kPieceRows, rect.bottom() + 1 - y)), color);
  }
}

void fillTallRoundedRect(QPainter& p, const QRectF& rect, double radius, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  // As the painter does: each radius at most half the side it runs along.
  const double rx = std::clamp(radius, 0.0, rect.width() / 2);
  const double ry = std::clamp(radius, 0.0, rect.height() / 2);
  // The rows the rounded ends touch, and the whole rows between them.
  const int capTop = static_cast<int>(std::floor(rect.top()));
  const int middleTop = static_cast<int>(std::ceil(rect.top() + ry));
  const int middleBottom = static_cast<int>(std::floor(rect.bottom() - ry));
  const int capBottom = static_cast<int>(std::ceil(rect.bottom()));
  if (middleBottom - middleTop < kPieceRows) {
    p.drawRoundedRect(rect, rx, ry);
    p.restore();
    return;
  }
  // An end of the long rectangle is the end of a short one with the same radius, within the
  // rows the end covers.
  const double endHeight = std::min(rect.height(), 2 * ry + 2);
  const int left = static_cast<int>(std::floor(rect.left()));
  const int width = static_cast<int>(std::ceil(rect.right())) - left;
  p.save();
  p.setClipRect(QRect(left, capTop, width, middleTop - capTop), Qt::IntersectClip);
  p.drawRoundedRect(QRectF(rect.left(), rect.top(), rect.width(), endHeight), rx, ry);
  p.restore();
  p.save();
  p.setClipRect(QRect(left, middleBottom, width, capBottom - middleBottom), Qt::IntersectClip);
  p.drawRoundedRect(QRectF(rect.left(), rect.bottom() - endHeight, rect.width(), endHeight), rx, ry);
  p.restore();
  for (int y = middleTop; y < middleBottom; y += kPieceRows) {
    p.drawRect(QRectF(rect.left(), y, rect.width(), std::min(kPieceRows, middleBottom - y)));
  }
  p.restore();
}

}  // namespace velmor::shared::detail
