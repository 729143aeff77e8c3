/*
 * Converts a gain in dB to a slider position and back along three straight pieces, and rounds it
 * to one decimal.
 */
#include <velmor/features/properties/audio_gain_scale.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <velmor/features/properties/property_number_format.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::features::properties {

namespace {

void requireFinite(const char* name, double value) {
  if (!std::isfinite(value)) throw timeline::ArgumentFailure(name, "must be a finite number", fmt::format("{}", value));
}

}  // namespace

// The pieces meet at -24 dB (0.2) and 6 dB (0.9), and dbAt must keep the same joints: 0 dB gives
// 0.2 + 0.7 * 24 / 30 = 0.76.
double AudioGainScale::positionAt(double db) {
  requireFinite("db", db);
  const double d = std::clamp(db, -90.0, 12.0);
  if (d <= -24) return 0.01 + 0.19 * (d + 90) / 66;
  if (d <= 6) return 0.2 + 0.7 * (d + 24) / 30;
  return 0.9 + 0.1 * (d - 6) / 6;
}

double AudioGainScale::dbAt(double position) {
  requireFinite("position", position);
  const double p = std::clamp(position, 0.0, 1.0);
  if (p <= 0.01) return -90;
  if (p <= 0.2) return -90 + 66 * (p - 0.01) / 0.19;
  if (p <= 0.9) return -24 + 30 * (p - 0.2) / 0.7;
  return 6 + 6 * (p - 0.9) / 0.1;
}

std::string AudioGainScale::formatDb(double db) {
  std::string text = formatFixed(db, 1, DecimalTie::upward);
  if (text == "-0.0") return "0.0";
  return text;
}

// Goes through the shown text, so the value kept is the one displayed: -0.25 becomes -0.2.
double AudioGainScale::quantizeDb(double db) { return parseDecimal(formatDb(db)).value_or(db); }

}  // namespace velmor::features::properties
