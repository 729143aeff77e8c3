/*
 * Reads a stored row's JSON body straight into timeline records, without building a JSON tree. It
 * accepts one exact spelling only: fixed key order, no space between tokens and no escapes in
 * strings. readCanonicalBody picks a record reader by kind, and that reader moves a single Reader
 * cursor forward through the text, matching keys as literal bytes and taking each value in turn.
 * Any departure throws NotCanonical, which ends as a false return so that the caller can use a
 * general path. The cursor does not go back, so the order of the reads is the format itself.
 */
#include "persistence/canonical_body.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::project::detail {

using namespace velmor::timeline;

namespace {

// Thrown at the first byte that is not the written form; caught by readCanonicalBody alone.
struct NotCanonical {};

// Being noreturn, it lets functions such as boolean() end on it without a return value.
[[noreturn]] void reject() { throw NotCanonical{}; }

[[nodiscard]] bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
// Tests the top two bits for 10: 0xA9 masks to 0x80 and passes, 0xC3 masks to 0xC0 and does not.
[[nodiscard]] bool isContinuation(unsigned char c) noexcept { return (c & 0xC0U) == 0x80U; }

// A forward cursor over text it does not own; the text must outlive the reader and the views that
// string() returns. Methods that return a bool on a mismatch leave the cursor where it was, while
// the others throw.
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : p_(text.data()), end_(text.data() + text.size()) {}

  [[nodiscard]] bool atEnd() const noexcept { return p_ == end_; }

