// g++ 12 takes the moved-from alternatives of the request and reply variants for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <thread>

#include <gtest/gtest.h>

#include "support/decoder_fixtures.hpp"
#include "support/media_fixtures.hpp"
#include <velmor_media/frame_fallback.hpp>
#include <velmor_runtime/decoder_slots.hpp>

namespace velmor::runtime {
namespace {

using ffmpeg::testing::Media;
using ffmpeg::testing::media;

VideoDecoderHandle software_decoder(const std::filesystem::path& file) {
  auto handle = spawn_video_decoder(testing::software_opener(file));
  EXPECT_TRUE(handle.has_value());
  return std::move(*handle);
}

SourceDecoders software_sources(const std::filesystem::path& file) {
  return SourceDecoders{.decoders = {software_decoder(file), software_decoder(file)},
                        .last_requested_layer = std::nullopt,
                        .slots = {},
                        .current_slot = 0,
                        .decoded_frame_size = std::nullopt};
}

// Skimming's pace: a step every frame of a 60 Hz display for 5 s, each given up 12 ms after it
// was sent, backwards and forwards over the file after its first second (where every backward
// request makes the reader open the file anew; the cancel flag interrupts that open too).
TEST(DecoderConcurrency, SkimmingKeepsTheRequestChannelsShort) {
  const auto& file = media(Media::h264_small);
  SourceDecoders sources = software_sources(file);
  constexpr int kSteps = 300;
  constexpr auto kPeriod = std::chrono::microseconds(16'667);
  std::vector<PendingDecode> pending;
  pending.reserve(kSteps);
  std::uint64_t most_waiting = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kSteps; ++i) {
    for (const auto& decoder : sources.decoders)
      most_waiting = std::max(most_waiting, decoder.pending_requests().load());
    const std::uint64_t sweep = static_cast<std::uint64_t>(i % 60) * 320'000;  // 0 … 1.89 s
    const std::uint64_t target = (i / 60) % 2 == 0 ? 29'500'000 - sweep : 10'600'000 + sweep;
    auto request = request_slot_decode(sources, "skimmed", target, DecodeMode::exact_read_ahead);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    pending.push_back(std::move(*request));
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    pending.back().cancel->store(true);
    next += kPeriod;
    std::this_thread::sleep_until(next);
  }
  std::size_t frames = 0;
  for (auto& p : pending) {
    auto taken = p.reply.take_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(std::holds_alternative<DecodeReply>(taken)) << "a reply never arrived";
    const auto& reply = std::get<DecodeReply>(taken);
    if (reply) {
      ++frames;
    } else {
      EXPECT_EQ(reply.error().message, "Playback preroll superseded by control");
    }
  }
  // Were cancelled requests not dropped, or a cancelled reopen run to its end, the channel would
  // grow by one a frame into the hundreds.
  EXPECT_LE(most_waiting, 3U);
  EXPECT_GT(frames, 0U);
}

// A drag a frame a skim, each followed by a step back to the frame before, each sent once the one
// before is answered: the steps back are answered from the recent frames, mostly beside the
// read-ahead decode the skim started, and every answer is the frame a plain reader gives.
TEST(DecoderConcurrency, SkimsAnsweredBesideReadAheadAreThePlainReadersFrames) {
  const auto& file = media(Media::h264_small);
  SourceDecoders sources = software_sources(file);
  auto plain = ffmpeg::open_software_video_reader(file, 0);
  ASSERT_TRUE(plain.has_value());
  constexpr std::uint64_t kFrame = 333'333;
  for (std::uint64_t step = 2; step < 26; ++step) {
    const std::uint64_t frame = step / 2 - step % 2;
    const std::uint64_t target = frame * kFrame + 1000;
    auto request = request_slot_decode(sources, "skimmed", target, DecodeMode::exact_read_ahead);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    auto taken = request->reply.take_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(std::holds_alternative<DecodeReply>(taken)) << frame;
    const auto& reply = std::get<DecodeReply>(taken);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    auto expected =
        ffmpeg::read_frame_at(*plain, target, media::kExactSeekThreshold, plain->output_width, plain->output_height);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(std::get<media::VideoFramePayload::Rgba8>(reply->payload.pixels).pixels,
              std::get<ffmpeg::RgbaFrame>(*expected).pixels)
        << frame;
  }
}

}  // namespace
}  // namespace velmor::runtime
