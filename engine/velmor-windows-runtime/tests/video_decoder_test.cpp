// g++ 12 takes the moved-from alternatives of the request and reply variants for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <condition_variable>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/decoder_fixtures.hpp"
#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include "support/trace_folder.hpp"
#include <velmor_gpu/device.hpp>
#include <velmor_media/frame_fallback.hpp>
#include <velmor_media/media_service_store.hpp>
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_runtime/decoder_slots.hpp>

namespace velmor::runtime::video_decoder_test {
namespace {

using ffmpeg::testing::Media;
using ffmpeg::testing::media;
using media::AssessedVideoDecoder;
using media::MediaError;
using testing::software_opener;

// The readers' seek traces tell how each request was served; the folder is set before any test.
[[maybe_unused]] const bool trace_folder_in_use = testing::trace_folder_before_tests();
// Keeps to the seek traces, so span files in the same folder never count as a reader's.
std::set<std::filesystem::path> trace_files() { return testing::trace_files("ffmpeg-"); }

// One served request: the target asked for and how the reader reached it. The other columns are
// read past.
struct TraceLine {
  std::uint64_t target = 0;
  std::string strategy;
};

// The lines of the trace files that appeared since `before` (written when their threads ended).
std::vector<TraceLine> new_trace_lines(const std::set<std::filesystem::path>& before) {
  std::vector<TraceLine> lines;
  for (const auto& file : trace_files()) {
    // The tests of a process share one folder, so files from earlier decoders are left out by
    // name.
    if (before.contains(file)) continue;
    std::ifstream in(file);
    std::string wall;
    std::string hardware;
    std::string rest;
    TraceLine line;
    while (in >> wall >> line.target >> hardware >> line.strategy && std::getline(in, rest)) lines.push_back(line);
  }
  return lines;
}

// In 100 ns ticks a frame lasts 333,333.3, rounded down here, so n * kFrame can fall just short of
// frame n. Five frames give 1,666,665 while frame 5 starts at 1,666,666.7; the tests add 1000
// ticks to land inside the frame they mean.
constexpr std::uint64_t kFrame = 333'333;  // h264_small: 30 fps
constexpr std::uint64_t kSecond = 10'000'000;

// As the slots send: the count first.
PendingDecode send_decode(const VideoDecoderHandle& handle, std::uint64_t target, DecodeMode mode,
                          bool cancelled = false) {
  // The request and the returned PendingDecode share this flag. Setting it before the send leaves
  // no race over whether decoding had already begun.
  auto cancel = std::make_shared<std::atomic<bool>>(cancelled);
  auto [sender, receiver] = make_one_shot<DecodeReply>();
  handle.pending_requests().fetch_add(1);
  EXPECT_TRUE(
      handle.sender()->send(DecodeRequest{DecodeRequest::Decode{std::move(sender), cancel, target, mode, nullptr}}));
  return PendingDecode{std::move(receiver), std::nullopt, cancel, nullptr};
}

DecodeReply await_reply(PendingDecode& pending) {
  // The limit turns a lost reply into a test failure instead of a hang. The caller then gets an
  // error reply and can carry on to its own checks.
  auto taken = pending.reply.take_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  if (auto* reply = std::get_if<DecodeReply>(&taken)) return std::move(*reply);
  ADD_FAILURE() << "no reply";
  return std::unexpected(playback_contract::runtime_error("no reply"));
}

// The RGBA bytes an independent reader gives for `target`.
std::vector<std::uint8_t> reference_pixels(const std::filesystem::path& file, std::uint64_t target) {
  // A new reader for each call has no recent frames and no position left from earlier requests, so
  // its frame cannot repeat a mistake of the decoder under test. It is also slow, which matters
  // when calling this in a loop.
  auto reader = ffmpeg::open_software_video_reader(file, 0);
  EXPECT_TRUE(reader.has_value());
  auto frame =
      ffmpeg::read_frame_at(*reader, target, media::kExactSeekThreshold, reader->output_width, reader->output_height);
  EXPECT_TRUE(frame.has_value());
  return std::get<ffmpeg::RgbaFrame>(*frame).pixels;
}

// The reply must hold a value and RGBA8 pixels; another pixel kind makes std::get throw. The
// reference points into the reply, so the reply has to outlive it.
const std::vector<std::uint8_t>& rgba(const DecodeReply& reply) {
  return std::get<media::VideoFramePayload::Rgba8>(reply->payload.pixels).pixels;
}

// Read-ahead steps as the thread reports them.
struct ReadAheadLog {
  // The hooks write on the decoder's side while the test reads, so both lists of results are
  // touched under this lock.
  std::mutex mutex;
  std::condition_variable changed;
  // What each reported step left of the budget; a 0 marks the end of a run.
  std::vector<std::int32_t> budgets;
  // Counted apart from budgets because a stop can be reported with no decode before it, as the
  // Media Foundation test shows.
  std::uint64_t decodes_started = 0;

