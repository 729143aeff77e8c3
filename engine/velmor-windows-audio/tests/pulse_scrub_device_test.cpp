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
