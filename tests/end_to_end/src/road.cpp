/*
 * Drives one project from its folder on disk through the editor session and the engine library to
 * pixels that can be compared with ffmpeg's. Opening a road creates or loads the project, then
 * builds its save session, its editor session and, when a library is loaded, the engine binding;
 * closing takes them down in reverse. An edit changes the timeline kernel, and sync waits until
 * the binding has applied a plan for that version, so it belongs between an edit and the frames
 * read after it. The functions around the road make test media, decode reference pictures, measure
 * differences and write prepared projects straight to disk.
 */
#include "road.hpp"

#include <array>
#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <support/media_fixtures.hpp>
#include <support/process.hpp>

#include <velmor_editor/commands/media_edit_commands.hpp>
#include <velmor_editor/commands/property_edits.hpp>
#include <velmor_editor/session/clip_speed.hpp>
#include <velmor_editor/session/incoming_clip.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_ffi/lib/velmor_windows_ffi.h>
#include <velmor_native_bridge/platform/runtime_exception.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_project/persistence/timeline_codec.hpp>
#include <velmor_project/timeline_save/timeline_save_session.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>

namespace velmor::end_to_end {

namespace fs = std::filesystem;
using ffmpeg::testing::cached_media_file;
using ffmpeg::testing::run_checked;
using ffmpeg::testing::run_command;
using timeline::RationalTime;

// Throws instead of returning a result, so the first condition that does not hold ends the whole
// command; main prints the text after "FAIL".
void check(bool condition, const std::string& what) {
  if (!condition) throw CheckFailure(what);
}

// Turns a stored exception into one line by throwing it again and catching it by type, the only
// standard way to look inside an exception_ptr. A null pointer gives "no error".
std::string failureText(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    // The two types that carry a code are caught before std::exception, so the code stays in the
    // text and a check can look for it.
    std::rethrow_exception(error);
  } catch (const native_bridge::RuntimeException& e) {
    return e.code() + ": " + e.message();
  } catch (const editor::CommandRejected& e) {
    return e.code() + ": " + e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

namespace {

// Puts the common options in front: no reading from the terminal, errors only, and overwriting
// without a question, so a run can never stop to wait for an answer.
std::vector<std::string> ffmpeg(std::initializer_list<std::string> args) {
  std::vector<std::string> v{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  v.insert(v.end(), args);
  return v;
}

// Untagged HD is read as BT.709 by the engine; the files say so, so the ffmpeg command agrees.
const std::vector<std::string> kBt709{"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"};

// Inserts before the last argument, because ffmpeg applies output options to the file named after
// them. The list must therefore be non-empty and end with the output path.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end() - 1, b.begin(), b.end());
  return a;
}

// The Base64 text's bytes.
std::vector<std::uint8_t> base64Decode(const std::string& text) {
  // Built once, on the first call. Characters outside the alphabet map to -1, which the loop below
  // skips, so padding and line breaks need no handling of their own.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
  }();
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    // Four characters of 6 bits make 24 bits, or three bytes: "TWFu" has the values 19, 22, 5 and
    // 46 and gives the bytes of "Man".
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Three characters left over hold 18 bits: two bytes and two filler bits, which the shifts drop.
  // "TWE=" ends here and gives "Ma".
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  } else if (count == 2) {
    // Two characters hold 12 bits, so one byte remains after the four filler bits are shifted out.
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  }
  return out;
}

// The time of a frame as a fraction over the frame rate, so no rounding enters: frame 45 is
// 45/kRate seconds. The numerator is sent as text, the form mediaTime reads back.
Json timeValue(std::int64_t frame) { return Json{{"numerator", std::to_string(frame)}, {"denominator", kRate}}; }

// One sequence with an empty primary storyline, timed in steps of one frame. The document's id has
// to stay "timeline-1", since Road::open asks for the timeline by that name.
project::TimelineDocument emptyDocument() {
  using namespace timeline;
  TimelineDto sequence(kSequence, TimelineFormat(RationalTime(1, kRate)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), {}, TimeDomain::serial)}, {}, {});
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kSequence,
                                   {.settings = roadSettings()});
}

// Reads the engine's form of a time, a text numerator over a numeric denominator. A missing key,
// or a value of the other type, throws.
native_bridge::MediaTime mediaTime(const Json& value) {
  return native_bridge::MediaTime(std::stoll(value.at("numerator").get<std::string>()),
                                  value.at("denominator").get<std::int64_t>());
}

// The open project's media for the editor's media commands, in place of the workspace: assets
// from the project file, each probed by the engine library on the probe worker.
class ProjectMediaPort final : public editor::EditorMediaService {
 public:
  // Only references are kept, so the project and the worker must outlive this object; Road::close
  // drops it before it closes the project.
  ProjectMediaPort(project::ProjectFile& project, async::Worker& worker, const EngineFunctions* engine)
      : project_(project), worker_(worker), engine_(engine) {}

