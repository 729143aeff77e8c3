// The stems' RF64 header and the subtitle texts, byte for byte.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_processing_worker/mid_side_separator.hpp>
#include <velmor_processing_worker/rf64_writer.hpp>
#include <velmor_processing_worker/subtitle_writers.hpp>

namespace velmor::processing_worker {
namespace {

namespace fs = std::filesystem;

// Goes from the highest byte down, shifting by 8 each time: bytes 44 AC give 0xAC, then 0xAC44 =
// 44100. The cast to unsigned char stops bytes above 0x7F from being sign-extended. The caller
// must keep at + width within the text.
std::uint64_t littleAt(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(StemFileTest, HeaderCarriesTheSizesOfWhatWasWritten) {
  // The process id keeps test processes running at the same time from sharing a file.
  const fs::path path = fs::temp_directory_path() / ("velmor-stem-" + std::to_string(::getpid()) + ".wav");
  {
    Rf64Writer writer(path);
    // Samples are interleaved in pairs, so this is 1000 frames. The second write adds 10 more,
    // which shows that the header counts both writes and not just the last.
    const std::vector<float> frames(2 * 1'000, 0.25F);
    writer.write(frames);
    writer.write({frames.data(), 2 * 10});
    writer.finish();
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(path);
  // A frame is two 4-byte floats, so 1010 * 8 + 92 header bytes = 8172. Stopping here on a wrong
  // size keeps the fixed offsets below within the data.
  ASSERT_EQ(bytes.size(), 1'010U * 8 + 92);
  EXPECT_EQ(bytes.substr(0, 4), "RF64");
  // In RF64 the 32-bit size is filled with ones and the real 64-bit sizes stand in the ds64 chunk.
  // The data chunk's size at 88 follows the same rule.
  EXPECT_EQ(littleAt(bytes, 4, 4), 0xFFFF'FFFFU);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEds64");
  EXPECT_EQ(littleAt(bytes, 16, 4), 28U);
  EXPECT_EQ(littleAt(bytes, 20, 8), bytes.size() - 8);  // RIFF size
  EXPECT_EQ(littleAt(bytes, 28, 8), 1'010U * 8);        // data size
  EXPECT_EQ(littleAt(bytes, 36, 8), 1'010U);            // sample count
  EXPECT_EQ(littleAt(bytes, 44, 4), 0U);                // table length
  EXPECT_EQ(bytes.substr(48, 4), "fmt ");
  struct Field {
    std::size_t at;
    int width;
    std::uint64_t value;
  };
  // The fmt fields in file order, then the length of the fact chunk. They must agree with each
  // other: 2 channels of 32 bits make 8 bytes a frame, and 44100 * 8 = 352800 bytes a second.
  for (const Field& f : std::vector<Field>{{52, 4, 16},
                                           {56, 2, 3},
                                           {58, 2, 2},
                                           {60, 4, 44'100},
                                           {64, 4, 352'800},
                                           {68, 2, 8},
                                           {70, 2, 32},
                                           {76, 4, 4}}) {
    EXPECT_EQ(littleAt(bytes, f.at, f.width), f.value) << "at " << f.at;
  }
  EXPECT_EQ(bytes.substr(72, 4), "fact");
  EXPECT_EQ(bytes.substr(84, 4), "data");
  EXPECT_EQ(littleAt(bytes, 88, 4), 0xFFFF'FFFFU);
}

TEST(StemFileTest, SeparationGivesBackEveryFrameAndSumsToItsInput) {
  // The lengths include a single frame and odd counts, so input that fills no whole block must
  // come back complete too.
  for (const std::size_t frames : {std::size_t{1}, std::size_t{1'023}, std::size_t{4'096}, std::size_t{10'007}}) {
    SCOPED_TRACE(frames);
    MidSideSeparator separator;
    std::vector<float> input(2 * frames);
    // A repeatable pattern between -1.0 and 0.99: index 1 gives 7919 % 200 = 119, so 0.19.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 7'919) % 200) / 100.0F - 1.0F;
    std::vector<float> vocals;
    std::vector<float> instrumental;
    separator.push(input, vocals, instrumental);
    // Sizes are compared only after the flush, so frames that push still holds back are counted as
    // well.
    separator.flush(vocals, instrumental);
    ASSERT_EQ(vocals.size(), input.size());
    ASSERT_EQ(instrumental.size(), input.size());
    // Comparing sample by sample also catches a delay: a stem shifted by even one frame would no
    // longer add up to the input.
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(vocals[i] + instrumental[i], input[i], 1e-6F);
  }
}

TEST(SubtitleTextTest, SrtAndVttCarryTimesAndKeepCuesWhole) {
  // The second start is 1 h, 1 min, 1 s and 1 ms, so each time field is exercised. A blank line
  // would end a cue early, so both formats drop it from the text. WebVTT forbids the arrow inside
  // cue text, so only there is it shortened to "->".
  const std::vector<TimedText> cues{{0, 1'500, "Hello"}, {3'661'001, 3'662'000, "two\n\nlines --> here"}};
  EXPECT_EQ(srtOf(cues),
            "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n2\n01:01:01,001 --> 01:01:02,000\ntwo\nlines --> here\n\n");
  EXPECT_EQ(vttOf(cues),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nHello\n\n01:01:01.001 --> 01:01:02.000\ntwo\nlines -> here\n\n");
}

}  // namespace
}  // namespace velmor::processing_worker
