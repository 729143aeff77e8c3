// The road: a sequence built command by command, each frame read back from the engine and
// compared, then the save, a reopen in a new process, and the export.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <support/process.hpp>

#include "checks.hpp"
#include <velmor_editor/commands/captions.hpp>
#include <velmor_editor/workflows/generated_media_replacement.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

extern char** environ;

namespace velmor::end_to_end {

namespace fs = std::filesystem;
using editor::CommandTime;
using ffmpeg::testing::ffprobe_lines;
using ffmpeg::testing::run_command;
using timeline::ConnectionSide;
using timeline::RationalTime;

fs::path workFolder(const CheckOptions& options, const std::string& name) {
  fs::path folder = options.work;
  if (folder.empty()) {
    std::random_device device;
    folder = fs::temp_directory_path() / fmt::format("velmor-backend-check-{}-{:08x}", ::getpid(), device());
  }
  folder /= name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

int spawnChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  check(spawned == 0, fmt::format("cannot start {}: {}", argv[0], std::strerror(spawned)));
  return pid;
}

int waitChild(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    check(errno == EINTR, fmt::format("waiting for child {} failed: {}", pid, std::strerror(errno)));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void passed(const std::string& what) { std::cout << "ok " << what << std::endl; }

void expectPicture(const Frame& frame, const Frame& expected, double minimum, const std::string& what) {
  const double measured = psnr(frame, expected);
  if (measured < minimum) {
    // Both pictures stay beside the work folder's parent for a look (raw BGRA).
    std::ofstream(fs::temp_directory_path() / "velmor-backend-check-frame.bgra", std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.bgra.data()), static_cast<std::streamsize>(frame.bgra.size()));
    std::ofstream(fs::temp_directory_path() / "velmor-backend-check-expected.bgra", std::ios::binary)
        .write(reinterpret_cast<const char*>(expected.bgra.data()), static_cast<std::streamsize>(expected.bgra.size()));
  }
  check(measured >= minimum, fmt::format("{}: PSNR {:.2f} dB, below {} dB", what, measured, minimum));
  passed(fmt::format("{} (PSNR {:.1f} dB)", what, measured));
}

namespace {

// The primary storyline's clip ids in order.
std::vector<std::string> primaryClips(const Road& road) {
  const timeline::TimelineQuery& q = road.kernel().current()->sharedQuery();
  const timeline::StorylineHandle primary = q.version().roots().primaryStoryline;
  std::vector<std::string> ids;
  for (std::int64_t i = 0; i < q.storylineLength(primary); ++i) {
    ids.push_back(q.element(q.elementAt(primary, i)).id().value());
  }
  return ids;
}

// A picture darkened to `opacity` over black, as the canvas composes it.
Frame faded(Frame frame, double opacity) {
  for (std::size_t i = 0; i < frame.bgra.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) {
      frame.bgra[i + c] = static_cast<std::uint8_t>(std::lround(frame.bgra[i + c] * opacity));
    }
  }
  return frame;
}

// The 4K clip against its reference, in full colour. The 10-bit clip reaches the canvas as RGBA
// whose chroma swscale's bilinear path interpolates down the rows, where the reference takes the
// nearest: nearly all that is left sits on the pattern's sharp colour edges (a fortieth of the
// pixels), 1.5 to 3 dB by frame.
constexpr double kUhdPsnr = 37;
constexpr double kTitlePositionY = 0.3;
// How far a text box's middle may sit from where its layer puts it, in pixels.
constexpr double kTextBoxSlack = 5;

// The dissolve's midpoint is the mean of its two sides within 2/255 (mean absolute difference),
// and close to it everywhere.
void expectMidpoint(const Frame& frame, const Frame& left, const Frame& right, const std::string& what) {
  double sum = 0;
  int worst = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < frame.bgra.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) {
      const double mean = (left.bgra[i + c] + right.bgra[i + c]) / 2.0;
      const double d = std::abs(frame.bgra[i + c] - mean);
      sum += d;
      worst = std::max(worst, static_cast<int>(std::lround(d)));
      ++n;
    }
  }
  const double meanError = sum / static_cast<double>(n);
  check(meanError <= 2, fmt::format("{}: {:.2f}/255 from the mean of its sides (largest {})", what, meanError, worst));
  check(worst <= 8, fmt::format("{}: a byte {}/255 from the mean of its sides", what, worst));
  passed(fmt::format("{} within {:.2f}/255 of the mean of its sides (largest {})", what, meanError, worst));
}

