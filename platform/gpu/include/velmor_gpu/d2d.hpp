#pragma once
// The Direct2D stand-in: bitmaps over textures and a device context that clears and draws bitmaps
// with a 3 × 2 transform, an opacity, linear or nearest sampling, optional source and destination
// rectangles, and source-over or additive blending.
//
// Drawing into 8-bit targets goes through pixman (its a8r8g8b8 is the B8G8R8A8 layout byte for
// byte), split in row bands on the shared pool: sample positions are pixel centres mapped back
// through the transform, taps outside the source rectangle are transparent. Alpha-ignored sources
// draw opaque; RGBA16F sources are rounded to 8 bits first. Into RGBA16F targets only copies with
// an identity mapping (whole-pixel offsets) are drawn, exactly, in floating point; other draws
// into them fail with E_NOTIMPL. Commands run at once; EndDraw reports the first failure of the
// draw.

#include <cstdint>
#include <memory>
#include <velmor_gpu/device.hpp>

namespace velmor::gpu {

struct ColorF {
  float r = 0, g = 0, b = 0, a = 0;
};
// A point maps to (x m11 + y m21 + dx, x m12 + y m22 + dy).
struct Matrix3x2F {
  float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
};
struct RectF {
  float left = 0, top = 0, right = 0, bottom = 0;
};
struct SizeU {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const SizeU&, const SizeU&) = default;
};

enum class AlphaMode : std::uint32_t { PREMULTIPLIED = 1, IGNORE = 3 };
enum class PrimitiveBlend : std::uint32_t { SOURCE_OVER = 0, COPY = 1, ADD = 3 };
enum class InterpolationMode : std::uint32_t { NEAREST_NEIGHBOR = 0, LINEAR = 1 };

inline constexpr std::uint32_t BITMAP_OPTIONS_NONE = 0;
inline constexpr std::uint32_t BITMAP_OPTIONS_TARGET = 1;
inline constexpr std::uint32_t BITMAP_OPTIONS_CANNOT_DRAW = 2;

struct BitmapProperties {
  Format format = Format::B8G8R8A8_UNORM;
  AlphaMode alpha = AlphaMode::PREMULTIPLIED;
  float dpi_x = 96;
  float dpi_y = 96;
  std::uint32_t options = BITMAP_OPTIONS_NONE;
};

class Bitmap {
 public:
  Bitmap(std::shared_ptr<Texture2D> texture, const BitmapProperties& properties) noexcept
      : texture_(std::move(texture)), properties_(properties) {}

  [[nodiscard]] SizeU GetPixelSize() const noexcept { return {texture_->GetDesc().width, texture_->GetDesc().height}; }
  [[nodiscard]] const BitmapProperties& properties() const noexcept { return properties_; }
  // The surface the bitmap reads and writes (IDXGISurface).
  [[nodiscard]] const std::shared_ptr<Texture2D>& texture() const noexcept { return texture_; }
  // Rewrites the whole bitmap from rows `pitch` bytes apart.
  [[nodiscard]] HRESULT CopyFromMemory(const void* data, std::uint32_t pitch);

 private:
  std::shared_ptr<Texture2D> texture_;
  BitmapProperties properties_;
};

class DeviceContext2D {
 public:
  explicit DeviceContext2D(std::shared_ptr<Device> device) noexcept : device_(std::move(device)) {}

  [[nodiscard]] Result<std::shared_ptr<Bitmap>> CreateBitmapFromDxgiSurface(std::shared_ptr<Texture2D> surface,
                                                                            const BitmapProperties& properties);
  // A bitmap with its own texture (no initial pixels: zero).
  [[nodiscard]] Result<std::shared_ptr<Bitmap>> CreateBitmap(SizeU size, const BitmapProperties& properties);

  void SetTarget(std::shared_ptr<Bitmap> target) noexcept { target_ = std::move(target); }
  void BeginDraw() noexcept;
  [[nodiscard]] HRESULT EndDraw() noexcept;
  // Fills the target with the colour (premultiplied on the way).
  void Clear(const ColorF& color);
  void SetTransform(const Matrix3x2F& transform) noexcept { transform_ = transform; }
  [[nodiscard]] const Matrix3x2F& GetTransform() const noexcept { return transform_; }
  void SetPrimitiveBlend(PrimitiveBlend blend) noexcept { blend_ = blend; }
  [[nodiscard]] PrimitiveBlend GetPrimitiveBlend() const noexcept { return blend_; }
  void DrawBitmap(const Bitmap& bitmap, const RectF* destination, float opacity, InterpolationMode mode,
                  const RectF* source);

 private:
  void fail(HRESULT hr) noexcept {
    if (com::succeeded(result_)) result_ = hr;
  }

  std::shared_ptr<Device> device_;
  std::shared_ptr<Bitmap> target_;
  Matrix3x2F transform_;
  PrimitiveBlend blend_ = PrimitiveBlend::SOURCE_OVER;
  bool drawing_ = false;
  HRESULT result_ = com::S_OK;
};

class D2DDevice {
 public:
  explicit D2DDevice(std::shared_ptr<Device> device) noexcept : device_(std::move(device)) {}
  [[nodiscard]] Result<std::shared_ptr<DeviceContext2D>> CreateDeviceContext();

 private:
  std::shared_ptr<Device> device_;
};

// D2D1CreateDevice on a Direct3D device.
[[nodiscard]] Result<std::shared_ptr<D2DDevice>> D2D1CreateDevice(const std::shared_ptr<Device>& device);

}  // namespace velmor::gpu
