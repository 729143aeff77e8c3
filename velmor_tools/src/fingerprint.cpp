#include <velmor_tools/fingerprint.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmor::tools {

namespace {

// The next code point of UTF-8 text, as a key that orders like its UTF-16 form: below U+D800 and
// from U+10000 up (a surrogate pair, led by U+D800..U+DBFF) the code point itself; U+E000..U+FFFF
// above every pair. Malformed bytes count as themselves.
std::uint32_t nextKey(std::string_view text, std::size_t& i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return lead;
  }
  std::uint32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  if (cp >= 0xE000 && cp <= 0xFFFF) return cp + 0x200000;
  return cp;
}

}  // namespace

bool utf16Less(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t x = nextKey(a, i);
    const std::uint32_t y = nextKey(b, j);
    if (x != y) return x < y;
  }
  return i == a.size() && j < b.size();
}

project::Json canonicalJson(const project::Json& value) {
  if (value.is_array()) {
    project::Json list = project::Json::array();
    list.get_ref<project::Json::array_t&>().reserve(value.size());
    for (const project::Json& item : value) list.push_back(canonicalJson(item));
    return list;
  }
  if (!value.is_object()) return value;
  std::vector<const project::Json::object_t::value_type*> members;
  const auto& object = value.get_ref<const project::Json::object_t&>();
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* x, const auto* y) { return utf16Less(x->first, y->first); });
  project::Json sorted = project::Json::object();
  auto& map = sorted.get_ref<project::Json::object_t&>();
  map.reserve(members.size());
  for (const auto* member : members) map.emplace_back(member->first, canonicalJson(member->second));
  return sorted;
}

std::string toolFingerprint(std::string_view toolName, const project::Json& arguments) {
  // The array written by hand: writeJson of [name, canonical] gives the same text.
  // Tool names are dotted ASCII words that need no escaping; other names go through the writer.
  const bool plain = std::all_of(toolName.begin(), toolName.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
  std::string text(1, '[');
  if (plain) {
    text.append(1, '"').append(toolName).append(1, '"');
  } else {
    text += project::writeJson(project::Json(std::string(toolName)));
  }
  text += ',';
  text += arguments.is_object() && arguments.empty() ? std::string("{}") : project::writeJson(canonicalJson(arguments));
  text += ']';
  return text;
}

}  // namespace velmor::tools
