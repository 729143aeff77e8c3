/*
 * Converts conversation metadata to JSON text and back, and the times in it to ISO 8601 text and
 * back. Writing formats both times in UTC and puts the fields into one JSON object. Decoding takes
 * an already parsed object, checks presence and types, parses the times and finally compares the
 * stored ids with those the caller expects. The timestamp parser walks the text with a shared
 * cursor that its small scanners move past what they accept. Failures found here are thrown as
 * ConversationException, whose kind separates missing keys, null values, wrong types and bad
 * formats.
 */
#include <cctype>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "conversation_files.hpp"
#include <velmor/integrations/agent/conversation_repository.hpp>
#include <velmor_project/json.hpp>

namespace velmor::integrations::agent {

namespace {

using project::Json;
using std::chrono::days;
using std::chrono::microseconds;

// Takes the whole input for the message, not the part that failed. Being noreturn, it lets callers
// dereference an optional right after testing it.
[[noreturn]] void badTimestamp(std::string_view text) {
  throw ConversationException(ConversationErrorKind::format, "Invalid date format " + std::string(text));
}

// Digits at `at`, exactly `count` of them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // The cursor moves only on success, so after a failed attempt the caller can try something else
  // at the same place.
  at += count;
  return value;
}

// Consumes an optional separator; the result tells the caller which form of the text it is
// reading.
bool skip(std::string_view text, std::size_t& at, char c) {
  if (at < text.size() && text[at] == c) {
    ++at;
    return true;
  }
  return false;
}

// The defaults are midnight, which is what a date without a time part gets.
struct Clock {
  int hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
};

// [HH[:MM[:SS[.fraction]]]], the fraction cut to microseconds.
Clock clockPart(std::string_view text, std::size_t& at) {
  Clock c;
  const auto hour = digits(text, at, 2);
  if (!hour) badTimestamp(text);
  c.hour = *hour;
  const bool colons = skip(text, at, ':');
  if (auto minute = digits(text, at, 2)) {
    c.minute = *minute;
    // With colons the seconds need a colon of their own; without them the digits run on, so 123045
    // reads as 12:30:45.
    if (!colons || skip(text, at, ':')) {
      if (auto second = digits(text, at, 2)) {
        c.second = *second;
        if (skip(text, at, '.') || skip(text, at, ',')) {
          std::int64_t scale = 100000;
          std::size_t count = 0;
          while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            // The first digit counts 100000 microseconds, the sixth 1. From the seventh on the
            // scale is 0, so further digits are consumed but add nothing: .1234567 gives 123456,
            // cut and not rounded.
            if (scale > 0) c.micros += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
            ++count;
          }
          if (count == 0) badTimestamp(text);
        }
      }
    }
  } else if (colons) {
    badTimestamp(text);
  }
  // Hour 24 and leap second 60 are refused here as well.
  if (c.hour > 23 || c.minute > 59 || c.second > 59) badTimestamp(text);
  return c;
}

}  // namespace

std::string conversationTimestamp(ConversationTime time) {
  // Rounding down, not towards zero, keeps the time of day non-negative for moments before 1970.
  const auto day = std::chrono::floor<days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  const auto micros = clock.subseconds().count();
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                  clock.minutes().count(), clock.seconds().count(), micros / 1000);
  // Three fraction digits are the minimum and six appear when microseconds remain: 345000 gives
  // .345, 345678 gives .345678. No precision is lost, so the parser returns the same microsecond.
  if (micros % 1000 != 0) text += fmt::format("{:03}", micros % 1000);
  return text + "Z";
}

ConversationTime parseConversationTimestamp(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  const bool dashes = skip(text, at, '-');
  const auto month = digits(text, at, 2);
  // Dashes come in pairs or not at all: 2024-01-05 and 20240105 pass, 2024-0105 does not.
  if (!year || !month || (dashes && !skip(text, at, '-'))) badTimestamp(text);
  const auto dayOfMonth = digits(text, at, 2);
  if (!dayOfMonth) badTimestamp(text);
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*dayOfMonth))};
  // Refuses days such as 30 February, which mktime below would otherwise roll over into March.
  if (!date.ok()) badTimestamp(text);
  Clock clock;
  if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
    ++at;
    clock = clockPart(text, at);
  }
  // The fields read as if they were UTC. That is the answer for Z; a numeric offset is still to be
  // applied.
  const ConversationTime local = std::chrono::sys_days(date) + std::chrono::hours(clock.hour) +
                                 std::chrono::minutes(clock.minute) + std::chrono::seconds(clock.second) +
                                 microseconds(clock.micros);
  if (at == text.size()) {
    // No zone: local time, as the clock shows it.
    std::tm fields{};
    fields.tm_year = *year - 1900;
    fields.tm_mon = *month - 1;
    fields.tm_mday = *dayOfMonth;
    fields.tm_hour = clock.hour;
    fields.tm_min = clock.minute;
    fields.tm_sec = clock.second;
    // A negative value makes mktime work out itself whether daylight saving time was in effect
    // then.
    fields.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&fields);
    // std::tm has no field below the second, so the fraction is added afterwards.
    return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::from_time_t(seconds)) +
           microseconds(clock.micros);
  }
  if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) return local;
  const char sign = text[at];
  if (sign != '+' && sign != '-') badTimestamp(text);
  ++at;
  const auto offsetHours = digits(text, at, 2);
  skip(text, at, ':');
  int offsetMinutes = 0;
  if (at < text.size()) {
    const auto minutes = digits(text, at, 2);
    if (!minutes) badTimestamp(text);
    offsetMinutes = *minutes;
  }
  if (!offsetHours || at != text.size()) badTimestamp(text);
  const auto offset = std::chrono::minutes(*offsetHours * 60 + offsetMinutes);
  // A positive offset means the written clock is ahead of UTC: 14:00+02:00 is 12:00 UTC.
  return sign == '+' ? local - offset : local + offset;
}

