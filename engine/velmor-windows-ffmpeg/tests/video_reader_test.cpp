// Opening refusals, stream choice, and what the reader answers on awkward files.

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/media_fixtures.hpp"
#include <velmor_windows_ffmpeg/dovi.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg::video_reader_test {
namespace {

using testing::Media;
using testing::media;

// Times are in ticks of 100 ns, so one second is 10'000'000 and a frame at 30 fps lasts about
// 333'333.
constexpr std::uint64_t kTwoSeconds = 20'000'000;

// One open and its expected outcome; without a `size` the call asks for no particular output size.
struct Refusal {
  const char* name;
  std::filesystem::path file;
  std::uint16_t ordinal;
  std::optional<OutputSize> size;
  std::string text;  // empty: the open succeeds
};

// Refusals are compared by their whole text, so a change of wording in the reader has to be made
// here too.
TEST(OpenVideoReader, RefusesWithExactTexts) {
  // The sizes sit on the edges of the accepted range: 8192 opens, 8193 and 0 are refused. Ordinals
  // count from zero, so 1 is the last one that a file with two video streams can answer. The
  // fixtures are made while this table is built, before the first open.
  const std::vector<Refusal> cases = {
      {"missing file", "/nonexistent/velmor.mp4", 0, std::nullopt, "open video container: No such file or directory"},
      {"audio only", media(Media::audio_only), 0, std::nullopt, "video stream not found"},
      {"second video stream", media(Media::two_video_mkv), 1, std::nullopt, ""},
      {"third video stream", media(Media::two_video_mkv), 2, std::nullopt, "video stream not found"},
      {"HEVC PQ", media(Media::hevc_pq), 0, std::nullopt,
       "HDR software decoding requires a precision-preserving pixel path"},
      {"H.264 High 10 in software", media(Media::h264_high10), 0, std::nullopt, ""},
      {"Dolby Vision 8.1 (PQ base layer)", media(Media::dovi_8_1), 0, std::nullopt,
       "HDR software decoding requires a precision-preserving pixel path"},
      {"Dolby Vision 8.2", media(Media::dovi_8_2), 0, std::nullopt, ""},
      {"Dolby Vision 7", media(Media::dovi_7), 0, std::nullopt, "unsupported Dolby Vision profile or configuration"},
      {"Dolby Vision 5", media(Media::dovi_5), 0, OutputSize{32, 32}, ""},
      {"8192 square", media(Media::h264_small), 0, OutputSize{8192, 8192}, ""},
      {"8193 wide", media(Media::h264_small), 0, OutputSize{8193, 100}, "invalid software video dimensions"},
      {"0 high", media(Media::h264_small), 0, OutputSize{100, 0}, "invalid software video dimensions"},
  };
  for (const Refusal& c : cases) {
    auto reader = open_video_reader(c.file, c.ordinal, c.size);
    if (c.text.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of a reader that did open.
      EXPECT_TRUE(reader) << c.name << ": " << reader.error();
    } else {
      // Stops the whole test, not just this case: without an error there is no text to compare
      // below.
      ASSERT_FALSE(reader) << c.name;
      EXPECT_EQ(reader.error(), c.text) << c.name;
    }
  }
}

TEST(OpenVideoReader, PathIsAlwaysALocalFile) {
  // A protocol name is part of a file name, never a way out of the file system.
  auto reader = open_software_video_reader("tcp://127.0.0.1:9/x.mp4", 0);
  ASSERT_FALSE(reader);
  // The text of a missing file, and not one of a failed connection, shows that the name was looked
  // up as a path.
  EXPECT_EQ(reader.error(), "open video container: No such file or directory");
}

// The widths tell the streams apart, 320 for ordinal 0 and 160 for ordinal 1. The seek at the end
// shows that the second stream can be decoded as well as found.
TEST(OpenVideoReader, OrdinalCountsVideoStreamsOnly) {
  auto first = open_software_video_reader(media(Media::two_video_mkv), 0);
  auto second = open_software_video_reader(media(Media::two_video_mkv), 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->output_width, 320u);
  EXPECT_EQ(second->output_width, 160u);
  EXPECT_EQ(second->stream_index, 2);  // audio lies between
  auto frame = seek_video_reader(*second, 0, true, kTwoSeconds, 16, 12);
  ASSERT_TRUE(frame) << frame.error();
}

TEST(OpenVideoReader, DolbyVisionProfile5KeepsTheDecoderSize) {
  auto reader = open_scaled_software_video_reader(media(Media::dovi_5), 0, 32, 32);
  ASSERT_TRUE(reader) << reader.error();
  // The 32×32 asked for above is not applied to a profile 5 stream: the reader goes on reporting
  // 64×64.
  EXPECT_TRUE(reader->dolby_vision_profile5);
  EXPECT_EQ(reader->output_width, 64u);
  EXPECT_EQ(reader->output_height, 64u);
}

TEST(ClassifyDolbyVision, ReadsTheConfigurationRecord) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> record;  // empty: none attached
    DolbyVisionKind kind;
  };
  // A missing record answers `none`, while one that is there but a byte shorter than the others
  // answers `unsupported`.
  const std::vector<Case> cases = {
      {"none", {}, DolbyVisionKind::none},
      {"7 bytes", {1, 0, 8, 1, 1, 0, 1}, DolbyVisionKind::unsupported},
      {"profile 5", {1, 0, 5, 1, 1, 0, 1, 0}, DolbyVisionKind::profile5},
      {"8.1", {1, 0, 8, 1, 1, 0, 1, 1}, DolbyVisionKind::none},
      {"8.2", {1, 0, 8, 1, 1, 0, 1, 2}, DolbyVisionKind::none},
      {"8.4", {1, 0, 8, 1, 1, 0, 1, 4}, DolbyVisionKind::none},
      {"7 with ID 6", {1, 0, 7, 1, 1, 1, 1, 6}, DolbyVisionKind::unsupported},
      {"ID 0", {1, 0, 8, 1, 1, 0, 1, 0}, DolbyVisionKind::unsupported},
  };
  for (const Case& c : cases) {
    // No file is opened: the stream is made by hand, and a new context each round keeps one case's
    // record out of the next.
    AVFormatContext* context = avformat_alloc_context();
    AVStream* stream = avformat_new_stream(context, nullptr);
    if (!c.record.empty()) {
      // The stream takes this buffer over when the call below succeeds and frees it together with
      // the context, so it has to come from av_malloc and is not freed here.
      auto* data = static_cast<std::uint8_t*>(av_malloc(c.record.size()));
      std::copy(c.record.begin(), c.record.end(), data);
      ASSERT_GE(av_stream_add_side_data(stream, AV_PKT_DATA_DOVI_CONF, data, c.record.size()), 0);
    }
    EXPECT_EQ(classify_dolby_vision(*stream), c.kind) << c.name;
    avformat_free_context(context);
  }
}

