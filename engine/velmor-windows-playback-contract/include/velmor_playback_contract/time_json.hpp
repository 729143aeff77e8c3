#pragma once
// JSON forms of `Time`, `TimeRange`, `Size` and revisions.
//
// {"numerator": "<decimal text>", "denominator": <integer 0..4294967295>},
// {"start": <time>, "duration": <time>}, {"width": <number>, "height": <number>}. Keys may come in
// any order, both are required and other keys are ignored. Revisions are decimal texts of an
// unsigned 64-bit value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/json_reader.hpp>

namespace velmor::playback_contract {

[[nodiscard]] ReadResult<Time> deserialize_time(const Json& value);
[[nodiscard]] ReadResult<TimeRange> deserialize_time_range(const Json& value);
[[nodiscard]] ReadResult<Size> deserialize_size(const Json& value);

// An optional single sign, then one or more ASCII digits, within the signed 64-bit range.
[[nodiscard]] ReadResult<std::int64_t> parse_numerator_text(std::string_view text);
// An optional single "+", then one or more ASCII digits, within the unsigned 64-bit range.
[[nodiscard]] ReadResult<std::uint64_t> parse_revision_text(std::string_view text);
// A JSON string in the revision text form.
[[nodiscard]] ReadResult<std::uint64_t> deserialize_revision(const Json& value);

// Request parameters: a reading failure becomes the malformedData reply error.
[[nodiscard]] std::expected<Time, EngineError> parse_time_value(const Json& value);
[[nodiscard]] std::expected<Size, EngineError> parse_size_value(const Json& value);

// A present revision as a JSON string of its decimal digits; the fallback otherwise.
[[nodiscard]] Json revision_value(std::optional<std::uint64_t> revision, Json fallback);
// The reply form of a time: numerator as a decimal string, denominator as an integer.
[[nodiscard]] Json time_value(Time time);

}  // namespace velmor::playback_contract
