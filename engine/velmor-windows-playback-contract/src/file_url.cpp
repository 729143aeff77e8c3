/*
 * Converts between file URLs and local paths, in slash form and in Windows form. Parsing cleans
 * the text, checks the scheme, splits off the host and resolves dot segments while the segments
 * are still escaped. Only then is each segment decoded and joined with the separator the caller
 * wants. The last two functions wrap this for URIs that may also be plain paths and turn parse
 * failures into runtime errors.
 */
#include <velmor_playback_contract/file_url.hpp>

#include <optional>
#include <vector>

#include <velmor_playback_contract/utf8.hpp>

namespace velmor::playback_contract {
namespace {

// These helpers cover ASCII only and do not depend on the locale.
constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  const char l = lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A drive letter and ":" or "|", as file URLs spell it.
bool is_drive(std::string_view segment) noexcept {
  return segment.size() == 2 && is_alpha(segment[0]) && (segment[1] == ':' || segment[1] == '|');
}

// The unsigned cast keeps bytes from 0x80 up from looking negative and counting as controls, so
// non-ASCII host bytes pass. '%' is refused, so a host is never percent-decoded.
bool is_forbidden_host_char(char c) noexcept {
  constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || forbidden.find(c) != std::string_view::npos;
}

// Segments stay escaped until after splitting, so an escaped slash cannot act as a separator.
struct FileUrl {
  std::string host;                   // lower case; "localhost" already made empty
  std::vector<std::string> segments;  // raw (still escaped), dot segments resolved
};

// Dot segments also count when their dots are written as %2e, in either case.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The text without the leading and trailing controls and spaces, and without tabs and line
// breaks inside, as URL parsing drops them.
std::string cleaned(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::expected<FileUrl, FileUrlError> parse_file_url(std::string_view input) {
  const std::string text = cleaned(input);
  // Text with no scheme is invalidUrl, while a well-formed scheme other than "file" is notLocal
  // further down. "C:/x" therefore ends as notLocal, since "C" reads as a scheme.
  if (text.empty() || !is_alpha(text[0])) return std::unexpected(FileUrlError::invalidUrl);
  std::size_t colon = 1;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return std::unexpected(FileUrlError::invalidUrl);
  if (!iequals(std::string_view(text).substr(0, colon), "file")) return std::unexpected(FileUrlError::notLocal);

  std::string rest = text.substr(colon + 1);
  for (char& c : rest) {
    if (c == '\\') c = '/';  // a special scheme reads "\" as "/"
  }
  // The query and fragment are cut before splitting, so a '?' or '#' that belongs to a file name
  // has to arrive escaped.
  if (const auto end = rest.find_first_of("?#"); end != std::string::npos) rest.resize(end);

  FileUrl url;
  std::string_view path = rest;
  if (path.starts_with("//")) {
    path.remove_prefix(2);
    const auto slash = path.find('/');
    const std::string_view authority = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (is_drive(authority)) {
      // "file://C:/x" is the drive's path, not a host.
      url.segments.emplace_back(authority);
    } else {
      for (char c : authority) {
        if (is_forbidden_host_char(c)) return std::unexpected(FileUrlError::invalidUrl);
        url.host += lower(c);
      }
      if (url.host == "localhost") url.host.clear();
    }
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      // ".." on an empty list does nothing and does not remove a leading drive, so "C:/../x" stays
      // on C:.
      if (!url.segments.empty() && !(url.segments.size() == 1 && is_drive(url.segments[0]))) url.segments.pop_back();
      // A closing dot segment names a directory, so an empty segment is added to keep the trailing
      // slash: "/a/b/.." ends as "/a/".
      if (last) url.segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) url.segments.emplace_back();
    } else {
      url.segments.emplace_back(segment);
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  return url;
}

// The segment's bytes, or none when an escape is bad, the bytes are not UTF-8 or they hold a
// separator or NUL.
std::optional<std::string> decoded_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Two characters must follow the '%', so "%4" at the end fails while "%41" decodes to 'A' (4 *
    // 16 + 1 = 65).
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hex_value(segment[i + 1]);
    const int low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // The check runs on the decoded bytes, so "%2F" is refused and cannot add a path level. The
  // explicit length 3 is needed because the NUL would otherwise end the literal.
  if (!is_valid_utf8(out) || out.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
  return out;
}

// Appends the decoded segments from index first onwards to the prefix. No separator goes before
// the first one, because the prefixes passed in already end with it.
std::expected<std::string, FileUrlError> joined(const std::vector<std::string>& segments, std::size_t first,
                                                char separator, std::string prefix) {
  for (std::size_t i = first; i < segments.size(); ++i) {
    auto segment = decoded_segment(segments[i]);
    if (!segment) return std::unexpected(FileUrlError::notLocal);
    if (i > first) prefix += separator;
    prefix += *segment;
  }
  return prefix;
}

bool is_unreserved(unsigned char c) noexcept {
  return is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

std::expected<std::string, FileUrlError> local_path_from_file_url(std::string_view url) {
  auto parsed = parse_file_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->host.empty()) return std::unexpected(FileUrlError::notLocal);
  return joined(parsed->segments, 0, '/', "/");
}

std::expected<std::string, FileUrlError> windows_path_from_file_url(std::string_view url) {
  auto parsed = parse_file_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& segments = parsed->segments;
  if (!parsed->host.empty()) return joined(segments, 0, '\\', "\\\\" + parsed->host + "\\");
  if (segments.empty() || !is_drive(segments[0])) return std::unexpected(FileUrlError::notLocal);
  // The drive is rebuilt with ':' so that "C|" also gives "C:\", and joining starts at segment 1
  // because the drive is already in the prefix.
  std::string drive{segments[0][0], ':', '\\'};
  return joined(segments, 1, '\\', std::move(drive));
}

std::expected<std::string, FileUrlError> file_url_from_local_path(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) {
    return std::unexpected(FileUrlError::notLocal);
  }
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::string url = "file://";
  url.reserve(url.size() + path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte) || c == '/') {
      url += c;
    } else {
      url += '%';
      url += digits[byte >> 4];
      url += digits[byte & 15];
    }
  }
  return url;
}

std::expected<std::string, RuntimeError> resolve_uri_path(std::string_view uri) {
  // Text that does not start with exactly "file:" is taken as a path already and returned
  // unchanged.
  if (!uri.starts_with("file:")) return std::string(uri);
  auto path = local_path_from_file_url(uri);
  if (path) return std::move(*path);
  if (path.error() == FileUrlError::notLocal) return std::unexpected(runtime_error("Invalid local file URI"));
  // A "file:" text always has a scheme, so the parser refuses only its host.
  return std::unexpected(RuntimeError{
      .message = "invalid domain character", .detail = std::nullopt, .retryable = true, .code = ErrorCode::failed});
}

// Adds one rule to resolve_uri_path: the result must be absolute, so a relative path such as
// "a/b", which passes there, is refused here.
std::expected<std::string, RuntimeError> uri_to_local_path(std::string_view uri) {
  auto path = resolve_uri_path(uri);
  if (path && !path->starts_with('/')) return std::unexpected(runtime_error("Invalid local file URI"));
  return path;
}

}  // namespace velmor::playback_contract
