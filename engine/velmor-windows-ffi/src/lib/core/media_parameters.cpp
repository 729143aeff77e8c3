/*
 * Turns the JSON parameters of thumbnail and waveform requests into typed media structures, and
 * writes media times back to JSON. Each decoder returns either its value or a ready error object,
 * and the larger decoders stop at the first error and pass it on unchanged. Fields are checked in
 * a fixed order, so a request with several faults reports only the first. Limits on request size
 * are left to the caller.
 */
#include <velmor_ffi/lib/media_parameters.hpp>

#include "handler_support.hpp"
#include <velmor_ffi/error_object.hpp>
#include <velmor_playback_contract/time_json.hpp>

namespace velmor::ffi {
namespace {

using detail::has_parameter;
using detail::invalid_argument;
using detail::nonnegative_integer;
using detail::parameter;
using detail::refusal;
using nlohmann::json;

}  // namespace

// Reads {"numerator", "denominator"} as a reduced fraction. The numerator may be text or a number:
// "3" over 2 and 3 over 2 give the same time. Negative and fractional numbers are refused.
DecodeResult<media::MediaRational> decode_media_time(const json& value) {
  const json& numerator = parameter(value, "numerator");
  std::uint64_t count = 0;
  if (numerator.is_string()) {
    auto parsed = playback_contract::parse_revision_text(numerator.get_ref<const std::string&>());
    if (!parsed) return refusal(ErrorCode::malformedData, "Invalid nonnegative media time");
    count = *parsed;
  } else if (numerator.is_number()) {
    auto integer = nonnegative_integer(numerator);
    if (!integer) return refusal(ErrorCode::malformedData, "Invalid nonnegative media time");
    count = *integer;
  } else {
    return refusal(ErrorCode::malformedData, "Missing media time numerator");
  }
  const auto denominator = nonnegative_integer(parameter(value, "denominator"));
  // The range check must come before the cast to 32 bits, which would turn 4294967296 into 0. A
  // missing denominator fails here as well, since null is no integer.
  if (!denominator || *denominator > 0xFFFFFFFFULL)
    return refusal(ErrorCode::malformedData, "Invalid media time denominator");
  auto time = media::reduced_media_rational(count, static_cast<std::uint32_t>(*denominator));
  if (!time) return std::unexpected(engine_error_from_media_time(time.error()));
  return *time;
}

// Without the member the default selection applies. An explicit null counts as present and goes to
// the deserializer.
DecodeResult<media::WireSelection> decode_track_selection(const json& parameters) {
  if (!has_parameter(parameters, "trackSelection")) return media::WireSelection{};
  auto selection = playback_contract::deserialize_wire_selection(json(parameter(parameters, "trackSelection")));
  if (!selection) return invalid_argument("Invalid track selection: " + selection.error().text());
  return *selection;
}

// Accepts 1 to 4294967295. Zero, negative, fractional, missing and larger values all give the same
// error, which carries the name passed in.
DecodeResult<std::uint32_t> decode_positive_u32(const json& value, std::string_view name) {
  const auto integer = nonnegative_integer(value);
  if (!integer || *integer == 0 || *integer > 0xFFFFFFFFULL) {
    return invalid_argument(std::string(name) + " must be positive");
  }
  return static_cast<std::uint32_t>(*integer);
}

// Only an absent quality takes the default of 0.82; an explicit null is refused because it is not
// a number.
DecodeResult<double> decode_thumbnail_quality(const json& parameters) {
  if (!has_parameter(parameters, "quality")) return 0.82;
  const json& quality = parameter(parameters, "quality");
  if (!quality.is_number()) return invalid_argument("quality must be a number");
  return quality.get<double>();
}

// Expects "source" to hold a local path already, not a URI. Width and height are required, while
// format, tolerance, track selection and quality may be left out.
DecodeResult<media::ThumbnailParameters> decode_thumbnail_parameters(const json& parameters) {
  media::ThumbnailParameters decoded;
  const json& source = parameter(parameters, "source");
  if (!source.is_string()) return invalid_argument("Missing local media source");
  decoded.source = source.get<std::string>();
  const json& times = parameter(parameters, "times");
  if (!times.is_array()) return invalid_argument("Missing thumbnail times");
  decoded.times.reserve(times.size());
  // One bad time refuses the whole request, so no partial list comes out. An empty array passes
  // here, and the caller has to decide about it.
  for (const json& time : times) {
    auto decoded_time = decode_media_time(time);
    if (!decoded_time) return std::unexpected(std::move(decoded_time.error()));
    decoded.times.push_back(*decoded_time);
  }
  // Both an absent format and "jpeg" leave the structure's initial format in place; only "png"
  // changes it. Other text, or null, is refused.
  if (has_parameter(parameters, "format")) {
    const json& format = parameter(parameters, "format");
    if (detail::string_is(format, "png")) {
      decoded.format = media::ThumbnailFormat::png;
    } else if (!detail::string_is(format, "jpeg")) {
      return invalid_argument("Thumbnail format must be jpeg or png");
    }
  }
  if (has_parameter(parameters, "tolerance")) {
    auto tolerance = decode_media_time(parameter(parameters, "tolerance"));
    if (!tolerance) return std::unexpected(std::move(tolerance.error()));
    decoded.tolerance = *tolerance;
  }
  auto selection = decode_track_selection(parameters);
  if (!selection) return std::unexpected(std::move(selection.error()));
  decoded.track_selection = *selection;
  auto width = decode_positive_u32(parameter(parameters, "maximumWidth"), "maximumWidth");
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = decode_positive_u32(parameter(parameters, "maximumHeight"), "maximumHeight");
  if (!height) return std::unexpected(std::move(height.error()));
  auto quality = decode_thumbnail_quality(parameters);
  if (!quality) return std::unexpected(std::move(quality.error()));
  decoded.maximum_width = *width;
  decoded.maximum_height = *height;
  decoded.quality = *quality;
  return decoded;
}

// Shares the source and track selection rules with thumbnails. The bucket and level counts are
// both required and at least 1; their upper limits are the caller's to check.
DecodeResult<media::WaveformParameters> decode_waveform_parameters(const json& parameters) {
  media::WaveformParameters decoded;
  const json& source = parameter(parameters, "source");
  if (!source.is_string()) return invalid_argument("Missing local media source");
  decoded.source = source.get<std::string>();
  auto selection = decode_track_selection(parameters);
  if (!selection) return std::unexpected(std::move(selection.error()));
  decoded.track_selection = *selection;
  auto buckets = decode_positive_u32(parameter(parameters, "baseBucketCount"), "baseBucketCount");
  if (!buckets) return std::unexpected(std::move(buckets.error()));
  auto levels = decode_positive_u32(parameter(parameters, "levelCount"), "levelCount");
  if (!levels) return std::unexpected(std::move(levels.error()));
  decoded.base_bucket_count = *buckets;
  decoded.level_count = *levels;
  return decoded;
}

// Keeps only the message: whatever the media error was, the caller sees invalidArgument, because
// the time came from the request.
json engine_error_from_media_time(const media::MediaServiceError& error) {
  return error_object(ErrorCode::invalidArgument, error.message);
}

// The numerator is written as text because many JSON readers hold numbers as doubles, which lose
// exactness above 2^53. decode_media_time reads this form back.
json media_time_value(const media::MediaRational& time) {
  return json{{"denominator", time.timescale()}, {"numerator", std::to_string(time.value())}};
}

}  // namespace velmor::ffi
