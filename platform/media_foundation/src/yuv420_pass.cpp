// RGB32 to 4:2:0 and NV12 chroma splitting: one body per instruction set, dispatched at run time.

#undef HWY_TARGET_INCLUDE
// foreach_target passes this name to #include, so it must change whenever the file is renamed and
// must be reachable on the include path.
#define HWY_TARGET_INCLUDE "yuv420_pass.cpp"
// clang-format off: these two come first, as foreach_target includes this file again per target
#include <hwy/foreach_target.h>  // includes this file again for every target
#include <hwy/highway.h>
// clang-format on

#include <velmor_media_foundation/yuv420_pass.hpp>

#include <algorithm>

#include <velmor_gpu/band_pool.hpp>

#ifndef VELMOR_YUV420_PASS_SCALAR
#define VELMOR_YUV420_PASS_SCALAR
namespace velmor::mf::detail::yuv420 {

// BT.709 weights, limited range, in 16.16 fixed point. The green weight takes what rounding left
// of the total, so white maps to 235 and every chroma weight triple sums to 0 (grey stays 128).
constexpr double kKr = 0.2126, kKb = 0.0722;
// Limited range: luma spans 219 steps from 16 to 235, chroma 224 steps from 16 to 240.
constexpr double kLumaScale = 219.0 / 255.0, kChromaScale = 224.0 / 255.0;
// Rounds to nearest for both signs. The cast truncates towards zero, so a negative value is
// rounded as its mirror image: -1.6 units become -2, where adding a half directly would give -1.
constexpr std::int32_t fixed(double v) {
  return v >= 0 ? static_cast<std::int32_t>(v * 65536.0 + 0.5) : -static_cast<std::int32_t>(-v * 65536.0 + 0.5);
}
// These come to 11966 for red and 4064 for blue, out of a total of 56284.
constexpr std::int32_t kYr = fixed(kLumaScale * kKr), kYb = fixed(kLumaScale * kKb);
// Leaves 40254 for green. White is then (255 × 56284 + kLumaBias) >> 16 = 235, and black, with
// only the bias, is 16.
constexpr std::int32_t kYg = fixed(kLumaScale) - kYr - kYb;
constexpr std::int32_t kHalf = fixed(kChromaScale * 0.5);
// The weights are -6596, -22188 and 28784 for Cb. Equal R, G and B cancel exactly, leaving
// kChromaBias >> 18 = 128.
constexpr std::int32_t kCbR = fixed(-kChromaScale * kKr / (2 * (1 - kKb))), kCbB = kHalf, kCbG = -kCbR - kCbB;
constexpr std::int32_t kCrB = fixed(-kChromaScale * kKb / (2 * (1 - kKr))), kCrR = kHalf, kCrG = -kCrR - kCrB;
// Offsets with the rounding half: luma from one pixel (>> 16), chroma from a 2 × 2 sum (>> 18).
constexpr std::int32_t kLumaBias = (16 << 16) + (1 << 15);
// The two extra bits of shift divide the sum of four pixels by four, so the average is rounded
// once, together with the weights.
constexpr std::int32_t kChromaBias = (128 << 18) + (1 << 17);

// Pixels are stored as B, G, R and a fourth byte that is ignored.
inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kYr * p[2] + kYg * p[1] + kYb * p[0] + kLumaBias) >> 16);
}
// From the sums of four pixels' R, G and B.
inline std::uint8_t chroma(std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t kr, std::int32_t kg,
                           std::int32_t kb) {
  // No clamp is needed: the extremes stay in range. Full blue, with a sum of 1020, gives (28784 ×
  // 1020 + kChromaBias) >> 18 = 240, and full yellow gives 16.
  return static_cast<std::uint8_t>((kr * r + kg * g + kb * b + kChromaBias) >> 18);
}

