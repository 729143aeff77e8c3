#pragma once
// Conversions between channel values and the application's JSON values.
//
// To the wire: null, bool, text, arrays and objects map one to one (objects keep their order);
// an integer goes as int32 when it fits, else int64; an unsigned integer above the int64 range
// fails; a floating-point number stays a double, also when it holds a whole number (1.0).
// From the wire: the typed lists become arrays of numbers, bytes become an array of numbers,
// maps need text keys; a non-finite double fails (JSON has no form for it).

#include <expected>
#include <string>

#include <velmor_base/json.hpp>
#include <velmor_ui_engine/channel_value.hpp>

namespace velmor::ui_engine {

[[nodiscard]] std::expected<ChannelValue, std::string> channelValueFromJson(const nlohmann::ordered_json& json);
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> jsonFromChannelValue(const ChannelValue& value);

}  // namespace velmor::ui_engine
