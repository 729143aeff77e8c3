// A seeded script of kernel edits: after every edit the compiled plan and the patch from the last
// plan pass the engine's parameter validation, decoders and plan validation, and the patch applied
// to the engine's installed plan gives exactly the next plan.
#include "support/edit_script.hpp"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "support/engine_check.hpp"
#include "support/execution_fixture.hpp"
#include <velmor_execution/execution_error.hpp>
#include <velmor_playback_contract/plan_installation.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::execution::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int steps = 200;  // sanitised builds run many times slower; the main build runs the whole script
#else
constexpr int steps = 2000;
#endif

TEST(EditScript, EveryPlanAndPatchReachesTheEngineIntact) {
  for (const unsigned seed : {2026u}) {
    EditScript script(seed);
    std::int64_t revision = 1;
    auto previous = ExecutionCompiler::compile(script.input(), revision);
    std::string error;
    playback_contract::InstalledPlan installed;
    ASSERT_TRUE(playback_contract::install_playback_plan(installed, enginePlan(previous.plan(), error)).has_value());
    ASSERT_EQ(error, "");
    int applied = 0;
    std::map<std::string, int> seen;
    int refusedEdits = 0;
    for (int step = 0; step < steps; ++step) {
      if (!script.edit()) {
        ++refusedEdits;
        continue;
      }
      const auto next = ExecutionCompiler::compile(script.input(), ++revision, &previous);
      const auto expected = enginePlan(next.plan(), error);
      ASSERT_EQ(error, "") << "seed " << seed << " step " << step << " plan";
      auto patch = enginePatch(ExecutionCompiler::patch(previous, next), error);
      ASSERT_EQ(error, "") << "seed " << seed << " step " << step << " patch";
      const auto result = playback_contract::apply_playback_patch(installed, std::move(patch));
      ASSERT_TRUE(result.has_value()) << "seed " << seed << " step " << step << ": "
                                      << playback_contract::display_text(result.error());
      ASSERT_EQ(planDifference(*installed, expected), "") << "seed " << seed << " step " << step;
      for (const auto& layer : next.plan().visualLayers()) {
        seen["transition side"] += layer->id().find("/transition:") != std::string::npos;
        seen["second retime piece"] += layer->id().ends_with(":1");
        seen["text"] += layer->text().has_value();
        seen["connected clip"] += layer->id().find("/x") != std::string::npos && !layer->groups().size();
      }
      seen["serial route"] += !next.elements().empty();
      previous = next;
      ++applied;
    }
    EXPECT_GT(applied, steps * 7 / 10) << "seed " << seed << ", refused " << refusedEdits;
    // The script reaches every kind of plan it is meant to cover.
    for (const char* kind : {"transition side", "second retime piece", "text", "connected clip", "serial route"}) {
      EXPECT_GT(seen[kind], 0) << kind;
    }
  }
}

}  // namespace
}  // namespace velmor::execution::test
