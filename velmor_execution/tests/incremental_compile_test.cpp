// Compilations that follow the kernel's change set give what whole compilations give: over seeded
// random edits, the plan compiled from the previous compilation equals the plan compiled afresh,
// the patch to it equals the patch to the fresh plan, and the payloads that follow from the last
// required-media answer equal those of the whole collecting walk.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/edit_script.hpp"
#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::execution::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kEditScale = 10;  // sanitised builds run many times slower
#else
constexpr int kEditScale = 1;
#endif

// Whether `next` took over any chunk of `previous`'s element list (it followed the change set).
bool sharesElementChunks(const CompiledExecution& previous, const CompiledExecution& next) {
  const auto& before = previous.elements();
  const auto& after = next.elements();
  for (std::size_t a = 0; a < after.chunkCount(); ++a) {
    for (std::size_t b = 0; b < before.chunkCount(); ++b) {
      if (after.chunk(a) == before.chunk(b)) return true;
    }
  }
  return false;
}

std::string failureOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST(IncrementalCompile, FollowingTheChangeSetGivesWhatAWholeCompilationGives) {
  struct Run {
    unsigned seed;
    EditScriptOptions options;
    int edits;
    int followedAtLeast;
  } runs[] = {
      // Short serial timelines, where edits often touch the first uses of media; a long one, where
      // most edits leave long stretches to share; and one that moves between the routes.
      {31,
       {.initialClips = 8, .maxMembers = 16, .settings = true, .imageSequences = false, .serialOnly = true},
       3000 / kEditScale,
       0},
      {32,
       {.initialClips = 300, .maxMembers = 400, .settings = true, .imageSequences = false, .serialOnly = true},
       600 / kEditScale,
       100 / kEditScale},
      {33, {.initialClips = 40, .maxMembers = 60, .maxConnections = 4}, 1000 / kEditScale, 0},
  };
  for (const auto& run : runs) {
    EditScript script(run.seed, run.options);
    std::int64_t revision = 1;
    auto previous = ExecutionCompiler::compile(script.input(), revision);
    auto required = ExecutionCompiler::requiredMedia(script.kernel(), script.kernel().current(), nullptr);
    int followed = 0;
    for (int step = 0; step < run.edits; ++step) {
      if (!script.edit()) continue;
      const auto input = script.input();
      const auto version = script.kernel().current();
      const auto answer = ExecutionCompiler::requiredMedia(script.kernel(), version, &required);
      ASSERT_EQ(answer.payloads(), ExecutionCompiler::requiredMedia(script.kernel(), version))
          << "seed " << run.seed << " step " << step;
      required = answer;
      std::optional<CompiledExecution> full;
      const std::string wholeFailure =
          failureOf([&] { full.emplace(ExecutionCompiler::compile(input, revision + 1)); });
      std::optional<CompiledExecution> next;
      const std::string failure =
          failureOf([&] { next.emplace(ExecutionCompiler::compile(input, revision + 1, &previous)); });
      ASSERT_EQ(failure, wholeFailure) << "seed " << run.seed << " step " << step;
      if (!next) continue;
      ++revision;
      ASSERT_EQ(next->plan().toMap().dump(), full->plan().toMap().dump()) << "seed " << run.seed << " step " << step;
      ASSERT_EQ(ExecutionCompiler::patch(previous, *next).toMap().dump(),
                ExecutionCompiler::patch(previous, *full).toMap().dump())
          << "seed " << run.seed << " step " << step;
      ASSERT_EQ(next->elements().size(), full->elements().size());
      for (std::size_t i = 0; i < next->elements().size(); ++i) {
        ASSERT_EQ(next->elements()[i]->handle, full->elements()[i]->handle) << "step " << step << " element " << i;
        ASSERT_EQ(next->elements()[i]->offset, full->elements()[i]->offset) << "step " << step << " element " << i;
      }
      followed += sharesElementChunks(previous, *next);
      previous = std::move(*next);
    }
    EXPECT_GE(followed, run.followedAtLeast) << "seed " << run.seed;
  }
}

}  // namespace
}  // namespace velmor::execution::test
