#include "color_kernel.hpp"

#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <velmor_gpu/pixel_passes.hpp>
#include <velmor_graphics/color_pass.hpp>

namespace velmor::graphics::detail {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
namespace dv = dolby_vision;

constexpr std::uint32_t kGroup = 8;

float powf_(float a, float b) noexcept { return std::exp2(b * std::log2(a)); }

// A view's rows as 16-bit samples.
struct Plane {
  const std::uint8_t* rows = nullptr;
  std::uint32_t pitch = 0, width = 0, height = 0;

  explicit Plane(const gpu::ShaderResourceView* view) noexcept {
    if (view == nullptr) return;
    rows = view->rows();
    pitch = view->texture()->row_pitch();
    width = view->width();
    height = view->height();
  }
  // Element (x, y) component `c` of `components`; outside the plane a load reads 0.
  [[nodiscard]] float unorm(std::uint32_t x, std::uint32_t y, std::uint32_t components, std::uint32_t c) const {
    if (x >= width || y >= height) return 0.0f;
    std::uint16_t v;
    std::memcpy(&v, rows + std::size_t{y} * pitch + (std::size_t{x} * components + c) * 2, 2);
    return float(v) / 65535.0f;
  }
  [[nodiscard]] const std::uint16_t* row16(std::uint32_t y) const noexcept {
    return reinterpret_cast<const std::uint16_t*>(rows + std::size_t{y} * pitch);
  }
};

struct Rgba {
  float r, g, b, a;
};

// ---- mode 1 -----------------------------------------------------------------------------------

// One row of BT.2020 Y′CbCr to R′G′B′A into `out` (floats, interleaved), vectorised over the
// columns. A chroma row holds Cb, Cr pairs at the luma's sample offsets, so the vector of chroma
// samples at column x holds Cb in its even and Cr in its odd lanes for columns x .. x + lanes.
void mode1_row(const Plane& luma, const Plane& chroma, std::uint32_t y, std::uint32_t x_end, bool full, float* out) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::uint16_t, decltype(df)> d16;
  const hn::RebindToUnsigned<decltype(df)> du;
  const std::size_t lanes = hn::Lanes(df);
  const auto unit = hn::Set(df, 1.0f / 65535.0f);
  const auto code_scale = hn::Set(df, 1023.984375f);
  const auto y_full = hn::Set(df, 1.0009623f);
  const auto y_limited = hn::Set(df, 0.0011415525f);
  const auto c512 = hn::Set(df, 512.0f), c64 = hn::Set(df, 64.0f);
  const auto c_div = hn::Set(df, full ? 1023.0f : 896.0f);
  const auto k_rv = hn::Set(df, 1.4746f), k_gu = hn::Set(df, 0.164553f), k_gv = hn::Set(df, 0.571353f),
             k_bu = hn::Set(df, 1.8814f);
  const auto alpha = hn::Set(df, 1.0f);
  // Whole vectors need both planes to hold the columns read.
  auto vector_end = std::min({x_end, luma.width, chroma.width * 2});
  if (y >= luma.height || (y >> 1U) >= chroma.height) vector_end = 0;
  std::uint32_t x = 0;
  if (lanes % 2 == 0) {
    const auto* luma_row = vector_end > 0 ? luma.row16(y) : nullptr;
    const auto* chroma_row = vector_end > 0 ? chroma.row16(y >> 1U) : nullptr;
    for (; x + lanes <= vector_end; x += std::uint32_t(lanes)) {
      auto load = [&](const std::uint16_t* p) {
        return hn::Mul(
            hn::ConvertTo(df, hn::BitCast(hn::RebindToSigned<decltype(df)>(), hn::PromoteTo(du, hn::LoadU(d16, p)))),
            unit);
      };
      auto vy = load(luma_row + x);
      auto c = load(chroma_row + x);
      auto yp = full ? hn::Mul(vy, y_full) : hn::Mul(hn::Sub(hn::Mul(vy, code_scale), c64), y_limited);
      auto cb = hn::Div(hn::Sub(hn::Mul(hn::DupEven(c), code_scale), c512), c_div);
      auto cr = hn::Div(hn::Sub(hn::Mul(hn::DupOdd(c), code_scale), c512), c_div);
      auto r = hn::MulAdd(k_rv, cr, yp);
      auto g = hn::NegMulAdd(k_gv, cr, hn::NegMulAdd(k_gu, cb, yp));
      auto b = hn::MulAdd(k_bu, cb, yp);
      hn::StoreInterleaved4(r, g, b, alpha, df, out + std::size_t{x} * 4);
    }
  }
  for (; x < x_end; ++x) {
    auto vy = luma.unorm(x, y, 1, 0);
    auto yp = full ? vy * 1.0009623f : (vy * 1023.984375f - 64.0f) * 0.0011415525f;
    auto div = full ? 1023.0f : 896.0f;
    auto cb = (chroma.unorm(x >> 1U, y >> 1U, 2, 0) * 1023.984375f - 512.0f) / div;
    auto cr = (chroma.unorm(x >> 1U, y >> 1U, 2, 1) * 1023.984375f - 512.0f) / div;
    float* p = out + std::size_t{x} * 4;
    p[0] = yp + 1.4746f * cr;
    p[1] = yp - 0.164553f * cb - 0.571353f * cr;
    p[2] = yp + 1.8814f * cb;
    p[3] = 1.0f;
  }
}

