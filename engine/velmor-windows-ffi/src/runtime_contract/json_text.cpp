#include <velmor_ffi/json_text.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace velmor::ffi {
namespace {

bool starts_with_byte_order_mark(std::string_view text) noexcept { return text.starts_with("\xEF\xBB\xBF"); }

using Serializer = nlohmann::detail::serializer<nlohmann::json>;

// Strings from this length on are checked for the verbatim copy.
constexpr std::size_t kVerbatimLength = 64 * 1024;

// Printable ASCII without quote or backslash is written as it stands. Eight bytes a step: a byte
// below 0x20, from 0x80 on, or equal to one of the two marks sets its top bit in `bad`.
bool verbatim(const std::string& text) noexcept {
  if (text.size() < kVerbatimLength) return false;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  std::uint64_t bad = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + i, 8);
    bad |=
        ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'));
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return bad == 0;
}

using Marked = std::unordered_set<const nlohmann::json*>;

// Marks every verbatim string and every container holding one; each string is checked once.
bool mark_verbatim(const nlohmann::json& value, Marked& marked) {
  bool holds = false;
  if (value.is_string()) {
    holds = verbatim(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (const auto& element : value) holds |= mark_verbatim(element, marked);
  }
  if (holds) marked.insert(&value);
  return holds;
}

// A verbatim string's place in the text written around it.
struct Splice {
  std::size_t at = 0;
  const std::string* text = nullptr;
};

// The value's text without its verbatim strings, each one's place noted instead; containers
// without one go to the serializer whole.
void write_around_verbatim(const nlohmann::json& value, const Marked& marked, std::string& out, Serializer& serializer,
                           std::vector<Splice>& splices) {
  if (!marked.contains(&value)) {
    serializer.dump(value, false, false, 0);
    return;
  }
  if (value.is_string()) {
    out += '"';
    splices.push_back({out.size(), &value.get_ref<const std::string&>()});
    out += '"';
    return;
  }
  const bool object = value.is_object();
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    if (object) {
      serializer.dump(nlohmann::json(it.key()), false, false, 0);
      out += ':';
    }
    write_around_verbatim(*it, marked, out, serializer, splices);
  }
  out += object ? '}' : ']';
}

}  // namespace

std::size_t json_nesting_depth(std::string_view text) noexcept {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
      if (depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::expected<nlohmann::json, JsonTextError> parse_json_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(JsonTextError::notUtf8);
  // The parser would skip a byte-order mark; only white space may surround the value.
  if (starts_with_byte_order_mark(text)) return std::unexpected(JsonTextError::invalidJson);
  if (json_nesting_depth(text) > kMaximumJsonDepth) return std::unexpected(JsonTextError::invalidJson);
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(JsonTextError::invalidJson);
  return value;
}

std::string write_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

char* write_json_buffer(const nlohmann::json& value, const TextAllocator& allocate) {
  Marked marked;
  (void)mark_verbatim(value, marked);
  std::string around;
  std::vector<Splice> splices;
  {
    Serializer serializer(nlohmann::detail::output_adapter<char>(around), ' ',
                          nlohmann::json::error_handler_t::replace);
    write_around_verbatim(value, marked, around, serializer, splices);
  }
  std::size_t size = around.size();
  for (const auto& splice : splices) size += splice.text->size();
  char* const buffer = allocate(size + 1);
  char* to = buffer;
  std::size_t from = 0;
  for (const auto& splice : splices) {
    to = std::copy(around.data() + from, around.data() + splice.at, to);
    to = std::copy(splice.text->begin(), splice.text->end(), to);
    from = splice.at;
  }
  to = std::copy(around.data() + from, around.data() + around.size(), to);
  *to = '\0';
  return buffer;
}

std::unique_ptr<char[]> write_json_buffer(const nlohmann::json& value) {
  return std::unique_ptr<char[]>(write_json_buffer(value, [](std::size_t bytes) { return new char[bytes]; }));
}

}  // namespace velmor::ffi
