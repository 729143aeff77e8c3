// Decoding on a Direct3D 11 device: which streams may, what the surfaces hold, the colour facts,
// the failures that send callers to software, and the slices coming back.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <deque>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_gpu/device.hpp>
#include <velmor_windows_ffmpeg/d3d11va.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg {
namespace {

using testing::Media;
using testing::media;
namespace fs = std::filesystem;

// Runs the hardware decode path on a real device and compares it with the software reader, with
// fixed error texts and with files that ffmpeg writes during the test. A reader is opened with a
// device, decoded frames come out as slices of a texture array, and conversion hands the slice to
// the caller with its matrix and range. The error text carries the outcome:
// is_hardware_decode_error tells from it whether a failure belongs to the hardware path. Slices
// are a limited pool shared by decoder, reader and held outputs, so the playback and cache tests
// also check who still holds one.
std::shared_ptr<gpu::Device> make_device() {
  auto device = gpu::D3D11CreateDevice(nullptr);
  EXPECT_TRUE(device);
  return *device;
}

// A short H.264 file made with extra ffmpeg arguments (colour tags, interlacing, size).
fs::path make_h264(const testing::TempDir& dir, const std::string& name, int width, int height,
                   const std::vector<std::string>& extra, double seconds = 0.1) {
  const fs::path out = dir.path() / name;
  std::vector<std::string> args{"ffmpeg",
                                "-nostdin",
                                "-v",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                    ":rate=25:duration=" + std::to_string(seconds),
                                "-c:v",
                                "libx264",
                                "-preset",
                                "ultrafast",
                                "-pix_fmt",
                                "yuv420p"};
  // ffmpeg applies options to the next output named after them, so the extra arguments must come
  // before the path. Where an option is repeated the later one counts, which lets a caller
  // override the defaults above.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  testing::run_checked(args);
  return out;
}

TEST(D3d11vaOpen, OnlySdr8Bit420H264OpensOnADevice) {
  struct Case {
    const char* name;
    Media file;
    std::string text;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"H.264 High", Media::h264_small, ""},
      {"H.264 High 10", Media::h264_high10, "D3D11VA is enabled only for SDR 8-bit 4:2:0 H.264"},
      {"HEVC", Media::hevc_sdr10, "D3D11VA is enabled only for SDR 8-bit 4:2:0 H.264"},
      {"HEVC PQ", Media::hevc_pq, "D3D11VA is enabled only for SDR 8-bit 4:2:0 H.264"},
      {"Dolby Vision 5", Media::dovi_5, "D3D11VA is enabled only for SDR 8-bit 4:2:0 H.264"},
  };
  const auto device = make_device();
  for (const auto& c : cases) {
    // Unsuitable streams are refused here, when the reader is opened, before a packet is decoded.
    auto reader = open_video_reader_at_native_size(media(c.file), 0, device);
    if (c.text.empty()) {
      ASSERT_TRUE(reader) << c.name << ": " << reader.error();
      EXPECT_TRUE(reader->has_device()) << c.name;
      EXPECT_EQ(reader->decoder->thread_count, 1) << c.name;
      // Surfaces the decoder allocates beyond its own needs, so that outputs held by the caller do
      // not starve it.
      EXPECT_EQ(reader->decoder->extra_hw_frames, 16) << c.name;
      // With a device the reader gets the larger cache limits, 32 frames and 128 MiB.
      EXPECT_EQ(reader->recent_frames.max_frames, 32u) << c.name;
      EXPECT_EQ(reader->recent_frames.max_bytes, 134'217'728u) << c.name;
    } else {
      ASSERT_FALSE(reader) << c.name;
      EXPECT_EQ(reader.error(), c.text) << c.name;
    }
  }
  // Opening a reader turned this on. The device may be used from several threads, and its
  // immediate context is not thread-safe by itself.
  EXPECT_TRUE(device->GetMultithreadProtected());
}

