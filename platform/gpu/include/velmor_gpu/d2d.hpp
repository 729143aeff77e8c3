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
//
// Shapes and text (8-bit targets only) are drawn by Cairo and Pango straight into the target's
// rows, anti-aliased, source-over. Effects are evaluated when an image is drawn, in floating
// point over premultiplied pixels (see effects below).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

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
struct PointF {
  float x = 0, y = 0;
};
struct RoundedRect {
  RectF rect;
  float radius_x = 0, radius_y = 0;
};
struct Ellipse {
  PointF point;
  float radius_x = 0, radius_y = 0;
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

// A brush of one straight (not premultiplied) colour, kept as given.
class SolidColorBrush {
 public:
  explicit SolidColorBrush(const ColorF& color) noexcept : color_(color) {}
  [[nodiscard]] const ColorF& GetColor() const noexcept { return color_; }

 private:
  ColorF color_;
};

class TextFormat;
class Effect;

// What DrawImage draws: a bitmap or an effect's output.
struct Image {
  std::shared_ptr<const Bitmap> bitmap;
  std::shared_ptr<const Effect> effect;
};

enum class CompositeMode : std::uint32_t { SOURCE_OVER = 0, SOURCE_COPY = 5 };
enum class EffectKind : std::uint32_t { COLOR_MATRIX, SHADOW, MORPHOLOGY };
enum class MorphologyMode : std::uint32_t { ERODE = 0, DILATE = 1 };
// Rows: input red, green, blue, alpha, constant; columns: output red, green, blue, alpha.
using Matrix5x4F = std::array<std::array<float, 4>, 5>;

// The built-in effects. Each reads input 0 and works on premultiplied pixels; an input outside its
// bitmap is transparent.
//   ColorMatrix: un-premultiplies, applies the matrix, clamps to [0, 1] when asked, premultiplies.
//   Shadow: the input's alpha blurred by a separable Gaussian of the standard deviation (truncated
//     at 3 σ, weights normalised), tinted with the straight colour; the output grows by the reach.
//   Morphology: per-channel maximum (dilate, the output grows by the half-size) or minimum (erode)
//     over a width × height box of odd sides 1..100, exact (van Herk's running extrema).
// A property that the kind does not have, or a value out of range, is E_INVALIDARG.
class Effect {
 public:
  explicit Effect(EffectKind kind) noexcept : kind_(kind) {}
  [[nodiscard]] EffectKind kind() const noexcept { return kind_; }
  void SetInput(std::uint32_t index, Image image) noexcept {
    if (index == 0) input_ = std::move(image);
  }
  [[nodiscard]] const Image& input() const noexcept { return input_; }
  [[nodiscard]] HRESULT SetColorMatrix(const Matrix5x4F& matrix) noexcept;
  [[nodiscard]] HRESULT SetClampOutput(bool clamp) noexcept;
  [[nodiscard]] HRESULT SetBlurStandardDeviation(float sigma) noexcept;
  [[nodiscard]] HRESULT SetShadowColor(const ColorF& color) noexcept;
  [[nodiscard]] HRESULT SetMorphologyMode(MorphologyMode mode) noexcept;
  [[nodiscard]] HRESULT SetMorphologySize(std::uint32_t width, std::uint32_t height) noexcept;
  [[nodiscard]] const Matrix5x4F& color_matrix() const noexcept { return matrix_; }
  [[nodiscard]] bool clamp_output() const noexcept { return clamp_; }
  [[nodiscard]] float blur_sigma() const noexcept { return sigma_; }
  [[nodiscard]] const ColorF& shadow_color() const noexcept { return shadow_color_; }
  [[nodiscard]] MorphologyMode morphology_mode() const noexcept { return morphology_mode_; }
  [[nodiscard]] SizeU morphology_size() const noexcept { return morphology_size_; }

 private:
  EffectKind kind_;
  Image input_;
  Matrix5x4F matrix_{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}}};
  bool clamp_ = false;
  float sigma_ = 3.0f;
  ColorF shadow_color_{0, 0, 0, 1};
  MorphologyMode morphology_mode_ = MorphologyMode::ERODE;
  SizeU morphology_size_{1, 1};
};

// Test hook: what the text calls of a context drew.
struct TextDrawRecord {
  std::uint64_t calls = 0;
  ColorF last_color;
  RectF last_logical;  // the last layout's logical box, placed in target pixels
  RectF last_ink;      // its ink box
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

  [[nodiscard]] Result<std::shared_ptr<SolidColorBrush>> CreateSolidColorBrush(const ColorF& color);
  void FillRectangle(const RectF& rect, const SolidColorBrush& brush);
  void DrawRectangle(const RectF& rect, const SolidColorBrush& brush, float stroke_width);
  void FillRoundedRectangle(const RoundedRect& rect, const SolidColorBrush& brush);
  void DrawRoundedRectangle(const RoundedRect& rect, const SolidColorBrush& brush, float stroke_width);
  void FillEllipse(const Ellipse& ellipse, const SolidColorBrush& brush);
  void DrawEllipse(const Ellipse& ellipse, const SolidColorBrush& brush, float stroke_width);
  // Lays `text` out in `layout` with the format (wrapping at its width, placed vertically by the
  // paragraph alignment; nothing is clipped) and draws it with the brush.
  void DrawText(std::u16string_view text, const TextFormat& format, const RectF& layout, const SolidColorBrush& brush);
  [[nodiscard]] const TextDrawRecord& text_draws() const noexcept { return text_draws_; }

  [[nodiscard]] Result<std::shared_ptr<Effect>> CreateEffect(EffectKind kind);
  // Draws the image with its origin at `offset` (fractional offsets sample bilinearly).
  void DrawImage(const Image& image, PointF offset, InterpolationMode mode, CompositeMode composite);

 private:
  enum class ShapeOp { FILL, STROKE };
  // `path` adds the shape's path to the Cairo context it is given.
  void draw_shape(const SolidColorBrush& brush, ShapeOp op, float stroke_width,
                  const std::function<void(void* cairo)>& path);

  void fail(HRESULT hr) noexcept {
    if (com::succeeded(result_)) result_ = hr;
  }

  std::shared_ptr<Device> device_;
  std::shared_ptr<Bitmap> target_;
  Matrix3x2F transform_;
  PrimitiveBlend blend_ = PrimitiveBlend::SOURCE_OVER;
  bool drawing_ = false;
  HRESULT result_ = com::S_OK;
  TextDrawRecord text_draws_;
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
