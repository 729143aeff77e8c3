/*
 * Validates and hashes the text of identifiers and payload references. Both constructors move the
 * string into place and then check the member, so no object is ever completed with empty text or
 * with white space at either end. Space inside the text is accepted, and the encoding itself is
 * not checked.
 */
#include <velmor_timeline/model/identifier.hpp>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {
// White space as a trim removes it: ASCII blanks and controls, NBSP and the Unicode spaces.
bool startsWithSpace(std::string_view s) {
  // Needs a nonempty view; each caller here makes sure of that.
  const auto c = static_cast<unsigned char>(s.front());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  if (s.size() >= 2 && c == 0xc2 &&
      (static_cast<unsigned char>(s[1]) == 0xa0 || static_cast<unsigned char>(s[1]) == 0x85)) {
    return true;  // U+00A0, U+0085
  }
  if (s.size() >= 3 && c == 0xe2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    // The first range is U+2000 to U+200A, followed by U+2028, U+2029 and U+202F. The zero width
    // space U+200B ends in 0x8b and does not count.
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return true;
    if (b1 == 0x81 && b2 == 0x9f) return true;  // U+205F
  }
  if (s.size() >= 3 && c == 0xe3 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) == 0x80) {
    return true;  // U+3000
  }
  if (s.size() >= 3 && c == 0xef && static_cast<unsigned char>(s[1]) == 0xbb &&
      static_cast<unsigned char>(s[2]) == 0xbf) {
    return true;  // U+FEFF
  }
  if (s.size() >= 3 && c == 0xe1 && static_cast<unsigned char>(s[1]) == 0x9a &&
      static_cast<unsigned char>(s[2]) == 0x80) {
    return true;  // U+1680
  }
  return false;
}

bool endsWithSpace(std::string_view s) {
  const auto c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  // The multi-byte spaces end in a byte of 0x80 or above, so an ASCII last byte settles it.
  if (c < 0x80) return false;
  // Step back to the start of the last UTF-8 sequence and test it.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return startsWithSpace(s.substr(i));
}
}  // namespace

void validateIdentifierText(std::string_view text) {
  // The empty test must come first, because the helpers read front() and back().
  if (text.empty() || startsWithSpace(text) || endsWithSpace(text)) {
    throw ArgumentFailure("value", "must be nonempty and trimmed", std::string(text));
  }
}

TimelineIdentifier::TimelineIdentifier(IdentifierKind kind, std::string value) : value_(std::move(value)), kind_(kind) {
  validateIdentifierText(value_);
}

std::size_t TimelineIdentifier::hash() const noexcept {
  const std::size_t h = std::hash<std::string>{}(value_);
  // Mixes in the kind, so that equal text under two kinds tends to hash differently.
  return h ^ (static_cast<std::size_t>(kind_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

PayloadRef::PayloadRef(std::string value) : value_(std::move(value)) { validateIdentifierText(value_); }

}  // namespace velmor::timeline
