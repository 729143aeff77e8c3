#include "velmor_test_server/fork_server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "velmor_test_server/wire.hpp"

extern char** environ;

namespace velmor::test_server {
namespace {

// A server with no case running leaves after this long: the next launcher starts another.
constexpr auto kIdleLimit = std::chrono::seconds(10);

int openProcess(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

struct Running {
  pid_t pid;
  int process;     // a pidfd, readable once the child has ended
  int connection;  // the launcher's; -1 once the launcher is gone
};

// What the program's start (its static initialisers) did to the environment it was started with:
// replayed on each case's, as the case's own start of the program would have done it.
struct StartChanges {
  std::vector<std::string> set;  // "NAME=value"
  std::vector<std::string> unset;
};

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

StartChanges startChanges() {
  // /proc/self/environ holds the environment as exec gave it.
  std::map<std::string, std::string> given;
  std::ifstream in("/proc/self/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) given[nameOf(entry)] = entry;
  StartChanges changes;
  std::map<std::string, std::string> now;
  for (char** at = environ; *at != nullptr; ++at) now[nameOf(*at)] = *at;
  for (const auto& [name, entry] : now) {
    const auto before = given.find(name);
    if (name != kServeVariable && (before == given.end() || before->second != entry)) changes.set.push_back(entry);
  }
  for (const auto& [name, entry] : given) {
    if (name != kServeVariable && !now.contains(name)) changes.unset.push_back(name);
  }
  return changes;
}

void replay(const StartChanges& changes, std::vector<std::string>& environment) {
  std::erase_if(environment, [&](const std::string& entry) {
    const std::string name = nameOf(entry);
    return std::find(changes.unset.begin(), changes.unset.end(), name) != changes.unset.end() ||
           std::any_of(changes.set.begin(), changes.set.end(),
                       [&](const std::string& set) { return nameOf(set) == name; });
  });
  environment.insert(environment.end(), changes.set.begin(), changes.set.end());
}

struct Server {
  StartChanges startChanges;
  int listening = -1;
  int run = -1;  // a pidfd of the run that started the server
  std::vector<Running> running;

  // Every descriptor of the server's, which a child closes first.
  void closeAll() {
    ::close(listening);
    ::close(run);
    for (const auto& child : running) {
      ::close(child.process);
      if (child.connection >= 0) ::close(child.connection);
    }
  }
};

// Where the environment names the server's key and ready pipe: listens, then says so on the pipe.
// -1 when there is nothing to serve; the pipe then closes unwritten (the launcher runs the case
// itself) or, when another server already holds the key, carries 'r' (the launcher connects to
// that one).
bool startListening(Server& server) {
  server.startChanges = startChanges();
  const char* serve = std::getenv(kServeVariable);
  std::string text = serve != nullptr ? serve : "";
  ::unsetenv(kServeVariable);
  const auto space = text.find(' ');
  if (space == std::string::npos) return false;
  const int ready = std::atoi(text.substr(0, space).c_str());
  if (ready < 3 || ::fcntl(ready, F_SETFD, FD_CLOEXEC) != 0) return false;
  const auto key = decodeKey(text.substr(space + 1));
  bool listening = false;
  if (key && keyOfFile("/proc/self/exe", key->run, key->runStart) == key) {
    server.run = openProcess(key->run);
    // Opened after the run's start time was read: the same pid must still be that run.
    if (server.run >= 0 && processStartTime(key->run) == key->runStart) {
      server.listening = listenOn(*key);
      listening = server.listening >= 0;
      if (listening || errno == EADDRINUSE) (void)!::write(ready, "r", 1);
    }
  }
  ::close(ready);
  return listening;
}

// In the child: takes what the launcher's process would have given the program.
CaseRun adopt(Request& request, const StartChanges& changes) {
  for (int target = 0; target < 3; ++target) {
    if (::dup2(request.descriptors[target], target) < 0) ::_exit(127);
  }
  for (int fd : request.descriptors) {
    if (fd > 2) ::close(fd);
  }
  if (::chdir(request.workingDirectory.c_str()) != 0) {
    std::perror(("cannot enter " + request.workingDirectory).c_str());
    ::_exit(127);
  }
  ::umask(request.fileMask);
  replay(changes, request.environment);
  // Never freed, and held by statics (so not leaked): environ points into them to the very end.
  static auto* const variables = new std::vector<std::string>(std::move(request.environment));
  static auto* const pointers = new std::vector<char*>;
  for (auto& variable : *variables) pointers->push_back(variable.data());
  pointers->push_back(nullptr);
  environ = pointers->data();

  CaseRun run;
  run.arguments = std::move(request.arguments);
  for (auto& argument : run.arguments) run.argv.push_back(argument.data());
  run.argv.push_back(nullptr);
  return run;
}

// Accepts one launcher. Returns the case in a forked child; nullopt in the server.
std::optional<CaseRun> acceptCase(Server& server) {
  const int connection = ::accept4(server.listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return std::nullopt;
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  const timeval patience{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::optional<Request> request;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 && peer.uid == ::getuid()) {
    request = receiveRequest(connection);
  }
  if (!request) {
    ::close(connection);
    return std::nullopt;
  }
  // fork copies only the calling thread: another thread's locks would stay held in the child.
  if (threadCount() != 1) {
    sendReply(connection, Reply{ReplyKind::kRunPlain, 0});
    for (int fd : request->descriptors) ::close(fd);
    ::close(connection);
    return std::nullopt;
  }
  const pid_t serverPid = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(connection);
    server.closeAll();
    const StartChanges changes = std::move(server.startChanges);
    // The case ends with its server, which only ends first when killed or when its run has ended.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != serverPid) ::_exit(127);
    return adopt(*request, changes);
  }
  for (int fd : request->descriptors) ::close(fd);
  const int process = pid > 0 ? openProcess(pid) : -1;
  if (process < 0) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    sendReply(connection, Reply{ReplyKind::kRunPlain, 0});
    ::close(connection);
    return std::nullopt;
  }
  sendReply(connection, Reply{ReplyKind::kStarted, 0});
  server.running.push_back(Running{pid, process, connection});
  return std::nullopt;
}

void finish(Running& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {}
  if (child.connection >= 0) {
    sendReply(child.connection, Reply{ReplyKind::kFinished, status});
    ::close(child.connection);
  }
  ::close(child.process);
}

}  // namespace

std::optional<CaseRun> serveCases() {
  Server server;
  if (!startListening(server)) return std::nullopt;
  auto idleSince = std::chrono::steady_clock::now();
  std::vector<pollfd> watched;
  for (;;) {
    watched.assign({{server.listening, POLLIN, 0}, {server.run, POLLIN, 0}});
    for (const auto& child : server.running) {
      watched.push_back({child.process, POLLIN, 0});
      watched.push_back({child.connection, POLLIN, 0});  // a negative descriptor is skipped
    }
    int timeout = -1;
    if (server.running.empty()) {
      const auto left = kIdleLimit - (std::chrono::steady_clock::now() - idleSince);
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    const int ready = ::poll(watched.data(), watched.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (watched[1].revents != 0) break;  // the run has ended
    // Children first: the launcher gone (it reads nothing after the start, so any event on its
    // connection is its end) kills its case; a case ended is reported.
    for (std::size_t i = server.running.size(); i-- > 0;) {
      auto& child = server.running[i];
      if (child.connection >= 0 && watched[2 + 2 * i + 1].revents != 0) {
        ::kill(child.pid, SIGKILL);
        ::close(child.connection);
        child.connection = -1;
      }
      if (watched[2 + 2 * i].revents != 0) {
        finish(child);
        server.running.erase(server.running.begin() + static_cast<std::ptrdiff_t>(i));
        idleSince = std::chrono::steady_clock::now();
      }
    }
    if (watched[0].revents != 0) {
      if (auto run = acceptCase(server)) return run;
    }
  }
  ::close(server.listening);
  for (auto& child : server.running) ::kill(child.pid, SIGKILL);
  for (auto& child : server.running) finish(child);
  ::close(server.run);
  return std::nullopt;
}

}  // namespace velmor::test_server
