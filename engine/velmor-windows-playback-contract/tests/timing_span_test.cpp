/*
 * Exercises timing spans by running them in forked child processes and then reading the files they
 * leave behind. The folder is passed through an environment variable that is set in the child
 * before its first span. A span writes its line when it is destroyed, and each thread has a file
 * of its own. The parent learns of a failure in the child only through its exit code.
 */
#include <velmor_playback_contract/timing_span.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::playback_contract {
namespace {

namespace fs = std::filesystem;

// The trace folder is read once per process, so each case runs in a child process of its own.
int in_child(const char* folder, const std::function<void()>& body) {
  // The child has its own copy of memory, so a failed test check inside the body would be lost to
  // the parent. Bodies exit with a distinct code instead, such as 3 or 4.
  auto pid = ::fork();
  if (pid == 0) {
    if (folder != nullptr) {
      ::setenv("VELMOR_PREVIEW_TRACE_DIR", folder, 1);
    } else {
      ::unsetenv("VELMOR_PREVIEW_TRACE_DIR");
    }
    body();
    // Returning instead would let the child carry on with the rest of the test run.
    std::exit(0);  // thread-local writers of the main thread flush here
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which cannot be mistaken for an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Made new: a folder an earlier process of the same id left behind would add its files.
struct Folder {
  test_folder::TemporaryFolder made{"velmor-spans"};
  // Initialised from the member above, so the two must stay in this order.
  fs::path path = made.path();
  [[nodiscard]] std::vector<fs::path> files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(path)) found.push_back(entry.path());
    // Directory order is unspecified; sorting makes the result the same on every run.
    std::sort(found.begin(), found.end());
    return found;
  }
};

bool failing_step() {
  auto span = begin_span("scene.total");
  return false;  // the span still ends and writes its line
}

TEST(TimingSpan, EachThreadWritesItsOwnFileOfSpanLines) {
  Folder folder;
  ASSERT_EQ(in_child(folder.path.c_str(),
                     [] {
                       { auto span = begin_span("seek.total"); }
                       (void)failing_step();
                       // The thread is joined before the child exits, so its file is complete when
                       // the parent reads it.
                       std::thread([] { auto span = begin_span("presenter.publish"); }).join();
                     }),
            0);
  auto files = folder.files();
  ASSERT_EQ(files.size(), 2U);
  // The thread number is captured so that the two file names can be compared below.
  const std::regex name(R"(preview-[0-9]+-ThreadId\(([0-9]+)\)\.tsv)");
  // A line has three columns separated by tabs: the start, the span's name and a second number,
  // both numbers with six decimals.
  const std::regex line(R"(^[0-9]+\.[0-9]{6}\t[a-z.]+\t[0-9]+\.[0-9]{6}$)");
  std::vector<std::string> names;
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::smatch match;
    auto filename = file.filename().string();
    ASSERT_TRUE(std::regex_match(filename, match, name)) << filename;
    names.push_back(match[1]);
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);) {
      EXPECT_TRUE(std::regex_match(text, line)) << text;
      lines.push_back(text);
    }
  }
  EXPECT_NE(names[0], names[1]);
  // Three spans ended in two threads: two lines belong to the main thread and one to the other.
  ASSERT_EQ(lines.size(), 3U);
  auto has = [&](const char* span) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(span) != l.npos; });
  };
  EXPECT_TRUE(has("\tseek.total\t") && has("\tscene.total\t") && has("\tpresenter.publish\t"));
  // The process's first span starts at the epoch.
  EXPECT_LT(std::stod(lines[0]), 0.5);
}

TEST(TimingSpan, NothingIsWrittenWhenUnsetOrWhenTheFolderIsMissing) {
  Folder folder;
  auto missing = folder.path / "absent";
  ASSERT_EQ(in_child(nullptr, [] { auto span = begin_span("seek.total"); }), 0);
  ASSERT_EQ(in_child(missing.c_str(),
                     [] {
                       auto span = begin_span("seek.total");
                       // With a folder named but missing the span is still active, although
                       // nothing gets written; it is inactive only when the variable is unset, as
                       // checked below.
                       if (!span.active()) std::exit(3);
                     }),
            0);
  // The listing would also show a folder named absent, so this proves that the missing folder was
  // not created.
  EXPECT_TRUE(folder.files().empty());
  ASSERT_EQ(in_child(nullptr,
                     [] {
                       if (begin_span("seek.total").active()) std::exit(4);
                     }),
            0);
}

}  // namespace
}  // namespace velmor::playback_contract
