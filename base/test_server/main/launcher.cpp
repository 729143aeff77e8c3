// Runs one test case of a program in a child forked by that program's server, which it starts
// when none serves the program for this run; anything else, and any case the server cannot take,
// it runs plainly by exec. Exits as the case did: with its status, or by its signal.
//   velmor-test-launcher <program> <argument>...

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "velmor_test_server/wire.hpp"

extern char** environ;

namespace {

using namespace velmor::test_server;

[[noreturn]] void runPlain(char** arguments) {
  ::execv(arguments[0], arguments);
  std::fprintf(stderr, "velmor-test-launcher: cannot run %s: %s\n", arguments[0], std::strerror(errno));
  ::_exit(127);
}

// A run of GoogleTest cases and nothing else: what CTest runs for each discovered case.
bool isCaseRun(char** arguments) {
  bool filtered = false;
  for (char** at = arguments + 1; *at != nullptr; ++at) {
    const std::string_view argument = *at;
    if (argument.starts_with("--gtest_filter=")) {
      filtered = true;
    } else if (argument != "--gtest_also_run_disabled_tests") {
      return false;
    }
  }
  return filtered;
}

// Starts the program as the server of `key`: true once it listens (or another server already
// does), false when it will not serve.
bool startServer(const char* program, const ServerKey& key) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Nothing of the server's may hold CTest's pipes open, or the case would not end for CTest.
    const int nothing = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(nothing, fd);
    ::dup2(ready[1], 3);
    ::close_range(4, ~0U, 0);
    const std::string serve = "3 " + encodeKey(key);
    ::setenv(kServeVariable, serve.c_str(), 1);
    char* const arguments[] = {const_cast<char*>(program), nullptr};
    ::execv(program, arguments);
    ::_exit(127);
  }
  ::close(ready[1]);
  char said = 0;
  if (pid > 0) {
    pollfd watched{ready[0], POLLIN, 0};
    // As long as a discovery may take: a program's start never takes this long.
    if (::poll(&watched, 1, 60'000) == 1 && ::read(ready[0], &said, 1) != 1) said = 0;
  }
  ::close(ready[0]);
  return said == 'r';
}

[[noreturn]] void exitAs(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // The case dumped its core already, where cores are dumped.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

Request requestOf(char** arguments) {
  Request request;
  std::vector<char> directory(4096);
  while (::getcwd(directory.data(), directory.size()) == nullptr && errno == ERANGE) {
    directory.resize(directory.size() * 2);
  }
  request.workingDirectory = directory.data();
  request.fileMask = ::umask(022);
  ::umask(request.fileMask);
  for (char** at = arguments; *at != nullptr; ++at) request.arguments.emplace_back(*at);
  for (char** at = environ; *at != nullptr; ++at) request.environment.emplace_back(*at);
  request.descriptors = {0, 1, 2};
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmor-test-launcher <program> <argument>...\n");
    return 2;
  }
  char** arguments = argv + 1;
  if (!isCaseRun(arguments)) runPlain(arguments);
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) runPlain(arguments);  // a closed one cannot be handed over
  }
  // The run is the launcher's parent: CTest, or whatever else started it.
  const auto key = keyOf(arguments[0], ::getppid());
  if (!key) runPlain(arguments);
  const Request request = requestOf(arguments);
  // A server leaving on its idle limit may drop a connection it had not yet taken: try again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int server = connectTo(*key);
    if (server < 0) {
      if (errno != ECONNREFUSED || !startServer(arguments[0], *key)) runPlain(arguments);
      server = connectTo(*key);
      if (server < 0) continue;
    }
    if (!sendRequest(server, request)) {
      ::close(server);
      continue;
    }
    const auto reply = receiveReply(server);
    if (!reply) {
      ::close(server);
      continue;
    }
    if (reply->kind != ReplyKind::kStarted) runPlain(arguments);
    // From here the case runs: it is never run twice.
    const auto end = receiveReply(server);
    if (!end || end->kind != ReplyKind::kFinished) {
      std::fprintf(stderr, "velmor-test-launcher: the server of %s ended before its case\n", arguments[0]);
      return 1;
    }
    exitAs(end->waitStatus);
  }
  runPlain(arguments);
}