// Pixels [x, width) of a row pair, one at a time; the last column of an odd width pairs with itself.
inline void row_pair_tail(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t x, std::uint32_t width,
                          std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* cb, std::uint8_t* cr, bool interleaved) {
  for (std::uint32_t i = x; i < width; ++i) {
    y0[i] = luma(row0 + std::size_t{i} * 4);
    if (y1 != nullptr) y1[i] = luma(row1 + std::size_t{i} * 4);
  }
  // `x` must be even here, or the pairs would no longer line up with the chroma already written by
  // the vector loop.
  for (std::uint32_t i = x; i < width; i += 2) {
    // With width 5, i = 4 gives j = 4: the last column counts twice and the sum still holds four
    // pixels.
    const std::uint32_t j = std::min(i + 1, width - 1);
    const std::uint8_t* a = row0 + std::size_t{i} * 4;
    const std::uint8_t* b = row0 + std::size_t{j} * 4;
    const std::uint8_t* c = row1 + std::size_t{i} * 4;
    const std::uint8_t* d = row1 + std::size_t{j} * 4;
    const std::int32_t sr = a[2] + b[2] + c[2] + d[2], sg = a[1] + b[1] + c[1] + d[1], sb = a[0] + b[0] + c[0] + d[0];
    const std::uint8_t u = chroma(sr, sg, sb, kCbR, kCbG, kCbB);
    const std::uint8_t v = chroma(sr, sg, sb, kCrR, kCrG, kCrB);
    if (interleaved) {
      // For an odd width this reaches one byte past it: width 5 writes bytes 4 and 5, so an
      // interleaved row needs the width rounded up to even. `cr` is not touched in this branch.
      cb[i] = u;
      cb[i + 1] = v;
    } else {
      cb[i / 2] = u;
      cr[i / 2] = v;
    }
  }
}

}  // namespace velmor::mf::detail::yuv420
#endif

// Everything up to HWY_AFTER_NAMESPACE is compiled once per target, each time with that
// instruction set enabled and in a namespace of its own.
HWY_BEFORE_NAMESPACE();
namespace velmor::mf::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DI = hn::ScalableTag<std::int32_t>;
using VI = hn::Vec<DI>;

// Lanes(di) pixels of one row: luma stored at `y`, B, G and R kept for the chroma sums.
struct Channels {
  // One pixel per 32-bit lane, 0 to 255 as loaded; after adding two rows and two columns, up to
  // 1020.
  VI b, g, r;
};

HWY_INLINE Channels luma_block(const std::uint8_t* rgb, std::uint8_t* y) {
  const DI di;
  const hn::RebindToUnsigned<DI> du;
  const hn::Rebind<std::uint8_t, DI> d8;
  // Each pixel is read as one little-endian 32-bit lane, so B is the low byte, then G, then R. The
  // unaligned load puts no demand on the row's address.
  const auto pixels = hn::BitCast(di, hn::LoadU(du, reinterpret_cast<const std::uint32_t*>(rgb)));
  const auto byte = hn::Set(di, 0xFF);
  Channels c{hn::And(pixels, byte), hn::And(hn::ShiftRight<8>(pixels), byte),
             hn::And(hn::ShiftRight<16>(pixels), byte)};
  auto sum = hn::Add(hn::Mul(c.r, hn::Set(di, yuv420::kYr)), hn::Set(di, yuv420::kLumaBias));
  sum = hn::Add(sum, hn::Add(hn::Mul(c.g, hn::Set(di, yuv420::kYg)), hn::Mul(c.b, hn::Set(di, yuv420::kYb))));
  // `y` is null for the repeated row of an odd height: its luma is not stored, but its channels
  // still count in the chroma sums.
  if (y != nullptr) hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<16>(sum)), d8, y);
  return c;
}

// Each even lane gets the sum of itself and the odd lane after it.
HWY_INLINE VI pair_sums(VI v) {
  const DI di;
  const hn::Repartition<std::uint64_t, DI> d64;
  // Shifting each 64-bit pair right by 32 brings the odd lane down onto the even one: 1, 2, 3, 4
  // becomes 3, 2, 7, 4. Odd lanes keep their old value and must be ignored afterwards.
  return hn::Add(v, hn::BitCast(di, hn::ShiftRight<32>(hn::BitCast(d64, v))));
}

