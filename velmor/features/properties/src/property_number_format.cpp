#include <velmor/features/properties/property_number_format.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace velmor::features::properties {
namespace {

// Whether the value lies exactly halfway between two decimals of `places` places. With the value
// written m·2^e for an odd m, 2·value·10^places = m·5^places·2^(e+1+places) is an odd whole
// number exactly when e = -(places + 1).
bool isDecimalTie(double value, int places) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = -1074;
  if (biased != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  if (mantissa == 0) return false;
  exponent += std::countr_zero(mantissa);
  return exponent == -(places + 1);
}

// Adds one unit in the last place of a decimal's magnitude ("0.12" → "0.13", "-9.9" → "-10.0").
void incrementMagnitude(std::string& text) {
  for (auto i = text.size(); i-- > 0;) {
    char& c = text[i];
    if (c == '.') continue;
    if (c == '-') {
      text.insert(i + 1, 1, '1');
      return;
    }
    if (c != '9') {
      ++c;
      return;
    }
    c = '0';
  }
  text.insert(0, 1, '1');
}

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The decimal shape of a typed number without its sign: where its digits and exponent are.
struct DecimalShape {
  // Decimal position of the first non-zero digit relative to the point (1 for "3.2", 0 for
  // "0.5", -1 for "0.05"), before the exponent; none when every digit is zero.
  std::optional<std::int64_t> leadingPosition;
  std::int64_t exponent = 0;
};

std::optional<DecimalShape> readShape(std::string_view s) {
  DecimalShape shape;
  std::size_t i = 0;
  std::int64_t integerDigits = 0;
  std::int64_t fractionDigits = 0;
  std::optional<std::int64_t> firstInteger, firstFraction;  // index of the first non-zero digit
  bool digits = false;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c)) {
      digits = true;
      std::int64_t& count = point ? fractionDigits : integerDigits;
      if (c != '0' && !firstInteger && !firstFraction) (point ? firstFraction : firstInteger) = count;
      ++count;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (firstInteger) shape.leadingPosition = integerDigits - *firstInteger;
  if (firstFraction) shape.leadingPosition = -*firstFraction;
  if (!digits) return std::nullopt;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (!isDigit(s[i])) return std::nullopt;
      shape.exponent = std::min<std::int64_t>(shape.exponent * 10 + (s[i] - '0'), 1'000'000'000);
    }
    if (negative) shape.exponent = -shape.exponent;
  }
  return shape;
}

}  // namespace

std::string formatFixed(double value, int decimalPlaces, DecimalTie tie) {
  const int places = std::clamp(decimalPlaces, 0, kMaxDecimalPlaces);
  char buffer[400];
  if (!std::isfinite(value)) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
  }
  if (!isDecimalTie(value, places)) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, places).ptr;
    return std::string(buffer, end);
  }
  // A tie has an exact expansion one place longer, ending in 5: drop it, which rounds towards
  // zero, and add one to the magnitude where the tie goes away from zero.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, places + 1).ptr;
  std::string text(buffer, end - 1);
  if (places == 0) text.pop_back();  // the point before the dropped 5
  if (tie == DecimalTie::awayFromZero || value > 0) incrementMagnitude(text);
  return text;
}

std::optional<double> parseDecimal(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A digit or a point first rules out "inf" and "nan" and a second sign; from_chars in its general
  // form reads the rest of the grammar (no hex), and must read all of it.
  if (text.empty() || !(isDigit(text.front()) || text.front() == '.')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Beyond the range is no number; below it is a zero.
    const std::optional<DecimalShape> shape = readShape(text);
    if (!shape || (shape->leadingPosition && *shape->leadingPosition + shape->exponent > 0)) return std::nullopt;
    value = 0;
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

namespace detail {

std::string format(double value, int decimalPlaces) {
  std::string text = formatFixed(value, decimalPlaces);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") return "0";
  return text;
}

}  // namespace detail

}  // namespace velmor::features::properties
