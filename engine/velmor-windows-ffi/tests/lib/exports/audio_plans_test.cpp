// Plans whose only layers are sound (alone, beside a title, beside a canvas layer) installed and
// played for one second through the built library's C interface, on the null sink of a private
// PulseAudio server: in a process where nothing else touched the engine, and after the same
// session held a plan with video.
//
// Each case runs in a child forked before the engine does any work, so no decoder thread of an
// earlier case can be what keeps the platform's media layer started.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/velmor_windows_ffi.h>

namespace audio_plans_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace pulse = velmor::core_audio::testing;

constexpr double kTone = 440.0;
constexpr double kVolume = 0.5;

// Three seconds of 320×240 H.264 with a 440 Hz stereo AAC tone.
const fs::path& movie() {
  return velmor::ffmpeg::testing::cached_media_file("audio_plans_h264_aac_stereo.mp4", [](const fs::path& out) {
    velmor::ffmpeg::testing::run_checked(
        {"ffmpeg", "-v",      "error",     "-y",
         "-f",     "lavfi",   "-i",        "testsrc2=size=320x240:rate=30:duration=3",
         "-f",     "lavfi",   "-i",        "sine=frequency=440:sample_rate=48000:duration=3",
         "-c:v",   "libx264", "-preset",   "ultrafast",
         "-c:a",   "aac",     "-ac",       "2",
         "-b:a",   "192k",    out.string()});
  });
}

// The loudest sample of the movie's first second, left channel, as ffmpeg decodes it.
float decoded_peak() {
  const std::string bytes = velmor::ffmpeg::testing::run_checked(
      {"ffmpeg", "-v", "error", "-i", movie().string(), "-t", "1", "-f", "f32le", "-ac", "2", "-ar", "48000", "-"});
  float peak = 0;
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    float left = 0;
    std::memcpy(&left, bytes.data() + at, sizeof left);
    peak = std::max(peak, std::abs(left));
  }
  return peak;
}

json time_json(long long numerator, unsigned denominator = 1) {
  return {{"numerator", std::to_string(numerator)}, {"denominator", denominator}};
}
json range_json(long long start, long long duration) {
  return {{"start", time_json(start)}, {"duration", time_json(duration)}};
}

json visual_layer(const std::string& id, const std::string& media_id) {
  return {
      {"id", id},  {"mediaId", media_id}, {"sourceRange", range_json(0, 3)},        {"timelineRange", range_json(0, 3)},
      {"lane", 0}, {"opacity", 1},        {"trackSelection", {{"kind", "default"}}}};
}

json title_layer() {
  json layer = visual_layer("title", "");
  layer["text"] = {{"text", "Velmor"},      {"canvas", {{"width", 320}, {"height", 64}}},
                   {"fontSize", 24},        {"color", "#FFFFFF"},
                   {"positionY", 0},        {"strokeColor", "#000000"},
                   {"strokeWidth", 0},      {"padding", 4},
                   {"bottomAligned", false}};
  return layer;
}

json canvas_layer() {
  json layer = visual_layer("canvas", "");
  layer["isCanvas"] = true;
  return layer;
}

enum class Company { none, title, canvas };

json plan_json(const std::string& revision, Company company, bool with_video) {
  json visual = json::array();
  if (with_video) visual.push_back(visual_layer("picture", "movie"));
  if (company == Company::title) visual.push_back(title_layer());
  if (company == Company::canvas) visual.push_back(canvas_layer());
  const json sound = {{"id", "sound"},
                      {"mediaId", "movie"},
                      {"sourceRange", range_json(0, 3)},
                      {"timelineRange", range_json(0, 3)},
                      {"volume", kVolume},
                      {"trackSelection", {{"kind", "default"}}}};
  return {{"revision", revision},
          {"duration", time_json(3)},
          {"renderSize", {{"width", 320}, {"height", 240}}},
          {"frameDuration", time_json(1, 30)},
          {"media", json::array({{{"id", "movie"}, {"uri", "file://" + movie().string()}}})},
          {"visualLayers", std::move(visual)},
          {"audioLayers", json::array({sound})}};
}

json ask(std::uint64_t session, const std::string& method, json parameters = json::object()) {
  parameters["contractVersion"] = 1;
  parameters["method"] = method;
  char* reply = velmor_session_request(session, parameters.dump().c_str());
  json answer = reply == nullptr ? json() : json::parse(reply);
  velmor_string_free(reply);
  return answer;
}

