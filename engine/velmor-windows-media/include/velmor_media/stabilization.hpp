#pragma once
// Stabilisation of a finished tracking: for every sample, the correction that moves the tracked
// region onto its smoothed path (a centred moving average over 2·radius + 1 samples, cut at the
// ends). Pure; linear in the number of samples whatever the radius.

#include <cstdint>
#include <vector>

#include <velmor_media/media_rational.hpp>

namespace velmor::media {

enum class StabilizationMode : std::uint8_t { automatic = 0, inertial = 1, smoothMotion = 2 };

struct TrackingSample {
  MediaRational time;
  double center_x = 0.0;
  double center_y = 0.0;
  double size_x = 0.0;
  double size_y = 0.0;
  double rotation_degrees = 0.0;
  double confidence = 0.0;
};

struct TrackingResult {
  std::vector<TrackingSample> samples;  // request order
  MediaRational range_start;
  MediaRational range_duration;
  bool estimates_rotation = false;
  bool supports_perspective_region = false;
};

struct StabilizationCorrection {
  MediaRational time;
  double translation_x = 0.0;
  double translation_y = 0.0;
  double scale_x = 1.0;
  double scale_y = 1.0;
  double rotation_degrees = 0.0;
  double confidence = 0.0;
};

struct StabilizationResult {
  MediaRational range_start;
  MediaRational range_duration;
  StabilizationMode mode = StabilizationMode::smoothMotion;  // automatic is answered as smoothMotion
  std::vector<StabilizationCorrection> corrections;          // sample order
};

// Fails (invalidArgument, no detail) with "stabilization requires samples inside a positive
// declared range", "stabilization range exceeds supported media time", "invalid or unordered
// stabilization sample" or "stabilization calculation overflowed".
[[nodiscard]] MediaResult<StabilizationResult> compute_stabilization(const TrackingResult& tracking,
                                                                     StabilizationMode mode,
                                                                     std::uint64_t smoothing_radius);

}  // namespace velmor::media
