/*
 * Checks the ids from randomUuidV4 for their form, for uniqueness across threads and for
 * independence after a fork. The generator draws on a pool of random bytes, so the tests run past
 * its refills, use it from several threads at once and fork while it is partly used. Ids are
 * compared only after the threads are joined or the child has reported through a pipe.
 */
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_project/digest.hpp>

namespace velmor::project {
namespace {

TEST(RandomUuidV4, IsALowerCaseVersionFourIdWithTheRfcVariant) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 600; ++i) {  // past two pool refills
    const std::string id = randomUuidV4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(RandomUuidV4, IdsOfManyThreadsAreDistinct) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      // Each thread appends only to its own vector, and the outer vector is not resized, so no
      // lock is needed here.
      for (int i = 0; i < kEach; ++i) made[t].push_back(randomUuidV4());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A forked child holds a copy of the parent's pool; its ids must not repeat the parent's next ones.
TEST(RandomUuidV4, AForkedChildDrawsIdsOfItsOwn) {
  (void)randomUuidV4();  // the pool holds unused bytes at the fork
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    const std::string id = randomUuidV4();
    const bool written = ::write(pipeFds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipeFds[1]);
  const std::string parentId = randomUuidV4();
  std::string childId(36, '\0');
  // The 36 bytes of an id are below the pipe's atomic write size, so one read gets them whole.
  ASSERT_EQ(::read(pipeFds[0], childId.data(), childId.size()), 36);
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(childId, parentId);
}

}  // namespace
}  // namespace velmor::project
