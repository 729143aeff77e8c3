/*
 * Runs PulseAudio programs as child processes, so that a test can play into a null sink and check
 * what came out. PrivateServer starts the server in its own folder, wait_ready polls for its
 * socket, and PulseBackendSetting points the library at that address. MonitorRecording has parec
 * write the sink's monitor to a file; left() stops it and extracts one channel, which audible and
 * peak_frequency then judge. Call wait_recording before playing, or the start of the sound may be
 * missing.
 */
#include "pulse_server.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <numbers>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velmor::core_audio::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Child::Child(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The entries of env go ahead of the inherited ones, so a lookup that takes the first match, as
  // glibc's getenv does, finds the test's HOME and not the user's.
  std::vector<std::string> environment(env);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A failed spawn throws nothing: with pid_ at -1, started() and succeeded() give false and kill
  // does nothing.
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() { kill(SIGKILL); }

void Child::kill(int signal) {
  // The system call would take 0 or -1 as a group of processes, not as one child.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Child::succeeded() {
  if (pid_ <= 0) return false;
  int status = 0;
  const bool ended = ::waitpid(pid_, &status, 0) == pid_;
  // Once reaped, the id may be reused, so the destructor must not signal it. A second call
  // therefore gives false even after a success.
  pid_ = -1;
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// New for each server: a process of an earlier run with the same id may have left its socket.
PrivateServer::PrivateServer()
    : folder_("velmor-pulse"),
      made_(fs::create_directories(folder_ / "runtime")),
      server_({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
               "-L", "module-null-sink sink_name=velmor_null rate=48000 format=float32le channels=2", "-L",
               "module-native-protocol-unix socket=" + (folder_ / "native").string() + " auth-anonymous=1"},
              environment(), folder_ / "server.log") {}

PrivateServer::~PrivateServer() { server_.kill(SIGKILL); }

// Runs while server_ is still being built, so it may read nothing but folder_, which is declared
// first.
std::vector<std::string> PrivateServer::environment() const {
  return {"HOME=" + folder_.path().string(), "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
          "PULSE_RUNTIME_PATH=" + (folder_ / "runtime").string(), "PULSE_SERVER=" + address()};
}

bool PrivateServer::wait_ready() {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(folder_ / "native")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void PrivateServer::kill() { server_.kill(SIGKILL); }

PulseBackendSetting::PulseBackendSetting(std::string server) {
  set_audio_backend(make_pulse_audio_backend({.server = std::move(server)}));
}

PulseBackendSetting::~PulseBackendSetting() { set_audio_backend(nullptr); }

MonitorRecording::MonitorRecording(const PrivateServer& server)
    : folder_(server.folder()),
      environment_(server.environment()),
      file_(server.folder() / "monitor.raw"),
      recorder_({"parec", "--device=velmor_null.monitor", "--format=float32le", "--rate=48000", "--channels=2", "--raw",
                 "--latency-msec=20"},
                environment_, file_) {}

bool MonitorRecording::recorder_connected() {
  const fs::path listing = folder_ / "source-outputs.txt";
  Child pactl({"pactl", "list", "short", "source-outputs"}, environment_, listing);
  std::error_code error;
  // succeeded() comes first because it waits for pactl to finish the listing. A failing file_size
  // gives the largest value, which is also above 0, hence the check of error.
  return pactl.succeeded() && fs::file_size(listing, error) > 0 && !error;
}

bool MonitorRecording::wait_recording() {
  // Until a stream asks for less, the null sink renders two seconds at a time, and a block once
  // begun runs to its end: the recorder's first bytes would come up to two seconds after it
  // connected. Once its stream is on the server, a suspend and a resume of the sink start the next
  // block now, at the recorder's latency.
  for (int i = 0; i < 500 && recorder_.started(); ++i) {
    if (recorder_connected()) {
      for (const char* suspended : {"1", "0"}) {
        Child pactl({"pactl", "suspend-sink", "velmor_null", suspended}, environment_, "/dev/null");
        if (!pactl.succeeded()) break;
      }
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 500 && recorder_.started(); ++i) {
    std::error_code ignored;
    if (fs::exists(file_) && fs::file_size(file_, ignored) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<float> MonitorRecording::left() {
  recorder_.kill(SIGINT);
  std::ifstream in(file_, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // A frame is 8 bytes, two 4-byte floats with the left one first. 20 bytes give 2 samples, from
  // offsets 0 and 8, and the unfinished third frame is dropped.
  std::vector<float> out(bytes.size() / 8);
  for (std::size_t k = 0; k < out.size(); ++k) std::memcpy(&out[k], bytes.data() + 8 * k, 4);
  return out;
}

double peak_frequency(const std::vector<float>& samples) {
  // Starting below zero lets 100 Hz win first, so silence gives 100; a later equal energy does not
  // replace it.
  double best = 0, best_energy = -1;
  for (double f = 100; f <= 2'000; f += 5) {
    // Correlating with both a cosine and a sine makes the energy independent of where in its cycle
    // the tone starts. The phase counts on 48,000 samples a second: at 1,000 Hz a cycle is 48
    // samples.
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

std::vector<float> audible(const std::vector<float>& samples, float floor) {
  std::size_t first = samples.size(), last = 0;
  // Quiet samples between loud ones stay: with five samples, loud at 1 and 3, the result is
  // samples 1 to 3.
  for (std::size_t k = 0; k < samples.size(); ++k) {
    if (std::abs(samples[k]) > floor) first = std::min(first, k), last = k;
  }
  if (first > last) return {};
  return {samples.begin() + static_cast<std::ptrdiff_t>(first),
          samples.begin() + static_cast<std::ptrdiff_t>(last + 1)};
}

}  // namespace velmor::core_audio::testing
