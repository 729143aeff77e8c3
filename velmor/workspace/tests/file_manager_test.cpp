// The desktop file manager without a file manager on the session bus: `xdg-open` (a script of the
// test's own on PATH, a real child process) gets the folder's URI as its one argument, and its exit
// code decides.
#include <cstdlib>
#include <fstream>

#include <QtCore/QCoreApplication>

#include "workspace_test_support.hpp"
#include <velmor/workspace/projects.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::workspace {
namespace {

using namespace testing;

// Qt keeps using `argc` and `argv` for as long as the application lives, so they are static. An
// application that already exists is used instead, since a process may have only one.
QCoreApplication& fileManagerApplication() {
  static int argc = 1;
  static char name[] = "file_manager_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
  return *QCoreApplication::instance();
}

// The loop processes this thread's events until the task is done. `result()` then throws what the
// task failed with.
void runOnLoop(async::Task<void>& task) {
  while (!task.done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  task.result();
}

TEST(FileManagerTest, WithoutABusFileManagerTheFolderOpensThroughXdgOpenAndItsExitCodeDecides) {
  (void)fileManagerApplication();
  ScratchFolder folder;
  fs::create_directories(folder / "bin");
  fs::create_directories(folder / "my media");
  const fs::path script = folder / "bin" / "xdg-open";
  // The script writes the number of its arguments and the first one to `called`, then exits with
  // FAKE_EXIT, or 0 when that is not set.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" << (folder / "called").string()
                        << "\"\nexit \"${FAKE_EXIT:-0}\"\n";
  fs::permissions(script, fs::perms::owner_all);
  // The script's folder goes before the old PATH, so the script is found first; the old value is
  // put back at the end.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((folder / "bin").string() + ":" + path).c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  const std::shared_ptr<FileManager> files = desktopFileManager();
  auto revealing = files->reveal(folder / "my media" / "clip.mp4");
  runOnLoop(revealing);
  std::ifstream called(folder / "called");
  std::string count;
  std::string argument;
  std::getline(called, count);
  std::getline(called, argument);
  // A path split at the space in `my media` would give 2.
  EXPECT_EQ(count, "1");
  EXPECT_EQ(argument, project::fileUri(folder / "my media")) << "one URI, never a shell line";

  ::setenv("FAKE_EXIT", "3", 1);
  // The same call now meets exit code 3, which has to come back as an exception.
  auto failing = files->reveal(folder / "my media" / "clip.mp4");
  try {
    runOnLoop(failing);
    ADD_FAILURE() << "a failing file manager was taken for success";
  } catch (const errors::AppException& e) {
    EXPECT_EQ(e.failure().code(), errors::AppErrorCode::revealMediaFailed);
  }
  ::unsetenv("FAKE_EXIT");
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace velmor::workspace
