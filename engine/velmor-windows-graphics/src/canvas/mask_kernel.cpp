// Compiled once per processor target; the kernel runs the best one the processor has. Only basic
// IEEE operations run per pixel, so every target gives the same bytes.
#undef HWY_TARGET_INCLUDE
// The path Highway includes again for each target, so it has to follow this file if the file is
// moved or renamed.
#define HWY_TARGET_INCLUDE "canvas/mask_kernel.cpp"
// clang-format off: these two come first, as foreach_target includes this file again per target
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
// clang-format on

#include "mask_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <velmor_graphics/mask_pass.hpp>

// Code up to the matching HWY_AFTER_NAMESPACE is compiled with the current target's instructions,
// and HWY_NAMESPACE gives each copy its own name.
HWY_BEFORE_NAMESPACE();
namespace velmor::graphics::detail {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using D8 = hn::Rebind<std::uint8_t, DF>;

// Pixels per group side, which turns group numbers into rows and columns: groups 2 up to 4 cover
// rows 16 to 31.
constexpr std::uint32_t kGroup = 8;

// Multiply and add stay separate, since a fused form rounds once on targets that have it and twice
// elsewhere, which could change the bytes.
HWY_INLINE VF length(DF, VF x, VF y) { return hn::Sqrt(hn::Add(hn::Mul(x, x), hn::Mul(y, y))); }

// Rectangle (r 0) or rounded rectangle distance of local point p to half-size h.
HWY_INLINE VF box_distance(DF d, VF px, VF py, float hx, float hy, float r) {
  // Outside, the distance is the length of the positive overshoots; inside, it is the larger
  // negative one. With half-size 1 and r 0, the point (1.5, 0) gives 0.5 and (0.8, 0) gives -0.2.
  auto ex = hn::Add(hn::Sub(hn::Abs(px), hn::Set(d, hx)), hn::Set(d, r));
  auto ey = hn::Add(hn::Sub(hn::Abs(py), hn::Set(d, hy)), hn::Set(d, r));
  auto zero = hn::Zero(d);
  return hn::Sub(hn::Add(length(d, hn::Max(ex, zero), hn::Max(ey, zero)), hn::Min(hn::Max(ex, ey), zero)),
                 hn::Set(d, r));
}

// One entry's constants, worked out once per band.
struct Entry {
  // A whole number stored as a float, so it is compared at half steps: above 3.5 is the corner
  // clip, 2.5 to 3.5 a rounded box, 1.5 to 2.5 an ellipse, and anything lower a plain box.
  float kind = 0;
  // Picture width over height. Distances are in picture heights, so x runs from 0 to a and y from
  // 0 to 1.
  float a = 1;
  // corner clip
  float tl = 0, tr = 0, br = 0, bl = 0;
  // shapes
  float cx = 0, cy = 0, s = 0, c = 1, hx = 0, hy = 0, r = 0;
  bool ellipse = false;
  // coverage
  bool rounded = false;
  float feather = 0;
  bool inverted = false;
  float operation = 0;

  // The same slots mean different things by kind. Bounds hold four corner radii for the corner
  // clip, but centre and size for the shapes; options[2] is the corner radius of a rounded box and
  // the feather of a plain box or ellipse.
  Entry(const ClipMaskEntry& m, float aspect) : kind(m.options[0]), a(aspect) {
    if (kind > 3.5f) {
      float b[4];
      for (int i = 0; i < 4; ++i) b[i] = std::max(0.0f, m.bounds[std::size_t(i)]);
      // The small floor avoids dividing by zero when two neighbouring radii are both 0. The factor
      // f then shrinks all four radii together until each pair fits its side: with a = 2 and every
      // radius 0.8, the left side gives 1 / 1.6 = 0.625 and each radius becomes 0.5.
      auto sum = [](float x, float y) { return std::max(x + y, 0.000001f); };
      auto f =
          std::min({1.0f, a / sum(b[0], b[1]), a / sum(b[2], b[3]), 1.0f / sum(b[3], b[0]), 1.0f / sum(b[1], b[2])});
      tl = b[0] * f, tr = b[1] * f, br = b[2] * f, bl = b[3] * f;
    } else {
      cx = m.bounds[0], cy = m.bounds[1];
      s = std::sin(m.options[1]), c = std::cos(m.options[1]);
      // Sizes arrive as picture fractions and become half-sizes in picture heights. The minimum
      // keeps the ellipse's divisions away from zero.
      hx = std::max(m.bounds[2] * a * 0.5f, 0.0005f), hy = std::max(m.bounds[3] * 0.5f, 0.0005f);
      ellipse = kind > 1.5f && kind < 2.5f;
      // A radius beyond the shorter half-size would make the inner box negative, so it is capped
      // there.
      r = kind > 2.5f ? std::min(std::max(0.0f, m.options[2]), std::min(hx, hy)) : 0.0f;
    }
    rounded = kind > 2.5f;
    // A fraction of the picture's shorter side, in picture heights. Coverage ignores it for the
    // rounded kinds.
    feather = std::min(a, 1.0f) * m.options[2];
    inverted = m.options[3] > 0.5f;
    operation = m.operation[0];
  }