// The rows from `top` to `bottom` hold text (bright pixels over black) centred across the canvas,
// its box's middle where the text layer's vertical position puts it: the box is the canvas moved
// up by positionY × height for a title, a caption's box sits at the bottom.
void expectTextBox(const Frame& frame, int top, int bottom, double positionY, const std::string& what) {
  int x0 = kWidth;
  int x1 = -1;
  int y0 = kHeight;
  int y1 = -1;
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t* p = &frame.bgra[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      if (p[0] > 128 && p[1] > 128 && p[2] > 128) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
    }
  }
  check(x1 >= 0, what + ": no text on the picture");
  const double middleX = (x0 + x1) / 2.0;
  const double middleY = (y0 + y1) / 2.0;
  const double expectedY = kHeight * (0.5 - positionY);
  check(std::abs(middleX - kWidth / 2.0) <= kTextBoxSlack,
        fmt::format("{}: text centred at x {:.0f}, not {}", what, middleX, kWidth / 2));
  check(std::abs(middleY - expectedY) <= kTextBoxSlack,
        fmt::format("{}: text centred at y {:.0f}, not {:.0f} (box {}..{} x {}..{})", what, middleY, expectedY, x0, x1,
                    y0, y1));
  passed(fmt::format("{} box at x {}..{}, y {}..{} (middle {:.0f}, {:.0f})", what, x0, x1, y0, y1, middleX, middleY));
}

// The loudest frequency of the movie's first audio channel between `from` and `to` seconds.
double peakFrequency(const fs::path& movie, double from, double to) {
  const auto result = run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", movie.string(), "-vn", "-ac", "1", "-f",
                                   "f32le", "-ar", "48000", "pipe:1"});
  check(result.exit_code == 0, "ffmpeg could not decode the movie's sound");
  std::vector<float> samples(result.out.size() / sizeof(float));
  std::memcpy(samples.data(), result.out.data(), samples.size() * sizeof(float));
  const auto first = static_cast<std::size_t>(from * 48000);
  const auto last = std::min(samples.size(), static_cast<std::size_t>(to * 48000));
  check(last > first + 4800, "the movie's sound is too short");
  double energy = 0;
  for (std::size_t i = first; i < last; ++i) energy += static_cast<double>(samples[i]) * samples[i];
  check(energy / static_cast<double>(last - first) > 1e-4, "the movie is silent where the WAV plays");
  // A Hann-windowed DFT at whole hertz from 200 Hz to 4 kHz, the peak refined by a parabola. Each
  // frequency's phasor turns by one step a sample, set afresh from its angle every 4,096 samples.
  const std::size_t n = last - first;
  std::vector<double> windowed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    windowed[i] = samples[first + i] * hann;
  }
  std::vector<double> magnitude;
  for (int f = 200; f <= 4000; ++f) {
    const double w = 2 * std::numbers::pi * f / 48000.0;
    const double stepCos = std::cos(w);
    const double stepSin = std::sin(w);
    double re = 0;
    double im = 0;
    double c = 1;
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 4096 == 0) {
        c = std::cos(w * static_cast<double>(i));
        s = std::sin(w * static_cast<double>(i));
      }
      re += windowed[i] * c;
      im -= windowed[i] * s;
      const double turned = c * stepCos - s * stepSin;
      s = s * stepCos + c * stepSin;
      c = turned;
    }
    magnitude.push_back(std::hypot(re, im));
  }
  const auto peak = static_cast<std::size_t>(std::max_element(magnitude.begin(), magnitude.end()) - magnitude.begin());
  double offset = 0;
  if (peak > 0 && peak + 1 < magnitude.size()) {
    const double l = magnitude[peak - 1];
    const double c = magnitude[peak];
    const double r = magnitude[peak + 1];
    if (l - 2 * c + r != 0) offset = 0.5 * (l - r) / (l - 2 * c + r);
  }
  return 200.0 + static_cast<double>(peak) + offset;
}

std::string probe(const fs::path& file, const std::string& entry, const std::string& stream) {
  const auto lines = ffprobe_lines(file.string(), entry, stream);
  check(!lines.empty(), "ffprobe found no " + entry + " in " + file.string());
  return lines.front();
}

