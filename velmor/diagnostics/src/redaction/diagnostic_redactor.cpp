#include <velmor/diagnostics/diagnostic_redactor.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "redaction/text_pattern.hpp"

namespace velmor::diagnostics {

namespace {

using detail::TextMatch;
using detail::TextPattern;
using detail::TextRange;

constexpr std::string_view kEllipsisTruncated = "\xE2\x80\xA6[truncated]";
// The same run ends a local path in all three of its forms.
#define VELMOR_PATH_RUN "[^\\r\\n\"',;]"

struct Patterns {
  TextPattern bearer{R"(\bBearer\s+[^\s,;"']+)", PCRE2_CASELESS};
  TextPattern providerKey{R"(\bsk-[A-Za-z0-9_-]+)", 0};
  TextPattern assignment{R"(\b(api[_-]?key|access[_-]?token|password|secret|authorization)\s*[:=]\s*[^\r\n,;]*)",
                         PCRE2_CASELESS};
  TextPattern url{R"(https?://[^\s<>"']+)", 0};
  TextPattern localPath{
      "(?:file://)?/"
      "(?:Users|home|private|tmp|var|Volumes|storage|data|mnt|media|sdcard|Documents|root|run|opt|srv)/" VELMOR_PATH_RUN
      "*|[A-Za-z]:[/\\\\]" VELMOR_PATH_RUN "*|\\\\\\\\" VELMOR_PATH_RUN "+",
      0};
  TextPattern email{R"(\b[^\s@]+@[^\s@]+\.[A-Za-z]{2,}\b)", 0};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool contains(std::string_view text, std::string_view needle) {
  return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

bool containsByte(std::string_view text, char byte) { return std::memchr(text.data(), byte, text.size()) != nullptr; }

constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool startsWithBearer(std::string_view text, std::size_t at) {
  constexpr std::string_view word = "bearer";
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (asciiLower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Whether the text in lower case contains "bearer": only the positions of a 'b' or 'B' are tried.
bool containsBearer(std::string_view text) {
  for (const char first : {'b', 'B'}) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (const void* hit = std::memchr(begin, first, static_cast<std::size_t>(end - begin))) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      if (startsWithBearer(text, at)) return true;
      begin = static_cast<const char*>(hit) + 1;
    }
  }
  return false;
}

bool isPortDigits(std::string_view port) {
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isValidHost(std::string_view host) {
  if (host.empty()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') continue;
    if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
      return false;
    }
  }
  return true;
}

// The host of an authority ("user@host:port"); empty when it does not parse.
std::string hostOf(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    port = rest.empty() ? rest : rest.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!isPortDigits(port) || !isValidHost(host)) return {};
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Scheme, host and "/[redacted]": port, user information, path, query and fragment go.
std::string redactedUrl(const TextMatch& match) {
  const std::string_view url = match.whole;
  const auto schemeEnd = url.find("://");
  const std::string_view rest = url.substr(schemeEnd + 3);
  const std::string host = hostOf(rest.substr(0, rest.find_first_of("/?#")));
  if (host.empty()) return "[url]";
  return std::string(url.substr(0, schemeEnd)) + "://" + host + "/[redacted]";
}

std::size_t utf16Units(unsigned char lead) noexcept {
  if ((lead & 0xC0) == 0x80) return 0;  // a continuation byte
  return lead >= 0xF0 ? 2 : 1;
}

// The text cut after `limit` UTF-16 code units, never inside a character.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;  // never more UTF-16 units than UTF-8 bytes
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t add = utf16Units(static_cast<unsigned char>(text[i]));
    if (add != 0 && units + add > limit) {
      text.resize(i);
      text.append(kEllipsisTruncated);
      return text;
    }
    units += add;
  }
  return text;
}

}  // namespace

namespace {

// The private-key pattern written out, as it is asked for every key of every map: an exact name,
// "[access|refresh|auth][_|-]token", or "api", any one character but a line feed, and "key".
bool matchesPrivateKey(std::string_view key) {
  if (key.size() > 13 || key.size() < 5) return false;
  char lower[13];
  for (std::size_t i = 0; i < key.size(); ++i) lower[i] = asciiLower(key[i]);
  const std::string_view name(lower, key.size());
  for (std::string_view exact : {"authorization", "cookie", "cookies", "password", "secret", "credential",
                                 "credentialid", "prompt", "messages", "responsebody", "requestbody"}) {
    if (name == exact) return true;
  }
  if (name.ends_with("token")) {
    std::string_view head = name.substr(0, name.size() - 5);
    if (!head.empty() && (head.back() == '_' || head.back() == '-')) head.remove_suffix(1);
    return head.empty() || head == "access" || head == "refresh" || head == "auth";
  }
  if (name.starts_with("api") && name.ends_with("key")) {
    const std::string_view middle = name.substr(3, name.size() - 6);
    if (middle.empty()) return true;
    const auto lead = static_cast<unsigned char>(middle[0]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 1;
    return middle.size() == length && middle != "\n";
  }
  return false;
}

}  // namespace

bool DiagnosticRedactor::isPrivateKey(std::string_view key) { return matchesPrivateKey(key); }

namespace {

// Whether any rule's trigger is in a short text, in one pass; long texts are searched rule by
// rule with memchr and memmem, which outrun a byte loop there.
bool shortTextHasTrigger(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case ':':
      case '=':
      case '/':
      case '\\':
      case '@':
        return true;
      case 'b':
      case 'B':
        if (startsWithBearer(text, i)) return true;
        break;
      case 's':
        if (text.substr(i, 3) == "sk-") return true;
        break;
      default:
        break;
    }
  }
  return false;  // a URL has a colon and slashes, so it is found above
}

}  // namespace

namespace {

// Calls `found(i)` at every position of `byte` until it answers true; gives whether it did.
template <class Found>
bool anyAt(std::string_view text, char byte, Found found) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (const void* hit = std::memchr(begin, byte, static_cast<std::size_t>(end - begin))) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (found(at)) return true;
    begin = static_cast<const char*>(hit) + 1;
  }
  return false;
}

bool endsWithIgnoringCase(std::string_view text, std::size_t end, std::string_view word) {
  if (end < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (asciiLower(text[end - word.size() + i]) != word[i]) return false;
  }
  return true;
}

// Whether a key assignment can match: a key word, then white space, before a colon or an equals
// sign. Only then is the pattern run; most colons (times, ratios) have none.
bool mayHaveAssignment(std::string_view text) {
  auto keyWordBefore = [text](std::size_t at) {
    std::size_t end = at;
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    for (std::string_view word : {"key", "token", "password", "secret", "authorization"}) {
      if (endsWithIgnoringCase(text, end, word)) return true;
    }
    return false;
  };
  return anyAt(text, ':', keyWordBefore) || anyAt(text, '=', keyWordBefore);
}

// Whether a local path can match: a slash before a watched folder, a drive letter's colon before a
// slash or backslash, or two backslashes.
bool mayHaveLocalPath(std::string_view text) {
  auto afterDrive = [text](std::size_t at) {
    return at >= 2 && text[at - 1] == ':' && std::isalpha(static_cast<unsigned char>(text[at - 2]));
  };
  auto slash = [&](std::size_t at) {
    if (afterDrive(at)) return true;
    const std::string_view rest = text.substr(at + 1);
    for (std::string_view folder : {"Users/", "home/", "private/", "tmp/", "var/", "Volumes/", "storage/", "data/",
                                    "mnt/", "media/", "sdcard/", "Documents/", "root/", "run/", "opt/", "srv/"}) {
      if (rest.starts_with(folder)) return true;
    }
    return false;
  };
  auto backslash = [&](std::size_t at) { return afterDrive(at) || text.substr(at + 1).starts_with('\\'); };
  return anyAt(text, '/', slash) || anyAt(text, '\\', backslash);
}

}  // namespace