  // The hooks capture this, so a log must outlive the decoder using it. The tests declare it
  // before the handle for that reason.
  VideoDecoderHooks hooks() {
    VideoDecoderHooks h;
    h.before_read_ahead_step = [this] {
      std::lock_guard lock(mutex);
      ++decodes_started;
    };
    h.after_read_ahead_step = [this](std::int32_t budget) {
      std::lock_guard lock(mutex);
      budgets.push_back(budget);
      changed.notify_all();
    };
    return h;
  }
  bool await_stop() {
    std::unique_lock lock(mutex);
    // The last entry decides, so a 0 left from an earlier run satisfies the wait at once. A test
    // that waits repeatedly has to clear budgets in between.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return !budgets.empty() && budgets.back() == 0; });
  }
};

TEST(VideoDecoder, CancelledDecodeIsSupersededWithoutTouchingTheReader) {
  const auto before = trace_files();
  {
    // The inner scope drops the handle before the traces are looked at, since a trace file is
    // written when its reader's thread ends.
    auto handle = spawn_video_decoder(software_opener(media(Media::h264_small)));
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    EXPECT_NE(handle->decode_target(), nullptr) << "an FFmpeg reader hands out its cell";
    auto cancelled = send_decode(*handle, kSecond, DecodeMode::seek, true);
    const auto reply = await_reply(cancelled);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "Playback preroll superseded by control");
    EXPECT_EQ(reply.error().code, playback_contract::ErrorCode::cancelled);
    EXPECT_TRUE(reply.error().retryable);
  }
  EXPECT_TRUE(new_trace_lines(before).empty()) << "the reader was asked for a frame";
}

TEST(VideoDecoder, SkimmingReadsAheadIntoTheRecentFrames) {
  const auto& file = media(Media::h264_small);
  const auto before = trace_files();
  ReadAheadLog log;
  {
    auto handle = spawn_video_decoder(software_opener(file),
                                      {.handshake_deadline = kDecoderHandshakeDeadline, .hooks = log.hooks()});
    ASSERT_TRUE(handle.has_value());
    auto skim = send_decode(*handle, kSecond, DecodeMode::exact_read_ahead);
    ASSERT_TRUE(await_reply(skim).has_value());
    // Sending the next request before this stop would interrupt read-ahead, and the frame wanted
    // below might not be decoded yet.
    ASSERT_TRUE(log.await_stop());
    EXPECT_GE(log.budgets.size(), 5U);
    EXPECT_LE(log.budgets.size(), 8U);
    // The skim shows frame 30 and this target lies in frame 35, so a cache hit needs read-ahead to
    // have gone at least five frames on. Mode seek starts no read-ahead of its own.
    auto ahead = send_decode(*handle, kSecond + 5 * kFrame + 1000, DecodeMode::seek);
    const auto reply = await_reply(ahead);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(rgba(reply), reference_pixels(file, kSecond + 5 * kFrame + 1000));
  }
  const auto lines = new_trace_lines(before);
  // One line per request: frames decoded by read-ahead leave none.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1].strategy, "cache");
}

// A drag two frames a skim: after the first read every skim is answered from the frames read
// ahead, so the reader's last decoded request stays at 0. A skim past the read-ahead, 2.67 s on
// from that request, carries on decoding where the read-ahead stopped instead of seeking.
TEST(VideoDecoder, SkimsServedFromReadAheadLeaveTheNextJumpLinear) {
  const auto& file = media(Media::h264_small);
  const auto before = trace_files();
  ReadAheadLog log;
  constexpr std::uint64_t kPastReadAhead = 80 * kFrame + 1000;
  {
    auto handle = spawn_video_decoder(software_opener(file),
                                      {.handshake_deadline = kDecoderHandshakeDeadline, .hooks = log.hooks()});
    ASSERT_TRUE(handle.has_value());
    // Frames 0, 2, ... 66 make 34 skims.
    for (std::uint64_t frame = 0; frame <= 66; frame += 2) {
      auto skim = send_decode(*handle, frame * kFrame + 1000, DecodeMode::exact_read_ahead);
      const auto reply = await_reply(skim);
      ASSERT_TRUE(reply.has_value()) << frame;
      // Compares frames 0, 22, 44 and 66, as each comparison opens another reader.
      if (frame % 22 == 0) {
        EXPECT_EQ(rgba(reply), reference_pixels(file, frame * kFrame + 1000)) << frame;
      }
      // The following skim is two frames on and must find its frame already decoded, so read-ahead
      // has to finish first.
      ASSERT_TRUE(log.await_stop());
      std::lock_guard lock(log.mutex);
      // Without this the old 0 would let the next wait return before the new run had ended.
      log.budgets.clear();
    }
    auto jump = send_decode(*handle, kPastReadAhead, DecodeMode::exact_read_ahead);
    const auto reply = await_reply(jump);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(rgba(reply), reference_pixels(file, kPastReadAhead));
  }
  const auto lines = new_trace_lines(before);
  ASSERT_EQ(lines.size(), 35U);
  for (std::size_t i = 1; i < 34; ++i) EXPECT_EQ(lines[i].strategy, "cache") << lines[i].target;
  EXPECT_EQ(lines[34].target, kPastReadAhead);
  EXPECT_EQ(lines[34].strategy, "linear");
}

// The first read-ahead decode is held up on its worker: a skim to a recent frame is answered
// meanwhile, and a request that needs decoding gets its own frame once the decode lets go.
TEST(VideoDecoder, ARecentFrameIsAnsweredWhileAReadAheadDecodeIsHeldUp) {
  const auto& file = media(Media::h264_small);
  // Holds the read-ahead worker at a known point. The worker sets holding to say it has arrived,
  // and the test sets released to let it go; both go through the one mutex and condition variable.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    void release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
  } gate;
  VideoDecoderHooks hooks;
  hooks.before_read_ahead_decode = [&gate] {
    std::unique_lock lock(gate.mutex);
    // Once released the gate stays open, so later read-ahead decodes pass straight through and
    // releasing twice does no harm.
    if (gate.released) return;
    gate.holding = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.released; });
  };
  auto handle =
      spawn_video_decoder(software_opener(file), {.handshake_deadline = kDecoderHandshakeDeadline, .hooks = hooks});
  ASSERT_TRUE(handle.has_value());
  // Dropped before the handle: a failing check never leaves the worker held up.
  const std::unique_ptr<Gate, void (*)(Gate*)> release_at_exit(&gate, [](Gate* g) { g->release(); });
  auto skim = send_decode(*handle, kSecond, DecodeMode::exact_read_ahead);
  ASSERT_TRUE(await_reply(skim).has_value());
  {
    std::unique_lock lock(gate.mutex);
    // Waiting for the worker to arrive makes sure the next request really meets a held-up decode,
    // not one that has yet to start.
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.holding; }));
  }
  // This is 9,333,334, just inside frame 28, which starts at 9,333,333.3. Taking rounded-down
  // frames off a whole second lands late rather than early, so no extra ticks are needed.
  constexpr std::uint64_t kRecent = kSecond - 2 * kFrame;
  auto recent = send_decode(*handle, kRecent, DecodeMode::exact_read_ahead);
  // The gate is still closed here, so a reply within the time limit shows that the request did not
  // wait for the held decode.
  const auto answered = await_reply(recent);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(rgba(answered), reference_pixels(file, kRecent));
  // Sent before the release so that it arrives while the decode is held, but awaited after it:
  // waiting first would run into the time limit.
  auto later = send_decode(*handle, 2 * kSecond, DecodeMode::seek);
  gate.release();
  const auto decoded = await_reply(later);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(rgba(decoded), reference_pixels(file, 2 * kSecond));
}

