// The typed operations against the scripted worker: preconditions, destinations, live cues and
// reading back what the worker published.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/processing_fixture.hpp"

namespace velmor::native_bridge::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = std::optional<std::pair<std::string, std::string>>;

// The scripts hold commands of the fake worker, not raw events: it takes the word "out" off,
// resolves the escapes in the rest and writes that with a line feed.
const std::string ready = R"(out {"type":"ready","protocolVersion":1})";
const std::string accepted = R"(out {"type":"accepted","taskId":1})";

// The text goes into the JSON as it stands and then through the worker's own unescaping, so a
// backslash meant for the JSON reader has to be doubled in the script line.
std::string cue(int start, int end, const std::string& text) {
  return R"(out {"type":"update","taskId":1,"update":{"type":"transcriptionCue","startMs":)" + std::to_string(start) +
         R"(,"endMs":)" + std::to_string(end) + R"(,"text":")" + text + "\"}}";
}

// Reports the plain path as the published place. It only announces the output: nothing exists
// there unless the script renames something to it first.
std::string completedAt(const fs::path& destination) {
  return R"(out {"type":"completed","taskId":1,"output":{"type":"artifact","value":")" + destination.string() + "\"}}";
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the function returns and a worker can rename its directory at once.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A root with the runtime's programs, a source and both models.
struct OperationsHarness : ProcessingHarness {
  // Sets up a root on which a transcription or separation passes its preconditions, so that a test
  // can break just one of them. The tests take files away after this has run, which works because
  // the client looks for them when an operation is called.
  OperationsHarness() {
    root.installHelpers();
    root.touch("media/a.wav");
    root.touch("models/asr/ggml-model.bin");
    root.touch("models/asr/silero_vad.onnx");
    root.touch("models/melband.onnx");
    // With the translation model's files in place, the missing subtitle document is the only thing
    // the translation test takes away.
    for (const char* file : {"model.bin", "config.json", "shared_vocabulary.json", "sentencepiece.bpe.model"}) {
      root.touch(fs::path("models/m2m100") / file);
    }
    // Both limits lie far above the 300 ms that the longest script here waits, so they only end a
    // run that is stuck. The limit of execute is left at its default.
    ProcessingClientTiming timing;
    timing.taskTimeLimit = 20s;
    timing.killGrace = 3s;
    makeClient(timing);
  }

  // Cue times count from the start of the requested window, not of the source. With a start of 250
  // and a duration of 5000, a cue may end at 5000 at the latest; one ending at 5001 is refused,
  // though it would still lie inside 250 to 5250.
  AudioTranscriptionRequest transcription(const std::string& destination = "out") const {
    return AudioTranscriptionRequest({.source = root.uri("media/a.wav"),
                                      .destination = root.uri(destination),
                                      .model = root.uri("models/asr"),
                                      .language = "en",
                                      .audioStream = 1,
                                      .sourceStartMs = 250,
                                      .sourceDurationMs = 5000,
                                      .execution = {4}});
  }

  // The model can be replaced so that a test can hand over a directory where a model file is
  // expected.
  VocalSeparationRequest vocals(const std::string& model = "models/melband.onnx") const {
    return VocalSeparationRequest({.source = root.uri("media/a.wav"),
                                   .destination = root.uri("stems"),
                                   .model = root.uri(model),
                                   .audioStream = 0,
                                   .sourceDurationMs = 5000,
                                   .execution = {2}});
  }

  // A complete transcription output in "staging", for the worker to publish by renaming it.
  void stageTranscript() const {
    // The staging directory lies under the same root as the destination, so the worker can publish
    // it with one rename, which does not work across file systems.
    const fs::path staging = root.path() / "staging";
    // The source path, start and audio stream repeat the values of transcription(), with the
    // source as a plain path and not as a URI. The duration of 4000 is shorter than the 5000
    // requested, so a test can tell which of the two ends up in the result.
    writeFile(
        staging / "transcript.json",
        R"({"schemaVersion":1,"sourcePath":")" + (root.path() / "media/a.wav").string() +
            R"(","sourceStartMs":250,"audioStream":1,"durationMs":4000,"detectedLanguages":["en"],)"
            R"("cues":[{"startMs":0,"endMs":1000,"text":"Hello"},{"startMs":1000,"endMs":2000,"text":"world"}]})");
    // Carries the same two cues as transcript.json; change them in both places together.
    writeFile(staging / "subtitles.json", R"({"schemaVersion":1,"cues":[{"startMs":0,"endMs":1000,"text":"Hello"},)"
                                          R"({"startMs":1000,"endMs":2000,"text":"world"}]})");
    writeFile(staging / "subtitles.srt", "1\n");
    writeFile(staging / "subtitles.vtt", "WEBVTT\n");
  }
};

