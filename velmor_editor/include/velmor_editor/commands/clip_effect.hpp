#pragma once
// The effect and stroke stacks of a visual clip, kept as parameters of its element:
// "effect.<id>.<field>" and "stroke.<id>.<field>". Fields that take whole numbers only are
// structural: always constants, never keyed. Read on demand from one element at a clip-local
// playhead; nothing is cached.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_editor/commands/clip_mask.hpp>

namespace velmor::editor {

enum class ClipEffectType : std::uint8_t { dropShadow, innerShadow, layerBlur, backgroundBlur, glass, noise, texture };
inline constexpr std::array<ClipEffectType, 7> kClipEffectTypes = {
    ClipEffectType::dropShadow, ClipEffectType::innerShadow, ClipEffectType::layerBlur, ClipEffectType::backgroundBlur,
    ClipEffectType::glass,      ClipEffectType::noise,       ClipEffectType::texture};
// The type's default fields and values, in order.
[[nodiscard]] const ParameterValues& clipEffectDefaults(ClipEffectType type);

enum class ClipStrokeStyle : std::uint8_t { solid, dashed };
inline constexpr std::size_t kMaximumStrokes = 8;
// The nine stroke fields after order and enabled, with their defaults.
[[nodiscard]] const ParameterValues& clipStrokeDefaults();

// Constant curves with the field's range; the id must be a valid effect or stroke parameter id.
[[nodiscard]] ParameterCurveDto effectConstant(const std::string& parameterId, double value);
[[nodiscard]] ParameterCurveDto strokeConstant(const std::string& parameterId, double value);

struct ClipEffectLayer {
  std::string id;
  ClipEffectType type = ClipEffectType::dropShadow;
  ParameterValues values;
  std::int64_t order = 0;
  bool enabled = true;
  [[nodiscard]] std::vector<std::string> animatedFields() const;
  [[nodiscard]] std::string target(std::string_view field) const { return "effect." + id + "." + std::string(field); }
};

struct ClipStrokeLayer {
  std::string id;
  ParameterValues values;
  std::int64_t order = 0;
  bool enabled = true;
  [[nodiscard]] ClipStrokeStyle style() const;
  [[nodiscard]] std::vector<std::string> animatedFields() const;
  [[nodiscard]] std::string target(std::string_view field) const { return "stroke." + id + "." + std::string(field); }
};

class ClipEffectStack {
 public:
  ClipEffectStack(ElementRecord element, std::int64_t playheadTick)
      : element_(std::move(element)), playheadTick_(playheadTick) {}
  // Sorted by order, then by the ids "effect.<id>.type"; a stored type outside 0..6 is left out.
  [[nodiscard]] std::vector<ClipEffectLayer> layers() const;
  [[nodiscard]] ParameterValues values() const;
  [[nodiscard]] std::vector<std::string> parameterIds() const;
  [[nodiscard]] bool canAdd(ClipEffectType type, const std::optional<std::string>& excludingId = std::nullopt) const;
  // ArgumentFailure "Playhead outside clip", "Invalid effect parameter: <field>".
  [[nodiscard]] std::vector<ParameterCurveDto> edit(const ClipEffectLayer& layer, const ParameterValues& changes) const;

 private:
  ElementRecord element_;
  std::int64_t playheadTick_;
};

class ClipStrokeStack {
 public:
  ClipStrokeStack(ElementRecord element, std::int64_t playheadTick)
      : element_(std::move(element)), playheadTick_(playheadTick) {}
  // Sorted by order, then by id.
  [[nodiscard]] std::vector<ClipStrokeLayer> layers() const;
  [[nodiscard]] ParameterValues values() const;
  [[nodiscard]] std::vector<std::string> parameterIds() const;
  [[nodiscard]] bool canAdd() const { return layers().size() < kMaximumStrokes; }
  // ArgumentFailure "Playhead outside clip", "Invalid stroke parameter: <field>".
  [[nodiscard]] std::vector<ParameterCurveDto> edit(const ClipStrokeLayer& layer, const ParameterValues& changes) const;

 private:
  ElementRecord element_;
  std::int64_t playheadTick_;
};

}  // namespace velmor::editor
