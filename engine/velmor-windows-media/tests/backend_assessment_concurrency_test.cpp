/*
 * Tests the registry that assesses a media file once, shares the result among concurrent callers
 * and keeps it until the file changes or the entry is evicted. StubAssessment replaces the real
 * work: while it is closed, assessments block inside it, which lets a test line up requests, swap
 * the file or cancel. Such a test closes the stub, starts requests on other threads, waits with
 * await_calls until the work has begun, then acts and opens the stub before collecting results.
 * The call count tells a shared or cached answer from a new assessment.
 */
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include <velmor_media/backend_assessment.hpp>

namespace velmor::media {
namespace {

namespace fs = std::filesystem;
const InterruptionCheck never = [] { return false; };

// An assessment that counts its calls and, while closed, blocks until opened or told to stop.
struct StubAssessment {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int calls = 0;
  bool saw_stop = false;
  std::optional<MediaError> failure;

  AssessmentFunction function() {
    // The function keeps a pointer to the stub, so the stub must outlive the assessments that use
    // it.
    return [this](const fs::path& path, const InterruptionCheck& stop) -> std::expected<AssessedMedia, MediaError> {
      std::unique_lock lock(mutex);
      ++calls;
      changed.notify_all();
      // wait_for releases the mutex while it sleeps, so many calls can be blocked here at once.
      // The timeout is needed because a change in stop() notifies nobody.
      while (!open) {
        if (stop()) {
          saw_stop = true;
          changed.notify_all();
          // A stopped call still goes on to return an ordinary result, so the registry has to
          // discard it on its own.
          break;
        }
        changed.wait_for(lock, std::chrono::milliseconds(1));
      }
      if (failure) return std::unexpected(*failure);
      AssessedMedia media;
      media.summary.source = path;
      return media;
    };
  }
  void set_open(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    changed.notify_all();
  }
  // Calls are counted on entry. When this returns with the stub closed, that many assessments have
  // started and are held inside it.
  void await_calls(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return calls >= count; });
  }
  int call_count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class BackendAssessment : public ::testing::Test {
 protected:
  // Writing a file again can change its modification time and so its cache entry. Tests that
  // expect a hit therefore ask for dir_ / name instead of calling this twice.
  fs::path file(const std::string& name, const std::string& content = "x") {
    const auto path = dir_ / name;
    std::ofstream(path) << content;
    return path;
  }

  // New for each test: a link an earlier process of the same id left would stop the test's own.
  ::velmor::ffmpeg::testing::TempDir scratch_;
  // Initialised from scratch_, which must stay declared before it.
  fs::path dir_ = scratch_.path();
  StubAssessment stub_;
};

TEST_F(BackendAssessment, ConcurrentRequestsShareOneAssessmentAndLinksShareIt) {
  const auto clip = file("clip.mp4");
  fs::create_symlink(clip, dir_ / "link.mp4");
  auto registry = new_backend_assessment_registry(stub_.function(), 64);
  stub_.set_open(false);
  auto first = std::async(std::launch::async, [&] { return request_backend_assessment(registry, clip, never); });
  stub_.await_calls(1);
  // This request may join the running assessment or arrive after it has finished and hit the
  // cache. Both give the same object and a count of 1.
  auto second = std::async(std::launch::async, [&] { return request_backend_assessment(registry, clip, never); });
  stub_.set_open(true);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  const auto linked = request_backend_assessment(registry, dir_ / "link.mp4", never);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->get(), a->get());
  EXPECT_EQ(stub_.call_count(), 1);
}

TEST_F(BackendAssessment, TouchedFileIsAssessedAgainAndReplacesItsEntry) {
  const auto a = file("a.mp4");
  const auto b = file("b.mp4");
  // With room for two entries, b is the older one when a is assessed again. If the outdated entry
  // of a stayed, b would be evicted and the last request would raise the count to 4.
  auto registry = new_backend_assessment_registry(stub_.function(), 2);
  ASSERT_TRUE(request_backend_assessment(registry, b, never));
  ASSERT_TRUE(request_backend_assessment(registry, a, never));
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(5));
  ASSERT_TRUE(request_backend_assessment(registry, a, never));
  EXPECT_EQ(stub_.call_count(), 3);
  // The older entry of a.mp4 made room, so b.mp4 is still cached.
  ASSERT_TRUE(request_backend_assessment(registry, b, never));
  EXPECT_EQ(stub_.call_count(), 3);
}

