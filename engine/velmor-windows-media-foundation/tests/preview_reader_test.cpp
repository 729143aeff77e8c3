// Preview readers on ffmpeg-made files through the stand-in: when a read issues a ReadSample,
// steps or seeks, what happens at the end, and that the frames are the FFmpeg reader's.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "support/preview_fixture.hpp"
#include <velmor_gpu/device.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::windows_media_foundation::preview_reader_test {
namespace {

using testing::Media;
using testing::media;

// Members are built in declaration order and destroyed in reverse, so platform is in place before
// the manager is made and goes last, and counter exists before scripted takes it. Each test gets a
// fresh set, so read counts start anew.
class PreviewReading : public ::testing::Test {
 protected:
  testing::PlatformStarted platform;
  DecodeDeviceManager manager = testing::make_manager();
  PreviewTrack track = testing::first_video_track(media(Media::h264_small));
  std::shared_ptr<mf::ReaderScript> counter = std::make_shared<mf::ReaderScript>();  // counts, scripts nothing
  testing::Scripted scripted{counter};

  // Reads the track member at the time of the call, so a test can assign another track first and
  // still open through here.
  PreviewReader open(bool software) {
    auto reader = open_preview_reader(track, manager, software);
    EXPECT_TRUE(reader) << reader.error().message();
    return std::move(*reader);
  }
};

// 30 fps: frame k starts at k × 333,333.33 ticks, rounded as the container stores it.
std::int64_t frame_time(int k) { return (static_cast<std::int64_t>(k) * 10'000'000 + 15) / 30; }

TEST_F(PreviewReading, ReadsAtOneTimeShareOneSampleAndSequentialReadsTakeOneEach) {
  PreviewReader reader = open(true);
  auto first = read_preview_sample_at(reader, 0);
  ASSERT_TRUE(first) << first.error().message();
  // Keeps the address, not a copy: the second read at the same time must hand back the very object
  // the reader holds, which an equal but newly decoded frame would not satisfy.
  const PreviewFrame* frame = &first->get();
  const std::uint64_t after_first = counter->read_calls();
  EXPECT_EQ(after_first, 2u);  // the current sample and one of look-ahead
  auto again = read_preview_sample_at(reader, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(&again->get(), frame);
  EXPECT_EQ(counter->read_calls(), after_first);

  for (int k = 1; k < 30; ++k) {
    const std::uint64_t before = counter->read_calls();
    // One tick after the rounded start lies inside frame k: for k = 2 the start is 20,000,015 / 30
    // = 666,667 and the request 666,668.
    auto next = read_preview_sample_at(reader, frame_time(k) + 1);
    ASSERT_TRUE(next) << k << ": " << next.error().message();
    // A step turns the look-ahead into the current sample and reads one new look-ahead, hence one
    // call for each frame.
    EXPECT_EQ(counter->read_calls(), before + 1) << "frame " << k;
  }
  // Counted over the reader's whole life, so the 29 steps forward have added nothing to the single
  // positioning seek.
  EXPECT_EQ(reader.seeks, 1u);
}

TEST_F(PreviewReading, StepsWithinTheForwardWindowAndSeeksBeyondIt) {
  struct Case {
    const char* name;
    std::int64_t from;
    std::int64_t to;
    // Handed to both reads of a case; false is the playback mode, in which no forward distance
    // causes a seek.
    bool forward_seek;
    bool seeks;
  };
  // The limit is 5,000,000 ticks: 1,000,000 to 6,000,000 still steps, 6,000,001 seeks. Both times
  // are exact starts, of frames 3 and 18, so the gap is the same measured from the request or from
  // the frame. Going back seeks in either mode: 5,999,999 belongs to frame 17, before the frame
  // held.
  const std::vector<Case> cases = {
      {"0.5 s ahead", 1'000'000, 6'000'000, true, false},
      {"one tick more", 1'000'000, 6'000'001, true, true},
      {"one tick more, playback", 1'000'000, 6'000'001, false, false},
      {"far ahead, playback", 0, 25'000'000, false, false},
      {"one tick back", 6'000'000, 5'999'999, true, true},
      {"one tick back, playback", 6'000'000, 5'999'999, false, true},
  };
  for (const auto& c : cases) {
    PreviewReader reader = open(true);
    ASSERT_TRUE(read_preview_sample_at(reader, c.from, c.forward_seek)) << c.name;
    // Taken after the first read, so only seeks caused by the second read are compared. The reader
    // is new for each case and carries no position over.
    const std::uint64_t seeks = reader.seeks;
    auto frame = read_preview_sample_at(reader, c.to, c.forward_seek);
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
    EXPECT_EQ(reader.seeks - seeks, c.seeks ? 1u : 0u) << c.name;
    EXPECT_LE(frame->get().time, c.to) << c.name;
  }
}

TEST_F(PreviewReading, ThumbnailLookupStepsUpToTwoSeconds) {
  // decode_preview_frame_at steps over a wider gap than read_preview_sample_at does with forward
  // seeking: from time 0, 20,000,000 ticks are stepped and one tick more costs a seek.
  for (const auto& [to, seeks] : {std::pair{std::int64_t{20'000'000}, 0u}, std::pair{std::int64_t{20'000'001}, 1u}}) {
    PreviewReader reader = open(true);
    ASSERT_TRUE(decode_preview_frame_at(reader, 0));
    const std::uint64_t before = reader.seeks;
    ASSERT_TRUE(decode_preview_frame_at(reader, to));
    EXPECT_EQ(reader.seeks - before, seeks) << to;
  }
}

TEST_F(PreviewReading, PastTheEndGivesTheLastFrameWithoutReading) {
  PreviewReader reader = open(true);
  // Frame 89, the last of 90, starts at 29,666,667, so this time lies inside it. Looking ahead
  // from there finds no further sample, which sets end_of_stream.
  auto end = read_preview_sample_at(reader, 29'900'000, false);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->get().time, frame_time(89));
  EXPECT_TRUE(reader.end_of_stream);
  const std::uint64_t calls = counter->read_calls();
  // Beyond the 3 s of the file, the reader answers from the frame it holds; an unchanged call
  // count shows that it doesn't ask the source again once the end is known.
  auto later = read_preview_sample_at(reader, 31'000'000, false);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->get().time, frame_time(89));
  EXPECT_EQ(counter->read_calls(), calls);
}

