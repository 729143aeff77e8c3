/*
 * Counts sampled pixels of a frame into histograms, a waveform and a vectorscope, and holds the
 * latest stored result. Computing limits the configuration, picks a sampling step, builds lookup
 * tables, clears the counters and then walks the sampled rows. Tables and counter sizes must come
 * from the same limited configuration, since the inner loop checks no index. The cache answers for
 * one frame generation and one configuration.
 */
#include <velmor_runtime/video_scopes.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace velmor::runtime {
namespace {

using playback_contract::ErrorCode;

RuntimeError invalid_frame() {
  return RuntimeError{.message = "Invalid published frame for video scopes",
                      .detail = std::nullopt,
                      .retryable = false,
                      .code = ErrorCode::invalidArgument};
}

std::uint32_t clamp(std::uint32_t value, std::uint32_t low, std::uint32_t high) noexcept {
  return std::min(std::max(value, low), high);
}

// step = ceil(sqrt(pixels / budget)) in double precision, saturating, at least 1.
std::uint64_t sampling_step(std::uint64_t pixels, std::uint32_t budget) noexcept {
  // The step applies across and down, hence the square root. For 1920 × 1080 pixels and a budget
  // of 2,000,000 the root is about 1.02 and the step 2, which reads a quarter of the pixels.
  const double step = std::ceil(std::sqrt(static_cast<double>(pixels) / static_cast<double>(budget)));
  if (!(step > 0.0)) return 1;
  if (step >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(step));
}

// Per 8-bit value: its histogram bin, its waveform row (as luma) and its vectorscope cell (as a
// colour difference already offset by 128).
struct Tables {
  std::array<std::uint32_t, 256> bin;
  std::array<std::uint32_t, 256> row_start;   // waveform row × width
  std::array<std::uint32_t, 256> cell;        // vectorscope column
  std::array<std::uint32_t, 256> cell_start;  // vectorscope row × size

  explicit Tables(const ScopeConfiguration& c) {
    for (std::uint32_t v = 0; v < 256; ++v) {
      // Value 0 lands in the first bin and 255 in the last: with 16 bins, 128 gives 15 × 128 / 255
      // = 7.
      bin[v] = (c.histogram_bin_count - 1) * v / 255;
      // Bright values go to the top: 255 maps to row 0. The row is stored already multiplied by
      // the width, leaving one addition per sample.
      row_start[v] = std::min((255 - v) * c.waveform_height / 256, c.waveform_height - 1) * c.waveform_width;
      // A neutral difference, 128, lands in the middle: cell 128 at size 256.
      cell[v] = std::min(v * c.vectorscope_size / 256, c.vectorscope_size - 1);
      cell_start[v] = cell[v] * c.vectorscope_size;
    }
  }
};

// __restrict promises that these buffers do not overlap, so each pointer must lead to a separate
// one.
struct Counters {
  std::uint32_t* __restrict luma;
  std::uint32_t* __restrict red;
  std::uint32_t* __restrict green;
  std::uint32_t* __restrict blue;
  std::uint32_t* __restrict waveform;
  std::uint32_t* __restrict vectorscope;
};

// One sampled row; the channel order is fixed at compile time.
template <std::size_t RedAt>
void count_row(const std::uint8_t* __restrict row, std::uint64_t stride, const std::vector<std::uint32_t>& columns,
               const Tables& tables, const Counters& out) {
  const std::uint32_t* __restrict column = columns.data();
  const std::size_t count = columns.size();
  for (std::size_t i = 0; i < count; ++i, row += stride) {
    // RedAt is 0 or 2, and blue takes the other end. The fourth byte of the pixel is not read.
    const int r = row[RedAt];
    const int g = row[1];
    const int b = row[2 - RedAt];
    // The weights add up to 256, so the shift brings luma back to 0..255, with white at exactly
    // 255.
    const int luma = (54 * r + 183 * g + 19 * b) >> 8;
    ++out.luma[tables.bin[luma]];
    ++out.red[tables.bin[r]];
    ++out.green[tables.bin[g]];
    ++out.blue[tables.bin[b]];
    ++out.waveform[tables.row_start[luma] + column[i]];
    // Arithmetic shifts: the differences round towards minus infinity, landing in 0..255.
    const int u = ((128 * b - 29 * r - 99 * g) >> 8) + 128;
    // The extremes are 255, from 128 × 255 >> 8 = 127, and 0, where the shift gives -128. Pure red
    // has u = 99 and v = 255.
    const int v = ((128 * r - 116 * g - 12 * b) >> 8) + 128;
    ++out.vectorscope[tables.cell_start[v] + tables.cell[u]];
  }
}

}  // namespace

