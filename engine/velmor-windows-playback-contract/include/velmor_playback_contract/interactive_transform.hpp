#pragma once
// Live values for one visual layer while the user drags, scales or rotates it in the preview.

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/json_reader.hpp>

namespace velmor::playback_contract {

// Parameter name -> value, ordered by the bytes of the name.
using TransformParameters = std::map<std::string, double, std::less<>>;

struct InteractiveTransform {
  std::string layer_id;
  double x = 0.0;
  double y = 0.0;
  double scale = 0.0;  // also the vertical scale unless scale_y is given
  std::optional<double> scale_y;
  double rotation = 0.0;
  std::optional<double> corner_radius;
  std::optional<std::array<double, 4>> corner_radii;
  std::optional<TransformParameters> mask;
  std::optional<TransformParameters> obscure;

  friend bool operator==(const InteractiveTransform&, const InteractiveTransform&) = default;
};

// The "transforms" parameter, in order. Shape only, no range checks; any reading failure is the
// malformedData reply error and nothing of the list survives.
[[nodiscard]] std::expected<std::vector<InteractiveTransform>, EngineError> deserialize_interactive_transform(
    Json&& value);

// Takes the "distortion" member out of every transform of the request. This engine draws no
// distortion, so a transform that carries a non-null one fails the request with the
// not-implemented error for "preview.distortion" instead of being dropped.
[[nodiscard]] std::expected<void, RuntimeError> remove_transform_distortion(Json& transforms);

}  // namespace velmor::playback_contract
