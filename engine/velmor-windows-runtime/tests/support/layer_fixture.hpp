#pragma once
// Small plan pieces the runtime tests share: a 10 s media layer and a constant automation item.

#include <string>
#include <string_view>

#include <velmor_playback_contract/video_layer.hpp>

namespace velmor::runtime::testing {

using Json = nlohmann::json;

// An automation item holding `value` at every time.
[[nodiscard]] Json constant(std::string_view target, Json value);

// Layer `id` of media "m" in `lane`, on screen and sourced over [0 s, 10 s), opacity 1.
[[nodiscard]] playback_contract::VideoLayer media_layer(std::string id, std::int32_t lane = 0,
                                                        Json groups = Json::array());

}  // namespace velmor::runtime::testing
