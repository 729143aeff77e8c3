// Finding the frame for a time: seek or step forward through one sample of look-ahead within a
// budget, convert, and reopen in software once when GPU decoding fails.

#include <algorithm>
#include <cmath>
#include <limits>

#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>
#include <velmor_windows_media_foundation/preview_reader.hpp>

namespace velmor::windows_media_foundation {

namespace {

using playback_contract::kTicksPerSecond;
using Frame = std::expected<std::reference_wrapper<const PreviewFrame>, MediaError>;

// How far forward a read steps instead of seeking; none: any distance.
using ForwardWindow = std::optional<std::int64_t>;

// The stream ended at the current sample although t lies inside the duration that the movie box
// declares for the track. Only a native table's movie-box timing is a declaration: other durations
// are the whole presentation's, which may cover longer audio.
std::optional<std::string> data_ends_before(const PreviewReader& reader, std::int64_t t) {
  // Each early return here means no verdict. A cut is claimed when the stream has ended, nothing
  // waits in the look-ahead, and a native track carries its own duration. The last test keeps
  // start + duration below from overflowing.
  const NativeTrack& track = reader.track.track;
  if (!reader.end_of_stream || reader.next || !reader.current || track.software || !track.container_track_id ||
      track.duration <= 0 || track.start < 0 || t < 0 || reader.current->time < 0 ||
      track.start > std::numeric_limits<std::int64_t>::max() - track.duration) {
    return std::nullopt;
  }
  std::int64_t step = 0;
  if (track.frame_rate && *track.frame_rate > 0)
    step = static_cast<std::int64_t>(std::ceil(kTicksPerSecond / *track.frame_rate));
  // The longer of the nominal frame time and the sample's own duration wins, which puts the end of
  // the data as late as either allows. At 30 frames a second the nominal step rounds up to 333334
  // ticks.
  if (auto own = reader.current->sample->GetSampleDuration(); own && *own > 0) step = std::max(step, *own);
  const std::int64_t last = reader.current->time;
  if (step <= 0 || last > std::numeric_limits<std::int64_t>::max() - step) return std::nullopt;
  return ffmpeg::truncated_stream_failure(reader.track.path, static_cast<std::uint64_t>(last + step),
                                          static_cast<std::uint64_t>(step), static_cast<std::uint64_t>(t),
                                          static_cast<std::uint64_t>(track.start + track.duration));
}

// Leaves in current the last sample at or before t and in next the one after it. With samples at
// 0, 400000 and 800000 and t = 500000, current is 400000 and 800000 waits in next. If the first
// sample after a seek is already later than t, it stays current and is shown.
Frame attempt(PreviewReader& reader, std::int64_t t, ForwardWindow window, PreviewInterrupt interrupt) {
  // A cancelled request must be acknowledged by the reader before a seek or a new request, or its
  // late sample could be taken for the new one.
  if (auto ready = reader.slot->await_cancellation(interrupt); !ready) return std::unexpected(std::move(ready.error()));
  if (t < 0) return std::unexpected(MediaError::invalid_decoded_media("time overflow"));
  // Distance is measured from the last requested time, not from the current sample's time. An
  // earlier t, or no remembered request, leads to a seek.
  const bool forward = reader.requested && t >= *reader.requested && (!window || t - *reader.requested <= *window);
  if (!forward) {
    if (auto hr = reader.source_reader->SetCurrentPosition(mf::GUID_NULL, t); com::failed(hr)) {
      return std::unexpected(native_decode_error(hr));
    }
    if (reader.seeks != std::numeric_limits<std::uint64_t>::max()) ++reader.seeks;
    // Samples, converted frame and end mark belong to the old position. A kept end mark would stop
    // the loop below from reading ahead.
    reader.current.reset();
    reader.next.reset();
    reader.output.reset();
    reader.end_of_stream = false;
  }
  // Set before samples are read, so a read that fails part-way can be repeated for the same t and
  // goes on from the samples already reached.
  reader.requested = t;
  if (!reader.current) {
    auto first = request_preview_sample(reader, interrupt);
    if (!first) return std::unexpected(std::move(first.error()));
    if (first->sample != nullptr) reader.current = std::move(*first);
  }
  for (std::uint32_t steps = 0;;) {
    if (interrupt.holds()) return std::unexpected(MediaError::interrupted());
    if (!reader.next && !reader.end_of_stream) {
      auto ahead = request_preview_sample(reader, interrupt);
      if (!ahead) return std::unexpected(std::move(ahead.error()));
      if (ahead->sample != nullptr) reader.next = std::move(*ahead);
    }
    if (!reader.next || reader.next->time > t) break;  // the look-ahead stays for the next read
    reader.current = std::move(reader.next);
    reader.next.reset();
    if (++steps == kPreviewStepBudget) {
      return std::unexpected(MediaError::invalid_decoded_media("video preroll exceeded budget"));
    }
  }
  if (auto cut = data_ends_before(reader, t))
    return std::unexpected(MediaError::invalid_decoded_media(std::move(*cut)));
  auto frame = read_preview_sample(reader);
  if (!frame) return frame;
  if (!reader.output) return std::unexpected(MediaError::invalid_decoded_media("no decoded video frame"));
  return std::cref(*reader.output);
}

// A P010 reader retries on a native error, other readers on the one interlaced-video text, which
// is compared literally. A reader already in software mode never qualifies, which limits read_at
// to one retry.
bool retries_in_software(const PreviewReader& reader, const MediaError& error) {
  if (reader.software_mode) return false;
  if (reader.p010_output) return error.kind() == MediaError::Kind::Native;
  return error.kind() == MediaError::Kind::UnsupportedVideoConfiguration &&
         error.text() == "preview.interlacedGpuVideo";
}

Frame read_at(PreviewReader& reader, std::int64_t t, ForwardWindow window, PreviewInterrupt interrupt) {
  if (interrupt.holds()) return std::unexpected(MediaError::interrupted());
  auto first = attempt(reader, t, window, interrupt);
  if (first || !retries_in_software(reader, first.error())) return first;
  if (interrupt.holds()) return std::unexpected(MediaError::interrupted());
  // The replacement is opened before the old reader is closed, so a failed open leaves the
  // caller's reader in place. The seek count is carried across the swap.
  auto software = open_preview_reader(reader.track, reader.manager, true);
  if (!software) return std::unexpected(std::move(software.error()));
  const bool was_p010 = reader.p010_output;
  const std::uint64_t seeks = reader.seeks;
  close_preview_reader(reader);
  reader = std::move(*software);
  reader.seeks = seeks;
  if (was_p010) remember_gpu_decode_failure(reader.manager, reader.track.track);
  if (interrupt.holds()) return std::unexpected(MediaError::interrupted());
  return attempt(reader, t, window, interrupt);
}

}  // namespace

// Without forward_seek there is no window: a later time is reached by stepping, bounded by the
// step budget alone.
Frame read_preview_sample_at(PreviewReader& reader, std::int64_t time, bool forward_seek,
                             const std::atomic<bool>* interrupt) {
  return read_at(reader, time, forward_seek ? ForwardWindow(kPreviewForwardWindow) : std::nullopt,
                 PreviewInterrupt{interrupt, nullptr});
}

Frame decode_first_preview_frame(PreviewReader& reader, const std::function<bool()>& interruption_check) {
  // Positioned at 0 already: no seek.
  return read_at(reader, 0, ForwardWindow(0), PreviewInterrupt{nullptr, &interruption_check});
}

Frame decode_preview_frame_at(PreviewReader& reader, std::int64_t time) {
  return read_at(reader, time, ForwardWindow(kLookupForwardWindow), PreviewInterrupt{});
}

}  // namespace velmor::windows_media_foundation