TEST(DecoderThreadCount, IsParallelismCappedAtEight) {
  // Zero, which the standard library reports when it cannot tell the parallelism, still gives one
  // thread.
  EXPECT_EQ(decoder_thread_count(0), 1u);
  EXPECT_EQ(decoder_thread_count(1), 1u);
  EXPECT_EQ(decoder_thread_count(4), 4u);
  EXPECT_EQ(decoder_thread_count(16), 8u);
}

TEST(IsHardwareDecodeError, RecognisesTheHardwareTexts) {
  EXPECT_TRUE(is_hardware_decode_error("D3D11VA receive frame: Invalid data found when processing input"));
  EXPECT_TRUE(is_hardware_decode_error("send video packet (H264): Invalid data found when processing input"));
  EXPECT_TRUE(is_hardware_decode_error("D3D11VA requires progressive 8-bit NV12 surfaces"));
  // This text has to match to its end: one more character and it no longer counts.
  EXPECT_FALSE(is_hardware_decode_error("D3D11VA requires progressive 8-bit NV12 surfaces!"));
  // The operation's name without an error text after it is not enough.
  EXPECT_FALSE(is_hardware_decode_error("D3D11VA receive frame"));
  EXPECT_FALSE(is_hardware_decode_error("no decoded frame at requested time"));
}

