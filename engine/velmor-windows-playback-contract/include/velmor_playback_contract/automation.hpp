#pragma once
// The reading of one automation entry: a curve of keys over clock transforms that map a layer's
// time onto the curve's time. Layer records keep their entries undecoded; the readers (scene
// evaluation, audio preparation) parse an entry here once and evaluate it in double precision.
//
// Entry: {"target": text, "defaultValue": number, "keys": [key...], "transforms": [transform...]}
// Key: {"time": Time, "value"?: number, "interpolation"?: word, "bezier"?: [x1, y1, x2, y2] | null}
// Transform: {"offset": Time, "rate": Time, "segments"?: [{"duration", "sourceStart", "sourceDelta"}]}

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_base/json.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/engine_error.hpp>

namespace velmor::playback_contract {

// How the value moves from one key to the next.
enum class CurveInterpolation : std::uint8_t { linear, hold, easeIn, easeOut, easeInOut, bezier };

struct CurveKey {
  Time time;  // reduced
  double seconds = 0.0;
  double value = 0.0;
  CurveInterpolation interpolation = CurveInterpolation::linear;
  std::array<double, 4> controls{};  // x1, y1, x2, y2 of the timing curve

  friend bool operator==(const CurveKey&, const CurveKey&) = default;
};

// One piece of a piecewise-linear clock remapping, in seconds.
struct ClockSegment {
  double duration = 0.0;  // > 0
  double source_start = 0.0;
  double source_delta = 0.0;

  friend bool operator==(const ClockSegment&, const ClockSegment&) = default;
};

// t := offset + t * rate, then the segments (when any) remap t.
struct ClockTransform {
  double offset = 0.0;
  double rate = 1.0;
  std::vector<ClockSegment> segments;

  friend bool operator==(const ClockTransform&, const ClockTransform&) = default;
};

struct AutomationCurve {
  std::string target;  // empty when the entry names none
  double default_value = 0.0;
  std::vector<CurveKey> keys;  // strictly increasing times
  std::vector<ClockTransform> transforms;

  // The value at the reader's time t (seconds).
  [[nodiscard]] double value_at(double t) const noexcept;

  friend bool operator==(const AutomationCurve&, const AutomationCurve&) = default;
};

// Parses one entry, checking the clock transforms first, then `defaultValue` (absent: 0), then
// each key in order (time and its order, value, interpolation, controls). Refuses it with "Invalid curve time", "Zero
// curve denominator", "Nonfinite geometry", "Unordered curve", "Invalid cubic controls", "Nonpositive automation
// segment", or the not-implemented error for "preview.curveInterpolation".
[[nodiscard]] std::expected<AutomationCurve, RuntimeError> parse_automation(const nlohmann::json& entry);

// The entry checked whole and evaluated at `t` seconds; nothing is kept between calls.
[[nodiscard]] std::expected<double, RuntimeError> parse_automation(const nlohmann::json& entry, double t);

// The entry's `target` when it is a string, else empty.
[[nodiscard]] std::string_view automation_target(const nlohmann::json& entry) noexcept;

// The curve's clock: each transform in list order (affine step, then its segments, if any).
[[nodiscard]] double apply_clock_transforms(const std::vector<ClockTransform>& transforms, double t) noexcept;

// The timing curve from (0, 0) to (1, 1) with controls (x1, y1), (x2, y2), read at progress p.
[[nodiscard]] double cubic_timing(const std::array<double, 4>& controls, double p) noexcept;

// A curve time in seconds: {"numerator": decimal text, "denominator": 0..4294967295} (other
// members ignored) or the same pair as a two-element array; "Zero curve denominator" for 0,
// "Invalid curve time" for anything else that is not such a pair.
[[nodiscard]] std::expected<double, RuntimeError> parse_curve_time(const nlohmann::json& value);

// The default when absent, the number when it is a finite JSON number, else "Nonfinite geometry".
[[nodiscard]] std::expected<double, RuntimeError> read_finite_number(const nlohmann::json* value, double default_value);

// Four finite numbers x1, y1, x2, y2 with 0 <= x1 <= x2 <= 1, else "Invalid cubic controls".
[[nodiscard]] std::expected<std::array<double, 4>, RuntimeError> parse_bezier_controls(const nlohmann::json* value);

}  // namespace velmor::playback_contract
