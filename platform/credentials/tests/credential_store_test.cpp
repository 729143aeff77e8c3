#include <velmor_credentials/credential_store.hpp>

#include <velmor_async/manual_executor.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmor::credentials {
namespace {

template <class T>
T awaitStore(async::ManualExecutor& executor, async::Task<T> task) {
  if (!executor.runUntil([&] { return task.done(); }, std::chrono::seconds(30))) throw std::runtime_error("hung");
  return task.result();
}

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    if (std::filesystem::exists(std::filesystem::path(rest.substr(start, end - start)) / program)) return true;
    start = end + 1;
  }
  return false;
}

// A private session bus without service activation, and optionally an unlocked keyring on it: the
// Secret Service a desktop session has, started for this test process alone.
class PrivateSession {
 public:
  explicit PrivateSession(bool withKeyring) {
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
    bus_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + config.string(),
                  "--print-address=" + std::to_string(address[1])},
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
      keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, password[0], -1);
      ::close(password[0]);
      // The keyring makes its login collection only under a password that is not empty.
      constexpr char kPassword[] = "velmor-test";
      if (::write(password[1], kPassword, sizeof kPassword - 1) < 0) throw std::runtime_error("write");
      ::close(password[1]);
    }
  }
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;
  ~PrivateSession() {
    for (pid_t pid : {keyring_, bus_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  static pid_t spawn(const std::vector<std::string>& argv, int input, int keep) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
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

  std::filesystem::path folder_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

TEST(CredentialStoreTest, AKeyRoundTripsThroughTheSecretService) {
  if (!secretServiceSupported()) GTEST_SKIP() << "this build has no libsecret";
  if (!onPath("dbus-daemon") || !onPath("gnome-keyring-daemon")) GTEST_SKIP() << "no dbus-daemon or gnome-keyring";
  PrivateSession session(true);
  async::ManualExecutor executor;
  auto store = secretServiceCredentialStore(executor);
  // The keyring takes a moment to claim its name on the bus.
  std::optional<std::string> missing;
  for (int attempt = 0;; ++attempt) {
    try {
      missing = awaitStore(executor, store->read("velmor-test-key"));
      break;
    } catch (const CredentialStoreError&) {
      if (attempt == 50) throw;
      ::usleep(100'000);
    }
  }
  EXPECT_EQ(missing, std::nullopt);
  awaitStore(executor, store->write("velmor-test-key", "first"));
  awaitStore(executor, store->write("velmor-test-key", "second"));
  awaitStore(executor, store->write("velmor-other-key", "other"));
  EXPECT_EQ(awaitStore(executor, store->read("velmor-test-key")), "second");
  awaitStore(executor, store->remove("velmor-test-key"));
  EXPECT_EQ(awaitStore(executor, store->read("velmor-test-key")), std::nullopt);
  EXPECT_NO_THROW(awaitStore(executor, store->remove("velmor-test-key"))) << "removing a missing key succeeds";
  EXPECT_EQ(awaitStore(executor, store->read("velmor-other-key")), "other");
}

TEST(CredentialStoreTest, WithoutASecretServiceEveryCallFailsClearly) {
  std::unique_ptr<PrivateSession> session;
  if (secretServiceSupported()) {
    if (!onPath("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    session = std::make_unique<PrivateSession>(false);
  }
  async::ManualExecutor executor;
  auto store = secretServiceCredentialStore(executor);
  EXPECT_THROW(awaitStore(executor, store->read("velmor-test-key")), CredentialStoreError);
  EXPECT_THROW(awaitStore(executor, store->write("velmor-test-key", "value")), CredentialStoreError);
  EXPECT_THROW(awaitStore(executor, store->remove("velmor-test-key")), CredentialStoreError);
}

}  // namespace
}  // namespace velmor::credentials
