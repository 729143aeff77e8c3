#pragma once
// The versioned contract document compiled into the library: the single description of the
// request interface ({"version", "description", "definitions", "methods"}).
//
// The document is parsed once, on first use, by whichever thread gets there first (the others
// wait); afterwards it is shared read-only for the life of the process.

#include <cstdint>
#include <string>
#include <string_view>

#include <velmor_base/json.hpp>

namespace velmor::ffi {

// The contract version that requests and the capability report state.
inline constexpr std::int64_t kContractVersion = 1;

// The document's text as compiled in.
[[nodiscard]] std::string_view contract_text() noexcept;

// The parsed document. A text that does not parse is an internal fault: std::logic_error
// "generated contract schema" (it cannot happen with the compiled-in text).
[[nodiscard]] const nlohmann::json& contract_document();

// The method entry {"scope", "capability", "parameters", "result"}, or null when the document
// has no such method (or holds JSON null there). Points into contract_document().
[[nodiscard]] const nlohmann::json* method_entry(std::string_view method);

// The entry's "capability" when it is a string, else the method name itself.
[[nodiscard]] std::string method_capability(std::string_view method);

// True only for an entry whose "scope" is the string "global".
[[nodiscard]] bool method_is_global(std::string_view method);

}  // namespace velmor::ffi
