/*
 * Turns the JSON of an automation entry into a curve and evaluates that curve at a time. Parsing
 * checks times, numbers, key order and control points and stops at the first failure, so
 * evaluation can run without error paths. Evaluation first sends the time through the clock
 * transforms in list order, then finds the two keys around the result and blends their values by
 * the earlier key's interpolation. The blend relies on what parsing enforces: strictly rising key
 * times, positive segment durations and nonzero denominators.
 */
#include <velmor_playback_contract/automation.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <velmor_base/wide_integer.hpp>
#include <velmor_playback_contract/json_reader.hpp>
#include <velmor_playback_contract/time_json.hpp>

namespace velmor::playback_contract {
namespace {

using Json = nlohmann::json;
template <class T>
using Parsed = std::expected<T, RuntimeError>;

// Control points in the order x1, y1, x2, y2, the layout cubic_timing expects; the curve's ends
// are fixed at (0, 0) and (1, 1).
constexpr std::array<double, 4> kEaseIn = {0.42, 0.0, 1.0, 1.0};
constexpr std::array<double, 4> kEaseOut = {0.0, 0.0, 0.58, 1.0};
constexpr std::array<double, 4> kEaseInOut = {0.42, 0.0, 0.58, 1.0};

std::unexpected<RuntimeError> refused(std::string_view message) { return std::unexpected(runtime_error(message)); }

const Json* member(const Json& object, std::string_view key) { return find_json_member(object, key); }

// A curve time as written: {"numerator": text, "denominator": integer} or [text, integer].
Parsed<Time> written_time(const Json* value) {
  if (value == nullptr) return refused("Invalid curve time");
  if (value->is_array()) {
    if (value->size() != 2 || !(*value)[0].is_string()) return refused("Invalid curve time");
    const auto numerator = parse_numerator_text((*value)[0].get_ref<const std::string&>());
    const Json& denominator = (*value)[1];
    if (!numerator || !denominator.is_number_integer()) return refused("Invalid curve time");
    const std::int64_t signed_value = denominator.is_number_unsigned() ? 0 : denominator.get<std::int64_t>();
    // Admits denominators 0 to 4294967295, which makes the narrowing below lossless. Zero passes
    // here and is refused by curve_time with its own message.
    if (signed_value < 0 || denominator.get<std::uint64_t>() > 0xFFFFFFFFULL) return refused("Invalid curve time");
    return Time{*numerator, static_cast<std::uint32_t>(denominator.get<std::uint64_t>())};
  }
  const auto time = deserialize_time(*value);
  // The reader's own failure is dropped, so both written forms report the same message.
  if (!time) return refused("Invalid curve time");
  return *time;
}

Parsed<Time> curve_time(const Json* value) {
  auto time = written_time(value);
  if (!time) return time;
  if (time->denominator == 0) return refused("Zero curve denominator");
  return time;
}

// The denominator must not be zero; curve_time refuses that before the callers here divide.
double seconds_of(Time time) noexcept {
  return static_cast<double>(time.numerator) / static_cast<double>(time.denominator);
}

Parsed<double> curve_seconds(const Json* value) {
  auto time = curve_time(value);
  if (!time) return std::unexpected(std::move(time.error()));
  return seconds_of(*time);
}

// Absent or not a word: linear.
Parsed<CurveInterpolation> interpolation_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return CurveInterpolation::linear;
  constexpr std::array<std::string_view, 6> words = {"linear", "hold", "easeIn", "easeOut", "easeInOut", "bezier"};
  const auto& word = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The index becomes the enumerator's value, so the words must stay in the order of
    // CurveInterpolation. A string outside the list is an error, unlike an absent or non-string
    // value.
    if (words[i] == word) return static_cast<CurveInterpolation>(i);
  }
  return std::unexpected(not_implemented_error("preview.curveInterpolation"));
}

}  // namespace

std::expected<std::array<double, 4>, RuntimeError> parse_bezier_controls(const Json* value) {
  if (value == nullptr || !value->is_array() || value->size() != 4) return refused("Invalid cubic controls");
  std::array<double, 4> controls{};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& element = (*value)[i];
    if (!element.is_number()) return refused("Invalid cubic controls");
    controls[i] = element.get<double>();
    if (!std::isfinite(controls[i])) return refused("Invalid cubic controls");
  }
  // Only the x coordinates are bounded, which keeps x from falling as the curve parameter grows,
  // as the bisection in cubic_timing needs. The y coordinates may leave 0 to 1, so an eased value
  // can overshoot its keys. A NaN cannot reach this test.
  if (!(0.0 <= controls[0] && controls[0] <= controls[2] && controls[2] <= 1.0))
    return refused("Invalid cubic controls");
  return controls;
}

