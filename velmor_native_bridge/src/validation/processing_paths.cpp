/*
 * Checks the arguments of media processing requests and converts between file URIs and plain
 * paths. A URI goes first through encodedPath, which strips the scheme and an empty authority,
 * then through decodePath, which undoes the percent escapes; a failure in either ends in the same
 * WireArgumentError. fileUriOf goes the other way, and comparablePath normalises a path by its
 * text. The request validators throw at the first bad argument, while the UTF-8, blank-text and
 * language code tests just return a bool.
 */
#include <velmor_native_bridge/validation/processing_paths.hpp>

#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::native_bridge {
namespace {

constexpr std::string_view pathMessage = "Processing requires an absolute local file URI";

[[noreturn]] void refusePath() { throw WireArgumentError(std::string(pathMessage)); }

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only a is lowered, so b must be passed in lower case.
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The encoded path of a file URI, or an empty view when `uri` is not an absolute local one.
std::string_view encodedPath(std::string_view uri) noexcept {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || !equalsIgnoringCase(uri.substr(0, colon), "file")) return {};
  std::string_view rest = uri.substr(colon + 1);
  // A query or fragment is refused, not cut off; in a path those two characters must come as %3F
  // and %23.
  if (rest.find_first_of("?#") != std::string_view::npos) return {};
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    // Only the local host: a named authority is another machine's file.
    if (slash != 0) return {};
  }
  if (!rest.starts_with('/')) return {};
  return rest;
}

// Percent-decoded; false for a broken escape, a NUL or an encoded "/" (which would split a segment).
bool decodePath(std::string_view encoded, std::string& out) {
  out.clear();
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Both hex digits must still lie inside the view, so a trailing "%4" is refused.
      if (i + 2 >= encoded.size()) return false;
      const int high = hexValue(encoded[i + 1]);
      const int low = hexValue(encoded[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      if (c == '/') return false;
      i += 2;
    }
    if (c == '\0') return false;
    out.push_back(c);
  }
  return true;
}

bool keptInUri(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its list, hence the second test. "%", "?" and "#" are
  // not in the list, so fileUriOf escapes them and the result can be decoded again.
  return std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr && c != '\0';
}

// Dart's and Unicode's white space, as a trim removes it.
bool isSpaceCodePoint(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000 || cp == 0xFEFF;
}

}  // namespace

void validateProcessingPath(std::string_view uri) {
  std::string decoded;
  if (encodedPath(uri).empty() || !decodePath(encodedPath(uri), decoded)) refusePath();
}

std::string processingPathOf(std::string_view uri) {
  std::string decoded;
  if (encodedPath(uri).empty() || !decodePath(encodedPath(uri), decoded)) refusePath();
  return decoded;
}

// absolutePath must start with "/", which is not checked: it follows the empty authority directly.
// Without NUL bytes in it, processingPathOf gives the same path back.
std::string fileUriOf(std::string_view absolutePath) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + absolutePath.size());
  for (const char ch : absolutePath) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInUri(c)) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(digits[c >> 4]);
      uri.push_back(digits[c & 15]);
    }
  }
  return uri;
}

// Works on the text alone, so symbolic links are not followed and the path need not exist.
// "/a/./b/../c/" gives "/a/c", a relative path starts from the current directory, and "/" ends up
// as an empty string.
std::string comparablePath(std::string_view path) {
  std::string absolute(path);
  if (!absolute.starts_with('/')) {
    std::string base = std::filesystem::current_path().string();
    if (!base.ends_with('/')) base.push_back('/');
    absolute = base + absolute;
  }
  // Dot segments go as a URI's do; empty segments stay, since "//" is no dot segment.
  std::vector<std::string_view> segments;
  // The segments are views into absolute, which must not change from here on.
  std::string_view rest = std::string_view(absolute).substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == "..") {
      // A ".." above the root is dropped, so "/../a" is "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (segment != ".") {
      segments.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(absolute.size());
  for (const std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

void detail::validateDuration(std::int64_t ms) {
  // The maximum itself is allowed, zero is not.
  if (ms <= 0 || ms > maximumProcessingDurationMs) throw WireArgumentError("Invalid processing duration");
}

void validateTranscriptionArtifactRequest(std::int64_t audioStream, std::string_view destination,
                                          std::string_view source, std::int64_t sourceDurationMs,
                                          std::int64_t sourceStartMs) {
  validateProcessingPath(source);
  validateProcessingPath(destination);
  detail::validateDuration(sourceDurationMs);
  // Unlike the duration, the start may be zero.
  if (sourceStartMs < 0 || sourceStartMs > maximumProcessingDurationMs || audioStream < 0 || audioStream > 63) {
    throw WireArgumentError("Invalid transcription window");
  }
}

void validateTranslationArtifactRequest(std::string_view destination, std::string_view source,
                                        std::string_view sourceLanguage, std::string_view targetLanguage) {
  validateProcessingPath(source);
  validateProcessingPath(destination);
  // Equal codes are refused, as are forms like "EN" or "en-US".
  if (!isLanguageCode(sourceLanguage) || !isLanguageCode(targetLanguage) || sourceLanguage == targetLanguage) {
    throw WireArgumentError("Invalid translation languages");
  }
}

void validateVocalArtifactRequest(std::string_view destination, std::int64_t sourceDurationMs) {
  validateProcessingPath(destination);
  detail::validateDuration(sourceDurationMs);
}

bool isLanguageCode(std::string_view text) noexcept {
  if (text.size() < 2 || text.size() > 3) return false;
  for (const char c : text) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

bool isValidUtf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time: the common case of every worker line.
    if (end - p >= 8) {
      std::uint64_t word;
      // memcpy reads the word without needing p to be aligned, and the mask tests the top bit of
      // each byte, so byte order does not matter.
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    std::uint32_t cp;
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall through to the
    // refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end is invalid.
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: F4 90 80 80 decodes to
    // 0x110000.
    if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    p += length;
  }
  return true;
}

// Stops at the first code point that is not white space; empty text is blank. The bytes are
// decoded without validation, so the answer holds for well-formed UTF-8, where E3 80 80 is the
// space 0x3000.
bool isBlankText(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::uint32_t cp = c;
    std::size_t length = 1;
    if (c >= 0xF0) {
      length = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      length = 2;
      cp = c & 0x1F;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    if (!isSpaceCodePoint(cp)) return false;
    p += length;
  }
  return true;
}

}  // namespace velmor::native_bridge