void checkExport(Road& road, const fs::path& movie, std::int64_t frames) {
  const Json reply = road.request(
      "export", {{"plan", road.planMap()},
                 {"destination", "file://" + movie.string()},
                 {"video", {{"codec", "h264"}, {"bitRate", 8'000'000}}},
                 {"audioOutputs", Json::array({{{"codec", "aac"}, {"sampleRate", 48000}, {"layout", "stereo"}}})}});
  check(!reply.contains("error"), "export failed: " + reply.dump());
  check(fs::exists(movie), "export wrote no movie");
  check(probe(movie, "stream=codec_name", "v:0") == "h264", "the movie's video is not H.264");
  check(probe(movie, "stream=profile", "v:0") == "High", "the movie's H.264 profile is not High");
  check(probe(movie, "stream=codec_name", "a:0") == "aac", "the movie's audio is not AAC");
  check(probe(movie, "stream=sample_rate", "a:0") == "48000", "the movie's audio is not 48 kHz");
  check(probe(movie, "stream=channels", "a:0") == "2", "the movie's audio is not stereo");
  const auto pts = ffprobe_lines(movie.string(), "frame=pts", "v:0");
  check(static_cast<std::int64_t>(pts.size()) == frames,
        fmt::format("the movie has {} video frames, the sequence {}", pts.size(), frames));
  for (std::size_t i = 1; i < pts.size(); ++i) {
    check(std::stoll(pts[i]) > std::stoll(pts[i - 1]), "the movie's video timestamps are not monotonic");
  }
  const double duration = std::stod(probe(movie, "format=duration", ""));
  check(std::abs(duration - static_cast<double>(frames) / kRate) < 0.05,
        fmt::format("the movie lasts {} s, the sequence {} s", duration, static_cast<double>(frames) / kRate));
  passed(fmt::format("export: H.264 High, AAC 48 kHz stereo, {} frames in {:.3f} s, monotonic timestamps", frames,
                     duration));
  // The movie's 4:2:0 chroma cannot keep the test pattern's sharp colour edges: each exported frame
  // is held to the preview passed through the same BT.709 4:2:0 round trip. Frames 3 and 55 come
  // from the HEVC 10-bit clip, 12 and 30 from the H.264 one, 57 is the dissolve's midpoint, 75 the
  // still, 105 the title and the caption.
  const std::vector<int> indices{3, 12, 30, 55, 57, 75, 105};
  std::vector<Frame> previews;
  for (const int index : indices) previews.push_back(road.renderFrame(index));
  const std::vector<Frame> expected = through420(previews, movie.parent_path() / "preview.bgra");
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const int index = indices[i];
    const Frame exported = ffmpegFrame(movie, index);
    const double measured = psnr(exported, expected[i]);
    check(measured >= 38,
          fmt::format("exported frame {}: PSNR {:.2f} dB against the preview through 4:2:0", index, measured));
    passed(fmt::format("exported frame {} against the preview through 4:2:0 (PSNR {:.1f} dB, {:.1f} dB as shown)",
                       index, measured, psnr(exported, previews[i])));
  }
  // The WAV plays from frame 7 for one second at 2×. Media bindings play with the pitch policy
  // "shift", so its 1 kHz sine sounds at 2 kHz; within 1 %.
  const double peak = peakFrequency(movie, 0.35, 1.15);
  check(std::abs(peak - 2000) <= 20, fmt::format("the 2x WAV's sound peaks at {:.1f} Hz, not 2 kHz", peak));
  passed(fmt::format("the 1 kHz sine at 2x speed sounds at {:.1f} Hz in the movie (pitch shifted)", peak));
}

// A picture made by ffmpeg in place of the clip's still, imported through the project's media
// port under its recovery key; undo shows the still again, and importing the same file again
// reuses the asset.
void replaceWithGenerated(Road& road, const fs::path& work, const std::string& clip, const std::string& still,
                          const Frame& original, std::int64_t frame) {
  const fs::path generated = work / "generated.png";
  const auto made =
      run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   fmt::format("testsrc2=size={}x{}:rate=1", kWidth, kHeight), "-frames:v", "1", generated.string()});
  check(made.exit_code == 0, "ffmpeg could not make the generated picture");
  const auto replace = [&] {
    (void)road.run(editor::EditorGeneratedMediaReplacement::replaceClipWithGeneratedMedia(
        *road.session, kSequence, clip, still, generated.string(), "bars-foreground.png", {}));
    road.sync();
  };
  replace();
  const std::size_t assets = road.run(road.project->listAssets()).size();
  expectPicture(road.frameAt(frame), ffmpegFrame(generated, 0), 40, "a generated picture replaces the still");
  road.session->undo(kSequence);
  road.sync();
  expectPicture(road.frameAt(frame), original, 40, "undo brings the still back");
  replace();
  check(road.run(road.project->listAssets()).size() == assets, "importing the generated picture again copied it");
  road.session->undo(kSequence);
  road.sync();
  passed("the generated picture imported again reuses its asset");
}

}  // namespace

