// The project across processes: a second process is kept out by the writer lock, and a process
// killed at any instant while it saves leaves a project that opens and holds one of its saves.
// The child processes are this test program itself: started again in a child mode to open the
// project, forked to save it.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/project_test_support.hpp"
#include "support/store_fixture.hpp"
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_project/timeline_save/timeline_save_session.hpp>

extern char** environ;

namespace velmor::project {
namespace {

namespace fs = std::filesystem;
using testing::failureText;
using testing::finish;
using testing::fixtureDocument;
using testing::setOpacity;
using testing::TemporaryFolder;
using timeline::TimelineKernel;

constexpr int kReportFd = 3;
// The sanitiser build runs every store test again at a tenth of the speed; there the kills check
// memory safety of recovery, which ten show as well as fifty.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 10;
#else
constexpr int kKills = 50;
#endif

// The opacity clip-a holds at stored revision r.
double opacityAt(std::int64_t revision) { return static_cast<double>(revision % 997) / 1000.0; }

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) std::_Exit(3);
}

// Saves the timeline again and again (incrementally, every fourth time in full with new
// settings), reporting each stored revision; ends only when killed.
[[noreturn]] void saveUntilKilled(const fs::path& directory, int fd) {
  async::ManualExecutor executor;
  std::unique_ptr<ProjectFile> project;
  if (!failureText([&] { project = finish(executor, ProjectFile::open(executor, directory)); }).empty()) std::_Exit(2);
  auto session = finish(executor, project->openTimelineSaveSession("timeline-1"));
  TimelineKernel& kernel = session->timeline(timeline::SequenceId("sequence-1"));
  for (;;) {
    const std::int64_t next = session->revision() + 1;
    setOpacity(kernel, opacityAt(next));
    TimelineSaveRequest request;
    if (next % 4 == 0) request.settings = Json{{"revision", next}};
    if (finish(executor, session->save(std::move(request))).revision != next) std::_Exit(4);
    report(fd, "saved " + std::to_string(next));
  }
}

// A child started again from this program with VELMOR_PROJECT_CHILD=open: it reports how
// opening the project in VELMOR_PROJECT_DIR went.
TEST(ProjectChild, Run) {
  if (std::getenv("VELMOR_PROJECT_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of the tests below";
  async::ManualExecutor executor;
  std::unique_ptr<ProjectFile> project;
  const std::string opened =
      failureText([&] { project = finish(executor, ProjectFile::open(executor, std::getenv("VELMOR_PROJECT_DIR"))); });
  report(kReportFd, opened.empty() ? "opened" : opened);
}

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    readEnd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string program = fs::read_symlink("/proc/self/exe").native();
    std::vector<std::string> args{program, "--gtest_filter=ProjectChild.Run"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) throw std::runtime_error("spawn failed");
  }
  // A forked copy of this process that runs body with the write end of the report pipe.
  explicit ChildProcess(const std::function<void(int)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    readEnd_ = fds[0];
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      body(fds[1]);
      std::_Exit(0);
    }
    ::close(fds[1]);
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) kill();
    ::close(readEnd_);
  }

  // The next reported line, or "" once the child has closed its end.
  std::string readLine() {
    std::string line;
    char c = 0;
    while (::read(readEnd_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;
};

std::vector<std::string> childEnv(const char* mode, const fs::path& directory) {
  return {std::string("VELMOR_PROJECT_CHILD=") + mode, "VELMOR_PROJECT_DIR=" + directory.native()};
}

TEST(ProjectProcesses, ASecondProcessFindsTheProjectInUse) {
  async::ManualExecutor executor;
  TemporaryFolder folder;
  auto project = finish(executor, ProjectFile::create(executor, folder / "p.velmor", fixtureDocument(), "Demo"));
  {
    ChildProcess child(childEnv("open", folder / "p.velmor"));
    EXPECT_EQ(child.readLine(), "ProjectFileException(conflict): Project is already in use");
    child.wait();
  }
  const auto closing = project->close();
  ASSERT_TRUE(executor.runUntil([&] { return closing.isCompleted(); }));
  ChildProcess child(childEnv("open", folder / "p.velmor"));
  EXPECT_EQ(child.readLine(), "opened");
  child.wait();
}

TEST(ProjectProcesses, ASaverKilledAtAnyInstantLeavesOneOfItsSaves) {
  async::ManualExecutor executor;
  TemporaryFolder folder;
  const fs::path directory = folder / "p.velmor";
  {
    auto project = finish(executor, ProjectFile::create(executor, directory, fixtureDocument(), "Demo"));
    const auto closing = project->close();
    ASSERT_TRUE(executor.runUntil([&] { return closing.isCompleted(); }));
  }
  std::mt19937 random(20261215);
  std::int64_t lastReported = 1;
  for (int kill = 0; kill < kKills; ++kill) {
    {
      ChildProcess child([&](int fd) { saveUntilKilled(directory, fd); });
      const int saves = std::uniform_int_distribution(0, 3)(random);
      for (int i = 0; i < saves; ++i) {
        const std::string line = child.readLine();
        ASSERT_TRUE(line.starts_with("saved ")) << "child stopped: '" << line << "'";
        lastReported = std::stoll(line.substr(6));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 3000)(random)));
      child.kill();
    }
    std::unique_ptr<ProjectFile> project;
    ASSERT_EQ(failureText([&] { project = finish(executor, ProjectFile::open(executor, directory)); }), "")
        << "after kill " << kill;
    const TimelineDocument stored = finish(executor, project->loadTimeline("timeline-1"));
    ASSERT_GE(stored.revision(), lastReported) << "a reported save was lost, kill " << kill;
    TimelineKernel expected = TimelineKernel::importDto(testing::fixtureDocument().sequences()[0]);
    if (stored.revision() > 1) setOpacity(expected, opacityAt(stored.revision()));
    EXPECT_TRUE(expected.matchesDto(stored.sequences().at(0))) << "revision " << stored.revision();
    const auto closing = project->close();
    ASSERT_TRUE(executor.runUntil([&] { return closing.isCompleted(); }));
  }
  EXPECT_GT(lastReported, kKills / 2);
}

}  // namespace
}  // namespace velmor::project
