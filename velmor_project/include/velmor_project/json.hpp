#pragma once
// The project store's JSON: nlohmann's insertion-ordered form, because stored objects keep their
// keys in the order they were written, and its one canonical text form.
//
// writeJson gives compact text (no white space between tokens), keys in insertion order, reals in
// the shortest form that reads back to the same 64-bit value (a real always shows a decimal point
// or an exponent, so 2.0 stays a real), strings as UTF-8 with the quotation mark, the backslash and
// control characters escaped. The same value always gives the same text, so stored bodies can be
// compared byte for byte.

#include <cstddef>
#include <string>
#include <string_view>

#include <velmor_base/json.hpp>

namespace velmor::project {

using Json = nlohmann::ordered_json;

// Writes an object's members in the order added, sized once up front: growing the map entry by
// entry would copy every value already in it at each reallocation (its entries have constant
// keys), which nested objects would pay once per level.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::size_t members) : object_(Json::value_t::object) { map().reserve(members); }
  // The caller adds each key once.
  ObjectWriter& add(const char* key, Json value) {
    map().emplace_back(key, std::move(value));
    return *this;
  }
  [[nodiscard]] Json done() { return std::move(object_); }

 private:
  Json::object_t& map() { return object_.get_ref<Json::object_t&>(); }
  Json object_;
};

// DocumentException(invalidArgument) for a number that is not finite, a binary or discarded value,
// or a string that is not UTF-8: text that would not read back as the same value.
[[nodiscard]] std::string writeJson(const Json& value);

// DocumentException(format, "Invalid JSON text: ...") for text that is not one JSON value.
[[nodiscard]] Json readJson(std::string_view text);

// Throws as writeJson would for a value that JSON text cannot hold; walks without recursion.
void checkWritableJson(const Json& value);

}  // namespace velmor::project
