/*
 * Paints one shape twice over the same ground, once through the code under test and once as a
 * single antialiased rounded rectangle, then compares the images channel by channel. A difference
 * of one level in 255 passes as rounding. The first test calls the fill directly, the second goes
 * through a card's frame in both brightnesses.
 */
#include "../src/tall_fills.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/test_application.hpp"
#include <velmor/shared/workspace_controls.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::shared {
namespace {

// The ground is opaque and differs in each colour channel, so a gap between pieces, or a strip
// blended twice at half opacity, shows as a difference.
QImage paintedOver(QSize size, const std::function<void(QPainter&)>& paint) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(0x30, 0x60, 0x90));
  QPainter p(&image);
  paint(p);
  return image;
}

// The largest difference of one channel between two images of one size.
int largestDifference(const QImage& a, const QImage& b) {
  int largest = 0;
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      // The shifts pick blue, green, red and alpha out of a QRgb. Both values become int before
      // the subtraction, so 3 - 5 gives -2 and does not wrap.
      for (int shift : {0, 8, 16, 24}) {
        largest = std::max(
            largest, std::abs(static_cast<int>((ra[x] >> shift) & 0xFF) - static_cast<int>((rb[x] >> shift) & 0xFF)));
      }
    }
  }
  return largest;
}

TEST(TallFills, RoundedBarInPiecesIsTheSameAsOneFill) {
  testing::testApplication();
  struct Case {
    QRectF bar;
    double opacity;
  };
  const QColor blue(0x25, 0x63, 0xEB);
  // Fractional edges give partly covered pixels at the ends and sides. The first bar ends at 7.2 +
  // 481.6 = 488.8, inside the 500 pixel image, and at 3 wide it is narrower than two radii of 2.
  // The last one is wide and only 4 high, so its corners leave no straight side.
  for (const Case& c : {Case{QRectF(3.5, 7.2, 3, 481.6), 0.5}, Case{QRectF(4, 2, 4, 300), 1.0},
                        Case{QRectF(1.25, 0.75, 2.5, 40.5), 0.8}, Case{QRectF(2, 3, 200, 4), 0.5}}) {
    const QSize size(220, 500);
    const QImage plain = paintedOver(size, [&](QPainter& p) {
      p.setOpacity(c.opacity);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(blue);
      p.drawRoundedRect(c.bar, 2, 2);
    });
    const QImage pieces = paintedOver(size, [&](QPainter& p) {
      p.setOpacity(c.opacity);
      detail::fillTallRoundedRect(p, c.bar, 2, blue);
    });
    EXPECT_LE(largestDifference(plain, pieces), 1) << c.bar.top() << " +" << c.bar.height();
  }
}

TEST(TallFills, CardFrameIsTheSameAsOneRoundedRectangle) {
  testing::testApplication();
  async::ManualExecutor executor;
  for (const auto brightness : {ui::Brightness::light, ui::Brightness::dark}) {
    const ui::ThemeData theme = ui::AppTheme::forPalette(ui::AppPalette::graphite, brightness);
    ui::ThemeScope root(theme, executor);
    auto* card = new WorkspaceCard(nullptr, &root);
    card->resize(300, 700);
    root.resize(300, 700);
    root.show();
    const QImage pieces =
        paintedOver(card->size(), [&](QPainter& p) { card->frame()->render(&p, QPoint(), QRegion(), {}); });
    const QImage plain = paintedOver(card->size(), [&](QPainter& p) {
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(QColor::fromRgba(ui::AppTheme::sidebarDividerColor(theme)), 1));
      p.setBrush(QColor::fromRgba(theme.scheme.surface));
      // The half pixel inset centres the 1 pixel pen on the outermost pixels: 0.5 + 299 + 0.5 =
      // 300, the card's full width.
      p.drawRoundedRect(QRectF(0.5, 0.5, 299, 699), 8, 8);
    });
    EXPECT_LE(largestDifference(plain, pieces), 1) << static_cast<int>(brightness);
  }
}

}  // namespace
}  // namespace velmor::shared