  // Finds the asset by id, resolves its URI, has the engine probe it and turns the reply into what
  // the editor needs for an insert. Without an engine or a matching asset the command is rejected
  // before any probe is sent.
  async::Task<editor::PreparedEditorMedia> prepare(std::string mediaId) override {
    if (engine_ == nullptr) throw editor::CommandRejected("unavailable", "Project media is unavailable");
    std::optional<project::AssetDocument> asset;
    for (project::AssetDocument& a : co_await project_.listAssets()) {
      if (a.id() == mediaId) asset = std::move(a);
    }
    if (!asset) throw editor::CommandRejected("missingMedia", "Media does not exist");
    const std::string uri = co_await project_.resolveAsset(*asset);
    const Json request{{"contractVersion", 1}, {"method", "probe"}, {"media", {{"id", mediaId}, {"uri", uri}}}};
    const EngineFunctions* engine = engine_;
    // The probe runs on the worker and the coroutine goes on when the reply is there. The lambda
    // holds its own copies of the engine pointer and the request text, so it touches nothing of
    // this object from the worker.
    auto probing =
        worker_.call([engine, text = request.dump()] { return execution::test::engineRequest(*engine, 0, text); });
    const Json reply = Json::parse(co_await std::move(probing));
    // An error in the reply becomes an exception with the engine's own code, which failureText
    // later shows in front of the message.
    if (reply.contains("error")) {
      throw native_bridge::RuntimeException::fromPlatform(reply["error"].value("code", "failed"),
                                                          reply["error"].value("message", ""), reply["error"]);
    }
    const Json& info = reply.at("value");
    // A still's one video track has no id.
    const bool image = !info.at("videoTrackIds").empty() && info.at("videoTrackIds").front().is_null();
    // The order of the tests matters: a still also has an entry in videoTrackIds, so it is
    // recognised first; of the rest, a file without video tracks counts as audio. Five seconds is
    // the length a still keeps.
    editor::PreparedEditorMedia prepared{
        .asset = {.mediaId = mediaId, .name = asset->name()},
        .sourceUri = uri,
        .duration = RationalTime(5, 1),
        .kind = image                              ? editor::EditorMediaKind::image
                : info.at("videoTrackIds").empty() ? editor::EditorMediaKind::audio
                                                   : editor::EditorMediaKind::video,
        .hasAudio = !info.at("audioTrackIds").empty(),
        .audioTrackTimings = {},
    };
    // Stills skip this block, so they keep the five seconds and have no audio timings.
    if (!image) {
      const native_bridge::MediaTime d = mediaTime(info.at("duration"));
      // The length is expressed in ticks, rounded down so that a clip never claims more than the
      // source has. The product is formed in 128 bits because numerator times ticks can exceed 64.
      // A length of 3/2 seconds becomes 3 * kTicksPerSecond / 2 ticks.
      prepared.duration = RationalTime(
          static_cast<std::int64_t>(static_cast<__int128>(d.numerator()) * kTicksPerSecond / d.denominator()),
          kTicksPerSecond);
      // Each audio track keeps its own start and length as the engine gave them, not rounded to
      // ticks, because sound need not begin or end with the picture.
      for (const Json& track : info.at("audioTracks")) {
        prepared.audioTrackTimings.push_back({mediaTime(track.at("start")), mediaTime(track.at("duration"))});
      }
    }
    co_return prepared;
  }
  // The asset takes the file's own name without its folder. The callback parameter is unnamed and
  // not called here.
  async::Task<editor::EditorMediaImportResult> importFile(std::string path, std::function<bool()>) override {
    const project::AssetDocument asset = co_await project_.importFile(path, fs::path(path).filename().string());
    co_return editor::EditorMediaImportResult{.media = {{.mediaId = asset.id(), .name = asset.name()}}, .added = 1};
  }
  async::Task<std::vector<editor::EditorMediaAsset>> query() override {
    std::vector<editor::EditorMediaAsset> list;
    for (const project::AssetDocument& a : co_await project_.listAssets()) {
      list.push_back({.mediaId = a.id(), .name = a.name()});
    }
    co_return list;
  }
  async::Task<editor::PreparedEditorMedia> importGenerated(std::string path, std::string displayName) override {
    // The path is made absolute first because it becomes part of the recovery key: the same file
    // then gives the same key when it is named relative to the working folder.
    const std::string absolute = fs::absolute(path).string();
    auto importing = project_.importFile(absolute, std::move(displayName), {.recoveryKey = "generated:" + absolute});
    const project::AssetDocument asset = co_await std::move(importing);
    // The new asset goes through the same probe as any other, so the caller gets media that is
    // ready to insert.
    auto preparing = prepare(asset.id());
    co_return co_await std::move(preparing);
  }
  // The road neither removes nor renames media.
  async::Task<bool> remove(std::string) override {
    throw editor::CommandRejected("unsupported", "Removing media is not part of the road");
  }
  async::Task<bool> rename(std::string, std::string) override {
    throw editor::CommandRejected("unsupported", "Renaming media is not part of the road");
  }
  async::Task<native_bridge::MediaWaveform> waveform(std::string, std::int64_t) override {
    throw editor::CommandRejected("unsupported", "Audio analysis is not part of the road");
  }

 private:
  project::ProjectFile& project_;
  async::Worker& worker_;
  // Null when the road has no engine library; prepare then rejects with "unavailable", while
  // importing and listing still work.
  const EngineFunctions* engine_;
};

}  // namespace

// The settings stored with the test timelines. The render size given here is the one presentFrame
// later demands of each leased frame.
Json roadSettings() {
  return Json{{"renderSize", {{"width", kWidth}, {"height", kHeight}}},
              // The clip opacity curve drives the layer's opacity.
              {"parameterTargets", {{"canvas.opacity", "opacity"}}}};
}