// Starts of every frame the reader decodes from the beginning.
std::vector<std::uint64_t> decode_all(VideoReader& reader) {
  std::vector<std::uint64_t> starts;
  for (;;) {
    auto frame = decode_next_frame(reader);
    EXPECT_TRUE(frame) << frame.error();
    // An error ends the loop like the end of the stream does, but the expectation above has then
    // already failed the test. A null frame without an error is the regular end.
    if (!frame || *frame == nullptr) break;
    starts.push_back((*frame)->start);
  }
  return starts;
}

TEST(DecodeNextFrame, DrainsThenAnswersNoneAgain) {
  auto reader = open_software_video_reader(media(Media::h264_small), 0);
  ASSERT_TRUE(reader);
  // ffprobe's list is the reference, so a frame lost, doubled or out of presentation order shows
  // up here.
  EXPECT_EQ(decode_all(*reader), testing::probe_frame_starts(media(Media::h264_small)));
  EXPECT_TRUE(reader->draining);
  // Asked twice, since the end has to be a lasting state and not a single answer.
  for (int i = 0; i < 2; ++i) {
    auto again = decode_next_frame(*reader);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, nullptr);
  }
}

TEST(DecodeNextFrame, RawStreamFramesFollowEachOther) {
  auto reader = open_software_video_reader(media(Media::raw_h264), 0);
  ASSERT_TRUE(reader) << reader.error();
  const std::vector<std::uint64_t> starts = decode_all(*reader);
  ASSERT_EQ(starts.size(), 25u);
  // The elementary stream brings no timestamps, so the starts have to come out evenly spaced:
  // 400'000 ticks are 40 ms, which puts the last frame, number 24, at 9'600'000.
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], i * 400'000) << "frame " << i;
}

TEST(DecodeNextFrame, SkipsACorruptPacket) {
  auto reader = open_software_video_reader(media(Media::corrupt), 0);
  ASSERT_TRUE(reader);
  const std::vector<std::uint64_t> starts = decode_all(*reader);
  const std::vector<std::uint64_t> intact = testing::probe_frame_starts(media(Media::h264_small));
  // Decoding goes on past the damage to the end of the stream.
  ASSERT_FALSE(starts.empty());
  // Frames may be missing around the damaged packet, so the lists are not compared whole, just
  // their last starts.
  EXPECT_EQ(starts.back(), intact.back());
  // The reader has been run to its end by now, so this seek also has to bring a drained decoder
  // back to work.
  auto late = seek_video_reader(*reader, intact.back(), true, kTwoSeconds, 32, 24);
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(output_start(*late), intact.back());
}

TEST(DecodeNextFrame, InterruptedBeforeTheCall) {
  auto reader = open_software_video_reader(media(Media::h264_small), 0);
  ASSERT_TRUE(reader);
  // Either half of the interrupt is enough while the other is null: here the flag is set, further
  // down the count is above zero.
  std::atomic<bool> stop{true};
  auto frame = decode_next_frame(*reader, DecodeInterrupt{&stop, nullptr});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "video decode interrupted");
  std::atomic<std::uint64_t> waiting{1};
  frame = decode_next_frame(*reader, DecodeInterrupt{nullptr, &waiting});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "video decode interrupted");
}

TEST(SeekVideoReader, TruncatedFilesAnswerTheirLastFrame) {
  for (Media file : {Media::truncated_mp4, Media::truncated_ts}) {
    const std::vector<std::uint64_t> decodable = testing::probe_frame_starts(media(file));
    ASSERT_FALSE(decodable.empty());
    auto reader = open_software_video_reader(media(file), 0);
    ASSERT_TRUE(reader) << reader.error();
    // The request is for 60 s. The expected answer comes from ffprobe on the same cut file, so it
    // is the last frame left there and not the last one of the whole clip.
    auto out = seek_video_reader(*reader, 600'000'000, true, kTwoSeconds, 32, 24);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(output_start(*out), decodable.back());
  }
}

