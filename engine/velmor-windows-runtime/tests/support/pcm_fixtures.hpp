#pragma once
// PCM sources over ffmpeg-made media for the audio tests, and the ffmpeg command's own decode of
// the same files as the reference.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_runtime/pcm_source.hpp>

namespace velmor::runtime::testing {

// A read that is never given up.
inline constexpr NeverCancel kNever;

// 48 kHz stereo test tones made once per build folder: AAC in MP4, MP3, FLAC and WAV.
enum class Tone { aac, mp3, flac, wav, wav_40s, ac3 };
[[nodiscard]] const std::filesystem::path& tone(Tone which);

struct AssessmentOptions {
  bool use_ffmpeg = false;
  std::optional<std::string> native_note;        // a NativeFailed reason's text for the track
  std::optional<std::string> file_native_error;  // the whole file's native failure
};
[[nodiscard]] std::shared_ptr<const media::AssessedMedia> assessment_of(const std::filesystem::path& path,
                                                                        AssessmentOptions options = {},
                                                                        std::int32_t track_id = 0);

[[nodiscard]] windows_media_foundation::NativeTrack audio_track(std::int64_t start = 0, bool is_protected = false,
                                                                std::uint32_t stream = 0);

[[nodiscard]] std::shared_ptr<PcmSource> source_of(const std::filesystem::path& path, std::uint64_t key = 0,
                                                   AssessmentOptions options = {},
                                                   windows_media_foundation::NativeTrack track = audio_track());

// `ffmpeg -i file -f f32le -ac 2 -ar 48000`, whole.
[[nodiscard]] const std::vector<float>& reference_pcm(const std::filesystem::path& file);

// The largest difference between `window` and the reference frames starting at `first`
// (reference frames past its end count as 0).
[[nodiscard]] double max_difference(std::span<const float> window, const std::vector<float>& reference,
                                    std::int64_t first);

}  // namespace velmor::runtime::testing
