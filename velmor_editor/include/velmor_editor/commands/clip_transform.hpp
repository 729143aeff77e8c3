#pragma once
// A clip's picture placement, kept as parameter curves of its element: the value ClipTransform
// read at a source tick and written back as curves, the keyframe view ClipAnimation relating the
// playhead to the transform's channels, and ClipParameterAnimation for any list of parameter ids.
//
// Ticks are those of the timeline clock. Three spaces meet: sequence ticks (the playhead), the
// clip's local ticks (0 at its start) and its source ticks (through its retime map), in which
// keyframes are stored. The views are built per query on one immutable version; the source clock
// is built on first use and kept.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_native_bridge/model/clip_distortion.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_timeline/model/parameter.hpp>

namespace velmor::editor {

using native_bridge::ClipDistortion;
using timeline::ElementRecord;
using timeline::ParameterCurveDto;
using timeline::ParameterCurveRecordRef;

// The curve with a key of `value` at the source tick, keeping the interpolation and controls of a
// key already there (else linear without controls), in its transfer form.
[[nodiscard]] ParameterCurveDto keyedAt(const ParameterCurveRecordRef& curve, std::int64_t sourceTick, double value);
// The element's curve of exactly that id, or null.
[[nodiscard]] ParameterCurveRecordRef storedCurve(const ElementRecord& record, std::string_view id);

// The eighteen transform parameter ids in write order: the eight distortion offsets (corner
// order, x before y), position x and y, scale x and y, rotation, uniform radius, four corner radii.
[[nodiscard]] const std::array<std::string_view, 18>& clipTransformParameterIds() noexcept;

struct ClipTransformChanges {
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<double> scale{};
  std::optional<double> scaleY{};
  std::optional<double> rotation{};
  std::optional<double> cornerRadius{};
  std::optional<ClipDistortion> distortion{};
  std::optional<double> topLeftRadius{};
  std::optional<double> topRightRadius{};
  std::optional<double> bottomRightRadius{};
  std::optional<double> bottomLeftRadius{};
};

// Position in canvas fractions from the canvas centre with +y down (the stored y is negated),
// scale factors, rotation in degrees, radii in source pixels.
struct ClipTransform {
  ClipDistortion distortion{};
  double x = 0;
  double y = 0;
  double scale = 1;
  double scaleY = 1;
  double rotation = 0;
  double cornerRadius = 0;
  double topLeftRadius = 0;
  double topRightRadius = 0;
  double bottomRightRadius = 0;
  double bottomLeftRadius = 0;

  // The transform at the source tick; without one, each curve's default value. Never fails on
  // stored data: missing curves read as the identity, an unusable distortion is constrained.
  [[nodiscard]] static ClipTransform fromRecord(const ElementRecord& record,
                                                std::optional<std::int64_t> sourceTick = std::nullopt);
  // The element's curve for a transform id; a corner radius id without its own curve presents a
  // copy of the uniform radius curve under the corner's id. Null when neither exists.
  [[nodiscard]] static ParameterCurveRecordRef curveFor(const ElementRecord& record, std::string_view parameterId);