// The frame ffprobe shows at `time`: the last start at or before it, else the first.
std::uint64_t probed_frame_at(const std::vector<std::uint64_t>& starts, std::uint64_t time) {
  // With starts 0, 333'333 and 666'667, time 400'000 finds 666'667 and steps back to 333'333; a
  // time equal to a start answers that start. The list must be sorted and not empty.
  auto after = std::upper_bound(starts.begin(), starts.end(), time);
  return after == starts.begin() ? starts.front() : *(after - 1);
}

// A file whose data stops before the duration its header declares: a time in the missing part is
// an error naming the file, never a held picture. The data that is there, and times at or past
// the declared end, read as in a whole file.
TEST(SeekVideoReader, DataEndingBeforeTheDeclaredDurationIsAnError) {
  constexpr std::uint64_t kFrame = 333'333;  // 30 fps
  // The end of the last frame left in the file, taken as its start plus one frame's length. One
  // tick earlier still reads, and from this tick on the request fails.
  const std::uint64_t cut = testing::probe_frame_starts(media(Media::truncated_mp4)).back() + kFrame;
  struct Case {
    const char* name;
    Media file;
    std::uint64_t time;
    bool fails;
  };
  // At 30 fps the last frame of the 3 s clip, number 89, starts at 29'666'667 and lasts until
  // 30'000'000, so 29'990'000 lies inside it. In the cut MP4 the error covers the times from the
  // cut up to 30'000'000, with that end itself left out.
  const std::vector<Case> cases = {
      {"whole file, its last frame", Media::h264_small, 29'666'667, false},
      {"whole file, inside its last frame", Media::h264_small, 29'990'000, false},
      {"whole file, at its declared end", Media::h264_small, 30'000'000, false},
      {"whole file, past its end", Media::h264_small, 600'000'000, false},
      {"truncated, before the cut", Media::truncated_mp4, 10'000'000, false},
      {"truncated, its last frame", Media::truncated_mp4, cut - kFrame, false},
      {"truncated, inside its last frame", Media::truncated_mp4, cut - 1, false},
      {"truncated, at the cut", Media::truncated_mp4, cut, true},
      {"truncated, seeking past the cut", Media::truncated_mp4, 25'000'000, true},
      {"truncated, inside the declared last frame", Media::truncated_mp4, 29'990'000, true},
      {"truncated, at the declared end", Media::truncated_mp4, 30'000'000, false},
      {"truncated, past the declared end", Media::truncated_mp4, 600'000'000, false},
      // Durations FFmpeg estimates, or the container's that covers the audio, declare nothing.
      {"truncated transport stream", Media::truncated_ts, 25'000'000, false},
      {"audio outlasting the video", Media::long_audio, 15'000'000, false},
      {"variable frame rate, inside its last frame", Media::vfr, 47'500'000, false},
  };
  for (const Case& c : cases) {
    // A new reader for each case, so that no position or frame kept from the case before can
    // answer this one.
    auto reader = open_software_video_reader(media(c.file), 0);
    ASSERT_TRUE(reader) << c.name << ": " << reader.error();
    auto out = seek_video_reader(*reader, c.time, true, kTwoSeconds, 32, 24);
    if (c.fails) {
      ASSERT_FALSE(out) << c.name;
      // With a start position of 0, rfind tries the beginning alone, so this is a test for a
      // prefix.
      EXPECT_EQ(out.error().rfind("media file is truncated or damaged: ", 0), 0u) << c.name << ": " << out.error();
      EXPECT_NE(out.error().find(media(c.file).string()), std::string::npos) << c.name << ": " << out.error();
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error();
      // The reference is probed from the case's own file. For the audio that outlasts the video, a
      // request at 1.5 s therefore expects the last frame of the 1 s of video.
      EXPECT_EQ(output_start(*out), probed_frame_at(testing::probe_frame_starts(media(c.file)), c.time)) << c.name;
    }
  }
}

