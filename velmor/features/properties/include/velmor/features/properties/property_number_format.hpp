#pragma once
// Numbers as the inspector shows and reads them, the same in every locale.
//
// Rounding works on the exact binary value of the double: 0.125 is exactly representable, so at
// two places it is a tie and takes the value away from zero ("0.13", where printf's nearest-even
// rule gives "0.12"); 0.145 is stored as 0.14499999999999999 and shows as "0.14". The project
// panels format with the same rounding; the audio gain breaks its ties upwards instead.

#include <optional>
#include <string>
#include <string_view>

namespace velmor::features::properties {

// Places are clamped to [0, kMaxDecimalPlaces].
inline constexpr int kMaxDecimalPlaces = 20;

// How an exact tie between two decimals is broken.
enum class DecimalTie : unsigned char {
  awayFromZero,  // -0.25 at one place is "-0.3"
  upward,        // towards the larger value: -0.25 at one place is "-0.2"
};

// The nearest decimal with exactly `decimalPlaces` places, an exact tie broken by `tie`; no
// trimming ("2.50", "-0.00"). A value that is not finite gives "nan", "inf" or "-inf".
[[nodiscard]] std::string formatFixed(double value, int decimalPlaces, DecimalTie tie = DecimalTie::awayFromZero);

// A typed number: blanks around, an optional sign, digits with an optional point (at least one
// digit), an optional exponent ("e", a sign, digits). Nothing else: no hex, "inf", "nan", digit
// groups or decimal commas. None also for a value beyond the double range; one below it reads as
// a zero of its sign.
[[nodiscard]] std::optional<double> parseDecimal(std::string_view text);

namespace detail {
// The number input's display form: `formatFixed`, then with a point, trailing zeros and a bare
// point dropped; "-0" shows as "0".
[[nodiscard]] std::string format(double value, int decimalPlaces);
}  // namespace detail

}  // namespace velmor::features::properties
