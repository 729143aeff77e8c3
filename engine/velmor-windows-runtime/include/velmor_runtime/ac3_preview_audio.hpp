#pragma once
// The preview audio of a one-layer plan whose track FFmpeg must decode (AC-3): the first 30 s of
// the layer's source range are decoded at once into a window WAV, so playback can start, and the
// thread "velmor-ac3-preparation" decodes the whole range into a complete WAV meanwhile.
//
// An `Ac3Preparation` owns its two temporary files and its thread. Dropping it sets the cancel
// flag, joins the thread and removes both files. The thread shares only the completion state and
// the cancel flag; the decoder and the seek cache each have a lock of their own, for the reader
// that plays the preparation.
//
// The player of a preparation (its `SoftwareAudioSource`) plays the first 30 s, then the complete
// file once the thread has finished without failure, else 30 s seek ranges decoded on demand with
// the kept decoder into "velmor-audio-seek-XXXXXX.wav" files, the three most recently used kept
// (the file of a range that leaves the cache is deleted on the releaser's thread).
// The four operations below run on one thread (the canvas worker); lock order: the seek cache,
// then the reader (decoder). `loaded_end` has its own lock and is never nested.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_playback_contract/poisoning_lock.hpp>
#include <velmor_runtime/pcm_source.hpp>
#include <velmor_runtime/prepared_wav.hpp>
#include <velmor_runtime/sampling_time.hpp>
#include <velmor_windows_ffmpeg/audio_decoder.hpp>

namespace velmor::runtime {

inline constexpr std::int64_t kAc3WindowTicks = 300'000'000;         // 30 s
inline constexpr std::int64_t kSoftwareAudioLeadTicks = 20'000'000;  // 2 s looked at past a position
inline constexpr std::int64_t kSeekRangeTicks = 300'000'000;         // 30 s
inline constexpr std::size_t kSeekCacheSize = 3;

// One decoded seek range; its file goes with the entry.
struct SeekCacheEntry {
  std::int64_t start = 0;  // plan time of the file's first frame
  std::int64_t end = 0;    // start + 30 s, saturating
  std::shared_ptr<const TemporaryFile> file;
};

struct Ac3Preparation {
  Ac3Preparation() = default;
  Ac3Preparation(const Ac3Preparation&) = delete;
  Ac3Preparation& operator=(const Ac3Preparation&) = delete;
  ~Ac3Preparation();

  std::filesystem::path media_path;
  std::int64_t start = 0;  // 100 ns, source time
  std::int64_t end = 0;
  std::uint32_t stream_index = 0;                      // FFmpeg's
  float volume = 1.0F;                                 // 0..1
  std::shared_ptr<const TemporaryFile> window_file;    // "velmor-audio-XXXXXX.wav", the first 30 s
  std::shared_ptr<const TemporaryFile> complete_file;  // "velmor-audio-complete-XXXXXX.wav"
  std::shared_ptr<Ac3Completion> completion;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::uint64_t window_frame_count = 0;  // 48 kHz frames in the window file
  std::int64_t window_end = 0;           // 100 ns
  // The plan time up to which the file loaded in the player holds audio.
  playback_contract::PoisoningLock<std::int64_t> loaded_end;
  // The decoder that wrote the window; the reader decodes seek ranges with it.
  playback_contract::PoisoningLock<std::optional<ffmpeg::AudioDecoder>> decoder;
  // Deletes the files of ranges that left the cache, off the reader's thread.
  TemporaryFileReleaser releaser;
  // The most recently used first, at most kSeekCacheSize.
  playback_contract::PoisoningLock<std::deque<SeekCacheEntry>> seek_cache;
  std::thread thread;
};
// The player's name for a preparation.
using SoftwareAudioSource = Ac3Preparation;

// A file to load and the plan time its time zero stands for.
struct ChosenAudioFile {
  std::filesystem::path path;
  std::int64_t base = 0;
  friend bool operator==(const ChosenAudioFile&, const ChosenAudioFile&) = default;
};

// A plan time as 100-ns ticks: numerator ÷ denominator × 10^7 in double precision, rounded half
// away from zero; NaN gives 0 and values out of range saturate.
[[nodiscard]] std::int64_t ac3_time_ticks(const playback_contract::Time& time) noexcept;

// Fails with "Missing audio layer", the layer check's failure, "Missing audio media", the URL
// parser's text (failed) or "Invalid audio URI", "Audio preparation cancelled" when `check`
// answers true before, while or after the work, the assessment's or the decoder's text, "Selected
// audio track does not exist", the time arithmetic's text, a temporary file's or the thread's
// system text, or the window's decoding failure. Every failure leaves no temporary file.
[[nodiscard]] Sampled<std::unique_ptr<Ac3Preparation>> prepare_ac3_preview_audio(
    const playback_contract::PlaybackPlan& plan, const media::AssessmentRegistryRef& registry,
    const media::InterruptionCheck& check);

// Positions are plan time in 100 ns. Whether the loaded file ends before 2 s past `position`
// (within the layer). Fails with "Software audio loaded range lock failed".
[[nodiscard]] Sampled<bool> software_audio_uncovered(const SoftwareAudioSource& source, std::int64_t position);

// Makes sure the 2 s past `position` are decoded: in the first part, the finished complete file,
// a cached seek range (moved to the front), or a new 30 s seek range starting at `position`.
// Fails with the locks' texts, the seek file's I/O text or the decode's own error; a failed range
// leaves the cache as it was.
[[nodiscard]] Sampled<void> ensure_software_audio(SoftwareAudioSource& source, std::int64_t position);

// The file that holds the 2 s past `position`, or none.
[[nodiscard]] Sampled<std::optional<ChosenAudioFile>> choose_software_audio_file(const SoftwareAudioSource& source,
                                                                                 std::int64_t position);

// Records how far the file just loaded reaches; a seek range no longer cached fails with
// "Software audio source expired before loading".
[[nodiscard]] Sampled<void> record_software_audio_load(SoftwareAudioSource& source,
                                                       const std::filesystem::path& loaded);

}  // namespace velmor::runtime
