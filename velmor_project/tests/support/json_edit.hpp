#pragma once
// Small edits of a JSON object for building refused inputs from a valid one.

#include <utility>

#include <velmor_project/json.hpp>

namespace velmor::project::testing {

inline Json withKey(Json object, const char* key, Json value) {
  object[key] = std::move(value);
  return object;
}

inline Json withoutKey(Json object, const char* key) {
  object.erase(key);
  return object;
}

// The value moved to a new key, placed last.
inline Json renamedKey(Json object, const char* from, const char* to) {
  Json value = object[from];
  object.erase(from);
  object[to] = std::move(value);
  return object;
}

}  // namespace velmor::project::testing
