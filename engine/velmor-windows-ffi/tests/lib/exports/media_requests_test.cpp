// "probe", "thumbnail", "thumbnails" and "waveform" through the built library's C interface,
// against what ffprobe says of the same files.

#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/velmor_windows_ffi.h>

namespace media_requests_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::ffmpeg::testing::ffprobe_lines;
using velmor::ffmpeg::testing::Media;
using velmor::ffmpeg::testing::media;

// Sends media requests as JSON to the engine library opened at run time, and compares the replies
// with ffprobe's facts or with numbers worked out from the fixtures. Probe, thumbnail and waveform
// requests go to session id 0, while loading a plan and making a proxy need a session created by
// the test. The tests of a suite share one loaded library and one temporary cache folder, which
// must be in the environment before the library is opened.
struct Engine {
  void* library = nullptr;
  decltype(&velmor_session_request) session_request = nullptr;
  decltype(&velmor_string_free) string_free = nullptr;

  // Works on a copy of the parameters and sets the version and method last, so they win over keys
  // of the same name. The reply is parsed into its own value before the library's string is freed.
  json ask(const std::string& method, const json& parameters, std::uint64_t session = 0) const {
    json request = parameters;
    request["contractVersion"] = 1;
    request["method"] = method;
    char* reply = session_request(session, request.dump().c_str());
    json answer = json::parse(reply);
    string_free(reply);
    return answer;
  }
};

json media_reference(const fs::path& file) { return {{"id", "m"}, {"uri", "file://" + file.string()}}; }

// The numerator travels as a decimal string and the denominator as a number, so "1" over 2 gives
// 0.5.
double seconds(const json& time) {
  return std::stod(time["numerator"].get<std::string>()) / time["denominator"].get<double>();
}

std::vector<std::string> split(const std::string& line);

// What ffprobe says of a file, from one run: its streams (once each: a TS lists its program's
// streams again) and the container's duration.
struct Ffprobed {
  // Fields stay as text, because a duration may read N/A; the tests convert what they compare.
  std::vector<std::vector<std::string>> video;  // index, width, height
  std::vector<std::vector<std::string>> audio;  // index, duration
  double duration = 0;
};

// Tells the lines apart by their fields. A line with a single field is the container's duration;
// 0,video,640,360,20.000000 is kept as index, width and height; 1,audio,20.000000 is kept as index
// and last field.
Ffprobed ffprobed(const fs::path& file) {
  Ffprobed facts;
  std::set<std::string> seen;
  for (const auto& line :
       ffprobe_lines(file.string(), "stream=index,codec_type,width,height,duration:format=duration")) {
    auto fields = split(line);
    // The order of the branches matters: the insert in the second condition also records the index
    // of an audio stream, which then fails the video check and falls through to the third.
    if (fields.size() == 1) {
      facts.duration = std::stod(fields[0]);
    } else if (seen.insert(fields[0]).second && fields[1] == "video") {
      facts.video.push_back({fields[0], fields[2], fields[3]});
    } else if (seen.count(fields[0]) != 0 && fields[1] == "audio" && fields.size() > 2) {
      // A stream listed again directly after itself is dropped here, since the insert above does
      // not stop audio lines.
      if (facts.audio.empty() || facts.audio.back()[0] != fields[0]) facts.audio.push_back({fields[0], fields.back()});
    }
  }
  return facts;
}

// Keeps empty fields, so positions stay fixed, and gives one field for text without a comma. For
// "1,audio" the loop takes "1" and moves the start to 2; the rest, "audio", is added after the
// loop.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
    fields.push_back(line.substr(start, comma - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

// The setup runs once for each suite, so it runs again for the parameterized suite derived from
// this class. The static members are shared by both, and the later setup replaces the folder and
// the pointers.
class MediaRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // New for each process: thumbnails an earlier process of the same id cached would be served back.
    cache_folder_ = std::make_unique<velmor::ffmpeg::testing::TempDir>();
    cache_ = cache_folder_->path();
    ::setenv("LOCALAPPDATA", cache_.c_str(), 1);
    // Opened only after the variable is set, so that no code of the library can run with the
    // user's own folder in place.
    engine.library = dlopen(VELMOR_FFI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine.library, nullptr) << dlerror();
    engine.session_request =
        reinterpret_cast<decltype(engine.session_request)>(dlsym(engine.library, "velmor_session_request"));
    engine.string_free = reinterpret_cast<decltype(engine.string_free)>(dlsym(engine.library, "velmor_string_free"));
  }
  static void TearDownTestSuite() { cache_folder_.reset(); }

  // For entry points that the table does not hold. F is the function type itself, as decltype
  // gives it for a function name, and the result is a pointer to it.
  template <class F>
  static F* symbol(const char* name) {
    return reinterpret_cast<F*>(dlsym(engine.library, name));
  }

  static inline Engine engine;
  static inline std::unique_ptr<velmor::ffmpeg::testing::TempDir> cache_folder_;
  static inline fs::path cache_;
};