HWY_INLINE VI chroma_of(const Channels& s, std::int32_t kr, std::int32_t kg, std::int32_t kb) {
  const DI di;
  auto sum = hn::Add(hn::Mul(s.r, hn::Set(di, kr)), hn::Set(di, yuv420::kChromaBias));
  sum = hn::Add(sum, hn::Add(hn::Mul(s.g, hn::Set(di, kg)), hn::Mul(s.b, hn::Set(di, kb))));
  // The same integer arithmetic as the scalar chroma(), so the vector loop and the tail agree to
  // the byte. Odd lanes hold leftovers here.
  return hn::ShiftRight<18>(sum);
}

// Lanes(di) pixels of both rows: both luma runs, and the block's Cb and Cr in its even lanes.
HWY_INLINE void block(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1, VI& cb,
                      VI& cr) {
  const Channels a = luma_block(row0, y0);
  const Channels b = luma_block(row1, y1);
  // Rows are added first and columns second, which leaves each 2 × 2 sum in an even lane.
  const Channels s{pair_sums(hn::Add(a.b, b.b)), pair_sums(hn::Add(a.g, b.g)), pair_sums(hn::Add(a.r, b.r))};
  cb = chroma_of(s, yuv420::kCbR, yuv420::kCbG, yuv420::kCbB);
  cr = chroma_of(s, yuv420::kCrR, yuv420::kCrG, yuv420::kCrB);
}

// One row pair (`row1` is `row0` again for an odd last row, and `y1` then null).
void ConvertRowPair(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint8_t* y0,
                    std::uint8_t* y1, std::uint8_t* cb, std::uint8_t* cr, bool interleaved) {
  const DI di;
  const hn::Repartition<std::uint64_t, DI> d64;
  const hn::Rebind<std::uint8_t, DI> d8;
  const std::uint32_t lanes = static_cast<std::uint32_t>(hn::Lanes(di));
  std::uint32_t x = 0;
  // Pairing neighbours needs two lanes in a vector; a target with one lane leaves the whole row to
  // the tail.
  if (lanes >= 2) {
    // Two vectors per step, so the planar case fills a full run of chroma bytes. With 8 lanes and
    // width 1366, 85 steps cover 1360 pixels and the tail does the last 6.
    for (; x + 2 * lanes <= width; x += 2 * lanes) {
      VI cb_lo, cr_lo, cb_hi, cr_hi;
      const std::size_t at = std::size_t{x} * 4;
      block(row0 + at, row1 + at, y0 + x, y1 != nullptr ? y1 + x : nullptr, cb_lo, cr_lo);
      block(row0 + at + std::size_t{lanes} * 4, row1 + at + std::size_t{lanes} * 4, y0 + x + lanes,
            y1 != nullptr ? y1 + x + lanes : nullptr, cb_hi, cr_hi);
      if (interleaved) {
        // The shift moves each Cr from its even lane to the odd lane above; OddEven then takes the
        // odd lanes from Cr and the even ones from Cb, giving Cb, Cr, Cb, Cr.
        const auto lo = hn::OddEven(hn::BitCast(di, hn::ShiftLeft<32>(hn::BitCast(d64, cr_lo))), cb_lo);
        const auto hi = hn::OddEven(hn::BitCast(di, hn::ShiftLeft<32>(hn::BitCast(d64, cr_hi))), cb_hi);
        hn::StoreU(hn::DemoteTo(d8, lo), d8, cb + x);
        hn::StoreU(hn::DemoteTo(d8, hi), d8, cb + x + lanes);
      } else {
        // Gathers the valid even lanes of both halves, low half first, and drops the odd
        // leftovers.
        hn::StoreU(hn::DemoteTo(d8, hn::ConcatEven(di, cb_hi, cb_lo)), d8, cb + x / 2);
        hn::StoreU(hn::DemoteTo(d8, hn::ConcatEven(di, cr_hi, cr_lo)), d8, cr + x / 2);
      }
    }
  }
  // Does nothing when the vector loop already reached the width.
  yuv420::row_pair_tail(row0, row1, x, width, y0, y1, cb, cr, interleaved);
}

