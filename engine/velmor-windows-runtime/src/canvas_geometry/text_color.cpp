/*
 * Reads hexadecimal colour text into float channels from 0 to 1. The public functions fix the
 * error message and whether alpha is read, and all of them end in one helper that parses a single
 * byte range. Any bad range or digit fails the whole colour.
 */
#include <velmor_runtime/layer_evaluation.hpp>

namespace velmor::runtime {
namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// In UTF-8 a byte of the form 10xxxxxx continues a character, so a range may not start or end
// there. The end of the text is tested first, which keeps the index in range.
bool is_boundary(std::string_view text, std::size_t at) noexcept {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0U) != 0x80U;
}

// Accepts a range of any length and one leading plus: "80" gives 128/255, about 0.502, and "+f"
// gives 15/255. A range outside the text gives nothing.
std::optional<float> channel(std::string_view text, std::size_t start, std::size_t end) {
  if (start > end || end > text.size() || !is_boundary(text, start) || !is_boundary(text, end)) return std::nullopt;
  std::string_view digits = text.substr(start, end - start);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
    // Tested after each digit, so value cannot overflow however many digits follow. Leading zeros
    // are fine.
    if (value > 255) return std::nullopt;
  }
  return static_cast<float>(value) / 255.0f;
}

Sampled<float> channel_or(std::string_view text, std::size_t start, std::size_t end, std::string_view message) {
  const auto value = channel(text, start, end);
  if (!value) return std::unexpected(playback_contract::runtime_error(message));
  return *value;
}

// Index 0 is skipped and channel i takes two characters from 1 + 2i, so green is at 3 and 4.
// Without alpha, out.a keeps its initial value.
Sampled<ChannelColor> color(std::string_view text, bool with_alpha, std::string_view message) {
  ChannelColor out;
  std::array<float*, 4> targets{&out.r, &out.g, &out.b, &out.a};
  for (std::size_t i = 0; i < (with_alpha ? 4U : 3U); ++i) {
    auto value = channel_or(text, 1 + 2 * i, 3 + 2 * i, message);
    if (!value) return std::unexpected(std::move(value.error()));
    *targets[i] = *value;
  }
  return out;
}

constexpr std::string_view kTextMessage = "Invalid generated text color";
constexpr std::string_view kBackgroundMessage = "Invalid generated text background color";

}  // namespace

Sampled<float> parse_text_color_byte(std::string_view text, std::size_t start, std::size_t end) {
  return channel_or(text, start, end, kTextMessage);
}

Sampled<float> parse_text_background_color_byte(std::string_view text, std::size_t start, std::size_t end) {
  return channel_or(text, start, end, kBackgroundMessage);
}

Sampled<ChannelColor> parse_text_color(std::string_view text) { return color(text, false, kTextMessage); }

Sampled<ChannelColor> parse_text_background_color(std::string_view text) {
  return color(text, true, kBackgroundMessage);
}

}  // namespace velmor::runtime
