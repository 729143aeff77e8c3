/*
 * Tests reading a file as a stream of chunks: chunk sizes, errors, a file that shrinks during the
 * read, and cancelling. The fixture creates the Qt application, writes files into a scratch folder
 * and runs the event loop by hand until a session reports its end. Most tests open a session and
 * collect its outcome through the listener, while the shrinking-file test calls the chunk reader
 * directly so that it can change the file between two reads.
 */
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <gtest/gtest.h>
#include <kestrune/kestrune.hpp>

#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_test_folder/temporary_folder.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// QCoreApplication keeps references to argc and argv, so they must live as long as it does, hence
// the statics. A process may hold only one application, so all tests share this one and it is not
// deleted.
QCoreApplication& readApplication() {
  static int argc = 1;
  static char name[] = "kestrune_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// The iterator's own descriptor is counted too. It adds the same amount to each call, so two
// counts can still be compared.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

struct ReadSessions : ::testing::Test {
  ReadSessions() { readApplication(); }

  fs::path file(const char* name, std::size_t bytes) {
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    // Each byte is the low eight bits of i * 7, for example 3 at i = 37 (259 - 256). The stream
    // closes on return, so the caller gets a fully written file.
    for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 7));
    return path;
  }

  struct Outcome {
    std::vector<std::size_t> chunks;
    std::string error;  // code of a platform error, else the text
    bool done = false;
  };
  // The handlers write into a local by reference, which is why this waits for onDone before
  // returning. An error alone does not end the wait; without onDone it lasts until the time limit.
  Outcome readAll(FileReadSession& session) {
    Outcome outcome;
    session.listen({.onData = [&](Chunk chunk) { outcome.chunks.push_back(chunk.size()); },
                    .onError =
                        [&](std::exception_ptr error) {
                          try {
                            std::rethrow_exception(error);
                          } catch (const velmor::ui_engine::ChannelException& e) {
                            // Joins code, message and details with spaces, the form the tests
                            // compare against. Details must hold a string here, since the pointer
                            // is dereferenced unchecked.
                            outcome.error =
                                e.code() + " " + e.message().value_or("") + " " + *e.details().as<std::string>();
                          } catch (const std::exception& e) {
                            outcome.error = e.what();
                          }
                        },
                    .onDone = [&] { outcome.done = true; }});
    spinUntil([&] { return outcome.done; });
    return outcome;
  }
  // Gives up after ten seconds without failing, so callers must check the result themselves.
  static void spinUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  velmor::async_qt::QtExecutor executor;
  // New for each test: one "missing" file left by an earlier process of the same id would be found.
  velmor::test_folder::TemporaryFolder scratch{"kestrune-read"};
  // Must stay declared after scratch, because members are initialised in declaration order and
  // this one reads it.
  fs::path dir = scratch.path();
};

TEST_F(ReadSessions, ChunksAreAtMost64KiB) {
  auto empty = Kestrune::openRead(file("empty.bin", 0).string());
  const Outcome none = readAll(*empty);
  EXPECT_TRUE(none.chunks.empty());
  EXPECT_TRUE(none.error.empty());
  auto odd = Kestrune::openRead(file("odd.bin", 65537).string());
  // 65537 bytes are one full chunk of 65536 and a last chunk of 1.
  EXPECT_EQ(readAll(*odd).chunks, (std::vector<std::size_t>{65536, 1}));
}

TEST_F(ReadSessions, AnEmptyPathFailsAtOnceAndMissingPathsOrFoldersOnTheStream) {
  try {
    (void)Kestrune::openRead("");
    ADD_FAILURE() << "accepted an empty path";
  } catch (const KestruneArgumentError& e) {
    EXPECT_EQ(e.name(), "path");
    EXPECT_STREQ(e.what(), "path must not be empty");
  }
  const std::string missing = (dir / "missing.mp4").string();
  // Opening a missing path still returns a session; the failure arrives through onError, with the
  // path as its details.
  auto gone = Kestrune::openRead(missing);
  EXPECT_EQ(readAll(*gone).error, "path_not_found The provided path does not exist. " + missing);
  auto folder = Kestrune::openRead(dir.string());
  EXPECT_EQ(readAll(*folder).error, "not_a_file The provided path is a directory, not a file. " + dir.string());
}

TEST_F(ReadSessions, AFileShortenedWhileReadEndsEarly) {
  const fs::path path = file("shrinking.bin", 4 * kReadChunkBytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<std::size_t> chunks;
  detail::readChunks(
      fd, 4 * kReadChunkBytes, [] { return false; },
      [&](Chunk chunk) {
        // Runs before the push, so the list is empty only for the first chunk and the file is cut
        // once. The reader was told four chunks, but after the first only 100 bytes remain, giving
        // sizes {kReadChunkBytes, 100}.
        if (chunks.empty()) fs::resize_file(path, kReadChunkBytes + 100);
        chunks.push_back(chunk.size());
      });
  ::close(fd);
  EXPECT_EQ(chunks, (std::vector<std::size_t>{kReadChunkBytes, 100}));
}

TEST_F(ReadSessions, CancellingTwiceGivesOneResultAndClosesTheFileOnce) {
  const fs::path path = file("large.bin", 64 * kReadChunkBytes);
  // Counted once the test file is written and closed, so the later comparison covers only what the
  // session opened.
  const std::size_t before = openDescriptors();
  auto session = Kestrune::openRead(path.string());
  std::size_t delivered = 0;
  session->listen({.onData = [&](Chunk) { ++delivered; }, .onError = {}, .onDone = {}});
  // No events are processed between listen and cancel, so a chunk already queued for the listener
  // must be dropped, not delivered late.
  auto first = session->cancel();
  auto second = session->cancel();
  EXPECT_TRUE(session->cancelled());
  spinUntil([&] { return first.isCompleted(); });
  EXPECT_TRUE(first.isCompleted());
  EXPECT_TRUE(second.isCompleted()) << "the same result";
  EXPECT_EQ(delivered, 0u) << "nothing reaches the listener after the cancel";
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace kestrune
