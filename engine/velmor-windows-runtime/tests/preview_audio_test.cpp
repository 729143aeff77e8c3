/*
 * Tests how a playback plan becomes 16-bit WAV audio for preview, either as one file for the
 * entire plan or as a bounded window that starts at a chosen frame. Expected samples come from a
 * separate mix of the same plan, taken block by block through mix_audio_block and converted with
 * wav_sample, so the tests compare two routes to one result. Other cases cover the window's
 * clipping and block order, reuse of decoded audio through a shelf, and refusals. Files are
 * written through the options of a PreviewFolder, whose listing shows whether a failed call left
 * anything behind.
 */
#include <velmor_runtime/preview_audio.hpp>

#include <gtest/gtest.h>

#include "support/audio_plans.hpp"
#include "support/pcm_fixtures.hpp"
#include "support/preview_fixtures.hpp"
#include <velmor_media_foundation/core.hpp>
#include <velmor_media_foundation/reader_script.hpp>
#include <velmor_windows_ffmpeg/pcm_sink.hpp>

namespace velmor::runtime::preview_audio_test {
namespace {

namespace fs = std::filesystem;
using playback_contract::ErrorCode;
using playback_contract::PlaybackPlan;
using testing::audio_layer;
using testing::audio_plan;
using testing::PreviewFolder;
using testing::t;
using testing::wav_samples;
using testing::Wave;
using testing::wave;

using testing::kNever;

PlaybackPlan silent_plan(Time duration) {
  // With no media and no layers the mix is silence, so the duration alone decides the frame count
  // and whether a file or windows result.
  auto plan = audio_plan({}, {});
  plan.duration = duration;
  return plan;
}

// Two layers: a 440 Hz sine at volume 3 over [0, 2 s), which clips, and a 1 kHz sine over
// [1 s, 2 s); nothing covers [2 s, 3 s).
PlaybackPlan clipping_plan() {
  // Volume 3 pushes the sine's peaks past full scale, so the comparison also covers the clamp and
  // not just in-range rounding.
  auto loud = audio_layer("a", t(0), t(2), t(0), t(2));
  loud.volume = 3.0;
  auto plan = audio_plan({{"a", wave(Wave::sine_440_4s)}, {"b", wave(Wave::sine_1k_2s)}},
                         {loud, audio_layer("b", t(1), t(1), t(0), t(1))});
  plan.duration = t(3);
  return plan;
}

// Throws on failure instead of asserting, because a fatal gtest assertion can't be used in a
// function that returns a value.
PreparedAudio prepared(const PlaybackPlan& plan) {
  auto result = prepare_audio(plan, testing::native_registry(), std::nullopt, nullptr);
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(*result);
}

// The export mix of frames [0, frames) through the 16-bit rule.
std::vector<std::int16_t> expected_samples(const PlaybackPlan& plan, std::uint64_t frames) {
  // A fresh preparation, so this reference mix shares no PreparedAudio with the mix being checked.
  PreparedAudio audio = prepared(plan);
  const std::atomic<bool> never{false};
  std::vector<std::int16_t> out;
  // The last block is cut to what remains: for 144'000 frames, 35 full blocks reach 143'360 and
  // the 36th holds 640.
  for (std::uint64_t at = 0; at < frames; at += 4'096) {
    auto block =
        mix_audio_block(audio, static_cast<std::int64_t>(at), std::min<std::uint64_t>(4'096, frames - at), never);
    if (!block) throw std::runtime_error(block.error().message);
    for (float v : *block) out.push_back(ffmpeg::wav_sample(v, 1.0F));
  }
  return out;
}

TEST(MixedAudioWindow, SpansClipToThePlanAndWriteInBlocksOf4096) {
  struct Case {
    std::uint64_t start, total, end;
    std::vector<std::uint64_t> blocks;
  };
  // Cursors count frames of the plan, not of the window, so the first is 12'288 and the last is
  // 12'288 + 359 * 4'096 = 1'482'752.
  std::vector<std::uint64_t> full;
  for (std::uint64_t b = 0; b < 360; ++b) full.push_back(12'288 + b * 4'096);
  // The first and third cases end at the plan's total. The second has more left than a window
  // holds, so it stops after 360 blocks, 1'474'560 frames. In the third, the block at 4'096
  // carries just 904 frames.
  const Case cases[] = {
      {0, 1'000'000, 1'000'000, {}},
      {12'288, 3'000'000, 12'288 + 1'474'560, full},
      {0, 5'000, 5'000, {0, 4'096}},
  };
  for (const Case& c : cases) {
    PreviewFolder folder;
    auto options = folder.options();
    std::vector<std::uint64_t> blocks;
    options->before_block = [&](std::uint64_t cursor) { blocks.push_back(cursor); };
    // Holds no sources, so the window must still be written at full length, filled with zeros.
    PreparedAudio none;
    auto window = mix_audio_window(none, c.start, c.total, CancelTest(kNever), *options);
    ASSERT_TRUE(window) << window.error().message;
    EXPECT_EQ((*window)->start_frame, c.start);
    EXPECT_EQ((*window)->end_frame, c.end);
    // A 44-byte header, then 4 bytes per frame for two 16-bit channels: 5'000 frames give 20'044
    // bytes.
    EXPECT_EQ(fs::file_size((*window)->path()), 44 + 4 * (c.end - c.start)) << c.total;
    EXPECT_TRUE((*window)->path().filename().string().starts_with("velmor-audio-window-"));
    // An empty list means the cursors aren't checked for that case, not that no block is expected.
    if (!c.blocks.empty()) {
      EXPECT_EQ(blocks, c.blocks) << c.total;
    }
    const auto samples = wav_samples((*window)->path());
    EXPECT_TRUE(std::ranges::all_of(samples, [](std::int16_t s) { return s == 0; }));
  }
}

TEST(MixedAudioWindow, AStartAtTheEndIsEmptyAndLeavesNoFile) {
  PreviewFolder folder;
  PreparedAudio none;
  auto window = mix_audio_window(none, 1'000'000, 1'000'000, CancelTest(kNever), *folder.options());
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().message, "Empty mixed audio window");
  EXPECT_EQ(window.error().code, ErrorCode::invalidArgument);
  EXPECT_TRUE(folder.files().empty());
}

TEST(MixedAudioWindow, SamplesAreTheExportMixThroughThe16BitRule) {
  const auto plan = clipping_plan();
  PreviewFolder folder;
  PreparedAudio audio = prepared(plan);
  auto window = mix_audio_window(audio, 0, 144'000, CancelTest(kNever), *folder.options());
  ASSERT_TRUE(window) << window.error().message;
  const auto samples = wav_samples((*window)->path());
  ASSERT_EQ(samples, expected_samples(plan, 144'000));
  // Both limits must occur, which proves that the plan really clips. The negative limit is
  // -32'767, not -32'768, so the range is symmetric.
  EXPECT_TRUE(std::ranges::count(samples, 32'767) > 0 && std::ranges::count(samples, -32'767) > 0);
  // Samples are interleaved in pairs, so 2 * 96'000 skips the first 2 s at 48 kHz and leaves the
  // uncovered last second.
  EXPECT_TRUE(std::all_of(samples.begin() + 2 * 96'000, samples.end(), [](std::int16_t s) { return s == 0; }));
}

TEST(PreparePreviewAudio, APlanOfAtMost30sIsOneFileOfItsFrames) {
  PreviewFolder folder;
  auto thirty = prepare_preview_audio(silent_plan(t(30)), testing::native_registry(), t(0), nullptr, folder.options());
  ASSERT_TRUE(thirty) << thirty.error().message;
  // std::get throws if the result holds the other alternative, so this line also checks that
  // exactly 30 s still gives a single file.
  const auto& file = std::get<PreparedFile>(*thirty);
  EXPECT_EQ(file.frames, 1'440'000U);
  EXPECT_EQ(fs::file_size(file.file->path()), 5'760'044U);
  EXPECT_TRUE(file.file->path().filename().string().starts_with("velmor-audio-"));

  const auto plan = clipping_plan();
  auto mixed = prepare_preview_audio(plan, testing::native_registry(), t(0), nullptr, folder.options());
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(wav_samples(std::get<PreparedFile>(*mixed).file->path()), expected_samples(plan, 144'000));

  // Copied because `file` refers into `thirty`, and the assignment below destroys what it refers
  // to.
  const fs::path path = file.file->path();
  thirty = std::unexpected(RuntimeError{});
  EXPECT_FALSE(fs::exists(path));  // the last holder took the file with it
}

// Two layers of one file, the first trimmed to `first`, the second after it from 2 s.
PlaybackPlan trimmed_plan(const fs::path& media, Time first) {
  // A shorter `first` moves the second layer earlier on the timeline but leaves its source range
  // at [2 s, 3 s). Trimming from 1 s to 1/2 s therefore needs no source audio that the longer
  // version did not already use.
  auto plan = audio_plan({{"a", media}},
                         {audio_layer("a", t(0), first, t(0), first), audio_layer("a", first, t(1), t(2), t(1))});
  plan.duration = t(3);
  return plan;
}

std::vector<std::int16_t> prepared_file_samples(const AudioResult<PreparedPreviewAudio>& prepared) {
  if (!prepared) throw std::runtime_error(prepared.error().message);
  return wav_samples(std::get<PreparedFile>(*prepared).file->path());
}

TEST(PreparePreviewAudio, AShelfCarriesDecodedWindowsToTheNextMixOfTheSameFile) {
  PreviewFolder folder;
  const PreviewFolder media_folder;
  const fs::path media = media_folder.path() / "edited.wav";
  // Works on a private copy, since the test later overwrites this file and the fixture must stay
  // intact.
  fs::copy_file(wave(Wave::sine_440_4s), media);
  // A copy of the options, so that adding the shelf doesn't alter the object the folder handed
  // out; `plain` relies on mixing without a shelf.
  auto shelved = std::make_shared<PreviewAudioOptions>(*folder.options());
  shelved->preparation.shelf = std::make_shared<PcmSourceShelf>();
  const auto registry = testing::native_registry();
  const auto plain = [&](const PlaybackPlan& plan) {
    return prepared_file_samples(prepare_preview_audio(plan, registry, t(0), nullptr, folder.options()));
  };

  auto counting = std::make_shared<mf::ReaderScript>();
  // Must be in place before the first mix, so that its reads are counted.
  const mf::ScriptedSynchronousReaders scripted(counting);
  (void)prepared_file_samples(prepare_preview_audio(trimmed_plan(media, t(1)), registry, t(0), nullptr, shelved));
  // Taken as the baseline; the check that it is above zero keeps the later equality from passing
  // merely because nothing was ever counted.
  const std::uint64_t decoded = counting->read_calls();
  EXPECT_GT(decoded, 0U);
  const auto trimmed =
      prepared_file_samples(prepare_preview_audio(trimmed_plan(media, t(1, 2)), registry, t(0), nullptr, shelved));
  EXPECT_EQ(counting->read_calls(), decoded) << "the trim's mix decoded nothing again";
  EXPECT_EQ(trimmed, plain(trimmed_plan(media, t(1, 2))));
  EXPECT_EQ(mf::media_foundation_startup_count(), 0U) << "the shelf keeps no reader open";

  // The file replaced by another of a different length: a new version, decoded afresh.
  fs::copy_file(wave(Wave::sine_1k_2s), media, fs::copy_options::overwrite_existing);
  // Read again rather than reusing `decoded`, because the unshelved mix above may have added reads
  // of its own.
  const std::uint64_t before = counting->read_calls();
  const auto replaced =
      prepared_file_samples(prepare_preview_audio(trimmed_plan(media, t(1, 2)), registry, t(0), nullptr, shelved));
  EXPECT_GT(counting->read_calls(), before);
  EXPECT_EQ(replaced, plain(trimmed_plan(media, t(1, 2))));
  // Guards against both mixes agreeing on stale audio: the new content must be audible in the
  // result.
  EXPECT_NE(replaced, trimmed);
}

TEST(PreparePreviewAudio, TheSmallestLongerPlanTakesWindows) {
  PreviewFolder folder;
  constexpr std::uint32_t den = 4'294'967'295U;
  // One 4'294'967'295th of a second over 30 s. The product needs 64 bits; in 32 it would wrap to
  // 4'294'967'266.
  const Time longer{30 * static_cast<std::int64_t>(den) + 1, den};
  auto result = prepare_preview_audio(silent_plan(longer), testing::native_registry(), t(0), nullptr, folder.options());
  ASSERT_TRUE(result) << result.error().message;
  const auto& handle = *std::get<MixedWindows>(*result).handle;
  // The excess is far less than one frame, yet it rounds up to a whole one: 1'440'000 + 1. That is
  // still under the 1'474'560 frames a window can hold, so the first window covers the plan.
  EXPECT_EQ(handle.total_frames(), 1'440'001U);
  EXPECT_EQ(handle.initial_window()->start_frame, 0U);
  EXPECT_EQ(handle.initial_window()->end_frame, 1'440'001U);
  auto guard = handle.state().fields.lock();
  EXPECT_FALSE((*guard)->requested || (*guard)->rendering);  // the window reaches the end: nothing ahead
}

TEST(PreparePreviewAudio, RefusalsLeaveNoFile) {
  PreviewFolder folder;
  // Already true before the call, so preparation meets the cancellation without any timing between
  // threads.
  auto set = std::make_shared<std::atomic<bool>>(true);
  struct Case {
    PlaybackPlan plan;
    Time position;
    std::shared_ptr<const std::atomic<bool>> cancel;
    std::string message;
    ErrorCode code;
  };
  // A position past the end gives the same error as a window starting at the last frame. A
  // negative duration fails in the number conversion, hence `failed` and not `invalidArgument`.
  // Cancellation is tried at 60 s and at 10 s to cover both the windowed and the single-file
  // route.
  const Case cases[] = {
      {silent_plan(t(60)), t(100), nullptr, "Empty mixed audio window", ErrorCode::invalidArgument},
      {silent_plan(t(-1)), t(0), nullptr, "number too small to fit in target type", ErrorCode::failed},
      {silent_plan(t(60)), t(0), set, "Audio preparation cancelled", ErrorCode::cancelled},
      {silent_plan(t(10)), t(0), set, "Audio preparation cancelled", ErrorCode::cancelled},
  };
  for (const Case& c : cases) {
    auto result = prepare_preview_audio(c.plan, testing::native_registry(), c.position, c.cancel, folder.options());
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().code, c.code) << c.message;
    EXPECT_TRUE(folder.files().empty()) << c.message;
  }
}

}  // namespace
}  // namespace velmor::runtime::preview_audio_test
