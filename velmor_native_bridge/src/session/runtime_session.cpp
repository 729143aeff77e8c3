/*
 * Turns the text reply that acknowledges a revision into a 64-bit integer, or throws
 * WireArgumentError; a JSON number is refused too.
 */
#include <velmor_native_bridge/session/runtime_session.hpp>

#include <charconv>
#include <string>

namespace velmor::native_bridge {

std::int64_t acknowledgedRevision(const WireMap& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t revision = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, revision);
    const bool digitsOnly = !text.empty() && (text[0] != '-' || text.size() > 1) && text[0] != '+';
    // Trailing characters leave stop short of end, and an out-of-range value sets error; "-7"
    // passes.
    if (error == std::errc() && stop == end && digitsOnly) return revision;
  }
  throw WireArgumentError("Revision reply must be decimal text");
}

}  // namespace velmor::native_bridge