// Playback reads ahead as skimming does: the next frames are decoded while the canvas composes,
// and the next playback request is answered from them.
TEST(VideoDecoder, PlaybackReadsAheadIntoTheRecentFrames) {
  const auto& file = media(Media::h264_small);
  const auto before = trace_files();
  ReadAheadLog log;
  {
    auto handle = spawn_video_decoder(software_opener(file),
                                      {.handshake_deadline = kDecoderHandshakeDeadline, .hooks = log.hooks()});
    ASSERT_TRUE(handle.has_value());
    auto played = send_decode(*handle, kSecond, DecodeMode::playback);
    ASSERT_TRUE(await_reply(played).has_value());
    ASSERT_TRUE(log.await_stop());
    EXPECT_GE(log.budgets.size(), 5U);
    // Lands in frame 31, the one after the frame just played. The "cache" strategy below shows it
    // came from read-ahead, not from a new decode.
    auto next = send_decode(*handle, kSecond + kFrame + 1000, DecodeMode::playback);
    const auto reply = await_reply(next);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(rgba(reply), reference_pixels(file, kSecond + kFrame + 1000));
  }
  const auto lines = new_trace_lines(before);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1].strategy, "cache");
}

// Read-ahead follows a successful skim or playback request. An exact read has the wrong mode, and
// a cancelled skim has the right mode but no frame to go on from.
TEST(VideoDecoder, ExactReadsAndFailedSkimsDoNotReadAhead) {
  struct Case {
    const char* name;
    DecodeMode mode;
    bool cancelled;
  };
  const Case cases[] = {
      {"exact", DecodeMode::seek, false},
      {"a failed skim", DecodeMode::exact_read_ahead, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAheadLog log;
    auto handle = spawn_video_decoder(software_opener(media(Media::h264_small)),
                                      {.handshake_deadline = kDecoderHandshakeDeadline, .hooks = log.hooks()});
    ASSERT_TRUE(handle.has_value());
    auto pending = send_decode(*handle, kSecond, c.mode, c.cancelled);
    EXPECT_EQ(await_reply(pending).has_value(), !c.cancelled);
    // Read-ahead would begin after 1 ms of idleness; give it many times that.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The decoder is still running, so the log is read under its lock.
    std::lock_guard lock(log.mutex);
    // Empty means that not even a stop was reported: read-ahead never began, rather than beginning
    // and ending at once.
    EXPECT_TRUE(log.budgets.empty());
  }
}

TEST(VideoDecoder, ARequestInterruptsReadAheadAndIsServedNext) {
  const auto& file = media(Media::h264_small);
  ReadAheadLog log;
  // The hook has to exist before the handle does, so it reaches the handle through this pointer.
  // It is set before the skim is sent, and read-ahead cannot start earlier than that.
  std::atomic<const VideoDecoderHandle*> live{nullptr};
  // Filled in by the hook and read by the test after await_stop. The log's mutex, taken after the
  // step and again by the wait, puts the write before the read.
  std::optional<PendingDecode> arrived;
  std::atomic<bool> sent{false};
  // This is 22,333,331, two ticks short of frame 67 at 22,333,333.3, so frame 66, which starts at
  // 22,000,000, is still the one shown.
  constexpr std::uint64_t kLater = 2 * kSecond + 7 * kFrame;
  auto hooks = log.hooks();
  // Replaces the log's own hook, so decodes_started is not counted in this test; budgets still is.
  hooks.before_read_ahead_step = [&] {
    // A request arrives just as the first read-ahead decode begins.
    if (sent.exchange(true)) return;
    arrived = send_decode(*live.load(), kLater, DecodeMode::seek);
  };
  auto handle =
      spawn_video_decoder(software_opener(file), {.handshake_deadline = kDecoderHandshakeDeadline, .hooks = hooks});
  ASSERT_TRUE(handle.has_value());
  live = &*handle;
  auto skim = send_decode(*handle, kSecond, DecodeMode::exact_read_ahead);
  ASSERT_TRUE(await_reply(skim).has_value());
  ASSERT_TRUE(log.await_stop());
  // An undisturbed run reports at least five steps in the tests above.
  EXPECT_EQ(log.budgets.size(), 1U) << "the interrupted step ends read-ahead";
  ASSERT_TRUE(sent.load());
  const auto reply = await_reply(*arrived);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->identity, 22'000'000) << "frame 66, the one shown at the target";
  EXPECT_EQ(rgba(reply), reference_pixels(file, kLater));
}