// The file is a function and not a path, so the medium is looked up when its test runs, not while
// the cases are being registered at program start.
struct ProbeCase {
  std::string name;
  std::function<fs::path()> file;
};

// Takes the parameter interface alone, because TestWithParam would bring in a second Test base
// beside the one from MediaRequests.
class ProbeAgreesWithFfprobe : public MediaRequests, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeAgreesWithFfprobe, OnTracksSizesAndDurations) {
  const fs::path file = GetParam().file();
  const std::string& name = GetParam().name;
  const json reply = engine.ask("probe", {{"media", media_reference(file)}});
  ASSERT_TRUE(reply.contains("value")) << name << ": " << reply.dump();
  const json& info = reply["value"];
  const Ffprobed facts = ffprobed(file);
  EXPECT_EQ(info["videoTrackCount"], facts.video.size()) << name;
  EXPECT_EQ(info["audioTrackCount"], facts.audio.size()) << name;
  // The count checks above do not stop the test, so the loop is bounded by both lists and a
  // missing track cannot lead to an index past the end.
  for (std::size_t i = 0; i < facts.video.size() && i < info["videoDisplaySizes"].size(); ++i) {
    EXPECT_EQ(info["videoDisplaySizes"][i]["width"], std::stoi(facts.video[i][1])) << name;
    EXPECT_EQ(info["videoDisplaySizes"][i]["height"], std::stoi(facts.video[i][2])) << name;
  }
  // ffprobe prints seconds with six decimals, so the tolerance covers a difference of one in the
  // last printed digit.
  EXPECT_NEAR(seconds(info["duration"]), facts.duration, 1.5e-6) << name;
  for (std::size_t i = 0; i < facts.audio.size() && i < info["audioTracks"].size(); ++i) {
    if (facts.audio[i][1] == "N/A") continue;  // a container that states no stream duration
    EXPECT_NEAR(seconds(info["audioTracks"][i]["duration"]), std::stod(facts.audio[i][1]), 1.5e-6) << name;
  }
}

// One second at 25 frames per second, without sound, so this case also compares an audio track
// count of zero.
fs::path mpeg2_file() {
  return velmor::ffmpeg::testing::cached_media_file("probe_mpeg2.mpg", [](const fs::path& out) {
    velmor::ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc2=size=352x288:rate=25:duration=1", "-c:v", "mpeg2video",
                                          out.string()});
  });
}

// The enumerator is captured by value, since the function runs long after this call has returned.
// The name ends up in the test's name, where googletest accepts only letters, digits and
// underscores, and no duplicates.
ProbeCase fixture(std::string name, Media which) {
  return {std::move(name), [which] { return media(which); }};
}

INSTANTIATE_TEST_SUITE_P(MediaSet, ProbeAgreesWithFfprobe,
                         ::testing::Values(fixture("H264_AAC", Media::h264_20s),
                                           fixture("HEVC_10bit", Media::hevc_sdr10), fixture("VP9", Media::vp9_4k),
                                           fixture("ProRes", Media::prores_proxy), ProbeCase{"MPEG2", mpeg2_file},
                                           fixture("VFR", Media::vfr), fixture("Rotated", Media::rotated),
                                           fixture("H264_10bit", Media::h264_high10), fixture("TS", Media::mpeg_ts),
                                           fixture("Mono", Media::pcm44_mono), fixture("Surround51", Media::ac3_51_mp4),
                                           fixture("StereoAAC", Media::aac44_stereo)),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST_F(MediaRequests, StillImageProbeAndTheirFailures) {
  const fs::path dir = cache_ / "images";
  fs::create_directories(dir);
  // Writes a JPEG under a name whose extension says nothing about the format, so the probe has to
  // recognise it by its bytes.
  velmor::ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "color=c=red:size=1920x1080", "-frames:v", "1", "-f", "mjpeg",
                                        (dir / "frame.dat").string()});
  const json still = engine.ask("probe", {{"media", media_reference(dir / "frame.dat")}});
  ASSERT_TRUE(still.contains("value")) << still.dump();
  // A still is reported like a single video track, but with null for the track id and a duration
  // of one second.
  EXPECT_EQ(still["value"]["videoTrackIds"], json::array({nullptr}));
  EXPECT_EQ(still["value"]["videoDisplaySizes"], json::array({{{"height", 1080}, {"width", 1920}}}));
  EXPECT_EQ(seconds(still["value"]["duration"]), 1.0);

  {
    // The block closes the stream, so all bytes are on disk before ffmpeg reads them. They are
    // 8193 × 10 × 4 = 327,720, exactly one RGBA frame of the size given below.
    std::ofstream raw(dir / "wide.rgba", std::ios::binary);
    raw << std::string(8193 * 10 * 4, '\x7f');
  }
  velmor::ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                                        "8193x10", "-i", (dir / "wide.rgba").string(), "-frames:v", "1",
                                        (dir / "wide.png").string()});
  const json wide = engine.ask("probe", {{"media", media_reference(dir / "wide.png")}});
  ASSERT_TRUE(wide.contains("error")) << wide.dump();
  // Only the start of the message is compared; the detail after it is left open.
  EXPECT_TRUE(wide["error"]["message"].get<std::string>().starts_with("Cannot decode still image: "));
  EXPECT_EQ(wide["error"]["code"], "invalidArgument");
}

