/*
 * Turns the caller's extension list into a clean form and uses it to filter paths and to build the
 * dialog's file types. normalizedExtensions comes first: the other functions expect its output,
 * without leading dots or empty items. An empty list means no filter throughout, which is also
 * what a missing or wrongly typed argument leads to.
 */
#include <kestrune/extensions.hpp>

#include <algorithm>

namespace kestrune {
namespace {

using velmor::ui_engine::ChannelList;
using velmor::ui_engine::ChannelValue;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Trims before it strips dots, so " .MP4 " becomes "mp4". Text of whitespace or dots alone comes
// out empty, and the caller drops it.
std::string normalized(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

}  // namespace

std::vector<std::string> normalizedExtensions(const ChannelValue* allowed) {
  std::vector<std::string> kept;
  const auto* list = allowed == nullptr ? nullptr : allowed->as<ChannelList>();
  if (list == nullptr) return kept;
  for (const ChannelValue& item : *list) {
    const auto* text = item.as<std::string>();
    if (text == nullptr) continue;
    std::string extension = normalized(*text);
    // Repeats are looked for after normalising, so "MP4" and ".mp4" count as one.
    if (!extension.empty() && std::find(kept.begin(), kept.end(), extension) == kept.end()) {
      kept.push_back(std::move(extension));
    }
  }
  return kept;
}

bool matchesExtensions(std::string_view path, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  const auto separator = path.rfind('/');
  const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  if (name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  // A dot in first place marks a hidden name such as ".profile", not an extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  // "clip.tar.GZ" gives "GZ". A name ending in a dot gives an empty extension, which matches
  // nothing in a normalised list.
  const std::string_view extension = name.substr(dot + 1);
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const std::string& allowed) { return equalsIgnoringAsciiCase(extension, allowed); });
}

std::vector<velmor::shell::FileType> fileTypesFor(const std::vector<std::string>& extensions) {
  if (extensions.empty()) return {};
  std::string pattern;
  for (const std::string& extension : extensions) pattern += (pattern.empty() ? "*." : ";*.") + extension;
  // "*.*" would hide names without a dot here.
  return {{"Allowed files", pattern}, {"All files", "*"}};
}

}  // namespace kestrune
