#pragma once
// The bytes of runtime_contract.json, compiled in at build time (embed_contract.cmake).

#include <string_view>

namespace velmor::ffi::detail {

// The document's text exactly as the JSON file holds it; static storage, never freed.
[[nodiscard]] std::string_view runtime_contract_bytes() noexcept;

}  // namespace velmor::ffi::detail
