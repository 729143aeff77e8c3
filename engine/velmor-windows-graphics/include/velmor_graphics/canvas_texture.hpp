#pragma once
// Layer pictures and the objects that keep what the GPU reads alive.

#include <array>
#include <memory>
#include <optional>

#include <velmor_gpu/d2d.hpp>

namespace velmor::graphics {

// An object whose destruction releases something the GPU may still read (a decoder surface, a
// cached image). Dropping the last reference is the only thing ever done with it.
struct KeepAliveObject {
  virtual ~KeepAliveObject() = default;
};
using KeepAlive = std::shared_ptr<const KeepAliveObject>;

// A keep-alive holding one shared reference to any object.
template <class T>
struct KeptReference final : KeepAliveObject {
  explicit KeptReference(std::shared_ptr<T> held) noexcept : value(std::move(held)) {}
  std::shared_ptr<T> value;
};
template <class T>
[[nodiscard]] KeepAlive keep_alive(std::shared_ptr<T> value) {
  return std::make_shared<const KeptReference<T>>(std::move(value));
}

// A layer picture: the bitmap plus up to two references of the part that made it. Copying adds a
// reference to each of the three.
struct CanvasTexture {
  std::shared_ptr<gpu::Bitmap> picture{};
  std::array<KeepAlive, 2> keep_alive{};
};

// One picture to draw, back to front: transform (Direct2D order), opacity, optional source and
// destination rectangles, additive (add onto the target) or source-over.
struct BitmapDrawItem {
  gpu::Matrix3x2F transform{};
  CanvasTexture picture{};
  float opacity = 1.0f;
  std::optional<gpu::RectF> source{};
  std::optional<gpu::RectF> destination{};
  bool additive = false;
};

}  // namespace velmor::graphics