// ---- mode 2 -----------------------------------------------------------------------------------

float pq_eotf(float e) noexcept {
  auto p = powf_(std::max(e, 0.0f), 1.0f / 78.84375f);
  return powf_(std::max(p - 0.8359375f, 0.0f) / std::max(18.8515625f - 18.6875f * p, 0.000001f),
               1.0f / 0.1593017578125f);
}

float pq_inverse(float g) noexcept {
  auto q = powf_(std::max(g, 0.0f), 0.1593017578125f);
  return powf_((0.8359375f + 18.8515625f * q) / (1.0f + 18.6875f * q), 78.84375f);
}

float reshape(const float* block, float s, float y, float u, float v) noexcept {
  // Counts outside 2..9 would read past the pivots: held to that range.
  auto n = static_cast<int>(std::clamp(block[0], 2.0f, 9.0f));
  const float* pivots = block + 1;
  int k = 0;
  for (int i = 1; i <= n - 2 && s >= pivots[i]; ++i) ++k;
  const float* piece = block + dv::kPieces + dv::kPieceFloats * std::size_t(k);
  float r;
  if (piece[0] == 0.0f) {
    r = piece[2] + piece[3] * s + piece[4] * s * s;
  } else {
    auto order = static_cast<int>(std::clamp(piece[1], 1.0f, 3.0f));
    const float terms[7] = {y, u, v, y * u, y * v, u * v, y * u * v};
    r = piece[2];
    float power[7] = {1, 1, 1, 1, 1, 1, 1};
    for (int o = 1; o <= order; ++o) {
      for (int t = 0; t < 7; ++t) {
        power[t] *= terms[t];
        r += piece[3 + 7 * (o - 1) + t] * power[t];
      }
    }
  }
  return std::clamp(r, pivots[0], pivots[n - 1]);
}