TEST(SeekVideoReader, PlayingAcrossTheCutFailsFromThereAndTheReaderGoesOn) {
  constexpr std::uint64_t kFrame = 333'333;
  const std::vector<std::uint64_t> starts = testing::probe_frame_starts(media(Media::truncated_mp4));
  auto reader = open_software_video_reader(media(Media::truncated_mp4), 0);
  ASSERT_TRUE(reader);
  // Six requests a frame apart, ending exactly on the last start. Steps of 333'333 can miss a
  // rounded start by a tick, so the expected frame is looked up for each time. The subtraction is
  // unsigned and needs a last start at least five frames into the file.
  for (std::uint64_t t = starts.back() - 5 * kFrame; t <= starts.back(); t += kFrame) {
    auto out = seek_video_reader(*reader, t, true, kTwoSeconds, 32, 24);
    ASSERT_TRUE(out) << t << ": " << out.error();
    EXPECT_EQ(output_start(*out), probed_frame_at(starts, t));
  }
  // The second round shows that the error repeats with the same text and is not used up by the
  // first answer.
  for (int again = 0; again < 2; ++again) {
    auto out = seek_video_reader(*reader, starts.back() + kFrame + 1, true, kTwoSeconds, 32, 24);
    ASSERT_FALSE(out);
    // Dividing ticks by 1e7 gives seconds, so an end at 18'000'000 would read 1.800 s. The 3.000 s
    // are the whole clip's length, which the index at the front of the cut file still declares.
    EXPECT_EQ(out.error(),
              fmt::format("media file is truncated or damaged: its video ends at {:.3f} s of 3.000 s: {}",
                          static_cast<double>(starts.back() + kFrame) / 1e7, media(Media::truncated_mp4).string()));
  }
  // Going back to 0.5 s has to work after both errors: the failure belongs to the request, not to
  // the reader.
  auto earlier = seek_video_reader(*reader, 5'000'000, true, kTwoSeconds, 32, 24);
  ASSERT_TRUE(earlier) << earlier.error();
  EXPECT_EQ(output_start(*earlier), probed_frame_at(starts, 5'000'000));
}

TEST(SeekVideoReader, ReaderThatCannotSeekReopensForEarlierTimes) {
  auto reader = open_software_video_reader(media(Media::truncated_mp4), 0);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(seek_video_reader(*reader, 600'000'000, true, kTwoSeconds, 32, 24));  // the seek finds nothing
  // The rest of the test depends on this state: with seeking off, an earlier time is reached by
  // opening the file again, which shows as a new input context.
  ASSERT_FALSE(reader->seek_enabled);
  const AVFormatContext* reopened = reader->input.get();
  auto earlier = seek_video_reader(*reader, 12'000'000, true, kTwoSeconds, 32, 24);
  ASSERT_TRUE(earlier) << earlier.error();
  // 1.2 s is exactly the start of frame 36 and 1.5 s that of frame 45, so the answered starts
  // equal the requested times.
  EXPECT_EQ(output_start(*earlier), 12'000'000u);
  EXPECT_NE(reader->input.get(), reopened);
  EXPECT_FALSE(reader->seek_enabled);
  const AVFormatContext* again = reader->input.get();
  auto later = seek_video_reader(*reader, 15'000'000, true, kTwoSeconds, 32, 24);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(output_start(*later), 15'000'000u);
  EXPECT_EQ(reader->input.get(), again);  // decoded forward
}