int runRoad(const CheckOptions& options) {
  const fs::path work = workFolder(options, "road");
  const RoadMedia& media = roadMedia();
  Json expectedSequence;
  std::string expectedPlan;
  {
    Road road(work / "p.velmor", {.create = true, .engineLibrary = options.engineLibrary});
    const std::string h264 = road.importMedia(media.h264, "clip.mp4");
    const std::string hevc = road.importMedia(media.hevc4k, "uhd.mp4");
    const std::string still = road.importMedia(media.still, "bars.png");
    const std::string sine = road.importMedia(media.sine, "tone.wav");
    passed("project created and four media imported");

    // Insert: the 2 s H.264 clip into the empty primary storyline with the editor's insert command.
    const std::string a = "clip-a";
    road.insertClip(a, h264, 0, RationalTime(2, 1));
    road.sync();
    expectPicture(road.frameAt(15), ffmpegFrame(media.h264, 15), 40, "inserted H.264 clip, frame 15");

    // A 4K source is six times the canvas: the reference converts it at its own size and halves it
    // before the canvas's own middle-pixel draw.
    const std::string b = "clip-b";
    road.insertClip(b, hevc, 1, RationalTime(1, 2));
    road.sync();
    expectPicture(road.frameAt(65), ffmpegFrame(media.hevc4k, 5, true), kUhdPsnr,
                  "appended 4K HEVC 10-bit clip, frame 5");

    // Connect: the still dropped above the first clip as the media browser's drag does, then
    // placed at 0.25 s.
    const std::string s = road.insert(still, "image", RationalTime(1, 1), false, ConnectionSide::above, 0).value();
    road.sync();
    const Frame bars = ffmpegFrame(media.still, 0);
    expectPicture(road.frameAt(3), bars, 40, "connected PNG still over the clip");
    road.edit(editor::PlaceClip(s, CommandTime(1, 4), editor::ClipPlacement::above));
    road.sync();
    expectPicture(road.frameAt(15), bars, 40, "the still placed at 0.25 s covers frame 15");
    expectPicture(road.frameAt(3), ffmpegFrame(media.h264, 3), 40, "the clip before the placed still starts");

    const std::string tone = road.insert(sine, "audio", RationalTime(2, 1), true, ConnectionSide::below, 0).value();
    road.sync();
    expectPicture(road.frameAt(15), bars, 40, "a connected WAV leaves the picture alone");

    road.edit(editor::DeleteClip(s));
    road.sync();
    expectPicture(road.frameAt(15), ffmpegFrame(media.h264, 15), 40, "deleted still uncovers the clip");

    road.edit(editor::TrimClip(a, CommandTime(3, 2)));
    road.sync();
    expectPicture(road.frameAt(45), ffmpegFrame(media.hevc4k, 0, true), kUhdPsnr,
                  "trim to 1.5 s brings the HEVC clip to 1.5 s");

    // Blade: the HEVC clip cut at 53 frames; move: its second part to the start.
    road.edit(editor::SplitClip(b, CommandTime(53, 30)));
    road.sync();
    const auto clips = primaryClips(road);
    check(clips.size() == 3, fmt::format("split left {} primary clips", clips.size()));
    expectPicture(road.frameAt(55), ffmpegFrame(media.hevc4k, 10, true), kUhdPsnr, "the split's second part plays on");

    road.edit(editor::MoveClip(clips[2], 0));
    road.sync();
    check(primaryClips(road).front() == clips[2], "the move did not put the second part first");
    expectPicture(road.frameAt(0), ffmpegFrame(media.hevc4k, 8, true), kUhdPsnr, "moved part at the start");
    expectPicture(road.frameAt(7 + 15), ffmpegFrame(media.h264, 15), 40, "the first clip after the moved part");

    // Now [HEVC 8..15 | H.264 0..45 | HEVC 0..8]; the still goes last, at frame 60.
    const std::string end = road.insert(still, "image", RationalTime(1, 1), false).value();
    road.sync();
    const Frame left = road.frameAt(57);
    const Frame right = road.frameAt(75);
    expectPicture(right, bars, 40, "the still appended at 2 s");
    replaceWithGenerated(road, work, end, still, bars, 75);

    // A dissolve of 6 frames into the still, imported with the timeline: frame 57 is its midpoint,
    // and the still now starts at 54.
    road.settleSave();
    road.close();
    importDissolve(work / "p.velmor", clips[1], end, 6);
    road.reopen(options.engineLibrary);
    road.sync();
    expectMidpoint(road.frameAt(57), left, right, "dissolve midpoint");

    // Speed: the WAV (a 1 kHz sine) at 2×, the clip's own sound muted; the movie checks its pitch.
    road.setSpeed(tone, 2);
    road.edit(editor::SetClipAudio(a, std::nullopt, true));
    road.sync();
    passed("the WAV at 2x speed and the clip's sound muted");

    // A title over black after the still (from frame 84), and a caption placed above it.
    const std::string title =
        road.appendGenerated("title", editor::EditorTitle("VELMOR", 96, "#FFFFFF", kTitlePositionY).toJson(),
                             RationalTime(1, 1))
            .value();
    road.sync();
    const Frame titled = road.frameAt(105);
    expectTextBox(titled, 0, kHeight / 2, kTitlePositionY, "title");
    const std::string caption =
        road.appendGenerated("caption", editor::EditorCaption("Hello there", 64).toJson(), RationalTime(1, 1)).value();
    road.edit(editor::PlaceClip(caption, CommandTime(14, 5), editor::ClipPlacement::above));
    road.sync();
    check(primaryClips(road).size() == 5, "the placed caption stayed in the primary storyline");
    const Frame captioned = road.frameAt(105);
    expectTextBox(captioned, kHeight / 2, kHeight, editor::EditorCaptionStyle{}.positionY, "caption");
    check(
        psnr(Frame{kWidth, kHeight / 2, {titled.bgra.begin(), titled.bgra.begin() + titled.bgra.size() / 2}},
             Frame{kWidth, kHeight / 2, {captioned.bgra.begin(), captioned.bgra.begin() + captioned.bgra.size() / 2}}) >
            50,
        "the caption changed the title's half of the picture");

    // Opacity keyed from 1 at the clip's start to 0 one second in: half at 0.5 s, sequence frame 22.
    road.opacityKeys(a, {{RationalTime(0, 1), 1.0}, {RationalTime(1, 1), 0.0}});
    road.sync();
    const Frame reference = ffmpegFrame(media.h264, 15);
    const Frame half = road.frameAt(7 + 15);
    const double ratio = meanLevel(half) / meanLevel(reference);
    check(std::abs(ratio - 0.5) <= 2.0 / 255, fmt::format("opacity at the key midpoint is {:.4f}, not 0.5", ratio));
    expectPicture(half, faded(reference, 0.5), 38, fmt::format("opacity keyframe at 0.5 s ({:.3f})", ratio));

    // The save follows the last command by one debounce (virtual time).
    road.settleSave();
    passed("saved 400 ms after the last command");

    // 7 + 45 + 8 frames of video, the still's 30 less the dissolve's 6, and the title's 30.
    const Json duration = road.planMap().at("duration");
    const std::int64_t frames = std::stoll(duration.at("numerator").get<std::string>()) * kRate /
                                duration.at("denominator").get<std::int64_t>();
    check(frames == 114, fmt::format("the sequence lasts {} frames, not 114", frames));
    checkExport(road, work / "movie.mp4", frames);

    expectedSequence = encodeSequence(road.kernel().exportDto());
    expectedPlan = road.planBytes();
    road.close();
  }

  const fs::path answer = work / "reopened.json";
  const int status = waitChild(spawnChild({selfPath(), "reopen", "--project", (work / "p.velmor").string(), "--engine",
                                           options.engineLibrary, "--log", answer.string()}));
  check(status == 0, fmt::format("the reopening process failed ({})", status));
  const Json child = Json::parse(std::ifstream(answer));
  check(child.at("sequence") == expectedSequence, "the reopened timeline's exchange form differs");
  {
    Road again(work / "p.velmor", {});
    check(again.kernel().matchesDto(decodeSequence(child.at("sequence"))),
          "the reopened timeline does not match the saved one");
  }
  passed("reopened in a new process: the same timeline (matchesDto)");
  check(child.at("plan").get<std::string>() == expectedPlan, "the reopened timeline compiles to other plan bytes");
  passed("the same plan bytes after reopening");
  if (options.work.empty()) fs::remove_all(work);
  return 0;
}

int runReopen(const CheckOptions& options) {
  Road road(options.project, {.engineLibrary = options.engineLibrary});
  road.sync();
  const Json out{{"sequence", encodeSequence(road.kernel().exportDto())}, {"plan", road.planBytes()}};
  road.close();
  std::ofstream(options.log) << out.dump();
  return 0;
}

}  // namespace velmor::end_to_end
