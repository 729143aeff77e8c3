#include "json_text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmor::mcp::detail {

namespace {

using project::Json;

// Builds the value from the parser's events. The parser itself keeps a flat stack, so nesting
// costs no native stack here either. Numbers are counted in text order so that the ones the
// lexer found out of range can come back as infinities.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(const std::unordered_set<std::size_t>* infinite) : infinite_(infinite) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return number(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return number(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return number(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    Json* added = put(Json::object());
    stack_.push_back(added);
    return true;
  }
  bool key(string_t& k) {
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* added = put(Json::array());
    stack_.push_back(added);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    overflow_ = e.id == 406;
    return false;
  }

  [[nodiscard]] bool overflow() const noexcept { return overflow_; }
  [[nodiscard]] Json take() { return std::move(root_); }

 private:
  bool number(Json v) {
    if (infinite_ != nullptr && infinite_->contains(numbers_)) v = std::numeric_limits<double>::infinity();
    ++numbers_;
    return put(std::move(v)) != nullptr;
  }
  Json* put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  const std::unordered_set<std::size_t>* infinite_;
  Json root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  std::size_t numbers_ = 0;
  bool overflow_ = false;
};

bool numberChar(char c) noexcept {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Rewrites every number token that overflows a double as a zero of the same length and answers
// their ordinals among the text's numbers. Strings are skipped with their escapes.
std::unordered_set<std::size_t> neutraliseOverflows(std::string& text) {
  std::unordered_set<std::size_t> ordinals;
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && numberChar(text[end])) ++end;
    const std::string token = text.substr(i, end - i);
    if (std::isinf(std::strtod(token.c_str(), nullptr))) {
      std::size_t at = i + (c == '-' ? 1 : 0);
      if (end - at >= 3) {
        text[at++] = '0';
        text[at++] = 'e';
        while (at < end) text[at++] = '0';
        ordinals.insert(ordinal);
      }
    }
    ++ordinal;
    i = end;
  }
  return ordinals;
}

}  // namespace

std::optional<Json> parseMessage(std::string_view text) {
  {
    Builder builder(nullptr);
    if (Json::sax_parse(text, &builder)) return builder.take();
    if (!builder.overflow()) return std::nullopt;
  }
  // Rare: a number out of range. Parse once more with those numbers standing in as zeros.
  std::string copy(text);
  const std::unordered_set<std::size_t> infinite = neutraliseOverflows(copy);
  Builder builder(&infinite);
  if (!Json::sax_parse(copy, &builder)) return std::nullopt;
  return builder.take();
}

bool finiteAndShallow(const Json& value, int limit) {
  std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return false;
    if (node->is_number_float() && !std::isfinite(node->get<double>())) return false;
    if (node->is_structured()) {
      for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

}  // namespace velmor::mcp::detail
