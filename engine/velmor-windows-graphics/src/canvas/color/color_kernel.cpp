// Compiled once per processor target; the kernel runs the best one the processor has.
#undef HWY_TARGET_INCLUDE
// foreach_target includes this path once for each further processor target, so it must name this
// very file. The code between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is then compiled again
// in a namespace per target, while the HWY_ONCE part at the end is compiled a single time.
#define HWY_TARGET_INCLUDE "canvas/color/color_kernel.cpp"
// clang-format off: these two come first, as foreach_target includes this file again per target
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
// clang-format on

#include "color_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <hwy/contrib/math/math-inl.h>

#include <velmor_gpu/pixel_passes.hpp>
#include <velmor_graphics/color_pass.hpp>

HWY_BEFORE_NAMESPACE();
namespace velmor::graphics::detail {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
namespace dv = dolby_vision;

// Side of a thread group in pixels, in both directions; group counts and ranges are multiplied by
// it to get pixels.
constexpr std::uint32_t kGroup = 8;

// A view's rows as 16-bit samples.
struct Plane {
  // Points into the view's memory without owning it, so the view must outlive the plane. A null
  // view leaves a 0 × 0 plane, which the bounds checks then read as zeros.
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
    // Copied by bytes, so this read needs no 16-bit alignment.
    std::uint16_t v;
    std::memcpy(&v, rows + std::size_t{y} * pitch + (std::size_t{x} * components + c) * 2, 2);
    return float(v) / 65535.0f;
  }
  // No bounds check here: callers must have compared y with height first.
  [[nodiscard]] const std::uint16_t* row16(std::uint32_t y) const noexcept {
    return reinterpret_cast<const std::uint16_t*>(rows + std::size_t{y} * pitch);
  }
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
  // 65535 / 64 = 1023.984375, so a 10-bit code held in the upper bits of a sample comes back as
  // itself: code 940 is stored as 60160, and 60160 / 65535 × 1023.984375 = 940.
  const auto code_scale = hn::Set(df, 1023.984375f);
  const auto y_full = hn::Set(df, 1.0009623f);
  // This is 1 / 876, so in limited range code 64 gives 0 and code 940 gives (940 − 64) / 876 = 1.
  // In full range the factor above, 65535 / 65472, takes the stored code 1023 to 1.
  const auto y_limited = hn::Set(df, 0.0011415525f);
  const auto c512 = hn::Set(df, 512.0f), c64 = hn::Set(df, 64.0f);
  const auto c_div = hn::Set(df, full ? 1023.0f : 896.0f);
  const auto k_rv = hn::Set(df, 1.4746f), k_gu = hn::Set(df, 0.164553f), k_gv = hn::Set(df, 0.571353f),
             k_bu = hn::Set(df, 1.8814f);
  const auto alpha = hn::Set(df, 1.0f);
  // Whole vectors need both planes to hold the columns read.
  auto vector_end = std::min({x_end, luma.width, chroma.width * 2});
  // Rows outside either plane take the scalar loop, whose loads return 0 there instead of reading
  // past the memory.
  if (y >= luma.height || (y >> 1U) >= chroma.height) vector_end = 0;
  std::uint32_t x = 0;
  // An even lane count keeps x even, so every chroma load starts on a Cb and DupEven and DupOdd
  // find complete pairs. With a single lane the scalar loop does the whole row.
  if (lanes % 2 == 0) {
    const auto* luma_row = vector_end > 0 ? luma.row16(y) : nullptr;
    const auto* chroma_row = vector_end > 0 ? chroma.row16(y >> 1U) : nullptr;
    for (; x + lanes <= vector_end; x += std::uint32_t(lanes)) {
      auto load = [&](const std::uint16_t* p) {
        // Samples are at most 65535, so their widened form is the same number as a signed integer
        // and the signed conversion to float applies.
        return hn::Mul(
            hn::ConvertTo(df, hn::BitCast(hn::RebindToSigned<decltype(df)>(), hn::PromoteTo(du, hn::LoadU(d16, p)))),
            unit);
      };
      auto vy = load(luma_row + x);
      auto c = load(chroma_row + x);
      auto yp = full ? hn::Mul(vy, y_full) : hn::Mul(hn::Sub(hn::Mul(vy, code_scale), c64), y_limited);
      // Each Cb is copied over the odd lane beside it, and the next line does the reverse for Cr,
      // so two neighbouring columns share one chroma pair without interpolation.
      auto cb = hn::Div(hn::Sub(hn::Mul(hn::DupEven(c), code_scale), c512), c_div);
      auto cr = hn::Div(hn::Sub(hn::Mul(hn::DupOdd(c), code_scale), c512), c_div);
      auto r = hn::MulAdd(k_rv, cr, yp);
      // NegMulAdd(a, b, c) is c − a × b, so both chroma terms are subtracted from luma, as in the
      // scalar line for green below.
      auto g = hn::NegMulAdd(k_gv, cr, hn::NegMulAdd(k_gu, cb, yp));
      auto b = hn::MulAdd(k_bu, cb, yp);
      hn::StoreInterleaved4(r, g, b, alpha, df, out + std::size_t{x} * 4);
    }
  }
  // Finishes the columns that do not fill a vector, and those outside a plane, with the same
  // formulas. The constants here must stay equal to the vector ones, or a seam would show where
  // the loops meet.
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

// ---- shared vector forms ----------------------------------------------------------------------

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
using DI = hn::RebindToSigned<DF>;

// e^x, overflowing to infinity as the scalar form does.
HWY_INLINE VF exp_checked(DF d, VF x) {
  // 88.72283 is about the natural logarithm of the largest float; beyond it the result is set to
  // infinity explicitly.
  return hn::IfThenElse(hn::Gt(x, hn::Set(d, 88.72283f)), hn::Inf(d), hn::Exp(d, x));
}

// pow(a, b) for b > 0: exp2(b × log2(a)), 0 at a ≤ 0 and infinity at infinity.
HWY_INLINE VF pow_positive(DF d, VF a, float b) {
  // The logarithm is meaningless for a ≤ 0 and not relied on at infinity, so both cases are
  // overwritten after the calculation.
  auto value = exp_checked(d, hn::Mul(hn::Log(d, a), hn::Set(d, b)));
  value = hn::IfThenElse(hn::Eq(a, hn::Inf(d)), hn::Inf(d), value);
  return hn::IfThenZeroElse(hn::Le(a, hn::Zero(d)), value);
}

// 0.6931472 is ln 2, as 2^x = e^(x × ln 2).
VF exp2_checked(DF d, VF x) { return exp_checked(d, hn::Mul(x, hn::Set(d, 0.6931472f))); }

// Row `y` of one component of a plane as unorm floats, 0 outside the plane.
void unorm_row(const Plane& plane, std::uint32_t y, std::uint32_t components, std::uint32_t c, std::uint32_t count,
               float* out) {
  std::uint32_t x = 0;
  if (y < plane.height) {
    const auto* row = plane.row16(y);
    // Steps over interleaved components: with two of them, c = 1 picks samples 1, 3, 5 and so on.
    for (auto end = std::min(count, plane.width); x < end; ++x) out[x] = float(row[x * components + c]) / 65535.0f;
  }
  std::fill(out + x, out + count, 0.0f);
}

// ---- mode 2 -----------------------------------------------------------------------------------

VF pq_eotf(DF d, VF e) {
  auto p = pow_positive(d, hn::Max(e, hn::Zero(d)), 1.0f / 78.84375f);
  auto numerator = hn::Max(hn::Sub(p, hn::Set(d, 0.8359375f)), hn::Zero(d));
  auto denominator = hn::Max(hn::Sub(hn::Set(d, 18.8515625f), hn::Mul(hn::Set(d, 18.6875f), p)), hn::Set(d, 0.000001f));
  return pow_positive(d, hn::Div(numerator, denominator), 1.0f / 0.1593017578125f);
}

// Linear light back to PQ code, the inverse of pq_eotf. For g = 1 the ratio is 19.6875 / 19.6875 =
// 1; for g = 0 it is 0.8359375, whose high power leaves a code just above 0.
VF pq_inverse(DF d, VF g) {
  auto q = pow_positive(d, hn::Max(g, hn::Zero(d)), 0.1593017578125f);
  auto ratio = hn::Div(hn::Add(hn::Set(d, 0.8359375f), hn::Mul(hn::Set(d, 18.8515625f), q)),
                       hn::Add(hn::Set(d, 1.0f), hn::Mul(hn::Set(d, 18.6875f), q)));
  return pow_positive(d, ratio, 78.84375f);
}

// The MMR terms y, u, v, y·u, y·v, u·v, y·u·v of a pixel, to the powers 1, 2 and 3.
using MmrPowers = std::array<std::array<VF, 7>, 3>;

MmrPowers mmr_powers(VF y, VF u, VF v) {
  MmrPowers powers;
  powers[0] = {y, u, v, hn::Mul(y, u), hn::Mul(y, v), hn::Mul(u, v), hn::Mul(hn::Mul(y, u), v)};
  for (std::size_t o = 1; o < 3; ++o) {
    // Each order multiplies the previous one by the first, term by term, so the second row holds
    // squares and the third cubes.
    for (std::size_t t = 0; t < 7; ++t) powers[o][t] = hn::Mul(powers[o - 1][t], powers[0][t]);
  }
  return powers;
}

// One component's reshaping of input `s`. Each piece that some lane uses is evaluated once with
// its own coefficients, so a row that stays in one piece costs one evaluation.
VF reshape(DF d, const float* block, VF s, const MmrPowers& powers) {
  const DI di;
  // Counts outside 2..9 would read past the pivots: held to that range.
  auto n = static_cast<int>(std::clamp(block[0], 2.0f, 9.0f));
  // The block starts with the pivot count, followed by the pivots in ascending order; n pivots
  // bound n − 1 pieces.
  const float* pivots = block + 1;
  // The piece: consecutive pivots p[1], p[2], … that s reaches, at most n − 2.
  auto piece = hn::Zero(di);
  auto counting = hn::RebindMask(di, hn::Ge(s, hn::Set(d, pivots[1])));
  for (int i = 1; i <= n - 2; ++i) {
    // Anding with the earlier result stops the count at the first pivot not reached. With pivots
    // 0, 0.25, 0.5, 1 and s = 0.3, only p[1] is reached, so the piece is 1.
    if (i > 1) counting = hn::And(counting, hn::RebindMask(di, hn::Ge(s, hn::Set(d, pivots[i]))));
    piece = hn::Add(piece, hn::IfThenElseZero(counting, hn::Set(di, 1)));
  }
  auto result = hn::Zero(d);
  for (int k = 0; k <= n - 2; ++k) {
    auto here = hn::RebindMask(d, hn::Eq(piece, hn::Set(di, k)));
    // Skips the coefficients of a piece that no lane falls in.
    if (hn::AllFalse(d, here)) continue;
    const float* p = block + dv::kPieces + dv::kPieceFloats * std::size_t(k);
    auto value = hn::Set(d, p[2]);
    // A zero in p[0] selects the polynomial p[2] + p[3]·s + p[4]·s²; otherwise p[2] is the
    // constant to which the MMR terms are added, with seven coefficients per order.
    if (p[0] == 0.0f) {
      value = hn::Add(hn::Add(value, hn::Mul(hn::Set(d, p[3]), s)), hn::Mul(hn::Mul(hn::Set(d, p[4]), s), s));
    } else {
      // mmr_powers supplies three orders, so the order is held to 1..3 to stay inside that array.
      auto order = static_cast<std::size_t>(std::clamp(p[1], 1.0f, 3.0f));
      for (std::size_t o = 0; o < order; ++o) {
        for (std::size_t t = 0; t < 7; ++t) value = hn::Add(value, hn::Mul(hn::Set(d, p[3 + 7 * o + t]), powers[o][t]));
      }
    }
    result = hn::IfThenElse(here, value, result);
  }
  // The reshaped value, not the input, is held between the first and the last pivot.
  auto lo = hn::Set(d, pivots[0]), hi = hn::Set(d, pivots[n - 1]);
  return hn::IfThenElse(hn::Lt(result, lo), lo, hn::IfThenElse(hn::Lt(hi, result), hi, result));
}

// Per-row inputs of mode 2: the luma row and the two chroma rows the bilinear taps read.
struct Mode2Rows {
  std::vector<float> luma, cb[2], cr[2];
};

// Takes each pixel through reshaping, the two matrices of the `rpu` block and PQ decoding and
// encoding. Writes whole vectors, so `out` must have room for x_end rounded up to a multiple of
// the lane count, four floats each.
void mode2_row(const Plane& luma, const Plane& chroma, const float* rpu, std::uint32_t y, std::uint32_t width,
               std::uint32_t height, std::uint32_t x_end, Mode2Rows& rows, float* out) {
  const DF d;
  const DI di;
  const std::size_t lanes = hn::Lanes(d);
  auto padded = (std::size_t{x_end} + lanes - 1) / lanes * lanes;
  rows.luma.resize(padded);
  unorm_row(luma, y, 1, 0, x_end, rows.luma.data());
  std::fill(rows.luma.begin() + x_end, rows.luma.end(), 0.0f);

  // Taps outside [0, width / 2 − 1] (only when that range is empty) read 0, as outside the plane.
  auto max_x = std::int64_t(width / 2) - 1, max_y = std::int64_t(height / 2) - 1;
  auto chroma_columns = static_cast<std::uint32_t>(std::max<std::int64_t>(max_x + 1, 1));
  // The vertical position on the half-height chroma plane. With offset 0, row 4 gives 1.5, an even
  // blend of chroma rows 1 and 2; row 0 gives −0.5, whose taps −1 and 0 both clamp to row 0.
  auto sy = (float(y) + rpu[dv::kChromaOffset + 1]) * 0.5f - 0.5f;
  auto fy0 = std::floor(sy);
  auto fy = sy - fy0;
  auto tap = [](float v, std::int64_t hi) { return std::clamp<std::int64_t>(std::int64_t(v), 0, std::max(hi, 0L)); };
  const std::int64_t taps_y[2] = {tap(fy0, max_y), tap(fy0 + 1, max_y)};
  for (int k = 0; k < 2; ++k) {
    rows.cb[k].resize(chroma_columns);
    rows.cr[k].resize(chroma_columns);
    // Passing the plane's height as the row is deliberate: it lies outside, so unorm_row fills the
    // line with zeros.
    auto row = max_y < 0 || max_x < 0 ? chroma.height : std::uint32_t(taps_y[k]);
    unorm_row(chroma, row, 2, 0, chroma_columns, rows.cb[k].data());
    unorm_row(chroma, row, 2, 1, chroma_columns, rows.cr[k].data());
  }
  const auto lane_index = hn::Iota(d, 0.0f);
  const auto offset_x = hn::Set(d, rpu[dv::kChromaOffset]);
  const auto half = hn::Set(d, 0.5f), one = hn::Set(d, 1.0f), zero = hn::Zero(d);
  const auto last_column = hn::Set(di, std::int32_t(std::max<std::int64_t>(max_x, 0)));
  const auto vfy = hn::Set(d, fy);
  const auto luma_scale = hn::Set(d, 1.0009623f);
  // Each row sums to about 1, so equal inputs give nearly equal outputs and neutral colours stay
  // neutral.
  static constexpr float kK[9] = {3.0644188f,   -2.1659768f, 0.10155818f,  -0.6561211f, 1.7855412f,
                                  -0.12943749f, 0.01736321f, -0.04725154f, 1.0300425f};
  auto product = [&](const float* m, const VF* in, std::size_t row) {
    return hn::Add(hn::Add(hn::Mul(hn::Set(d, m[3 * row]), in[0]), hn::Mul(hn::Set(d, m[3 * row + 1]), in[1])),
                   hn::Mul(hn::Set(d, m[3 * row + 2]), in[2]));
  };
  for (std::size_t x = 0; x < padded; x += lanes) {
    auto sx = hn::Sub(hn::Mul(hn::Add(hn::Add(hn::Set(d, float(x)), lane_index), offset_x), half), half);
    auto fx0 = hn::Floor(sx);
    auto fx = hn::Sub(sx, fx0);
    auto column = hn::ConvertTo(di, fx0);
    // Both gather indices are held to 0..last_column. The chroma lines have at least one column,
    // so even padding lanes past x_end read inside them.
    auto x0 = hn::Min(hn::Max(column, hn::Zero(di)), last_column);
    auto x1 = hn::Min(hn::Max(hn::Add(column, hn::Set(di, 1)), hn::Zero(di)), last_column);
    auto sample = [&](const std::vector<float>* plane) {
      auto top = hn::Add(hn::Mul(hn::GatherIndex(d, plane[0].data(), x0), hn::Sub(one, fx)),
                         hn::Mul(hn::GatherIndex(d, plane[0].data(), x1), fx));
      auto bottom = hn::Add(hn::Mul(hn::GatherIndex(d, plane[1].data(), x0), hn::Sub(one, fx)),
                            hn::Mul(hn::GatherIndex(d, plane[1].data(), x1), fx));
      return hn::Add(hn::Mul(top, hn::Sub(one, vfy)), hn::Mul(bottom, vfy));
    };
    // Rescales so that a full-scale 10-bit code is 1, then limits to 0..1, since the factor can
    // take a 16-bit sample slightly above 1.
    auto unit = [&](VF value) { return hn::Min(hn::Max(hn::Mul(value, luma_scale), zero), one); };
    auto yv = unit(hn::LoadU(d, rows.luma.data() + x));
    auto u = unit(sample(rows.cb));
    auto v = unit(sample(rows.cr));
    const VF inputs[3] = {yv, u, v};
    // The cross-component terms need the three unreshaped inputs, so they are formed once before
    // any component is changed.
    auto powers = mmr_powers(yv, u, v);
    VF r[3], e[3], l[3], f[3], g[3];
    for (std::size_t i = 0; i < 3; ++i) {
      r[i] = reshape(d, rpu + dv::kComponents + dv::kComponentFloats * i, inputs[i], powers);
      r[i] = hn::Sub(r[i], hn::Set(d, rpu[dv::kOffsets + i]));
    }
    // Order matters: the first matrix works on PQ-coded values, the second and kK on linear light,
    // so decoding comes between them and encoding after them.
    for (std::size_t i = 0; i < 3; ++i) e[i] = product(rpu + dv::kReshapedMatrix, r, i);
    for (std::size_t i = 0; i < 3; ++i) l[i] = pq_eotf(d, e[i]);
    for (std::size_t i = 0; i < 3; ++i) f[i] = product(rpu + dv::kLinearMatrix, l, i);
    for (std::size_t i = 0; i < 3; ++i) g[i] = pq_inverse(d, product(kK, f, i));
    hn::StoreInterleaved4(g[0], g[1], g[2], one, d, out + x * 4);
  }
}

// ---- mode 0 -----------------------------------------------------------------------------------

VF linearise(DF d, VF v, std::uint32_t color) {
  switch (color) {
    case 0:
      return hn::IfThenElse(hn::Lt(v, hn::Set(d, 0.081f)), hn::Div(v, hn::Set(d, 4.5f)),
                            pow_positive(d, hn::Div(hn::Add(v, hn::Set(d, 0.099f)), hn::Set(d, 1.099f)), 1.0f / 0.45f));
    case 1:
    case 2:
      return hn::IfThenElse(hn::Le(v, hn::Set(d, 0.04045f)), hn::Div(v, hn::Set(d, 12.92f)),
                            pow_positive(d, hn::Div(hn::Add(v, hn::Set(d, 0.055f)), hn::Set(d, 1.055f)), 2.4f));
    case 3: {
      // The HLG upper branch: the exponential at v = 1 gives about 11.715, and (11.715 + 0.285) /
      // 12 = 1. At v = 0.5 the lower branch gives 0.25 / 3, about 0.0833, where the two meet.
      auto high = exp2_checked(d, hn::Mul(hn::Sub(v, hn::Set(d, 0.5599107f)), hn::Set(d, 8.067286f)));
      high = hn::Mul(hn::Add(high, hn::Set(d, 0.28466892f)), hn::Set(d, 0.083333336f));
      return hn::IfThenElse(hn::Le(v, hn::Set(d, 0.5f)), hn::Div(hn::Mul(v, v), hn::Set(d, 3.0f)), high);
    }
    case 4: {
      auto p = pow_positive(d, hn::Max(v, hn::Zero(d)), 1.0f / 78.84375f);
      auto numerator = hn::Max(hn::Sub(p, hn::Set(d, 0.8359375f)), hn::Zero(d));
      auto denominator =
          hn::Max(hn::Sub(hn::Set(d, 18.8515625f), hn::Mul(hn::Set(d, 18.6875f), p)), hn::Set(d, 0.0000001f));
      // The PQ curve itself peaks at 1; the factor raises that peak to 49.261086 in the linear
      // scale that the tone mapping below works in.
      return hn::Mul(pow_positive(d, hn::Div(numerator, denominator), 1.0f / 0.1593017578125f), hn::Set(d, 49.261086f));
    }
    default:
      return v;
  }
}

// One row of premultiplied RGBA floats (`in`, padded to whole vectors) to display sRGB.
void mode0_row(const float* in, std::size_t padded, const ColorParams& params, float* out) {
  const DF d;
  const std::size_t lanes = hn::Lanes(d);
  auto color = params.color;
  static constexpr float k2020[9] = {1.660491f,  -0.587641f, -0.07285f,  -0.12455f, 1.1329f,
                                     -0.008349f, -0.018151f, -0.100579f, 1.11873f};
  static constexpr float kP3[9] = {1.22494f, -0.22494f, 0, -0.042057f, 1.042057f, 0, -0.019638f, -0.078636f, 1.098274f};
  // Index 2 takes the P3 matrix, 3 and above the BT.2020 one; below 2 the primaries are left as
  // they are.
  const float* m = color >= 3 ? k2020 : color == 2 ? kP3 : nullptr;
  auto S = params.sourceHeadroom, T = params.targetHeadroom;
  const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f);
  for (std::size_t x = 0; x < padded; x += lanes) {
    VF c[3], a;
    hn::LoadInterleaved4(d, in + x * 4, c[0], c[1], c[2], a);
    auto visible = hn::Gt(a, hn::Set(d, 0.0000001f));
    // The curve applies to straight colour, so alpha is divided out first. Where alpha is
    // practically 0 the colour becomes 0, which also discards the result of dividing by zero.
    for (auto& v : c) v = linearise(d, hn::IfThenElseZero(visible, hn::Div(v, a)), color);
    if (color == 3) {
      // The HLG system gamma: all three channels are scaled by luminance to the power 0.2, which
      // keeps their ratios. The floor on luminance keeps the power's base above 0.
      auto ys = hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.2627f), c[0]), hn::Mul(hn::Set(d, 0.678f), c[1])),
                        hn::Mul(hn::Set(d, 0.0593f), c[2]));
      auto gain = hn::Mul(hn::Set(d, 4.9261084f), pow_positive(d, hn::Max(ys, hn::Set(d, 0.0000001f)), 0.2f));
      for (auto& v : c) v = hn::Mul(v, gain);
    }
    if (m != nullptr) {
      VF t[3];
      for (int i = 0; i < 3; ++i) {
        t[i] = hn::Add(hn::Add(hn::Mul(hn::Set(d, m[3 * i]), c[0]), hn::Mul(hn::Set(d, m[3 * i + 1]), c[1])),
                       hn::Mul(hn::Set(d, m[3 * i + 2]), c[2]));
      }
      std::copy(t, t + 3, c);
    }
    // Tone maps only when the target has less headroom than the source. With S = 4 and T = 1, a
    // peak of 4 becomes 4 × (1 + 4 / 16) / 5 = 1, exactly the target, and a peak of 1 becomes
    // 0.53125.
    if (T < S) {
      auto peak = hn::Max(hn::Max(c[0], c[1]), c[2]);
      auto vx = hn::Div(peak, hn::Set(d, T));
      auto w = S / T;
      auto mapped =
          hn::Div(hn::Mul(hn::Mul(hn::Set(d, T), vx), hn::Add(one, hn::Div(vx, hn::Set(d, w * w)))), hn::Add(one, vx));
      auto factor = hn::Div(mapped, peak);
      // One factor for the three channels keeps the hue. Where the peak is not above 0 the factor
      // is unusable, so the value is kept.
      for (auto& v : c) v = hn::IfThenElse(hn::Gt(peak, zero), hn::Mul(v, factor), v);
    }
    for (auto& v : c) {
      // The matrices can leave negative channels, which are cut to 0 before encoding; values above
      // 1 are not limited here. Multiplying by alpha at the end makes the result premultiplied
      // again.
      v = hn::Max(v, zero);
      auto encoded = hn::Sub(hn::Mul(hn::Set(d, 1.055f), pow_positive(d, v, 1.0f / 2.4f)), hn::Set(d, 0.055f));
      v = hn::Mul(hn::IfThenElse(hn::Le(v, hn::Set(d, 0.0031308f)), hn::Mul(hn::Set(d, 12.92f), v), encoded), a);
    }
    hn::StoreInterleaved4(c[0], c[1], c[2], a, d, out + x * 4);
  }
}

}  // namespace

