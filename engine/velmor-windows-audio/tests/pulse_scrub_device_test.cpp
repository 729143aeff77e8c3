#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <velmor_com/apartment.hpp>
#include <velmor_core_audio/pull_stream.hpp>
#include <velmor_windows_audio/scrub_device.hpp>

extern char** environ;

namespace velmor::windows_audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process of the test, killed when it goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& out) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { kill(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A private sound server: its own folder and socket, one null sink at 48 kHz float.
class PrivateServer {
 public:
  PrivateServer()
      : folder_(fs::temp_directory_path() /
                ("velmor-pulse-" + std::to_string(::getpid()) + "-" + std::to_string(next_number()))),
        made_(fs::create_directories(folder_ / "runtime")),
        server_({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                 "-L", "module-null-sink sink_name=velmor_null rate=48000 format=float32le channels=2", "-L",
                 "module-native-protocol-unix socket=" + (folder_ / "native").string() + " auth-anonymous=1"},
                environment(), folder_ / "server.log") {}
  ~PrivateServer() {
    server_.kill(SIGKILL);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  [[nodiscard]] std::string address() const { return "unix:" + (folder_ / "native").string(); }
  [[nodiscard]] const fs::path& folder() const { return folder_; }
  [[nodiscard]] std::vector<std::string> environment() const {
    return {"HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
            "PULSE_RUNTIME_PATH=" + (folder_ / "runtime").string(), "PULSE_SERVER=" + address()};
  }
  bool wait_ready() {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(folder_ / "native")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void kill() { server_.kill(SIGKILL); }

 private:
  static int next_number() {
    static int n = 0;
    return ++n;
  }
  fs::path folder_;
  bool made_;
  Child server_;
};

std::vector<float> grain_440() {
  std::vector<float> g(2 * 5'280);
  for (std::size_t k = 0; k < 5'280; ++k) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(k) / 48'000.0));
    g[2 * k] = g[2 * k + 1] = v;
  }
  return g;
}

template <class F>
void with_com(F body) {
  std::thread([&] {
    (void)com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
    body();
    com::CoUninitialize();
  }).join();
}

struct PulseBackendSetting {
  explicit PulseBackendSetting(std::string server) {
    core_audio::set_audio_backend(core_audio::make_pulse_audio_backend({.server = std::move(server)}));
  }
  ~PulseBackendSetting() { core_audio::set_audio_backend(nullptr); }
};

// Records the null sink's monitor as raw stereo float while it lives; `samples` stops it.
class MonitorRecording {
 public:
  explicit MonitorRecording(const PrivateServer& server)
      : file_(server.folder() / "monitor.raw"),
        recorder_({"parec", "--device=velmor_null.monitor", "--format=float32le", "--rate=48000", "--channels=2",
                   "--raw", "--latency-msec=20"},
                  server.environment(), file_) {}

  // The monitor runs even while nothing plays, so its first bytes say the recorder is connected.
  bool wait_recording() {
    for (int i = 0; i < 500 && recorder_.started(); ++i) {
      std::error_code ignored;
      if (fs::exists(file_) && fs::file_size(file_, ignored) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The left channel recorded, once the recorder has written what it holds.
  std::vector<float> left() {
    recorder_.kill(SIGINT);
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / 8);
    for (std::size_t k = 0; k < out.size(); ++k) std::memcpy(&out[k], bytes.data() + 8 * k, 4);
    return out;
  }

 private:
  fs::path file_;
  Child recorder_;
};

// The frequency in [100, 2,000] Hz, in 5 Hz steps, with the most energy in `samples`.
double peak_frequency(const std::vector<float>& samples) {
  double best = 0, best_energy = -1;
  for (double f = 100; f <= 2'000; f += 5) {
    double re = 0, im = 0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const double phase = 2 * std::numbers::pi * f * static_cast<double>(k) / 48'000.0;
      re += samples[k] * std::cos(phase);
      im += samples[k] * std::sin(phase);
    }
    if (re * re + im * im > best_energy) best_energy = re * re + im * im, best = f;
  }
  return best;
}

// The recorded frames louder than `floor`, in order.
std::vector<float> audible(const std::vector<float>& samples, float floor = 0.01F) {
  std::size_t first = samples.size(), last = 0;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    if (std::abs(samples[k]) > floor) first = std::min(first, k), last = k;
  }
  if (first > last) return {};
  return {samples.begin() + static_cast<std::ptrdiff_t>(first),
          samples.begin() + static_cast<std::ptrdiff_t>(last + 1)};
}

TEST(PulseScrubDevice, TheSinksMonitorHearsTheGrainsAt440Hz) {
  PrivateServer server;
  ASSERT_TRUE(server.wait_ready()) << "pulseaudio did not start";
  MonitorRecording monitor(server);
  ASSERT_TRUE(monitor.wait_recording()) << "parec recorded nothing";
  PulseBackendSetting setting(server.address());
  with_com([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    ASSERT_TRUE(device.is_open());
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(write_pcm_grain(device, grain_440())) << i;
      std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(300ms);  // the last grain and the monitor's own latency
    scrub_device_stop(device);
  });
  const auto heard = audible(monitor.left());
  // Four grains of 110 ms, 60 ms apart: at least the first grain's length, at 440 Hz.
  ASSERT_GE(heard.size(), 5'280U);
  EXPECT_NEAR(peak_frequency(heard), 440.0, 5.0);
}

TEST(PulsePullStream, TheServerPullsTheStreamAndItsPositionFollows) {
  PrivateServer server;
  ASSERT_TRUE(server.wait_ready()) << "pulseaudio did not start";
  MonitorRecording monitor(server);
  ASSERT_TRUE(monitor.wait_recording()) << "parec recorded nothing";
  auto backend = core_audio::make_pulse_audio_backend({.server = server.address()});
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sine = [next](std::span<float> out) {
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
      const auto k = static_cast<double>(next->fetch_add(1, std::memory_order_relaxed));
      out[i] = out[i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * k / 48'000.0));
    }
    return out.size() / 2;
  };
  auto stream = core_audio::PullStream::open(sine, {}, backend);
  ASSERT_TRUE(stream) << "the stream opens on the server";
  ASSERT_EQ((*stream)->start(), com::S_OK);
  std::this_thread::sleep_for(400ms);
  const auto early = (*stream)->position();
  std::this_thread::sleep_for(200ms);
  const auto later = (*stream)->position();
  ASSERT_EQ((*stream)->stop(), com::S_OK);
  ASSERT_TRUE(early && later);
  EXPECT_GT(*early, 0U);
  EXPECT_GT(*later, *early) << "playback moves on";
  EXPECT_LE(*later, (*stream)->pulled()) << "never past what was pulled";
  stream->reset();

  const auto heard = audible(monitor.left());
  ASSERT_GE(heard.size(), 9'600U) << "at least 200 ms were heard";
  EXPECT_NEAR(peak_frequency(heard), 440.0, 5.0);
}

TEST(PulseScrubDevice, GrainsArePlayedOnAlternateStreamsOfARealServer) {
  PrivateServer server;
  ASSERT_TRUE(server.wait_ready()) << "pulseaudio did not start";
  PulseBackendSetting setting(server.address());
  with_com([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    ASSERT_TRUE(device.is_open());
    const auto grain = grain_440();
    for (int i = 0; i < 4; ++i) {
      auto written = write_pcm_grain(device, grain);
      ASSERT_TRUE(written) << i << ": " << written.error();
      EXPECT_EQ(device.next_client(), (i + 1) % 2U);
      std::this_thread::sleep_for(60ms);
    }
    scrub_device_stop(device);
  });
}

TEST(PulseScrubDevice, NoServerLeavesTheDeviceClosed) {
  PulseBackendSetting setting("unix:/nonexistent/velmor-pulse-socket");
  with_com([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    EXPECT_FALSE(device.is_open());
  });
}

TEST(PulseScrubDevice, AServerKilledMidwayGivesSilenceAndNoHang) {
  PrivateServer server;
  ASSERT_TRUE(server.wait_ready());
  PulseBackendSetting setting(server.address());
  with_com([&] {
    ScrubDevice device;
    scrub_device_initialize(device);
    ASSERT_TRUE(device.is_open());
    ASSERT_TRUE(write_pcm_grain(device, grain_440()));
    server.kill();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(write_pcm_grain(device, grain_440()));
    EXPECT_FALSE(write_pcm_grain(device, grain_440()));
    scrub_device_stop(device);
    ScrubDevice again;
    scrub_device_initialize(again);
    EXPECT_FALSE(again.is_open()) << "no server to open on";
  });  // every wait ends within its 500 ms: the test finishes
}

}  // namespace
}  // namespace velmor::windows_audio