TEST(D3d11vaConfigure, RefusesAnythingButH264) {
  const auto device = make_device();
  // No codec is attached; the id is set by hand, so the id and the device are all that differ
  // between the calls.
  AVCodecContext* hevc = avcodec_alloc_context3(nullptr);
  hevc->codec_id = AV_CODEC_ID_HEVC;
  EXPECT_EQ(configure_d3d11va_decoder(hevc, device.get()), AVERROR(ENOSYS));
  EXPECT_EQ(configure_d3d11va_decoder(nullptr, device.get()), AVERROR(ENOSYS));
  hevc->codec_id = AV_CODEC_ID_H264;
  EXPECT_EQ(configure_d3d11va_decoder(hevc, nullptr), AVERROR(ENOSYS));
  // The same context is accepted once its id is H.264 and a device is given, so the earlier
  // refusals left it usable.
  EXPECT_EQ(configure_d3d11va_decoder(hevc, device.get()), 0);
  EXPECT_TRUE(decodes_on_device(hevc));
  avcodec_free_context(&hevc);
}

// The surface slice of every frame holds exactly the software decoder's planes.
TEST(D3d11vaDecode, SlicesEqualTheSoftwarePlanes) {
  const auto device = make_device();
  auto hardware = open_video_reader_at_native_size(media(Media::h264_small), 0, device);
  auto software = open_software_video_reader(media(Media::h264_small), 0);
  ASSERT_TRUE(hardware && software);
  int frames = 0;
  // Both readers advance in step. A null frame marks the end of the stream, and both must reach it
  // in the same round.
  for (;; ++frames) {
    auto hw = decode_next_frame(*hardware);
    auto sw = decode_next_frame(*software);
    ASSERT_TRUE(hw && sw);
    ASSERT_EQ(*hw == nullptr, *sw == nullptr) << "frame " << frames;
    if (*hw == nullptr) break;
    EXPECT_EQ((*hw)->start, (*sw)->start) << "frame " << frames;
    auto out = convert_decoded_video_frame(*hardware, *hw, 0, 0);
    ASSERT_TRUE(out) << out.error();
    const auto& tex = std::get<TextureFrame>(*out);
    const AVFrame& s = *(*sw)->frame;
    ASSERT_EQ(tex.width, s.width);
    ASSERT_EQ(tex.height, s.height);
    EXPECT_FALSE(tex.bt709);  // 240 lines, no matrix: BT.601
    EXPECT_FALSE(tex.full_range);
    // The decoder's texture is an array, so the planes have to be read from the slice this frame
    // was given, not from the start of the texture.
    const std::uint8_t* base = tex.texture->pixels(tex.slice).data();
    const std::uint32_t pitch = tex.texture->row_pitch();
    // NV12 chroma begins after all luma rows of the texture. Decoders may allocate more rows than
    // the picture has, so the texture's height is the offset, not the frame's.
    const std::uint32_t rows = tex.texture->GetDesc().height;
    bool same = true;
    for (int y = 0; y < s.height && same; ++y) {
      // Only the visible width is compared, because the row pitch and linesize may include padding
      // that differs between the two.
      same = std::memcmp(base + std::size_t{pitch} * y, s.data[0] + y * s.linesize[0], s.width) == 0;
    }
    for (int y = 0; y < s.height / 2 && same; ++y) {
      // 4:2:0 chroma has half the rows. NV12 interleaves U and V in one plane where the software
      // frame has two: x = 3 compares bytes 6 and 7 with column 3 of each plane.
      const std::uint8_t* uv = base + std::size_t{pitch} * (rows + y);
      for (int x = 0; x < s.width / 2 && same; ++x) {
        same = uv[2 * x] == s.data[1][y * s.linesize[1] + x] && uv[2 * x + 1] == s.data[2][y * s.linesize[2] + x];
      }
    }
    EXPECT_TRUE(same) << "frame " << frames;
  }
  // Guards against a loop that ends early, which would let the comparison pass on few frames or
  // none.
  EXPECT_EQ(frames, 90);
}

