/*
 * Refuses tool arguments that do not fit their schema and turns accepted ones into typed values.
 * checkArguments tests the call as a whole, then for most tools validateProperty walks each
 * argument, recursing into objects and arrays and leaving single values to validScalar. The tools
 * exempt from that walk depend on the Arguments readers, which therefore repeat type and range
 * tests. Both paths share the number and exact-time helpers, so they agree on what a valid time
 * is. The first failure throws through refuse and ends the check. The pattern cache is the one
 * state kept between calls.
 */
#include "arguments.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <regex>
#include <unordered_map>
#include <unordered_set>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::tools::detail {

namespace {

using Op = EditorOperation;

// Tools whose arguments are read only by their decoder's own readers.
bool validatedInFull(EditorOperation operation) noexcept {
  // False skips just the schema walk; the common checks in checkArguments still apply. The default
  // is true, so a newly added operation is validated in full until it is listed here.
  switch (operation) {
    case Op::importCaptions:
    case Op::exportCaptions:
    case Op::capabilities:
    case Op::queryTimeline:
    case Op::queryMedia:
    case Op::insert:
    case Op::delete_:
    case Op::move:
    case Op::trim:
    case Op::undo:
    case Op::redo:
    case Op::setTransform:
    case Op::export_:
    case Op::queryPreview:
    case Op::querySelection:
    case Op::setSelection:
      return false;
    default:
      return true;
  }
}

constexpr const char* kPropertyFailure = "Invalid property argument";
constexpr const char* kObjectFailure = "Invalid keyframe object";
constexpr std::int64_t kMaximumDenominator = CommandTime::kMaximumDenominator;

// The catalogue's few patterns, compiled once each.
const std::regex& compiled(const std::string& pattern) {
  // The lock covers lookup and insertion, not matching. The returned reference outlives it because
  // nothing is erased and an unordered_map keeps its elements in place when it rehashes.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::regex> cache;
  const std::lock_guard lock(mutex);
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern, std::regex::ECMAScript)).first;
  return it->second;
}

// True for signed and unsigned integers but not for 1.0, which JSON stores as a float.
bool isInteger(const Json& value) noexcept { return value.is_number_integer(); }

// The value as a long double, which holds every 64-bit integer exactly.
long double wide(const Json& value) noexcept {
  // Unsigned comes first because is_number_integer also accepts it, and reading
  // 18446744073709551615 as signed would give -1. The value must already be known to be a number:
  // get<double> throws on other types, which inside noexcept ends the process.
  if (value.is_number_unsigned()) return static_cast<long double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<long double>(value.get<std::int64_t>());
  return static_cast<long double>(value.get<double>());
}

bool finiteNumber(const Json& value) noexcept {
  if (isInteger(value)) return true;
  return value.is_number_float() && std::isfinite(value.get<double>());
}

// Both bounds are inclusive and must be in the schema; a missing one throws from at() instead of
// refusing the call.
bool within(const Json& value, const Json& schema) {
  const long double v = wide(value);
  return wide(schema.at("minimum")) <= v && v <= wide(schema.at("maximum"));
}