void SplitChromaRow(const std::uint8_t* interleaved, std::uint32_t pairs, std::uint8_t* cb, std::uint8_t* cr) {
  const hn::ScalableTag<std::uint8_t> d8;
  const std::uint32_t lanes = static_cast<std::uint32_t>(hn::Lanes(d8));
  std::uint32_t x = 0;
  // Only full vectors are handled here, so neither the load nor the stores run past the row.
  for (; x + lanes <= pairs; x += lanes) {
    hn::Vec<decltype(d8)> u, v;
    hn::LoadInterleaved2(d8, interleaved + std::size_t{x} * 2, u, v);
    hn::StoreU(u, d8, cb + x);
    hn::StoreU(v, d8, cr + x);
  }
  for (; x < pairs; ++x) {
    cb[x] = interleaved[std::size_t{x} * 2];
    cr[x] = interleaved[std::size_t{x} * 2 + 1];
  }
}

// One row of 10-bit samples rounded to 8 bits; `chroma` rows come as Cb and Cr, written as pairs.
void Round10BitRow(const std::uint16_t* luma, std::uint32_t width, std::uint8_t* out) {
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::RebindToSigned<decltype(d16)> di16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const std::uint32_t lanes = static_cast<std::uint32_t>(hn::Lanes(d16));
  const auto two = hn::Set(d16, 2), top = hn::Set(d16, 255);
  std::uint32_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    // Adding 2 before the shift rounds to nearest: 940 becomes 235. The cap matters at the top,
    // where 1023 would give 256.
    const auto v = hn::Min(hn::ShiftRight<2>(hn::Add(hn::LoadU(d16, luma + x), two)), top);
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, v)), d8, out + x);  // at most 255: no sign
  }
  for (; x < width; ++x) out[x] = static_cast<std::uint8_t>(std::min((luma[x] + 2) >> 2, 255));
}

void Round10BitChromaRow(const std::uint16_t* cb, const std::uint16_t* cr, std::uint32_t pairs, std::uint8_t* out) {
  const hn::ScalableTag<std::uint16_t> d16;
  const std::uint32_t lanes = static_cast<std::uint32_t>(hn::Lanes(d16));
  const auto two = hn::Set(d16, 2), top = hn::Set(d16, 255);
  std::uint32_t x = 0;
  for (; x + lanes <= pairs; x += lanes) {
    // The cap also keeps the pair intact: a Cb of 256 would spill into the Cr byte in the Or
    // below.
    const auto u = hn::Min(hn::ShiftRight<2>(hn::Add(hn::LoadU(d16, cb + x), two)), top);
    const auto v = hn::Min(hn::ShiftRight<2>(hn::Add(hn::LoadU(d16, cr + x), two)), top);
    // Little-endian pairs: Cb in the low byte.
    hn::StoreU(hn::Or(u, hn::ShiftLeft<8>(v)), d16, reinterpret_cast<std::uint16_t*>(out + std::size_t{x} * 2));
  }
  for (; x < pairs; ++x) {
    out[std::size_t{x} * 2] = static_cast<std::uint8_t>(std::min((cb[x] + 2) >> 2, 255));
    out[std::size_t{x} * 2 + 1] = static_cast<std::uint8_t>(std::min((cr[x] + 2) >> 2, 255));
  }
}

}  // namespace velmor::mf::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velmor::mf::detail {

// Builds the table of per-target versions from which HWY_DYNAMIC_DISPATCH picks one the running
// CPU supports. It belongs in the part compiled once, after all targets.
HWY_EXPORT(ConvertRowPair);
HWY_EXPORT(SplitChromaRow);

