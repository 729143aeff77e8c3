// The edit walk over every editing operation: after each change of the current version its export
// imports again, matches the kernel and passes the consistency check. A refused edit must leave no
// trace, which the next check shows.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "edit_walk.hpp"

namespace velmor::timeline {
namespace {

using kernel_test::EditWalk;

constexpr std::int64_t kOperations = 10'000;

TEST(KernelEditFuzz, RandomEditsKeepEveryPublishedVersionConsistent) {
  // VELMOR_EDIT_WALK_SEED replays another walk; the default is the one CI runs.
  const char* seed = std::getenv("VELMOR_EDIT_WALK_SEED");
  EditWalk walk(seed ? std::strtoull(seed, nullptr, 10) : 0x5eed'0001);
  while (walk.attempts() < kOperations) {
    walk.round();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "after: " << walk.recentLog();
      return;
    }
  }
  for (const std::string& name : walk.operationNames()) {
    EXPECT_GT(walk.succeeded().count(name) ? walk.succeeded().at(name) : 0, 0) << name << " never succeeded";
  }
  RecordProperty("refused", static_cast<int>(walk.refused()));
  // The walk must mostly edit, not only collect refusals.
  EXPECT_LT(walk.refused(), walk.attempts() * 3 / 4);
}

}  // namespace
}  // namespace velmor::timeline
