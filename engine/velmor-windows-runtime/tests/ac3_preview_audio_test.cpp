/*
 * Tests how AC-3 audio is prepared and then served for preview, using a one-minute source.
 * Preparing yields a first part of up to 30 s at once, while a thread writes the complete file.
 * Seeks beyond the first part decode ranges of their own until the complete file is done. The
 * fixture sends temporary files to a folder of its own, so the tests can count what is created and
 * what is left. Positions are in ticks of 10,000,000 per second.
 */
#include <velmor_runtime/ac3_preview_audio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <support/media_fixtures.hpp>
#include <support/process.hpp>

#include "support/audio_plans.hpp"
#include "support/broken_lock.hpp"
#include <velmor_media/media_service_store.hpp>
#include <velmor_windows_ffmpeg/pcm_sink.hpp>

namespace velmor::runtime::ac3_preview_audio_test {
namespace {

using ffmpeg::testing::run_command;
using ffmpeg::testing::TempDir;
using playback_contract::PlaybackPlan;
using playback_contract::Time;
using testing::ac3_minute;

// One media item and one layer whose timeline starts at 0 with the same duration as its source
// range, so the sound plays at normal speed.
PlaybackPlan plan_for(const std::string& uri, Time start, Time duration, double volume = 1.0) {
  PlaybackPlan plan;
  playback_contract::MediaReference media;
  media.id = "m";
  media.uri = uri;
  plan.media.push_back(media);
  playback_contract::AudioLayer layer;
  layer.id = "a";
  layer.media_id = "m";
  layer.source_range = {start, duration};
  layer.timeline_range = {Time{0, 1}, duration};
  layer.volume = volume;
  plan.audio_layers.push_back(layer);
  return plan;
}

// A file that cannot be opened gives an empty vector, which the size checks then catch.
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads little-endian, as WAV headers store it. The top byte is widened first, since shifting it
// by 24 as an int could reach the sign bit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8U) | (b[at + 2] << 16U) | (std::uint32_t{b[at + 3]} << 24U);
}

// Level of 16-bit samples relative to full scale: a constant 16384 gives about -6.02 dB, and
// silence gives minus infinity.
double rms_db(const std::uint8_t* data, std::size_t bytes) {
  double sum = 0.0;
  const std::size_t count = bytes / 2;
  for (std::size_t i = 0; i < count; ++i) {
    std::int16_t v = 0;
    std::memcpy(&v, data + 2 * i, 2);
    sum += double(v) * v;
  }
  return 10.0 * std::log10(sum / double(count) / (32768.0 * 32768.0));
}

// The temporary folder of this test is its own, so what is left in it is the preparation's.
class Ac3PreviewAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv below.
    previous_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed again, not left empty, so later tests see the
    // environment they would have had.
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  [[nodiscard]] std::vector<std::string> left_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
      names.push_back(entry.path().filename().native());
    }
    return names;
  }
  Sampled<std::unique_ptr<Ac3Preparation>> prepare(const PlaybackPlan& plan, media::InterruptionCheck check = {}) {
    // An empty check is replaced by one that never interrupts.
    return prepare_ac3_preview_audio(plan, registry_, check ? check : [] { return false; });
  }

  // The folder belongs to the fixture object, which gtest creates anew for each test, so it
  // outlives TearDown and shares nothing with other tests.
  TempDir temp_;
  std::optional<std::string> previous_;
  media::AssessmentRegistryRef registry_ = media::new_media_service_store();
};

