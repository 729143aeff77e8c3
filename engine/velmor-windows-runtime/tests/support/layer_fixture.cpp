/*
 * Builds the smallest valid-looking plan pieces, a constant automation item and a ten-second
 * layer, so that a test sets only the fields it is about.
 */
#include "layer_fixture.hpp"

namespace velmor::runtime::testing {

Json constant(std::string_view target, Json value) {
  // With no keys and no transforms, the default value is the only value the item carries.
  return Json{
      {"target", target}, {"defaultValue", std::move(value)}, {"keys", Json::array()}, {"transforms", Json::array()}};
}

playback_contract::VideoLayer media_layer(std::string id, std::int32_t lane, Json groups) {
  playback_contract::VideoLayer layer;
  layer.id = std::move(id);
  layer.media_id.push_back('m');  // assigning the one-letter literal trips g++ 12's false -Wrestrict
  layer.lane = lane;
  layer.opacity = 1.0;
  // Both ranges start at 0 and last 10 s, so timeline time and source time coincide: 3 s on the
  // timeline is 3 s in the media.
  layer.timeline_range = {playback_contract::Time{0, 1}, playback_contract::Time{10, 1}};
  layer.source_range = {playback_contract::Time{0, 1}, playback_contract::Time{10, 1}};
  layer.groups = playback_contract::SharedJson(std::move(groups));
  return layer;
}

}  // namespace velmor::runtime::testing