// Takes one needed file away per case and expects the same error for each, with no worker started
// and the client free again.
TEST(ProcessingOperationsTest, MissingRuntimeSourceOrModelStartsNoWorker) {
  struct MissingCase {
    const char* name;
    const char* removed;
  };
  for (const MissingCase& c : std::vector<MissingCase>{{"voice activity model", "models/asr/silero_vad.onnx"},
                                                       {"recognition model", "models/asr/ggml-model.bin"},
                                                       {"speech worker", "workers/asr/velmor-asr-worker"},
                                                       {"ffmpeg", "bin/ffmpeg"},
                                                       {"source", "media/a.wav"}}) {
    SCOPED_TRACE(c.name);
    OperationsHarness harness;
    // The script begins with "env", so a worker that did start would log its variables before
    // anything else. An empty log therefore shows that none was started.
    harness.root.script({"env", ready, "read", accepted});
    fs::remove(harness.root.path() / c.removed);
    auto task = harness.client->transcribe(harness.transcription());
    EXPECT_EQ(harness.failure(task), (Outcome{{"notConfigured", "Processing runtime, source or model is missing"}}));
    EXPECT_TRUE(harness.root.log().empty());
    EXPECT_FALSE(harness.client->busy());
  }
  OperationsHarness harness;
  harness.root.script({"env", ready, "read", accepted});
  // The path exists but is a directory, while the separation model is a single file. Existing is
  // not enough: this counts as a missing model.
  auto task = harness.client->separateVocals(harness.vocals("models/asr"));
  EXPECT_EQ(harness.failure(task), (Outcome{{"notConfigured", "Processing runtime, source or model is missing"}}));
  EXPECT_TRUE(harness.root.log().empty());
}

// An existing destination is refused whether it is a directory or a file, and a missing parent has
// an error code of its own. The calls share one client, so each refusal must also leave it free,
// or the next call would fail as busy.
TEST(ProcessingOperationsTest, DestinationMustBeNewWithAnExistingParent) {
  OperationsHarness harness;
  harness.root.script({"env", ready, "read", accepted});
  fs::create_directories(harness.root.path() / "out");
  harness.root.touch("taken");
  struct DestinationCase {
    const char* destination;
    Outcome outcome;
  };
  // "out/" must be seen as the existing directory "out". Taken literally, its last component is
  // empty and its parent is "out" itself, so a plain check of the parent would let it through.
  for (const DestinationCase& c : std::vector<DestinationCase>{
           {"out", Outcome{{"destinationExists", "Transcription output directory already exists"}}},
           {"taken", Outcome{{"destinationExists", "Transcription output directory already exists"}}},
           {"out/", Outcome{{"destinationExists", "Transcription output directory already exists"}}},
           {"missing/out", Outcome{{"invalidDestination", "Output parent directory does not exist"}}}}) {
    SCOPED_TRACE(c.destination);
    auto task = harness.client->transcribe(harness.transcription(c.destination));
    EXPECT_EQ(harness.failure(task), c.outcome);
  }
  fs::create_directories(harness.root.path() / "stems");
  auto vocals = harness.client->separateVocals(harness.vocals());
  EXPECT_EQ(harness.failure(vocals),
            (Outcome{{"destinationExists", "Vocal separation output directory already exists"}}));
  // The log is only ever appended to, so this one look covers the four transcriptions and the
  // separation above.
  EXPECT_TRUE(harness.root.log().empty());
}

