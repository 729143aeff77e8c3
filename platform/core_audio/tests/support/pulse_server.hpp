#pragma once
// A private PulseAudio server for tests that play for real: its own folder and socket, one null
// sink "velmor_null" at 48 kHz stereo float, and a recording of that sink's monitor.

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <velmor_core_audio/backend.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::core_audio::testing {

// A child process of the test, killed when it goes; standard output goes to `out`.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env, const std::filesystem::path& out);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // Sends `signal` and waits for the child to end.
  void kill(int signal);
  // Waits for the child to end on its own; true when it exited with 0.
  bool succeeded();

 private:
  pid_t pid_ = -1;
};

class PrivateServer {
 public:
  PrivateServer();
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  [[nodiscard]] std::string address() const { return "unix:" + (folder_ / "native").string(); }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
  // What a client of this server (parec) needs in its environment.
  [[nodiscard]] std::vector<std::string> environment() const;
  // Until the server's socket exists (at most 5 s).
  bool wait_ready();
  void kill();

 private:
  test_folder::TemporaryFolder folder_;
  bool made_;
  Child server_;
};

// New clients and streams of the library open on the server while this lives.
struct PulseBackendSetting {
  explicit PulseBackendSetting(std::string server);
  ~PulseBackendSetting();
  PulseBackendSetting(const PulseBackendSetting&) = delete;
  PulseBackendSetting& operator=(const PulseBackendSetting&) = delete;
};

// Records the null sink's monitor as raw stereo float while it lives; `left` stops it.
class MonitorRecording {
 public:
  explicit MonitorRecording(const PrivateServer& server);

  // The monitor runs even while nothing plays, so its first bytes say the recorder is connected.
  bool wait_recording();
  // The left channel recorded, once the recorder has written what it holds.
  std::vector<float> left();

 private:
  // Whether the recorder's stream is on the server.
  bool recorder_connected();

  std::filesystem::path folder_;
  std::vector<std::string> environment_;
  std::filesystem::path file_;
  Child recorder_;
};

// The frequency in [100, 2,000] Hz, in 5 Hz steps, with the most energy in `samples`.
[[nodiscard]] double peak_frequency(const std::vector<float>& samples);

// The recorded frames from the first to the last louder than `floor`.
[[nodiscard]] std::vector<float> audible(const std::vector<float>& samples, float floor = 0.01F);

}  // namespace velmor::core_audio::testing
