#pragma once
// ExecutionEvaluator: one visual layer of a compiled plan evaluated at a plan time, as the
// preview draws its selection frames and turns canvas drags into changes of the layer's own
// position, scale, rotation and corner distortion.
//
// Automation values combine per target: distortion coordinates are set (the last automation of a
// target wins), position, rotation, anchor and crops add, scales and opacity multiply; position y
// and anchor y point down (the renderer's point up, so they are subtracted). Position and anchor
// are fractions of the canvas, crops fractions of the content. Every other target is ignored.
//
// The curve of an automation is built once and kept while the layer that holds the automation
// lives (the cache holds the layer weakly). UI thread only; evaluators share nothing.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <velmor_native_bridge/model/clip_distortion.hpp>
#include <velmor_native_bridge/model/layers.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>

namespace velmor::execution {

struct ExecutionPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ExecutionPoint&, const ExecutionPoint&) = default;
};

namespace detail {

// The combined effect of a list of automations (`_VisualValues`).
struct VisualValues {
  std::array<double, 8> distortion{};
  double positionX = 0;
  double positionY = 0;  // down
  double scaleX = 1;
  double scaleY = 1;
  double rotation = 0;  // degrees
  double anchorX = 0;
  double anchorY = 0;  // down
  double cropLeft = 0;
  double cropRight = 0;
  double cropTop = 0;
  double cropBottom = 0;
  double opacity = 1;

  // Combines one automation's value into the value its target names.
  void combine(std::string_view target, double value) noexcept;
  // Anchor, scale, rotation, then position, on a canvas of width by height.
  [[nodiscard]] ExecutionPoint apply(ExecutionPoint point, double width, double height) const noexcept;
  // The inverse of apply's linear part on a delta; ExecutionStateError "Cannot invert a collapsed
  // group" when a scale is exactly 0.
  [[nodiscard]] ExecutionPoint inverseDelta(ExecutionPoint delta) const;
};

}  // namespace detail

struct ExecutionSourceRect {
  double left;
  double top;
  double width;
  double height;
};

class ExecutionVisualGeometry {
 public:
  // `groups`: one value per compositing group, innermost first.
  ExecutionVisualGeometry(native_bridge::RenderSize content, native_bridge::RenderSize canvas,
                          detail::VisualValues values, std::vector<detail::VisualValues> groups, bool fitToCanvas,
                          std::optional<ExecutionSourceRect> source, double opacity);

  [[nodiscard]] const native_bridge::RenderSize& contentSize() const noexcept { return content_; }
  [[nodiscard]] const native_bridge::RenderSize& canvasSize() const noexcept { return canvas_; }
  [[nodiscard]] const detail::VisualValues& values() const noexcept { return values_; }
  [[nodiscard]] const std::vector<detail::VisualValues>& groupValues() const noexcept { return *groups_; }
  [[nodiscard]] bool fitToCanvas() const noexcept { return fit_; }
  [[nodiscard]] double opacity() const noexcept { return opacity_; }
  [[nodiscard]] const std::optional<ExecutionSourceRect>& source() const noexcept { return source_; }

  // Top-left, top-right, bottom-right, bottom-left in canvas pixels (origin top-left, y down);
  // computed on first use and kept.
  [[nodiscard]] const std::array<ExecutionPoint, 4>& corners() const;
  // The same geometry limited to a rectangle of the content; WireArgumentError "Invalid source
  // rectangle" unless it is finite, non-empty and inside the content.
  [[nodiscard]] ExecutionVisualGeometry sourceRect(double left, double top, double width, double height) const;
  // A canvas delta in the layer's own frame, through every group from the outermost in;
  // ExecutionStateError "Cannot invert a collapsed group crop" for a group cropped to nothing.
  [[nodiscard]] ExecutionPoint localDelta(ExecutionPoint delta) const;
  // The displayed, cropped size before the layer's own transform.
  [[nodiscard]] ExecutionPoint distortionSize() const noexcept;
  // A canvas delta as a change of distortion coordinates.
  [[nodiscard]] ExecutionPoint distortionDelta(ExecutionPoint delta) const;
  // A copy with the values moved by a transform edit; corners recomputed on first use.
  [[nodiscard]] ExecutionVisualGeometry changed(const native_bridge::ClipDistortion& distortion, double rotationDelta,
                                                double scaleXFactor, double scaleYFactor, double xDelta,
                                                double yDelta) const;

 private:
  [[nodiscard]] ExecutionSourceRect rect() const noexcept;
  [[nodiscard]] double fit() const noexcept;

  native_bridge::RenderSize content_;
  native_bridge::RenderSize canvas_;
  detail::VisualValues values_;
  std::shared_ptr<const std::vector<detail::VisualValues>> groups_;
  bool fit_;
  std::optional<ExecutionSourceRect> source_;
  double opacity_;
  mutable std::optional<std::array<ExecutionPoint, 4>> corners_;
};

class ExecutionEvaluator {
 public:
  // The automation at plan time `seconds`. With `owner` (what holds the automation alive) the
  // curve is cached for as long as the owner lives; without, it is built for this call alone.
  [[nodiscard]] double valueAt(const native_bridge::RenderAutomation& automation, double seconds,
                               const std::shared_ptr<const void>& owner = nullptr);
  // Layer automation runs on time since the layer's start, group automation on plan time.
  [[nodiscard]] ExecutionVisualGeometry visualAt(const native_bridge::VisualLayerRef& layer,
                                                 const native_bridge::RenderSize& canvas,
                                                 const native_bridge::RenderSize& content, double seconds);
  // The combined values of automations at a time (`_values`).
  [[nodiscard]] detail::VisualValues values(const std::vector<native_bridge::RenderAutomation>& automations,
                                            double seconds, const std::shared_ptr<const void>& owner = nullptr);
  [[nodiscard]] std::size_t cachedCurves() const noexcept { return curves_.size(); }

 private:
  struct CachedCurve {
    std::weak_ptr<const void> owner;
    timeline::ParameterCurveRecordRef curve;
  };
  [[nodiscard]] const timeline::ParameterCurveRecord& curveFor(const native_bridge::RenderAutomation& automation,
                                                               const std::shared_ptr<const void>& owner,
                                                               timeline::ParameterCurveRecordRef& scratch);
  void sweep();

  std::unordered_map<const native_bridge::RenderAutomation*, CachedCurve> curves_;
  std::size_t sweepAt_ = 1024;
};

// The parameter curve the evaluator reads an automation by: the target as identifier, the
// automation's default, bounds of half the largest double, one keyframe per key.
[[nodiscard]] timeline::ParameterCurveRecordRef automationCurve(const native_bridge::RenderAutomation& automation);
// Curve time of plan time `seconds` through the automation's time transforms.
[[nodiscard]] double automationTime(const native_bridge::RenderAutomation& automation, double seconds) noexcept;

}  // namespace velmor::execution