TEST_F(MediaRequests, ThumbnailRepliesCarryTheirPictures) {
  // Names neither a format nor a size, so the checks below pin the defaults: a JPEG of 640×360 for
  // this medium.
  const json reply = engine.ask("thumbnail", {{"media", media_reference(media(Media::h264_20s))},
                                              {"time", {{"numerator", "1"}, {"denominator", 1}}}});
  ASSERT_TRUE(reply.contains("value")) << reply.dump().substr(0, 400);
  const json& value = reply["value"];
  EXPECT_EQ(value["width"], 640);
  EXPECT_EQ(value["height"], 360);
  EXPECT_EQ(value["format"], "jpeg");
  EXPECT_EQ(value["actualTime"], json({{"denominator", 1}, {"numerator", "1"}}));
  EXPECT_TRUE(value["data"].get<std::string>().starts_with("/9j/"));  // Base64 of FF D8 FF

  // The times are given in descending order, and the picture checked in detail is the second.
  // Fitting 640×360 into 64×64 scales by 64 / 640 = 0.1, which gives 64×36: the proportions are
  // kept and nothing is padded.
  const json many = engine.ask(
      "thumbnails",
      {{"media", media_reference(media(Media::h264_20s))},
       {"times", json::array({{{"numerator", "1"}, {"denominator", 1}}, {{"numerator", "0"}, {"denominator", 1}}})},
       {"format", "png"},
       {"maximumWidth", 64},
       {"maximumHeight", 64}});
  ASSERT_TRUE(many.contains("value")) << many.dump().substr(0, 400);
  ASSERT_EQ(many["value"].size(), 2U);
  EXPECT_EQ(many["value"][1]["width"], 64);
  EXPECT_EQ(many["value"][1]["height"], 36);
  EXPECT_TRUE(many["value"][1]["data"].get<std::string>().starts_with("iVBOR"));  // Base64 of the PNG signature

  // Twenty seconds is not inside this medium's duration, so the reply is an error and not the last
  // frame.
  const json late = engine.ask("thumbnail", {{"media", media_reference(media(Media::h264_20s))},
                                             {"time", {{"numerator", "20"}, {"denominator", 1}}}});
  EXPECT_EQ(late["error"]["message"], "thumbnail time must be inside the media duration");
}

TEST_F(MediaRequests, WaveformRepliesAreFlatTriples) {
  // The 144,000 frames in 100 base buckets make 1,440 samples for each bucket. Every bucket adds
  // three numbers to a channel's flat list, so the first level has 300 and the second, with 50
  // buckets, has 150.
  const json reply =
      engine.ask("waveform",
                 {{"media", media_reference(media(Media::pcm48_stereo))}, {"baseBucketCount", 100}, {"levelCount", 2}});
  ASSERT_TRUE(reply.contains("value")) << reply.dump().substr(0, 400);
  const json& value = reply["value"];
  EXPECT_EQ(value["sampleRate"], 48000);
  EXPECT_EQ(value["channelCount"], 2);
  EXPECT_EQ(value["frameCount"], 144000);
  ASSERT_EQ(value["levels"].size(), 2U);
  EXPECT_EQ(value["levels"][0]["samplesPerBucket"], 1440);
  EXPECT_EQ(value["levels"][0]["channels"][0].size(), 300U);  // min, max, rms of 100 buckets
  EXPECT_EQ(value["levels"][1]["channels"][1].size(), 150U);

  // This medium has no sound. The request selects no track, and the error names the selection as
  // Default.
  const json video = engine.ask("waveform", {{"media", media_reference(media(Media::h264_small))}});
  EXPECT_EQ(video["error"]["message"], "selected audio track Default does not exist");
  EXPECT_EQ(video["error"]["code"], "resourceMissing");
}

