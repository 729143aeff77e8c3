#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_test_folder/temporary_folder.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmor::test_folder::TemporaryFolder;

// Waits that end early only if the process under test hangs.
constexpr auto kPatience = std::chrono::seconds(60);

// A report line's fields: "name=value" words.
using Fields = std::map<std::string, std::string>;

std::vector<Fields> readReports(const fs::path& file) {
  std::vector<Fields> reports;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    Fields fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      const auto equals = word.find('=');
      fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    reports.push_back(fields);
  }
  return reports;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The shell command that runs one case of `program` through the launcher.
std::string caseCommand(const std::string& program, const std::string& test) {
  return quoted(VELMOR_TEST_LAUNCHER) + " " + quoted(program) + " --gtest_filter=Probe." + test +
         " --gtest_also_run_disabled_tests";
}

// A stand-in for CTest: a shell, the parent of every launcher it runs, so the key of their servers.
class ShellRun {
 public:
  ShellRun(const std::string& script, const fs::path& report) {
    const std::string reportVariable = "VELMOR_PROBE_REPORT=" + report.string();
    std::vector<std::string> environment{reportVariable};
    for (char** at = environ; *at != nullptr; ++at) {
      if (std::string(*at).starts_with("VELMOR_PROBE_REPORT=")) continue;
      environment.emplace_back(*at);
    }
    std::vector<char*> variables;
    for (auto& variable : environment) variables.push_back(variable.data());
    variables.push_back(nullptr);
    // The trailing command keeps the shell waiting for the last launcher.
    std::string command = script + "\nstatus=$?; exit $status";
    char* arguments[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), command.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, arguments, variables.data()), 0);
  }
  ~ShellRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  int wait() {
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits for `done`, for at most kPatience.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ForkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server outlives the launcher that started it: as the subreaper, this process gets it then,
    // and can see it end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  }

  // Waits for this process's child `pid` (a server, once its launcher has gone) to end.
  static bool ends(pid_t pid) {
    return eventually([pid] {
      const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
      return ended == pid || (ended < 0 && !exists(pid));
    });
  }

  TemporaryFolder folder_{"fork-server-test"};
  fs::path report_ = folder_ / "report";
};

TEST_F(ForkServerTest, EachCaseRunsInAChildOfOneServerWithTheLaunchersProcessState) {
  const fs::path work = folder_ / "work";
  fs::create_directories(work);
  std::ofstream(folder_ / "input") << "given-input\nmore\n";
  const std::string launch = caseCommand(VELMOR_TEST_PROBE, "Reports") + " <" + quoted((folder_ / "input").string()) +
                             " >>" + quoted((folder_ / "output").string());
  ShellRun run("cd " + quoted(work.string()) +
                   " && umask 077 && export VELMOR_PROBE_UNSET_AT_START=given && VELMOR_PROBE_VALUE=first " + launch +
                   " && VELMOR_PROBE_VALUE=second " + launch,
               report_);
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto reports = readReports(report_);
  ASSERT_EQ(reports.size(), 2U);
  for (const auto& report : reports) {
    EXPECT_EQ(report.at("cwd"), work.string());
    EXPECT_EQ(report.at("mask"), "63");
    EXPECT_EQ(report.at("input"), "given-input");
    EXPECT_EQ(report.at("serve"), "(unset)");
    // The program's start changed its environment in the server: each case sees it changed so.
    EXPECT_EQ(report.at("setAtStart"), "set");
    EXPECT_EQ(report.at("unsetAtStart"), "(unset)");
    // Nothing of the server's or the launcher's stays open in the case.
    EXPECT_EQ(report.at("descriptors"), "0,1,2");
    EXPECT_NE(report.at("parent"), std::to_string(run.pid()));
  }
  EXPECT_EQ(reports[0].at("value"), "first");
  EXPECT_EQ(reports[1].at("value"), "second");
  EXPECT_EQ(reports[0].at("parent"), reports[1].at("parent"));
  EXPECT_NE(reports[0].at("pid"), reports[1].at("pid"));
  std::ifstream output(folder_ / "output");
  const std::string printed((std::istreambuf_iterator<char>(output)), {});
  EXPECT_NE(printed.find("the probe's output"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos) << printed;
}

TEST_F(ForkServerTest, TheLauncherEndsAsItsCaseEnded) {
  struct Case {
    std::string test;
    int exitCode;  // -1: ended by a signal
    int signal;
  };
  const Case cases[] = {{"Reports", 0, 0}, {"ExitsWithThree", 3, 0}, {"Fails", 1, 0}, {"Aborts", -1, SIGABRT}};
  for (const auto& one : cases) {
    SCOPED_TRACE(one.test);
    // The shell reports a launcher's signal as 128 + its number.
    ShellRun run("ulimit -c 0; " + caseCommand(VELMOR_TEST_PROBE, one.test) + " </dev/null >/dev/null 2>&1", report_);
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), one.exitCode >= 0 ? one.exitCode : 128 + one.signal);
  }
}

