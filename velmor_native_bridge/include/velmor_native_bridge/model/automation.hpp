#pragma once
// Render automation: a named target property animated by keyframes over transformed time, and
// the renderer's target names (fixed names plus mask, effect and stroke targets).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_native_bridge/model/media.hpp>

namespace velmor::native_bridge {

enum class RenderInterpolation : std::uint8_t { linear, hold, easeIn, easeOut, easeInOut, bezier };
[[nodiscard]] std::string_view name(RenderInterpolation value) noexcept;

// "Invalid keyframe" for a non-finite value or a bezier list that is not four finite numbers;
// "Bezier requires monotone cubic x controls" for a bezier key without 0 <= x1 <= x2 <= 1.
class RenderKeyframe {
 public:
  RenderKeyframe(MediaTime time, double value, std::optional<std::vector<double>> bezier = std::nullopt,
                 RenderInterpolation interpolation = RenderInterpolation::linear);
  [[nodiscard]] const MediaTime& time() const noexcept { return time_; }
  [[nodiscard]] double value() const noexcept { return value_; }
  [[nodiscard]] RenderInterpolation interpolation() const noexcept { return interpolation_; }
  [[nodiscard]] const std::optional<std::array<double, 4>>& bezier() const noexcept { return bezier_; }
  [[nodiscard]] WireMap toMap() const;

 private:
  MediaTime time_;
  double value_;
  RenderInterpolation interpolation_;
  std::optional<std::array<double, 4>> bezier_;
};

struct RenderTimeSegment {
  MediaTime duration;
  MediaTime sourceStart;
  MediaTime sourceDelta;
  [[nodiscard]] WireMap toMap() const;
};

// Applied to plan time before the keys are looked up. No checks.
struct RenderTimeTransform {
  MediaTime offset;
  MediaTime rate;
  std::vector<RenderTimeSegment> segments{};
  [[nodiscard]] WireMap toMap() const;
};

// "Invalid automation" for an empty target or a non-finite default; "Automation keys must be
// strictly ordered" unless key times increase strictly (exact comparison).
class RenderAutomation {
 public:
  RenderAutomation(double defaultValue, std::vector<RenderKeyframe> keys, std::string target,
                   std::vector<RenderTimeTransform> transforms);
  [[nodiscard]] double defaultValue() const noexcept { return defaultValue_; }
  [[nodiscard]] const std::vector<RenderKeyframe>& keys() const noexcept { return keys_; }
  [[nodiscard]] const std::string& target() const noexcept { return target_; }
  [[nodiscard]] const std::vector<RenderTimeTransform>& transforms() const noexcept { return transforms_; }
  [[nodiscard]] WireMap toMap() const;

 private:
  double defaultValue_;
  std::vector<RenderKeyframe> keys_;
  std::string target_;
  std::vector<RenderTimeTransform> transforms_;
};

// The numeric rule of one effect or stroke field.
struct LayerParameterDefinition {
  double minimum;
  double maximum;
  bool fractional;
  [[nodiscard]] bool accepts(double value) const noexcept;
};

// "mask.<id>.<field>": id of 1 to 64 letters, digits, "_" and "-"; a known mask field.
struct RenderMaskTarget {
  std::string maskId;
  std::string field;
  [[nodiscard]] static std::optional<RenderMaskTarget> parse(std::string_view name);
};

struct EffectParameterTarget {
  std::string effectId;
  std::string field;
  [[nodiscard]] static std::optional<EffectParameterTarget> parse(std::string_view name);
  [[nodiscard]] std::string parameterId() const { return "effect." + effectId + "." + field; }
  // WireArgumentError naming "field", "Unknown effect property", for an unknown field.
  [[nodiscard]] static LayerParameterDefinition definition(std::string_view field);
  [[nodiscard]] static std::pair<double, double> range(std::string_view field);
  // The 33 fields in table order, and those that allow no fractions.
  [[nodiscard]] static const std::vector<std::string>& fields();
  [[nodiscard]] static const std::vector<std::string>& structural();
};

struct StrokeParameterTarget {
  std::string strokeId;
  std::string field;
  [[nodiscard]] static std::optional<StrokeParameterTarget> parse(std::string_view name);
  [[nodiscard]] std::string parameterId() const { return "stroke." + strokeId + "." + field; }
  // WireArgumentError naming "field", "Unknown stroke property", for an unknown field.
  [[nodiscard]] static LayerParameterDefinition definition(std::string_view field);
  [[nodiscard]] static const std::vector<std::string>& fields();
  [[nodiscard]] static const std::vector<std::string>& structural();
};

// One of the 38 fixed visual targets, or a mask, effect or stroke target.
[[nodiscard]] bool isRenderVisualTarget(std::string_view name);

}  // namespace velmor::native_bridge
