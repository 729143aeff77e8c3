#pragma once
// A track's audio as 48 kHz interleaved stereo float PCM: the `PcmSource` that binds one audio
// track to its back-end assessment, four-second `PcmWindow`s at multiples of 192,000 frames, and
// the small `PcmWindowCache` of one job that keeps the 8 most recently used of them.
//
// Invariants and costs:
// - A window is a shared, immutable block of exactly 192,000 frames (1,536,000 bytes); frames the
//   decode did not cover are 0. A window stays valid after eviction for whoever holds it.
// - A cache lookup is a linear scan of at most 8 entries (least recently used first) and a
//   reference-count increment; only a miss decodes, exactly one window.
// - Lock order: the cache's lock, then the source's decoder lock; both held across the decode, so
//   one cache decodes one window at a time and two caches never decode one source at once. Both
//   are poisoning locks: a holder that ends by an exception breaks them for good.
// - A source's backend moves from Media Foundation to FFmpeg once, never back.
// - The cancel condition is read, never written: before the lookup, inside the decode (per sample
//   or decoded run), after a failure and before a decode's success is returned.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/poisoning_lock.hpp>
#include <velmor_windows_ffmpeg/audio_interval.hpp>
#include <velmor_windows_media_foundation/native_pcm.hpp>
#include <velmor_windows_media_foundation/native_track.hpp>

namespace velmor::runtime {

using playback_contract::RuntimeError;
template <class T>
using AudioResult = std::expected<T, RuntimeError>;

inline constexpr std::int64_t kPcmWindowFrames = 192'000;
inline constexpr std::size_t kPcmWindowCacheCapacity = 8;

// What a read tests to give up. Each kind is a small callable; reads take it as one template
// parameter and test it through `CancelTest` without further instantiation.
struct NeverCancel {
  [[nodiscard]] bool operator()() const noexcept { return false; }
};
struct CancelFlag {
  const std::atomic<bool>* flag = nullptr;
  [[nodiscard]] bool operator()() const noexcept { return flag->load(std::memory_order_relaxed); }
};
// The flag, or the job's generation moved on from the one it started with.
struct CancelFlagOrGeneration {
  const std::atomic<bool>* flag = nullptr;
  const std::atomic<std::uint64_t>* generation = nullptr;
  std::uint64_t started = 0;
  [[nodiscard]] bool operator()() const noexcept {
    return flag->load(std::memory_order_relaxed) || generation->load(std::memory_order_relaxed) != started;
  }
};
struct CancelCallback {
  std::function<bool()> stop;
  [[nodiscard]] bool operator()() const { return stop(); }
};

template <class C>
concept CancelCondition = requires(const C& c) {
  { c() } -> std::convertible_to<bool>;
};

// A borrowed cancel condition of any kind.
class CancelTest {
 public:
  template <CancelCondition C>
  explicit CancelTest(const C& condition) noexcept
      : condition_(&condition), test_([](const void* c) { return static_cast<bool>((*static_cast<const C*>(c))()); }) {}
  [[nodiscard]] bool operator()() const { return test_(condition_); }

 private:
  const void* condition_;
  bool (*test_)(const void*);
};

struct PcmBlock {
  std::shared_ptr<const std::vector<float>> samples;  // interleaved left, right
  std::int64_t start = 0;                             // frame of the first frame

  [[nodiscard]] std::span<const float> frames() const noexcept { return *samples; }
};

enum class DecodeBackend : std::uint8_t { MediaFoundation, FFmpeg };

// What a source's decoder lock guards: the backend, and the reader of the last window (Media
// Foundation's or FFmpeg's) while the window after it may read on from where it stopped.
struct PcmDecoderState {
  DecodeBackend backend = DecodeBackend::MediaFoundation;
  windows_media_foundation::NativePcmStream reading;
  std::int64_t resume_frame = -1;  // the end of the last window; -1: no reader kept
  // The frames the last decode delivered from `resume_frame` on: buffer times are whole ticks, so
  // a cut between windows can fall a frame late.
  std::vector<float> carry;
  // The FFmpeg decoder that stopped at the last window's end, and where (`ffmpeg_point.reached`).
  std::optional<ffmpeg::AudioDecoder> ffmpeg;
  ffmpeg::AudioReadOnPoint ffmpeg_point;
};

struct PcmSource {
  windows_media_foundation::NativeTrack track;
  std::shared_ptr<const media::AssessedMedia> assessment;
  std::uint64_t key = 0;  // unique among the sources of one cache
  playback_contract::PoisoningLock<PcmDecoderState> decoder;