  void expect(char c) {
    if (p_ == end_ || *p_ != c) reject();
    ++p_;
  }
  [[nodiscard]] bool take(char c) noexcept {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // `"name":`, given as that text.
  void key(std::string_view quotedWithColon) {
    // The length is compared first so that memcmp stays inside the text.
    if (static_cast<std::size_t>(end_ - p_) < quotedWithColon.size() ||
        std::memcmp(p_, quotedWithColon.data(), quotedWithColon.size()) != 0) {
      reject();
    }
    p_ += quotedWithColon.size();
  }
  // Consumes the word only when it matches, so callers can probe for null and then read the value
  // from the same place.
  [[nodiscard]] bool null() noexcept { return word("null"); }

  // A string without escapes, in UTF-8 as the JSON reader accepts it; the bytes between the quotes.
  [[nodiscard]] std::string_view string() {
    expect('"');
    const char* start = p_;
    while (true) {
      if (p_ == end_) reject();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      // A backslash is refused instead of decoded, which is what allows the result to be a plain
      // view of the input bytes. Raw control characters are not allowed in JSON strings.
      if (c < 0x20U || c == '\\') reject();
      if (c < 0x80U) {
        ++p_;
      } else {
        // Steps over the whole sequence, so the loop resumes at the start of a character.
        multibyte(c);
      }
    }
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return text;
  }
  [[nodiscard]] std::optional<std::string> nullableString() {
    // The bare word null gives no value; the quoted string "null" is ordinary text.
    if (null()) return std::nullopt;
    return std::string(string());
  }

  [[nodiscard]] bool boolean() {
    if (word("true")) return true;
    if (word("false")) return false;
    reject();
  }

  // A JSON number with a fraction or an exponent, the writer's form of a real.
  [[nodiscard]] double real() {
    // Checks the JSON number grammar by hand first, because from_chars also takes forms JSON
    // forbids, such as "inf" or leading zeros. The start is kept so that the sign is converted
    // too.
    const char* start = p_;
    (void)take('-');
    // After a leading zero no further digits are taken, so "01.5" stops at the 1 and is refused
    // for having no fraction.
    if (take('0')) {
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      reject();
    }
    bool fraction = false;
    if (take('.')) {
      if (p_ == end_ || !isDigit(*p_)) reject();
      digits();
      fraction = true;
    }
    if (take('e') || take('E')) {
      // At most one sign is taken, so "1e+-5" fails the digit test below.
      if (!take('+')) (void)take('-');
      if (p_ == end_ || !isDigit(*p_)) reject();
      digits();
      fraction = true;
    }
    // A bare integer is not the written form of a real: "1" is refused, "1.0" and "1e3" are
    // accepted.
    if (!fraction) reject();
    double value = 0;
    const auto [end, error] = std::from_chars(start, p_, value);
    // A number out of a double's range, such as 1e999, is refused instead of being rounded to
    // infinity.
    if (error != std::errc() || end != p_ || !std::isfinite(value)) reject();
    return value;
  }

  // A time: two strings, each a signed 64-bit base-10 integer.
  [[nodiscard]] RationalTime time() {
    // For example, ["1","24"] gives numerator 1 and denominator 24. Unquoted numbers are refused
    // by string().
    expect('[');
    const std::int64_t numerator = integer(string());
    expect(',');
    const std::int64_t denominator = integer(string());
    expect(']');
    return RationalTime(numerator, denominator);
  }
  [[nodiscard]] std::optional<RationalTime> nullableTime() {
    if (null()) return std::nullopt;
    return time();
  }

  template <class E>
  [[nodiscard]] E name() {
    // A name the enum does not know rejects the whole body rather than falling back to a default.
    const auto value = parseEnum<E>(string());
    if (!value) reject();
    return *value;
  }

  // Collects what read returns, in text order. An empty list is handled first because the loop
  // reads an item before looking for a comma; after a comma another item is required, so a
  // trailing comma fails in read.
  template <class F>
  [[nodiscard]] auto list(F read) {
    std::vector<decltype(read())> items;
    expect('[');
    if (take(']')) return items;
    do {
      items.push_back(read());
    } while (take(','));
    expect(']');
    return items;
  }

 private:
  [[nodiscard]] bool word(std::string_view w) noexcept {
    // Only the bytes of the word are compared; whatever follows it is caught by the caller's next
    // expected token.
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }
  void digits() noexcept {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, no surrogates,
  // nothing above U+10FFFF), as the JSON reader requires.
  void multibyte(unsigned char lead) {
    // Special lead bytes narrow only the range of the second byte. After 0xE0 it must be at least
    // 0xA0, so E0 80 80 is refused as overlong; after 0xED it must be at most 0x9F, which keeps
    // out surrogates.
    std::size_t length = 0;
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    if (lead >= 0xC2U && lead <= 0xDFU) {
      length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
      length = 3;
      if (lead == 0xE0U) low = 0xA0U;
      if (lead == 0xEDU) high = 0x9FU;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
      length = 4;
      if (lead == 0xF0U) low = 0x90U;
      if (lead == 0xF4U) high = 0x8FU;
    } else {
      // Reached by stray continuation bytes, by 0xC0 and 0xC1, and by leads above 0xF4.
      reject();
    }
    // Must come before the bytes after the lead are read, since the text may end in the middle of
    // a sequence.
    if (static_cast<std::size_t>(end_ - p_) < length) reject();
    const auto second = static_cast<unsigned char>(p_[1]);
    if (second < low || second > high) reject();
    for (std::size_t i = 2; i < length; ++i) {
      if (!isContinuation(static_cast<unsigned char>(p_[i]))) reject();
    }
    p_ += length;
  }
  // The whole text must be consumed: "5x", " 5" and "+5" are refused, as is a value beyond 64
  // bits, while "-5" is accepted.
  [[nodiscard]] static std::int64_t integer(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) reject();
    return value;
  }

  const char* p_;
  const char* end_;
};

TimeRange timeRange(Reader& r) {
  r.expect('{');
  r.key(R"("start":)");
  // Each value is read in its own statement because C++ does not fix the evaluation order of
  // arguments, and every read moves the cursor. The record readers below keep to this pattern. The
  // comma between fields is part of the following key's literal.
  const RationalTime start = r.time();
  r.key(R"(,"duration":)");
  const RationalTime duration = r.time();
  r.expect('}');
  return TimeRange(start, duration);
}

std::optional<TimeRange> nullableTimeRange(Reader& r) {
  if (r.null()) return std::nullopt;
  return timeRange(r);
}

RetimeSegmentDto retimeSegment(Reader& r) {
  r.expect('{');
  r.key(R"("projectDuration":)");
  const RationalTime projectDuration = r.time();
  r.key(R"(,"sourceStart":)");
  const RationalTime sourceStart = r.time();
  r.key(R"(,"sourceDelta":)");
  const RationalTime sourceDelta = r.time();
  r.expect('}');
  return RetimeSegmentDto(projectDuration, sourceStart, sourceDelta);
}

TransitionPhaseSegmentDto phaseSegment(Reader& r) {
  r.expect('{');
  r.key(R"("projectDuration":)");
  const RationalTime projectDuration = r.time();
  r.key(R"(,"phaseStart":)");
  const RationalTime phaseStart = r.time();
  r.key(R"(,"phaseDelta":)");
  const RationalTime phaseDelta = r.time();
  r.expect('}');
  return TransitionPhaseSegmentDto(projectDuration, phaseStart, phaseDelta);
}

TransitionEffectWindowDto effectWindow(Reader& r) {
  r.expect('{');
  r.key(R"("boundaryOffset":)");
  const RationalTime boundaryOffset = r.time();
  r.key(R"(,"projectDuration":)");
  const RationalTime projectDuration = r.time();
  r.expect('}');
  return TransitionEffectWindowDto(boundaryOffset, projectDuration);
}

// The control values go through real(), so 0.0 is accepted and a plain 0 is not.
ParameterBezier bezier(Reader& r) {
  r.expect('{');
  r.key(R"("x1":)");
  const double x1 = r.real();
  r.key(R"(,"y1":)");
  const double y1 = r.real();
  r.key(R"(,"x2":)");
  const double x2 = r.real();
  r.key(R"(,"y2":)");
  const double y2 = r.real();
  r.expect('}');
  return ParameterBezier(x1, y1, x2, y2);
}

TimelineParameterDefinition parameterDefinition(Reader& r) {
  r.expect('{');
  r.key(R"("id":)");
  // Copied into a string because string() returns a view of the input, which the record may
  // outlive.
  std::string id(r.string());
  r.key(R"(,"defaultValue":)");
  const double defaultValue = r.real();
  r.key(R"(,"minimum":)");
  const double minimum = r.real();
  r.key(R"(,"maximum":)");
  const double maximum = r.real();
  r.key(R"(,"unit":)");
  std::string unit(r.string());
  r.key(R"(,"semantic":)");
  const auto semantic = r.name<ParameterSemantic>();
  r.key(R"(,"interpolations":)");
  auto interpolations = r.list([&] { return r.name<ParameterInterpolation>(); });
  r.expect('}');
  return TimelineParameterDefinition(std::move(id), defaultValue, minimum, maximum, std::move(unit), semantic,
                                     std::move(interpolations));
}

ParameterKeyframeDto parameterKeyframe(Reader& r) {
  r.expect('{');
  r.key(R"("sourceTime":)");
  const RationalTime sourceTime = r.time();
  r.key(R"(,"value":)");
  const double value = r.real();
  r.key(R"(,"interpolation":)");
  const auto interpolation = r.name<ParameterInterpolation>();
  r.key(R"(,"bezier":)");
  // Stays empty when the text has null. Whether controls fit the chosen interpolation is not
  // checked here.
  std::optional<ParameterBezier> controls;
  if (!r.null()) controls = bezier(r);
  r.expect('}');
  return ParameterKeyframeDto(sourceTime, value, interpolation, controls);
}

ParameterCurveDto parameterCurve(Reader& r) {
  r.expect('{');
  r.key(R"("definition":)");
  TimelineParameterDefinition definition = parameterDefinition(r);
  r.key(R"(,"keyframes":)");
  auto keyframes = r.list([&] { return parameterKeyframe(r); });
  r.expect('}');
  return ParameterCurveDto(std::move(definition), std::move(keyframes));
}

// This reader recurses per level: a deeper envelope is left to the JSON path, which reads any depth.
constexpr int kDirectEnvelopeDepth = 64;

AudioGainEnvelopeDto audioGainEnvelope(Reader& r, int depth) {
  // The outermost call passes depth 1, so 64 levels are read and a 65th rejects the whole body;
  // nothing is cut short.
  if (depth > kDirectEnvelopeDepth) reject();
  r.expect('{');
  r.key(R"("curves":)");
  auto curves = r.list([&] { return parameterCurve(r); });
  r.key(R"(,"inputs":)");
  auto inputs = r.list([&] { return audioGainEnvelope(r, depth + 1); });
  r.key(R"(,"retimeSegments":)");
  auto retimeSegments = r.list([&] { return retimeSegment(r); });
  r.key(R"(,"offset":)");
  const RationalTime offset = r.time();
  r.key(R"(,"rate":)");
  const RationalTime rate = r.time();
  r.expect('}');
  return AudioGainEnvelopeDto(std::move(curves), std::move(inputs), std::move(retimeSegments), offset, rate);
}

// The opening of every body: `{"id":"<rowId>"`.
std::string_view identity(Reader& r, std::string_view rowId) {
  // Opens the object but leaves it open: the caller reads the other fields and the closing brace,
  // which is why the next key in each reader starts with a comma. A body whose id differs from its
  // row's id is refused.
  r.expect('{');
  r.key(R"("id":)");
  const std::string_view id = r.string();
  if (id != rowId) reject();
  return id;
}

StorylineDto storyline(Reader& r, std::string_view rowId) {
  // The id must be read first, as identity also consumes the opening brace.
  StorylineId id{std::string(identity(r, rowId))};
  r.key(R"(,"elementIds":)");
  auto elementIds = r.list([&] { return ElementId(std::string(r.string())); });
  r.key(R"(,"timeDomain":)");
  const auto timeDomain = r.name<TimeDomain>();
  r.key(R"(,"name":)");
  auto name = r.nullableString();
  r.expect('}');
  return StorylineDto(std::move(id), std::move(elementIds), timeDomain, std::move(name));
}

// Reads an element's fields in their fixed order, filling the options along the way. An optional
// field must still be present as null; leaving out its key rejects the body.
ElementDto element(Reader& r, std::string_view rowId) {
  ElementId id{std::string(identity(r, rowId))};
  r.key(R"(,"structure":)");
  const auto structure = r.name<ElementStructure>();
  r.key(R"(,"sourceRange":)");
  const TimeRange sourceRange = timeRange(r);
  r.key(R"(,"duration":)");
  const RationalTime duration = r.time();
  ElementDtoOptions options;
  r.key(R"(,"retimeSegments":)");
  options.retimeSegments = r.list([&] { return retimeSegment(r); });
  r.key(R"(,"parameters":)");
  options.parameters = r.list([&] { return parameterCurve(r); });
  r.key(R"(,"inheritedAudioGain":)");
  // Starts the nesting count at 1, the level of the outermost envelope.
  if (!r.null()) options.inheritedAudioGain = audioGainEnvelope(r, 1);
  r.key(R"(,"payloadRef":)");
  if (!r.null()) options.payloadRef = PayloadRef(std::string(r.string()));
  r.key(R"(,"mediaRange":)");
  options.mediaRange = nullableTimeRange(r);
  r.key(R"(,"sourceExtendable":)");
  options.sourceExtendable = r.boolean();
  r.key(R"(,"containerStorylineId":)");
  if (!r.null()) options.containerStorylineId = StorylineId(std::string(r.string()));
  r.key(R"(,"containerViewMode":)");
  options.containerViewMode = r.name<ContainerViewMode>();
  r.key(R"(,"selectedChildId":)");
  if (!r.null()) options.selectedChildId = ElementId(std::string(r.string()));
  r.key(R"(,"parallelOffset":)");
  options.parallelOffset = r.time();
  r.key(R"(,"enabled":)");
  options.enabled = r.boolean();
  r.key(R"(,"name":)");
  options.name = r.nullableString();
  r.expect('}');
  return ElementDto(std::move(id), structure, sourceRange, duration, std::move(options));
}

ConnectionDto connection(Reader& r, std::string_view rowId) {
  ConnectionId id{std::string(identity(r, rowId))};
  r.key(R"(,"anchorId":)");
  ElementId anchorId{std::string(r.string())};
  r.key(R"(,"targetId":)");
  ElementId targetId{std::string(r.string())};
  r.key(R"(,"anchorTime":)");
  const RationalTime anchorTime = r.time();
  r.key(R"(,"targetTime":)");
  const RationalTime targetTime = r.time();
  r.key(R"(,"side":)");
  const auto side = r.name<ConnectionSide>();
  r.expect('}');
  return ConnectionDto(std::move(id), std::move(anchorId), std::move(targetId), anchorTime, targetTime, side);
}

TransitionDto transition(Reader& r, std::string_view rowId) {
  TransitionId id{std::string(identity(r, rowId))};
  r.key(R"(,"storylineId":)");
  StorylineId storylineId{std::string(r.string())};
  r.key(R"(,"leftId":)");
  // Each side may be null on its own, and this reader also lets both be null; any rule about that
  // belongs to the record.
  std::optional<ElementId> leftId;
  if (!r.null()) leftId.emplace(std::string(r.string()));
  r.key(R"(,"rightId":)");
  std::optional<ElementId> rightId;
  if (!r.null()) rightId.emplace(std::string(r.string()));
  r.key(R"(,"duration":)");
  const RationalTime duration = r.time();
  r.key(R"(,"timing":)");
  const auto timing = r.name<TransitionTiming>();
  r.key(R"(,"startOffset":)");
  const RationalTime startOffset = r.time();
  TransitionDtoOptions options;
  r.key(R"(,"effectDuration":)");
  // Null means no separate value was stored, unlike overlapReduction below, which must be a time.
  options.effectDuration = r.nullableTime();
  r.key(R"(,"phaseSegments":)");
  options.phaseSegments = r.list([&] { return phaseSegment(r); });
  r.key(R"(,"effectWindows":)");
  options.effectWindows = r.list([&] { return effectWindow(r); });
  r.key(R"(,"overlapReduction":)");
  options.overlapReduction = r.time();
  r.key(R"(,"payloadRef":)");
  if (!r.null()) options.payloadRef = PayloadRef(std::string(r.string()));
  r.expect('}');
  // The constructor takes startOffset before timing, the reverse of their order in the text.
  return TransitionDto(std::move(id), std::move(storylineId), std::move(leftId), std::move(rightId), duration,
                       startOffset, timing, std::move(options));
}

template <class Dto, class Read>
void append(std::vector<Dto>& list, Reader& r, std::string_view rowId, Read read) {
  // The record goes into the list only after the text is known to end there, so a body with
  // trailing bytes, even a single space, leaves the list untouched.
  Dto dto = read(r, rowId);
  if (!r.atEnd()) reject();
  list.push_back(std::move(dto));
}

}  // namespace

// Returns true after adding one record to the list for its kind. On false no record has been
// added, so the caller can read the same text another way without clearing anything. Other
// exceptions, such as running out of memory, pass through.
bool readCanonicalBody(BodyKind kind, std::string_view rowId, std::string_view text, TimelineBodyLists& lists) {
  Reader r(text);
  try {
    switch (kind) {
      case BodyKind::storylines:
        append(lists.storylines, r, rowId, storyline);
        break;
      case BodyKind::elements:
        append(lists.elements, r, rowId, element);
        break;
      case BodyKind::connections:
        append(lists.connections, r, rowId, connection);
        break;
      case BodyKind::transitions:
        append(lists.transitions, r, rowId, transition);
        break;
    }
    return true;
  } catch (const NotCanonical&) {
    // Only says that the text is not in the written form; it may still be valid JSON, for instance
    // with spaces or another key order.
    return false;
  } catch (const TimelineFailure&) {
    // A value the records refuse: the general path reports it in its own terms.
    return false;
  }
}

}  // namespace velmor::project::detail