std::string conversationMetadataJson(const ConversationMetadata& m) {
  Json durations = Json::array();
  // A missing duration becomes null rather than being dropped, so the others keep their positions.
  for (const auto& duration : m.responseDurationsMs) durations.push_back(duration ? Json(*duration) : Json());
  project::ObjectWriter out(10);
  out.add("id", m.id)
      .add("projectId", m.projectId)
      .add("title", m.title)
      .add("createdAt", conversationTimestamp(m.createdAt))
      .add("updatedAt", conversationTimestamp(m.updatedAt))
      .add("providerId", m.providerId)
      .add("modelId", m.modelId)
      .add("timelineId", m.timelineId)
      .add("pending", m.pending)
      .add("responseDurationsMs", std::move(durations));
  return project::writeJson(out.done());
}

std::string ConversationMetadata::toString() const {
  return fmt::format(
      "ConversationMetadata(id: {}, projectId: {}, title: {}, createdAt: {}, updatedAt: {}, providerId: {}, "
      "modelId: {}, timelineId: {}, pending: {}, responseDurationsMs: {})",
      id, projectId, title, conversationTimestamp(createdAt), conversationTimestamp(updatedAt), providerId, modelId,
      timelineId, pending, responseDurationsMs.size());
}

namespace detail {

namespace {

// Returns a reference into the object, which must outlive it. Absence and null get separate error
// kinds, unlike in text below, where both count as a wrong type.
const Json& required(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    throw ConversationException(ConversationErrorKind::missingKey, std::string("Missing key \"") + key + "\"");
  }
  if (found->is_null()) {
    throw ConversationException(ConversationErrorKind::nullValue, std::string("Null value for \"") + key + "\"");
  }
  return *found;
}

std::string text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    throw ConversationException(ConversationErrorKind::type, std::string("\"") + key + "\" is not a string");
  }
  return found->get<std::string>();
}

std::optional<std::int64_t> duration(const Json& item) {
  if (item.is_null()) return std::nullopt;
  if (item.is_number_integer()) {
    // An unsigned number above the signed maximum would not fit the result, so it is refused
    // before the conversion.
    if (item.is_number_unsigned() && item.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      throw ConversationException(ConversationErrorKind::type, "A response duration is out of range");
    }
    return item.get<std::int64_t>();
  }
  if (item.is_number_float()) {
    // Fractions are cut towards zero: 1250.9 becomes 1250.
    const double value = std::trunc(item.get<double>());
    // Written as a negated comparison so that NaN fails it too. The limit lies just under 2^63,
    // about 9.223e18, which keeps the cast below within range.
    if (!(std::abs(value) < 9.2e18)) {
      throw ConversationException(ConversationErrorKind::type, "A response duration is out of range");
    }
    return static_cast<std::int64_t>(value);
  }
  throw ConversationException(ConversationErrorKind::type, "A response duration is not a number");
}

}  // namespace

ConversationMetadata decodeConversationMetadata(const Json& stored, const std::string& projectId,
                                                const std::string& conversationId) {
  if (!stored.is_object()) throw ConversationException(ConversationErrorKind::type, "Metadata is not an object");
  // Presence of these two is settled before other fields are read, so a file lacking both pending
  // and title reports pending. Their types are checked further down.
  const Json& pending = required(stored, "pending");
  const Json& durations = required(stored, "responseDurationsMs");
  ConversationMetadata m;
  m.id = text(stored, "id");
  m.projectId = text(stored, "projectId");
  m.title = text(stored, "title");
  m.createdAt = parseConversationTimestamp(text(stored, "createdAt"));
  m.updatedAt = parseConversationTimestamp(text(stored, "updatedAt"));
  m.providerId = text(stored, "providerId");
  m.modelId = text(stored, "modelId");
  m.timelineId = text(stored, "timelineId");
  if (!pending.is_boolean()) throw ConversationException(ConversationErrorKind::type, "\"pending\" is not a boolean");
  m.pending = pending.get<bool>();
  if (!durations.is_array()) {
    throw ConversationException(ConversationErrorKind::type, "\"responseDurationsMs\" is not a list");
  }
  for (const Json& item : durations) m.responseDurationsMs.push_back(duration(item));
  // A folder copied under another id or into another project still holds its old ids and is
  // refused here.
  if (m.id != conversationId || m.projectId != projectId) {
    throw ConversationException(ConversationErrorKind::format, "Conversation identity mismatch");
  }
  return m;
}

}  // namespace detail

}  // namespace velmor::integrations::agent