// A null pointer means the member is absent and gives the default unchecked; a member that is
// present must be a finite number and never falls back to the default.
std::expected<double, RuntimeError> read_finite_number(const Json* value, double default_value) {
  if (value == nullptr) return default_value;
  if (!value->is_number()) return refused("Nonfinite geometry");
  const double number = value->get<double>();
  if (!std::isfinite(number)) return refused("Nonfinite geometry");
  return number;
}

std::expected<double, RuntimeError> parse_curve_time(const Json& value) { return curve_seconds(&value); }

// The view points into the entry's own string, so the entry must outlive it and stay unchanged.
std::string_view automation_target(const Json& entry) noexcept {
  const Json* target = member(entry, "target");
  return target != nullptr && target->is_string() ? std::string_view(target->get_ref<const std::string&>())
                                                  : std::string_view();
}

namespace {

std::array<double, 4> preset_controls(CurveInterpolation interpolation) {
  switch (interpolation) {
    case CurveInterpolation::easeIn:
      return kEaseIn;
    case CurveInterpolation::easeOut:
      return kEaseOut;
    case CurveInterpolation::easeInOut:
      return kEaseInOut;
    default:
      return {};
  }
}

// Checks in the order time (and its order after `previous`), value, interpolation, controls.
Parsed<CurveKey> parse_key(const Json& key, double default_value, double previous) {
  auto time = curve_time(member(key, "time"));
  if (!time) return std::unexpected(std::move(time.error()));
  CurveKey out;
  out.seconds = seconds_of(*time);
  // Equal times are refused as well, compared as seconds in double. This keeps the span between
  // neighbouring keys above zero, and value_at divides by it.
  if (previous >= out.seconds) return refused("Unordered curve");
  out.time = *reduced_time(*time);
  // A key without a value takes the curve's default value.
  auto value = read_finite_number(member(key, "value"), default_value);
  if (!value) return std::unexpected(std::move(value.error()));
  out.value = *value;
  auto interpolation = interpolation_of(member(key, "interpolation"));
  if (!interpolation) return std::unexpected(std::move(interpolation.error()));
  out.interpolation = *interpolation;
  // Linear, hold and bezier get zeros here; value_at reads no controls for the first two, and
  // bezier's are replaced below.
  out.controls = preset_controls(out.interpolation);
  if (out.interpolation == CurveInterpolation::bezier) {
    auto controls = parse_bezier_controls(member(key, "bezier"));
    if (!controls) return std::unexpected(std::move(controls.error()));
    out.controls = *controls;
  }
  return out;
}

Parsed<std::vector<CurveKey>> parse_keys(const Json* keys, double default_value) {
  std::vector<CurveKey> out;
  // An absent or non-array list is not a failure: the curve has no keys and value_at returns its
  // default value.
  if (keys == nullptr || !keys->is_array()) return out;
  out.reserve(keys->size());
  // Lets the first key have any time, negative ones included.
  double previous = -std::numeric_limits<double>::infinity();
  for (const Json& key : *keys) {
    auto parsed = parse_key(key, default_value, previous);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    previous = parsed->seconds;
    out.push_back(*parsed);
  }
  return out;
}

Parsed<ClockSegment> parse_segment(const Json& segment) {
  auto duration = curve_seconds(member(segment, "duration"));
  if (!duration) return std::unexpected(std::move(duration.error()));
  auto start = curve_seconds(member(segment, "sourceStart"));
  if (!start) return std::unexpected(std::move(start.error()));
  auto delta = curve_seconds(member(segment, "sourceDelta"));
  if (!delta) return std::unexpected(std::move(delta.error()));
  // Tested after all three times are read, so a malformed time is reported first. apply_transform
  // divides by the duration and needs it above zero.
  if (!(*duration > 0.0)) return refused("Nonpositive automation segment");
  return ClockSegment{*duration, *start, *delta};
}

Parsed<ClockTransform> parse_transform(const Json& transform) {
  auto offset = curve_seconds(member(transform, "offset"));
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto rate = curve_seconds(member(transform, "rate"));
  if (!rate) return std::unexpected(std::move(rate.error()));
  ClockTransform out{*offset, *rate, {}};
  const Json* segments = member(transform, "segments");
  // Without segments the transform is just the offset and rate.
  if (segments == nullptr || !segments->is_array()) return out;
  for (const Json& segment : *segments) {
    auto parsed = parse_segment(segment);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.segments.push_back(*parsed);
  }
  return out;
}

// The segments lie end to end from 0: t picks the first one ending beyond it, or the last one, so
// times before 0 extend the first segment and times past the end extend the last.
double apply_transform(const ClockTransform& transform, double t) noexcept {
  // With offset 2, rate 0.5 and t = 4 the local time is 4. Given segments of duration 3 and 5, the
  // first ends at 3, so the second is used; with source start 20 and source delta 10 it gives 20 +
  // (4 - 3) * 10 / 5 = 22.
  t = transform.offset + t * transform.rate;
  double begin = 0.0;
  for (std::size_t i = 0; i < transform.segments.size(); ++i) {
    const ClockSegment& segment = transform.segments[i];
    // The comparison is strict, so a time exactly on a boundary belongs to the segment that starts
    // there.
    if (begin + segment.duration > t || i + 1 == transform.segments.size()) {
      return segment.source_start + (t - begin) * segment.source_delta / segment.duration;
    }
    begin += segment.duration;
  }
  return t;
}

// One coordinate of a cubic Bezier at parameter s; the term of the start point is left out because
// that point is 0, and the end point is 1.
double bezier_axis(double s, double c1, double c2) noexcept {
  const double u = 1.0 - s;
  return 3.0 * u * u * s * c1 + 3.0 * u * s * s * c2 + s * s * s;
}

}  // namespace