// The script has no rename, so the worker names a destination that was never created. The live
// cues still reach the caller, but they do not stand in for the published files, and the run
// fails.
TEST(ProcessingOperationsTest, LiveCuesArriveInOrderAndAnUnpublishedResultIsMissing) {
  OperationsHarness harness;
  const fs::path destination = harness.root.path() / "out";
  // The second cue starts at 1000, exactly where the first one ends. Touching cues are allowed;
  // only an overlap is an error.
  harness.root.script(
      {ready, "read", accepted, cue(0, 1000, "Hello"), cue(1000, 2000, "world"), completedAt(destination)});
  std::vector<TranscriptionCue> cues;
  const AudioTranscriptionRequest request = harness.transcription();
  auto task = harness.client->transcribe(request, [&](const TranscriptionCue& c) { cues.push_back(c); });
  EXPECT_EQ(harness.failure(task), (Outcome{{"invalidResult", "Transcription output is missing"}}));
  EXPECT_EQ(cues, (std::vector<TranscriptionCue>{{0, 1000, "Hello"}, {1000, 2000, "world"}}));
  // Stops here when the worker logged no input, because front() on an empty vector is undefined.
  ASSERT_FALSE(harness.root.stdinLines().empty());
  EXPECT_EQ(harness.root.stdinLines().front(), request.toNativeJson().dump());
}