// Built on the first call and shared by the whole process, so checks that need no media never
// start ffmpeg. The generators write to the path the cache hands them.
const RoadMedia& roadMedia() {
  static const RoadMedia media = [] {
    RoadMedia m;
    // Sixty frames at 30 per second with a 1 kHz tone. A key frame at least every 30 frames means
    // that seeking to frame 45 has to decode on from an earlier picture.
    m.h264 = cached_media_file("e2e_h264_1080p.mp4", [](const fs::path& out) {
      run_checked(
          with(ffmpeg({"-f",        "lavfi",     "-i",         "testsrc2=size=1920x1080:rate=30:duration=2",
                       "-f",        "lavfi",     "-i",         "sine=frequency=1000:sample_rate=48000:duration=2",
                       "-ac",       "2",         "-c:v",       "libx264",
                       "-preset",   "ultrafast", "-profile:v", "high",
                       "-g",        "30",        "-pix_fmt",   "yuv420p",
                       "-c:a",      "aac",       "-b:a",       "128k",
                       "-shortest", out.string()}),
               kBt709));
    });
    // Half a second, so fifteen frames. The test pattern differs from frame to frame, so a picture
    // off by one frame shows up in the comparison.
    m.hevc4k = cached_media_file("e2e_hevc10_4k.mp4", [](const fs::path& out) {
      run_checked(with(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30:duration=0.5", "-c:v", "libx265",
                               "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le",
                               "-tag:v", "hvc1", out.string()}),
                       kBt709));
    });
    m.still = cached_media_file("e2e_still.png", [](const fs::path& out) {
      run_checked(ffmpeg({"-f", "lavfi", "-i", "smptebars=size=640x360:rate=1", "-frames:v", "1", out.string()}));
    });
    // The generator's tone has one channel; "-ac 2" makes it stereo. At 48000 samples a second,
    // three seconds are 144000 samples per channel.
    m.sine = cached_media_file("e2e_sine.wav", [](const fs::path& out) {
      run_checked(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=3", "-ac", "2", "-c:a",
                          "pcm_s16le", out.string()}));
    });
    m.truncated = ffmpeg::testing::media(ffmpeg::testing::Media::truncated_mp4);
    return m;
  }();
  return media;
}

// Measured over blue, green and red; the fourth byte, alpha, is left out. A difference of exactly
// 1 in every colour byte gives a mean square of 1 and so about 48.1 dB.
double psnr(const Frame& a, const Frame& b) {
  // Pictures of different sizes fail here, which also keeps the loop below inside both buffers.
  check(a.width == b.width && a.height == b.height && a.bgra.size() == b.bgra.size(),
        "pictures of different sizes: " + std::to_string(a.width) + "x" + std::to_string(a.height) + " and " +
            std::to_string(b.width) + "x" + std::to_string(b.height));
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.bgra.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) {
      const double d = static_cast<double>(a.bgra[i + c]) - static_cast<double>(b.bgra[i + c]);
      sum += d * d;
      ++n;
    }
  }
  // Equal pictures would divide by zero below; infinity passes any lower limit a check sets.
  if (sum == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

// Compares brightness alone, with the BT.709 weights in the buffer's order of blue, green, red.
// Colour errors count little: blue off by 10 moves the value by only 0.722, so this suits pictures
// whose chroma was stored more coarsely.
double lumaPsnr(const Frame& a, const Frame& b) {
  check(a.bgra.size() == b.bgra.size(), "pictures of different sizes");
  const auto luma = [](const std::uint8_t* p) { return 0.0722 * p[0] + 0.7152 * p[1] + 0.2126 * p[2]; };
  double sum = 0;
  for (std::size_t i = 0; i < a.bgra.size(); i += 4) {
    const double d = luma(&a.bgra[i]) - luma(&b.bgra[i]);
    sum += d * d;
  }
  if (sum == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.bgra.size() / 4)));
}

// The average of the colour bytes, from 0 for black to 255 for white, with alpha left out. An
// empty picture gives 0 instead of dividing by zero.
double meanLevel(const Frame& frame) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < frame.bgra.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) sum += frame.bgra[i + c];
    n += 3;
  }
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

// The reference picture the engine's frames are compared with: frame `index` as ffmpeg decodes it,
// scaled to the given size, in BGRA like Frame.
Frame ffmpegFrame(const fs::path& file, int index, bool halveFirst, int width, int height) {
  // Every frame of a file is decoded once (one ffmpeg run) and kept for the later checks. A source
  // converted at its own size first costs far more to convert than to decode: only the frame asked
  // for is converted, a run for each.
  static std::map<std::string, std::vector<Frame>> decoded;
  // The write time is part of the key, so a movie exported again to the same path is decoded
  // afresh. The index counts only for halved sources; otherwise it is -1 and one entry serves all
  // frames of the file.
  const std::string key = fmt::format("{}|{}|{}x{}|{}|{}", file.string(), halveFirst, width, height,
                                      fs::last_write_time(file).time_since_epoch().count(), halveFirst ? index : -1);
  auto it = decoded.find(key);
  if (it == decoded.end()) {
    // The canvas draws bilinearly without a prefilter: at a whole ratio of 3 that is the middle
    // source pixel, at 6 the mean of the middle 2 × 2; a box halving first gives the latter. The
    // canvas converts the picture to RGB at its own size before drawing it: so does the halving.
    std::string filter;
    if (halveFirst) {
      // The select filter lets the one wanted frame through. The halving works on 16-bit RGB, so
      // the mean of four pixels is not formed from values already rounded to 8 bits. A 3840 by
      // 2160 source leaves this stage as 1920 by 1080.
      filter += fmt::format(
          "select=eq(n\\,{}),scale=flags=neighbor+accurate_rnd+full_chroma_int:in_color_matrix=bt709,format=rgb48le,"
          "scale=iw/2:ih/2:flags=area+accurate_rnd,",
          index);
    }
    // Both routes end in this scale. It picks single pixels and never blends them, so any
    // averaging has to have happened in the stage above.
    filter +=
        fmt::format("scale={}:{}:flags=neighbor+accurate_rnd+full_chroma_int:in_color_matrix=bt709", width, height);
    // A source of the test media is decoded once, not in every run.
    const auto result = ffmpeg::testing::cached_command_output(
        file, ffmpeg({"-i", file.string(), "-vf", filter, "-pix_fmt", "bgra", "-f", "rawvideo", "pipe:1"}));
    check(result.exit_code == 0, "ffmpeg could not decode " + file.string());
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    std::vector<Frame> frames;
    // Raw video has no frame headers, so the output is cut by size alone; bytes that do not fill a
    // whole picture are left out.
    for (std::size_t at = 0; at + size <= result.out.size(); at += size) {
      frames.push_back(Frame{width, height,
                             std::vector<std::uint8_t>(result.out.begin() + static_cast<std::ptrdiff_t>(at),
                                                       result.out.begin() + static_cast<std::ptrdiff_t>(at + size))});
    }
    it = decoded.emplace(key, std::move(frames)).first;
  }
  // A halved run yields one picture, found at position 0 whatever its index in the file; without
  // halving the index is the position.
  const auto at = static_cast<std::size_t>(halveFirst ? 0 : index);
  // Past the end of the file the select filter yields no picture and the list is empty, so this
  // check catches a bad index on both routes.
  check(index >= 0 && at < it->second.size(), fmt::format("{} has no frame {}", file.string(), index));
  return it->second[at];
}

