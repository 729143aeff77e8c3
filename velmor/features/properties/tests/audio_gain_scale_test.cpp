/*
 * Pins down the scale between a gain in dB and a slider position from 0 to 1, its refusal of
 * non-finite input, and the rounding to one decimal.
 */
#include <velmor/features/properties/audio_gain_scale.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::features::properties {
namespace {

TEST(AudioGainScale, MapsGainsOntoThreePiecesAndBack) {
  // The points fit pieces that join at -24 and 6 dB. Between them the position climbs 0.7 over 30
  // dB, so -12 dB sits at 0.2 + 12 * 0.7 / 30 = 0.48.
  const std::pair<double, double> cases[] = {
      {-120, 0.01}, {-90, 0.01}, {-24, 0.2}, {-12, 0.48}, {0, 0.76}, {6, 0.9}, {12, 1}, {40, 1},
  };
  for (const auto& [db, position] : cases) {
    SCOPED_TRACE(db);
    EXPECT_NEAR(AudioGainScale::positionAt(db), position, 1e-12);
    // Gains outside the range do not survive the round trip: -120 goes to 0.01 and comes back as
    // -90.
    EXPECT_NEAR(AudioGainScale::dbAt(position), std::clamp(db, -90.0, 12.0), 1e-9);
  }
  // Everything up to the mute position's neighbour is the floor; past the end the ceiling.
  for (const double position : {-1.0, 0.0, 0.005, 0.01}) EXPECT_EQ(AudioGainScale::dbAt(position), -90);
  EXPECT_NEAR(AudioGainScale::dbAt(3), 12, 1e-12);
}

TEST(AudioGainScale, RefusesValuesThatAreNotFinite) {
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW((void)AudioGainScale::positionAt(bad), timeline::ArgumentFailure);
    EXPECT_THROW((void)AudioGainScale::dbAt(bad), timeline::ArgumentFailure);
  }
}

TEST(AudioGainScale, WritesOneDecimalWithTiesToTheLargerValue) {
  // A tie goes up, not away from zero: 0.25 gives 0.3, but -0.25 gives -0.2.
  const std::pair<double, const char*> cases[] = {
      {-6, "-6.0"},  {3.5, "3.5"},    {12, "12.0"},    {-0.04, "0.0"},    {-0.0, "0.0"},
      {0.25, "0.3"}, {-0.25, "-0.2"}, {-3.14, "-3.1"}, {-89.96, "-90.0"},
  };
  for (const auto& [db, text] : cases) {
    SCOPED_TRACE(db);
    EXPECT_EQ(AudioGainScale::formatDb(db), text);
  }
  // The position of 0 dB, read back through the scale, commits exactly nothing but 0.
  const double zero = AudioGainScale::quantizeDb(AudioGainScale::dbAt(0.76));
  EXPECT_EQ(zero, 0.0);
  // -0.0 compares equal to 0.0, so the sign needs a check of its own.
  EXPECT_FALSE(std::signbit(zero));
  EXPECT_EQ(AudioGainScale::quantizeDb(-3.14), -3.1);
}

}  // namespace
}  // namespace velmor::features::properties