Rgba mode2_pixel(const Plane& luma, const Plane& chroma, const float* rpu, std::uint32_t x, std::uint32_t y,
                 std::uint32_t width, std::uint32_t height) {
  auto luma_value = luma.unorm(x, y, 1, 0);
  auto sx = (float(x) + rpu[dv::kChromaOffset]) * 0.5f - 0.5f;
  auto sy = (float(y) + rpu[dv::kChromaOffset + 1]) * 0.5f - 0.5f;
  auto fx0 = std::floor(sx), fy0 = std::floor(sy);
  auto fx = sx - fx0, fy = sy - fy0;
  auto max_x = std::int64_t(width / 2) - 1, max_y = std::int64_t(height / 2) - 1;
  auto tap = [](float v, std::int64_t hi) { return std::uint32_t(std::clamp<std::int64_t>(std::int64_t(v), 0, hi)); };
  auto x0 = tap(fx0, max_x), x1 = tap(fx0 + 1, max_x), y0 = tap(fy0, max_y), y1 = tap(fy0 + 1, max_y);
  float c[2];
  for (std::uint32_t k = 0; k < 2; ++k) {
    auto top = chroma.unorm(x0, y0, 2, k) * (1 - fx) + chroma.unorm(x1, y0, 2, k) * fx;
    auto bottom = chroma.unorm(x0, y1, 2, k) * (1 - fx) + chroma.unorm(x1, y1, 2, k) * fx;
    c[k] = top * (1 - fy) + bottom * fy;
  }
  auto yv = std::clamp(luma_value * 1.0009623f, 0.0f, 1.0f);
  auto u = std::clamp(c[0] * 1.0009623f, 0.0f, 1.0f);
  auto v = std::clamp(c[1] * 1.0009623f, 0.0f, 1.0f);
  float r[3];
  const float inputs[3] = {yv, u, v};
  for (std::size_t i = 0; i < 3; ++i) {
    r[i] = reshape(rpu + dv::kComponents + dv::kComponentFloats * i, inputs[i], yv, u, v);
  }
  float d[3], e[3], l[3], f[3];
  for (std::size_t i = 0; i < 3; ++i) d[i] = r[i] - rpu[dv::kOffsets + i];
  for (std::size_t i = 0; i < 3; ++i) {
    const float* m = rpu + dv::kReshapedMatrix + 3 * i;
    e[i] = m[0] * d[0] + m[1] * d[1] + m[2] * d[2];
  }
  for (std::size_t i = 0; i < 3; ++i) l[i] = pq_eotf(e[i]);
  for (std::size_t i = 0; i < 3; ++i) {
    const float* m = rpu + dv::kLinearMatrix + 3 * i;
    f[i] = m[0] * l[0] + m[1] * l[1] + m[2] * l[2];
  }
  static constexpr float kK[9] = {3.0644188f,   -2.1659768f, 0.10155818f,  -0.6561211f, 1.7855412f,
                                  -0.12943749f, 0.01736321f, -0.04725154f, 1.0300425f};
  float out[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto g = kK[3 * i] * f[0] + kK[3 * i + 1] * f[1] + kK[3 * i + 2] * f[2];
    out[i] = pq_inverse(g);
  }
  return {out[0], out[1], out[2], 1.0f};
}

// ---- mode 0 -----------------------------------------------------------------------------------

float linearise(float v, std::uint32_t color) noexcept {
  switch (color) {
    case 0:
      return v < 0.081f ? v / 4.5f : powf_((v + 0.099f) / 1.099f, 1.0f / 0.45f);
    case 1:
    case 2:
      return v <= 0.04045f ? v / 12.92f : powf_((v + 0.055f) / 1.055f, 2.4f);
    case 3:
      return v <= 0.5f ? v * v / 3.0f : (std::exp2((v - 0.5599107f) * 8.067286f) + 0.28466892f) * 0.083333336f;
    case 4: {
      auto p = powf_(std::max(v, 0.0f), 1.0f / 78.84375f);
      return powf_(std::max(p - 0.8359375f, 0.0f) / std::max(18.8515625f - 18.6875f * p, 0.0000001f),
                   1.0f / 0.1593017578125f) *
             49.261086f;
    }
    default:
      return v;
  }
}

