/*
 * Prepares the sound of a plan's first audio layer for preview playback. The layer's media is
 * found, assessed and mapped to a native stream, then an opening window of at most
 * `kAc3WindowTicks` is written to a temporary WAV before the call returns, while a background
 * thread takes on the whole range in a second file. Thread and owner share a completion state and
 * a cancel flag, and destroying the preparation raises that flag and joins the thread. The decoder
 * opened for the window stays with the preparation for later seeks.
 */
#include <velmor_runtime/ac3_preview_audio.hpp>

#include <cmath>
#include <limits>
#include <pthread.h>
#include <system_error>

#include <velmor_base/checked.hpp>
#include <velmor_media/track_mapping.hpp>
#include <velmor_media/track_selection.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/file_url.hpp>
#include <velmor_runtime/audio_automation.hpp>
#include <velmor_runtime/audio_errors.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::kEngineSampleRate;
using playback_contract::kTicksPerSecond;
using playback_contract::MediaReference;

// The first entry wins when ids repeat, and an id that is not in the plan gives null. The pointer
// reaches into `plan`, so it holds only while the plan's media list lives unchanged.
const MediaReference* find_media(const playback_contract::PlaybackPlan& plan, const std::string& id) {
  for (const auto& media : plan.media) {
    if (media.id == id) return &media;
  }
  return nullptr;
}

// A "file:" URL names a local file or is refused; other text is a path, which must be absolute
// so that nothing is read relative to the engine's working folder.
Sampled<std::filesystem::path> audio_path(const std::string& uri) {
  if (!uri.starts_with("file:")) {
    // An empty string has no leading slash either, so it is refused here along with relative
    // paths.
    if (!uri.starts_with("/")) return std::unexpected(invalid_audio_uri_error());
    return std::filesystem::path(uri);
  }
  auto path = playback_contract::resolve_uri_path(uri);
  if (!path) {
    // The resolver's invalidArgument becomes the shared invalid-URI error; its other failures keep
    // their own message under the general failed code.
    if (path.error().code == ErrorCode::invalidArgument) return std::unexpected(invalid_audio_uri_error());
    return std::unexpected(failed_runtime_error(path.error().message));
  }
  return std::filesystem::path(std::move(*path));
}

// Whole frames between two tick positions, rounded down so that a partly covered last frame is not
// promised: a length worth 2.7 frames gives 2.
std::uint64_t window_frames(std::int64_t start, std::int64_t window_end) noexcept {
  // The difference of two 64-bit ticks, and its product with the sample rate, can pass 64 bits,
  // hence the 128-bit steps.
  const __int128 length = static_cast<__int128>(window_end) - start;
  if (length <= 0) return 0;
  const auto frames = static_cast<unsigned __int128>(length) * kEngineSampleRate / kTicksPerSecond;
  return frames > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(frames);
}

}  // namespace

// The flag goes up before the join so that the wait need not last for the whole decode. The join
// must happen here: destroying a joinable std::thread ends the process, and the files the thread
// writes are members released after this body. The flag is null when preparation stopped before
// creating it.
Ac3Preparation::~Ac3Preparation() {
  if (cancel_flag) cancel_flag->store(true, std::memory_order_release);
  if (thread.joinable()) thread.join();
}

// Rounds to the nearest tick, halves away from zero. A zero denominator does not trap in floating
// point: 5/0 becomes infinity and gives the maximum, while 0/0 is NaN and gives 0.
std::int64_t ac3_time_ticks(const playback_contract::Time& time) noexcept {
  const double ticks =
      std::round(static_cast<double>(time.numerator) / static_cast<double>(time.denominator) * kTicksPerSecond);
  if (std::isnan(ticks)) return 0;
  // Casting a double outside the int64 range is undefined, so both ends saturate first. The bound
  // is 2^63 itself, because 2^63 - 1 has no exact double.
  if (ticks >= 9'223'372'036'854'775'807.0) return std::numeric_limits<std::int64_t>::max();
  if (ticks <= -9'223'372'036'854'775'808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ticks);
}