TEST(D3d11vaConvert, MatrixAndRangeFromTheFrame) {
  struct Case {
    const char* name;
    int height;
    std::vector<std::string> tags;
    std::string text;  // empty: converts
    bool bt709 = false;
  };
  // Without a tag the height picks the matrix: 1080 lines give BT.709 and 576 give BT.601. The
  // tagged cases use the height that would suggest the opposite, so they show that the tag wins.
  const std::vector<Case> cases = {
      {"1080 lines unspecified", 1080, {}, "", true},
      {"576 lines unspecified", 576, {}, "", false},
      {"BT.709", 576, {"-colorspace", "bt709"}, "", true},
      {"BT.470BG", 1080, {"-colorspace", "bt470bg"}, "", false},
      {"SMPTE 170M", 1080, {"-colorspace", "smpte170m"}, "", false},
      {"BT.2020 (space 9)", 576, {"-colorspace", "bt2020nc"}, "D3D11VA YUV matrix is unsupported"},
      {"interlaced", 576, {"-flags", "+ildct+ilme"}, "D3D11VA requires progressive 8-bit NV12 surfaces"},
  };
  const testing::TempDir dir;
  // One ffmpeg run writes every case's file.
  std::vector<std::string> args{
      "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x1080:rate=25:duration=0.08"};
  // Options hold for one output only, so the filter, encoder and tags are repeated before every
  // path. The shared source is 1080 lines high and is scaled to the height the case needs.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::string a :
         std::initializer_list<std::string>{"-vf", "scale=64:" + std::to_string(cases[i].height), "-c:v", "libx264",
                                            "-preset", "ultrafast", "-pix_fmt", "yuv420p"})
      args.push_back(a);
    args.insert(args.end(), cases[i].tags.begin(), cases[i].tags.end());
    args.push_back((dir.path() / ("case" + std::to_string(i) + ".mp4")).string());
  }
  testing::run_checked(args);
  const auto device = make_device();
  int n = 0;
  for (const auto& c : cases) {
    // The counter advances before a failing case can continue the loop, which keeps file numbers
    // and cases aligned.
    const auto file = dir.path() / ("case" + std::to_string(n++) + ".mp4");
    // Opening succeeds even for the two refused cases; matrix and interlacing are judged when a
    // frame is read.
    auto reader = open_video_reader_at_native_size(file, 0, device);
    ASSERT_TRUE(reader) << c.name << ": " << reader.error();
    auto out = read_frame_at(*reader, 0, 20'000'000, 0, 0);
    if (!c.text.empty()) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), c.text) << c.name;
      // The interlaced refusal counts as a hardware decode error, but the unsupported matrix does
      // not.
      EXPECT_EQ(is_hardware_decode_error(out.error()), c.text.starts_with("D3D11VA requires")) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    const auto& tex = std::get<TextureFrame>(*out);
    EXPECT_EQ(tex.bt709, c.bt709) << c.name;
    EXPECT_FALSE(tex.full_range) << c.name;  // full-range H.264 (yuvj420p) is not eligible
    EXPECT_EQ(tex.height, c.height) << c.name;
  }
}

TEST(D3d11vaDecode, FailuresNameTheHardwarePathForTheSoftwareFallback) {
  const auto device = make_device();
  {
    auto reader = open_video_reader_at_native_size(media(Media::corrupt), 0, device);
    ASSERT_TRUE(reader);
    ReaderResult<SharedReaderFrame> failed = decode_next_frame(*reader);
    // The loop stops at the first error or at the end of the stream, and after 200 frames at the
    // latest. Ending without an error leaves a success in failed, which the next check reports.
    for (int i = 0; i < 200 && failed && *failed != nullptr; ++i) failed = decode_next_frame(*reader);
    ASSERT_FALSE(failed) << "the corrupt packet decoded";
    EXPECT_TRUE(failed.error().starts_with("send video packet (H264): ")) << failed.error();
    EXPECT_TRUE(is_hardware_decode_error(failed.error()));
  }
  struct Case {
    const char* name;
    D3d11vaFaults faults;
    std::string text;
  };
  // The first value makes receiving a frame fail and the second makes sending a packet fail. A
  // zero leaves that side working.
  const std::vector<Case> cases = {
      {"failing receive", {AVERROR(EIO), 0}, "D3D11VA receive frame: " + ffmpeg_error_message(AVERROR(EIO))},
      {"refused packet", {0, AVERROR(EIO)}, "send video packet (H264): " + ffmpeg_error_message(AVERROR(EIO))},
  };
  for (const auto& c : cases) {
    auto reader = open_video_reader_at_native_size(media(Media::h264_small), 0, device);
    ASSERT_TRUE(reader);
    // One frame is read before the fault is set, so the failure hits a decoder that is already
    // running. The request below lies 2 s on and needs more decoding.
    ASSERT_TRUE(read_frame_at(*reader, 0, 20'000'000, 0, 0));
    inject_d3d11va_faults(reader->decoder.get(), c.faults);
    auto out = read_frame_at(*reader, 20'000'000, 40'000'000, 0, 0);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.text) << c.name;
    EXPECT_TRUE(is_hardware_decode_error(out.error())) << c.name;
  }
}

