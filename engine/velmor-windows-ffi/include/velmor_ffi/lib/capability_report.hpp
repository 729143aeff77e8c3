#pragma once
// The capability report: which features of the request interface this engine provides.
// {"contractVersion": 1, "features": {feature id: status word}}; built from compiled-in data only,
// so every report is the same 41 members.

#include <string_view>

#include <velmor_base/json.hpp>

namespace velmor::ffi {

enum class CapabilityStatus : std::uint8_t { available, conditional, notImplemented, unknownCapability };

// "available", "conditional", "notImplemented" or "unknownCapability".
[[nodiscard]] std::string_view capability_status_word(CapabilityStatus status) noexcept;

// The capability table's word for a table id; "unknownCapability" for an id it does not hold.
[[nodiscard]] std::string_view capability_status(std::string_view table_id) noexcept;

// Completes a report: every capability of a contract method (in method-name order) that is not
// yet a feature is added as "notImplemented". A report whose "features" is not an object, or a
// method whose "capability" is not a text, is an internal fault (std::logic_error).
[[nodiscard]] nlohmann::json capability_report(nlohmann::json report);

// The "capabilities" reply value: the listed features completed by `capability_report`.
[[nodiscard]] nlohmann::json capabilities_reply();

}  // namespace velmor::ffi