// The pictures as BT.709 4:2:0 movie frames hold them: converted to limited-range 4:2:0 (chroma
// as the mean of each 2 × 2) and back the way ffmpegFrame reads a movie, all in one ffmpeg run
// (the filters keep no state from one frame to the next); `scratch` holds them meanwhile.
std::vector<Frame> through420(const std::vector<Frame>& frames, const fs::path& scratch) {
  // The size is taken from the first picture below, so an empty list has to return here.
  if (frames.empty()) return {};
  const int width = frames.front().width;
  const int height = frames.front().height;
  {
    // The inner scope closes the stream, and so flushes it, before ffmpeg opens the file.
    std::ofstream out(scratch, std::ios::binary);
    for (const Frame& frame : frames) {
      // The pictures lie end to end in the file without any marks; one of another size would shift
      // each picture after it.
      check(frame.width == width && frame.height == height && frame.bgra.size() == frames.front().bgra.size(),
            "pictures of different sizes");
      out.write(reinterpret_cast<const char*>(frame.bgra.data()), static_cast<std::streamsize>(frame.bgra.size()));
    }
  }
  // Passing the timestamps through keeps ffmpeg from dropping or repeating pictures, so the output
  // has exactly one for each input and the order still matches.
  const auto result =
      run_command({"ffmpeg",
                   "-nostdin",
                   "-v",
                   "error",
                   "-f",
                   "rawvideo",
                   "-pix_fmt",
                   "bgra",
                   "-s",
                   fmt::format("{}x{}", width, height),
                   "-i",
                   scratch.string(),
                   "-vf",
                   "scale=flags=area+accurate_rnd+full_chroma_int:out_color_matrix=bt709:out_range=tv,format=yuv420p,"
                   "scale=flags=neighbor+accurate_rnd+full_chroma_int:in_color_matrix=bt709",
                   "-fps_mode",
                   "passthrough",
                   "-pix_fmt",
                   "bgra",
                   "-f",
                   "rawvideo",
                   "pipe:1"});
  // Removed before the result is checked, so a failed conversion leaves no large scratch file
  // behind.
  fs::remove(scratch);
  const std::size_t size = frames.front().bgra.size();
  // The exact length is required because the loop below cuts out frames.size() pictures without
  // testing again.
  check(result.exit_code == 0 && result.out.size() == size * frames.size(),
        "ffmpeg could not pass the frames through 4:2:0");
  std::vector<Frame> back;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto from = result.out.begin() + static_cast<std::ptrdiff_t>(i * size);
    back.push_back(Frame{width, height, std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(size))});
  }
  return back;
}

// Writes a sequence under the keys decodeSequence reads; a key added to one has to be added to the
// other. Elements refer to their payloads, but the payload documents themselves are not included.
Json encodeSequence(const timeline::TimelineDto& dto) {
  Json value{{"id", dto.id().value()},
             {"format", project::encodeTimelineFormat(dto.format())},
             {"primary", dto.primaryStorylineId().value()},
             {"storylines", Json::array()},
             {"elements", Json::array()},
             {"connections", Json::array()},
             {"transitions", Json::array()}};
  for (const auto& s : dto.storylines()) value["storylines"].push_back(project::encodeStorylineDto(s));
  for (const auto& e : dto.elements()) value["elements"].push_back(project::encodeElementDto(e));
  for (const auto& c : dto.connections()) value["connections"].push_back(project::encodeConnectionDto(c));
  for (const auto& t : dto.transitions()) value["transitions"].push_back(project::encodeTransitionDto(t));
  return value;
}

// Every key has to be present, since a missing one throws; empty lists are fine and give an empty
// part.
timeline::TimelineDto decodeSequence(const Json& value) {
  std::vector<timeline::StorylineDto> storylines;
  std::vector<timeline::ElementDto> elements;
  std::vector<timeline::ConnectionDto> connections;
  std::vector<timeline::TransitionDto> transitions;
  for (const auto& s : value.at("storylines")) storylines.push_back(project::decodeStorylineDto(s));
  for (const auto& e : value.at("elements")) elements.push_back(project::decodeElementDto(e));
  for (const auto& c : value.at("connections")) connections.push_back(project::decodeConnectionDto(c));
  for (const auto& t : value.at("transitions")) transitions.push_back(project::decodeTransitionDto(t));
  return timeline::TimelineDto(SequenceId(value.at("id").get<std::string>()),
                               project::decodeTimelineFormat(value.at("format")),
                               timeline::StorylineId(value.at("primary").get<std::string>()), std::move(storylines),
                               std::move(elements), std::move(connections), std::move(transitions));
}