// Decimal digits without sign or leading zero, at most 19, that fit a signed 64-bit integer.
std::optional<std::int64_t> numerator(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // "0" passes and "007" does not, so each number has one spelling.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  // Needed besides from_chars, which would accept a leading minus sign.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t result = 0;
  // Nineteen digits can still overflow: 9223372036854775807 is accepted, while 9999999999999999999
  // makes from_chars report an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

bool denominatorOk(const Json& value) noexcept {
  if (!isInteger(value)) return false;
  // Compared as unsigned, so a huge value cannot turn negative in a conversion to signed and be
  // misjudged.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 4294967295u;
  const std::int64_t d = value.get<std::int64_t>();
  return d >= 1 && d <= kMaximumDenominator;
}

bool exactTime(const Json& value) {
  // Exactly two members, both of them found below, leaves no room for an extra key.
  if (!value.is_object() || value.size() != 2) return false;
  const auto n = value.find("numerator");
  const auto d = value.find("denominator");
  return n != value.end() && d != value.end() && numerator(*n) && denominatorOk(*d);
}

bool uniqueItems(const Json& list) {
  // Texts are hashed as views into `list`, without copies. Other items are compared pairwise,
  // which is quadratic, and numbers compare by value, so 1 and 1.0 count as duplicates. A text
  // never equals a non-text, so the two groups need no cross-check.
  std::unordered_set<std::string_view> texts;
  std::vector<const Json*> others;
  for (const Json& item : list) {
    if (item.is_string()) {
      if (!texts.insert(item.get_ref<const std::string&>()).second) return false;
      continue;
    }
    for (const Json* other : others) {
      if (*other == item) return false;
    }
    others.push_back(&item);
  }
  return true;
}

bool validString(const Json& value, const Json& schema) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // An empty text is refused whatever the schema says.
  if (text.empty()) return false;
  if (const auto max = schema.find("maxLength"); max != schema.end()) {
    // The limit counts UTF-16 units, so a character outside the basic plane uses up two.
    if (static_cast<long double>(utf16Length(text)) > wide(*max)) return false;
  }
  if (const auto pattern = schema.find("pattern"); pattern != schema.end()) {
    // regex_search accepts a match anywhere, so a pattern must carry its own ^ and $ to constrain
    // the whole text.
    if (!std::regex_search(text, compiled(pattern->get<std::string>()))) return false;
  }
  if (const auto choices = schema.find("enum"); choices != schema.end()) {
    bool found = false;
    for (const Json& choice : *choices) {
      if (choice.is_string() && choice.get_ref<const std::string&>() == text) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool validScalar(const Json& value, const Json& schema, const std::string& type) {
  if (type == "string") return validString(value, schema);
  if (type == "boolean") return value.is_boolean();
  // finiteNumber must run first, because `within` may be given numbers only.
  if (type == "number") return finiteNumber(value) && within(value, schema);
  if (type == "integer") return isInteger(value) && within(value, schema);
  if (type == "array") {
    if (!value.is_array()) return false;
    // minItems and uniqueItems are optional in an array schema, but maxItems is required.
    const auto min = schema.find("minItems");
    const long double size = static_cast<long double>(value.size());
    if (min != schema.end() && size < wide(*min)) return false;
    if (size > wide(schema.at("maxItems"))) return false;
    const auto unique = schema.find("uniqueItems");
    if (unique != schema.end() && *unique == true && !uniqueItems(value)) return false;
    return true;
  }
  // validateProperty has already handled open objects and those with listed properties, so an
  // object type that gets here is an exact time.
  if (type == "object") return exactTime(value);
  return false;
}

}  // namespace

void refuse(const std::string& message) { throw editor::CommandRejected("invalidArguments", message); }

// Expects valid UTF-8 and counts lead bytes: "a", "é" and U+1F600 take 1, 2 and 4 bytes and add 1,
// 1 and 2 units, 4 in all.
std::size_t utf16Length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

void validateProperty(const Json& value, const Json& schema) {
  const auto typeIt = schema.find("type");
  // A schema without a text "type" gives an empty type, which validScalar refuses.
  const std::string type = typeIt != schema.end() && typeIt->is_string() ? typeIt->get<std::string>() : std::string();
  if (type == "object") {
    const auto open = schema.find("additionalProperties");
    // An open object is accepted with whatever members it has; none of them is checked.
    if (open != schema.end() && *open == true) {
      if (!value.is_object()) refuse("Expected an object");
      return;
    }
    if (const auto properties = schema.find("properties"); properties != schema.end()) {
      if (!value.is_object()) refuse(kObjectFailure);
      // Unknown keys are refused before the recursion below, so properties->at(key) cannot throw
      // there.
      for (const auto& [key, member] : value.items()) {
        if (!properties->contains(key)) refuse(kObjectFailure);
      }
      for (const Json& required : schema.at("required")) {
        if (!value.contains(required.get_ref<const std::string&>())) refuse(kObjectFailure);
      }
      for (const auto& [key, member] : value.items()) validateProperty(member, properties->at(key));
      return;
    }
  }
  if (!validScalar(value, schema, type)) refuse(kPropertyFailure);
  // validScalar has already bounded the item count, so the recursion runs over a list of accepted
  // size.
  if (value.is_array()) {
    const Json& items = schema.at("items");
    for (const Json& item : value) validateProperty(item, items);
  }
}

std::optional<std::string> checkArguments(const EditorToolDefinition& definition, const Json& arguments) {
  // Only objects reach here from the dispatcher; anything else has no argument names to check.
  if (!arguments.is_object()) refuse("Expected an object");
  const Json& schema = definition.inputSchema();
  const Json& properties = schema.at("properties");
  for (const auto& [key, member] : arguments.items()) {
    if (!properties.contains(key)) refuse("Unexpected argument");
  }
  // The schema's own order decides which missing name is reported when several are absent.
  for (const Json& required : schema.at("required")) {
    const std::string& name = required.get_ref<const std::string&>();
    if (!arguments.contains(name)) refuse("Missing " + name);
  }
  // Stays empty when the argument is absent; a schema that requires it has already refused the
  // call above.
  std::optional<std::string> expectedVersion;
  if (const auto version = arguments.find("expectedVersion"); version != arguments.end()) {
    // A null version is refused, not taken as absent.
    if (!version->is_string() || version->get_ref<const std::string&>().empty()) refuse("Invalid expectedVersion");
    expectedVersion = version->get<std::string>();
  }
  if (validatedInFull(definition.operation())) {
    for (const auto& [key, member] : arguments.items()) validateProperty(member, properties.at(key));
  }
  return expectedVersion;
}

std::optional<double> realOf(const Json& value) noexcept {
  if (!finiteNumber(value)) return std::nullopt;
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  return static_cast<double>(wide(value));
}

// Arguments.

const Json* Arguments::find(std::string_view name) const noexcept {
  // The pointer refers into the JSON object the reader was built on, which is held by reference
  // and must outlive both.
  const auto it = values_.find(name);
  return it == values_.end() ? nullptr : &*it;
}

// Most optional readers treat null like an absent member, but optionalIds and number refuse it.
bool Arguments::given(std::string_view name) const noexcept {
  const Json* value = find(name);
  return value != nullptr && !value->is_null();
}

std::string Arguments::text(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    refuse("Invalid " + std::string(name));
  }
  return value->get<std::string>();
}

// Unlike `text`, accepts an empty string.
std::optional<std::string> Arguments::optionalText(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) refuse("Invalid " + std::string(name));
  return value->get<std::string>();
}

