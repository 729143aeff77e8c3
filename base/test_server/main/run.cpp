// Runs a command (a CTest run) as the subreaper of every process it starts, and waits, after the
// command, for those that outlived it: the test programs' servers, which leave once the run that
// started them has ended. So no server is left behind, and their CPU time (their cases' too) counts
// in this process's children's, as a plain run's cases do. A process that is still there a while
// after the command is left, as it would be without this.
//   velmor-test-run <command> <argument>...

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// How long the orphans of the command get to end.
constexpr auto kOrphansPatience = std::chrono::seconds(30);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmor-test-run <command> <argument>...\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::perror("velmor-test-run: cannot become a subreaper");
  const pid_t command = ::fork();
  if (command == 0) {
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "velmor-test-run: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  if (command < 0) {
    std::perror("velmor-test-run: fork");
    return 127;
  }
  // CTest stops on an interrupt; this waits for it to.
  ::signal(SIGINT, SIG_IGN);
  int status = 0;
  while (::waitpid(command, &status, 0) < 0 && errno == EINTR) {}
  const auto deadline = std::chrono::steady_clock::now() + kOrphansPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
    if (ended < 0) break;  // none left
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
