#pragma once
// A private session bus without service activation, and optionally an unlocked keyring on it: the
// Secret Service a desktop session has, started for one test process alone. The environment
// (DBUS_SESSION_BUS_ADDRESS, HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR) points at it while it lives.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmor::credentials::testing {

// Whether a program of that name is on PATH.
[[nodiscard]] bool onPath(const char* program);

class SecretServiceSession {
 public:
  explicit SecretServiceSession(bool withKeyring);
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;
  ~SecretServiceSession();

  // Both programs that a session with a keyring needs are installed.
  [[nodiscard]] static bool available() { return onPath("dbus-daemon") && onPath("gnome-keyring-daemon"); }

 private:
  static pid_t spawn(const std::vector<std::string>& argv, int input, int keep);

  std::filesystem::path folder_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace velmor::credentials::testing