Sampled<std::unique_ptr<Ac3Preparation>> prepare_ac3_preview_audio(const playback_contract::PlaybackPlan& plan,
                                                                   const media::AssessmentRegistryRef& registry,
                                                                   const media::InterruptionCheck& check) {
  if (plan.audio_layers.empty())
    return std::unexpected(RuntimeError{"Missing audio layer", std::nullopt, false, ErrorCode::invalidArgument});
  // Further layers of the plan are not looked at.
  const auto& layer = plan.audio_layers.front();
  if (auto valid = validate_audio_automation(layer); !valid) return std::unexpected(std::move(valid.error()));
  const MediaReference* media = find_media(plan, layer.media_id);
  if (media == nullptr) return std::unexpected(missing_audio_media_error());
  auto path = audio_path(media->uri);
  if (!path) return std::unexpected(std::move(path.error()));
  if (check && check()) return std::unexpected(audio_preparation_cancelled_error());

  // The one assessment road: cached, joined or new, waited for in 10 ms steps asking `check`.
  auto assessed = media::request_backend_assessment(registry, *path, check);
  if (!assessed) return std::unexpected(audio_preparation_error(std::move(assessed.error())));
  auto track = media::select_audio_track((*assessed)->summary.tracks, layer.track_selection);
  if (!track) return std::unexpected(std::move(track.error()));
  // Selection works on the assessed tracks; this turns the chosen track's index into the stream
  // index that the decoder and both write requests take.
  auto stream = media::map_native_tracks(**assessed, track->get().stream_index);
  if (!stream) return std::unexpected(audio_preparation_error(std::move(stream.error())));

  // The end is added up in contract time and rounded once, instead of summing two values already
  // rounded to ticks.
  auto end_time = playback_contract::time_range_end(layer.source_range);
  if (!end_time) return std::unexpected(failed_error_from_contract_error(end_time.error()));
  auto preparation = std::make_unique<Ac3Preparation>();
  preparation->media_path = *path;
  preparation->start = ac3_time_ticks(layer.source_range.start);
  preparation->end = ac3_time_ticks(*end_time);
  preparation->stream_index = *stream;
  // A range shorter than the window is covered by the window entirely. With an end before the
  // start this picks the end, which the `empty` test below relies on.
  preparation->window_end = std::min(checked::saturating_add(preparation->start, kAc3WindowTicks), preparation->end);
  preparation->volume = static_cast<float>(std::clamp(layer.volume, 0.0, 1.0));

  auto window = create_prepared_wav("velmor-audio-");
  if (!window) return std::unexpected(std::move(window.error()));
  preparation->window_file = std::move(*window);
  auto decoder = ffmpeg::open_audio_decoder(*path, true, *stream);
  if (!decoder) return std::unexpected(failed_runtime_error(decoder.error()));
  // The window has a completion state and cancel flag of its own, so writing it cannot mark the
  // complete file as done.
  const PreparedWavRequest window_request{.source_path = *path,
                                          .destination_path = preparation->window_file->path(),
                                          .ac3_state = std::make_shared<Ac3Completion>(),
                                          .cancel_flag = std::make_shared<std::atomic<bool>>(false),
                                          .start = preparation->start,
                                          .end = preparation->window_end,
                                          .stream_index = *stream,
                                          .gain = preparation->volume};
  // A range that ends at or before its start has nothing to decode: its files keep the empty header.
  const bool empty = preparation->window_end <= preparation->start;
  // Written on the calling thread, so the window is ready when the function returns. The decoder
  // is only lent here and moves into the preparation afterwards.
  if (!empty) {
    if (auto written = write_prepared_wav(window_request, &*decoder); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  **preparation->decoder.lock() = std::move(*decoder);

  auto complete = create_prepared_wav("velmor-audio-complete-");
  if (!complete) return std::unexpected(std::move(complete.error()));
  preparation->complete_file = std::move(*complete);
  // Shared with the thread's request: the thread reports its outcome through the completion, and
  // the destructor stops it through the flag. Both must exist before the thread starts.
  preparation->completion = std::make_shared<Ac3Completion>();
  preparation->cancel_flag = std::make_shared<std::atomic<bool>>(false);
  PreparedWavRequest whole{.source_path = *path,
                           .destination_path = preparation->complete_file->path(),
                           .ac3_state = preparation->completion,
                           .cancel_flag = preparation->cancel_flag,
                           .start = preparation->start,
                           .end = preparation->end,
                           .stream_index = *stream,
                           .gain = preparation->volume};
  try {
    // The lambda owns its request and never touches the preparation, so the fields set below can
    // be filled in while it runs.
    preparation->thread = std::thread([request = std::move(whole), empty]() mutable {
      (void)pthread_setname_np(pthread_self(), "velmor-ac3-prep");  // the OS keeps 15 characters
      if (!empty) return run_ac3_preparation(std::move(request));
      // An empty range still has to be marked done and announced, or a waiter on `changed` would
      // keep waiting.
      if (auto outcome = request.ac3_state->outcome.lock()) (*outcome)->done = true;
      request.ac3_state->changed.notify_all();
    });
  } catch (const std::system_error& error) {
    // The system may refuse a new thread; returning drops the preparation with both of its files.
    return std::unexpected(failed_runtime_error(error.code().message()));
  }
  preparation->window_frame_count = window_frames(preparation->start, preparation->window_end);
  if (auto loaded = preparation->loaded_end.lock())
    **loaded = checked::saturating_sub(preparation->window_end, preparation->start);
  // Dropped on cancellation: the thread is stopped and joined and both files removed.
  if (check && check()) return std::unexpected(audio_preparation_cancelled_error());
  return preparation;
}

}  // namespace velmor::runtime