Road::Road(fs::path projectFolder, RoadOptions options) : folder(std::move(projectFolder)) { open(std::move(options)); }

// Closes everything and builds it anew from the folder, so what is seen afterwards has come from
// disk and not from the old session.
void Road::reopen(const std::string& engineLibrary) {
  close();
  open({.engineLibrary = engineLibrary});
}

void Road::open(RoadOptions options) {
  // The object is used again by reopen, so whatever belongs to the last session goes first. A
  // revision or generation left over could equal one from the new engine session, and sync or
  // presentFrame would then wait for a change that had already come.
  assetUris_.clear();
  diagnostics.clear();
  lastRevision_.reset();
  lastGeneration_ = 0;
  project = options.create ? run(project::ProjectFile::create(
                                 executor, folder, options.document.value_or(emptyDocument()), "Backend check"))
                           : run(project::ProjectFile::open(executor, folder));
  // The save session comes before the editor session, which is built on it; kernel() also reads
  // the timeline from here.
  saveSession = run(project->openTimelineSaveSession("timeline-1"));
  project::TimelineDocument document = run(project->loadTimeline("timeline-1"));
  // The URIs of the project's assets.
  for (const project::AssetDocument& asset : run(project->listAssets())) {
    assetUris_[asset.id()] = run(project->resolveAsset(asset));
  }
  // A library that is already loaded stays in use when the new options name none, so reopening
  // with an empty path still binds the engine.
  if (!options.engineLibrary.empty()) engine_ = execution::test::loadEngineLibrary(options.engineLibrary);
  // Made once and kept across reopens; close() leaves the worker alone.
  if (!probeWorker_) probeWorker_ = std::make_unique<async::Worker>(executor, "probe");
  media = std::make_unique<ProjectMediaPort>(*project, *probeWorker_, engine_ ? &*engine_ : nullptr);
  // Errors the session reports on the way are collected as text in `diagnostics`, and events
  // without an error are dropped. The session gets a bare pointer to the media port, so the port
  // must outlive it.
  session = std::make_unique<editor::EditorSession>(
      executor, assetUris_,
      [this](const editor::DiagnosticEvent& e) {
        if (e.error) diagnostics.push_back(e.operation + ": " + failureText(e.error));
      },
      std::move(document), *saveSession, editor::EditorSessionServices{.media = media.get()});
  // Without an engine there is no binding: editing and saving work, but sync and the frame methods
  // must not be called.
  if (engine_) bindEngine();
}

Road::~Road() {
  try {
    close();
  } catch (...) {
    // A destructor reports nothing; close() is called explicitly where its failure matters.
  }
}

// The reverse of open(), since each part uses the ones made before it: the binding the session and
// the runtime, the session its save session and media port, the port the project. Each part is
// tested first, so a second call, such as the destructor's, finds nothing left to do.
void Road::close() {
  if (binding) {
    await(binding->dispose());
    binding.reset();
  }
  runtime.reset();
  if (session) {
    // A session that is closing or already disposed is not closed a second time, only released.
    if (!session->closing() && !session->disposed()) await(session->close());
    session.reset();
  }
  media.reset();
  saveSession.reset();
  if (project) {
    await(project->close());
    project.reset();
  }
}

// run() takes a task, so the future is wrapped in a small coroutine. It goes in as a parameter and
// not as a capture, because the coroutine keeps its parameters for as long as it lives.
void Road::await(const async::SharedFuture<>& future) {
  run([](async::SharedFuture<> f) -> async::Task<void> { co_await f; }(future));
}

void Road::bindEngine() {
  // The runtime comes first, since the binding is built on it. The binding's callbacks hold
  // `this`, so it has to be gone before the road is.
  runtime = std::make_unique<execution::test::LoopbackRuntimeSession>(executor, *engine_);
  binding = std::make_unique<execution::EditorExecution>(
      executor, *session, *runtime, native_bridge::RenderToneMapping::none(),
      execution::EditorExecutionHost{
          .isHeld = [] { return false; },
          .currentSequence = [] { return std::optional(kSequence); },
          .prepareMedia = [this](const SequenceId&, const timeline::TimelineVersionRef&) { return prepareMedia(); },
          .detach = [] {},
      });
}

// Gathers the media for the binding from what the session already knows, so the future it returns
// is ready at once.
async::SharedFuture<execution::EditorExecutionMedia> Road::prepareMedia() const {
  execution::EditorExecutionMedia media;
  for (const auto& payload : session->payloads()) {
    const auto bound = session->mediaBinding(payload.id());
    // Payloads without bound media, such as a title's text, are left out here.
    if (!bound) continue;
    const bool image = payload.type() == "image";
    media.mediaBindings[timeline::PayloadRef(payload.id())] = std::make_shared<const execution::ExecutionMediaBinding>(
        native_bridge::MediaReference(bound->media.id(), bound->media.uri(), std::nullopt, image),
        bound->videoSelection(), std::nullopt, bound->audioSelection(), std::nullopt);
  }
  return async::SharedFuture<execution::EditorExecutionMedia>::ready(std::move(media));
}

// The resolved URI is remembered as well, because insert() looks assets up in that map.
std::string Road::importMedia(const fs::path& file, const std::string& name) {
  const project::AssetDocument asset = run(project->importFile(file, name));
  assetUris_[asset.id()] = run(project->resolveAsset(asset));
  return asset.id();
}

