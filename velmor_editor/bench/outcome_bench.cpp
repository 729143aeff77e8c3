// Verifying a translation of 20,000 cues (tracks, source hash, timings, caption checks) against
// dumping and hashing the same source and target cues.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_editor/workflows/outcome_verification.hpp>
#include <velmor_project/digest.hpp>

namespace outcome_bench {
namespace {

using namespace velmor::editor;

constexpr int kCues = 20'000;

// Cue i starts at 2i and lasts 3/2, so neighbouring cues never overlap: cue 3 covers 6 to 7.5 and
// cue 4 starts at 8. Numerators are strings and denominators are numbers.
Json benchCue(const std::string& prefix, int i) {
  return Json{{"captionId", prefix + std::to_string(i)},
              {"text", "Line " + std::to_string(i) + " of the subtitles"},
              {"start", {{"numerator", std::to_string(i * 2)}, {"denominator", 1}}},
              {"duration", {{"numerator", "3"}, {"denominator", 2}}}};
}

struct TranslationCase {
  std::vector<Json> source;
  std::vector<Json> target;
  Json captions{{"tracks", Json::array({{{"roleId", "en"}}, {{"roleId", "fr"}}})}};
  // A placeholder: the real expectation needs the hash of the source cues, which exist only once
  // the constructor body has filled them.
  EditorExpectation expectation = EditorExpectation::fromJson(
      Json::object({{"kind", "clip"}, {"workspaceId", "w"}, {"expected", {{"clipId", "c"}}}}));
  TranslationCase() {
    for (int i = 0; i < kCues; ++i) {
      source.push_back(benchCue("s", i));
      // Runs backwards: target[0] is cue t19999, starting at 39998, while source[0] starts at 0,
      // so equal indexes do not hold equal timings.
      target.push_back(benchCue("t", kCues - 1 - i));  // the same timings in another order
    }
    // Must follow the loop, since the hash covers the filled source list. The role ids and
    // trackIds repeat the two tracks in captions.
    expectation = EditorExpectation::fromJson(Json{{"kind", "translation"},
                                                   {"workspaceId", "w"},
                                                   {"sourceRoleId", "en"},
                                                   {"targetRoleId", "fr"},
                                                   {"sourceHash", editorEvidenceHash(Json(source))},
                                                   {"trackIds", Json::array({"en", "fr"})}});
  }
};

// Built on the first call and then shared by both benchmarks, which call it before their timed
// loops so that building the cues is not measured.
const TranslationCase& translationCase() {
  static const TranslationCase c;
  return c;
}

void BM_VerifyTranslation(benchmark::State& state) {
  const TranslationCase& c = translationCase();
  // Assembled once outside the loop, so the timing covers verification alone.
  const EditorOutcomeEvidence evidence{Json::object(), c.captions, c.source, c.target};
  for (auto _ : state) {
    auto issues = verifyEditorOutcome(c.expectation, evidence);
    // An issue marks the run as failed, so the time of a rejected translation does not pass as a
    // result.
    if (!issues.empty()) state.SkipWithError("the translation should verify");
    benchmark::DoNotOptimize(issues);
  }
}
BENCHMARK(BM_VerifyTranslation)->Unit(benchmark::kMillisecond);

// The baseline. Each iteration also copies both cue lists into Json arrays, so that copying is
// part of the measured time along with the dump and the hash.
void BM_DumpAndHashTheCues(benchmark::State& state) {
  const TranslationCase& c = translationCase();
  for (auto _ : state) {
    std::string source = velmor::project::sha256Hex(Json(c.source).dump());
    std::string target = velmor::project::sha256Hex(Json(c.target).dump());
    benchmark::DoNotOptimize(source);
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_DumpAndHashTheCues)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace outcome_bench
