/*
 * Splits a text such as "a=1;b=2" at semicolons into a map, cutting each piece at its first equals
 * sign: "k=x=y" gives "x=y" for k. Pieces without one are skipped, and a repeated key keeps its
 * last value.
 */
#include <velmor_ffi/platform_details.hpp>

namespace velmor::ffi {

PlatformDetails parse_platform_details(std::optional<std::string_view> detail) {
  PlatformDetails details;
  if (!detail) return details;
  std::string_view rest = *detail;
  while (true) {
    const std::size_t end = rest.find(';');
    const std::string_view part = rest.substr(0, end);
    if (const std::size_t equals = part.find('='); equals != std::string_view::npos) {
      details.insert_or_assign(std::string(part.substr(0, equals)), std::string(part.substr(equals + 1)));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return details;
}

}  // namespace velmor::ffi