// Playback keeping the last 8 outputs alive: the slices of dropped outputs return to the pool.
TEST(D3d11vaDecode, TwentySecondsOfPlaybackNeverRunOutOfSlices) {
  const testing::TempDir dir;
  const auto file = make_h264(dir, "long.mp4", 96, 64, {"-g", "50"}, 20);
  const auto device = make_device();
  auto reader = open_video_reader_at_native_size(file, 0, device);
  ASSERT_TRUE(reader);
  std::deque<VideoFrameOutput> held;
  // 500 requests, one frame apart at 25 per second, each landing exactly on a frame start.
  for (std::uint64_t t = 0; t < 200'000'000; t += 400'000) {
    auto out = read_frame_at(*reader, t, 10'000'000, 0, 0);
    ASSERT_TRUE(out) << "at " << t << ": " << out.error();
    EXPECT_EQ(output_start(*out), t);
    held.push_back(std::move(*out));
    // Dropping the oldest output is what gives its slice back. Without it the outputs would pile
    // up until the pool had none left.
    if (held.size() > 8) held.pop_front();
  }
  held.clear();
  // The reader's own two frames hold slices as well and must go before counting. The recent-frames
  // cache may stay filled, as its entries are copies in textures of their own.
  reader->previous_frame.reset();
  reader->current_frame.reset();
  EXPECT_EQ(d3d11va_free_surfaces(reader->decoder.get()), 33u);
}

// The cache keeps GPU copies, sized by their texture, of the frames a reader returned or decoded
// ahead; the frames a request only passed on its way are not copied.
TEST(D3d11vaCache, KeepsCopiesOfReturnedFramesOnly) {
  const auto device = make_device();
  auto reader = open_video_reader_at_native_size(media(Media::h264_small), 0, device);
  ASSERT_TRUE(reader);
  auto first = read_frame_at(*reader, 10'000'000, 20'000'000, 0, 0);
  ASSERT_TRUE(first) << first.error();
  // A reference, so the checks after the later read see the cache's new contents.
  const auto& entries = reader->recent_frames.entries;
  EXPECT_TRUE(entries.empty()) << "the 30 frames decoded on the way were copied";
  // The next request passes the frame shown (kept) and the one holding it (kept: it answers).
  const std::uint64_t shown = output_start(*first);
  // A frame at 30 per second lasts 333,333.3 ticks. Rounding up puts the request just inside the
  // following frame.
  const std::uint64_t next = shown + 333'334;
  auto second = read_frame_at(*reader, next, 20'000'000, 0, 0);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.front().frame->start, shown);
  EXPECT_EQ(entries.back().frame->start, output_start(*second));
  // Ends are exclusive, so the entry must end after the requested time to be able to answer it.
  EXPECT_GT(entries.back().end, next);
  for (const auto& e : entries) {
    gpu::Texture2D* texture = nullptr;
    // Starts at 1 so that the check for 0 passes only if the call writes it.
    std::uint32_t slice = 1;
    std::uint64_t bytes = 0;
    ASSERT_EQ(d3d11_frame_texture(e.frame->frame.get(), &texture, &slice, &bytes), 0);
    // One slice marks a separate copy. Holding a slice of the decoder's array instead would keep
    // it out of the pool for as long as the entry lives.
    EXPECT_EQ(texture->GetDesc().array_size, 1u);
    EXPECT_EQ(slice, 0u);
    // NV12 takes one and a half bytes per pixel: 320 × 240 × 3 / 2 = 115,200.
    EXPECT_EQ(bytes, 320u * 240u * 3 / 2);
    EXPECT_EQ(e.bytes, bytes);
  }
  // A request answered from the cache gives the copy's texture.
  auto back = read_frame_at(*reader, shown, 20'000'000, 0, 0);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(output_start(*back), shown);
  // Both the cached copy and a newly decoded frame would have the right start; the single-slice
  // texture shows that the copy answered.
  EXPECT_EQ(std::get<TextureFrame>(*back).texture->GetDesc().array_size, 1u);
}

}  // namespace
}  // namespace velmor::ffmpeg