TEST(SeekVideoReader, RotatedFileStaysInCodedOrientation) {
  auto reader = open_software_video_reader(media(Media::rotated), 0);
  ASSERT_TRUE(reader);
  // The size asked for is the reader's own, so a rotation applied to it would show below as
  // 240×320.
  auto out = seek_video_reader(*reader, 0, true, kTwoSeconds, reader->output_width, reader->output_height);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(std::get<RgbaFrame>(*out).width, 320u);
  EXPECT_EQ(std::get<RgbaFrame>(*out).height, 240u);
}

TEST(SeekVideoReader, InterruptFailsAtOnceAndLeavesThePosition) {
  auto reader = open_software_video_reader(media(Media::h264_small), 0);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(read_frame_at(*reader, 5'000'000, kTwoSeconds, 32, 24));
  std::atomic<bool> stop{true};
  auto out = read_frame_at(*reader, 20'000'000, kTwoSeconds, 32, 24, stop);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "video decode interrupted");
  // The time of the cancelled request is not recorded; the last one that was answered stays.
  EXPECT_EQ(reader->last_request_time, 5'000'000u);
}

// The reopen for a target in the first second reads the file from a pipe that stalls after a few
// bytes; the request is cancelled while the open waits there.
TEST(SeekVideoReader, ACancelledRequestStopsItsReopen) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "clip.mp4";
  std::filesystem::copy_file(media(Media::h264_small), path);
  auto reader = open_software_video_reader(path, 0);
  ASSERT_TRUE(reader);
  // Puts the reader at 2 s, so that the later request for 0.5 s lies behind it.
  ASSERT_TRUE(read_frame_at(*reader, 20'000'000, kTwoSeconds, 32, 24));
  // The reader keeps its open file through the rename, while the next open by name meets the pipe
  // that takes its place.
  std::filesystem::rename(path, dir.path() / "bytes.mp4");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);  // the reader stops reading once it gives up
  std::atomic<bool> stop{false};
  // Opening a pipe blocks until its other end is opened too, so the writing side needs a thread of
  // its own beside the read below.
  std::thread writer([&] {
    std::ifstream in(dir.path() / "bytes.mp4", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int fd = ::open(path.c_str(), O_WRONLY);  // returns once the reopen has the pipe open
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), 64), 64);
    // No more bytes come: every read after these checks the flag first, so the open cannot finish.
    stop = true;
    ::close(fd);
  });
  auto out = read_frame_at(*reader, 5'000'000, kTwoSeconds, 32, 24, stop);
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  writer.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "video decode interrupted");
  EXPECT_EQ(reader->last_request_time, 20'000'000u);  // the reader is left as it was
}

TEST(SeekVideoReader, SameTimeInsideAFrameComesFromTheCache) {
  auto reader = open_software_video_reader(media(Media::h264_small), 0);
  ASSERT_TRUE(reader);
  // This gives 3'334'330, while frame 10 starts at 3'333'333: 997 ticks into the frame and well
  // short of the next.
  const std::uint64_t inside = 10 * 333'333 + 1000;  // just after frame 10 starts
  auto first = seek_video_reader(*reader, inside, true, kTwoSeconds, 32, 24);
  ASSERT_TRUE(first);
  const auto request_time = reader->last_request_time;
  auto second = seek_video_reader(*reader, inside, true, kTwoSeconds, 32, 24);
  ASSERT_TRUE(second);
  EXPECT_EQ(output_start(*second), output_start(*first));
  EXPECT_EQ(reader->last_request_time, request_time);
}