// The child's work: a reply that is not a value ends it with its text on standard error.
void expect_value(const json& reply, const char* step) {
  if (reply.is_object() && reply.contains("value")) return;
  std::fprintf(stderr, "%s: %s\n", step, reply.dump().c_str());
  std::_Exit(1);
}

// Plays about a second, then pauses, and writes to `played` the seconds from before play was asked
// to after pause answered: what the session may have played, however this process was scheduled.
void install_and_play(Company company, bool after_video, const fs::path& played) {
  const std::uint64_t session = velmor_session_create();
  if (session == 0) {
    std::fputs("no session\n", stderr);
    std::_Exit(1);
  }
  if (after_video) {
    expect_value(ask(session, "load", {{"plan", plan_json("1", company, true)}}), "plan with video");
  }
  expect_value(ask(session, "load", {{"plan", plan_json("2", company, false)}}), "plan without video");
  const auto start = std::chrono::steady_clock::now();
  expect_value(ask(session, "play"), "play");
  std::this_thread::sleep_for(1s);
  expect_value(ask(session, "pause"), "pause");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (std::FILE* out = std::fopen(played.c_str(), "w")) {
    std::fprintf(out, "%.6f\n", elapsed.count());
    std::fclose(out);
  }
  velmor_session_destroy(session);
  std::_Exit(0);
}

// The engine's device opens on the server its environment names: the server's while this lives,
// as it was before afterwards.
class ServerEnvironment {
 public:
  explicit ServerEnvironment(const pulse::PrivateServer& server) {
    for (const auto& entry : server.environment()) {
      const auto equals = entry.find('=');
      std::string name = entry.substr(0, equals);
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      ::setenv(name.c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }
  ~ServerEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ServerEnvironment(const ServerEnvironment&) = delete;
  ServerEnvironment& operator=(const ServerEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Case {
  const char* name;
  Company company;
  bool after_video;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SoundWithoutVideo : public ::testing::TestWithParam<Case> {};

TEST_P(SoundWithoutVideo, InstallsAndPlaysTheTrackOnTheNullSink) {
  const Case& c = GetParam();
  (void)movie();  // made before the child starts its clock
  pulse::PrivateServer server;
  ASSERT_TRUE(server.wait_ready()) << "pulseaudio did not start";
  pulse::MonitorRecording monitor(server);
  ASSERT_TRUE(monitor.wait_recording()) << "parec recorded nothing";
  const ServerEnvironment environment(server);

  const fs::path played =
      fs::temp_directory_path() / ("velmor-audio-plans-" + std::to_string(::getpid()) + "-" + c.name);
  EXPECT_EXIT(install_and_play(c.company, c.after_video, played), ::testing::ExitedWithCode(0), "") << c.name;
  double seconds = 0;
  if (std::FILE* in = std::fopen(played.c_str(), "r")) {
    if (std::fscanf(in, "%lf", &seconds) != 1) seconds = 0;
    std::fclose(in);
  }
  fs::remove(played);
  ASSERT_GE(seconds, 1.0) << c.name << ": the child played and paused";

  const auto sound = pulse::audible(monitor.left());
  ASSERT_GE(sound.size(), 48'000U * 8 / 10) << c.name << ": about a second of the tone";
  // Half a second past what the session was let play is the device's buffer, no more.
  EXPECT_LE(static_cast<double>(sound.size()), 48'000.0 * (seconds + 0.5)) << c.name << ": silent once paused";
  const std::vector<float> middle(sound.begin() + 12'000, sound.begin() + 24'000);
  EXPECT_NEAR(pulse::peak_frequency(middle), kTone, 5.0) << c.name;
  float peak = 0;
  for (float v : middle) peak = std::max(peak, std::abs(v));
  const double expected = decoded_peak() * kVolume;
  EXPECT_NEAR(peak, expected, 0.05 * expected) << c.name << ": the track at the layer's volume";
}

INSTANTIATE_TEST_SUITE_P(Plans, SoundWithoutVideo,
                         ::testing::Values(Case{"AudioOnly", Company::none, false},
                                           Case{"AudioAndTitle", Company::title, false},
                                           Case{"AudioAndCanvas", Company::canvas, false},
                                           Case{"AudioOnlyAfterVideo", Company::none, true},
                                           Case{"AudioAndTitleAfterVideo", Company::title, true},
                                           Case{"AudioAndCanvasAfterVideo", Company::canvas, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace audio_plans_test
