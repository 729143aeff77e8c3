#pragma once
// Running the ffmpeg and ffprobe commands from tests: argument lists, never a shell.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace velmor::ffmpeg::testing {

// The benchmarks' timing: the best of three runs in seconds, since the machine is shared and the
// fastest run is the least disturbed one.
template <class Run>
double best_of_three(Run&& run) {
  using Clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

// Runs the program found on PATH with the arguments; its standard output is captured, its
// standard error passes through.
CommandResult run_command(const std::vector<std::string>& argv);

// Like run_command, and aborts the test program when the command fails.
std::string run_checked(const std::vector<std::string>& argv);

// ffprobe's values of one entry list (e.g. "stream=codec_name,width"), one line a stream or
// packet, csv without keys and without trailing empty columns; `select` as -select_streams.
std::vector<std::string> ffprobe_lines(const std::string& file, const std::string& entries,
                                       const std::string& select = {});

}  // namespace velmor::ffmpeg::testing
