// Colour and orientation on every road: files tagged and untagged, limited and full range, 8 and
// 10 bit, and turned by a display matrix, each appended to one sequence; the session's frame
// against ffmpeg's own decode of the same frame read with the stream's matrix and range (ffmpeg
// turns it upright itself), the probe's size, and the exported movie.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <support/media_fixtures.hpp>
#include <support/process.hpp>

#include "checks.hpp"

namespace velmor::end_to_end {

namespace fs = std::filesystem;
using ffmpeg::testing::cached_media_file;
using ffmpeg::testing::ffprobe_lines;
using ffmpeg::testing::run_checked;
using ffmpeg::testing::run_command;
using timeline::RationalTime;

namespace {

// The frame checked in every clip: source frame 5 of a 10 fps second, sequence frame 15 of it.
constexpr int kSourceFrame = 5;
constexpr int kClipFrame = 15;

// One file made by one ffmpeg command. The pattern is softened first: the roads upsample chroma
// and resample with filters of their own, which a sharp test pattern's colour edges tell apart;
// the check is the colour.
struct ColourSource {
  std::string name;
  std::vector<std::string> arguments;  // without the output file
  std::string matrix;                  // the stream's own reading, as the scale filter names it
  std::string range;                   // "tv" or "pc"
  int shrink;                          // source size over the canvas size: 1, 2 or 6
  double minimum;                      // dB against the reference
};

std::vector<std::string> pattern(const std::string& size, const std::string& filter, std::vector<std::string> tail) {
  std::vector<std::string> a{
      "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=10:duration=1", "-vf", "boxblur=2:1," + filter};
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

std::vector<std::string> x264(std::vector<std::string> colour) {
  std::vector<std::string> tail{"-c:v", "libx264", "-preset", "veryfast", "-qp", "6", "-g", "10"};
  tail.insert(tail.end(), colour.begin(), colour.end());
  return tail;
}

// A stream copy of `file` with a display matrix that turns it `degrees` clockwise.
std::vector<std::string> turned(const fs::path& file, int degrees) {
  return {"-i", file.string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(degrees)};
}

fs::path made(const ColourSource& source) {
  std::string recipe;
  for (const auto& a : source.arguments) recipe += a + " ";
  return cached_media_file("e2e_" + source.name, recipe, [&](const fs::path& out) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), source.arguments.begin(), source.arguments.end());
    argv.push_back(out.string());
    run_checked(argv);
  });
}

std::vector<ColourSource> colourSources() {
  const std::vector<std::string> tagged709{"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"};
  std::vector<std::string> hd709 = tagged709;
  hd709.insert(hd709.begin(), {"-pix_fmt", "yuv420p"});
  return {
      {"colour_hd709.mp4", pattern("1280x720", "scale=out_color_matrix=bt709", x264(hd709)), "bt709", "tv", 2, 40},
      {"colour_hd_untagged.mp4", pattern("1280x720", "scale=out_color_matrix=bt709", x264({"-pix_fmt", "yuv420p"})),
       "bt709", "tv", 2, 40},
      {"colour_hd601.mp4",
       pattern("1280x720", "scale=out_color_matrix=bt601", x264({"-pix_fmt", "yuv420p", "-colorspace", "smpte170m"})),
       "bt601", "tv", 2, 40},
      // Under 577 lines an untagged stream reads as BT.601.
      {"colour_sd_untagged.mp4", pattern("640x360", "scale=out_color_matrix=bt601", x264({"-pix_fmt", "yuv420p"})),
       "bt601", "tv", 1, 40},
      {"colour_sd601.mp4",
       pattern("640x360", "scale=out_color_matrix=bt601", x264({"-pix_fmt", "yuv420p", "-colorspace", "bt470bg"})),
       "bt601", "tv", 1, 40},
      {"colour_full709.mp4",
       pattern("1280x720", "scale=out_color_matrix=bt709:out_range=pc",
               x264({"-pix_fmt", "yuvj420p", "-color_range", "pc", "-colorspace", "bt709"})),
       "bt709", "pc", 2, 40},
      {"colour_sd_full601.mp4",
       pattern("640x360", "scale=out_color_matrix=bt601:out_range=pc",
               x264({"-pix_fmt", "yuvj420p", "-color_range", "pc", "-colorspace", "smpte170m"})),
       "bt601", "pc", 1, 40},
      {"colour_4k_main10.mp4",
       pattern("3840x2160", "scale=out_color_matrix=bt709",
               {"-c:v", "libx265", "-x265-params", "log-level=error:qp=8", "-preset", "ultrafast", "-pix_fmt",
                "yuv420p10le", "-colorspace", "bt709", "-tag:v", "hvc1"}),
       "bt709", "tv", 6, 35},
      {"colour_709.mkv", pattern("1280x720", "scale=out_color_matrix=bt709", x264(hd709)), "bt709", "tv", 2, 40},
      // Frames 0–4 at 10 fps, the rest at 20 fps: frame 5 still starts at 0.5 s.
      {"colour_vfr.mp4",
       pattern("1280x720", "scale=out_color_matrix=bt709,setpts='(if(lt(N,5),N*0.1,0.5+(N-5)*0.05))/TB'",
               x264({"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-fps_mode", "passthrough",
                     "-video_track_timescale", "1000"})),
       "bt709", "tv", 2, 40},
  };
}

