#pragma once
// Decoders of the media methods' parameters into the media services' records. Each checks what
// it reads by itself (it does not count on the contract check having run) and answers the
// value or a finished error object (domain platform, not retryable); the first failing check
// decides. They only read the parameter object.

#include <cstdint>
#include <expected>
#include <string_view>

#include <velmor_base/json.hpp>
#include <velmor_media/media_records.hpp>

namespace velmor::ffi {

template <class T>
using DecodeResult = std::expected<T, nlohmann::json>;

// {"numerator": digits text (one leading "+" allowed) or a non-negative integer, "denominator":
// an integer 0..2^32-1}, reduced; a zero denominator is invalidArgument "media timescale must
// be positive".
[[nodiscard]] DecodeResult<media::MediaRational> decode_media_time(const nlohmann::json& value);
// The member "trackSelection": absent gives the default track.
[[nodiscard]] DecodeResult<media::WireSelection> decode_track_selection(const nlohmann::json& parameters);
// An integer 1..4294967295, else invalidArgument "<name> must be positive".
[[nodiscard]] DecodeResult<std::uint32_t> decode_positive_u32(const nlohmann::json& value, std::string_view name);
// The member "quality": absent 0.82, any number as it is.
[[nodiscard]] DecodeResult<double> decode_thumbnail_quality(const nlohmann::json& parameters);
[[nodiscard]] DecodeResult<media::ThumbnailParameters> decode_thumbnail_parameters(const nlohmann::json& parameters);
[[nodiscard]] DecodeResult<media::WaveformParameters> decode_waveform_parameters(const nlohmann::json& parameters);

// The reply of a failed `reduced_media_rational`: invalidArgument with its message.
[[nodiscard]] nlohmann::json engine_error_from_media_time(const media::MediaServiceError& error);

// The reply form of a media time: {"denominator": timescale, "numerator": value as digits}.
[[nodiscard]] nlohmann::json media_time_value(const media::MediaRational& time);

}  // namespace velmor::ffi
