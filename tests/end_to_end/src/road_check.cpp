// The road: a sequence built command by command, each frame read back from the engine and
// compared, then the save, a reopen in a new process, and the export.
#include "checks.hpp"

#include <velmor_timeline/engine/kernel_query.hpp>

#include <support/process.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>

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

// Luma alone, for sources whose colour path differs from the ffmpeg command's.
void expectLuma(const Frame& frame, const Frame& expected, double minimum, const std::string& what) {
  const double measured = lumaPsnr(frame, expected);
  check(measured >= minimum, fmt::format("{}: luma PSNR {:.2f} dB, below {} dB", what, measured, minimum));
  passed(fmt::format("{} (luma PSNR {:.1f} dB, colour {:.1f} dB)", what, measured, psnr(frame, expected)));
}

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

constexpr double kUhdLumaPsnr = 35;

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
  // The H.264 clip's frames come back within the bound. The HEVC 10-bit frames are only noted:
  // the export's decode of that source differs in colour from the preview's.
  // Luma: the movie's 4:2:0 chroma cannot keep the test pattern's sharp colour edges. Frames 3 and
  // 55 come from the HEVC 10-bit clip, 12 and 30 from the H.264 one.
  for (const int index : {3, 12, 30, 55}) {
    const Frame exported = ffmpegFrame(movie, index);
    const Frame preview = road.renderFrame(index);
    const double measured = lumaPsnr(exported, preview);
    check(measured >= 38, fmt::format("exported frame {}: luma PSNR {:.2f} dB against the preview", index, measured));
    passed(fmt::format("exported frame {} against the preview (luma PSNR {:.1f} dB, colour {:.1f} dB)", index, measured,
                       psnr(exported, preview)));
  }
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

    // Insert: the 2 s H.264 clip into the empty primary storyline.
    // (Dropped as the media browser's drag does: the project-media insertion command is not built yet.)
    const std::string a = road.insert(h264, "video", RationalTime(2, 1), true).value();
    road.sync();
    expectPicture(road.frameAt(15), ffmpegFrame(media.h264, 15), 40, "inserted H.264 clip, frame 15");

    // A 4K source is six times the canvas: the canvas's resampling there matches no ffmpeg chain
    // exactly, and the 10-bit source's chroma varies between runs, so its frames are held to a
    // luma bound.
    const std::string b = road.insert(hevc, "video", RationalTime(1, 2), false).value();
    road.sync();
    expectLuma(road.frameAt(65), ffmpegFrame(media.hevc4k, 5, true), kUhdLumaPsnr,
               "appended 4K HEVC 10-bit clip, frame 5");

    // Connect: the still above the first clip from 0.25 s.
    // (A connected drop: placing an existing clip as connected is not built yet.)
    const std::string s =
        road.insert(still, "image", RationalTime(1, 1), false, ConnectionSide::above, kTicksPerSecond / 4).value();
    road.sync();
    const Frame bars = ffmpegFrame(media.still, 0);
    expectPicture(road.frameAt(15), bars, 40, "connected PNG still over the clip");
    expectPicture(road.frameAt(3), ffmpegFrame(media.h264, 3), 40, "the clip before the still starts");

    road.insert(sine, "audio", RationalTime(2, 1), true, ConnectionSide::below, 0);
    road.sync();
    expectPicture(road.frameAt(15), bars, 40, "a connected WAV leaves the picture alone");

    road.edit(editor::DeleteClip(s));
    road.sync();
    expectPicture(road.frameAt(15), ffmpegFrame(media.h264, 15), 40, "deleted still uncovers the clip");

    road.edit(editor::TrimClip(a, CommandTime(3, 2)));
    road.sync();
    expectLuma(road.frameAt(45), ffmpegFrame(media.hevc4k, 0, true), kUhdLumaPsnr,
               "trim to 1.5 s brings the HEVC clip to 1.5 s");

    road.edit(editor::SplitClip(b, CommandTime(53, 30)));
    road.sync();
    const auto clips = primaryClips(road);
    check(clips.size() == 3, fmt::format("split left {} primary clips", clips.size()));
    expectLuma(road.frameAt(55), ffmpegFrame(media.hevc4k, 10, true), kUhdLumaPsnr, "the split's second part plays on");

    road.edit(editor::MoveClip(clips[2], 0));
    road.sync();
    check(primaryClips(road).front() == clips[2], "the move did not put the second part first");
    expectLuma(road.frameAt(0), ffmpegFrame(media.hevc4k, 8, true), kUhdLumaPsnr, "moved part at the start");
    expectPicture(road.frameAt(7 + 15), ffmpegFrame(media.h264, 15), 40, "the first clip after the moved part");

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

    // The connected sound runs 7 frames past the primary storyline's 60: the sequence lasts 67.
    const Json duration = road.planMap().at("duration");
    const std::int64_t frames = std::stoll(duration.at("numerator").get<std::string>()) * kRate /
                                duration.at("denominator").get<std::int64_t>();
    check(frames == 67, fmt::format("the sequence lasts {} frames, not 67", frames));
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
