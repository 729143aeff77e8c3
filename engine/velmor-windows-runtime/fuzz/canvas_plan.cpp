// Plans from arbitrary JSON through the contract validation, then the canvas plan check and the
// layer evaluators at time 0 and at the plan's end: each must answer a value or an error, never
// crash, wrap or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <velmor_playback_contract/plan_validation.hpp>
#include <velmor_runtime/decode_planning.hpp>
#include <velmor_runtime/scene.hpp>

namespace pc = velmor::playback_contract;
namespace rt = velmor::runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = pc::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto plan = pc::deserialize_playback_plan(std::move(value));
  if (!plan || !pc::validate_playback_plan(*plan)) return 0;
  (void)rt::validate_canvas_plan(*plan);
  (void)rt::limit_video_decoders(plan->visual_layers);
  for (const auto& layer : plan->visual_layers) {
    for (double t : {0.0, -1.0, 1e300}) {
      (void)rt::evaluate_layer_geometry(layer, t, 1920, 1080, 7, 3, nullptr);
      (void)rt::evaluate_layer_crop(layer, t, 7, 3);
      (void)rt::evaluate_layer_masks(layer.automation, t, nullptr, 3);
      (void)rt::evaluate_layer_obscuration(layer.automation, t, nullptr);
      (void)rt::collect_layer_shadows(layer.automation, t);
    }
    (void)rt::layer_source_ticks_at(layer, plan->duration);
    (void)rt::image_sequence_index_at(layer, plan->duration, plan->frame_duration, 3);
    for (const auto& group : *layer.groups) (void)rt::build_group_layer(plan->visual_layers, group);
  }
  return 0;
}