std::string DiagnosticRedactor::text(std::string_view input, std::size_t limit) const {
  if (input.size() <= 256 && !shortTextHasTrigger(input)) return cut(std::string(input), limit);
  const Patterns& rules = patterns();
  std::string out(input);
  if (containsBearer(out)) {
    out = rules.bearer.replaceAll(out, [](const TextMatch&) { return std::string("Bearer [redacted]"); });
  }
  if (contains(out, "sk-")) {
    out = rules.providerKey.replaceAll(out, [](const TextMatch&) { return std::string("[redacted]"); });
  }
  if ((containsByte(out, ':') || containsByte(out, '=')) && mayHaveAssignment(out)) {
    out = rules.assignment.replaceAll(out, [](const TextMatch& m) { return std::string(m.group1) + "=[redacted]"; });
  }
  std::vector<TextRange> urls;
  if (contains(out, "http://") || contains(out, "https://")) out = rules.url.replaceAll(out, redactedUrl, {}, &urls);
  if ((containsByte(out, '/') || containsByte(out, '\\')) && mayHaveLocalPath(out)) {
    out = rules.localPath.replaceAll(out, [](const TextMatch&) { return std::string("[local-path]"); }, urls);
  }
  if (containsByte(out, '@')) {
    out = rules.email.replaceAll(out, [](const TextMatch&) { return std::string("[email]"); });
  }
  return cut(std::move(out), limit);
}

DiagnosticValue DiagnosticRedactor::value(const DiagnosticValue& input, int depth) const {
  using Type = DiagnosticValue::value_t;
  if (depth > maxDepth) return "[truncated]";
  switch (input.type()) {
    case Type::null:
    case Type::boolean:
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return input;
    case Type::string:
      return text(input.get_ref<const std::string&>());
    case Type::object: {
      DiagnosticValue out = DiagnosticValue::object();
      out.get_ref<DiagnosticValue::object_t&>().reserve(std::min(input.size(), maxEntries));
      std::size_t taken = 0;
      for (auto it = input.begin(); it != input.end() && taken < maxEntries; ++it, ++taken) {
        // The key is tested before the value is looked at, so a private value is never visited.
        out[text(it.key(), keyLimit)] = isPrivateKey(it.key()) ? DiagnosticValue("[redacted]") : value(*it, depth + 1);
      }
      return out;
    }
    case Type::array: {
      DiagnosticValue out = DiagnosticValue::array();
      const std::size_t count = std::min(input.size(), maxItems);
      out.get_ref<DiagnosticValue::array_t&>().reserve(count);
      for (std::size_t i = 0; i < count; ++i) out.push_back(value(input[i], depth + 1));
      return out;
    }
    case Type::binary: {
      DiagnosticValue out = DiagnosticValue::array();
      const auto& bytes = input.get_binary();
      const std::size_t count = std::min(bytes.size(), maxItems);
      for (std::size_t i = 0; i < count; ++i) out.push_back(value(DiagnosticValue(bytes[i]), depth + 1));
      return out;
    }
    case Type::discarded:
      break;
  }
  return text("<discarded>");
}

}  // namespace velmor::diagnostics