TEST_F(BackendAssessment, PendingLimitBoundsNewAssessmentsButNotJoining) {
  auto registry = new_backend_assessment_registry(stub_.function(), 64);
  stub_.set_open(false);
  std::vector<std::future<std::expected<std::shared_ptr<const AssessedMedia>, MediaError>>> waiting;
  for (int i = 0; i < 64; ++i) {
    const auto path = file("clip" + std::to_string(i));
    // path is captured by value because the loop variable is gone before the thread may read it.
    waiting.push_back(
        std::async(std::launch::async, [&, path] { return request_backend_assessment(registry, path, never); }));
  }
  stub_.await_calls(64);
  // The stub is still closed, so this returns at once only because the request is refused without
  // waiting for a slot.
  const auto refused = request_backend_assessment(registry, file("clip64"), never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Too many pending backend assessments");
  auto joined =
      std::async(std::launch::async, [&] { return request_backend_assessment(registry, dir_ / "clip0", never); });
  // Yielding is just a hint. If the joining request comes late it finds clip0 in the cache, and
  // the count stays 64.
  std::this_thread::yield();
  stub_.set_open(true);
  for (auto& f : waiting) EXPECT_TRUE(f.get());
  EXPECT_TRUE(joined.get());
  EXPECT_EQ(stub_.call_count(), 64);
}

TEST_F(BackendAssessment, LeastRecentlyUsedIsEvictedAndAHitProtects) {
  auto registry = new_backend_assessment_registry(stub_.function(), 64);
  for (int i = 0; i <= 63; ++i) ASSERT_TRUE(request_backend_assessment(registry, file("c" + std::to_string(i)), never));
  // Entries c0 to c63 fill the cache, and this hit makes c0 the most recent. Adding c64 then
  // evicts c1: c0 is still a hit at 65 calls, while c1 needs the 66th.
  ASSERT_TRUE(request_backend_assessment(registry, dir_ / "c0", never));
  EXPECT_EQ(stub_.call_count(), 64);
  ASSERT_TRUE(request_backend_assessment(registry, file("c64"), never));
  ASSERT_TRUE(request_backend_assessment(registry, dir_ / "c0", never));
  EXPECT_EQ(stub_.call_count(), 65);
  ASSERT_TRUE(request_backend_assessment(registry, dir_ / "c1", never));
  EXPECT_EQ(stub_.call_count(), 66);
}

TEST_F(BackendAssessment, AllRequestersInterruptedStopsTheWorkAndCachesNothing) {
  const auto clip = file("clip.mp4");
  auto registry = new_backend_assessment_registry(stub_.function(), 64);
  stub_.set_open(false);
  std::atomic<bool> cancel{false};
  auto waiter = std::async(std::launch::async,
                           [&] { return request_backend_assessment(registry, clip, [&] { return cancel.load(); }); });
  stub_.await_calls(1);
  cancel = true;
  const auto result = waiter.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), MediaError::Kind::Interrupted);
  {
    // The requester can return before the stub has polled its stop check, so the test waits for
    // that before it opens the stub. Opened earlier, the stub could finish without seeing the
    // stop.
    std::unique_lock lock(stub_.mutex);
    stub_.changed.wait(lock, [&] { return stub_.saw_stop; });
  }
  stub_.set_open(true);
  // The given-up assessment is never joined; a fresh one runs.
  ASSERT_TRUE(request_backend_assessment(registry, clip, never));
  // A count of 2 shows that the result of the stopped call was not cached.
  EXPECT_EQ(stub_.call_count(), 2);
}

TEST_F(BackendAssessment, FileReplacedMeanwhileFailsTheWaiterAndIsAssessedAgain) {
  const auto clip = file("clip.mp4");
  auto registry = new_backend_assessment_registry(stub_.function(), 64);
  stub_.set_open(false);
  auto waiter = std::async(std::launch::async, [&] { return request_backend_assessment(registry, clip, never); });
  stub_.await_calls(1);
  // The rename puts a different file of another length under the same path while the first
  // assessment is still held in the stub.
  fs::rename(file("new.mp4", "longer content"), clip);
  stub_.set_open(true);
  const auto result = waiter.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Media changed during backend assessment");
  ASSERT_TRUE(request_backend_assessment(registry, clip, never));
  EXPECT_EQ(stub_.call_count(), 2);
}

TEST_F(BackendAssessment, ErrorsAreNotCached) {
  const auto clip = file("clip.mp4");
  stub_.failure = MediaError::software("broken");
  auto registry = new_backend_assessment_registry(stub_.function(), 0);
  for (int i = 0; i < 2; ++i) {
    const auto result = request_backend_assessment(registry, clip, never);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "FFmpeg: broken");
  }
  EXPECT_EQ(stub_.call_count(), 2);
}

TEST_F(BackendAssessment, AThrowingAssessmentReleasesItsWaiters) {
  const auto clip = file("clip.mp4");
  auto registry = new_backend_assessment_registry(
      [](const fs::path&, const InterruptionCheck&) -> std::expected<AssessedMedia, MediaError> {
        // The exception has to become an error for the requester, which would otherwise wait for a
        // result that does not come.
        throw std::runtime_error("fault");
      },
      64);
  const auto result = request_backend_assessment(registry, clip, never);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Backend assessment unavailable");
}

TEST_F(BackendAssessment, SourcesThatAreNoFileFailBeforeTheCache) {
  auto registry = new_backend_assessment_registry(stub_.function(), 64);
  // A path that cannot be resolved is reported as it was given, while the existing directory below
  // is reported in its canonical form.
  const auto missing = request_backend_assessment(registry, "no/such.mp4", never);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "media source is unavailable: no/such.mp4");
  const auto directory = request_backend_assessment(registry, dir_, never);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "media source is unavailable: " + fs::canonical(dir_).string());
  const auto interrupted = request_backend_assessment(registry, file("c"), [] { return true; });
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().kind(), MediaError::Kind::Interrupted);
  EXPECT_EQ(stub_.call_count(), 0);
}

TEST(MediaSourceIdentity, PathsCompareByComponent) {
  // Repeated slashes, "." and a trailing slash do not count. Case does, and a leading part of a
  // path is not equal to the whole.
  EXPECT_TRUE(same_path_components("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/B"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/b/c"));
  EXPECT_EQ(file_time_from_unix(0, 0), 116'444'736'000'000'000);
  // The unit is 100 ns: one second adds 10,000,000 and 33,366,700 ns add 333,667, together
  // 10,333,667 above the value for Unix time zero.
  EXPECT_EQ(file_time_from_unix(1, 333'667'00), 116'444'736'010'333'667);
}

}  // namespace
}  // namespace velmor::media
