/*
 * Turns the result of a property read into one plain type, so that callers handle a failed read
 * and an unexpected type through the same error path.
 */
#include "source_reader/properties.hpp"

namespace velmor::windows_media_foundation::detail {

mf::Result<std::uint64_t> prop_to_uint64(const mf::Result<mf::PropValue>& value) {
  if (!value) return std::unexpected(value.error());
  if (const auto* v = std::get_if<std::uint64_t>(&*value)) return *v;
  // A 32-bit value is widened, which cannot lose anything.
  if (const auto* v = std::get_if<std::uint32_t>(&*value)) return std::uint64_t{*v};
  return std::unexpected(com::E_INVALIDARG);
}

mf::Result<std::string> prop_to_string(const mf::Result<mf::PropValue>& value) {
  if (!value) return std::unexpected(value.error());
  if (const auto* v = std::get_if<std::string>(&*value)) return *v;
  return std::unexpected(com::E_INVALIDARG);
}

mf::Result<bool> prop_to_bool(const mf::Result<mf::PropValue>& value) {
  if (!value) return std::unexpected(value.error());
  // Either integer width is accepted, and any non-zero value is true.
  if (const auto* v = std::get_if<std::uint32_t>(&*value)) return *v != 0;
  if (const auto* v = std::get_if<std::uint64_t>(&*value)) return *v != 0;
  return std::unexpected(com::E_INVALIDARG);
}

}  // namespace velmor::windows_media_foundation::detail