// A medium marked as an image whose file is a movie: the image format is one this engine lacks.
// Unmarked, the same file installs as video.
TEST_F(MediaRequests, AnImageMediumWhoseFileIsAMovieIsANotImplementedImageFormat) {
  const auto create = symbol<decltype(velmor_session_create)>("velmor_session_create");
  const auto destroy = symbol<decltype(velmor_session_destroy)>("velmor_session_destroy");
  const std::uint64_t session = create();
  ASSERT_NE(session, 0U);
  // One second serves as the plan's duration and as the length of both ranges, so the layer fills
  // the whole timeline.
  const json second = {{"numerator", "1"}, {"denominator", 1}};
  const json range = {{"start", {{"numerator", "0"}, {"denominator", 1}}}, {"duration", second}};
  json plan = {{"revision", "1"},
               {"duration", second},
               {"renderSize", {{"width", 320}, {"height", 240}}},
               {"frameDuration", {{"numerator", "1"}, {"denominator", 30}}},
               {"media", json::array({media_reference(media(Media::h264_small))})},
               {"visualLayers", json::array({{{"id", "still"},
                                              {"mediaId", "m"},
                                              {"sourceRange", range},
                                              {"timelineRange", range},
                                              {"lane", 0},
                                              {"opacity", 1},
                                              {"trackSelection", {{"kind", "default"}}}}})},
               {"audioLayers", json::array()}};
  plan["media"][0]["isImage"] = true;
  // Compared as parsed JSON, so neither the order of keys nor the line breaks in the literal
  // matter.
  EXPECT_EQ(engine.ask("load", {{"plan", plan}}, session), json::parse(R"({"error": {"code": "unsupported",
      "domain": "playback", "message": "media.imageFormat is not implemented on Windows",
      "platformDetails": {"capability": "media.imageFormat", "reason": "notImplemented"}, "retryable": false}})"));
  // The same session then accepts the plan under the same revision "1" and answers with it, so the
  // refused load has not used that revision up.
  plan["media"][0]["isImage"] = false;
  EXPECT_EQ(engine.ask("load", {{"plan", plan}}, session), (json{{"value", "1"}}));
  destroy(session);
}

TEST_F(MediaRequests, ASessionMakesABackgroundProxyOfARealFile) {
  const auto create = symbol<decltype(velmor_session_create)>("velmor_session_create");
  const auto destroy = symbol<decltype(velmor_session_destroy)>("velmor_session_destroy");
  const std::uint64_t session = create();
  ASSERT_NE(session, 0U);
  // The test does not create the proxies folder; the engine has to do so for the file to appear.
  const fs::path destination = cache_ / "proxies" / "small.mp4";
  const json request = {{"source", media(Media::h264_small).string()},
                        {"destination", destination.string()},
                        {"profile", {{"codec", "h264"}, {"scale", 0.5}}}};
  EXPECT_EQ(engine.ask("evaluateProxy", {{"request", request}}, session), (json{{"value", {{"kind", "preferred"}}}}));
  // Answers with the task's id at once; the work goes on in the background and is followed by
  // polling. The first proxy of a new session has number 0.
  const json started = engine.ask("startProxy", {{"request", request}}, session);
  ASSERT_EQ(started, (json{{"value", {{"id", "windows-proxy-0"}}}}));
  json task;
  // Sleeps at least a millisecond between up to 20,000 polls, so a stuck task gets about 20
  // seconds or more. The loop then just ends, and the comparison below fails showing the last
  // state.
  for (int i = 0; i < 20'000; ++i) {
    task = engine.ask("mediaTask", {{"id", "windows-proxy-0"}}, session)["value"];
    if (task["state"] != "queued" && task["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(task, json::parse(R"({"errorCode": null, "id": "windows-proxy-0", "kind": "proxy", "progress": 1.0,
      "state": "completed"})"));
  // Scale 0.5 halves both sides, so 160×120 comes from a source of 320×240.
  EXPECT_EQ(ffprobe_lines(destination.string(), "stream=codec_name,width,height", "v"),
            std::vector<std::string>{"h264,160,120"});
  // Tasks are the session's: the process-wide services know none.
  EXPECT_EQ(engine.ask("mediaTask", {{"id", "windows-proxy-0"}}, session + 1)["error"]["message"], "Session is closed");
  destroy(session);
}

}  // namespace
}  // namespace media_requests_test
