#pragma once
// The box a text layer's laid-out text takes inside its text canvas, for selection frames and
// handles: the text laid out with QTextLayout in the font the engine renders text with (its
// "Segoe UI", which fontconfig resolves), centred, wrapped at the canvas width less the padding
// and stroke. Measurements are cached by (text, font size, canvas width and height, padding,
// stroke width): at most 128, the oldest inserted dropped first.
//
// Needs a QGuiApplication for the font database; without one the whole text canvas is the box.
// UI thread only.

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <tuple>

#include <velmor_native_bridge/model/layers.hpp>

namespace velmor::preview {

struct TextBox {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const TextBox&, const TextBox&) noexcept = default;
};

class PreviewTextGeometry {
 public:
  static constexpr std::size_t kCapacity = 128;
  using Key = std::tuple<std::string, double, double, double, double, double>;

  [[nodiscard]] TextBox boxFor(const native_bridge::RenderText& text);
  [[nodiscard]] bool holds(const native_bridge::RenderText& text) const;
  [[nodiscard]] std::size_t size() const noexcept { return boxes_.size(); }
  void clear() noexcept;

  // The measurement itself, uncached.
  [[nodiscard]] static TextBox measure(const native_bridge::RenderText& text);

 private:
  [[nodiscard]] static Key keyOf(const native_bridge::RenderText& text);

  std::map<Key, TextBox> boxes_;
  std::list<Key> order_;  // oldest first
};

}  // namespace velmor::preview
