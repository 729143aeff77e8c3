/*
 * Checks the writer that decodes a source into a 48 kHz stereo 16-bit WAV, judging it by the bytes
 * left on disk. A test creates a placeholder that holds only a header, points a request at it,
 * runs the writer, then reads the file back and picks out header fields or samples. Hooks take the
 * place of the disk where a write must fail, be cancelled midway or meet the size limit. The AC-3
 * preparation at the end reports through a shared outcome that another thread can wait on.
 */
#include <velmor_runtime/prepared_wav.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"

namespace velmor::runtime::prepared_wav_test {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::Media;
using ffmpeg::testing::TempDir;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes as little-endian. The top byte is widened first because a uint8_t promotes to
// int, where 0x80 << 24 would not fit. The caller makes sure that at + 3 is inside the buffer.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// Needs at least a full header in b: the subtraction is unsigned and would wrap on less.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& b) {
  std::vector<std::int16_t> out((b.size() - kPreparedWavHeaderBytes) / 2);
  std::memcpy(out.data(), b.data() + kPreparedWavHeaderBytes, out.size() * 2);
  return out;
}

// A WAV of float samples holding exactly `values` (frames of two), repeated `times` times.
fs::path float_wav(const fs::path& folder, const std::vector<float>& values, int times) {
  const fs::path raw = folder / "values.f32";
  {
    // The enclosing block ends the stream's life, so the data is flushed before ffmpeg opens the
    // file.
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < times; ++i) out.write(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  }
  const fs::path wav = folder / "values.wav";
  // The samples stay float, so values beyond 1.0 and NaN reach the writer unclipped.
  ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i",
                                raw.string(), "-c:a", "pcm_f32le", wav.string()});
  return wav;
}

// Owns the placeholder that a request writes into. dir comes first so that it is destroyed last,
// after file has let go of the WAV inside it. end is in 100 ns units: the default 10,000,000 is
// one second.
struct Fixture {
  TempDir dir;
  std::shared_ptr<const TemporaryFile> file;
  PreparedWavRequest request;

  explicit Fixture(const fs::path& source, std::int64_t end = 10'000'000) {
    file = *create_prepared_wav("velmor-audio-", dir.path());
    request.source_path = source;
    request.destination_path = file->path();
    request.end = end;
  }
};