ElementId Road::insert(const std::string& assetId, const std::string& type, RationalTime duration, bool hasAudio,
                       std::optional<timeline::ConnectionSide> side, std::int64_t start) {
  // Throws for an asset that was neither in the project when it was opened nor brought in through
  // importMedia().
  const std::string& uri = assetUris_.at(assetId);
  editor::EditorIncomingClip clip = session->beginIncomingClip(
      duration, hasAudio, type, native_bridge::MediaReference(assetId, uri, std::nullopt, type == "image"), assetId,
      kSequence);
  // Without a side the clip goes to the end of the primary storyline and `start` is ignored; with
  // one it is connected on that side at `start`.
  clip.update(side, side ? start : primaryEnd(), 0);
  clip.commit(assetId, uri);
  return clip.elementId();
}

// Takes the command route with an id chosen by the caller, so later edits can name the clip;
// insert() instead returns the id the session gave it.
void Road::insertClip(const std::string& clipId, const std::string& assetId, std::int64_t index,
                      RationalTime duration) {
  (void)run(editor::EditorSessionCommands(*session).executeCommand(
      kSequence,
      std::make_shared<editor::InsertClip>(clipId, assetId, index, editor::CommandTime(0, 1),
                                           editor::CommandTime(duration.numerator(), duration.denominator()))));
}

void Road::edit(const editor::EditCommand& command) {
  editor::EditorPropertyCommands(*session).applyEdit(kSequence, command);
}

void Road::setSpeed(const std::string& clip, double speed) {
  editor::EditorClipSpeed(*session).setClipSpeed(kSequence, ElementId(clip), speed);
}

ElementId Road::appendGenerated(const std::string& type, const Json& data, RationalTime duration) {
  // The payload document first, so the layout knows the new clip's type when it is published.
  project::PayloadDocument payload(project::randomUuidV4(), type, data);
  // The reference is taken now because the payload is moved into the session on the next line.
  const timeline::PayloadRef ref(payload.id());
  session->commit([&] { session->putPayload(std::move(payload)); }, kSequence);
  const ElementId id(project::randomUuidV4());
  const timeline::ElementDto element(id, timeline::ElementStructure::content,
                                     timeline::TimeRange(RationalTime::zero(), duration), duration,
                                     {.payloadRef = ref});
  // The clip itself is a second step after the payload: it is appended to the primary storyline
  // through the layout, referring to the payload stored above.
  publishIntervalEdit([&](timeline::TimelineTransaction& t, const timeline::TimelineQuery& q) {
    (void)t.append(element, q.version().roots().primaryStoryline);
  });
  return id;
}

// Returns a copy of the stored document whose first sequence holds only the new clips, one after
// another; connections, transitions and further sequences are not carried over. Three clips of two
// seconds become clip-0, clip-1 and clip-2, six seconds in all. Without new settings the stored
// ones stay.
project::TimelineDocument withClips(const project::TimelineDocument& stored, int clips, std::int64_t seconds,
                                    project::PayloadDocument payload, std::optional<Json> settings) {
  using namespace timeline;
  const TimelineDto& sequence = stored.sequences().front();
  const TimeRange range(RationalTime(0, 1), RationalTime(seconds, 1));
  std::vector<ElementId> ids;
  std::vector<ElementDto> elements;
  for (int i = 0; i < clips; ++i) {
    ids.emplace_back(fmt::format("clip-{}", i));
    // All clips share one payload and show the same range from zero, so a long timeline needs only
    // one asset. The payload is moved into the document further down, so its id has to be read
    // before that.
    elements.emplace_back(ids.back(), ElementStructure::content, range, RationalTime(seconds, 1),
                          ElementDtoOptions{.payloadRef = PayloadRef(payload.id()), .mediaRange = range});
  }
  TimelineDto filled(sequence.id(), sequence.format(), sequence.primaryStorylineId(),
                     {StorylineDto(sequence.primaryStorylineId(), std::move(ids), TimeDomain::serial)},
                     std::move(elements));
  // The id, name and revision stay those of the stored document, so the result can be saved in its
  // place.
  return project::TimelineDocument(stored.id(), stored.name(), {std::move(filled)}, stored.defaultSequenceId(),
                                   {.payloads = {std::move(payload)},
                                    .settings = settings ? std::move(*settings) : stored.settings().value(),
                                    .revision = stored.revision()});
}

// Works in two stages: a road without an engine writes the project straight to disk, then a second
// one opens it with the engine. The clips thus arrive as a loaded project and not through editor
// commands.
std::unique_ptr<Road> roadOfClips(const fs::path& folder, int clips, std::int64_t seconds, const Json& settings,
                                  const fs::path& media, bool audio) {
  // Whatever is in the folder is deleted, so it must hold nothing that is still needed.
  fs::remove_all(folder);
  {
    Road made(folder, {.create = true, .engineLibrary = {}, .document = std::nullopt});
    // The asset is recorded as external with a file URI instead of being imported. The path is
    // appended as it is, so it has to be absolute.
    made.run(made.project->saveAsset(project::AssetDocument("asset-1", "clip", project::AssetStorage::external,
                                                            "file://" + media.string(), std::nullopt, Json::object())));
    const project::TimelineDocument stored = made.run(made.project->loadTimeline("timeline-1"));
    // A null audio index makes the clips silent even when the file has sound.
    const project::PayloadDocument payload(
        "p-v", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", audio ? Json(0) : Json(nullptr)}},
        {"asset-1"});
    made.run(made.project->saveTimeline(withClips(stored, clips, seconds, payload, settings)));
    // Closed by hand, because the destructor would swallow an error in closing; the folder also
    // has to be released before the next road opens it.
    made.close();
  }
  auto road = std::make_unique<Road>(folder, RoadOptions{.create = false, .engineLibrary = VELMOR_FFI_LIBRARY_PATH});
  // The caller gets a road whose first plan is already applied, so frames can be asked for at
  // once.
  road->sync();
  return road;
}