void rgb32_to_yuv420(const Rgb32Rows& from, const Yuv420Planes& to) {
  if (from.width == 0 || from.height == 0) return;
  // Rounded up, so a height of 1081 makes 541 pairs, the last with a single row.
  const std::uint32_t pairs = (from.height + 1) / 2;
  // Each pair writes only its own luma rows and chroma row, so bands can run in any order or at
  // the same time.
  gpu::run_bands(pairs, [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t j = begin; j < end; ++j) {
      const std::uint32_t top = 2 * j;
      const bool single = top + 1 == from.height;
      const std::uint8_t* row0 = from.data + static_cast<std::int64_t>(top) * from.pitch;
      // Reading the lone last row twice keeps the sum at four pixels, so the chroma shift stays
      // right.
      const std::uint8_t* row1 = single ? row0 : row0 + from.pitch;
      std::uint8_t* y0 = to.luma + static_cast<std::int64_t>(top) * to.luma_pitch;
      std::uint8_t* y1 = single ? nullptr : y0 + to.luma_pitch;
      std::uint8_t* cb = to.cb + static_cast<std::int64_t>(j) * to.chroma_pitch;
      std::uint8_t* cr = to.interleaved ? nullptr : to.cr + static_cast<std::int64_t>(j) * to.chroma_pitch;
      HWY_DYNAMIC_DISPATCH(ConvertRowPair)(row0, row1, from.width, y0, y1, cb, cr, to.interleaved);
    }
  });
}

HWY_EXPORT(Round10BitRow);
HWY_EXPORT(Round10BitChromaRow);

void yuv420p10_to_nv12(const Yuv420p10Planes& from, std::uint8_t* luma, std::int64_t luma_pitch, std::uint8_t* chroma,
                       std::int64_t chroma_pitch) {
  const std::uint32_t pairs = (from.width + 1) / 2;
  const std::uint32_t chroma_rows = (from.height + 1) / 2;
  // Pitches count bytes, not samples, so the step is added to the byte pointer before it is seen
  // as 16-bit data.
  const auto row = [](const std::uint8_t* base, std::int64_t pitch, std::uint32_t y) {
    return reinterpret_cast<const std::uint16_t*>(base + static_cast<std::int64_t>(y) * pitch);
  };
  gpu::run_bands(chroma_rows, [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t j = begin; j < end; ++j) {
      // The bound drops the missing second row of an odd height: with height 5, j = 2 handles row
      // 4 alone.
      for (std::uint32_t y = 2 * j; y < std::min(2 * j + 2, from.height); ++y)
        HWY_DYNAMIC_DISPATCH(Round10BitRow)(row(from.luma, from.luma_pitch, y), from.width,
                                            luma + static_cast<std::int64_t>(y) * luma_pitch);
      HWY_DYNAMIC_DISPATCH(Round10BitChromaRow)
      (row(from.cb, from.chroma_pitch, j), row(from.cr, from.chroma_pitch, j), pairs,
       chroma + static_cast<std::int64_t>(j) * chroma_pitch);
    }
  });
}

void split_nv12_chroma(const std::uint8_t* interleaved, std::int64_t pitch, std::uint32_t pairs, std::uint32_t rows,
                       std::uint8_t* cb, std::uint8_t* cr, std::int64_t planar_pitch) {
  // `rows` and `pairs` count chroma samples, not pixels, and the two planes share one pitch.
  gpu::run_bands(rows, [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t y = begin; y < end; ++y) {
      HWY_DYNAMIC_DISPATCH(SplitChromaRow)
      (interleaved + static_cast<std::int64_t>(y) * pitch, pairs, cb + static_cast<std::int64_t>(y) * planar_pitch,
       cr + static_cast<std::int64_t>(y) * planar_pitch);
    }
  });
}

}  // namespace velmor::mf::detail
#endif