  // Signed distance of (u, v) in picture heights (negative inside).
  [[nodiscard]] VF distance(DF d, VF u, VF v) const {
    if (kind > 3.5f) {
      auto qx = hn::Mul(u, hn::Set(d, a));
      auto corner = [&](float px, float py, float radius) {
        return hn::Sub(length(d, hn::Sub(qx, hn::Set(d, px)), hn::Sub(v, hn::Set(d, py))), hn::Set(d, radius));
      };
      // The first corner region that holds the point wins; elsewhere the whole-picture box.
      auto result = box_distance(d, hn::Sub(qx, hn::Set(d, a / 2)), hn::Sub(v, hn::Set(d, 0.5f)), a / 2, 0.5f, 0.0f);
      // Each selection overrides the ones before it, so the corners are tested in reverse
      // priority: where regions overlap, top left wins, then top right, bottom right and bottom
      // left.
      auto in_bl = hn::And(hn::Lt(qx, hn::Set(d, bl)), hn::Gt(v, hn::Set(d, 1 - bl)));
      result = hn::IfThenElse(in_bl, corner(bl, 1 - bl, bl), result);
      auto in_br = hn::And(hn::Gt(qx, hn::Set(d, a - br)), hn::Gt(v, hn::Set(d, 1 - br)));
      result = hn::IfThenElse(in_br, corner(a - br, 1 - br, br), result);
      auto in_tr = hn::And(hn::Gt(qx, hn::Set(d, a - tr)), hn::Lt(v, hn::Set(d, tr)));
      result = hn::IfThenElse(in_tr, corner(a - tr, tr, tr), result);
      auto in_tl = hn::And(hn::Lt(qx, hn::Set(d, tl)), hn::Lt(v, hn::Set(d, tl)));
      return hn::IfThenElse(in_tl, corner(tl, tl, tl), result);
    }
    // Scaling x by the aspect first makes both axes use the same unit; rotating without it would
    // skew the shape.
    auto dx = hn::Mul(hn::Sub(u, hn::Set(d, cx)), hn::Set(d, a));
    auto dy = hn::Sub(v, hn::Set(d, cy));
    auto vs = hn::Set(d, s), vc = hn::Set(d, c);
    auto px = hn::Add(hn::Mul(vs, dy), hn::Mul(vc, dx));
    auto py = hn::Add(hn::Mul(hn::Neg(vs), dx), hn::Mul(vc, dy));
    if (ellipse) {
      // Zero on the outline but only approximate elsewhere: with half-sizes 0.4 and 0.2, the point
      // (0.6, 0) gives (1.5 - 1) * 0.2 = 0.1, while the true distance is 0.2.
      auto radius = length(d, hn::Div(px, hn::Set(d, hx)), hn::Div(py, hn::Set(d, hy)));
      return hn::Mul(hn::Sub(radius, hn::Set(d, 1.0f)), hn::Set(d, std::min(hx, hy)));
    }
    return box_distance(d, px, py, hx, hy, r);
  }