// Adds the dissolve to the stored timeline directly, as a document that arrives with one, and not
// by an edit in a session. Both clips are named by id and the transition belongs to the primary
// storyline.
void importDissolve(const fs::path& folder, const std::string& left, const std::string& right, int frames) {
  Road road(folder, {});
  const project::TimelineDocument stored = road.run(road.project->loadTimeline("timeline-1"));
  const timeline::TimelineDto& sequence = stored.sequences().front();
  project::PayloadDocument payload(project::randomUuidV4(), "transition", Json{{"kind", "crossDissolve"}});
  std::vector<timeline::TransitionDto> transitions = sequence.transitions();
  // The same number of frames is passed twice, the second time negative: for 15 frames the two
  // times are 15/kRate and -15/kRate, with overlap timing.
  transitions.emplace_back(timeline::TransitionId(project::randomUuidV4()), sequence.primaryStorylineId(),
                           ElementId(left), ElementId(right), RationalTime(frames, kRate), RationalTime(-frames, kRate),
                           timeline::TransitionTiming::overlap,
                           timeline::TransitionDtoOptions{.payloadRef = timeline::PayloadRef(payload.id())});
  std::vector<project::PayloadDocument> payloads = stored.payloads();
  payloads.push_back(std::move(payload));
  timeline::TimelineDto withDissolve(sequence.id(), sequence.format(), sequence.primaryStorylineId(),
                                     sequence.storylines(), sequence.elements(), sequence.connections(),
                                     std::move(transitions));
  (void)road.run(road.project->saveTimeline(project::TimelineDocument(
      stored.id(), stored.name(), {std::move(withDissolve)}, stored.defaultSequenceId(),
      {.payloads = std::move(payloads), .settings = stored.settings().value(), .revision = stored.revision()})));
  // An explicit close lets a failure reach the caller.
  road.close();
}

void Road::opacityKeys(const std::string& clip, const std::vector<std::pair<RationalTime, double>>& keys) {
  // Opacity has no keyframe command yet: the curve goes in through the session's layout
  // publication, as a property command would publish it.
  std::vector<timeline::ParameterKeyframeDto> frames;
  // The keys are joined by straight lines: 0 at one second and 1 at two seconds give 0.5 halfway
  // between them.
  for (const auto& [at, value] : keys) frames.emplace_back(at, value, timeline::ParameterInterpolation::linear);
  // The name has to match the key in roadSettings(), which ties this curve to the layer's opacity.
  const timeline::ParameterCurveDto curve(timeline::TimelineParameterDefinition("canvas.opacity", 1, 0, 1),
                                          std::move(frames));
  publishIntervalEdit([&](timeline::TimelineTransaction& t, const timeline::TimelineQuery& q) {
    // The clip must be an element of the current sequence, as the result of the lookup is used
    // directly.
    t.setParameterCurve(*q.elementById(ElementId(clip)), curve);
  });
}

// The shared route for changes made through the layout. The caller's function gets the transaction
// to write to and the query of the version it starts from.
void Road::publishIntervalEdit(
    const std::function<void(timeline::TimelineTransaction&, const timeline::TimelineQuery&)>& change) {
  editor::EditorTimelineAccess access = session->timeline(kSequence);
  const timeline::TimelineQuery& query = access.kernel.current()->sharedQuery();
  const auto projection = access.layout.currentComponents()->sceneProjection();
  // The change is first worked out as a preview against the current layout and kernel;
  // publishLayout then hands that result to the session.
  editor::LayoutConnectionEditPreview preview = timeline::layout::kLayoutIntervalEdit.preview(
      [&](timeline::TimelineTransaction& t) { change(t, query); }, access.layout, access.kernel, projection);
  session->publishLayout(kSequence, preview);
}

// Waits until the engine has a plan for the timeline as it is now and returns its revision. Each
// call expects a revision it has not seen, so it belongs after an edit; called again with nothing
// changed, it would wait until the time runs out.
std::int64_t Road::sync() {
  using Status = execution::ExecutionSyncStatus;
  // Being synchronized is not enough: right after an edit the binding may still show the state of
  // the plan before. The revision must be new and the applied version must be the kernel's current
  // one.
  const auto settled = [&] {
    const auto& state = binding->state();
    return state.status == Status::failed ||
           (state.status == Status::synchronized && state.revision && state.revision != lastRevision_ &&
            state.appliedVersion == kernel().current());
  };
  if (!executor.runUntil(settled, std::chrono::seconds(120))) {
    throw CheckFailure("the binding did not settle: " + execution::toString(binding->state().status));
  }
  if (binding->state().status == Status::failed) {
    // After a failed step the runtime may acknowledge the same revision number again (a new
    // engine session starts from 1).
    lastRevision_.reset();
    // The binding's original exception is thrown on, so a check can see its type and code.
    std::rethrow_exception(binding->state().error);
  }
  lastRevision_ = binding->state().revision;
  return *lastRevision_;
}