// Files turned 90°, 180° and 270° whose upright picture is the canvas's size.
std::vector<ColourSource> turnedSources() {
  const auto coded = [](const std::string& size) {
    return pattern(size, "scale=out_color_matrix=bt709",
                   x264({"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709"}));
  };
  const fs::path portrait = made({"turn_coded_portrait.mp4", coded("360x640"), "bt709", "tv", 1, 40});
  const fs::path landscape = made({"turn_coded_landscape.mp4", coded("640x360"), "bt709", "tv", 1, 40});
  return {{"turn_90.mp4", turned(portrait, 90), "bt709", "tv", 1, 40},
          {"turn_180.mp4", turned(landscape, 180), "bt709", "tv", 1, 40},
          {"turn_270.mp4", turned(portrait, 270), "bt709", "tv", 1, 40}};
}

// ffmpeg's frame, upright, read with the stream's matrix and range and brought to the canvas size
// the way the canvas brings it: converted at its own size, then the mean of each 2 × 2 (a bilinear
// draw at half size), and for six times the size the middle of each 3 × 3 of the halved picture.
Frame reference(const fs::path& file, const ColourSource& s, int index) {
  std::string filter = fmt::format(
      "select=eq(n\\,{}),scale=flags=neighbor+accurate_rnd+full_chroma_int:in_color_matrix={}:in_range={}:"
      "out_range=pc,format=rgb48le",
      index, s.matrix, s.range);
  if (s.shrink >= 2) filter += ",scale=iw/2:ih/2:flags=area+accurate_rnd";
  if (s.shrink == 6) filter += fmt::format(",scale={}:{}:flags=neighbor+accurate_rnd", kWidth, kHeight);
  // Read once, not in every run: the sources are the test media's.
  const auto result = ffmpeg::testing::cached_command_output(
      file, {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf", filter, "-frames:v", "1", "-pix_fmt",
             "bgra", "-f", "rawvideo", "pipe:1"});
  check(result.exit_code == 0, "ffmpeg could not decode " + file.string());
  const std::size_t size = static_cast<std::size_t>(kWidth) * kHeight * 4;
  check(result.out.size() == size,
        fmt::format("ffmpeg's frame of {} is {} bytes, not {}x{}", file.string(), result.out.size(), kWidth, kHeight));
  return Frame{kWidth, kHeight, std::vector<std::uint8_t>(result.out.begin(), result.out.end())};
}

// Frames `indices` (ascending) of the movie, as decoded by the ffmpeg command: one decode of the
// movie for all of them, not one for each.
std::vector<Frame> movieFrames(const fs::path& movie, const std::vector<int>& indices) {
  std::string wanted;
  for (const int index : indices) wanted += fmt::format("{}eq(n\\,{})", wanted.empty() ? "" : "+", index);
  const auto result =
      run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", movie.string(), "-vf",
                   fmt::format("select={},scale=flags=neighbor+accurate_rnd+full_chroma_int:in_color_matrix="
                               "bt709:out_range=pc",
                               wanted),
                   "-fps_mode", "passthrough", "-frames:v", std::to_string(indices.size()), "-pix_fmt", "bgra", "-f",
                   "rawvideo", "pipe:1"});
  check(result.exit_code == 0, "ffmpeg could not decode the movie");
  const std::size_t size = static_cast<std::size_t>(kWidth) * kHeight * 4;
  check(result.out.size() == size * indices.size(),
        fmt::format("ffmpeg gave {} bytes of the movie's frames, not {} frames", result.out.size(), indices.size()));
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const auto from = result.out.begin() + static_cast<std::ptrdiff_t>(i * size);
    frames.push_back(Frame{kWidth, kHeight, std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(size))});
  }
  return frames;
}

