#pragma once
// The identity of the source of a value that an input shows: what the owner builds from whatever
// makes a typed value obsolete when it changes (for a picture field the edit, the preview, the
// timeline version and the playhead tick). Compared by value, field by field.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velmor::features::properties {

struct PropertyOperationKey {
  // A version or preview enters by its address: identity is what matters.
  using Field = std::variant<std::int64_t, std::string, const void*>;
  std::vector<Field> fields;

  friend bool operator==(const PropertyOperationKey&, const PropertyOperationKey&) = default;
};

}  // namespace velmor::features::properties
