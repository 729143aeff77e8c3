#pragma once
// One visual layer of a playback plan: a media, canvas, generated text or generated shape layer
// placed on the timeline, with its composition fields.
//
// `geometry`, `blend_mode` and the lists `automation`, `groups` and `effects` are kept exactly as
// received (the scene evaluation reads them) and shared between copies of the layer, so copying a
// layer copies its texts and a few reference counts. The lists always hold JSON arrays; the
// automation list parses its entries once, and the geometry reads its members once, for every
// reader (`SharedAutomation`, `SharedGeometry`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <velmor_playback_contract/color_policy.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/json_reader.hpp>
#include <velmor_playback_contract/render_shape.hpp>
#include <velmor_playback_contract/render_text.hpp>
#include <velmor_playback_contract/shared_automation.hpp>
#include <velmor_playback_contract/shared_geometry.hpp>
#include <velmor_playback_contract/shared_json.hpp>
#include <velmor_playback_contract/wire_selection.hpp>

namespace velmor::playback_contract {

struct VideoLayer {
  bool is_canvas = false;
  std::optional<RenderText> text;
  std::optional<RenderShape> shape;
  SharedAutomation automation;
  SharedJson groups = SharedJson::empty_list();
  std::optional<Time> sample_start;
  std::optional<Time> source_end;
  std::string id;
  std::string media_id;  // empty for generated layers
  WireSelection track_selection;
  TimeRange source_range;
  TimeRange timeline_range;
  std::int32_t lane = 0;
  SharedGeometry geometry;  // null when absent
  double opacity = 0.0;
  SharedJson blend_mode = default_blend_mode();
  SharedJson effects = SharedJson::empty_list();
  std::optional<ColorSpace> input_color_space;

  // {"kind":"normal"}, the blend mode of a layer that names none.
  [[nodiscard]] static SharedJson default_blend_mode();

  friend bool operator==(const VideoLayer&, const VideoLayer&) = default;
};

// Decodes one element of a layer list. Required keys are checked in the order id, mediaId,
// sourceRange, timelineRange, lane, opacity; value rules are left to plan validation.
[[nodiscard]] ReadResult<VideoLayer> deserialize_video_layer(Json&& value);
// A JSON array of visual layers, in order; the first bad element fails the whole list.
[[nodiscard]] ReadResult<std::vector<VideoLayer>> deserialize_visual_layers(Json&& value);

}  // namespace velmor::playback_contract