// Sends one request to the engine session and returns the parsed reply. An error in the reply is
// not thrown here; each caller has to look for "error" itself.
Json Road::request(const std::string& method, Json parameters) {
  native_bridge::WireMap request = native_bridge::WireMap::object();
  request["contractVersion"] = 1;
  request["sessionId"] = std::to_string(runtime->engineSession());
  for (auto& [key, value] : parameters.items()) request[key] = value;
  // Written after the parameters, so a parameter called "method" cannot replace it.
  request["method"] = method;
  return Json::parse(execution::test::engineRequest(runtime->engine(), runtime->engineSession(), request.dump()));
}

// Exercises both ways to a picture: the seek must present a new frame of the right size, and then
// the pixels are read back through a render request for the same time.
Frame Road::frameAt(std::int64_t index) {
  presentFrame(index);
  return renderFrame(index);
}

void Road::presentFrame(std::int64_t index) {
  const EngineFunctions& engine = runtime->engine();
  const std::uint64_t id = runtime->engineSession();
  const Json sought = request("seek", {{"time", timeValue(index)}});
  if (sought.contains("error")) throw CheckFailure("seek failed: " + sought["error"].dump());
  // The seek presents a new generation (the same position after a plan change included).
  std::uint64_t generation = lastGeneration_;
  // A wait may end without a new frame, so it is repeated up to 30 times. A result of 1 means a
  // new generation has come, and a negative one ends the check.
  for (int i = 0; i < 30; ++i) {
    const std::int32_t waited = engine.frameWait(id, lastGeneration_, 1000, &generation);
    check(waited >= 0, "the engine session is closed");
    if (waited == 1) break;
  }
  // Also catches the loop running out: `generation` started as the last one seen and has then not
  // moved.
  check(generation != lastGeneration_, "no new frame generation after the seek");
  lastGeneration_ = generation;
  VelmorFrameLease* lease = engine.frameAcquire(id);
  check(lease != nullptr, "no frame to lease");
  // The size is packed into 64 bits, width in the low half and height in the high half: 1920 by
  // 1080 is (1080 << 32) | 1920.
  const auto width = static_cast<int>(lease->packed_size & 0xffffffffU);
  const auto height = static_cast<int>(lease->packed_size >> 32);
  // Returned before the size is checked, because a failing check throws and would leave the lease
  // held.
  engine.frameRelease(lease);
  check(width == kWidth && height == kHeight,
        "the leased frame is " + std::to_string(width) + "x" + std::to_string(height));
}

// Sends the applied plan along with the time, so a plan must have been applied; planMap() fails
// the check otherwise. The result holds its rows without gaps, like the pictures from ffmpegFrame.
Frame Road::renderFrame(std::int64_t index) {
  const Json reply = request("renderFrame", {{"plan", planMap()}, {"time", timeValue(index)}});
  // Thrown with the engine's code, so a caller can check which error a broken source gives.
  if (reply.contains("error")) {
    throw native_bridge::RuntimeException::fromPlatform(reply["error"].value("code", "failed"),
                                                        reply["error"].value("message", ""), reply["error"]);
  }
  const Json& value = reply.at("value");
  Frame frame;
  frame.width = static_cast<int>(value.at("size").at("width").get<double>());
  frame.height = static_cast<int>(value.at("size").at("height").get<double>());
  const auto rowBytes = value.at("bytesPerRow").get<std::size_t>();
  const std::vector<std::uint8_t> bytes = base64Decode(value.at("data").get<std::string>());
  const std::size_t tight = static_cast<std::size_t>(frame.width) * 4;
  // Tested before the rows are copied, since the loop reads rowBytes * height bytes by position.
  check(bytes.size() >= rowBytes * static_cast<std::size_t>(frame.height), "short frame reply");
  frame.bgra.resize(tight * static_cast<std::size_t>(frame.height));
  // Copied row by row because the engine's rows may be longer than the picture is wide. At 640
  // pixels a row needs 2560 bytes; with 2816 bytes per row, the last 256 are skipped each time.
  for (int y = 0; y < frame.height; ++y) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(rowBytes * y), tight,
                frame.bgra.begin() + static_cast<std::ptrdiff_t>(tight * y));
  }
  return frame;
}

void Road::settleSave() {
  // Edits are saved after a short delay, so the executor's clock is moved on first to let the
  // pending save begin.
  executor.advance(std::chrono::milliseconds(400));
  // Both conditions are needed: a session that is not saving may still have changes waiting, and
  // during a save the work is not yet finished.
  if (!executor.runUntil([&] { return !session->saving() && !session->dirty(); }, std::chrono::seconds(30))) {
    throw CheckFailure("the save did not finish");
  }
}

// Read from the save session, so it is valid only between open() and close().
const timeline::TimelineKernel& Road::kernel() const { return saveSession->timeline(kSequence); }

// The clips of the primary storyline lie end to end, so the sum of their lengths is where the next
// one starts: 60 and 30 give 90. An empty storyline gives 0.
std::int64_t Road::primaryEnd() const {
  const timeline::TimelineQuery& q = kernel().current()->sharedQuery();
  const timeline::StorylineHandle primary = q.version().roots().primaryStoryline;
  std::int64_t end = 0;
  for (std::int64_t i = 0; i < q.storylineLength(primary); ++i) end += q.element(q.elementAt(primary, i)).duration();
  return end;
}

Json Road::planMap() const {
  check(binding && binding->applied().has_value(), "no plan applied");
  // Going through text turns the plan's own map type into the Json the checks work with.
  return Json::parse(binding->applied()->plan().toMap().dump());
}

std::string Road::planBytes() const {
  Json plan = planMap();
  // The revision counts the plans of one engine session and would differ after a reopen. Without
  // it, equal timelines can be compared byte for byte between two processes.
  plan.erase("revision");
  return plan.dump();
}

}  // namespace velmor::end_to_end