  // Estimates how much the distance changes over one pixel by sampling one pixel right and one
  // down, then fades smoothly across a band of at least that width centred on the edge. Coverage
  // is 1 at half a band inside, 0.5 on the edge and 0 at half a band outside.
  [[nodiscard]] VF coverage(DF d, VF u, VF v, VF du, VF dv) const {
    auto at = distance(d, u, v);
    auto across = hn::Abs(hn::Sub(distance(d, hn::Add(u, du), v), at));
    auto down = hn::Abs(hn::Sub(distance(d, u, hn::Add(v, dv)), at));
    // The floor prevents a division by zero where the distance doesn't change between neighbouring
    // pixels.
    auto w = hn::Max(hn::Add(across, down), hn::Set(d, 0.00001f));
    auto band = rounded ? w : hn::Max(w, hn::Set(d, feather));
    auto t = hn::Div(hn::Add(at, hn::Div(band, hn::Set(d, 2.0f))), band);
    t = hn::Min(hn::Max(t, hn::Zero(d)), hn::Set(d, 1.0f));
    auto one = hn::Set(d, 1.0f);
    auto cover = hn::Sub(one, hn::Mul(hn::Mul(t, t), hn::Sub(hn::Set(d, 3.0f), hn::Mul(hn::Set(d, 2.0f), t))));
    return inverted ? hn::Sub(one, cover) : cover;
  }
};

// B, G, R, A bytes to R, G, B, A floats in [0, 1].
HWY_INLINE void unpack(DF d, hn::Vec<DU> texel, VF* rgba) {
  const DU du;
  const DI di;
  auto byte = [&](int shift) {
    auto v = hn::And(hn::ShiftRightSame(texel, shift), hn::Set(du, 0xFFU));
    return hn::Div(hn::ConvertTo(d, hn::BitCast(di, v)), hn::Set(d, 255.0f));
  };
  rgba[0] = byte(16);
  rgba[1] = byte(8);
  rgba[2] = byte(0);
  rgba[3] = byte(24);
}

}  // namespace