// A valid cue from 0 to 1000 comes first, then one that breaks a single rule. The run must fail
// with the same message whichever rule it was.
TEST(ProcessingOperationsTest, LiveCueThatBreaksARuleFailsTheRun) {
  struct CueCase {
    const char* name;
    std::string second;
  };
  // The overlap starts at 900, before the first cue's end at 1000, and the late cue ends 1 ms
  // after the window of 5000. The long text is one byte over 16 * 1024 = 16,384. In the blank text
  // the four backslashes are two in the script and one in the JSON, where \t is a tab, so nothing
  // but white space is left.
  for (const CueCase& c :
       std::vector<CueCase>{{"overlap", cue(900, 1500, "again")},
                            {"after the window", cue(1000, 5001, "late")},
                            {"blank text", cue(1000, 2000, "  \\\\t ")},
                            {"text of 16,385 bytes", cue(1000, 2000, std::string(16'385, 'x'))},
                            {"not a cue", R"(out {"type":"update","taskId":1,"update":{"type":"word"}})"}}) {
    SCOPED_TRACE(c.name);
    OperationsHarness harness;
    // The closing "readall" keeps the worker alive until its input ends, so the failure comes from
    // the cue and not from a worker that has exited.
    harness.root.script({ready, "read", accepted, cue(0, 1000, "Hello"), c.second, "readall"});
    std::vector<TranscriptionCue> cues;
    auto task =
        harness.client->transcribe(harness.transcription(), [&](const TranscriptionCue& cue) { cues.push_back(cue); });
    EXPECT_EQ(harness.failure(task), (Outcome{{"invalidResponse", "Invalid native transcription cue"}}));
    // The cue is checked before the callback sees it, so only the valid first one was delivered.
    EXPECT_EQ(cues.size(), 1U);
  }
}

// The rename stands before the completed event, so the files are in place by the time the client
// hears of them and reads them back.
TEST(ProcessingOperationsTest, PublishedTranscriptionIsReadBack) {
  OperationsHarness harness;
  harness.stageTranscript();
  const fs::path destination = harness.root.path() / "out";
  harness.root.script(
      {ready, "read", accepted,
       R"(out {"type":"progress","taskId":1,"update":{"stage":"decode","completedUnits":1,"totalUnits":2}})",
       "rename " + (harness.root.path() / "staging").string() + " " + destination.string(), completedAt(destination)});
  std::vector<TranscriptionProgress> progress;
  // No cue callback is given and the script sends no live cues, so the cues in the result can only
  // come from the published files.
  auto task = harness.client->transcribe(harness.transcription(), {},
                                         [&](const TranscriptionProgress& p) { progress.push_back(p); });
  const AudioTranscriptionResult result = harness.run(task);
  EXPECT_EQ(result.durationMs, 4000);
  EXPECT_EQ(result.cues, (std::vector<TranscriptionCue>{{0, 1000, "Hello"}, {1000, 2000, "world"}}));
  EXPECT_EQ(result.detectedLanguages, std::vector<std::string>{"en"});
  EXPECT_EQ(result.vtt(), harness.root.uri("out") + "/subtitles.vtt");
  ASSERT_EQ(progress.size(), 1U);
  EXPECT_EQ(progress[0], (ProcessingProgress{"decode", 1, 2}));
  EXPECT_FALSE(harness.client->busy());
}

// The duration follows from the manifest: 44,100 samples at 44,100 per second are 1000 ms,
// although the request asked for 5000.
TEST(ProcessingOperationsTest, PublishedStemsAreReadBack) {
  OperationsHarness harness;
  const fs::path staging = harness.root.path() / "staging";
  writeFile(staging / "manifest.json",
            R"({"version":1,"container":"rf64","vocals":"vocals.wav","instrumental":"instrumental.wav",)"
            R"("sampleRate":44100,"channels":2,"totalSamples":44100})");
  for (const char* stem : {"vocals.wav", "instrumental.wav"}) {
    // Each stem is the four-byte tag and then zeros: 4 + 44,100 * 8 + 88 = 352,892 bytes. The size
    // goes with the totalSamples of the manifest, so change both together.
    writeFile(staging / stem, "RF64" + std::string(44'100 * 8 + 88, '\0'));
  }
  const fs::path destination = harness.root.path() / "stems";
  harness.root.script(
      {ready, "read", accepted, "rename " + staging.string() + " " + destination.string(), completedAt(destination)});
  auto task = harness.client->separateVocals(harness.vocals());
  const VocalSeparationResult result = harness.run(task);
  EXPECT_EQ(result.durationMs, 1000);
  EXPECT_EQ(result.vocals(), harness.root.uri("stems") + "/vocals.wav");
}

// The document is read before a worker is started, so its absence shows up as an unreadable
// document and not as the "notConfigured" that a missing media source gives.
TEST(ProcessingOperationsTest, TranslationOfAMissingDocumentCannotReadIt) {
  OperationsHarness harness;
  harness.root.script({"env", ready, "read", accepted});
  auto task = harness.client->translateSubtitles(SubtitleTranslationRequest({.source = harness.root.uri("missing.json"),
                                                                             .destination = harness.root.uri("tr"),
                                                                             .model = harness.root.uri("models/m2m100"),
                                                                             .sourceLanguage = "en",
                                                                             .targetLanguage = "de",
                                                                             .execution = {1}}));
  EXPECT_EQ(harness.failure(task), (Outcome{{"invalidResult", "Cannot read portable subtitle document"}}));
  EXPECT_TRUE(harness.root.log().empty());
}

// The second cue covers 0 to 1000 again, which transcribe would refuse as an overlap. execute lets
// it pass, and it returns the location without reading the output: nothing was published here and
// the run still succeeds.
TEST(ProcessingOperationsTest, ExecuteOfATranscriptionIgnoresItsLiveCues) {
  OperationsHarness harness;
  const fs::path destination = harness.root.path() / "out";
  harness.root.script(
      {ready, "read", accepted, cue(0, 1000, "Hello"), cue(0, 1000, "not checked here"), completedAt(destination)});
  auto task = harness.client->execute(harness.transcription());
  const ProcessingResult result = harness.run(task);
  EXPECT_EQ(std::get<ProcessingArtifactResult>(result).uri, harness.root.uri("out"));
}

// The first run is still inside the worker's 300 ms sleep when the second is refused. It then ends
// with the worker's own "cancelled", which shows that the refusal did not disturb it and spares
// the test a published output.
TEST(ProcessingOperationsTest, TypedOperationsShareTheBusyFlag) {
  OperationsHarness harness;
  harness.root.script({ready, "read", accepted, "sleep 300", R"(out {"type":"cancelled","taskId":1})"});
  auto first = harness.client->transcribe(harness.transcription());
  auto second = harness.client->separateVocals(harness.vocals());
  EXPECT_EQ(harness.failure(second), (Outcome{{"busy", "Another processing task is running"}}));
  EXPECT_EQ(harness.failure(first), (Outcome{{"cancelled", "Processing cancelled"}}));
}

}  // namespace
}  // namespace velmor::native_bridge::testing
