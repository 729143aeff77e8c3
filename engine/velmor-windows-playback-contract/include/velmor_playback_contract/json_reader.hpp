#pragma once
// Strict reading of a parsed JSON value into contract records, shared by every decoder.
//
// Integer fields take only integer literals within the field's width; floating-point fields take
// any number. Records walk their object's keys in the parsed object's order (ascending bytes of the
// key), so an undeclared key is reported as the first such key in byte order. Required keys are
// checked after the walk, in the order the record gives. A failure names the path of the field
// that broke, e.g. "text.canvas: missing field `width`".

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmor_base/json.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/shared_json.hpp>

namespace velmor::playback_contract {

using Json = nlohmann::json;

// A decoding failure: what broke and where, in the JSON reader's words.
struct ReadError {
  std::string reason;
  std::string path;  // "" for the value itself, else "key", "key.sub", "[2].key"

  // "path: reason", or the reason alone at the top.
  [[nodiscard]] std::string text() const;
  // Places the failure below one key (or a "[i]" list position) of the enclosing value.
  [[nodiscard]] ReadError within(std::string_view segment) &&;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// The reply error of a decoding failure: malformedData, domain platform, not retryable.
[[nodiscard]] EngineError malformed_data_error(const ReadError& error);

// The member `key` of an object, or null when `object` is no object or has no such member.
[[nodiscard]] const Json* find_json_member(const Json& object, std::string_view key) noexcept;

// What a JSON value is, for failure texts: "null", "integer `5`", "string \"x\"", "map", ...
[[nodiscard]] std::string describe_json(const Json& value);

// Failure texts.
[[nodiscard]] ReadError invalid_type(const Json& value, std::string_view expected);
[[nodiscard]] ReadError invalid_value(const Json& value, std::string_view expected);
[[nodiscard]] ReadError invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected);
[[nodiscard]] ReadError unknown_variant(std::string_view text, std::span<const std::string_view> expected);
[[nodiscard]] ReadError missing_field(std::string_view key);

// Scalar readers.
[[nodiscard]] ReadResult<bool> read_bool(const Json& value);
// Any JSON number; integers are converted to the nearest double.
[[nodiscard]] ReadResult<double> read_number(const Json& value);
// Moves the text out of a JSON string.
[[nodiscard]] ReadResult<std::string> read_string(Json& value);
// A JSON array whose elements are kept undecoded.
[[nodiscard]] ReadResult<Json::array_t*> read_array(Json& value, std::string_view expected = "a sequence");
[[nodiscard]] ReadResult<Json::object_t*> read_object(Json& value, std::string_view record);
[[nodiscard]] ReadResult<const Json::object_t*> read_object(const Json& value, std::string_view record);
// A JSON array kept undecoded and shared (moved out of `value`).
[[nodiscard]] ReadResult<SharedJson> read_shared_list(Json& value);

namespace detail {
[[nodiscard]] ReadError integer_out_of_range(const Json& value, std::string_view type);
[[nodiscard]] ReadError integer_wrong_type(const Json& value, std::string_view type);
template <std::integral T>
constexpr std::string_view integer_type_name() noexcept {
  if constexpr (std::is_same_v<T, std::int32_t>)
    return "a 32-bit signed integer";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "a 32-bit unsigned integer";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "a 16-bit unsigned integer";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "a 64-bit signed integer";
  else
    return "an integer";
}
}  // namespace detail

// An integer literal (no fraction, no exponent) that fits T: a wider integer is an invalid value,
// a real literal or any non-number the wrong type.
template <std::integral T>
[[nodiscard]] ReadResult<T> read_integer(const Json& value) {
  constexpr std::string_view name = detail::integer_type_name<T>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (!std::in_range<T>(v)) return std::unexpected(detail::integer_out_of_range(value, name));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (!std::in_range<T>(v)) return std::unexpected(detail::integer_out_of_range(value, name));
    return static_cast<T>(v);
  }
  return std::unexpected(detail::integer_wrong_type(value, name));
}

// The keys a record declares, in declaration order.
template <std::size_t N>
using FieldKeys = std::array<std::string_view, N>;

template <std::size_t N>
[[nodiscard]] constexpr std::optional<std::size_t> find_field(const FieldKeys<N>& keys, std::string_view key) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

// Walks the object's keys in order, refusing an undeclared one, and hands each value with its
// field index to `read` (ReadResult<void>(std::size_t, Json&)). A failure of `read` is placed
// below its key. Returns which fields were present.
template <std::size_t N, class Object, class Read>
[[nodiscard]] ReadResult<std::bitset<N>> visit_fields(Object& object, const FieldKeys<N>& keys, Read&& read) {
  std::bitset<N> seen;
  for (auto& [key, value] : object) {
    const auto index = find_field(keys, key);
    if (!index) return std::unexpected(unknown_field(key, keys));
    seen.set(*index);
    if (auto done = read(*index, value); !done) return std::unexpected(std::move(done.error()).within(key));
  }
  return seen;
}

// The first absent field of `required` (field indices, in checking order) as a missing field.
template <std::size_t N>
[[nodiscard]] ReadResult<void> check_required(const std::bitset<N>& seen, const FieldKeys<N>& keys,
                                              std::initializer_list<std::size_t> required) {
  for (const std::size_t index : required) {
    if (!seen.test(index)) return std::unexpected(missing_field(keys[index]));
  }
  return {};
}

// A record of declared fields read into a fresh T: `value` must be an object named `type` in
// failures; `read` (ReadResult<void>(T&, std::size_t, Json&)) takes each field as visit_fields
// hands it over; then the first absent field of `required` fails.
template <class T, std::size_t N, class Read>
[[nodiscard]] ReadResult<T> read_record(Json& value, std::string_view type, const FieldKeys<N>& keys,
                                        std::initializer_list<std::size_t> required, Read&& read) {
  auto object = read_object(value, type);
  if (!object) return std::unexpected(std::move(object.error()));
  T record;
  auto seen = visit_fields(**object, keys, [&](std::size_t field, Json& v) { return read(record, field, v); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto done = check_required(*seen, keys, required); !done) return std::unexpected(std::move(done.error()));
  return record;
}

// Stores a successful read into `target`; passes a failure on.
template <class T, class U>
[[nodiscard]] ReadResult<void> store(T& target, ReadResult<U>&& read) {
  if (!read) return std::unexpected(std::move(read.error()));
  target = std::move(*read);
  return {};
}

// JSON null gives none; anything else goes to `read`.
template <class T, class Read>
[[nodiscard]] ReadResult<void> store_nullable(std::optional<T>& target, Json& value, Read&& read) {
  if (value.is_null()) {
    target.reset();
    return {};
  }
  return store(target, read(value));
}

// Decodes every element of a JSON array with `read` (ReadResult<T>(Json&)), in order; the first
// failure fails the whole list and nothing of it is kept.
template <class T, class Read>
[[nodiscard]] ReadResult<std::vector<T>> read_list(Json& value, Read&& read) {
  auto array = read_array(value);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<T> out;
  out.reserve((*array)->size());
  for (std::size_t i = 0; i < (*array)->size(); ++i) {
    auto element = read((**array)[i]);
    if (!element) return std::unexpected(std::move(element.error()).within("[" + std::to_string(i) + "]"));
    out.push_back(std::move(*element));
  }
  return out;
}

}  // namespace velmor::playback_contract
