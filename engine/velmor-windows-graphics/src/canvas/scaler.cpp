/*
 * Converts 8-bit pixels through a 256-entry transfer table while resizing them with bilinear
 * filtering. create_scaler builds two tables once, as half floats in textures, and reads them back
 * into plain float and byte arrays. scale_through_table then uses the byte array when no resizing
 * is needed and the float array when neighbouring pixels must be blended. Both paths write opaque
 * pixels.
 */
#include <velmor_graphics/scaler.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include <velmor_gpu/pixel_passes.hpp>

namespace velmor::graphics {
namespace {

// Drops a float to the precision a 16-bit half can hold, so later maths starts from the value a
// half-float texture would store.
float round_half(float v) noexcept { return gpu::half_to_float(gpu::float_to_half(v)); }

// Adding 0.5 before the truncating cast rounds to nearest: 0.5 becomes 127.5 + 0.5 = 128. The
// clamp keeps the cast within a byte.
std::uint8_t unorm8(float v) noexcept { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

}  // namespace

double bt709_decode(double v) noexcept { return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1.0 / 0.45); }

double srgb_decode(double v) noexcept { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// Negative input is raised to 0 before encoding.
double srgb_encode(double v) noexcept {
  v = std::max(v, 0.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

WinResult<Scaler> create_scaler(Canvas& canvas) {
  std::vector<std::uint8_t> ramp(256 * 4);
  for (int i = 0; i < 256; ++i) {
    ramp[i * 4] = ramp[i * 4 + 1] = ramp[i * 4 + 2] = static_cast<std::uint8_t>(i);
    ramp[i * 4 + 3] = 255;
  }
  // 1024 is the row pitch: 256 texels of 4 bytes.
  gpu::SubresourceData initial{ramp.data(), 1024};
  auto ramp_texture = canvas.device->CreateTexture2D(gpu::TextureDesc{.width = 256,
                                                                      .height = 1,
                                                                      .format = gpu::Format::B8G8R8A8_UNORM,
                                                                      .usage = gpu::Usage::IMMUTABLE,
                                                                      .bind_flags = gpu::BIND_SHADER_RESOURCE},
                                                     &initial);
  if (!ramp_texture) return std::unexpected(com::capture_windows_error(ramp_texture.error()));
  Scaler scaler;
  for (std::uint32_t t = 0; t < 2; ++t) {
    auto table = create_float_render_target(
        canvas,
        gpu::TextureDesc{.width = 256, .height = 1, .bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET});
    if (!table) return std::unexpected(table.error());
    scaler.tables[t] = *table;
  }
  // The two table builders: ramp code -> half -> transfer -> half, alpha 1.
  const auto* codes = (*ramp_texture)->pixels().data();
  // The work runs as a single group. The lambda captures locals by reference and the loop after it
  // reads the tables, so Dispatch must have finished the work when it returns.
  canvas.context().Dispatch(1, [&](std::uint32_t, std::uint32_t) {
    for (std::uint32_t t = 0; t < 2; ++t) {
      auto* out = reinterpret_cast<std::uint16_t*>(scaler.tables[t]->pixels().data());
      for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) {
          double v = round_half(codes[i * 4 + c] / 255.0f);
          // Table 0 turns BT.709 codes into sRGB. Table 1 decodes and encodes with the same sRGB
          // curve, so it stays close to the identity.
          auto converted = t == 0 ? srgb_encode(bt709_decode(v)) : srgb_encode(srgb_decode(v));
          out[i * 4 + c] = gpu::float_to_half(static_cast<float>(converted));
        }
        out[i * 4 + 3] = gpu::float_to_half(1.0f);
      }
    }
  });
  for (std::uint32_t t = 0; t < 2; ++t) {
    const auto* entries = reinterpret_cast<const std::uint16_t*>(scaler.tables[t]->pixels().data());
    for (int i = 0; i < 256; ++i) {
      // The ramp holds the same code in all three colour channels, so the first channel stands for
      // them all.
      scaler.entries[t][i] = gpu::half_to_float(entries[i * 4]);
      scaler.bytes[t][i] = unorm8(scaler.entries[t][i]);
    }
  }
  return scaler;
}

// table indexes the scaler's two tables and must be 0 or 1. Source and target are both addressed
// as 4 bytes per pixel.
void scale_through_table(Canvas& canvas, const Scaler& scaler, std::uint32_t table, const gpu::Texture2D& source,
                         std::uint32_t source_width, std::uint32_t source_height, const gpu::Texture2D& target) {
  const auto& lut = scaler.entries[table];
  const auto& bytes = scaler.bytes[table];
  const auto& td = target.GetDesc();
  const auto* src = source.pixels().data();
  auto src_pitch = source.row_pitch();
  auto* dst = target.pixels().data();
  auto dst_pitch = target.row_pitch();
  auto per_x = static_cast<float>(source_width) / static_cast<float>(td.width);
  auto per_y = static_cast<float>(source_height) / static_cast<float>(td.height);

  // At a 1:1 ratio every sample falls on a pixel centre, so the precomputed bytes give the final
  // value without any blending.
  if (per_x == 1.0f && per_y == 1.0f) {
    canvas.context().Dispatch(td.height, [&](std::uint32_t begin, std::uint32_t end) {
      for (auto y = begin; y < end; ++y) {
        const auto* s = src + std::size_t{std::min(y, source_height - 1)} * src_pitch;
        auto* d = dst + std::size_t{y} * dst_pitch;
        for (std::uint32_t x = 0; x < td.width; ++x) {
          const auto* p = s + std::size_t{std::min(x, source_width - 1)} * 4;
          d[x * 4] = bytes[p[0]];
          d[x * 4 + 1] = bytes[p[1]];
          d[x * 4 + 2] = bytes[p[2]];
          d[x * 4 + 3] = 255;
        }
      }
    });
    return;
  }

  // Taps and weights per output column, once per draw.
  struct Tap {
    std::uint32_t a, b;
    float weight;
  };
  // Maps each target pixel centre back to the source and keeps the two nearest pixels. From 2
  // pixels to 4, per is 0.5: i = 1 gives s = 0.25, so pixels 0 and 1 with weight 0.25; i = 0 gives
  // s = -0.25, where both indices clamp to 0 and the edge repeats. Only two taps are used at any
  // ratio, so strong shrinking skips source pixels.
  auto taps = [](std::uint32_t count, float per, std::uint32_t size) {
    std::vector<Tap> result(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      float s = (static_cast<float>(i) + 0.5f) * per - 0.5f;
      float f = std::floor(s);
      auto clamp = [&](float v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0f, float(size - 1))); };
      result[i] = Tap{clamp(f), clamp(f + 1.0f), s - f};
    }
    return result;
  };
  auto columns = taps(td.width, per_x, source_width);
  auto rows = taps(td.height, per_y, source_height);
  canvas.context().Dispatch(td.height, [&](std::uint32_t begin, std::uint32_t end) {
    for (auto y = begin; y < end; ++y) {
      const auto* r0 = src + std::size_t{rows[y].a} * src_pitch;
      const auto* r1 = src + std::size_t{rows[y].b} * src_pitch;
      float fy = rows[y].weight;
      auto* d = dst + std::size_t{y} * dst_pitch;
      for (std::uint32_t x = 0; x < td.width; ++x) {
        const auto& c = columns[x];
        for (int k = 0; k < 3; ++k) {
          // Codes go through the table before they are mixed, so the blend works on converted
          // values, first along x in both rows and then along y.
          float top = lut[r0[c.a * 4 + k]] + (lut[r0[c.b * 4 + k]] - lut[r0[c.a * 4 + k]]) * c.weight;
          float bottom = lut[r1[c.a * 4 + k]] + (lut[r1[c.b * 4 + k]] - lut[r1[c.a * 4 + k]]) * c.weight;
          d[x * 4 + k] = unorm8(top + (bottom - top) * fy);
        }
        d[x * 4 + 3] = 255;
      }
    }
  });
}

}  // namespace velmor::graphics