// Follows one preparation from the first part through the finished thread to the removal of its
// files.
TEST_F(Ac3PreviewAudio, AMinuteGivesAThirtySecondWindowAtOnceAndTheWholeFileLater) {
  const auto source = ac3_minute();
  auto prepared = prepare(plan_for("file://" + source.native(), {0, 1}, {60, 1}));
  ASSERT_TRUE(prepared) << prepared.error().message;
  const Ac3Preparation& p = **prepared;
  EXPECT_EQ(p.start, 0);
  EXPECT_EQ(p.end, 600'000'000);
  EXPECT_EQ(p.window_end, 300'000'000);
  // 30 s at 48,000 frames a second.
  EXPECT_EQ(p.window_frame_count, 1'440'000U);
  EXPECT_TRUE(p.window_file->path().filename().native().starts_with("velmor-audio-"));
  EXPECT_EQ(p.window_file->path().parent_path(), temp_.path());
  EXPECT_TRUE(p.complete_file->path().filename().native().starts_with("velmor-audio-complete-"));

  const auto window = bytes_of(p.window_file->path());
  // A 44-byte WAV header, then 1,440,000 frames of two channels with 2 bytes each.
  ASSERT_EQ(window.size(), 44U + 5'760'000U);
  // The RIFF size at byte 4 leaves out the first 8 bytes of the file, hence 36 plus the data; byte
  // 40 holds the size of the data alone.
  EXPECT_EQ(u32_at(window, 4), 36U + 5'760'000U);
  EXPECT_EQ(u32_at(window, 40), 5'760'000U);
  // The level of FFmpeg's own decode of the same 30 s.
  const auto reference = run_command(
      {"ffmpeg", "-v", "error", "-i", source.native(), "-t", "30", "-ac", "2", "-ar", "48000", "-f", "s16le", "-"});
  ASSERT_EQ(reference.exit_code, 0);
  // Levels are compared, not samples, so small differences in decoding or rounding do not fail the
  // test.
  EXPECT_NEAR(rms_db(window.data() + 44, 5'760'000),
              rms_db(reinterpret_cast<const std::uint8_t*>(reference.out.data()), reference.out.size()), 0.1);

  {
    auto outcome = p.completion->outcome.lock();
    ASSERT_TRUE(outcome);
    // The predicate covers a thread that finished before the wait began, whose notification would
    // otherwise be missed. The enclosing block lets go of the lock before the file is read.
    p.completion->changed.wait(outcome->native(), [&] { return (*outcome)->done; });
    EXPECT_EQ((*outcome)->failure_text, std::nullopt);
  }
  const auto complete = bytes_of(p.complete_file->path());
  // 60 s at 48,000 frames of 4 bytes.
  ASSERT_EQ(complete.size(), 44U + 11'520'000U);
  EXPECT_EQ(u32_at(complete, 40), 11'520'000U);
  // The first half of the complete file must match the first part byte for byte, so that changing
  // from one to the other is not heard.
  EXPECT_EQ(std::vector(complete.begin() + 44, complete.begin() + 44 + 5'760'000),
            std::vector(window.begin() + 44, window.end()));

  // Destroying the preparation must remove both of its files.
  prepared->reset();
  EXPECT_TRUE(left_files().empty());
}

