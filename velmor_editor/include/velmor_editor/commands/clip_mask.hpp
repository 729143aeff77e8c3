#pragma once
// Shape masks and the obscure region of a visual clip, kept as parameters of its element:
// "mask.<maskId>.<field>" (eleven fields) and "obscure.<field>" (seven). The values here are read
// on demand from one immutable element at a clip-local playhead; nothing is cached.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/model/parameter.hpp>

namespace velmor::editor {

using timeline::ElementRecord;
using timeline::ParameterCurveDto;

// An ordered map of field or parameter id to value.
using ParameterValues = std::vector<std::pair<std::string, double>>;

// A constant curve of the id: bounds ±1,000,000, no unit, scalar, all interpolations.
[[nodiscard]] ParameterCurveDto maskConstant(const std::string& parameterId, double value);

struct MaskParameterTarget {
  std::string maskId;
  std::string field;
  // "mask.<1-64 of A-Za-z0-9_->.<one of the eleven fields>", else none.
  [[nodiscard]] static std::optional<MaskParameterTarget> parse(std::string_view identifier);
  [[nodiscard]] std::string parameterId() const { return "mask." + maskId + "." + field; }
};

// Whether the text is a raw mask, effect or stroke id: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
[[nodiscard]] bool isLayerId(std::string_view id) noexcept;

enum class ClipMaskShape : std::uint8_t { rectangle, ellipse };
enum class ClipMaskMode : std::uint8_t { add, intersect, subtract };

struct ClipMaskChanges {
  std::optional<ClipMaskShape> shape{};
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<double> width{};
  std::optional<double> height{};
  std::optional<double> rotation{};
  std::optional<double> feather{};
  std::optional<bool> inverted{};
};

struct ClipMask {
  ClipMaskShape shape = ClipMaskShape::rectangle;
  double x = 0.5;
  double y = 0.5;
  double width = 0.5;
  double height = 0.5;
  double rotation = 0;
  double feather = 0;
  bool inverted = false;

  [[nodiscard]] static ClipMask fromRecord(const ElementRecord& record, std::int64_t sourceTick,
                                           const std::string& maskId);
  // shape, center.x, center.y, width, height, rotation, feather, inverted.
  [[nodiscard]] ParameterValues values() const;
  [[nodiscard]] bool isValid() const noexcept;
  [[nodiscard]] ClipMask copyWith(const ClipMaskChanges& changes) const;
};

struct ClipMaskLayer {
  std::string id;
  ClipMask mask;
  std::int64_t order = 0;
  bool enabled = true;
  ClipMaskMode mode = ClipMaskMode::add;

  [[nodiscard]] std::string target(std::string_view field) const { return "mask." + id + "." + std::string(field); }
  // The mask's eight values under their full ids, then order, enabled and mode.
  [[nodiscard]] ParameterValues values() const;
};

class ClipMaskStack {
 public:
  ClipMaskStack(ElementRecord element, std::int64_t playheadTick)
      : element_(std::move(element)), playheadTick_(playheadTick) {}
  // Sorted by order, then by id (ordinal).
  [[nodiscard]] std::vector<ClipMaskLayer> layers() const;
  [[nodiscard]] ParameterValues values() const;
  // Every parameter id of the element that belongs to the mask.
  [[nodiscard]] std::vector<std::string> parametersFor(const std::string& maskId) const;
  // Dense orders 0, 1, 2 ... in list order. ArgumentFailure "Invalid mask order" unless the list
  // names every layer exactly once.
  [[nodiscard]] std::vector<ParameterCurveDto> reorder(std::span<const std::string> maskIds) const;

 private:
  ElementRecord element_;
  std::int64_t playheadTick_;
};

class ClipMaskAnimation {
 public:
  ClipMaskAnimation(std::string maskId, ElementRecord element, std::int64_t playheadTick)
      : maskId_(std::move(maskId)), element_(std::move(element)), playheadTick_(playheadTick) {}
  [[nodiscard]] std::int64_t sourceTick() const;
  // Groups changed against the stored mask, keyed groups keyed at the source tick (a keyed group's
  // partner gets a key of its value). ArgumentFailure "Invalid mask".
  [[nodiscard]] std::vector<ParameterCurveDto> edit(const ClipMask& mask) const;
  [[nodiscard]] bool keyed(std::span<const std::string> fields) const;

 private:
  std::string maskId_;
  ElementRecord element_;
  std::int64_t playheadTick_;
};

class ClipObscureAnimation {
 public:
  ClipObscureAnimation(ElementRecord element, std::int64_t playheadTick)
      : element_(std::move(element)), playheadTick_(playheadTick) {}
  [[nodiscard]] std::int64_t sourceTick() const;
  // While "obscure.enabled" is present.
  [[nodiscard]] bool exists() const;
  // The seven values under their full ids; empty without a region.
  [[nodiscard]] ParameterValues values() const;
  [[nodiscard]] double sample(std::string_view field, double fallback) const;
  [[nodiscard]] ClipMask value() const;
  // StateFailure "Obscuration is unavailable at playhead"; ArgumentFailure "Invalid obscuration
  // geometry". The first move of an unkeyed field also keys the old value at the clip's first
  // source tick.
  [[nodiscard]] std::vector<ParameterCurveDto> edit(const ClipMask& mask) const;

 private:
  ElementRecord element_;
  std::int64_t playheadTick_;
};

}  // namespace velmor::editor