TEST(VideoDecoder, MediaFoundationReaderHandsOutNoCellAndNeverReadsAhead) {
  auto device = gpu::D3D11CreateDevice(nullptr);
  ASSERT_TRUE(device.has_value());
  auto manager = windows_media_foundation::create_decode_device_manager(*device);
  ASSERT_TRUE(manager.has_value());
  const auto registry = media::new_media_service_store();
  // Encoded by the ffmpeg program: ten 64 by 64 VP9 frames, 0.4 s at 25 fps.
  const auto& file =
      ffmpeg::testing::cached_media_file("decoders_vp9_small.webm", [](const std::filesystem::path& out) {
        ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc2=size=64x64:rate=25:duration=0.4", "-c:v", "libvpx-vp9", "-deadline",
                                      "realtime", "-b:v", "200k", out.string()});
      });
  auto summary = media::lookup_backend_assessment(registry, file, [] { return false; });
  ASSERT_TRUE(summary.has_value());
  ReadAheadLog log;
  auto handle = spawn_video_decoder(VideoDecoderSource{file, summary->tracks.at(0)}, *manager, registry,
                                    {.handshake_deadline = kDecoderHandshakeDeadline, .hooks = log.hooks()});
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_EQ(handle->decode_target(), nullptr);
  auto skim = send_decode(*handle, 0, DecodeMode::exact_read_ahead);
  const auto reply = await_reply(skim);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->width, 64U);
  ASSERT_TRUE(log.await_stop());
  // The thread still reports one stop with nothing left to do, which is what lets await_stop
  // return for a reader without read-ahead.
  EXPECT_EQ(log.budgets, std::vector<std::int32_t>{0});
  EXPECT_EQ(log.decodes_started, 0U);
}

