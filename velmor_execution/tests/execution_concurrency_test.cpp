// Several runtime sessions of one linked engine synchronised at once: each session's requests run
// on its own lane thread, in parallel with the others', and every acknowledged plan is installed
// whole and equal to its full plan.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/async_outcome.hpp"
#include "support/edit_script.hpp"
#include "support/engine_check.hpp"
#include "support/linked_engine.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_execution/execution_synchronizer.hpp>

namespace velmor::execution::test {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 40;
#else
constexpr int kRounds = 200;
#endif

struct Lane {
  Lane(unsigned seed, async::Executor& executor, LinkedEngine& engine)
      : script(seed), runtime(executor, engine.functions()), sync(executor, runtime) {}
  EditScript script;
  LoopbackRuntimeSession runtime;
  ExecutionSynchronizer sync;
};

TEST(ExecutionConcurrency, SessionsOfOneEngineSynchroniseInParallel) {
  async::ManualExecutor executor;
  LinkedEngine engine;
  std::vector<std::unique_ptr<Lane>> lanes;
  for (unsigned seed = 1; seed <= 3; ++seed) lanes.push_back(std::make_unique<Lane>(seed, executor, engine));
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::shared_ptr<Outcome<ExecutionSyncResult>>> results;
    for (auto& lane : lanes) {
      (void)lane->script.edit();
      results.push_back(watch(detail::enqueue(lane->sync, lane->script.input())));
      // A second input while the first is on its way: the first is applied or superseded.
      if (round % 5 == 0) {
        (void)lane->script.edit();
        results.push_back(watch(detail::enqueue(lane->sync, lane->script.input())));
      }
    }
    ASSERT_TRUE(executor.runUntil([&] {
      for (const auto& r : results) {
        if (!r->done) return false;
      }
      return true;
    })) << "round "
        << round;
    for (const auto& r : results) ASSERT_FALSE(r->error) << failureText(r->error);
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      const auto& lane = *lanes[i];
      const auto installed = engine.installedPlan(lane.runtime.engineSession());
      ASSERT_TRUE(installed.has_value());
      std::string error;
      const auto full = decodedPlan(ExecutionCompiler::compile(lane.sync.applied()->input(), 1).plan(), error);
      ASSERT_EQ(error, "");
      ASSERT_EQ(installedDifference(*installed, full), "") << "lane " << i << " round " << round;
      EXPECT_EQ(installed->revision, static_cast<std::uint64_t>(lane.sync.applied()->plan().revision()));
    }
  }
  for (auto& lane : lanes) (void)lane->sync.dispose();
  executor.runUntilIdle();
}

}  // namespace
}  // namespace velmor::execution::test
