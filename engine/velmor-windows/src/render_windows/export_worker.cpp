/*
 * Carries one export from request to published file. run_export prepares the audio and an
 * offscreen renderer, creates a hidden temporary file beside the destination and passes all of it
 * to encode_and_publish. There the calling thread composes pictures and mixes audio frame by
 * frame, while an EncodeStage owns the movie writer on a second thread and takes the work from a
 * short queue. The finished file is probed, compared with the request and only then given its
 * final name. Frame positions are computed from the frame number, not summed up, and the cancel
 * flag is tested between the steps.
 */
#include <velmor_windows/export_worker.hpp>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "export_audio.hpp"
#include "render_errors.hpp"
#include <velmor_ffi/error_object.hpp>
#include <velmor_graphics/canvas.hpp>
#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/media_error.hpp>
#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_windows/export_validation.hpp>
#include <velmor_windows_media_foundation/movie_writer.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::render_windows {
namespace {

namespace wmf = windows_media_foundation;
using checked::i128;
using checked::u128;
using playback_contract::ErrorCode;
using playback_contract::ErrorDomain;
using playback_contract::kEngineSampleRate;
using playback_contract::kTicksPerSecond;
using wmf::NativeTrack;
using wmf::TrackKind;

constexpr std::uint64_t kAudioBlockFrames = 1'024;

using detail::render_error;

EngineError engine_failure_from_text(std::string text) { return render_error(ErrorCode::failed, std::move(text)); }
EngineError engine_error_from_io(std::error_code error) { return engine_failure_from_text(error.message()); }
EngineError engine_error_from_errno(int value) {
  return engine_error_from_io(std::error_code(value, std::system_category()));
}
EngineError engine_error_from_hresult(const com::WindowsError& error) {
  return engine_failure_from_text(playback_contract::windows_error_text(error));
}

// A 128-bit value that must fit the signed 64-bit range.
std::expected<std::int64_t, EngineError> narrow(i128 value) {
  if (value > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(render_error(ErrorCode::invalidArgument, "number too large to fit in target type"));
  }
  if (value < std::numeric_limits<std::int64_t>::min()) {
    return std::unexpected(render_error(ErrorCode::invalidArgument, "number too small to fit in target type"));
  }
  return static_cast<std::int64_t>(value);
}

// a × b, or none past the signed 128-bit range.
std::optional<i128> multiply(i128 a, i128 b) {
  i128 product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// The output size as the writer and the probe see it: negative is 0, past 32 bits the maximum.
std::uint32_t clamp_dimension(double value) {
  // Written as a negation so that NaN also gives 0. The bounds matter because converting an
  // out-of-range double to an integer is undefined; a size within them loses its fraction, 1080.9
  // becoming 1080.
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// min(a, b) compared exactly by cross products; denominators are positive here.
Time earlier_of(Time a, Time b) { return playback_contract::compare_times(a, b) <= 0 ? a : b; }

std::string optional_text(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Used in the mismatch message of verify_export_tracks. One H.264 track reads [("h264",
// Some(1920), Some(1080), false)], the last value being its HDR flag, and no track at all reads
// [].
std::string describe_video_tracks(const std::vector<const NativeTrack*>& tracks) {
  std::string text = "[";
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& track = *tracks[i];
    if (i != 0) text += ", ";
    text += fmt::format("(\"{}\", {}, {}, {})", track.codec, optional_text(track.display_width),
                        optional_text(track.display_height), track.hdr ? "true" : "false");
  }
  return text + "]";
}

std::vector<const NativeTrack*> tracks_of_kind(const std::vector<NativeTrack>& tracks, TrackKind kind) {
  std::vector<const NativeTrack*> found;
  for (const auto& track : tracks) {
    if (track.kind == kind) found.push_back(&track);
  }
  return found;
}

// The file's bytes and its folder's entry made durable before a name points at them.
std::expected<void, EngineError> sync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(engine_error_from_errno(errno));
  const int synced = ::fsync(fd);
  // Kept at once because close may change errno before the failure is reported.
  const int error = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(engine_error_from_errno(error));
  return {};
}

// The working values of one export.
struct ExportPlan {
  playback_contract::PlaybackPlan plan;
  playback_contract::TimeRange range;
  Time cadence;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Size and cadence asked for by the request replace those in the plan's copy, so the renderer is
// created with the output size. Without video, width and height stay 0 and the plan's own frame
// duration still paces the audio.
ExportPlan make_export_plan(const ffi::ExportRequest& request) {
  ExportPlan out{.plan = request.plan, .range = {}, .cadence = {}, .width = 0, .height = 0};
  if (request.video) {
    out.plan.render_size = request.video->size.value_or(request.plan.render_size);
    out.plan.frame_duration = request.video->frame_duration.value_or(request.plan.frame_duration);
    out.width = clamp_dimension(out.plan.render_size.width);
    out.height = clamp_dimension(out.plan.render_size.height);
  }
  out.range = request.range.value_or(playback_contract::TimeRange{Time{0, 1}, request.plan.duration});
  out.cadence = out.plan.frame_duration;
  return out;
}

// Maps the request to the writer's format. A cadence of 1001/30000 s becomes a rate of 30000/1001,
// and a missing bit rate becomes 8,000,000. Creation failures go through
// writer_error_to_engine_error, so the encoder codes it knows come out as unsupported and not as
// failed.
std::expected<wmf::MovieWriter, EngineError> open_writer(const ffi::ExportRequest& request, const ExportPlan& work,
                                                         const std::filesystem::path& path) {
  const bool audio = !request.audio_outputs.empty();
  if (!request.video) {
    auto writer = wmf::create_audio_movie_writer(path);
    if (!writer) return std::unexpected(writer_error_to_engine_error(writer.error()));
    return std::move(*writer);
  }
  wmf::MovieCodec codec{};
  switch (request.video->codec) {
    case ffi::VideoCodec::h264:
      codec = wmf::MovieCodec::h264;
      break;
    case ffi::VideoCodec::hevc:
      codec = wmf::MovieCodec::hevc;
      break;
    default:
      return std::unexpected(ffi::render_not_implemented_error("render.videoCodec"));
  }
  // Validation bounds the cadence's numerator to 32 bits; the rate is its inverse.
  const wmf::MovieVideoFormat format = wmf::with_cadence(
      wmf::MovieVideoFormat{.width = work.width,
                            .height = work.height,
                            .frame_rate_numerator = 0,
                            .frame_rate_denominator = 0,
                            .bit_rate = static_cast<std::uint32_t>(request.video->bit_rate.value_or(8'000'000)),
                            .codec = codec},
      static_cast<std::uint32_t>(work.cadence.numerator), work.cadence.denominator);
  auto writer = wmf::create_movie_writer(path, format, audio);
  if (!writer) return std::unexpected(writer_error_to_engine_error(writer.error()));
  return std::move(*writer);
}

// One frame's writes, in the order they reach the file: its picture, then its audio blocks.
struct EncodeItem {
  struct AudioBlock {
    std::uint64_t first_frame = 0;  // from the range's start
    std::vector<std::int16_t> pcm;  // interleaved stereo
  };
  runtime::FrameHandle frame;  // the composed picture, held until written; empty without video
  std::int64_t time = 0;
  std::int64_t duration = 0;
  std::vector<AudioBlock> audio;
  double progress = 0;  // once written
};

// The writer on a thread of its own: it is opened, fed and finalised there, one item at a time in
// the order pushed. The first failure stops it; later pushes are refused and the failure is kept
// for the caller. Dropping the stage without `finish` abandons the file unfinalised.
class EncodeStage {
 public:
  EncodeStage(const ffi::ExportRequest& request, const ExportPlan& work, const std::filesystem::path& temporary,
              const std::atomic<bool>& cancel, std::atomic<double>& progress, const AudioWriteObserver& observer)
      : cancel_(cancel), progress_(progress), observer_(observer) {
    // Started in the constructor's body, when the members are all initialised, since run uses them
    // at once. request and work are captured by reference and must outlive the stage; the path is
    // copied.
    thread_ = std::thread([this, &request, &work, temporary] {
      pthread_setname_np(pthread_self(), "velmor-encode");
      run(request, work, temporary);
    });
  }
  ~EncodeStage() { abandon(); }
  EncodeStage(const EncodeStage&) = delete;
  EncodeStage& operator=(const EncodeStage&) = delete;

  // Waits until the writer is open; its failure if it could not be.
  std::expected<void, EngineError> opened() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::opening; });
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  // Queues a frame's writes; false once the stage failed (see `settle`).
  bool push(EncodeItem item) {
    std::unique_lock lock(mutex_);
    // Blocks while two items are queued, which holds the renderer back to the writer's pace and
    // bounds the pictures kept alive. A stage that has stopped also ends the wait. Call it after
    // opened, because it refuses work while the state is still opening.
    changed_.wait(lock, [&] { return queue_.size() < kDepth || state_ != State::running; });
    if (state_ != State::running) return false;
    queue_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // Waits until every queued write went out or one failed, and gives that failure.
  std::expected<void, EngineError> settle() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the item just taken is still being written while busy_ is set.
    // A stopped stage ends the wait even with items left in the queue.
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || state_ != State::running; });
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  // Writes what is queued, finalises the file and ends the thread.
  std::expected<void, EngineError> finish() {
    {
      std::lock_guard lock(mutex_);
      // finishing_ does not cut the queue short; run looks at it only to leave its wait and
      // finalises once the queue is empty.
      finishing_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    // Read without the lock because the join has ended the only other thread that writes it.
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  enum class State : std::uint8_t { opening, running, stopped };
  static constexpr std::size_t kDepth = 2;

  void abandon() {
    {
      std::lock_guard lock(mutex_);
      // Unlike finishing_, this makes run leave its loop with items still queued. A write already
      // under way is finished first, so the join can wait for it.
      abandoned_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void stop(std::optional<EngineError> failure) {
    std::lock_guard lock(mutex_);
    // The first failure is kept. The new state and the wake-up release settle and push, which
    // could otherwise wait for a thread that takes no more items.
    if (failure && !failure_) failure_ = std::move(failure);
    state_ = State::stopped;
    busy_ = false;
    changed_.notify_all();
  }

  std::optional<EngineError> write(wmf::MovieWriter& writer, const EncodeItem& item) {
    auto span = playback_contract::begin_span("export.encode");
    // The wait for the graphics work happens on this thread, so the caller can already compose the
    // next picture. The texture may be read only after it succeeds.
    if (item.frame) {
      // The texture goes to the writer in place: no read-back copy and no RGB32 copy.
      if (auto complete = graphics::wait_frame_complete(*item.frame); !complete) {
        return engine_error_from_hresult(complete.error());
      }
      if (auto wrote = wmf::write_movie_video_surface(writer, item.frame->texture(), item.time, item.duration);
          !wrote) {
        return engine_error_from_hresult(wrote.error());
      }
    }
    for (const auto& block : item.audio) {
      if (auto wrote = wmf::write_movie_audio(writer, block.pcm, block.first_frame); !wrote) {
        return engine_error_from_hresult(wrote.error());
      }
      // Called on the encoder thread, after the block was accepted, with its position and its
      // length in stereo frames; 2,048 values count as 1,024.
      if (observer_) observer_(block.first_frame, block.pcm.size() / 2);
    }
    // Published after the writes, so progress follows the file and not the renderer, which may be
    // several frames ahead.
    progress_.store(item.progress, std::memory_order_relaxed);
    return std::nullopt;
  }

  void run(const ffi::ExportRequest& request, const ExportPlan& work, const std::filesystem::path& temporary) {
    // A local of the thread, so leaving run by any path destroys the writer before a join returns.
    auto writer = open_writer(request, work, temporary);
    {
      std::lock_guard lock(mutex_);
      if (!writer) failure_ = std::move(writer.error());
      state_ = writer ? State::running : State::stopped;
      changed_.notify_all();
    }
    if (!writer) return;
    while (true) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || finishing_ || abandoned_; });
      if (abandoned_) break;
      if (queue_.empty()) {  // finishing, everything written
        // stop takes the same mutex, which is not recursive, so it has to be released before
        // either return.
        lock.unlock();
        auto span = playback_contract::begin_span("export.encode");
        if (auto finished = wmf::finalize_movie(std::move(*writer)); !finished) {
          return stop(engine_error_from_hresult(finished.error()));
        }
        return stop(std::nullopt);
      }
      EncodeItem item = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock that empties the slot, so settle cannot find an empty queue while
      // this item is still unwritten. The wake-up lets a blocked push use the slot during the
      // write.
      busy_ = true;
      changed_.notify_all();
      lock.unlock();
      // Tested for each item, so a raised flag stops the queue from draining to the end.
      if (auto stopped = export_cancelled_check(cancel_); !stopped) return stop(std::move(stopped.error()));
      if (auto failed = write(*writer, item)) return stop(std::move(failed));
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
    stop(std::nullopt);
  }

  const std::atomic<bool>& cancel_;
  std::atomic<double>& progress_;
  const AudioWriteObserver& observer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<EncodeItem> queue_;
  State state_ = State::opening;
  bool busy_ = false;
  bool finishing_ = false;
  bool abandoned_ = false;
  std::optional<EngineError> failure_;
  std::thread thread_;
};

// The frames rendered and their audio mixed on this thread, written by the encoder stage; the
// renderer's failure counts only after every write before it went out.
std::expected<void, EngineError> render_and_encode(ExportPlan& work, const std::atomic<bool>& cancel,
                                                   WindowsOffscreenRenderer* renderer, detail::ExportAudio* audio,
                                                   EncodeStage& stage) {
  auto duration_ticks = export_time_ticks(work.range.duration.numerator, work.range.duration.denominator);
  if (!duration_ticks) return std::unexpected(std::move(duration_ticks.error()));
  auto audio_start = audio_frames_ceil(work.range.start);
  if (!audio_start) return std::unexpected(std::move(audio_start.error()));
  // A failure here stands only if no earlier write failed.
  const auto failed = [&](EngineError error) -> std::expected<void, EngineError> {
    // settle waits for the queued writes, so an error of an earlier frame is reported before one
    // of this frame, as if both had run in turn.
    if (auto earlier = stage.settle(); !earlier) return earlier;
    return std::unexpected(std::move(error));
  };

  std::uint64_t written_audio = 0;
  // Each start comes from the frame number, so truncation cannot build up. A range of 1 s at 1/30
  // s gives frames 0 to 29; frame 30 would start at the end and stops the loop.
  for (u128 e = 0;; ++e) {
    if (auto stop = export_cancelled_check(cancel); !stop) return failed(std::move(stop.error()));
    auto t = frame_start_ticks(e, work.cadence);
    if (!t) return failed(std::move(t.error()));
    // A range that truncates to 0 ticks ends here at once, so the progress division below never
    // sees a zero.
    if (*t >= *duration_ticks) break;
    auto t_next = frame_start_ticks(e + 1, work.cadence);
    if (!t_next) return failed(std::move(t_next.error()));
    // The last frame is cut at the range's end. With 0.05 s at 1/30 s, frame 1 starts near 0.0333
    // s and lasts about 0.0167 s. Other frames reach exactly to the next start, which leaves no
    // gap.
    const std::int64_t frame_end = std::min(*duration_ticks, *t_next);
    EncodeItem item;
    item.time = *t;
    item.duration = frame_end - *t;
    // The last hundredth is left for finalising, checking and publishing; encode_and_publish
    // stores 1.0 after that.
    item.progress = static_cast<double>(frame_end) / static_cast<double>(*duration_ticks) * 0.99;

    if (renderer != nullptr) {
      // The renderer is asked for the time on the plan's timeline, kept as a fraction; the writer
      // gets ticks counted from the range's start.
      auto time = export_frame_time(work.range.start, e, work.cadence);
      if (!time) return failed(std::move(time.error()));
      std::expected<runtime::FrameHandle, EngineError> frame;
      {
        auto span = playback_contract::begin_span("export.render");
        frame = renderer->render_composed(*time);
      }
      // The renderer's own stop ("preroll superseded") is the export's cancellation.
      if (!frame && frame.error().code == ErrorCode::cancelled) {
        if (auto stop = export_cancelled_check(cancel); !stop) return failed(std::move(stop.error()));
      }
      if (!frame) return failed(std::move(frame.error()));
      if (auto stop = export_cancelled_check(cancel); !stop) return failed(std::move(stop.error()));
      item.frame = std::move(*frame);
    }

    if (audio != nullptr) {
      // Audio is due up to this picture's end, but not past the range. At 48,000 frames a second
      // and 1/30 s, the first picture brings 1,600 frames, as one block of 1,024 and one of 576.
      // Counting up to an absolute target avoids drift.
      auto offset = frame_offset_time(e + 1, work.cadence);
      if (!offset) return failed(std::move(offset.error()));
      auto target = audio_frames_ceil(earlier_of(*offset, work.range.duration));
      if (!target) return failed(std::move(target.error()));
      while (written_audio < *target) {
        const std::uint64_t n = std::min(*target - written_audio, kAudioBlockFrames);
        auto first = narrow(static_cast<i128>(*audio_start) + written_audio);
        if (!first) return failed(std::move(first.error()));
        // The vector starts as zeros, two values a frame, so a sample the mix left unwritten would
        // be silence.
        EncodeItem::AudioBlock block{.first_frame = written_audio, .pcm = std::vector<std::int16_t>(2 * n)};
        {
          auto span = playback_contract::begin_span("export.audio");
          if (auto mixed = audio->mix_pcm16(*first, block.pcm, cancel); !mixed) {
            return failed(std::move(mixed.error()));
          }
        }
        item.audio.push_back(std::move(block));
        written_audio += n;
      }
    }
    // A refused push means the stage has stopped, so settle returns its failure without waiting.
    // Reaching the loop's end may leave items queued; stage.finish writes those.
    if (!stage.push(std::move(item))) return stage.settle();
  }
  return {};
}

// Everything after the temporary file exists; the guard removes it whatever this returns.
ExportResult encode_and_publish(const ffi::ExportRequest& request, ExportPlan& work, const std::atomic<bool>& cancel,
                                std::atomic<double>& progress, WindowsOffscreenRenderer* renderer,
                                detail::ExportAudio* audio, const std::filesystem::path& temporary,
                                const ExportServices& services) {
  {
    // The inner scope ends the stage, and with it the writer, before the file is measured and
    // probed. An early return joins the encoder thread too, ahead of the guard in run_export
    // removing the file.
    EncodeStage stage(request, work, temporary, cancel, progress, services.audio_written);
    if (auto opened = stage.opened(); !opened) return std::unexpected(std::move(opened.error()));
    if (auto done = render_and_encode(work, cancel, renderer, audio, stage); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto finished = stage.finish(); !finished) return std::unexpected(std::move(finished.error()));
  }
  if (auto stop = export_cancelled_check(cancel); !stop) return std::unexpected(std::move(stop.error()));

  std::error_code io;
  const auto byte_count = std::filesystem::file_size(temporary, io);
  if (io) return std::unexpected(engine_error_from_io(io));
  // The temporary file is read back as a reader would see it, so a file with the wrong tracks
  // never gets the destination's name.
  auto probe = wmf::probe_native_media(temporary);
  if (!probe) return std::unexpected(engine_failure_from_text(probe.error().message()));

  ExpectedTracks expected;
  if (request.video) {
    expected.video_codec = request.video->codec == ffi::VideoCodec::hevc ? "hevc" : "h264";
    expected.width = work.width;
    expected.height = work.height;
  }
  for (const auto& output : request.audio_outputs) expected.audio_output_ids.push_back(output.id);
  auto mapping = verify_export_tracks(expected, probe->tracks);
  if (!mapping) return std::unexpected(std::move(mapping.error()));

  // The last look at the flag: once the file is published, a cancellation no longer changes the
  // outcome.
  if (auto stop = export_cancelled_check(cancel); !stop) return std::unexpected(std::move(stop.error()));
  if (auto published = publish_export_file(temporary, request.destination, services.link); !published) {
    return std::unexpected(std::move(published.error()));
  }
  progress.store(1.0, std::memory_order_relaxed);
  return ExportOutcome{.destination = request.destination,
                       .duration = work.range.duration,
                       .byte_count = byte_count,
                       .track_mapping = std::move(*mapping),
                       .video_track_count = request.video ? 1U : 0U,
                       .audio_track_count = static_cast<std::uint32_t>(request.audio_outputs.size())};
}

}  // namespace

std::expected<void, EngineError> export_cancelled_check(const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) {
    return std::unexpected(render_error(ErrorCode::cancelled, "Export cancelled"));
  }
  return {};
}

// Where frame e starts, in ticks from the range's start, truncated once at the end. At 1/30 s and
// 10,000,000 ticks a second, frames 1, 2 and 3 would start at 333,333, 666,666 and 1,000,000.
// Products past 128 bits are reported as overflow instead of wrapping.
std::expected<std::int64_t, EngineError> frame_start_ticks(u128 e, Time cadence) {
  if (cadence.denominator == 0)
    return std::unexpected(render_error(ErrorCode::invalidArgument, "Zero time denominator"));
  if (e > static_cast<u128>(std::numeric_limits<i128>::max())) {
    return std::unexpected(render_error(ErrorCode::invalidArgument, "Frame time overflow"));
  }
  auto scaled = multiply(static_cast<i128>(e), i128{cadence.numerator});
  if (scaled) scaled = multiply(*scaled, kTicksPerSecond);
  if (!scaled) return std::unexpected(render_error(ErrorCode::invalidArgument, "Frame time overflow"));
  return narrow(*scaled / cadence.denominator);
}

// The exact counterpart of frame_start_ticks: the offset remains a reduced fraction, so 3 frames
// of 1001/30000 s give 1001/10000 s. A numerator past 64 bits is an error.
std::expected<Time, EngineError> frame_offset_time(u128 k, Time cadence) {
  std::optional<i128> product;
  if (k <= static_cast<u128>(std::numeric_limits<i128>::max())) {
    product = multiply(static_cast<i128>(k), i128{cadence.numerator});
  }
  if (!product) return std::unexpected(render_error(ErrorCode::invalidArgument, "Frame time overflow"));
  auto numerator = narrow(*product);
  if (!numerator) return std::unexpected(std::move(numerator.error()));
  auto reduced = playback_contract::reduced_time(*numerator, cadence.denominator);
  if (!reduced) return std::unexpected(playback_contract::engine_error_from_contract(std::move(reduced.error())));
  return *reduced;
}

std::expected<Time, EngineError> export_frame_time(Time start, u128 e, Time cadence) {
  auto offset = frame_offset_time(e, cadence);
  if (!offset) return offset;
  // The exact sum is preferred. If it is refused, the fallback below rounds up to a whole
  // nanosecond, so the sampled time is not before the frame's start; 1/3 s would become
  // 333,333,334 ns.
  if (auto sum = playback_contract::checked_add_time(start, *offset)) return *sum;
  const i128 denominator = i128{start.denominator} * offset->denominator;
  if (denominator == 0) {
    return std::unexpected(render_error(ErrorCode::invalidArgument, "Zero sampling time denominator"));
  }
  // Each product is below 2^95, the sum below 2^96 and its nanoseconds below 2^126.
  const i128 sum = i128{start.numerator} * offset->denominator + i128{offset->numerator} * start.denominator;
  auto nanoseconds = narrow(checked::ceil_div(sum * 1'000'000'000, denominator));
  if (!nanoseconds) return std::unexpected(std::move(nanoseconds.error()));
  auto reduced = playback_contract::reduced_time(*nanoseconds, 1'000'000'000U);
  if (!reduced) return std::unexpected(playback_contract::engine_error_from_contract(std::move(reduced.error())));
  return *reduced;
}

std::expected<std::uint64_t, EngineError> audio_frames_ceil(Time time) {
  if (time.denominator == 0) {
    return std::unexpected(render_error(ErrorCode::invalidArgument, "Zero time denominator"));
  }
  // Adding the denominator less one before dividing rounds up: at 48,000 frames a second, 1/7 s is
  // 6,857.14 frames and gives 6,858, while a whole count stays as it is. The product of a 64-bit
  // numerator and the rate may need the wider type.
  const i128 frames = (i128{time.numerator} * kEngineSampleRate + time.denominator - 1) / time.denominator;
  if (frames < 0) {
    return std::unexpected(render_error(ErrorCode::invalidArgument, "number too small to fit in target type"));
  }
  if (frames > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) {
    return std::unexpected(render_error(ErrorCode::invalidArgument, "number too large to fit in target type"));
  }
  return static_cast<std::uint64_t>(frames);
}

void samples_to_pcm16(std::span<const float> samples, std::span<std::int16_t> out) noexcept {
  const std::size_t n = std::min(samples.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float sample = samples[i];
    // clamp would hand a NaN through, and converting that to an integer is undefined.
    if (std::isnan(sample)) {
      out[i] = 0;
      continue;
    }
    // The symmetric scale maps 0.5 to 16,383.5 and so to 16,384, and −1 to −32,767; −32,768 is not
    // produced.
    const double scaled = std::round(static_cast<double>(std::clamp(sample, -1.0F, 1.0F)) * 32'767.0);
    out[i] = static_cast<std::int16_t>(std::clamp(scaled, -32'768.0, 32'767.0));
  }
}

EngineError writer_error_to_engine_error(const com::WindowsError& error) {
  auto converted = engine_error_from_hresult(error);
  converted.platform_details["hresult"] = fmt::format("0x{:08X}", static_cast<std::uint32_t>(error.code));
  const auto code = static_cast<std::uint32_t>(error.code);
  // Compared as unsigned, since an HRESULT is a signed type. The two codes listed turn the error
  // into unsupported with a reason and a capability; others stay failed, with the hresult as added
  // detail.
  const char* reason = code == 0xC00D5212U   ? "encoderUnavailable"
                       : code == 0xC00D36B4U ? "unsupportedEncoderConfiguration"
                                             : nullptr;
  if (reason != nullptr) {
    converted.platform_details["reason"] = reason;
    converted.platform_details["capability"] = "render.videoEncoder";
    converted.code = ErrorCode::unsupported;
  }
  return converted;
}

std::vector<const NativeTrack*> native_video_tracks(const std::vector<NativeTrack>& tracks) {
  return tracks_of_kind(tracks, TrackKind::Video);
}

std::vector<const NativeTrack*> native_audio_tracks(const std::vector<NativeTrack>& tracks) {
  return tracks_of_kind(tracks, TrackKind::Audio);
}

std::expected<std::map<std::string, std::uint32_t>, EngineError> verify_export_tracks(
    const ExpectedTracks& expected, const std::vector<NativeTrack>& tracks) {
  const auto video = native_video_tracks(tracks);
  if (expected.video_codec) {
    // An optional size that is empty compares unequal, so a track of unknown size is a mismatch.
    // An HDR track is refused too.
    const auto matches = [&](const NativeTrack& track) {
      return track.codec == *expected.video_codec && track.display_width == expected.width &&
             track.display_height == expected.height && !track.hdr;
    };
    if (video.size() != 1 || !matches(*video.front())) {
      return std::unexpected(engine_failure_from_text(
          fmt::format("Encoded video format differs from request: expected {} {}x{}, got {}", *expected.video_codec,
                      expected.width, expected.height, describe_video_tracks(video))));
    }
  } else if (!video.empty()) {
    return std::unexpected(engine_failure_from_text("Audio-only export unexpectedly contains a video track"));
  }
  const auto audio = native_audio_tracks(tracks);
  if (audio.size() != expected.audio_output_ids.size()) {
    return std::unexpected(engine_failure_from_text("Encoded audio track count differs from request"));
  }
  std::map<std::string, std::uint32_t> mapping;
  // Pairs by position: the first requested id gets the first audio track the probe lists. The
  // counts were compared above, so both lists can be indexed alike.
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // A guessed id would point a later reader at the wrong track.
    if (!audio[i]->container_track_id) {
      return std::unexpected(engine_failure_from_text("Encoded audio track has no container track ID"));
    }
    mapping[expected.audio_output_ids[i]] = *audio[i]->container_track_id;
  }
  return mapping;
}

std::expected<std::filesystem::path, EngineError> create_export_temporary(const std::filesystem::path& folder) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < 65'536; ++attempt) {
    std::string name = ".velmor-export-";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
    name += ".mp4";
    auto path = folder / name;
    // O_EXCL makes creating the file and testing the name a single step, so two exports cannot get
    // the same file. The handle is closed at once; what stays is an empty file that reserves the
    // name for the writer.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return std::unexpected(engine_error_from_errno(errno));
  }
  return std::unexpected(engine_failure_from_text("too many temporary files exist"));
}

TemporaryFileGuard::~TemporaryFileGuard() {
  // After a link the destination still names the data, so this removes just the second name; after
  // a rename the name is gone and the failed unlink is ignored.
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

std::expected<void, EngineError> publish_export_file(const std::filesystem::path& temporary,
                                                     const std::filesystem::path& destination, const LinkCall& link) {
  // Synced first: a crash just after publishing must not leave the name on missing data.
  if (auto synced = sync_path(temporary, O_RDONLY); !synced) return synced;
  // A hard link fails if the destination exists, so a file that appeared since validation is not
  // overwritten. The link function passed in replaces the system call when set.
  const int linked =
      link ? link(temporary.c_str(), destination.c_str()) : ::link(temporary.c_str(), destination.c_str());
  if (linked != 0) {
    const int error = errno;
    // exFAT, FAT and some FUSE folders have no hard links; an exclusive rename is as atomic and
    // never replaces either.
    if (error != EPERM && error != EOPNOTSUPP) return std::unexpected(engine_error_from_errno(error));
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
      return std::unexpected(engine_error_from_errno(error));
    }
  }
  // The new name is an entry of the folder, so the folder is synced once the entry exists. A bare
  // file name has an empty parent, which stands for the current directory.
  const auto folder = destination.parent_path();
  return sync_path(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
}

// The order keeps failures cheap: no file is created until the audio is prepared and the renderer
// exists. The request is expected to have passed validate_export_request, as start_export_with
// sees to.
ExportResult run_export(ffi::ExportRequest request, const CancelFlag& cancel, const ProgressCell& progress,
                        std::shared_ptr<ffi::SharedMediaContext> media, const ExportServices& services) {
  if (auto stop = export_cancelled_check(*cancel); !stop) return std::unexpected(std::move(stop.error()));
  // Held to the end of the call and declared before the renderer and the guard, so it is released
  // after them.
  auto media_foundation = wmf::start_media_foundation();
  if (!media_foundation) return std::unexpected(engine_failure_from_text(media_foundation.error().message()));

  ExportPlan work = make_export_plan(request);
  std::unique_ptr<detail::ExportAudio> audio;
  if (!request.audio_outputs.empty()) {
    // The context or its services may be absent; both cases leave an empty registry, which is
    // refused only here, when audio is wanted.
    const media::AssessmentRegistryRef registry =
        media && media->services ? media->services->assessment_registry : media::AssessmentRegistryRef{};
    if (!registry) return std::unexpected(engine_failure_from_text("Media services unavailable"));
    auto prepared = detail::ExportAudio::prepare(work.plan, registry, cancel);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    audio = std::move(*prepared);
  }
  if (auto stop = export_cancelled_check(*cancel); !stop) return std::unexpected(std::move(stop.error()));

  std::unique_ptr<WindowsOffscreenRenderer> renderer;
  if (request.video) {
    auto created = WindowsOffscreenRenderer::create(
        work.plan, cancel, media, services.renderer ? services.renderer() : runtime::CanvasSessionServices{});
    if (!created) return std::unexpected(std::move(created.error()));
    renderer = std::move(*created);
    if (auto stop = export_cancelled_check(*cancel); !stop) return std::unexpected(std::move(stop.error()));
  }

  const std::filesystem::path destination(request.destination);
  if (!destination.has_parent_path()) {
    return std::unexpected(render_error(ErrorCode::invalidArgument, "Missing output parent"));
  }
  // In the destination's own folder, because neither a hard link nor a rename can cross file
  // systems.
  auto temporary = create_export_temporary(destination.parent_path());
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  const TemporaryFileGuard guard(std::move(*temporary));
  return encode_and_publish(request, work, *cancel, *progress, renderer.get(), audio.get(), guard.path(), services);
}

}  // namespace velmor::render_windows