TEST_F(ForkServerTest, WhatIsNotACaseRunRunsPlainly) {
  const fs::path listing = folder_ / "listing";
  ShellRun run(quoted(VELMOR_TEST_LAUNCHER) + " " + quoted(VELMOR_TEST_PROBE) + " --gtest_list_tests >" +
                   quoted(listing.string()),
               report_);
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(listing);
  const std::string printed((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(printed.find("Probe.\n  Reports\n"), std::string::npos) << printed;
}

TEST_F(ForkServerTest, AServerWithAnotherThreadNeverForks) {
  ShellRun run(caseCommand(VELMOR_TEST_THREADED_PROBE, "Reports") + " </dev/null >/dev/null", report_);
  const pid_t shell = run.pid();
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto reports = readReports(report_);
  ASSERT_EQ(reports.size(), 1U);
  // Run plainly, the case is the launcher's process, a child of the run.
  EXPECT_EQ(reports[0].at("parent"), std::to_string(shell));
}

TEST_F(ForkServerTest, ARebuiltProgramGetsAServerOfItsOwn) {
  const fs::path program = folder_ / "probe";
  fs::copy_file(VELMOR_TEST_PROBE, program);
  const std::string launch = caseCommand(program.string(), "Reports") + " </dev/null >/dev/null";
  // A new file in the program's place, as the linker leaves it.
  const std::string rebuild = "cp " + quoted(VELMOR_TEST_PROBE) + " " + quoted(program.string() + ".new") + " && mv " +
                              quoted(program.string() + ".new") + " " + quoted(program.string());
  ShellRun run(launch + " && " + rebuild + " && " + launch, report_);
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto reports = readReports(report_);
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_NE(reports[0].at("parent"), reports[1].at("parent"));
}

TEST_F(ForkServerTest, TheLaunchersEndKillsItsCaseAndAnIdleServerLeaves) {
  const fs::path launcherFile = folder_ / "launcher";
  const fs::path statusFile = folder_ / "status";
  // The run goes on after its case, so that only the server's idle limit ends the server.
  ShellRun run(caseCommand(VELMOR_TEST_PROBE, "Sleeps") + " </dev/null >/dev/null & echo $! >" +
                   quoted(launcherFile.string()) + "; wait $!; echo $? >" + quoted(statusFile.string()) +
                   "; exec sleep 300",
               report_);
  ASSERT_TRUE(eventually([&] { return readReports(report_).size() == 1; }));
  const pid_t sleeper = std::stoi(readReports(report_)[0].at("pid"));
  const pid_t server = std::stoi(readReports(report_)[0].at("parent"));
  pid_t launcher = 0;
  std::ifstream(launcherFile) >> launcher;
  ASSERT_GT(launcher, 0);
  ::kill(launcher, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !exists(sleeper); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(statusFile) && fs::file_size(statusFile) > 0; }));
  std::string status;
  std::ifstream(statusFile) >> status;
  EXPECT_EQ(status, std::to_string(128 + SIGKILL));
  EXPECT_TRUE(ends(server));
  EXPECT_TRUE(exists(run.pid()));
}

TEST_F(ForkServerTest, TheRunsEndEndsItsServersAndTheirCases) {
  ShellRun run(caseCommand(VELMOR_TEST_PROBE, "Sleeps") + " </dev/null >/dev/null 2>&1", report_);
  ASSERT_TRUE(eventually([&] { return readReports(report_).size() == 1; }));
  const pid_t sleeper = std::stoi(readReports(report_)[0].at("pid"));
  const pid_t server = std::stoi(readReports(report_)[0].at("parent"));
  run.kill();
  EXPECT_TRUE(ends(server));
  EXPECT_FALSE(exists(sleeper));
}

}  // namespace