TEST_F(Ac3PreviewAudio, VolumeIsLimitedToZeroToOne) {
  const auto uri = "file://" + ac3_minute().native();
  // The bytes are read before the preparation goes out of scope, because its files go with it.
  const auto window_of = [&](double volume) {
    auto prepared = prepare(plan_for(uri, {1, 1}, {1, 2}, volume));
    EXPECT_TRUE(prepared) << prepared.error().message;
    return prepared ? bytes_of((*prepared)->window_file->path()) : std::vector<std::uint8_t>{};
  };
  const auto full = window_of(1.0);
  // Half a second is 24,000 frames of 4 bytes.
  ASSERT_EQ(full.size(), 44U + 96'000U);
  // A volume of 2.5 must give the same bytes as 1.0, and -1.0 below must give pure silence.
  EXPECT_EQ(window_of(2.5), full);
  const auto silent = window_of(-1.0);
  ASSERT_EQ(silent.size(), full.size());
  EXPECT_TRUE(std::all_of(silent.begin() + 44, silent.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(left_files().empty());
}

TEST_F(Ac3PreviewAudio, ACheckTurningTrueDuringTheWindowCancelsAndLeavesNoFile) {
  // True from the moment the window file exists: the next question comes after the thread started.
  bool window_seen = false;
  auto prepared = prepare(plan_for("file://" + ac3_minute().native(), {0, 1}, {60, 1}), [&] {
    // Once set, the flag stays set, so the check keeps answering true even after the file has been
    // removed.
    window_seen = window_seen || !left_files().empty();
    return window_seen;
  });
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, "Audio preparation cancelled");
  EXPECT_EQ(prepared.error().code, playback_contract::ErrorCode::cancelled);
  EXPECT_TRUE(window_seen);
  EXPECT_TRUE(left_files().empty());
}

// Each case must fail with its own text and code before or after files are made, and leave the
// folder empty either way.
TEST_F(Ac3PreviewAudio, RefusalsLeaveNoFile) {
  const auto source = ac3_minute().native();
  using playback_contract::ErrorCode;
  struct Case {
    const char* name;
    PlaybackPlan plan;
    // Null where just the error code is checked and not its text.
    const char* message;
    ErrorCode code;
  };
  auto no_layer = plan_for(source, {0, 1}, {1, 1});
  no_layer.audio_layers.clear();
  auto other_media = plan_for(source, {0, 1}, {1, 1});
  // Names a media id that the plan does not contain.
  other_media.audio_layers.modify(0).media_id = "n";
  auto bad_pitch = plan_for(source, {0, 1}, {1, 1});
  bad_pitch.audio_layers.modify(0).pitch_policy = "bend";
  auto missing_track = plan_for(source, {0, 1}, {1, 1});
  // Asks for a track that the source does not have.
  missing_track.audio_layers.modify(0).track_selection.kind = playback_contract::WireSelection::Id{99};
  const Case cases[] = {
      {"no audio layer", no_layer, "Missing audio layer", ErrorCode::invalidArgument},
      {"a layer check", bad_pitch, "Invalid pitch policy", ErrorCode::invalidArgument},
      {"no such media", other_media, "Missing audio media", ErrorCode::invalidArgument},
      {"not a local URL", plan_for("file://server/share/a.ac3", {0, 1}, {1, 1}), "Invalid audio URI",
       ErrorCode::invalidArgument},
      {"a relative path", plan_for("a.ac3", {0, 1}, {1, 1}), "Invalid audio URI", ErrorCode::invalidArgument},
      {"a missing file", plan_for("/nonexistent/a.ac3", {0, 1}, {1, 1}), nullptr, ErrorCode::failed},
      {"no such track", missing_track, "Selected audio track does not exist", ErrorCode::invalidArgument},
      {"an end past the time range", plan_for(source, {std::numeric_limits<std::int64_t>::max(), 1}, {1, 1}),
       "invalid playback value: exact time arithmetic overflowed", ErrorCode::failed},
  };
  for (const auto& c : cases) {
    auto prepared = prepare(c.plan);
    ASSERT_FALSE(prepared) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(prepared.error().message, c.message) << c.name;
    }
    EXPECT_EQ(prepared.error().code, c.code) << c.name << ": " << prepared.error().message;
    EXPECT_TRUE(left_files().empty()) << c.name;
  }
  // A check that is true from the start cancels even a plan that is otherwise valid.
  auto cancelled = prepare(plan_for(source, {0, 1}, {1, 1}), [] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Audio preparation cancelled");
}

TEST_F(Ac3PreviewAudio, EdgesOfTheRange) {
  const auto uri = "file://" + ac3_minute().native();
  // An end before the start: no window frames.
  auto backwards = prepare(plan_for(uri, {2, 1}, {-1, 1}));
  ASSERT_TRUE(backwards) << backwards.error().message;
  EXPECT_EQ((*backwards)->window_frame_count, 0U);
  // Just the WAV header: an empty range still gives a well-formed file and not an error.
  EXPECT_EQ(std::filesystem::file_size((*backwards)->window_file->path()), 44U);
  // Shorter than 30 s: the window is the whole range.
  auto short_range = prepare(plan_for(uri, {1, 1}, {3, 2}));
  ASSERT_TRUE(short_range) << short_range.error().message;
  EXPECT_EQ((*short_range)->window_end, (*short_range)->end);
  // 1.5 s at 48,000 frames a second.
  EXPECT_EQ((*short_range)->window_frame_count, 72'000U);

  struct Tick {
    Time time;
    std::int64_t ticks;
  };
  // Ticks round to nearest with halves away from zero: 1/3 s drops its third of a tick, while
  // 1/20,000,000 s is half a tick and gives 1 or, negated, -1. Values out of range saturate. A
  // zero denominator gives the maximum for 5/0 and 0 for 0/0.
  const Tick ticks[] = {{{1, 3}, 3'333'333},
                        {{1, 20'000'000}, 1},
                        {{-1, 20'000'000}, -1},
                        {{std::numeric_limits<std::int64_t>::max(), 1}, std::numeric_limits<std::int64_t>::max()},
                        {{std::numeric_limits<std::int64_t>::min(), 1}, std::numeric_limits<std::int64_t>::min()},
                        {{5, 0}, std::numeric_limits<std::int64_t>::max()},
                        {{0, 0}, 0}};
  for (const auto& t : ticks)
    EXPECT_EQ(ac3_time_ticks(t.time), t.ticks) << t.time.numerator << "/" << t.time.denominator;
}

// The preparation's thread finished, its outcome then set as a test wants it.
void finish_thread(Ac3Preparation& p, bool done) {
  // Joining first means the thread can no longer change the outcome that is set below.
  p.thread.join();
  auto outcome = p.completion->outcome.lock();
  // In a helper this assertion returns from the helper alone; the test that called it goes on with
  // the failure recorded.
  ASSERT_TRUE(outcome);
  (*outcome)->done = done;
}

// Counts the decoded seek ranges by their name prefix, leaving out the first part and the complete
// file.
std::size_t seek_files(const std::vector<std::string>& names) {
  return static_cast<std::size_t>(
      std::ranges::count_if(names, [](const std::string& n) { return n.starts_with("velmor-audio-seek-"); }));
}

// Whether `path` is deleted within a few seconds.
bool gone_soon(const std::filesystem::path& path) {
  // 500 waits of 10 ms, so about 5 s at most. Polling is needed because the file is deleted on
  // another thread.
  for (int i = 0; i < 500 && std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !std::filesystem::exists(path);
}

// Walks one source through its ways of serving a position: first part, seek ranges, cache
// eviction, complete file and a failed complete file. The steps build on one another, so their
// order matters.
TEST_F(Ac3PreviewAudio, SeeksPastTheFirstPartDecodeThirtySecondRangesKeepingThree) {
  const auto source = ac3_minute();
  auto prepared = prepare(plan_for("file://" + source.native(), {0, 1}, {60, 1}));
  ASSERT_TRUE(prepared) << prepared.error().message;
  SoftwareAudioSource& p = **prepared;
  // With done set to false the complete file counts as unfinished, though its thread has ended.
  // That leaves the first part and the seek ranges to choose from, without depending on timing.
  finish_thread(p, false);

  // Up to 28 s the first part holds the next 2 s.
  ASSERT_TRUE(ensure_software_audio(p, 280'000'000));
  auto first = choose_software_audio_file(p, 280'000'000);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->path, p.window_file->path());
  EXPECT_EQ((*first)->base, 0);
  EXPECT_EQ(seek_files(left_files()), 0U);
  // No load has been recorded yet, so this already reckons with the first part's end at 30 s. A
  // single tick past 28 s changes the answer.
  EXPECT_EQ(*software_audio_uncovered(p, 280'000'000), false);
  EXPECT_EQ(*software_audio_uncovered(p, 280'000'001), true);

  // At 29 s: a range [29 s, 59 s) decoded with the kept decoder, as FFmpeg itself decodes it.
  auto none = choose_software_audio_file(p, 290'000'000);
  // Choosing does not decode: it succeeds with no file until ensure_software_audio has made one.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  ASSERT_TRUE(ensure_software_audio(p, 290'000'000));
  auto seek = choose_software_audio_file(p, 290'000'000);
  ASSERT_TRUE(seek && *seek);
  EXPECT_TRUE((*seek)->path.filename().native().starts_with("velmor-audio-seek-"));
  EXPECT_EQ((*seek)->path.parent_path(), temp_.path());
  // The base is the position of the file's first sample, so 29 s into the source is the start of
  // this file.
  EXPECT_EQ((*seek)->base, 290'000'000);
  const auto range = bytes_of((*seek)->path);
  ASSERT_EQ(range.size(), 44U + 5'760'000U);
  EXPECT_EQ(u32_at(range, 40), 5'760'000U);
  // FFmpeg's floats through the prepared WAV's 16-bit rule (x 32767, where FFmpeg's own s16 scales by
  // 32768).
  const auto reference = run_command({"ffmpeg", "-v", "error", "-ss", "29", "-i", source.native(), "-t", "30", "-ac",
                                      "2", "-ar", "48000", "-f", "f32le", "-"});
  ASSERT_EQ(reference.exit_code, 0);
  // 30 s of two-channel 32-bit floats at 48,000 frames a second.
  ASSERT_EQ(reference.out.size(), 11'520'000U);
  // Sample for sample in time, within the decoder's own noise: AC-3 fills unallocated mantissas
  // with dither from a generator that runs on from the decoder's first frame, so where decoding
  // starts moves about a quarter of the samples by one 16-bit step and a few in ten thousand by two
  // (the command itself differs this much between seeking its input and its output).
  int largest = 0;
  std::size_t beyond_one = 0;
  // 1,440,000 frames of two channels make 2,880,000 samples, each 2 bytes in our file and 4 in the
  // reference.
  for (std::size_t i = 0; i < 2'880'000; ++i) {
    std::int16_t ours = 0;
    float theirs = 0;
    std::memcpy(&ours, range.data() + 44 + 2 * i, 2);
    std::memcpy(&theirs, reference.out.data() + 4 * i, 4);
    const int step = std::abs(ours - ffmpeg::wav_sample(theirs, 1.0F));
    largest = std::max(largest, step);
    beyond_one += step > 1 ? 1U : 0U;
  }
  EXPECT_LE(largest, 2);
  EXPECT_LT(beyond_one, 2'880U);  // under 0.1 %

  // Recording the load moves the loaded end to 59 s, which puts the limit for the next 2 s at 57
  // s.
  ASSERT_TRUE(record_software_audio_load(p, (*seek)->path));
  EXPECT_EQ(*software_audio_uncovered(p, 570'000'000), false);  // 2 s before the range ends
  EXPECT_EQ(*software_audio_uncovered(p, 570'000'001), true);

  // The same seek again decodes nothing; 1 s later is a range of its own.
  const TemporaryFile* decoded = (*p.seek_cache.lock())->front().file.get();
  ASSERT_TRUE(ensure_software_audio(p, 290'000'000));
  EXPECT_EQ((*p.seek_cache.lock())->front().file.get(), decoded);
  EXPECT_EQ(seek_files(left_files()), 1U);
  ASSERT_TRUE(ensure_software_audio(p, 300'000'000));
  EXPECT_EQ((*p.seek_cache.lock())->front().start, 300'000'000);
  EXPECT_EQ(seek_files(left_files()), 2U);

  // Four distinct ranges keep the three most recently used; the first one's file goes, deleted
  // off this thread.
  ASSERT_TRUE(ensure_software_audio(p, 310'000'000));
  ASSERT_TRUE(ensure_software_audio(p, 320'000'000));
  // Ranges from 29, 30, 31 and 32 s have been asked for, and the one from 29 s, used longest ago,
  // is dropped.
  EXPECT_EQ((*p.seek_cache.lock())->size(), 3U);
  EXPECT_TRUE(gone_soon((*seek)->path));
  EXPECT_EQ(seek_files(left_files()), 3U);
  // The path was chosen before its range was dropped, so recording it as loaded must fail instead
  // of claiming audio that is gone.
  const auto expired = record_software_audio_load(p, (*seek)->path);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "Software audio source expired before loading");
  EXPECT_EQ(expired.error().code, playback_contract::ErrorCode::invalidArgument);

  // Once the thread is done without failure, the complete file serves every position.
  {
    // The block releases the lock before the next call, which takes the same lock to look at the
    // outcome.
    auto outcome = p.completion->outcome.lock();
    (*outcome)->done = true;
  }
  ASSERT_TRUE(ensure_software_audio(p, 450'000'000));
  // The count stays at three: with the complete file ready, a seek to 45 s decodes nothing.
  EXPECT_EQ(seek_files(left_files()), 3U);
  auto complete = choose_software_audio_file(p, 450'000'000);
  ASSERT_TRUE(complete && *complete);
  EXPECT_EQ((*complete)->path, p.complete_file->path());
  EXPECT_EQ((*complete)->base, 0);
  ASSERT_TRUE(record_software_audio_load(p, p.complete_file->path()));
  // 59 s has just 1 s left before the end at 60 s, yet it counts as covered because no audio
  // follows the end.
  EXPECT_EQ(*software_audio_uncovered(p, 590'000'000), false);
  ASSERT_TRUE(record_software_audio_load(p, p.window_file->path()));
  // The loaded end follows the latest load, even backwards: from 60 s with the complete file to 30
  // s with the first part.
  EXPECT_EQ(**p.loaded_end.lock(), 300'000'000);

  // A failed complete file is passed over for the seek ranges.
  {
    auto outcome = p.completion->outcome.lock();
    (*outcome)->failure_text = "decode failed";
  }
  auto after_failure = choose_software_audio_file(p, 450'000'000);
  ASSERT_TRUE(after_failure && *after_failure);
  // The ranges from 30, 31 and 32 s all contain 45 s, and the most recently used one is chosen.
  EXPECT_EQ((*after_failure)->base, 320'000'000);
}

// Each lock of a source reports its own text when it is broken, so an error tells which part
// failed.
TEST_F(Ac3PreviewAudio, BrokenLocksOfASoftwareSourceGiveTheirOwnTexts) {
  const auto uri = "file://" + ac3_minute().native();
  struct Case {
    const char* message;
    // Lambdas without captures convert to this plain function pointer.
    void (*breaks)(SoftwareAudioSource&);
  };
  const Case cases[] = {
      {"AC-3 preparation lock failed", [](SoftwareAudioSource& p) { testing::break_lock(p.completion->outcome); }},
      {"AC-3 seek cache lock failed", [](SoftwareAudioSource& p) { testing::break_lock(p.seek_cache); }},
      {"AC-3 reader lock failed", [](SoftwareAudioSource& p) { testing::break_lock(p.decoder); }},
  };
  for (const auto& c : cases) {
    auto prepared = prepare(plan_for(uri, {0, 1}, {1, 1}));
    ASSERT_TRUE(prepared) << prepared.error().message;
    // The thread must be finished before the lock is broken, since both it and this helper use the
    // outcome.
    finish_thread(**prepared, false);
    c.breaks(**prepared);
    const auto ensured = ensure_software_audio(**prepared, 0);  // past the 1 s first part
    ASSERT_FALSE(ensured) << c.message;
    EXPECT_EQ(ensured.error().message, c.message);
    EXPECT_EQ(ensured.error().code, playback_contract::ErrorCode::failed);
    EXPECT_FALSE(ensured.error().retryable);
    // A failed seek must not leave a partly written range behind.
    EXPECT_EQ(seek_files(left_files()), 0U) << c.message;
  }
  auto prepared = prepare(plan_for(uri, {0, 1}, {1, 1}));
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The loaded end is tested apart from the table because other functions read it: both asking for
  // coverage and recording a load must report its lock.
  testing::break_lock((*prepared)->loaded_end);
  const auto uncovered = software_audio_uncovered(**prepared, 0);
  ASSERT_FALSE(uncovered);
  EXPECT_EQ(uncovered.error().message, "Software audio loaded range lock failed");
  const auto recorded = record_software_audio_load(**prepared, (*prepared)->window_file->path());
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message, "Software audio loaded range lock failed");
}

}  // namespace
}  // namespace velmor::runtime::ac3_preview_audio_test
