/*
 * Measures screenshots pixel by pixel: how alike two images are, where painted content ends, how
 * much changed and how many colours show. The functions keep no state between calls. Those that
 * take an area first cut it down to the image, so an area that misses the image yields an empty
 * box or zero.
 */
#include "picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QSet>

namespace velmor::app_check {

namespace {
// One channel beyond the tolerance is enough, and the limit itself still counts as equal: at
// tolerance 8, red 100 against 108 is the same, against 109 it differs. Alpha plays no part.
bool differs(QRgb a, QRgb b, int tolerance) {
  return std::abs(qRed(a) - qRed(b)) > tolerance || std::abs(qGreen(a) - qGreen(b)) > tolerance ||
         std::abs(qBlue(a) - qBlue(b)) > tolerance;
}
}  // namespace

double psnr(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32).scaled(x.size());
  double squared = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int col = 0; col < x.width(); ++col) {
      const int dr = qRed(p[col]) - qRed(q[col]), dg = qGreen(p[col]) - qGreen(q[col]),
                db = qBlue(p[col]) - qBlue(q[col]);
      squared += dr * dr + dg * dg + db * db;
    }
  }
  const double mean = squared / (3.0 * x.width() * x.height());
  // Equal pictures have no error to divide by, hence the fixed 99. A mean squared error of 65.025
  // gives 10 * log10(1000) = 30 dB.
  return mean == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mean);
}

QRect contentBox(const QImage& image, const QRect& area, QRgb background, int tolerance) {
  const QRect inside = area.intersected(image.rect());
  // The box starts inside out, so the first differing pixel sets all four sides; if none differs,
  // right stays below left.
  int left = inside.right() + 1, right = inside.left() - 1, top = inside.bottom() + 1, bottom = inside.top() - 1;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = inside.left(); x <= inside.right(); ++x) {
      if (!differs(line[x], background, tolerance)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < left) return {};
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

double changedShare(const QImage& a, const QImage& b, const QRect& area) {
  const QRect inside = area.intersected(a.rect()).intersected(b.rect());
  if (inside.isEmpty()) return 0;
  long changed = 0;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) changed += differs(a.pixel(x, y), b.pixel(x, y), 8);
  }
  return double(changed) / (double(inside.width()) * inside.height());
}

int colourCount(const QImage& image, const QRect& area) {
  QSet<int> colours;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QRgb p = image.pixel(x, y);
      // Keeps the top four bits of a channel: red 0x12, green 0x34, blue 0x56 become 0x135, so
      // near shades count once.
      colours.insert((qRed(p) >> 4) << 8 | (qGreen(p) >> 4) << 4 | (qBlue(p) >> 4));
    }
  }
  return static_cast<int>(colours.size());
}

}  // namespace velmor::app_check
