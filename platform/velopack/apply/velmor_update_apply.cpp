// velmor-update-apply: installs a downloaded release once the program that asked for it has exited.
//
// First stage, answered to the program (its standard output, then the exit status): checks the
// arguments, locks the install against a second apply, checks the package's size and SHA-256, and
// takes a handle on the program's process. Then it leaves a child behind and exits 0; the child
// writes to "packages/velmor-update-apply.log", waits for the program to exit (at most 10
// minutes), checks the package again, installs it and, when asked, starts the program again with
// the arguments: the new version when the install succeeded, the old one when it failed.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <velmor_velopack/apply_request.hpp>
#include <velmor_velopack/package_store.hpp>

namespace {

namespace vp = velmor::velopack;

constexpr int kWaitMilliseconds = 10 * 60 * 1000;

int refuse(const std::string& message) {
  std::fprintf(stdout, "%s\n", message.c_str());
  return 1;
}

// Waits until the process behind the handle has exited; true when it did in time.
bool waitForExit(int pidfd) {
  if (pidfd < 0) return true;  // it was gone before the handle could be taken
  pollfd wait{pidfd, POLLIN, 0};
  while (true) {
    const int ready = ::poll(&wait, 1, kWaitMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

void logLine(const std::string& line) { std::fprintf(stderr, "velmor-update-apply: %s\n", line.c_str()); }

int applyAfterExit(const vp::ApplyRequest& request, int pidfd) {
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log =
      ::open((request.packages() / "velmor-update-apply.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ::dup2(input, 0);
  ::dup2(log >= 0 ? log : input, 1);
  ::dup2(log >= 0 ? log : input, 2);
  if (!waitForExit(pidfd)) {
    logLine("the program did not exit; nothing was installed");
    return 1;
  }
  const auto applied = vp::applyPackage(request);
  if (applied) {
    logLine("installed " + request.release.version.text());
  } else {
    logLine(applied.error());
  }
  if (request.restart && !vp::startDetached(request.root / "current" / request.program, request.restartArguments))
    logLine("cannot start " + (request.root / "current" / request.program).string());
  return applied ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto request = vp::parseApplyArguments(arguments);
  if (!request) return refuse("Invalid update request: " + request.error());
  const int lock = ::open((request->packages() / ".apply.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return refuse("Another update is being applied");
  vp::PackageStore store(request->packages());
  if (auto verified = store.verify(request->release); !verified) return refuse(verified.error());
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, request->waitFor, 0));
  if (pidfd < 0 && errno != ESRCH) return refuse(std::string("Cannot watch the program: ") + std::strerror(errno));
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return refuse(std::string("Cannot start the installer: ") + std::strerror(errno));
  if (child > 0) return 0;
  return applyAfterExit(*request, pidfd);
}