// Processes only the rows of groups group_begin up to group_end. It may read source pixels from
// anywhere in the picture but writes just its own rows, so separate bands don't overlap in the
// output.
void MaskRows(const gpu::ComputeBindings& bindings, std::uint32_t groups_x, std::uint32_t group_begin,
              std::uint32_t group_end) {
  if (bindings.constants[0] == nullptr || bindings.output == nullptr || bindings.resources[0] == nullptr) return;
  MaskParameters params;
  std::memcpy(&params, bindings.constants[0]->bytes().data(), sizeof params);
  const auto& source_view = *bindings.resources[0];
  const auto& target = *bindings.output->texture();
  auto W = params.width, H = params.height;
  // Group counts are rounded up and can overshoot the picture: 241 groups reach 1928 columns for a
  // width of 1921, and the minimum brings that back.
  auto x_end = std::min({groups_x * kGroup, W, target.GetDesc().width, source_view.width()});
  auto y_end = std::min({group_end * kGroup, H, target.GetDesc().height, source_view.height()});
  if (x_end == 0) return;
  const auto* source_rows = source_view.rows();
  auto pitch = source_view.texture()->row_pitch();
  auto count = std::min<std::uint32_t>(params.count, kMaxClipMasks);
  auto a = float(W) / float(H);
  const auto& ob = params.obscureBounds;
  const auto& oo = params.obscureOptions;
  auto obscure = oo[0] >= 0.5f;
  auto mosaic = oo[1] < 1.5f;
  // For oo[2] from 0 to 1 the cell grows from 0.003 to 0.04 picture heights. Dividing by the
  // aspect below makes it square in pixels.
  auto cell = oo[2] * 0.037f + 0.003f;
  auto cell_x = cell / a, cell_y = cell;
  std::vector<Entry> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) entries.emplace_back(params.masks[i], a);
  // The 81 obscuration taps: offsets in cells and weights, summed in tap order.
  std::array<float, 81> tap_weights{};
  float weights = 0;
  for (int j = -4, n = 0; j <= 4; ++j) {
    for (int i = -4; i <= 4; ++i, ++n) {
      auto ox = float(i) * 0.25f, oy = float(j) * 0.25f;
      // A mosaic weighs its taps equally. The blur's weight falls from 1 at the centre to about
      // 0.135 one cell away.
      tap_weights[std::size_t(n)] = mosaic ? 1.0f : std::exp2(-2.88539004f * (ox * ox + oy * oy));
      weights += tap_weights[std::size_t(n)];
    }
  }

  const DF d;
  const DI di;
  const DU du;
  const D8 d8;
  const std::size_t lanes = hn::Lanes(d);
  // Rows padded to whole vectors, so every column takes the same arithmetic.
  auto padded = (std::size_t{x_end} + lanes - 1) / lanes * lanes;
  std::vector<std::uint8_t> in(padded * 4, 0), out(padded * 4, 0);
  const auto vdu = hn::Set(d, 1.0f / float(W)), vdv = hn::Set(d, 1.0f / float(H));
  const auto width = hn::Set(d, float(W)), height = hn::Set(d, float(H));
  const auto half = hn::Set(d, 0.5f), zero = hn::Zero(d), one = hn::Set(d, 1.0f);
  // A coordinate of exactly 1 would land on column W or row H, one past the end, so indices are
  // capped here.
  const auto last_x = hn::Set(di, std::int32_t(W - 1)), last_y = hn::Set(di, std::int32_t(H - 1));
  const auto texels_per_row = hn::Set(di, std::int32_t(pitch / 4));
  const auto* texels = reinterpret_cast<const std::uint32_t*>(source_rows);
  // Tap offsets from the centre, in picture fractions.
  auto spread = mosaic ? 0.5f : 1.0f;
  // Taps reach half a cell each way for a mosaic, which keeps them within the cell, and a full
  // cell for the blur.
  std::array<float, 9> tap_offset_x{}, tap_offset_y{};
  for (int i = -4; i <= 4; ++i) {
    tap_offset_x[std::size_t(i + 4)] = cell_x * (float(i) * 0.25f) * spread;
    tap_offset_y[std::size_t(i + 4)] = cell_y * (float(i) * 0.25f) * spread;
  }
  // The 81-tap average around one centre, with the vector form's arithmetic.
  auto tap_average = [&](float cu, float cv, float* out_color) {
    float sum[4] = {0, 0, 0, 0};
    for (int j = -4, n = 0; j <= 4; ++j) {
      auto sy = std::min(std::max(cv + tap_offset_y[std::size_t(j + 4)], 0.0f), 1.0f);
      auto ty = std::min(static_cast<std::int32_t>(std::floor(sy * float(H))), std::int32_t(H - 1));
      for (int i = -4; i <= 4; ++i, ++n) {
        auto sx = std::min(std::max(cu + tap_offset_x[std::size_t(i + 4)], 0.0f), 1.0f);
        auto tx = std::min(static_cast<std::int32_t>(std::floor(sx * float(W))), std::int32_t(W - 1));
        auto texel = texels[std::size_t(ty) * (pitch / 4) + std::size_t(tx)];
        const float channels[4] = {float((texel >> 16U) & 0xFFU) / 255.0f, float((texel >> 8U) & 0xFFU) / 255.0f,
                                   float(texel & 0xFFU) / 255.0f, float(texel >> 24U) / 255.0f};
        for (int k = 0; k < 4; ++k) sum[k] = sum[k] + channels[k] * tap_weights[std::size_t(n)];
      }
    }
    for (int k = 0; k < 4; ++k) out_color[k] = sum[k] / weights;
  };
  std::vector<float> centres(lanes), lane_colors(lanes * 4);
  for (auto y = group_begin * kGroup; y < y_end; ++y) {
    // Working from a padded copy lets the last vector load whole without reading beyond the source
    // row.
    std::memcpy(in.data(), source_rows + std::size_t{y} * pitch, std::size_t{x_end} * 4);
    auto v_row = (float(y) + 0.5f) / float(H);
    auto v = hn::Set(d, v_row);
    // The middle of the mosaic cell holding this row: with cells of 0.04, v = 0.05 falls in cell 1
    // and gives 0.06.
    auto cell_v = cell_y * (std::floor(v_row / cell_y) + 0.5f);
    // The cached average depends on cell_v, so it can't carry over to the next row.
    bool cached = false;
    float cached_cu = 0, cached_color[4] = {0, 0, 0, 0};
    for (std::size_t x = 0; x < padded; x += lanes) {
      // Samples at pixel centres, one column per lane: (x + 0.5) / W.
      auto u = hn::Div(hn::Add(hn::Add(hn::Set(d, float(x)), hn::Iota(d, 0.0f)), half), width);
      auto m = one;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        auto c = entry.coverage(d, u, v, vdu, vdv);
        // The first entry sets the mask and its operation is ignored. Later ones add, intersect or
        // subtract: with m = 0.8 and c = 0.3 the results are 0.8, 0.3 and 0.7. With no entries m
        // stays 1.
        if (i == 0) {
          m = c;
        } else if (entry.operation < 0.5f) {
          m = hn::Max(m, c);
        } else if (entry.operation < 1.5f) {
          m = hn::Min(m, c);
        } else {
          m = hn::Min(m, hn::Sub(one, c));
        }
      }
      hn::Vec<D8> b8, g8, r8, a8;
      hn::LoadInterleaved4(d8, in.data() + x * 4, b8, g8, r8, a8);
      auto to_float = [&](hn::Vec<D8> bytes) {
        return hn::Div(hn::ConvertTo(d, hn::PromoteTo(di, bytes)), hn::Set(d, 255.0f));
      };
      VF color[4] = {to_float(r8), to_float(g8), to_float(b8), to_float(a8)};
      if (obscure) {
        auto inside = hn::And(hn::Le(hn::Abs(hn::Sub(u, hn::Set(d, ob[0]))), hn::Set(d, ob[2] / 2)),
                              hn::Le(hn::Abs(hn::Sub(v, hn::Set(d, ob[1]))), hn::Set(d, ob[3] / 2)));
        // The taps are costly, so they are skipped when no lane lies in the obscured box.
        if (!hn::AllFalse(d, inside)) {
          VF obscured[4];
          if (mosaic) {
            // Every pixel of a cell has the same taps: each cell is averaged once per row.
            auto cu = hn::Mul(hn::Set(d, cell_x), hn::Add(hn::Floor(hn::Div(u, hn::Set(d, cell_x))), half));
            hn::StoreU(cu, d, centres.data());
            for (std::size_t lane = 0; lane < lanes; ++lane) {
              // Exact comparison works because columns of one cell compute their centre from the
              // same numbers.
              if (!cached || centres[lane] != cached_cu) {
                tap_average(centres[lane], cell_v, cached_color);
                cached_cu = centres[lane];
                cached = true;
              }
              for (std::size_t k = 0; k < 4; ++k) lane_colors[k * lanes + lane] = cached_color[k];
            }
            for (std::size_t k = 0; k < 4; ++k) obscured[k] = hn::LoadU(d, lane_colors.data() + k * lanes);
          } else {
            VF sum[4] = {zero, zero, zero, zero};
            for (int j = -4, n = 0; j <= 4; ++j) {
              auto sy = hn::Min(hn::Max(hn::Add(v, hn::Set(d, tap_offset_y[std::size_t(j + 4)])), zero), one);
              auto ty = hn::Min(hn::ConvertTo(di, hn::Floor(hn::Mul(sy, height))), last_y);
              auto row = hn::Mul(ty, texels_per_row);
              for (int i = -4; i <= 4; ++i, ++n) {
                auto sx = hn::Min(hn::Max(hn::Add(u, hn::Set(d, tap_offset_x[std::size_t(i + 4)])), zero), one);
                auto tx = hn::Min(hn::ConvertTo(di, hn::Floor(hn::Mul(sx, width))), last_x);
                VF texel[4];
                // Gathers from the whole source, not the row copy, since taps fall on other rows.
                unpack(d, hn::GatherIndex(du, texels, hn::Add(row, tx)), texel);
                auto weight = hn::Set(d, tap_weights[std::size_t(n)]);
                for (int k = 0; k < 4; ++k) sum[k] = hn::Add(sum[k], hn::Mul(texel[k], weight));
              }
            }
            for (int k = 0; k < 4; ++k) obscured[k] = hn::Div(sum[k], hn::Set(d, weights));
          }
          for (int k = 0; k < 4; ++k) color[k] = hn::IfThenElse(inside, obscured[k], color[k]);
        }
      }
      hn::Vec<D8> bytes[4];
      for (int k = 0; k < 4; ++k) {
        // Alpha is scaled with the colour channels, which keeps premultiplied pixels consistent.
        auto value = hn::Min(hn::Max(hn::Mul(color[k], m), zero), one);
        // Conversion truncates, so the added half rounds to nearest: 0.5 becomes 127.5 + 0.5 =
        // 128.
        bytes[k] = hn::DemoteTo(d8, hn::ConvertTo(di, hn::Add(hn::Mul(value, hn::Set(d, 255.0f)), half)));
      }
      // Stores R, G, B, A although the source was loaded as B, G, R, A, so the target has to be in
      // RGBA order.
      hn::StoreInterleaved4(bytes[0], bytes[1], bytes[2], bytes[3], d8, out.data() + x * 4);
    }
    // Copies only the real columns; the padding lanes stay behind in the buffer.
    std::memcpy(target.pixels().data() + std::size_t{y} * target.row_pitch(), out.data(), std::size_t{x_end} * 4);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace velmor::graphics::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velmor::graphics::detail {

// Builds the table of per-target versions. It has to sit under HWY_ONCE, as the rest of the file
// is compiled repeatedly.
HWY_EXPORT(MaskRows);

void mask_kernel(const gpu::ComputeBindings& bindings, std::uint32_t groups_x, std::uint32_t group_begin,
                 std::uint32_t group_end) {
  HWY_DYNAMIC_DISPATCH(MaskRows)(bindings, groups_x, group_begin, group_end);
}

}  // namespace velmor::graphics::detail
#endif  // HWY_ONCE
