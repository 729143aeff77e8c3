#pragma once
// A small plan that passes validation: two media (a video and an image sequence), three visual
// layers (media "v1" with a colour override, text "t1", shape "s1") and one audio layer "a1", at
// revision 5, with some times sent unreduced.

#include <string_view>

#include <velmor_playback_contract/json_reader.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::playback_contract::testing {

[[nodiscard]] Json fixture_plan_json();
// The fixture decoded (not validated: its times are as sent).
[[nodiscard]] PlaybackPlan fixture_plan();

// {"numerator": "<n>", "denominator": d}
[[nodiscard]] Json time_json(long long numerator, unsigned denominator);
[[nodiscard]] Json range_json(long long start, long long duration, unsigned denominator = 1);
// A media layer on "m1" covering [start, start + duration) seconds.
[[nodiscard]] Json media_layer_json(std::string_view id, long long start = 0, long long duration = 1);

}  // namespace velmor::playback_contract::testing