// The worst of the three colour channels, in dB (infinity for equal pictures).
double worstChannel(const Frame& a, const Frame& b) {
  check(a.bgra.size() == b.bgra.size(), "pictures of different sizes");
  double worst = std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < 3; ++c) {
    double sum = 0;
    for (std::size_t i = c; i < a.bgra.size(); i += 4) {
      const double d = static_cast<double>(a.bgra[i]) - static_cast<double>(b.bgra[i]);
      sum += d * d;
    }
    if (sum > 0) worst = std::min(worst, 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.bgra.size() / 4) / sum));
  }
  return worst;
}

void expectChannels(const Frame& frame, const Frame& expected, double minimum, const std::string& what) {
  const double measured = worstChannel(frame, expected);
  check(measured >= minimum, fmt::format("{}: worst channel {:.2f} dB, below {} dB", what, measured, minimum));
  passed(fmt::format("{} (worst channel {:.1f} dB)", what, measured));
}

// The clockwise turn that shows the file upright, from ffprobe's reading of its display matrix
// (which gives the matrix's own, counter-clockwise angle).
int uprightTurn(const fs::path& file) {
  const auto lines = ffprobe_lines(file.string(), "stream_side_data=rotation", "v:0");
  const int matrix = lines.empty() || lines.front().empty() ? 0 : std::stoi(lines.front());
  return ((-matrix % 360) + 360) % 360;
}

// The engine's probe gives the upright size and, beside it, the turn it undid.
void expectProbe(Road& road, const fs::path& file, int degrees) {
  const Json reply = road.request("probe", {{"media", {{"id", "probed"}, {"uri", "file://" + file.string()}}}});
  check(!reply.contains("error"), "probe failed: " + reply.dump());
  const Json& sizes = reply.at("value").at("videoDisplaySizes");
  check(sizes.size() == 1 && sizes[0].value("width", 0) == kWidth && sizes[0].value("height", 0) == kHeight,
        fmt::format("the file tagged rotate={} does not probe as {}x{}: {}", degrees, kWidth, kHeight, sizes.dump()));
  const Json& turns = reply.at("value").at("videoDisplayRotations");
  const int turn = uprightTurn(file);
  check(turns == Json::array({turn}),
        fmt::format("the file tagged rotate={} reports its turn as {}, not [{}]", degrees, turns.dump(), turn));
  passed(fmt::format("the file tagged rotate={} probes as {}x{}, upright, turned {}° clockwise", degrees, kWidth,
                     kHeight, turn));
}

}  // namespace

int runColour(const CheckOptions& options) {
  const fs::path work = workFolder(options, "colour");
  std::vector<ColourSource> sources = colourSources();
  const std::vector<ColourSource> turns = turnedSources();
  sources.insert(sources.end(), turns.begin(), turns.end());
  Road road(work / "p.velmor", {.create = true, .engineLibrary = options.engineLibrary});
  std::vector<Frame> previews;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const ColourSource& s = sources[i];
    const fs::path file = made(s);
    (void)road.insert(road.importMedia(file, s.name), "video", RationalTime(1, 1), false);
    road.sync();
    const auto index = static_cast<std::int64_t>(i) * kRate + kClipFrame;
    const Frame expected = reference(file, s, kSourceFrame);
    // The session shows the frame (its lease is the canvas's size), and the render of the applied
    // plan reads it back.
    road.presentFrame(index);
    const Frame rendered = road.renderFrame(index);
    expectChannels(rendered, expected, s.minimum, s.name + ": the session's frame");
    previews.push_back(rendered);
  }
  for (const ColourSource& s : turns) expectProbe(road, made(s), std::stoi(s.name.substr(5)));

  // The exported movie holds every clip as the preview shows it, turned ones upright: held to the
  // preview passed through the movie's BT.709 4:2:0.
  const fs::path movie = work / "movie.mp4";
  const Json exported = road.request("export", {{"plan", road.planMap()},
                                                {"destination", "file://" + movie.string()},
                                                {"video", {{"codec", "h264"}, {"bitRate", 20'000'000}}}});
  check(!exported.contains("error"), "export failed: " + exported.dump());
  std::vector<int> indices;
  for (std::size_t i = 0; i < sources.size(); ++i) indices.push_back(static_cast<int>(i) * kRate + kClipFrame);
  const std::vector<Frame> exportedFrames = movieFrames(movie, indices);
  const std::vector<Frame> expectedFrames = through420(previews, work / "preview.bgra");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    expectChannels(exportedFrames[i], expectedFrames[i], 38, sources[i].name + ": the exported frame");
  }
  road.close();
  if (options.work.empty()) fs::remove_all(work);
  return 0;
}

}  // namespace velmor::end_to_end
