/*
 * Works out the box a text takes on its canvas by laying it out with Qt, and remembers the result.
 * boxFor() looks up a key made from the text's properties and measures on a miss. boxes_ holds the
 * results and order_ the same keys by age, so the two must change together.
 */
#include <velmor_preview/preview_text_geometry.hpp>

#include <algorithm>
#include <cmath>

#include <QtGui/QFont>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QTextLayout>
#include <QtGui/QTextOption>

namespace velmor::preview {

namespace {

// The engine's own text family; fontconfig resolves it as it does for the engine.
constexpr const char* kEngineFontFamily = "Segoe UI";

// A paint device of 72 dots per inch: a point of the layout is a canvas pixel.
const QImage& pixelDevice() {
  static const QImage device = [] {
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    image.setDotsPerMeterX(2835);
    image.setDotsPerMeterY(2835);
    return image;
  }();
  return device;
}

}  // namespace

PreviewTextGeometry::Key PreviewTextGeometry::keyOf(const native_bridge::RenderText& text) {
  // Whatever measure() reads from the text must be part of the key, or a changed text would get an
  // old box.
  return {text.text(),    text.fontSize(),   text.canvas().width(), text.canvas().height(),
          text.padding(), text.strokeWidth()};
}

TextBox PreviewTextGeometry::measure(const native_bridge::RenderText& text) {
  const double canvasWidth = text.canvas().width();
  const double canvasHeight = text.canvas().height();
  // Qt needs the application object for fonts; without it the whole canvas serves as the box.
  if (QGuiApplication::instance() == nullptr) return {0, 0, canvasWidth, canvasHeight};
  // Padding and the outer half of the stroke count on both sides: padding 10 and stroke 4 give 2 *
  // (10 + 2) = 24.
  const double inset = 2 * (text.padding() + text.strokeWidth() / 2);
  QFont font;
  font.setFamilies({QString::fromLatin1(kEngineFontFamily)});
  font.setPointSizeF(text.fontSize());
  QTextLayout layout(QString::fromStdString(text.text()), font, &pixelDevice());
  QTextOption option(Qt::AlignHCenter);
  option.setTextDirection(Qt::LeftToRight);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  const double maximumWidth = std::max(1.0, canvasWidth - inset);
  double widest = 0;
  double height = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width must be set before the line's height and natural width are read, since it decides
    // where the text breaks.
    line.setLineWidth(maximumWidth);
    line.setPosition(QPointF(0, height));
    height += line.height();
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  // On a 1920 wide canvas a widest line of 500.2 with inset 24 gives 525, and the box starts at
  // (1920 - 525) / 2 = 697.5.
  const double w = std::min(canvasWidth, std::ceil(widest + inset));
  const double h = std::min(canvasHeight, std::ceil(height + inset));
  return {(canvasWidth - w) / 2, 0, std::max(1.0, w), std::max(1.0, h)};
}

TextBox PreviewTextGeometry::boxFor(const native_bridge::RenderText& text) {
  Key key = keyOf(text);
  if (const auto it = boxes_.find(key); it != boxes_.end()) return it->second;
  const TextBox box = measure(text);
  if (boxes_.size() >= kCapacity) {
    // The oldest insertion goes first; a hit doesn't renew an entry. The key is erased from the
    // map while order_ still holds it.
    boxes_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  boxes_.emplace(std::move(key), box);
  return box;
}

bool PreviewTextGeometry::holds(const native_bridge::RenderText& text) const { return boxes_.contains(keyOf(text)); }

void PreviewTextGeometry::clear() noexcept {
  boxes_.clear();
  order_.clear();
}

}  // namespace velmor::preview
