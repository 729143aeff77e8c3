// A test program whose cases report what their process was given, to a file named by
// VELMOR_PROBE_REPORT, one line a case.

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

#ifdef VELMOR_PROBE_THREAD
// Started before main(): its server has two threads.
const bool kThreadStarted = [] {
  // Detached because destroying a joinable std::thread calls std::terminate, and this temporary
  // dies at the end of the statement.
  std::thread([] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }).detach();
  return true;
}();
#endif

// What a program's start may do to its environment, which its cases see.
const bool kEnvironmentChanged = [] {
  ::setenv("VELMOR_PROBE_SET_AT_START", "set", 1);
  ::unsetenv("VELMOR_PROBE_UNSET_AT_START");
  // The value only gives the initializer something to store; running it before main() is the
  // point.
  return true;
}();

std::string openDescriptors() {
  std::string found;
  DIR* listing = ::opendir("/proc/self/fd");
  for (dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
    const std::string name = entry->d_name;
    // The listing's own descriptor is left out, as it is open only for this scan. The dot entries
    // must be tested first, since std::stoi throws on them.
    if (name == "." || name == ".." || std::stoi(name) == ::dirfd(listing)) continue;
    found += (found.empty() ? "" : ",") + name;
  }
  ::closedir(listing);
  return found;
}

void report(const std::string& line) {
  // Appending lets successive case processes add their lines to one file.
  std::ofstream(std::getenv("VELMOR_PROBE_REPORT"), std::ios::app) << line << std::endl;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "(unset)";
}

TEST(Probe, Reports) {
  std::string input;
  std::getline(std::cin, input);
  // umask can only be read by setting it, so it is put back at once. It is reported in decimal:
  // 077 shows as 63.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  char directory[4096];
  // The descriptors are listed while the line is being built, before report opens its file, so
  // that file is not among them.
  report("pid=" + std::to_string(::getpid()) + " parent=" + std::to_string(::getppid()) + " cwd=" +
         (::getcwd(directory, sizeof directory) != nullptr ? directory : "?") + " mask=" + std::to_string(mask) +
         " value=" + variable("VELMOR_PROBE_VALUE") + " setAtStart=" + variable("VELMOR_PROBE_SET_AT_START") +
         " unsetAtStart=" + variable("VELMOR_PROBE_UNSET_AT_START") + " serve=" + variable("VELMOR_TEST_SERVE") +
         " input=" + input + " descriptors=" + openDescriptors());
  std::cout << "the probe's output" << std::endl;
}

TEST(Probe, ExitsWithThree) { std::exit(3); }

TEST(Probe, Aborts) { std::abort(); }

TEST(Probe, Fails) { FAIL() << "as it should"; }

TEST(Probe, Sleeps) {
  // Reported before the sleep, so that a reader learns both pids while the case is still running.
  report("pid=" + std::to_string(::getpid()) + " parent=" + std::to_string(::getppid()));
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

}  // namespace