  PcmSource(windows_media_foundation::NativeTrack t, std::shared_ptr<const media::AssessedMedia> a, std::uint64_t k,
            DecodeBackend backend)
      : track(std::move(t)),
        assessment(std::move(a)),
        key(k),
        decoder(PcmDecoderState{.backend = backend,
                                .reading = {},
                                .resume_frame = -1,
                                .carry = {},
                                .ffmpeg = std::nullopt,
                                .ffmpeg_point = {}}) {}
};

// The backend the assessment chose for the track (by its stream index); an unknown track or a
// track the assessment refused fails through `audio_preparation_error`.
[[nodiscard]] AudioResult<std::shared_ptr<PcmSource>> open_pcm_source(
    std::uint64_t key, std::shared_ptr<const media::AssessedMedia> assessment,
    windows_media_foundation::NativeTrack track);

class PcmWindowCache {
 public:
  struct Entry {
    std::shared_ptr<const std::vector<float>> samples;
    std::int64_t start = 0;
    std::uint64_t source_key = 0;
  };
  using Entries = std::deque<Entry>;  // least recently used first

  [[nodiscard]] const playback_contract::PoisoningLock<Entries>& entries() const noexcept { return entries_; }

 private:
  playback_contract::PoisoningLock<Entries> entries_;
};

struct DecodedPcm {
  std::int64_t start = 0;      // ticks of the first frame
  std::vector<float> samples;  // interleaved stereo at 48 kHz
};

// The sink of a decode: nothing is appended and false answered once the cancel condition holds.
struct PcmSampleSink {
  std::vector<float>& samples;
  CancelTest cancel;
};
[[nodiscard]] bool append_pcm_samples(PcmSampleSink& sink, std::span<const float> samples);

// "MF: <note>; FFmpeg: <text>" with the assessment's Media Foundation note for the track (or its
// whole-file failure), else the FFmpeg text alone.
[[nodiscard]] std::string join_decoder_errors(const media::AssessedMedia& assessment, std::int32_t track_id,
                                              std::string_view ffmpeg_text);

// Frames [first, end) of the source, Media Foundation first (one second of pre-roll) unless the
// backend is FFmpeg; a fallback failure of an unprotected track switches `backend` to FFmpeg for
// good and decodes again. The caller holds the source's decoder lock (`backend` is its value).
[[nodiscard]] AudioResult<DecodedPcm> decode_pcm_interval(const PcmSource& source, DecodeBackend& backend,
                                                          std::int64_t first_frame, std::int64_t end_frame,
                                                          CancelTest cancel);

// `decode_pcm_interval` of the window [first, end) that reads on with the last window's reader
// when `first` is where that window ended, and keeps the reader of a Media Foundation decode for
// the window after it: the frames are the same, without a new reader and its pre-roll for every
// window of a sequential read. A read-on that fails, or whose first frame is not `first`, is
// dropped and the window decoded afresh. The caller holds the source's decoder lock.
[[nodiscard]] AudioResult<DecodedPcm> decode_pcm_window(const PcmSource& source, PcmDecoderState& state,
                                                        std::int64_t first_frame, std::int64_t end_frame,
                                                        CancelTest cancel);

namespace detail {
[[nodiscard]] AudioResult<PcmBlock> read_pcm_window(PcmSource& source, std::int64_t frame, PcmWindowCache& cache,
                                                    CancelTest cancel);
[[nodiscard]] AudioResult<std::vector<float>> read_pcm_frames(PcmSource& source, PcmWindowCache& cache,
                                                              std::int64_t first, std::uint64_t count,
                                                              CancelTest cancel);
}  // namespace detail

// The window holding `frame` (a negative frame reads the window at 0), from the cache or decoded.
template <CancelCondition C>
[[nodiscard]] AudioResult<PcmBlock> read_pcm_window(PcmSource& source, std::int64_t frame, PcmWindowCache& cache,
                                                    const C& cancel) {
  return detail::read_pcm_window(source, frame, cache, CancelTest(cancel));
}

// Frames [first, first + count) as count × 2 floats; frames before 0 are silent.
[[nodiscard]] inline AudioResult<std::vector<float>> read_pcm_frames(PcmSource& source, PcmWindowCache& cache,
                                                                     std::int64_t first, std::uint64_t count,
                                                                     const CancelCallback& cancel) {
  return detail::read_pcm_frames(source, cache, first, count, CancelTest(cancel));
}

}  // namespace velmor::runtime
