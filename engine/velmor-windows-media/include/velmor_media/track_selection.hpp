#pragma once
// A layer's track selection turned into a track of its media file, as the file's back-end
// assessment lists the tracks: the audio track a selection names, how every audio layer of a plan
// is decoded, a visual layer's video ordinal, and a check that every selection by track ID names
// a track. Everything runs on the caller's thread and blocks while an assessment is computed; the
// registry and the plan are never changed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_playback_contract/wire_selection.hpp>

namespace velmor::media {

using playback_contract::PlaybackPlan;
using playback_contract::RuntimeError;
using playback_contract::WireSelection;

// A media source's failure as the playback runtime reports it: an interruption is "Playback
// preroll superseded by control" (cancelled, retryable), an unsupported configuration the
// not-implemented error of its capability, a missing video track "Missing video track"
// (invalidArgument), a platform failure the Windows error's runtime form, anything else the
// error's display text (failed, retryable).
[[nodiscard]] RuntimeError source_error_to_runtime_error(const MediaError& error);

// A "file:" URI as the local path it names, any other text as the path itself.
[[nodiscard]] std::expected<std::filesystem::path, RuntimeError> local_media_path(std::string_view uri);

// The audio track the selection names, in `tracks`.
[[nodiscard]] std::expected<std::reference_wrapper<const NativeTrack>, RuntimeError> select_audio_track(
    const std::vector<NativeTrack>& tracks, const WireSelection& selection);

struct ResolvedAudioTrack {
  std::filesystem::path path;
  std::string codec;
  std::uint32_t track_id = 0;
  bool use_ffmpeg = false;
  friend bool operator==(const ResolvedAudioTrack&, const ResolvedAudioTrack&) = default;
};

// Media identifier and selection; index 0 is keyed as the default selection.
struct ResolvedAudioKey {
  std::string media_id;
  WireSelection selection;
  friend auto operator<=>(const ResolvedAudioKey&, const ResolvedAudioKey&) = default;
};
[[nodiscard]] ResolvedAudioKey resolved_audio_key(std::string media_id, const WireSelection& selection);

using ResolvedAudioMap = std::map<ResolvedAudioKey, ResolvedAudioTrack>;

[[nodiscard]] std::expected<ResolvedAudioMap, RuntimeError> resolve_audio_track_selection(
    const PlaybackPlan& plan, const AssessmentRegistryRef& registry, const InterruptionCheck& check);

// The position of the selected track among the file's video tracks; only an "id" selection looks
// at the file.
[[nodiscard]] std::expected<std::uint16_t, RuntimeError> resolve_video_track_selection(
    const std::filesystem::path& path, const WireSelection& selection, const AssessmentRegistryRef& registry,
    const InterruptionCheck& check);

// Every "id" selection of the plan names an existing track of its layer's kind; each file is
// assessed once per call.
[[nodiscard]] std::expected<void, RuntimeError> resolve_media_tracks(const PlaybackPlan& plan,
                                                                     const AssessmentRegistryRef& registry,
                                                                     const InterruptionCheck& check);

}  // namespace velmor::media