std::optional<std::vector<std::string>> Arguments::optionalIds(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr) return std::nullopt;
  // The size is checked before anything is reserved. Duplicate ids are kept.
  if (!value->is_array() || value->size() > 256) refuse("Invalid " + std::string(name));
  std::vector<std::string> ids;
  ids.reserve(value->size());
  for (const Json& item : *value) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) refuse("Invalid " + std::string(name));
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

std::vector<std::string> Arguments::texts(std::string_view name) const {
  std::vector<std::string> list;
  const Json* value = find(name);
  // A member that is not an array also gives an empty list, so a wrong shape goes unreported here;
  // a non-text item is still refused.
  if (value == nullptr || !value->is_array()) return list;
  list.reserve(value->size());
  for (const Json& item : *value) {
    if (!item.is_string()) refuse("Invalid " + std::string(name));
    list.push_back(item.get<std::string>());
  }
  return list;
}

CommandTime Arguments::time(std::string_view name, bool positive) const {
  const Json* value = find(name);
  if (value == nullptr || !value->is_object() || value->size() != 2 || !value->contains("numerator") ||
      !value->contains("denominator")) {
    refuse("Invalid " + std::string(name) + " time");
  }
  const std::optional<std::int64_t> n = numerator(value->at("numerator"));
  const Json& d = value->at("denominator");
  // With `positive`, a numerator of "0" is refused; without it, zero is a valid time. The
  // denominator check also makes the signed read below lossless.
  if (!n || *n < (positive ? 1 : 0) || !denominatorOk(d)) refuse("Invalid " + std::string(name) + " rational time");
  return CommandTime(*n, d.get<std::int64_t>());
}

std::optional<CommandTime> Arguments::optionalTime(std::string_view name, bool positive) const {
  if (!given(name)) return std::nullopt;
  return time(name, positive);
}

std::optional<double> Arguments::number(std::string_view name, std::optional<double> minimum,
                                        std::optional<double> maximum) const {
  const Json* value = find(name);
  if (value == nullptr) return std::nullopt;
  const std::optional<double> real = realOf(*value);
  // The bounds are inclusive, and an integer is accepted as a real.
  if (!real || (minimum && *real < *minimum) || (maximum && *real > *maximum)) refuse("Invalid " + std::string(name));
  return real;
}

// The fallback replaces an absent or null member only; a wrong type is still refused.
std::int64_t Arguments::integer(std::string_view name, std::int64_t fallback) const {
  return optionalInteger(name).value_or(fallback);
}

std::optional<std::int64_t> Arguments::optionalInteger(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // An unsigned value above INT64_MAX would wrap when read as signed: 9223372036854775808 would
  // come out as the most negative integer. A float such as 1.0 is refused too.
  if (!value->is_number_integer() ||
      (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    refuse("Invalid " + std::string(name));
  }
  return value->get<std::int64_t>();
}

double Arguments::real(std::string_view name, double fallback) const { return optionalReal(name).value_or(fallback); }

std::optional<double> Arguments::optionalReal(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::optional<double> real = realOf(*value);
  if (!real) refuse("Invalid " + std::string(name));
  return real;
}

bool Arguments::flag(std::string_view name, bool fallback) const { return optionalFlag(name).value_or(fallback); }

std::optional<bool> Arguments::optionalFlag(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // Numbers and texts are not converted, so 1 and "true" are refused.
  if (!value->is_boolean()) refuse("Invalid " + std::string(name));
  return value->get<bool>();
}

std::optional<native_bridge::ClipDistortion> Arguments::distortion() const {
  const Json* value = find("distortion");
  if (value == nullptr || value->is_null()) return std::nullopt;
  constexpr const char* kShape = "Expected eight finite corner offsets";
  if (!value->is_array() || value->size() != 8) refuse(kShape);
  std::array<double, 8> offsets{};
  for (std::size_t i = 0; i < 8; ++i) {
    const std::optional<double> real = realOf((*value)[i]);
    // Each offset must lie within -4 to 4, both ends included.
    if (!real || std::fabs(*real) > 4) refuse(kShape);
    offsets[i] = *real;
  }
  const native_bridge::ClipDistortion distortion = native_bridge::ClipDistortion::fromValues(offsets);
  // The shape is judged once all eight offsets are read, so a bad number is reported before a bad
  // outline.
  if (!distortion.isValid()) refuse("Corners must remain convex");
  return distortion;
}

}  // namespace velmor::tools::detail