TEST(SeekVideoReader, BeforeTheFirstFrameAnswersItWithoutLookingBack) {
  auto reader = open_software_video_reader(media(Media::late_video), 0);
  ASSERT_TRUE(reader);
  const std::uint64_t first = testing::probe_frame_starts(media(Media::late_video)).front();
  // The request below is for 0.05 s, so the test means something only if the first frame starts
  // later than that; the assertion checks the fixture for it.
  ASSERT_GT(first, 500'000u);
  const AVFormatContext* input = reader->input.get();
  auto out = seek_video_reader(*reader, 500'000, true, kTwoSeconds, 16, 12);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(output_start(*out), first);
  EXPECT_EQ(reader->first_frame_time, first);
  // The same input context and seeking still on show that the reader neither reopened the file nor
  // gave up seeking to look for an earlier frame.
  EXPECT_EQ(reader->input.get(), input);
  EXPECT_TRUE(reader->seek_enabled);
}

TEST(StampDecodedFrame, OwnTimestampElseSynthesized) {
  FramePtr frame = allocate_frame();
  // Serves as the time base here: a unit is 1/90'000 s, so the pts of 180'000 is 2 s, or
  // 20'000'000 ticks.
  const FrameRate base{1, 90'000};
  frame->pts = 180'000;
  EXPECT_EQ(stamp_decoded_frame(*frame, base, 0, std::nullopt), 20'000'000u);
  // The container start is in microseconds: 2 s less 1.5 s leaves 0.5 s. A start of 3 s would give
  // a negative time, which is held at 0.
  EXPECT_EQ(stamp_decoded_frame(*frame, base, 1'500'000, std::nullopt), 5'000'000u);  // container start
  EXPECT_EQ(stamp_decoded_frame(*frame, base, 3'000'000, std::nullopt), 0u);          // before it
  frame->best_effort_timestamp = 90'000;
  // 90'000 units are 1 s, so the best-effort value wins over both the pts of 2 s and the fallback
  // of 7.
  EXPECT_EQ(stamp_decoded_frame(*frame, base, 0, 7), 10'000'000u);  // best effort first
  frame->pts = AV_NOPTS_VALUE;
  frame->best_effort_timestamp = AV_NOPTS_VALUE;
  // Without a timestamp of its own the frame takes the fallback unchanged, already in ticks; with
  // no fallback either there is no start at all.
  EXPECT_EQ(stamp_decoded_frame(*frame, base, 0, 2'400'000), 2'400'000u);
  EXPECT_EQ(stamp_decoded_frame(*frame, base, 0, std::nullopt), std::nullopt);
}

TEST(ReopenVideoReader, KeepsTheSessionsCellAndStopsSeeking) {
  auto reader = open_software_video_reader(media(Media::h264_small), 0);
  ASSERT_TRUE(reader);
  const SharedDecodeTarget cell = reader->decode_target;
  set_decode_target(*cell, 7);
  // Target and acknowledgement are made equal so that the reopen has something to undo: afterwards
  // the target is still 7 but no longer counts as reached.
  cell->acknowledged.store(7);
  const AVFormatContext* old_input = reader->input.get();
  ASSERT_TRUE(reopen_video_reader(*reader));
  EXPECT_NE(reader->input.get(), old_input);
  // The very same cell and not an equal copy, so whoever held it before the reopen still shares it
  // with the reader.
  EXPECT_EQ(reader->decode_target, cell);
  EXPECT_EQ(decode_target(*cell), 7u);
  EXPECT_FALSE(decode_target_reached(*cell));
  EXPECT_FALSE(reader->seek_enabled);
}

TEST(ReopenVideoReader, FailureLeavesTheReaderAsItWas) {
  testing::TempDir dir;
  const auto copy = dir.path() / "copy.mp4";
  std::filesystem::copy_file(media(Media::h264_small), copy);
  auto reader = open_software_video_reader(copy, 0);
  ASSERT_TRUE(reader);
  // Removing the name leaves the reader's open file readable, so a new open fails while the old
  // input goes on working.
  std::filesystem::remove(copy);
  const AVFormatContext* input = reader->input.get();
  auto reopened = reopen_video_reader(*reader);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), "open video container: No such file or directory");
  EXPECT_EQ(reader->input.get(), input);
  EXPECT_TRUE(reader->seek_enabled);
  // Reading a frame shows that the kept input still decodes, beyond the pointer being unchanged.
  EXPECT_TRUE(seek_video_reader(*reader, 0, true, kTwoSeconds, 32, 24));
}

}  // namespace
}  // namespace velmor::ffmpeg::video_reader_test
