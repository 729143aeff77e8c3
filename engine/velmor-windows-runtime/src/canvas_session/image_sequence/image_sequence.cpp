/*
 * Decides whether a layer is active at a timeline time and which image of a sequence it shows
 * then. The index is worked out in fractions, not floating point, and bad or overflowing times
 * come back as errors.
 */
#include <velmor_runtime/layer_sources.hpp>

namespace velmor::runtime {

using playback_contract::runtime_error;

// The range is half-open, so a layer is no longer active at its end; an end that cannot be
// computed also counts as inactive.
bool layer_active_at(const VideoLayer& layer, Time time) {
  if (compare_times(time, layer.timeline_range.start) < 0) return false;
  const auto end = playback_contract::time_range_end(layer.timeline_range);
  return end && compare_times(time, *end) < 0;
}

Sampled<std::uint64_t> image_sequence_index_at(const VideoLayer& layer, Time time, Time frame_duration,
                                               std::uint64_t image_count) {
  auto at = sampling_time_from_time(time);
  if (!at) return std::unexpected(std::move(at.error()));
  auto source =
      map_timeline_to_source(layer.source_range, layer.timeline_range, layer.sample_start, layer.source_end, *at);
  if (!source) return std::unexpected(std::move(source.error()));
  auto frame = sampling_time_from_time(frame_duration);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (frame->numerator <= 0) return std::unexpected(runtime_error("Invalid sampling duration"));
  auto reciprocal = sampling_time_new(frame->denominator, frame->numerator);
  if (!reciprocal) return std::unexpected(std::move(reciprocal.error()));
  // Dividing by the frame duration: source time 1/2 with frames of 1/30 gives 1/2 * 30 = 15, so
  // index 15.
  auto position = sampling_time_mul(*source, *reciprocal);
  if (!position) return std::unexpected(std::move(position.error()));
  const i128 q = position->numerator / position->denominator;  // toward zero
  if (q < 0) return std::unexpected(runtime_error("Image sequence source time is negative"));
  if (static_cast<checked::u128>(q) > std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(runtime_error("Image sequence index overflow"));
  const auto index = static_cast<std::uint64_t>(q);
  // A source time exactly at the end of the sequence shows the last image; with 90 images,
  // position 90 gives index 89 and 91 is an error.
  if (index == image_count && image_count > 0) return image_count - 1;
  if (index >= image_count) return std::unexpected(runtime_error("Image sequence source time exceeds image count"));
  return index;
}

RuntimeError audio_time_overflow_error() { return runtime_error("Audio time overflow"); }

}  // namespace velmor::runtime
