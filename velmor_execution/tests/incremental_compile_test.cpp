// Compilations that follow the kernel's change set give what whole compilations give: over seeded
// random edits, the plan compiled from the previous compilation equals the plan compiled afresh,
// the patch to it equals the patch to the fresh plan, and the payloads that follow from the last
// required-media answer equal those of the whole collecting walk.
#include <algorithm>
#include <bit>
#include <cstdint>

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

// Whether the two maps are written out as the same text: the same kinds of value, members in the
// same order, numbers bit for bit. Plans are compared this way first since writing them out costs
// more than building them.
bool sameWireText(const native_bridge::WireMap& a, const native_bridge::WireMap& b) {
  using Kind = native_bridge::WireMap::value_t;
  if (a.type() != b.type() || a.size() != b.size()) return false;
  switch (a.type()) {
    case Kind::object:
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !sameWireText(*x, *y)) return false;
      }
      return true;
    case Kind::array:
      return std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return sameWireText(x, y); });
    case Kind::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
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
      // Maps that differ are compared as text, which shows where.
      const native_bridge::WireMap nextPlan = next->plan().toMap();
      const native_bridge::WireMap fullPlan = full->plan().toMap();
      if (!sameWireText(nextPlan, fullPlan)) {
        ASSERT_EQ(nextPlan.dump(), fullPlan.dump()) << "seed " << run.seed << " step " << step;
      }
      const native_bridge::WireMap nextPatch = ExecutionCompiler::patch(previous, *next).toMap();
      const native_bridge::WireMap fullPatch = ExecutionCompiler::patch(previous, *full).toMap();
      if (!sameWireText(nextPatch, fullPatch)) {
        ASSERT_EQ(nextPatch.dump(), fullPatch.dump()) << "seed " << run.seed << " step " << step;
      }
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
