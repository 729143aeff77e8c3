#pragma once
// Readers shared by the record and snapshot decoders and the journal: AgentException(type,
// "<key> ...") when a member is missing or of another type, AgentException(lookup) for an unknown
// enumeration name.

#include <cstdint>
#include <optional>
#include <string>

#include <velmor_agent/model/enums.hpp>
#include <velmor_agent/model/json.hpp>

namespace velmor::agent {

namespace detail {

[[nodiscard]] const Json& member(const Json& object, const char* key);
const Json& objectValue(const Json& value, const char* what);
[[nodiscard]] const std::string& textValue(const Json& value, const char* what);
[[nodiscard]] std::int64_t integerValue(const Json& value, const char* what);
[[nodiscard]] bool booleanValue(const Json& value, const char* what);
[[nodiscard]] std::optional<std::string> optionalText(const Json& object, const char* key);
[[nodiscard]] bool isInteger(const Json& value) noexcept;
[[noreturn]] void unknownName(const char* what, const std::string& stored);
// AgentException(lookup) for a name the enumeration lacks.
template <class E>
[[nodiscard]] E enumValue(const Json& value, const char* what) {
  const std::string& stored = textValue(value, what);
  const std::optional<E> found = fromName<E>(stored);
  if (!found) unknownName(what, stored);
  return *found;
}

}  // namespace detail

}  // namespace velmor::agent