// Finds by bisection the parameter s whose x equals p, then returns the y at that s. The 48
// halvings narrow s to a range of 2^-48 at a fixed cost. For the easeIn controls, p = 0.5 gives
// about 0.315, a slow start.
double cubic_timing(const std::array<double, 4>& controls, double p) noexcept {
  double lo = 0.0;
  double hi = 1.0;
  for (int i = 0; i < 48; ++i) {
    const double mid = (lo + hi) / 2.0;
    if (p > bezier_axis(mid, controls[0], controls[2])) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return bezier_axis((lo + hi) / 2.0, controls[1], controls[3]);
}

double apply_clock_transforms(const std::vector<ClockTransform>& transforms, double t) noexcept {
  // Each transform's result is the input of the next, so the list order matters.
  for (const ClockTransform& transform : transforms) t = apply_transform(transform, t);
  return t;
}

double AutomationCurve::value_at(double t) const noexcept {
  t = apply_clock_transforms(transforms, t);
  if (keys.empty()) return default_value;
  if (t <= keys.front().seconds) return keys.front().value;
  // Finds the first key later than t. Since t is past the first key here, a key always precedes
  // the one found, so stepping back below is valid; a t exactly on a key starts from that key.
  const auto next = std::ranges::upper_bound(keys, t, {}, &CurveKey::seconds);
  if (next == keys.end() || !(t < keys.back().seconds)) return keys.back().value;  // also NaN
  const CurveKey& from = *(next - 1);
  const CurveKey& to = *next;
  // For keys at 1 s and 3 s, t = 1.5 gives p = 0.25; with values 10 and 20 the linear result is
  // 12.5, while hold stays at 10 until 3 s.
  const double p = std::clamp((t - from.seconds) / (to.seconds - from.seconds), 0.0, 1.0);
  double f = p;
  switch (from.interpolation) {
    case CurveInterpolation::hold:
      f = 0.0;
      break;
    case CurveInterpolation::linear:
      break;
    default:
      f = cubic_timing(from.controls, p);
      break;
  }
  return from.value + f * (to.value - from.value);
}

std::expected<AutomationCurve, RuntimeError> parse_automation(const Json& entry) {
  AutomationCurve curve;
  if (const Json* target = member(entry, "target"); target != nullptr && target->is_string()) {
    curve.target = target->get<std::string>();
  }
  if (const Json* transforms = member(entry, "transforms"); transforms != nullptr && transforms->is_array()) {
    for (const Json& transform : *transforms) {
      auto parsed = parse_transform(transform);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      curve.transforms.push_back(std::move(*parsed));
    }
  }
  // Read before the keys because keys without a value take it.
  auto default_value = read_finite_number(member(entry, "defaultValue"), 0.0);
  if (!default_value) return std::unexpected(std::move(default_value.error()));
  curve.default_value = *default_value;
  auto keys = parse_keys(member(entry, "keys"), curve.default_value);
  if (!keys) return std::unexpected(std::move(keys.error()));
  curve.keys = std::move(*keys);
  return curve;
}

// Parses the whole entry on each call, so a bad key fails it even when t lies nowhere near that
// key.
std::expected<double, RuntimeError> parse_automation(const Json& entry, double t) {
  auto curve = parse_automation(entry);
  if (!curve) return std::unexpected(std::move(curve.error()));
  return curve->value_at(t);
}

}  // namespace velmor::playback_contract
