/*
 * Answers a stabilization request: JSON tracking data is decoded into plain media structures,
 * handed with a mode and a smoothing radius to the session's media services, and the resulting
 * corrections are turned back into JSON. Decoding stops at the first bad field and returns that
 * error, so the computation runs only on input that decoded in full. The helpers pass errors up as
 * JSON objects, and stabilize turns them into the dispatch outcome.
 */
#include "handler_support.hpp"
#include "session_handlers.hpp"
#include <velmor_ffi/lib/media_parameters.hpp>

namespace velmor::ffi::detail {
namespace {

using media::StabilizationMode;
using nlohmann::json;

// Whole numbers count too: 3 is read as 3.0. The label, not the key, goes into the error, because
// keys such as x occur under both center and size.
std::expected<double, json> number(const json& object, std::string_view key, std::string_view label) {
  const json& value = parameter(object, key);
  if (!value.is_number()) return invalid_argument(std::string("Missing or invalid ") + std::string(label));
  return value.get<double>();
}

// Only region has a presence check of its own; center and size are judged through their x and y in
// the table below.
std::expected<media::TrackingSample, json> decode_tracking_sample(const json& sample) {
  if (!has_parameter(sample, "region")) return invalid_argument("Missing tracking region");
  auto time = decode_media_time(parameter(sample, "time"));
  if (!time) return std::unexpected(std::move(time.error()));
  const json& region = parameter(sample, "region");
  const json& center = parameter(region, "center");
  const json& size = parameter(region, "size");
  media::TrackingSample decoded{.time = *time};
  // One row per numeric field: where to read it, what to call it in an error, and which member
  // receives it. The rows hold references into the sample, so they must not outlive it.
  struct Field {
    const json& object;
    const char* key;
    const char* label;
    double media::TrackingSample::* target;
  };
  const Field fields[] = {
      {center, "x", "tracking center.x", &media::TrackingSample::center_x},
      {center, "y", "tracking center.y", &media::TrackingSample::center_y},
      {size, "x", "tracking size.x", &media::TrackingSample::size_x},
      {size, "y", "tracking size.y", &media::TrackingSample::size_y},
      {region, "rotationDegrees", "tracking rotationDegrees", &media::TrackingSample::rotation_degrees},
      {sample, "confidence", "tracking confidence", &media::TrackingSample::confidence},
  };
  // Table order decides which error is reported: with both center.y and confidence bad, the caller
  // hears about center.y. A new numeric field needs only a new row.
  for (const Field& field : fields) {
    auto value = number(field.object, field.key, field.label);
    if (!value) return std::unexpected(std::move(value.error()));
    decoded.*field.target = *value;
  }
  return decoded;
}

// Samples keep their order from the request, and one bad sample rejects the whole result. An empty
// array passes here and gives a result without samples.
std::expected<media::TrackingResult, json> decode_tracking_result(const json& tracking) {
  if (!has_parameter(tracking, "capabilities")) return invalid_argument("Missing tracking capabilities");
  const json& samples = parameter(tracking, "samples");
  if (!samples.is_array()) return invalid_argument("Missing tracking samples");
  media::TrackingResult decoded;
  decoded.samples.reserve(samples.size());
  for (const json& sample : samples) {
    auto one = decode_tracking_sample(sample);
    if (!one) return std::unexpected(std::move(one.error()));
    decoded.samples.push_back(*one);
  }
  // The range is read after the samples, so a bad sample is reported ahead of a bad range.
  auto start = decode_media_time(parameter(tracking, "rangeStart"));
  if (!start) return std::unexpected(std::move(start.error()));
  auto duration = decode_media_time(parameter(tracking, "rangeDuration"));
  if (!duration) return std::unexpected(std::move(duration.error()));
  decoded.range_start = *start;
  decoded.range_duration = *duration;
  const json& capabilities = parameter(tracking, "capabilities");
  const json& rotation = parameter(capabilities, "estimatesRotation");
  // Strictly boolean: a 0 or 1 is refused rather than converted.
  if (!rotation.is_boolean()) return invalid_argument("Missing or invalid tracking estimatesRotation");
  const json& perspective = parameter(capabilities, "supportsPerspectiveRegion");
  if (!perspective.is_boolean()) return invalid_argument("Missing or invalid tracking supportsPerspectiveRegion");
  decoded.estimates_rotation = rotation.get<bool>();
  decoded.supports_perspective_region = perspective.get<bool>();
  return decoded;
}

// These names match the mode strings stabilize accepts, so a reply's mode can be sent back in a
// request. Keep both places in step when adding a mode.
std::string_view mode_name(StabilizationMode mode) {
  switch (mode) {
    case StabilizationMode::automatic:
      return "automatic";
    case StabilizationMode::inertial:
      return "inertial";
    case StabilizationMode::smoothMotion:
      return "smoothMotion";
  }
  // Reached only by a value outside the three enumerators; the switch has no default, so compilers
  // can warn when a new mode is left out.
  return "smoothMotion";
}

// Corrections keep the order of the result, and each pair of x and y members becomes a nested
// object, the same shape the request uses for center and size.
json stabilization_value(const media::StabilizationResult& result) {
  json corrections = json::array();
  for (const auto& c : result.corrections) {
    corrections.push_back({{"confidence", c.confidence},
                           {"rotationDegrees", c.rotation_degrees},
                           {"scale", {{"x", c.scale_x}, {"y", c.scale_y}}},
                           {"time", media_time_value(c.time)},
                           {"translation", {{"x", c.translation_x}, {"y", c.translation_y}}}});
  }
  return json{{"corrections", std::move(corrections)},
              {"mode", mode_name(result.mode)},
              {"rangeDuration", media_time_value(result.range_duration)},
              {"rangeStart", media_time_value(result.range_start)}};
}

}  // namespace

// Arguments are checked in the order tracking, mode, radius, and the first failure is the one
// returned.
DispatchOutcome stabilize(SessionCall& call, json& request) {
  if (!has_parameter(request, "tracking")) return failure(ErrorCode::invalidArgument, "Missing tracking result");
  auto tracking = decode_tracking_result(parameter(request, "tracking"));
  if (!tracking) return failure(std::move(tracking.error()));
  const json& mode_text = parameter(request, "mode");
  // Not a fallback: this value survives only when the text is exactly "automatic", since other
  // unknown text ends in the error below.
  StabilizationMode mode = StabilizationMode::automatic;
  if (string_is(mode_text, "inertial")) {
    mode = StabilizationMode::inertial;
  } else if (string_is(mode_text, "smoothMotion")) {
    mode = StabilizationMode::smoothMotion;
  } else if (!string_is(mode_text, "automatic")) {
    return failure(ErrorCode::invalidArgument, "Stabilization mode must be automatic, inertial, or smoothMotion");
  }
  // Used when the request leaves the radius out. A given 0 is kept as 0 and does not turn into 15.
  std::uint64_t radius = 15;
  if (has_parameter(request, "smoothingRadius")) {
    auto given = nonnegative_integer(parameter(request, "smoothingRadius"));
    if (!given) return failure(ErrorCode::invalidArgument, "Stabilization smoothingRadius must be nonnegative");
    radius = *given;
  }
  // Errors from the computation go through media_failure, unlike the argument errors above, which
  // are built here.
  auto result = call.native().media_context->services->compute_stabilization(*tracking, mode, radius);
  if (!result) return media_failure(std::move(result.error()));
  return stabilization_value(*result);
}

}  // namespace velmor::ffi::detail