TEST(PreparedWav, TemporaryFilesHoldThePlaceholderAndGoWithTheirLastHolder) {
  TempDir dir;
  auto file = create_prepared_wav("velmor-audio-window-", dir.path());
  ASSERT_TRUE(file) << file.error().message;
  const fs::path path = (*file)->path();
  const std::string name = path.filename().string();
  ASSERT_EQ(name.size(), std::string("velmor-audio-window-").size() + 6 + 4);
  EXPECT_TRUE(name.starts_with("velmor-audio-window-") && name.ends_with(".wav"));
  for (char c : name.substr(20, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44U);
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 with no data yet.
  EXPECT_EQ(u32(bytes, 4), 36U);
  EXPECT_EQ(u32(bytes, 40), 0U);
  auto copy = *file;
  file->reset();
  EXPECT_TRUE(fs::exists(path));
  copy.reset();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(create_temporary_file("x-", ".wav", dir.path() / "missing"));
}

TEST(PreparedWav, OneSecondIsTheHeaderAndFourBytesPerFrame) {
  Fixture f(ffmpeg::testing::media(Media::pcm48_stereo));
  ASSERT_TRUE(write_prepared_wav(f.request));
  const auto bytes = read_bytes(f.file->path());
  ASSERT_EQ(bytes.size(), 44U + 4U * 48'000U);
  const auto expected = prepared_wav_header(48'000);
  EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), 44), 0);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(u32(bytes, 4), 4U * 48'000U + 36U);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(bytes, 16), 16U);
  // Two 16-bit fields read as one: the low half is the format, the high half the channel count.
  // Offset 32 packs 4 bytes per frame and 16 bits per sample the same way.
  EXPECT_EQ(u32(bytes, 20), 1U | (2U << 16));  // PCM, two channels
  EXPECT_EQ(u32(bytes, 24), 48'000U);
  EXPECT_EQ(u32(bytes, 28), 192'000U);
  EXPECT_EQ(u32(bytes, 32), 4U | (16U << 16));
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(u32(bytes, 40), 4U * 48'000U);
  // The placeholder limit: the largest count whose RIFF size still fits.
  const auto last = prepared_wav_header(static_cast<std::uint32_t>(kPreparedWavMaxFrames));
  std::uint32_t riff = 0;
  std::memcpy(&riff, last.data() + 4, 4);
  // This is 2^32 - 4, so one more frame of 4 bytes would wrap the field to 0. It stands for
  // (4,294,967,292 - 36) / 4 = 1,073,741,814 frames.
  EXPECT_EQ(riff, 4'294'967'292U);
}

TEST(PreparedWav, SampleConversionAndGain) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const fs::path source = float_wav(dir.path(), {1.0F, -1.0F, 0.5F, -0.5F, 2.0F, -3.0F, nan, 0.0F}, 100);
  // Eight values are 4 frames, repeated 100 times: 400 frames. The division truncates to 83,333
  // ticks, about 399.998 frames, yet the last frame is still expected whole, hence 800 samples
  // below.
  Fixture f(source, 400 * 10'000'000LL / 48'000);
  ASSERT_TRUE(write_prepared_wav(f.request));
  const auto samples = samples_of(read_bytes(f.file->path()));
  ASSERT_EQ(samples.size(), 800U);
  // Full scale is symmetric, so -1.0 gives -32767 and not -32768. 2.0 and -3.0 are clamped to
  // those ends, and NaN becomes silence.
  EXPECT_EQ(std::vector<std::int16_t>(samples.begin(), samples.begin() + 8),
            (std::vector<std::int16_t>{32767, -32767, 16384, -16384, 32767, -32767, 0, 0}));

  Fixture silent(source, 400 * 10'000'000LL / 48'000);
  silent.request.gain = 0.0F;
  ASSERT_TRUE(write_prepared_wav(silent.request));
  for (std::int16_t s : samples_of(read_bytes(silent.file->path()))) ASSERT_EQ(s, 0);
}

TEST(PreparedWav, MissingDestinationIsAnIoErrorAndNothingIsCreated) {
  TempDir dir;
  PreparedWavRequest request;
  request.source_path = ffmpeg::testing::media(Media::pcm48_stereo);
  request.destination_path = dir.path() / "absent.wav";
  request.end = 10'000'000;
  const auto result = write_prepared_wav(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, std::error_code(ENOENT, std::system_category()).message());
  EXPECT_EQ(result.error().code, playback_contract::ErrorCode::failed);
  EXPECT_FALSE(fs::exists(request.destination_path));
}

TEST(PreparedWav, Cancellation) {
  // Set before the call: the decoder notices it before the first packet; the placeholder stays.
  Fixture early(ffmpeg::testing::media(Media::pcm48_stereo));
  early.request.cancel_flag->store(true);
  EXPECT_FALSE(write_prepared_wav(early.request));
  auto bytes = read_bytes(early.file->path());
  EXPECT_EQ(u32(bytes, 4), 36U);
  EXPECT_EQ(u32(bytes, 40), 0U);

  // Seen by the sink first (during the padding past the stream's end, where the decoder no longer
  // looks): success, and the header counts exactly what was written.
  Fixture late(ffmpeg::testing::media(Media::pcm48_stereo), 40'000'000);
  std::uint64_t written = 0;
  PreparedWavHooks hooks;
  const fs::path path = late.file->path();
  // The hook does the writing, so it appends to the file itself. Opening with in as well as out
  // keeps the existing header, which out alone would truncate. The temporary stream closes at
  // once, so the block is in the file before the hook returns.
  hooks.write = [&](std::span<const std::byte> block) {
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::ate)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    written += block.size() / 4;
    // Raised only after more than 144,000 frames, 3 s of the 4 s asked for, so the total must end
    // between that and 192,000.
    if (written > 3 * 48'000) late.request.cancel_flag->store(true);
    return std::error_code();
  };
  ASSERT_TRUE(write_prepared_wav(late.request, nullptr, &hooks));
  bytes = read_bytes(path);
  EXPECT_LT(written, 4U * 48'000U);
  EXPECT_EQ(u32(bytes, 40), 4 * written);
  EXPECT_EQ(bytes.size(), 44 + 4 * written);
}

TEST(PreparedWav, FailurePrecedence) {
  const auto denied = std::make_error_code(std::errc::no_space_on_device);
  // A write failure in the middle wins over the decode's success and stops the decode.
  Fixture f(ffmpeg::testing::media(Media::pcm48_stereo));
  int calls = 0;
  PreparedWavHooks failing;
  // Only the third block fails. A count still at 3 afterwards shows that no further block was
  // handed over, and the zero data size that a failure leaves the header alone.
  failing.write = [&](std::span<const std::byte>) { return ++calls == 3 ? denied : std::error_code(); };
  auto result = write_prepared_wav(f.request, nullptr, &failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, denied.message());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(u32(read_bytes(f.file->path()), 40), 0U);

  // The size limit, by a counting hook: refused before the block that would pass it, header kept.
  Fixture big(ffmpeg::testing::media(Media::pcm48_stereo), 30'000'000);
  std::uint64_t counted = 0;
  PreparedWavHooks counting;
  // Lowers the limit to one second, so a 3 s request passes it without gigabytes of audio.
  counting.max_frames = 48'000;
  counting.write = [&](std::span<const std::byte> block) {
    counted += block.size() / 4;
    return std::error_code();
  };
  result = write_prepared_wav(big.request, nullptr, &counting);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), playback_contract::runtime_error("Prepared audio exceeds WAV size limit"));
  EXPECT_LE(counted, 48'000U);
  EXPECT_EQ(u32(read_bytes(big.file->path()), 4), 36U);
}

TEST(PreparedWav, Ac3PreparationPublishesItsOutcome) {
  Fixture f(ffmpeg::testing::media(Media::ac3_51_mp4), 20'000'000);
  f.request.ac3_state = std::make_shared<Ac3PreparationState>();
  {
    // A leftover failure that the successful run has to clear.
    auto held = f.request.ac3_state->outcome.lock();
    (*held)->failure_text = "earlier";
  }
  // The thread gets its own copy of the request, but both copies point at the same ac3_state.
  std::thread worker(run_ac3_preparation, f.request);
  {
    auto held = f.request.ac3_state->outcome.lock();
    // The predicate is tested before sleeping, so a worker that finished earlier is not missed.
    // The lock is released while waiting, which lets the worker publish.
    f.request.ac3_state->changed.wait(held->native(), [&] { return (*held)->done; });
    EXPECT_FALSE((*held)->failure_text);
  }
  worker.join();
  EXPECT_EQ(read_bytes(f.file->path()).size(), 44U + 4U * 96'000U);

  PreparedWavRequest missing = f.request;
  missing.source_path = f.dir.path() / "absent.ac3";
  missing.ac3_state = std::make_shared<Ac3PreparationState>();
  run_ac3_preparation(missing);
  auto held = missing.ac3_state->outcome.lock();
  // done is set on failure too; otherwise a waiter like the one above would sleep forever.
  EXPECT_TRUE((*held)->done);
  ASSERT_TRUE((*held)->failure_text);
  EXPECT_TRUE((*held)->failure_text->starts_with("open audio container: ")) << *(*held)->failure_text;
}

}  // namespace
}  // namespace velmor::runtime::prepared_wav_test
