// Native tracks matched to FFmpeg's streams: by identity when both probes agree stream for stream,
// else by a signature that exactly one stream and exactly one track carry.

#include <velmor_media/track_mapping.hpp>

#include <limits>

#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::media {
namespace {

namespace wmf = windows_media_foundation;
using ffmpeg::ProbedStream;
using ffmpeg::ProbedStreamKind;

// Translates the track IDs of an assessed file into FFmpeg's numbering: video to an ordinal among
// the video streams, audio to a stream index. Both routes find the track by kind and ID, answer at
// once when its software flag is set, and otherwise compare against an FFmpeg probe stored in the
// assessment. The lookup hands back a pointer into the assessment's own track list, so that list
// must outlive it, and the ordinal count relies on this to recognise the track by its address.
const NativeTrack* first_track(const AssessedMedia& assessed, TrackKind kind, std::uint32_t id) {
  for (const NativeTrack& t : assessed.summary.tracks)
    if (t.kind == kind && t.stream_index == id) return &t;
  return nullptr;
}

bool same_signature(const NativeTrack& track, const ProbedStream& stream) {
  return wmf::codec_names_match(track.codec, stream.codec_name) && stream.sample_rate == track.sample_rate &&
         stream.channels == track.channels;
}

// Both present and equal.
bool exact_signature(const NativeTrack& track, const ProbedStream& stream) {
  return track.sample_rate && track.channels && same_signature(track, stream);
}

bool look_alike(const NativeTrack& requested, const NativeTrack& other) {
  return wmf::codec_names_match(other.codec, requested.codec) && other.sample_rate == requested.sample_rate &&
         other.channels == requested.channels;
}

}  // namespace

std::expected<std::shared_ptr<const ffmpeg::FfmpegProbe>, MediaError> assessment_ffmpeg_probe(
    const AssessedMedia& assessed) {
  // The guard stays in scope across the probe, so a caller that arrives meanwhile waits and then
  // finds the stored result. A failed probe stores nothing, and the next call tries again.
  auto guard = assessed.ffmpeg_probe.lock().lock();
  if (!guard) return std::unexpected(MediaError::invalid_decoded_media("Backend assessment unavailable"));
  if (**guard != nullptr) return **guard;
  auto probe = ffmpeg::probe_media_file(assessed.summary.source);
  if (!probe) return std::unexpected(MediaError::software(std::move(probe.error())));
  **guard = std::make_shared<const ffmpeg::FfmpegProbe>(std::move(*probe));
  return **guard;
}

std::expected<std::uint16_t, MediaError> resolve_ffmpeg_video_ordinal(const AssessedMedia& assessed,
                                                                      std::uint32_t track_id) {
  const NativeTrack* track = first_track(assessed, TrackKind::Video, track_id);
  if (track == nullptr) return std::unexpected(MediaError::missing_video_track(track_id));
  if (track->software) {
    // The ordinal is the number of video tracks ahead of this one: with one audio and then two
    // video tracks, the last gets 1.
    std::uint64_t before = 0;
    for (const NativeTrack& t : assessed.summary.tracks) {
      if (&t == track) break;
      if (t.kind == TrackKind::Video) ++before;
    }
    if (before > std::numeric_limits<std::uint16_t>::max())
      return std::unexpected(MediaError::invalid_decoded_media("Video ordinal exceeds supported range"));
    return static_cast<std::uint16_t>(before);
  }
  auto probe = assessment_ffmpeg_probe(assessed);
  if (!probe) return std::unexpected(std::move(probe.error()));
  return wmf::map_native_video_tracks(assessed.summary.tracks, **probe, track_id);
}

std::expected<std::uint32_t, MediaError> map_native_tracks(const AssessedMedia& assessed, std::uint32_t track_id) {
  const NativeTrack* track = first_track(assessed, TrackKind::Audio, track_id);
  if (track == nullptr) return std::unexpected(MediaError::missing_audio_track(track_id));
  if (track->software) return track_id;
  auto probe = assessment_ffmpeg_probe(assessed);
  if (!probe) return std::unexpected(std::move(probe.error()));
  std::vector<const NativeTrack*> native;
  for (const NativeTrack& t : assessed.summary.tracks)
    if (t.kind == TrackKind::Audio) native.push_back(&t);
  std::vector<const ProbedStream*> streams;
  for (const ProbedStream& s : (*probe)->streams)
    if (s.kind == ProbedStreamKind::audio) streams.push_back(&s);

  // Identity needs equal counts and, for every native track, a stream with the same index and
  // signature. One mismatch drops it for the whole file, even if the requested track itself would
  // match.
  bool identity = native.size() == streams.size();
  for (const NativeTrack* n : native) {
    if (!identity) break;
    bool found = false;
    for (const ProbedStream* s : streams) found = found || (s->index == n->stream_index && same_signature(*n, *s));
    identity = found;
  }
  if (identity) return track_id;

  // Say native track 1 is stereo and track 2 has six channels, while FFmpeg lists the stereo
  // stream as 0 and the other as 1. Identity fails on the channel counts, but track 1 has one
  // matching stream and no twin, so the answer is 0.
  const ProbedStream* candidate = nullptr;
  std::size_t candidates = 0;
  for (const ProbedStream* s : streams) {
    if (!exact_signature(*track, *s)) continue;
    candidate = s;
    ++candidates;
  }
  std::size_t look_alikes = 0;
  // The requested track is in this list too, so a count of one means that no other native track
  // could claim the same stream.
  for (const NativeTrack* n : native) look_alikes += look_alike(*track, *n) ? 1 : 0;
  if (candidates == 1 && look_alikes == 1) return candidate->index;
  return std::unexpected(MediaError::invalid_decoded_media("Ambiguous native/FFmpeg audio track mapping"));
}

}  // namespace velmor::media