TEST(VideoDecoder, RequestsQueuedBeforeTheDropAreServed) {
  std::vector<PendingDecode> pending;
  {
    auto handle = spawn_video_decoder(software_opener(media(Media::h264_small)));
    ASSERT_TRUE(handle.has_value());
    // Targets 0, 0.5 s and 1 s, sent without awaiting a reply, so the handle can be dropped while
    // requests are still queued.
    for (std::uint64_t i = 0; i < 3; ++i) pending.push_back(send_decode(*handle, i * kSecond / 2, DecodeMode::seek));
  }
  for (auto& p : pending) {
    // try_take does not wait. The replies must be there already, so dropping the handle has to
    // last until the queued requests are answered.
    auto taken = p.reply.try_take();
    ASSERT_TRUE(std::holds_alternative<DecodeReply>(taken));
    EXPECT_TRUE(std::get<DecodeReply>(taken).has_value());
  }
}

TEST(VideoDecoder, FaultsBecomeErrorsAndTheThreadGoesOn) {
  std::string os_name;
  std::string full_name;
  VideoDecoderHooks hooks;
  // Runs on the decoder thread, where both names can be read. They are stored before the throw,
  // and the test reads them after a reply has come back.
  hooks.before_decode = [&](std::uint64_t target, DecodeMode) {
    // Linux thread names hold 15 characters and a terminator, so "velmor-video-decode" is cut to
    // "velmor-video-de". The full name comes from video_decoder_thread_name instead.
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    os_name = name;
    full_name = video_decoder_thread_name();
    if (target == kSecond) throw std::runtime_error("injected");
  };
  auto handle = spawn_video_decoder(software_opener(media(Media::h264_small)),
                                    {.handshake_deadline = kDecoderHandshakeDeadline, .hooks = hooks});
  ASSERT_TRUE(handle.has_value());
  auto faulty = send_decode(*handle, kSecond, DecodeMode::seek);
  // Sent before the faulty reply is awaited; its success shows that the exception cost one request
  // and not the thread.
  auto fine = send_decode(*handle, 2 * kSecond, DecodeMode::seek);
  const auto failed = await_reply(faulty);
  ASSERT_FALSE(failed.has_value());
  // The exception's own text is not passed on: the reply carries the general worker message.
  EXPECT_EQ(failed.error().message, "Canvas worker unavailable");
  EXPECT_TRUE(await_reply(fine).has_value());
  EXPECT_EQ(os_name, "velmor-video-de");
  EXPECT_EQ(full_name, "velmor-video-decode");
  EXPECT_EQ(video_decoder_thread_name(), "") << "not a decoder thread";
}

