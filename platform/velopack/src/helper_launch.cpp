/*
 * Runs the update helper as a child process and turns its exit status and output into a result.
 * The request becomes the argument list, the child's output goes into a pipe, and the parent reads
 * that pipe to its end before collecting the exit status. The call blocks throughout, for up to
 * ten minutes while it waits for the answer.
 */
#include "helper_launch.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velmor::velopack::detail {
namespace {

// The helper's first stage hashes the package: generous, but not for ever.
constexpr auto kAnswerDeadline = std::chrono::minutes(10);

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup(int output) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    // Comes after the two dup2 steps because it also closes the original pipe descriptor. The
    // helper keeps only 0, 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    // A spawned child inherits the caller's signal mask, so a signal blocked in this thread would
    // stay blocked in the helper.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec; these go back to their default action.
    for (int signal : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The mask and the defaults set above take effect only with their flags. The new session
    // detaches the helper from the program's terminal and process group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

// Everything the helper writes until its first stage closes the pipe, or none past the deadline.
std::optional<std::string> readAnswer(int fd) {
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  char buffer[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew on each pass, so interrupted polls and slow output cannot
    // extend the deadline.
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return answer;
    // Past 64 KiB the text is dropped but reading goes on, so a talkative helper never blocks on a
    // full pipe.
    if (answer.size() < 65536) answer.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::expected<void, std::string> launchApplyHelper(const std::filesystem::path& helper, const ApplyRequest& request) {
  if (::access(helper.c_str(), X_OK) != 0) return std::unexpected("The update helper is missing: " + helper.string());
  std::vector<std::string> texts{helper.string()};
  for (auto& argument : applyArguments(request)) texts.push_back(std::move(argument));
  std::vector<char*> argv;
  // Pointers are taken only once texts is complete: a later push_back could move the strings and
  // leave argv dangling.
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0)
    return std::unexpected(std::string("Cannot start the update helper: ") + std::strerror(errno));
  pid_t child = 0;
  int status = 0;
  {
    SpawnSetup setup(pipe[1]);
    status = ::posix_spawn(&child, helper.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  }
  ::close(pipe[1]);
  if (status != 0) {
    ::close(pipe[0]);
    // posix_spawn returns the error number itself, so status is used here and not errno.
    return std::unexpected(std::string("Cannot start the update helper: ") + std::strerror(status));
  }
  // End of file comes only when no write end is open, which is why the parent closed its own copy
  // first.
  const auto answer = readAnswer(pipe[0]);
  ::close(pipe[0]);
  // Without the kill, the waitpid below could block on a helper that never exits.
  if (!answer) ::kill(child, SIGKILL);
  int exit = 0;
  while (::waitpid(child, &exit, 0) < 0 && errno == EINTR) {}
  if (!answer) return std::unexpected("The update helper did not answer");
  if (WIFEXITED(exit) && WEXITSTATUS(exit) == 0) return {};
  const std::string text = trimmed(*answer);
  return std::unexpected(text.empty() ? "The update helper failed" : text);
}

}  // namespace velmor::velopack::detail
