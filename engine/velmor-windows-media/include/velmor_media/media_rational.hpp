#pragma once
// The media services' time: an unsigned 64-bit count over a nonzero unsigned 32-bit timescale,
// always in lowest terms (zero is 0/1). Only `reduced_media_rational` makes one, so two equal
// amounts are always equal members.

#include <cstdint>

#include <velmor_media/media_service_error.hpp>

namespace velmor::media {

class MediaRational {
 public:
  constexpr MediaRational() noexcept = default;

  [[nodiscard]] constexpr std::uint64_t value() const noexcept { return value_; }
  [[nodiscard]] constexpr std::uint32_t timescale() const noexcept { return timescale_; }

  friend constexpr bool operator==(const MediaRational&, const MediaRational&) noexcept = default;

 private:
  friend MediaResult<MediaRational> reduced_media_rational(std::uint64_t value, std::uint32_t timescale);
  constexpr MediaRational(std::uint64_t value, std::uint32_t timescale) noexcept
      : value_(value), timescale_(timescale) {}

  std::uint64_t value_ = 0;
  std::uint32_t timescale_ = 1;
};

// value/timescale in lowest terms; a zero timescale is invalidArgument "media timescale must be
// positive" without detail.
[[nodiscard]] MediaResult<MediaRational> reduced_media_rational(std::uint64_t value, std::uint32_t timescale);

// Exact order of two times (cross-multiplied in 128 bits).
[[nodiscard]] bool media_time_less(const MediaRational& a, const MediaRational& b) noexcept;

}  // namespace velmor::media