Rgba mode0_pixel(Rgba s, const ColorParams& params) {
  auto color = params.color;
  float c[3] = {0, 0, 0};
  if (s.a > 0.0000001f) c[0] = s.r / s.a, c[1] = s.g / s.a, c[2] = s.b / s.a;
  for (auto& v : c) v = linearise(v, color);
  if (color == 3) {
    auto ys = std::max(0.2627f * c[0] + 0.678f * c[1] + 0.0593f * c[2], 0.0000001f);
    auto gain = 4.9261084f * powf_(ys, 0.2f);
    for (auto& v : c) v *= gain;
  }
  static constexpr float k2020[9] = {1.660491f,  -0.587641f, -0.07285f,  -0.12455f, 1.1329f,
                                     -0.008349f, -0.018151f, -0.100579f, 1.11873f};
  static constexpr float kP3[9] = {1.22494f, -0.22494f, 0, -0.042057f, 1.042057f, 0, -0.019638f, -0.078636f, 1.098274f};
  const float* m = color >= 3 ? k2020 : color == 2 ? kP3 : nullptr;
  if (m != nullptr) {
    float t[3];
    for (int i = 0; i < 3; ++i) t[i] = m[3 * i] * c[0] + m[3 * i + 1] * c[1] + m[3 * i + 2] * c[2];
    std::copy(t, t + 3, c);
  }
  auto S = params.sourceHeadroom, T = params.targetHeadroom;
  auto peak = std::max({c[0], c[1], c[2]});
  if (T < S && peak > 0) {
    auto x = peak / T, w = S / T;
    auto mapped = T * x * (1 + x / (w * w)) / (1 + x);
    for (auto& v : c) v *= mapped / peak;
  }
  for (auto& v : c) {
    v = std::max(v, 0.0f);
    v = v <= 0.0031308f ? 12.92f * v : 1.055f * powf_(v, 1.0f / 2.4f) - 0.055f;
  }
  return {c[0] * s.a, c[1] * s.a, c[2] * s.a, s.a};
}

}  // namespace

void color_kernel(const gpu::ComputeBindings& bindings, std::uint32_t groups_x, std::uint32_t group_begin,
                  std::uint32_t group_end) {
  if (bindings.constants[0] == nullptr || bindings.output == nullptr || bindings.resources[0] == nullptr) return;
  ColorParams params;
  std::memcpy(&params, bindings.constants[0]->bytes().data(), sizeof params);
  const auto& target = *bindings.output->texture();
  auto x_end = std::min({groups_x * kGroup, params.width, target.GetDesc().width});
  auto y_end = std::min({group_end * kGroup, params.height, target.GetDesc().height});
  Plane source(bindings.resources[0].get());
  Plane chroma(bindings.resources[1].get());
  const float* rpu = nullptr;
  if (bindings.constants[1] != nullptr && bindings.constants[1]->bytes().size() >= sizeof(DolbyVisionBlock)) {
    rpu = reinterpret_cast<const float*>(bindings.constants[1]->bytes().data());
  }
  static constexpr DolbyVisionBlock kZeroBlock{};
  if (rpu == nullptr) rpu = kZeroBlock.rpu.data();
  thread_local std::vector<float> row;
  thread_local std::vector<float> input;
  row.resize(std::size_t{x_end} * 4);
  for (auto y = group_begin * kGroup; y < y_end; ++y) {
    auto* out = reinterpret_cast<std::uint16_t*>(target.pixels().data() + std::size_t{y} * target.row_pitch());
    if (params.mode == 1) {
      mode1_row(source, chroma, y, x_end, params.fullRange > 0.5f, row.data());
    } else if (params.mode == 2) {
      for (std::uint32_t x = 0; x < x_end; ++x) {
        auto p = mode2_pixel(source, chroma, rpu, x, y, params.width, params.height);
        std::memcpy(row.data() + std::size_t{x} * 4, &p, sizeof p);
      }
    } else {
      // Texels outside the source read as transparent black.
      input.assign(std::size_t{x_end} * 4, 0.0f);
      if (y < source.height)
        gpu::halves_to_floats(source.row16(y), input.data(), std::size_t{std::min(x_end, source.width)} * 4);
      for (std::uint32_t x = 0; x < x_end; ++x) {
        Rgba s;
        std::memcpy(&s, input.data() + std::size_t{x} * 4, sizeof s);
        auto p = mode0_pixel(s, params);
        std::memcpy(row.data() + std::size_t{x} * 4, &p, sizeof p);
      }
    }
    gpu::floats_to_halves(row.data(), out, std::size_t{x_end} * 4);
  }
}

}  // namespace velmor::graphics::detail