// The lower limits keep the subtractions of 1 in Tables from wrapping, and the upper ones bound
// the memory used and keep the table products within 32 bits.
ScopeConfiguration bounded_scope_configuration(ScopeConfiguration c) noexcept {
  return ScopeConfiguration{.histogram_bin_count = clamp(c.histogram_bin_count, 16, 1024),
                            .waveform_width = clamp(c.waveform_width, 16, 1024),
                            .waveform_height = clamp(c.waveform_height, 16, 512),
                            .vectorscope_size = clamp(c.vectorscope_size, 16, 512),
                            .maximum_sample_count = clamp(c.maximum_sample_count, 1024, 2000000)};
}

std::expected<ScopeFrame, RuntimeError> compute_scope_frame(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                            std::uint32_t height, PixelOrder order,
                                                            ScopeConfiguration configuration) {
  ScopeFrame frame;
  auto counted = compute_scope_frame_into(frame, pixels, width, height, order, configuration);
  if (!counted) return std::unexpected(std::move(counted.error()));
  return frame;
}

std::expected<void, RuntimeError> compute_scope_frame_into(ScopeFrame& frame, std::span<const std::uint8_t> pixels,
                                                           std::uint32_t width, std::uint32_t height, PixelOrder order,
                                                           ScopeConfiguration configuration) {
  const std::uint64_t count = std::uint64_t{width} * height;
  // Rows must be packed at 4 bytes per pixel without padding. The limit on count comes before
  // count * 4, so that product cannot wrap.
  if (width == 0 || height == 0 || count >= (std::uint64_t{1} << 62) || pixels.size() != count * 4) {
    return std::unexpected(invalid_frame());
  }
  const ScopeConfiguration c = bounded_scope_configuration(configuration);
  const std::uint64_t step = sampling_step(count, c.maximum_sample_count);
  const Tables tables(c);
  // A refused frame returns above, leaving the caller's previous counts as they were. From here
  // all counters restart at zero, and a reused frame can keep its storage.
  for (auto* histogram : {&frame.luma_histogram, &frame.red_histogram, &frame.green_histogram, &frame.blue_histogram}) {
    histogram->assign(c.histogram_bin_count, 0);
  }
  frame.waveform.assign(std::size_t{c.waveform_width} * c.waveform_height, 0);
  frame.vectorscope.assign(std::size_t{c.vectorscope_size} * c.vectorscope_size, 0);
  // The waveform column of every sampled frame column, computed once rather than per sample.
  std::vector<std::uint32_t> columns;
  columns.reserve(static_cast<std::size_t>((width + step - 1) / step));
  for (std::uint64_t x = 0; x < width; x += step) {
    // With a width of 1920 and 256 waveform columns, x = 960 gives column 128.
    columns.push_back(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(x * c.waveform_width / width, c.waveform_width - 1)));
  }
  // The pointers are taken after the last assign, which may move the storage.
  const Counters counters{frame.luma_histogram.data(), frame.red_histogram.data(), frame.green_histogram.data(),
                          frame.blue_histogram.data(), frame.waveform.data(),      frame.vectorscope.data()};
  const std::uint64_t row_bytes = std::uint64_t{width} * 4;
  std::uint32_t samples = 0;
  for (std::uint64_t y = 0; y < height; y += step) {
    const std::uint8_t* row = pixels.data() + y * row_bytes;
    // Choosing the channel order once per row keeps the branch out of the pixel loop.
    if (order == PixelOrder::rgba) {
      count_row<0>(row, step * 4, columns, tables, counters);
    } else {
      count_row<2>(row, step * 4, columns, tables, counters);
    }
    samples += static_cast<std::uint32_t>(columns.size());
  }
  frame.sampled_pixel_count = samples;
  return {};
}

// No configuration turns the scopes off and drops the cached frame.
void VideoScopes::configure(std::optional<ScopeConfiguration> configuration) {
  if (!configuration) {
    if (enabled_) cache_.reset();
    enabled_ = false;
    return;
  }
  const ScopeConfiguration bounded = bounded_scope_configuration(*configuration);
  // The comparison uses limited values, so a request that is clamped to the current configuration
  // keeps the cache.
  if (!(enabled_ && bounded == configuration_)) cache_.reset();
  enabled_ = true;
  configuration_ = bounded;
}

// Answers with a copy, and just for the same generation under the current configuration.
std::optional<ScopeFrame> VideoScopes::cached(std::uint64_t generation) const {
  if (!enabled_ || !cache_ || cache_->generation != generation || cache_->configuration != configuration_) {
    return std::nullopt;
  }
  return cache_->frame;
}

void VideoScopes::store(const ScopeFrame& frame, std::uint64_t generation, const ScopeConfiguration& configuration) {
  // A result that arrives after a configuration change or a switch-off is dropped. The caller must
  // pass the limited configuration: 8 bins would not match the stored 16.
  if (!enabled_ || configuration_ != configuration) return;
  cache_ = Cache{frame, generation, configuration};
}

}  // namespace velmor::runtime