// A file cut short of the duration its movie box declares: stepping past the cut fails and names
// the file; the data before the cut reads as usual. A seek past the cut finds no sample, which the
// frame fallback answers with the FFmpeg reader.
TEST_F(PreviewReading, DataEndingBeforeTheDeclaredDurationIsAnError) {
  const std::filesystem::path file = media(Media::truncated_mp4);
  // Start of the last frame that can really be read, probed from the file itself, so the cases
  // below follow the cut wherever it falls.
  const auto last = static_cast<std::int64_t>(ffmpeg::testing::probe_frame_starts(file).back());
  // Replaces the fixture's track, because open() takes its track from there.
  track = testing::first_video_track(file);
  const std::string cut = "media file is truncated or damaged: ";
  struct Case {
    const char* name;
    std::optional<std::int64_t> from;  // a read before, from which the read at `time` steps
    std::int64_t time;
    std::string failure;  // a prefix; empty: the frame at or before the time
  };
  // A frame lasts 333,333.33 ticks, so last + 333,332 is still inside the final frame and last +
  // 333,334 is just past it. The cases with a `from` reach the cut by stepping and get the
  // truncation error; the one without reaches it by a seek and gets a different error.
  const std::vector<Case> cases = {
      {"before the cut", std::nullopt, 10'000'000, ""},
      {"inside the last frame", std::nullopt, last + 333'332, ""},
      {"stepping past the cut", last, last + 333'334, cut},
      {"stepping further past the cut", last + 333'334, last + 2'000'000, cut},
      {"seeking past the cut", std::nullopt, 25'000'000, "no video sample"},
  };
  for (const Case& c : cases) {
    PreviewReader reader = open(true);
    // The result is dropped because this read only sets the position; in one case it already asks
    // for a time beyond the last frame.
    if (c.from) (void)read_preview_sample_at(reader, *c.from);
    auto frame = read_preview_sample_at(reader, c.time);
    if (!c.failure.empty()) {
      ASSERT_FALSE(frame) << c.name;
      // rfind with position 0 matches only at the start of the message, which leaves room for the
      // file name after the prefix.
      EXPECT_EQ(frame.error().message().rfind(c.failure, 0), 0u) << c.name << ": " << frame.error().message();
      if (c.failure == cut) {
        EXPECT_NE(frame.error().message().find(file.string()), std::string::npos) << c.name;
      }
    } else {
      ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
      EXPECT_LE(frame->get().time, c.time) << c.name;
      // The frame may start at most one frame length, rounded up, before the time: for 10,000,000
      // no earlier than 9,666,666. Without this bound, a reader stuck at a much earlier frame
      // would pass. Past the final start the bound is taken from `last`.
      EXPECT_GE(frame->get().time, std::min(c.time, last) - 333'334) << c.name;
    }
  }
}

// Every frame of the preview reader is the FFmpeg reader's frame at that time: RGB32 within the
// converters' rounding of the software reader, NV12 slices byte for byte the D3D11VA reader's.
TEST_F(PreviewReading, FramesEqualTheFfmpegReadersAtEveryTime) {
  // The software reader yields RgbaFrame and the other one TextureFrame, so each variant is
  // compared with the FFmpeg reader that yields the same kind.
  PreviewReader rgb = open(true);
  PreviewReader nv12 = open(false);
  auto software = ffmpeg::open_software_video_reader(media(Media::h264_small), 0);
  auto hardware = ffmpeg::open_video_reader_at_native_size(media(Media::h264_small), 0, manager.device);
  ASSERT_TRUE(software && hardware);
  for (int k = 0; k < 90; ++k) {
    const std::int64_t t = frame_time(k);
    auto a = read_preview_sample_at(rgb, t);
    auto b = ffmpeg::read_frame_at(*software, static_cast<std::uint64_t>(t), 10'000'000, 320, 240);
    ASSERT_TRUE(a && b) << k;
    const auto& mine = std::get<ffmpeg::RgbaFrame>(a->get().frame);
    const auto& theirs = std::get<ffmpeg::RgbaFrame>(*b);
    // The stand-in rounds container times to ticks, the FFmpeg reader truncates.
    EXPECT_LE(mine.start - theirs.start, 1u) << k;
    // Must hold before the loop, which indexes both buffers by the size of the first.
    ASSERT_EQ(mine.pixels.size(), theirs.pixels.size()) << k;
    int worst = 0;
    for (std::size_t i = 0; i < mine.pixels.size(); ++i)
      worst = std::max(worst, std::abs(mine.pixels[i] - theirs.pixels[i]));
    EXPECT_LE(worst, 3) << "frame " << k;

    auto c = read_preview_sample_at(nv12, t);
    auto d = ffmpeg::read_frame_at(*hardware, static_cast<std::uint64_t>(t), 10'000'000, 0, 0);
    ASSERT_TRUE(c && d) << k;
    const auto& slice = std::get<ffmpeg::TextureFrame>(c->get().frame);
    const auto& decoded = std::get<ffmpeg::TextureFrame>(*d);
    EXPECT_LE(slice.start - decoded.start, 1u) << k;
    // Finds a row in an NV12 slice. The chroma plane starts after desc.height rows, the height of
    // the texture and not of the 240-row picture, and rows lie row_pitch bytes apart, which may
    // exceed 320. Only the 320 picture bytes are compared, so padding doesn't matter.
    const auto rows = [](const ffmpeg::TextureFrame& f, std::uint32_t y, bool chroma) {
      const auto& desc = f.texture->GetDesc();
      return f.texture->pixels(f.slice).data() + std::size_t{f.texture->row_pitch()} * (chroma ? desc.height + y : y);
    };
    bool same = true;
    for (std::uint32_t y = 0; y < 240 && same; ++y)
      same = std::memcmp(rows(slice, y, false), rows(decoded, y, false), 320) == 0;
    // NV12 has half as many chroma rows, 120, but each holds 160 interleaved U and V pairs and so
    // is again 320 bytes long.
    for (std::uint32_t y = 0; y < 120 && same; ++y)
      same = std::memcmp(rows(slice, y, true), rows(decoded, y, true), 320) == 0;
    EXPECT_TRUE(same) << "frame " << k;
  }
}

TEST_F(PreviewReading, HdrFirstFrameIsAP010TextureOnTheGpuAndUploadedInSoftware) {
  const PreviewTrack hdr = testing::first_video_track(media(Media::hevc_pq));
  for (const bool software : {false, true}) {
    auto reader = open_preview_reader(hdr, manager, software);
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_TRUE(reader->current) << "the open takes the first sample";
    const std::function<bool()> never = [] { return false; };
    auto frame = decode_first_preview_frame(*reader, never);
    ASSERT_TRUE(frame) << frame.error().message();
    const auto& texture = std::get<ffmpeg::TextureFrame>(frame->get().frame);
    EXPECT_TRUE(texture.p010);
    EXPECT_EQ(texture.texture->GetDesc().format, gpu::Format::P010);
    // The array size tells the two routes apart: the software route uploads into a texture of its
    // own, while the GPU route returns a slice of a 32-slice array.
    EXPECT_EQ(texture.texture->GetDesc().array_size, software ? 1u : 32u) << software;
    EXPECT_EQ(frame->get().time, 0);
    // Decoding the first frame uses the sample taken by the open, so no second seek is needed.
    EXPECT_EQ(reader->seeks, 1u);
  }
}

// The path doesn't exist and the manager is empty, yet each error is about the track: these
// refusals come before the file or the device is needed.
TEST(PreviewSource, RefusesTracksThisPathCannotServe) {
  struct Case {
    const char* name;
    NativeTrack track;
    std::string text;
  };
  NativeTrack base;
  base.kind = TrackKind::Video;
  base.codec = "vp9";
  auto with = [&](auto change) {
    NativeTrack t = base;
    change(t);
    return t;
  };
  // Either measure is enough for the 4K refusal: 3840 wide is refused at a height of only 1600,
  // and a display height of 2160 is refused with no width set.
  const std::vector<Case> cases = {
      {"FFmpeg track", with([](NativeTrack& t) { t.software = true; }), "This container requires the FFmpeg decoder"},
      {"Dolby Vision", with([](NativeTrack& t) { t.dolby_vision = true; }),
       "Dolby Vision Profile 5 requires the FFmpeg RPU reconstruction path"},
      {"VP9 3840 wide", with([](NativeTrack& t) { t.width = 3840, t.height = 1600; }),
       "4K SDR VP9 requires verified software frame contents"},
      {"VP9 2160 high on display", with([](NativeTrack& t) { t.display_height = 2160; }),
       "4K SDR VP9 requires verified software frame contents"},
  };
  const DecodeDeviceManager manager{};
  for (const auto& c : cases) {
    auto reader = open_preview_source(PreviewTrack{c.track, "/nonexistent.mkv", 0}, manager);
    ASSERT_FALSE(reader) << c.name;
    EXPECT_EQ(reader.error().text(), c.text) << c.name;
  }
  NativeTrackTable table;
  NativeTrack audio;
  audio.kind = TrackKind::Audio;
  NativeTrack locked = base;
  locked.is_protected = true;
  // The index counts video tracks only. Index 0 skips the audio entry and reaches the protected
  // track, and index 1 finds nothing although the table has two entries.
  table.probe.tracks = {audio, locked};
  auto protected_track = select_native_video_track(table, 0);
  ASSERT_FALSE(protected_track);
  EXPECT_EQ(protected_track.error().text(), "canvas preview requires unprotected video");
  auto missing = select_native_video_track(table, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MediaError::Kind::MissingVideoTrack);
}

}  // namespace
}  // namespace velmor::windows_media_foundation::preview_reader_test
