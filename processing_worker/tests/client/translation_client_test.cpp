// Subtitle translation through the application's processing client and the built worker.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/worker_harness.hpp"
#include <velmor_async/worker.hpp>
#include <velmor_native_bridge/artifacts/processing_artifacts.hpp>
#include <velmor_native_bridge/model/processing/processing_requests.hpp>

namespace velmor::processing_worker::testing {
namespace {

namespace fs = std::filesystem;
namespace nb = native_bridge;

// The cues touch at 1500 ms and leave a gap from 3000 to 3200 ms, so shifted or merged times would
// show in the results. The stream closes on return, so the file is complete before a worker opens
// it.
fs::path writeEnglishDocument(const fs::path& folder) {
  const fs::path path = folder / "english.json";
  std::ofstream out(path, std::ios::binary);
  out << R"({"schemaVersion":1,"language":"en","cues":[)"
      << R"({"startMs":0,"endMs":1500,"text":"Hello"},)"
      << R"({"startMs":1500,"endMs":3000,"text":"The world is big"},)"
      << R"({"startMs":3200,"endMs":5000,"text":"Good morning"}]})";
  return path;
}

// The source language is fixed to match the document written above; tests vary only the target.
nb::SubtitleTranslationRequest translationRequest(const WorkerHarness& harness, const fs::path& source,
                                                  const std::string& to) {
  return nb::SubtitleTranslationRequest({.source = harness.uri(source),
                                         .destination = harness.uri(harness.scratch / "translated"),
                                         .model = harness.uri(builtProcessingRoot / "models/translation"),
                                         .sourceLanguage = "en",
                                         .targetLanguage = to,
                                         .execution = {1}});
}

// Binary mode keeps line endings as written, which the exact comparisons need. A missing file
// reads as empty text and so fails the checks on its contents.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WorkerTranslationTest, EnglishCuesBecomeSpanishCueByCue) {
  WorkerHarness harness;
  const fs::path source = writeEnglishDocument(harness.scratch);
  std::vector<std::int64_t> progress;
  auto task =
      harness.client->translateSubtitles(translationRequest(harness, source, "es"),
                                         [&](const nb::ProcessingProgress& p) { progress.push_back(p.completed); });
  const nb::SubtitleTranslationResult result = harness.run(task);
  // Progress counts cues, so the last report must equal the three in the document.
  EXPECT_EQ(progress.back(), 3);
  // Stops the test on a wrong count, because the checks below index the second cue.
  ASSERT_EQ(result.cues.size(), 3U);
  EXPECT_EQ(result.cues[1].startMs, 1'500);
  EXPECT_EQ(result.cues[1].endMs, 3'000);
  // Looks for one expected word instead of a whole sentence, so other phrasings of the translation
  // still pass.
  EXPECT_NE(result.cues[1].text.find("mundo"), std::string::npos) << result.cues[1].text;

  async::Worker reader(harness.executor, "test-reader");
  // The stored artifact must be recoverable for the same source and language pair as the request.
  auto recovered = nb::recoverTranslationArtifact(reader, harness.uri(harness.scratch / "translated"),
                                                  harness.uri(source), "en", "es");
  ASSERT_TRUE(harness.run(recovered).has_value());
  const std::string srt = fileText(harness.scratch / "translated/subtitles.srt");
  // Cues are numbered from 1 and times use a comma before the milliseconds, so 3200 ms in the
  // third cue reads 00:00:03,200. The WebVTT file uses a dot and has no numbers.
  EXPECT_TRUE(srt.starts_with("1\n00:00:00,000 --> 00:00:01,500\n")) << srt;
  EXPECT_NE(srt.find("3\n00:00:03,200 --> 00:00:05,000\n"), std::string::npos) << srt;
  EXPECT_TRUE(fileText(harness.scratch / "translated/subtitles.vtt").starts_with("WEBVTT\n\n00:00:00.000 --> "));
}

TEST(WorkerTranslationTest, PairsWithoutAnInstalledEngineAreUnavailable) {
  WorkerHarness harness;
  const fs::path source = writeEnglishDocument(harness.scratch);
  auto task = harness.client->translateSubtitles(translationRequest(harness, source, "ja"));
  try {
    harness.run(task);
    ADD_FAILURE() << "the run succeeded";
  } catch (const nb::ProcessingException& e) {
    // The failure must carry the backend's name, so a missing language pair can be told apart from
    // other errors.
    EXPECT_EQ(e.code(), "backendUnavailable");
    EXPECT_EQ(e.message(), "Processing backend m2m100 is unavailable");
  }
  // A refused pair must leave no destination, and no hidden partial entry either.
  EXPECT_FALSE(fs::exists(harness.scratch / "translated"));
  EXPECT_TRUE(harness.leftovers().empty());
}

}  // namespace
}  // namespace velmor::processing_worker::testing
