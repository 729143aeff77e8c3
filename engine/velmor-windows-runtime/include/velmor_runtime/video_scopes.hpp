#pragma once
// Video scopes of a published frame: luma, red, green and blue histograms, a luma waveform and a
// colour-difference vectorscope, counted over a sampled grid of the frame's pixels.
//
// `VideoScopes` holds a session's scope settings and its one cached result. It is not locked:
// it lives inside the canvas session's shared state and is read and written under that state's
// lock, while `compute_scope_frame` runs without it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <velmor_playback_contract/engine_error.hpp>

namespace velmor::runtime {

using playback_contract::RuntimeError;

struct ScopeConfiguration {
  std::uint32_t histogram_bin_count = 256;
  std::uint32_t waveform_width = 256;
  std::uint32_t waveform_height = 128;
  std::uint32_t vectorscope_size = 128;
  std::uint32_t maximum_sample_count = 200000;

  friend constexpr bool operator==(const ScopeConfiguration&, const ScopeConfiguration&) noexcept = default;
};

// Each value raised or lowered into its range: bins and waveform width 16..1024, waveform height
// and vectorscope size 16..512, samples 1024..2,000,000.
[[nodiscard]] ScopeConfiguration bounded_scope_configuration(ScopeConfiguration configuration) noexcept;

struct ScopeFrame {
  std::vector<std::uint32_t> luma_histogram;  // bin count long, as are red, green and blue
  std::vector<std::uint32_t> red_histogram;
  std::vector<std::uint32_t> green_histogram;
  std::vector<std::uint32_t> blue_histogram;
  std::vector<std::uint32_t> waveform;     // width × height, row 0 brightest
  std::vector<std::uint32_t> vectorscope;  // size × size, row red-difference, column blue-difference
  std::uint32_t sampled_pixel_count = 0;

  friend bool operator==(const ScopeFrame&, const ScopeFrame&) = default;
};

// Byte order of the frame's pixels.
enum class PixelOrder : std::uint8_t { rgba, bgra };

// The scopes of one frame of width × height pixels, rows packed top to bottom, four bytes a
// pixel (alpha ignored), under the bounded `configuration`. Every step-th pixel of every step-th
// row is sampled, step = ceil(sqrt(width × height / maximum samples)), at least 1. Fails with
// invalidArgument "Invalid published frame for video scopes" for a zero size, width × height of
// 2^62 or more, or a byte count other than width × height × 4.
[[nodiscard]] std::expected<ScopeFrame, RuntimeError> compute_scope_frame(std::span<const std::uint8_t> pixels,
                                                                          std::uint32_t width, std::uint32_t height,
                                                                          PixelOrder order,
                                                                          ScopeConfiguration configuration);

// The same into `frame`, whose storage is reused when it already has the sizes (so a caller that
// keeps one result buffer allocates nothing); `frame` is left as it was on failure.
[[nodiscard]] std::expected<void, RuntimeError> compute_scope_frame_into(ScopeFrame& frame,
                                                                         std::span<const std::uint8_t> pixels,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         PixelOrder order,
                                                                         ScopeConfiguration configuration);

class VideoScopes {
 public:
  // None switches the scopes off. A configuration switches them on, bounded; the cached result
  // survives only an unchanged configuration of scopes that were already on.
  void configure(std::optional<ScopeConfiguration> configuration);
  [[nodiscard]] bool enabled() const noexcept { return enabled_; }
  [[nodiscard]] const ScopeConfiguration& configuration() const noexcept { return configuration_; }
  // A copy of the cached result when it was computed for this frame generation and the current
  // configuration.
  [[nodiscard]] std::optional<ScopeFrame> cached(std::uint64_t generation) const;
  // Keeps `frame` when the scopes are still on with `configuration`.
  void store(const ScopeFrame& frame, std::uint64_t generation, const ScopeConfiguration& configuration);
  // A new frame was published, or the session closed.
  void drop_cache() noexcept { cache_.reset(); }

 private:
  struct Cache {
    ScopeFrame frame;
    std::uint64_t generation = 0;
    ScopeConfiguration configuration;
  };
  bool enabled_ = false;
  ScopeConfiguration configuration_;
  std::optional<Cache> cache_;
};

}  // namespace velmor::runtime
