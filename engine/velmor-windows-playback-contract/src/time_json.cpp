/*
 * Converts times, ranges, sizes and revisions between JSON and their C++ types. Signed numerators
 * and unsigned revisions travel as decimal strings and share parse_decimal, while denominators are
 * JSON numbers. The deserialize functions return ReadResult errors, which the parse_..._value
 * functions turn into malformed-data EngineErrors. revision_value and time_value go the other way
 * and write the same string forms that the readers accept.
 */
#include <velmor_playback_contract/time_json.hpp>

#include <algorithm>
#include <charconv>
#include <string>

namespace velmor::playback_contract {
namespace {

bool all_digits(std::string_view text) noexcept {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// `number` is the slice handed to the integer parser ("-digits" or "digits"); `digits` its digits.
template <class T>
ReadResult<T> parse_decimal(std::string_view original, std::string_view number, std::string_view digits,
                            std::string_view expected) {
  // The error quotes the original text, including a plus sign that was stripped before parsing.
  const auto bad = [&] { return std::unexpected(invalid_value(Json(std::string(original)), expected)); };
  // Checked apart from the sign, so an empty string, a lone "-" and "+-5" are all refused before
  // from_chars runs.
  if (!all_digits(digits)) return bad();
  T value{};
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Overflow shows up in ec: 9223372036854775808 has only digits but does not fit a signed 64-bit
  // value.
  if (ec != std::errc{} || end != number.data() + number.size()) return bad();
  return value;
}

// Reads the two Time-like members named `first` and `second` with `read`, ignoring other keys.
template <class Record, class Member, class Read>
ReadResult<Record> read_pair(const Json& value, std::string_view record, std::string_view first,
                             std::string_view second, Read&& read) {
  auto object = read_object(value, record);
  if (!object) return std::unexpected(std::move(object.error()));
  std::optional<Member> a;
  std::optional<Member> b;
  for (const auto& [key, member] : **object) {
    // The optionals record which members were seen, so a real zero is not mistaken for a missing
    // member.
    std::optional<Member>* target = key == first ? &a : key == second ? &b : nullptr;
    if (target == nullptr) continue;
    auto read_member = read(member);
    if (!read_member) return std::unexpected(std::move(read_member.error()).within(key));
    *target = *read_member;
  }
  // If both members are absent, only the first is reported.
  if (!a) return std::unexpected(missing_field(first));
  if (!b) return std::unexpected(missing_field(second));
  // Values are placed by position, so first and second must be named in the order of Record's own
  // members.
  return Record{*a, *b};
}

ReadResult<std::int64_t> read_numerator(const Json& value) {
  // A bare JSON number such as 5 is refused; the value has to be the string "5".
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a decimal integer string"));
  return parse_numerator_text(value.get_ref<const std::string&>());
}

}  // namespace

ReadResult<std::int64_t> parse_numerator_text(std::string_view text) {
  constexpr std::string_view expected = "a decimal signed 64-bit integer";
  // The minus stays in the slice so that from_chars applies the sign itself; this is what lets the
  // lowest 64-bit value parse without overflowing on the way.
  if (text.starts_with('-')) return parse_decimal<std::int64_t>(text, text, text.substr(1), expected);
  // from_chars does not accept a leading plus, so it is removed here: "+5" is parsed as "5".
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  return parse_decimal<std::int64_t>(text, digits, digits, expected);
}

ReadResult<std::uint64_t> parse_revision_text(std::string_view text) {
  constexpr std::string_view expected = "a decimal unsigned 64-bit revision";
  // Only a plus is stripped, so "-1" reaches the digit check with its sign and is refused.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  return parse_decimal<std::uint64_t>(text, digits, digits, expected);
}

ReadResult<std::uint64_t> deserialize_revision(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a decimal revision string"));
  return parse_revision_text(value.get_ref<const std::string&>());
}

ReadResult<Time> deserialize_time(const Json& value) {
  auto object = read_object(value, "Time");
  if (!object) return std::unexpected(std::move(object.error()));
  std::optional<std::int64_t> numerator;
  std::optional<std::uint32_t> denominator;
  // Written out instead of using read_pair because the two members have different types and
  // readers. Other keys are skipped.
  for (const auto& [key, member] : **object) {
    if (key == "numerator") {
      if (auto done = store(numerator, read_numerator(member)); !done)
        return std::unexpected(std::move(done.error()).within(key));
    } else if (key == "denominator") {
      if (auto done = store(denominator, read_integer<std::uint32_t>(member)); !done) {
        return std::unexpected(std::move(done.error()).within(key));
      }
    }
  }
  if (!numerator) return std::unexpected(missing_field("numerator"));
  if (!denominator) return std::unexpected(missing_field("denominator"));
  return Time{*numerator, *denominator};
}

ReadResult<TimeRange> deserialize_time_range(const Json& value) {
  // Each half is itself a Time object, so an error inside one passes through within() at both
  // levels.
  return read_pair<TimeRange, Time>(value, "TimeRange", "start", "duration", deserialize_time);
}

ReadResult<Size> deserialize_size(const Json& value) {
  return read_pair<Size, double>(value, "Size", "width", "height", read_number);
}

std::expected<Time, EngineError> parse_time_value(const Json& value) {
  auto time = deserialize_time(value);
  if (!time) return std::unexpected(malformed_data_error(time.error()));
  return *time;
}

std::expected<Size, EngineError> parse_size_value(const Json& value) {
  auto size = deserialize_size(value);
  if (!size) return std::unexpected(malformed_data_error(size.error()));
  return *size;
}

Json revision_value(std::optional<std::uint64_t> revision, Json fallback) {
  // Tests for presence, not for zero: revision 0 becomes "0", and only an empty optional yields
  // the fallback.
  if (!revision) return fallback;
  return Json(std::to_string(*revision));
}

Json time_value(Time time) {
  // Mirrors what deserialize_time expects: numerator 3 over denominator 2 becomes "3" as text and
  // 2 as a number.
  return Json{{"numerator", std::to_string(time.numerator)}, {"denominator", time.denominator}};
}

}  // namespace velmor::playback_contract
