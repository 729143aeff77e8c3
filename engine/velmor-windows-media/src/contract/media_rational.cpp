/*
 * Builds media times as fractions in lowest terms and compares them exactly, without floating
 * point. It also turns the contract's "not implemented" error into a service error that is not
 * retryable.
 */
#include <velmor_media/media_rational.hpp>

#include <velmor_base/wide_integer.hpp>
#include <velmor_playback_contract/engine_error.hpp>

namespace velmor::media {

MediaServiceError media_not_implemented_error(std::string_view capability) {
  auto error = playback_contract::not_implemented_error(capability);
  return MediaServiceError{.message = std::move(error.message),
                           .detail = std::move(error.detail),
                           .retryable = false,
                           .kind = MediaServiceErrorKind::unsupported};
}

MediaResult<MediaRational> reduced_media_rational(std::uint64_t value, std::uint32_t timescale) {
  if (timescale == 0) {
    return std::unexpected(MediaServiceError{.message = "media timescale must be positive",
                                             .detail = std::nullopt,
                                             .retryable = false,
                                             .kind = MediaServiceErrorKind::invalidArgument});
  }
  if (value == 0) return MediaRational(0, 1);
  // For 1500/1000 the divisor is 500 and the result 3/2. The divisor cannot exceed the timescale,
  // so the quotient still fits 32 bits.
  const std::uint64_t divisor = checked::gcd(value, std::uint64_t{timescale});
  return MediaRational(value / divisor, static_cast<std::uint32_t>(timescale / divisor));
}

// Compares by cross-multiplying: 1/3 < 1/2 because 1*2 < 1*3. The products need up to 96 bits,
// hence the 128-bit type.
bool media_time_less(const MediaRational& a, const MediaRational& b) noexcept {
  return checked::u128{a.value()} * b.timescale() < checked::u128{b.value()} * a.timescale();
}

}  // namespace velmor::media
