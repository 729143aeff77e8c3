/*
 * Starts a command with its standard output on a pipe, gathers that output until the pipe closes
 * and then collects the exit code. The checked variant aborts the test program on any code but
 * zero, and the ffprobe helper builds on it to turn csv output into a list of lines.
 */
#include "process.hpp"

#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmor::ffmpeg::testing {

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return result;
  }
  // The loop ends at end of file, which needs the parent's own write end closed first. Reading
  // comes before waitpid because a child with more output than the pipe holds would block and
  // never exit.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and answers -1, as a failed pipe or spawn does.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string run_checked(const std::vector<std::string>& argv) {
  CommandResult r = run_command(argv);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    std::fprintf(stderr, "command failed (%d): %s\n", r.exit_code, line.c_str());
    std::abort();
  }
  return std::move(r.out);
}

std::vector<std::string> ffprobe_lines(const std::string& file, const std::string& entries, const std::string& select) {
  std::vector<std::string> argv{"ffprobe", "-v", "error"};
  if (!select.empty()) argv.insert(argv.end(), {"-select_streams", select});
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "csv=p=0", file});
  std::istringstream out(run_checked(argv));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) {
    while (!line.empty() && line.back() == ',') line.pop_back();  // empty side-data columns
    // A row of nothing but commas is dropped, so positions in the result can differ from those in
    // ffprobe's output.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace velmor::ffmpeg::testing