// An opener that fails or throws gives no handle, and spawn_video_decoder returns the error
// itself. Both errors are retryable. An interrupted open reads like a cancelled decode, while a
// thrown one keeps its own message, unlike an exception during a decode.
TEST(VideoDecoder, StartFailuresAreHandshakeErrors) {
  struct Case {
    const char* name;
    VideoDecoderOpener open;
    RuntimeError expected;
  };
  const Case cases[] = {
      {"open fails",
       [](const media::InterruptionCheck&) -> std::expected<AssessedVideoDecoder, MediaError> {
         return std::unexpected(MediaError::interrupted());
       },
       RuntimeError{"Playback preroll superseded by control", std::nullopt, true,
                    playback_contract::ErrorCode::cancelled}},
      {"open throws",
       [](const media::InterruptionCheck&) -> std::expected<AssessedVideoDecoder, MediaError> {
         throw std::runtime_error("opener fault");
       },
       RuntimeError{"opener fault", std::nullopt, true, playback_contract::ErrorCode::failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = spawn_video_decoder(c.open);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), c.expected);
  }
}

TEST(VideoDecoder, AStalledOpenEndsTheWaitAtTheDeadline) {
  // Shared and captured by value because the opener can still be running after spawn_video_decoder
  // has given up on it.
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  VideoDecoderOpener stalled =
      [gave_up](const media::InterruptionCheck& check) -> std::expected<AssessedVideoDecoder, MediaError> {
    // An assessment that only ends when its check says so.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!check() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // Records whether the check ended the loop or the 20 s limit did, so a check that never turns
    // true fails the test instead of hanging it.
    gave_up->store(check());
    return std::unexpected(MediaError::interrupted());
  };
  auto handle =
      spawn_video_decoder(stalled, {.handshake_deadline = std::chrono::milliseconds(20), .hooks = VideoDecoderHooks{}});
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), canvas_worker_unavailable_error());
  // The spawn can return before the opener has noticed the deadline, so the flag is given time to
  // change before it is checked.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gave_up->load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(gave_up->load()) << "the opening's check turned true";
}

}  // namespace
}  // namespace velmor::runtime::video_decoder_test
