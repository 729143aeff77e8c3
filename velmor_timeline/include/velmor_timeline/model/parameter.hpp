#pragma once
// Keyframed parameters in the exchange form: what a parameter is (TimelineParameterDefinition), its
// keyframes and its curve. The records are immutable; constructors copy their lists and check
// nothing else: curves are validated when the kernel builds them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <velmor_timeline/model/enums.hpp>
#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::timeline {

// The two inner control points of a cubic easing curve.
class ParameterBezier {
 public:
  constexpr ParameterBezier(double x1, double y1, double x2, double y2) noexcept : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}
  [[nodiscard]] constexpr double x1() const noexcept { return x1_; }
  [[nodiscard]] constexpr double y1() const noexcept { return y1_; }
  [[nodiscard]] constexpr double x2() const noexcept { return x2_; }
  [[nodiscard]] constexpr double y2() const noexcept { return y2_; }

 private:
  double x1_, y1_, x2_, y2_;
};

class TimelineParameterDefinition {
 public:
  // interpolations: the allowed set in the order given, duplicates kept once; none gives all six in
  // declaration order. The order of minimum, default and maximum is not checked here.
  TimelineParameterDefinition(std::string id, double defaultValue, double minimum, double maximum,
                              std::string unit = {}, ParameterSemantic semantic = ParameterSemantic::scalar,
                              std::optional<std::vector<ParameterInterpolation>> interpolations = std::nullopt);

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const std::string& unit() const noexcept { return unit_; }
  [[nodiscard]] ParameterSemantic semantic() const noexcept { return semantic_; }
  [[nodiscard]] double defaultValue() const noexcept { return defaultValue_; }
  [[nodiscard]] double minimum() const noexcept { return minimum_; }
  [[nodiscard]] double maximum() const noexcept { return maximum_; }
  [[nodiscard]] const std::vector<ParameterInterpolation>& interpolations() const noexcept { return interpolations_; }
  // Set membership of the allowed interpolations.
  [[nodiscard]] bool allows(ParameterInterpolation interpolation) const noexcept {
    return (allowedMask_ >> static_cast<unsigned>(interpolation)) & 1U;
  }

 private:
  std::string id_;
  std::string unit_;
  ParameterSemantic semantic_;
  double defaultValue_;
  double minimum_;
  double maximum_;
  std::vector<ParameterInterpolation> interpolations_;
  std::uint8_t allowedMask_ = 0;
};

// One keyframe at a source time; its interpolation governs the segment to the next keyframe.
class ParameterKeyframeDto {
 public:
  ParameterKeyframeDto(RationalTime sourceTime, double value, ParameterInterpolation interpolation,
                       std::optional<ParameterBezier> bezier = std::nullopt) noexcept
      : sourceTime_(sourceTime), value_(value), interpolation_(interpolation), bezier_(bezier) {}

  [[nodiscard]] const RationalTime& sourceTime() const noexcept { return sourceTime_; }
  [[nodiscard]] double value() const noexcept { return value_; }
  [[nodiscard]] ParameterInterpolation interpolation() const noexcept { return interpolation_; }
  [[nodiscard]] const std::optional<ParameterBezier>& bezier() const noexcept { return bezier_; }

 private:
  RationalTime sourceTime_;
  double value_;
  ParameterInterpolation interpolation_;
  std::optional<ParameterBezier> bezier_;
};

class ParameterCurveDto {
 public:
  ParameterCurveDto(TimelineParameterDefinition definition, std::vector<ParameterKeyframeDto> keyframes)
      : definition_(std::move(definition)), keyframes_(std::move(keyframes)) {}

  [[nodiscard]] const TimelineParameterDefinition& definition() const noexcept { return definition_; }
  [[nodiscard]] const std::vector<ParameterKeyframeDto>& keyframes() const noexcept { return keyframes_; }

 private:
  TimelineParameterDefinition definition_;
  std::vector<ParameterKeyframeDto> keyframes_;
};

}  // namespace velmor::timeline
