#pragma once
// AudioGainScale: the audio gain slider's scale, four pure functions. Positions run over [0, 1]
// and gains over [-90, +12] dB in three straight pieces: -90 dB at 0.01, -24 dB at 0.2, +6 dB at
// 0.9 and +12 dB at 1 (0 dB at 0.76). Position 0 is never produced: the slider keeps it for mute.

#include <string>

namespace velmor::features::properties {

struct AudioGainScale {
  // The gain clamped to [-90, 12] first; ArgumentFailure "db" for a value that is not finite.
  [[nodiscard]] static double positionAt(double db);
  // The position clamped to [0, 1] first, everything up to 0.01 at -90; ArgumentFailure
  // "position" for a value that is not finite.
  [[nodiscard]] static double dbAt(double position);
  // One decimal, an exact tie taking the larger value; "-0.0" shows as "0.0".
  [[nodiscard]] static std::string formatDb(double db);
  // The gain as `formatDb` writes it, read back: what a commit stores.
  [[nodiscard]] static double quantizeDb(double db);
};

}  // namespace velmor::features::properties
