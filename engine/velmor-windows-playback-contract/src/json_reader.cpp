/*
 * Supplies the basic JSON readers and the wording of their errors. Each reader checks the type
 * first and returns either the value or a ReadError with a reason and a path. The path starts
 * empty and grows from the inside out as callers wrap the error with member names or indexes. Long
 * strings are shortened before they are quoted in a reason.
 */
#include <velmor_playback_contract/json_reader.hpp>

#include <fmt/format.h>

namespace velmor::playback_contract {
namespace {

constexpr std::size_t kQuotedTextLimit = 64;

// The limit counts bytes, so the cut can split a UTF-8 character. The replace handler substitutes
// the broken bytes, where the default handler would throw, and the output is escaped to plain
// ASCII.
std::string quoted(const std::string& text) {
  const std::string shown = text.size() > kQuotedTextLimit ? text.substr(0, kQuotedTextLimit) + "..." : text;
  return Json(shown).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// "`a`, `b`, `c`"
std::string listed(std::span<const std::string_view> names) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", name);
  }
  return out;
}

std::string expected_one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("expected {}", listed(names));
  return fmt::format("expected one of {}", listed(names));
}

}  // namespace

// A value that is not an object gives null, just like an absent key. The pointer refers into the
// object and lives no longer than the member does.
const Json* find_json_member(const Json& object, std::string_view key) noexcept {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// What a JSON value is, for failure texts: "null", "integer `5`", "string \"x\"", "map", ...
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      // dump keeps the decimal point, so 5.0 shows as `5.0` and cannot be mistaken for an integer.
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", quoted(value.get_ref<const std::string&>()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      return "discarded value";
  }
  return "value";
}

std::string ReadError::text() const {
  if (path.empty()) return reason;
  return fmt::format("{}: {}", path, reason);
}

// Puts one outer segment in front of the path. "[2]" within "cornerRadii" becomes
// "cornerRadii[2]", and that within "[0]" becomes "[0].cornerRadii[2]"; only a path starting with
// a bracket is joined without a dot. It works on an rvalue, so a named error has to be moved in.
ReadError ReadError::within(std::string_view segment) && {
  if (path.empty()) {
    path = std::string(segment);
  } else if (path.front() == '[') {
    path.insert(0, segment);
  } else {
    path.insert(0, std::string(segment) + ".");
  }
  return std::move(*this);
}

// The path and reason are folded into the message, and the domain is platform whichever record
// failed.
EngineError malformed_data_error(const ReadError& error) {
  EngineError reply;
  reply.message = error.text();
  reply.retryable = false;
  reply.domain = ErrorDomain::platform;
  reply.code = ErrorCode::malformedData;
  return reply;
}

// For a value of the wrong JSON type; invalid_value is for one whose type fits but whose content
// does not.
ReadError invalid_type(const Json& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_json(value), expected), {}};
}

ReadError invalid_value(const Json& value, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_json(value), expected), {}};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected), {}};
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return {fmt::format("unknown field {}, {}", quoted(std::string(key)), expected_one_of(expected)), {}};
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  return {fmt::format("unknown variant {}, {}", quoted(std::string(text)), expected_one_of(expected)), {}};
}

ReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key), {}}; }

ReadResult<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// Integers are accepted too and converted to double, so magnitudes above 2^53 may be rounded.
ReadResult<double> read_number(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "a number"));
  return value.get<double>();
}

// Moves the text out of the JSON value, so each string should be read only once. On a type error
// the value is untouched.
ReadResult<std::string> read_string(Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::move(value.get_ref<std::string&>());
}

// The pointer refers into the value, so it holds only while that value lives and stays an array.
ReadResult<Json::array_t*> read_array(Json& value, std::string_view expected) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, expected));
  return &value.get_ref<Json::array_t&>();
}

ReadResult<Json::object_t*> read_object(Json& value, std::string_view record) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
  return &value.get_ref<Json::object_t&>();
}

ReadResult<const Json::object_t*> read_object(const Json& value, std::string_view record) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
  return &value.get_ref<const Json::object_t&>();
}

namespace detail {

ReadError integer_out_of_range(const Json& value, std::string_view type) { return invalid_value(value, type); }

ReadError integer_wrong_type(const Json& value, std::string_view type) { return invalid_type(value, type); }

}  // namespace detail

ReadResult<SharedJson> read_shared_list(Json& value) {
  // The array pointer serves only as a type check; the whole value is moved afterwards, so a
  // failed check leaves it intact for the caller.
  if (auto array = read_array(value); !array) return std::unexpected(std::move(array.error()));
  return SharedJson(std::move(value));
}

}  // namespace velmor::playback_contract
