#pragma once
// The native track table: the native probe joined with FFmpeg's, so that both readers agree on
// which track is which, and the small decisions taken on its tracks and on the readers' errors.
//
// `build_native_track_table` runs on the caller's thread (the native probe sets the thread up for
// COM for its own length). The decisions are pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <velmor_windows_ffmpeg/probe.hpp>
#include <velmor_windows_media_foundation/native_track.hpp>

namespace velmor::windows_media_foundation {

using playback_contract::MediaError;
using SoftwareProbe = ffmpeg::FfmpegProbe;
using SoftwareStream = ffmpeg::ProbedStream;
using SoftwareProbeResult = std::expected<SoftwareProbe, std::string>;

[[nodiscard]] std::expected<NativeTrackTable, MediaError> build_native_track_table(const std::filesystem::path& path);

// The join itself, for a native probe's answer and an FFmpeg probe that is run only when the join
// needs it (at most once). `build_native_track_table` is this with the two real probes.
[[nodiscard]] std::expected<NativeTrackTable, MediaError> join_track_tables(
    const std::filesystem::path& path, std::expected<NativeProbe, MediaError> native,
    const std::function<SoftwareProbeResult()>& probe_software);

// The probe of `build_native_track_table` without the software reason.
[[nodiscard]] std::expected<NativeProbe, MediaError> probe_native_media(const std::filesystem::path& path);

// One track per FFmpeg stream, each decoded by FFmpeg.
[[nodiscard]] NativeProbe software_track_table(const std::filesystem::path& path, const SoftwareProbe& probe);

// The position among FFmpeg's video streams (FFmpeg order) of the stream that carries the native
// video track with `stream_index`.
[[nodiscard]] std::expected<std::uint16_t, MediaError> map_native_video_tracks(const std::vector<NativeTrack>& tracks,
                                                                               const SoftwareProbe& probe,
                                                                               std::uint32_t stream_index);

// Whether a native codec name and an FFmpeg codec name denote one codec.
[[nodiscard]] bool codec_names_match(std::string_view native, std::string_view ffmpeg_name);

// True: FFmpeg decodes the video track; false: Media Foundation does.
[[nodiscard]] std::expected<bool, MediaError> choose_video_decode_path(const NativeTrack& track);
[[nodiscard]] bool requires_ffmpeg_audio(const NativeTrack& track);
// Whether a Media Foundation reader's failure lets the caller retry with FFmpeg.
[[nodiscard]] bool is_native_fallback_error(const MediaError& error);
// A Decode failure with the platform's time-out code and `message` as its attached description.
[[nodiscard]] MediaError media_foundation_timeout_error(std::string_view message);

[[nodiscard]] std::expected<FileIdentity, MediaError> read_file_identity(const std::filesystem::path& path);

}  // namespace velmor::windows_media_foundation
