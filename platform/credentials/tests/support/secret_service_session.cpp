/*
 * Starts a dbus-daemon, and on request a gnome-keyring-daemon, in a temporary folder and points
 * this process's environment at them. The order is fixed: the bus reports its address through a
 * pipe, the environment takes it, and the keyring started after that inherits it. The destructor
 * ends both and removes the folder.
 */
#include "secret_service_session.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace velmor::credentials::testing {

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  // The bound includes the size so that the last piece is tried: "/bin:/usr/bin" gives pieces at 0
  // and 5, then start becomes 14, past the size of 13.
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    if (std::filesystem::exists(std::filesystem::path(rest.substr(start, end - start)) / program)) return true;
    start = end + 1;
  }
  return false;
}

SecretServiceSession::SecretServiceSession(bool withKeyring) {
  char pattern[] = "/tmp/velmor-secrets-XXXXXX";
  folder_ = ::mkdtemp(pattern);
  const auto config = folder_ / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=)"
                        << folder_.string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>)";
  int address[2];
  if (::pipe(address) != 0) throw std::runtime_error("pipe");
  // The write end stays open in the child under the same number, which is the one named in
  // --print-address.
  bus_ = spawn(
      {"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=" + std::to_string(address[1])},
      -1, address[1]);
  ::close(address[1]);
  std::string line;
  char c = 0;
  while (::read(address[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(address[0]);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
  ::setenv("HOME", folder_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  if (withKeyring) {
    int password[2];
    if (::pipe(password) != 0) throw std::runtime_error("pipe");
    // With keep at -1 the child closes its copy of the write end, so the daemon sees the end of
    // the password once this process closes its own.
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, password[0], -1);
    ::close(password[0]);
    // The keyring makes its login collection only under a password that is not empty.
    constexpr char kPassword[] = "velmor-test";
    // Leaves out the terminating zero, which would otherwise become part of the password.
    if (::write(password[1], kPassword, sizeof kPassword - 1) < 0) throw std::runtime_error("write");
    ::close(password[1]);
  }
}

SecretServiceSession::~SecretServiceSession() {
  // The keyring goes first, as it is a client of the bus.
  for (pid_t pid : {keyring_, bus_}) {
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

pid_t SecretServiceSession::spawn(const std::vector<std::string>& argv, int input, int keep) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Must come before the loop, which closes input itself.
  if (input >= 0) ::dup2(input, 0);
  for (int fd = 3; fd < 256; ++fd) {
    if (fd != keep) ::close(fd);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace velmor::credentials::testing
