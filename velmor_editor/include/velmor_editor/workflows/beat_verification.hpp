#pragma once
// Whether a beat-cut plan was carried out: a plan's contract against the current timeline query
// result, every difference an issue (a map whose first key is "kind"), in detection order. Both
// checks are pure and structural; they never judge the music.
//
// Times are compared as integer ticks, so a reduced query time equals an unreduced plan time.
// Clips are compared by the compact JSON text of their shape (`detail::clipShape`).
//
// A contract of the wrong shape fails: EditorTypeException for a missing key or one of the wrong
// JSON type, EditorFormatException for a numerator that is not an integer text, a denominator of
// 0, or a target that lasts 0 ticks.

#include <cstdint>
#include <vector>

#include <velmor_editor/commands/result.hpp>

namespace velmor::editor {

// A "beatCuts" contract (split mode): every target cut at the planned ticks with the source ranges
// the cuts imply, and nothing else changed.
[[nodiscard]] std::vector<Json> verifyBeatCuts(const Json& contract, const Json& current);
// A "beatSequence" contract (fitClips mode): every clip in its expected shape.
[[nodiscard]] std::vector<Json> verifyBeatSequence(const Json& contract, const Json& current);

namespace detail {

// {"numerator": integer text (or number), "denominator": integer} as ticks: numerator ×
// 1,411,200,000 / denominator in full precision, truncated toward zero, held in 64 bits.
[[nodiscard]] std::int64_t timeMapTicks(const Json& timeMap);
// The comparable shape of a clip map: ids, name, structure, connection and media as they are,
// times as ticks, parameters as {"id", "defaultValue", "keyframes"}.
[[nodiscard]] Json clipShape(const Json& clip);
// The value under `key` of an object (EditorTypeException unless `map` is one).
[[nodiscard]] const Json& member(const Json& map, const char* key);

}  // namespace detail

}  // namespace velmor::editor