  // The eighteen ids with their values, in write order.
  [[nodiscard]] std::array<double, 18> values() const noexcept;
  // Eighteen constant curves in write order.
  [[nodiscard]] std::vector<ParameterCurveDto> parameters() const;
  // A given cornerRadius also replaces each corner radius not given.
  [[nodiscard]] ClipTransform copyWith(const ClipTransformChanges& changes) const;
  [[nodiscard]] bool isValid() const noexcept;
  // Top-left, top-right, bottom-right, bottom-left.
  [[nodiscard]] std::array<double, 4> cornerRadii() const noexcept {
    return {topLeftRadius, topRightRadius, bottomRightRadius, bottomLeftRadius};
  }
  [[nodiscard]] bool hasMixedCorners() const noexcept;
};

enum class TransformChannel : std::uint8_t {
  position,
  rotation,
  scale,
  cornerRadius,
  distortTopLeft,
  distortTopRight,
  distortBottomRight,
  distortBottomLeft,
};
inline constexpr std::array<TransformChannel, 8> kTransformChannels = {
    TransformChannel::position,           TransformChannel::rotation,         TransformChannel::scale,
    TransformChannel::cornerRadius,       TransformChannel::distortTopLeft,   TransformChannel::distortTopRight,
    TransformChannel::distortBottomRight, TransformChannel::distortBottomLeft};
// The ids a channel keys together, in order.
[[nodiscard]] std::span<const std::string_view> channelParameterIds(TransformChannel channel) noexcept;

class ClipAnimation {
 public:
  ClipAnimation(ElementRecord record, std::int64_t absoluteStart, std::int64_t playhead, std::int64_t frameStep);
  [[nodiscard]] static ClipAnimation at(const timeline::TimelineQuery& query, timeline::ElementHandle element,
                                        std::int64_t playhead, std::int64_t frameStep);

  // The playhead held inside the clip, at or before the start of its last whole frame step.
  [[nodiscard]] std::int64_t localTick() const noexcept;
  [[nodiscard]] std::int64_t sourceTick() const;
  [[nodiscard]] ClipTransform value() const { return ClipTransform::fromRecord(record_, sourceTick()); }

  [[nodiscard]] bool animated(TransformChannel channel) const;
  // False outside the clip; else every id of the channel has a key exactly at the source tick.
  [[nodiscard]] bool keyed(TransformChannel channel) const;
  // The ids' common interpolation at the playhead, or none when they differ or any has no key there.
  [[nodiscard]] std::optional<timeline::ParameterInterpolation> interpolation(TransformChannel channel) const;
  // Sequence ticks at which the channel's keys land, ascending, each once.
  [[nodiscard]] std::vector<std::int64_t> keyTimes(TransformChannel channel) const;
  // The curves that turn the transform at the playhead into `next`, channel by channel: animated
  // channels keyed at the playhead, the others written as constants. Empty when nothing changed.
  // StateFailure "Playhead is outside the clip" when a channel must be keyed outside it.
  [[nodiscard]] std::vector<ParameterCurveDto> edit(const ClipTransform& next) const;

  [[nodiscard]] const ElementRecord& record() const noexcept { return record_; }

 private:
  [[nodiscard]] const timeline::TimelineSourceClock& clock() const;
  [[nodiscard]] bool playheadInside() const noexcept;
  [[nodiscard]] ParameterCurveDto keyed(std::string_view id, double value, double current) const;

  ElementRecord record_;
  std::int64_t absoluteStart_;
  std::int64_t playhead_;
  std::int64_t frameStep_;
  mutable std::optional<timeline::TimelineSourceClock> clock_;
};

namespace detail {
// The parameter values the clip animation keys for a transform (`ClipAnimation._values`): the
// eighteen transform ids with the transform's values, "canvas.position.y" the negated y.
[[nodiscard]] std::map<std::string, double> clipAnimationValues(const ClipTransform& transform);
}  // namespace detail

// The same questions for arbitrary parameter ids, looked up exactly (no corner fallback).
class ClipParameterAnimation {
 public:
  // localTick: the playhead minus the clip's absolute start, not clamped.
  ClipParameterAnimation(ElementRecord record, std::int64_t localTick)
      : record_(std::move(record)), localTick_(localTick) {}

  // The source tick of the local tick clamped into [0, duration - 1].
  [[nodiscard]] std::int64_t sourceTick() const;
  [[nodiscard]] bool keyed(std::span<const std::string> ids) const;
  [[nodiscard]] bool animated(std::span<const std::string> ids) const;
  // Clip-local offsets at which the keys land.
  [[nodiscard]] std::vector<std::int64_t> keyOffsets(std::span<const std::string> ids) const;

 private:
  ElementRecord record_;
  std::int64_t localTick_;
};

}  // namespace velmor::editor