// Computes the pixel rows of groups group_begin up to but excluding group_end: each row is worked
// out as RGBA floats by the function for params.mode, then stored as half floats. Does nothing
// when the constants, the output or the first resource is missing.
void ColorRows(const gpu::ComputeBindings& bindings, std::uint32_t groups_x, std::uint32_t group_begin,
               std::uint32_t group_end) {
  if (bindings.constants[0] == nullptr || bindings.output == nullptr || bindings.resources[0] == nullptr) return;
  ColorParams params;
  std::memcpy(&params, bindings.constants[0]->bytes().data(), sizeof params);
  const auto& target = *bindings.output->texture();
  // Groups may overhang the picture: a width of 1083 needs 136 groups, which cover 1088 columns,
  // so the end is cut to 1083 and to the target's own width.
  auto x_end = std::min({groups_x * kGroup, params.width, target.GetDesc().width});
  auto y_end = std::min({group_end * kGroup, params.height, target.GetDesc().height});
  Plane source(bindings.resources[0].get());
  Plane chroma(bindings.resources[1].get());
  const float* rpu = nullptr;
  if (bindings.constants[1] != nullptr && bindings.constants[1]->bytes().size() >= sizeof(DolbyVisionBlock)) {
    rpu = reinterpret_cast<const float*>(bindings.constants[1]->bytes().data());
  }
  static constexpr DolbyVisionBlock kZeroBlock{};
  // Without a complete Dolby Vision block, mode 2 reads zeros instead of a null pointer.
  if (rpu == nullptr) rpu = kZeroBlock.rpu.data();
  // Rows padded to whole vectors, so every column takes the same arithmetic.
  const auto lanes = hn::Lanes(DF());
  auto padded = (std::size_t{x_end} + lanes - 1) / lanes * lanes;
  // One set of scratch rows per thread, so bands handled on different threads do not share them,
  // and their memory is reused from call to call.
  thread_local std::vector<float> row;
  thread_local std::vector<float> input;
  thread_local Mode2Rows mode2_rows;
  // Sized for whole vectors because modes 0 and 2 write past x_end; only x_end pixels are
  // converted into the target below.
  row.resize(padded * 4);
  for (auto y = group_begin * kGroup; y < y_end; ++y) {
    auto* out = reinterpret_cast<std::uint16_t*>(target.pixels().data() + std::size_t{y} * target.row_pitch());
    if (params.mode == 1) {
      mode1_row(source, chroma, y, x_end, params.fullRange > 0.5f, row.data());
    } else if (params.mode == 2) {
      mode2_row(source, chroma, rpu, y, params.width, params.height, x_end, mode2_rows, row.data());
    } else {
      // Texels outside the source read as transparent black.
      input.resize(padded * 4);
      // Counts half floats, four a pixel, and stops at the source's edge; the fill below clears
      // the rest, padding included.
      std::size_t read = y < source.height ? std::size_t{std::min(x_end, source.width)} * 4 : 0;
      if (read > 0) gpu::halves_to_floats(source.row16(y), input.data(), read);
      std::fill(input.begin() + std::ptrdiff_t(read), input.end(), 0.0f);
      mode0_row(input.data(), padded, params, row.data());
    }
    gpu::floats_to_halves(row.data(), out, std::size_t{x_end} * 4);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace velmor::graphics::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velmor::graphics::detail {

// Builds the table of per-target ColorRows versions from which the dispatch below picks, so it
// belongs in the part compiled once.
HWY_EXPORT(ColorRows);

void color_kernel(const gpu::ComputeBindings& bindings, std::uint32_t groups_x, std::uint32_t group_begin,
                  std::uint32_t group_end) {
  HWY_DYNAMIC_DISPATCH(ColorRows)(bindings, groups_x, group_begin, group_end);
}

}  // namespace velmor::graphics::detail
#endif  // HWY_ONCE
