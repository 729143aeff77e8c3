// Reading back published processing results and portable subtitle documents, on directories
// the tests write.
#include <velmor_native_bridge/artifacts/processing_artifacts.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_native_bridge/errors/processing_exception.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::native_bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Truncates an existing file, so a case can spoil one file of a set written earlier. The stream is
// a temporary and closes at the end of the statement, so the bytes are on disk before a worker
// reads them.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string cues(int count, const std::string& prefix = "line ") {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"startMs", i * 1000}, {"endMs", i * 1000 + 500}, {"text", prefix + std::to_string(i)}});
  }
  return list.dump();
}

// Writes small result directories below a temporary folder and reads them back through the worker.
// The write helpers produce sets that agree with each other and with the recover calls; a test
// then breaks one thing and compares the message.
class ProcessingArtifactsTest : public ::testing::Test {
 protected:
  std::string uri(const std::string& relative) const { return fileUriOf((root_ / relative).string()); }
  fs::path path(const std::string& relative) const { return root_ / relative; }

  // Waits as long as the task takes: the worker reads the files at the pace a loaded machine
  // gives it, so no span of wall time tells a slow read from a lost reply; a reply that never
  // comes is the test runner's timeout.
  template <class T>
  T await(async::Task<T> task) {
    while (!executor_.runUntil([&] { return task.done(); })) {}
    // A failed task throws its exception here, which refusal() and the EXPECT_THROW checks build
    // on.
    return task.result();
  }
  // The invalidResult message the task fails with; "none" when it succeeds.
  template <class T>
  std::string refusal(async::Task<T> task) {
    try {
      await(std::move(task));
      return "none";
    } catch (const ProcessingException& e) {
      // Checked here for every refusal, so the tests need to compare the message alone. Exceptions
      // of other types are not caught and fail the test.
      EXPECT_EQ(e.code(), "invalidResult");
      return e.message();
    }
  }

  // A consistent transcription output in "out".
  Json writeTranscript(const std::string& cueList = cues(2)) const {
    // The path, the start of 250 ms and the duration must fit the arguments in
    // recoverTranscript(). The audio file itself is not written, as the recovery succeeds without
    // it.
    Json transcript = {
        {"schemaVersion", 1}, {"sourcePath", path("a.wav").string()}, {"sourceStartMs", 250},        {"audioStream", 1},
        {"durationMs", 4000}, {"detectedLanguages", {"en"}},          {"cues", Json::parse(cueList)}};
    writeFile(path("out/transcript.json"), transcript.dump());
    // The same cue list goes into both JSON files, because the recovery compares them.
    writeFile(path("out/subtitles.json"), R"({"schemaVersion":1,"cues":)" + cueList + "}");
    // A single line is enough for the two text formats in an accepted set.
    writeFile(path("out/subtitles.srt"), "1\n");
    writeFile(path("out/subtitles.vtt"), "WEBVTT\n");
    // Returned so that a case can change the document and write that one file again.
    return transcript;
  }

  async::Task<std::optional<AudioTranscriptionResult>> recoverTranscript(std::int64_t durationMs = 5000) {
    // A window of 5000 ms leaves room for the 4000 ms that writeTranscript() records.
    return recoverTranscriptionArtifact(worker_, 1, uri("out"), uri("a.wav"), durationMs, 250);
  }

  // Source cues, translated cues and the translation come in separately, so a test can let one of
  // them disagree with the others.
  void writeTranslation(const std::string& sourceCues, const std::string& translatedCues,
                        const Json& translation) const {
    writeFile(path("source.json"), R"({"schemaVersion":1,"language":"en","cues":)" + sourceCues + "}");
    writeFile(path("tr/translation.json"), translation.dump());
    writeFile(path("tr/subtitles.json"), R"({"schemaVersion":1,"language":"de","cues":)" + translatedCues + "}");
    writeFile(path("tr/subtitles.srt"), "1\n");
    writeFile(path("tr/subtitles.vtt"), "WEBVTT\n");
  }

  // Has the times and source texts of cues(count) and the texts of cues(count, "Zeile "), so the
  // three fit together for the same count.
  static Json translationOf(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
      list.push_back({{"startMs", i * 1000},
                      {"endMs", i * 1000 + 500},
                      {"sourceText", "line " + std::to_string(i)},
                      {"text", "Zeile " + std::to_string(i)}});
    }
    return {{"schemaVersion", 1},
            {"provider", "m2m100418m"},
            {"sourceLanguage", "en"},
            {"targetLanguage", "de"},
            {"cues", list}};
  }

  // The manifest and both stems follow from totalSamples. The extra bytes and the magic spoil the
  // stems while the manifest stays right.
  void writeStems(std::int64_t totalSamples, std::size_t extraBytes = 0, const std::string& magic = "RF64") const {
    writeFile(path("stems/manifest.json"), Json{{"version", 1},
                                                {"container", "rf64"},
                                                {"vocals", "vocals.wav"},
                                                {"instrumental", "instrumental.wav"},
                                                {"sampleRate", 44100},
                                                {"channels", 2},
                                                {"totalSamples", totalSamples}}
                                               .dump());
    for (const char* stem : {"vocals.wav", "instrumental.wav"}) {
      // After the four-letter magic come 88 bytes and then 8 for each sample. 44,100 samples make
      // 352,800 + 88 + 4 = 352,892 bytes, and one byte more is refused.
      writeFile(path("stems") / stem,
                magic + std::string(static_cast<std::size_t>(totalSamples) * 8 + 88 + extraBytes, '\0'));
    }
  }

  // Declared before the worker, which is built on it and must be destroyed first.
  async::ManualExecutor executor_;
  async::Worker worker_{executor_, "artifacts-test"};
  test_folder::TemporaryFolder root_{"velmor-artifacts"};
};

TEST_F(ProcessingArtifactsTest, NothingPublishedIsNoneAndAFileIsNoDirectory) {
  // A directory that does not exist means there is no result yet, which is an empty optional and
  // not an error.
  EXPECT_EQ(await(recoverTranscript()), std::nullopt);
  EXPECT_EQ(await(recoverVocalArtifact(worker_, uri("stems"), 1000)), std::nullopt);
  // Something is there now, but it is a file, so the answer changes from none to a refusal.
  writeFile(path("stems"), "x");
  EXPECT_EQ(refusal(recoverVocalArtifact(worker_, uri("stems"), 1000)),
            "Published processing result must be a directory");
  // A file URI with a query is a wrong argument and not a bad result, hence the other exception
  // type.
  EXPECT_THROW(await(recoverVocalArtifact(worker_, "file:///out?x", 1000)), WireArgumentError);
}

TEST_F(ProcessingArtifactsTest, TranscriptionDirectoryReadsBackOrNamesItsFault) {
  // The first cue ends at 1000 where the second starts: touching is allowed, overlapping is not.
  // The spaces around "Hi" must come back unchanged.
  writeTranscript(R"([{"startMs":0,"endMs":1000,"text":" Hi "},{"startMs":1000,"endMs":2000,"text":"there"}])");
  const std::optional<AudioTranscriptionResult> result = await(recoverTranscript());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->durationMs, 4000);
  EXPECT_EQ(result->cues, (std::vector<TranscriptionCue>{{0, 1000, " Hi "}, {1000, 2000, "there"}}));
  EXPECT_EQ(result->transcript(), uri("out") + "/transcript.json");

  struct FaultCase {
    const char* name;
    // Gets the transcript of a consistent set and changes it in place. The limits are missed by
    // one: 5001 against a window of 5000, and a cue end of 4001 against a duration of 4000.
    std::function<void(Json&)> change;  // of transcript.json, written after the consistent set
    const char* message;
  };
  const std::vector<FaultCase> cases = {
      {"source path in another case", [this](Json& t) { t["sourcePath"] = path("A.wav").string(); },
       "Invalid transcript duration or version"},
      {"longer than the window", [](Json& t) { t["durationMs"] = 5001; }, "Invalid transcript duration or version"},
      {"language that is a number", [](Json& t) { t["detectedLanguages"] = {"en", 3}; },
       "Invalid transcript duration or version"},
      {"other stream", [](Json& t) { t["audioStream"] = 0; }, "Invalid transcript duration or version"},
      {"overlapping cues",
       [](Json& t) {
         // The second cue starts at 900, before the first one ends at 1000.
         t["cues"] = Json::parse(R"([{"startMs":0,"endMs":1000,"text":"a"},{"startMs":900,"endMs":1500,"text":"b"}])");
       },
       "Invalid transcription cue"},
      {"blank cue", [](Json& t) { t["cues"][0]["text"] = " \t"; }, "Invalid transcription cue"},
      {"cue past the duration", [](Json& t) { t["cues"][1]["endMs"] = 4001; }, "Invalid transcription cue"},
      {"differs from the subtitles", [](Json& t) { t["cues"][1]["text"] = "other"; },
       "Transcript and portable subtitles differ"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the whole set anew, so the fault of the case before is gone.
    Json transcript = writeTranscript();
    c.change(transcript);
    writeFile(path("out/transcript.json"), transcript.dump());
    EXPECT_EQ(refusal(recoverTranscript()), c.message);
  }

  writeTranscript();
  fs::remove(path("out/subtitles.vtt"));
  EXPECT_EQ(refusal(recoverTranscript()), "Missing or oversized transcription output");
  // Restores the removed file, so the next refusal is due to the size.
  writeTranscript();
  // One byte more than 16 MiB, which is 16,777,216 bytes.
  writeFile(path("out/transcript.json"), std::string(16'777'217, ' '));
  EXPECT_EQ(refusal(recoverTranscript()), "Missing or oversized transcription output");
  // Valid JSON, but a list where an object is needed.
  writeFile(path("out/transcript.json"), "[]");
  EXPECT_EQ(refusal(recoverTranscript()), "Invalid transcription result");
  // Refused directories stay as they were.
  EXPECT_TRUE(fs::exists(path("out/subtitles.vtt")));
}

TEST_F(ProcessingArtifactsTest, TranslationDirectoryMatchesItsSource) {
  // Builds a new task on each call, since the files change between the checks.
  const auto recover = [this] {
    return recoverTranslationArtifact(worker_, uri("tr"), uri("source.json"), "en", "de");
  };
  writeTranslation(cues(3), cues(3, "Zeile "), translationOf(3));
  const std::optional<SubtitleTranslationResult> result = await(recover());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->cues.size(), 3U);
  // The third cue keeps the times of the source, 2000 to 2500, and carries the translated text.
  EXPECT_EQ(result->cues[2], (TranslatedSubtitleCue{2000, 2500, "Zeile 2"}));
  EXPECT_EQ(result->document.language(), "de");

  // The translation has three cues but its subtitle file two, so the sets no longer match.
  writeTranslation(cues(3), cues(2, "Zeile "), translationOf(3));
  EXPECT_EQ(refusal(recover()), "Translation document does not match the source");
  Json tooMany = translationOf(1);
  // 10,001 copies of one cue. The subtitle file still holds a single cue, but the schema message
  // is the one reported, so the count is checked before the documents are compared.
  tooMany["cues"] = Json(std::vector<Json>(10'001, tooMany["cues"][0]));
  writeTranslation(cues(1), cues(1, "Zeile "), tooMany);
  EXPECT_EQ(refusal(recover()), "Invalid subtitle translation schema");
  Json wrongText = translationOf(2);
  // The translation repeats the source text of each cue, and a text that differs from the source
  // is refused.
  wrongText["cues"][1]["sourceText"] = "changed";
  writeTranslation(cues(2), cues(2, "Zeile "), wrongText);
  EXPECT_EQ(refusal(recover()), "Invalid translated cue");
  // The source document is read as part of the recovery. When it is gone, the message is that of
  // the document reader.
  fs::remove(path("source.json"));
  EXPECT_EQ(refusal(recover()), "Cannot read portable subtitle document");
}

TEST_F(ProcessingArtifactsTest, VocalStemsAreCheckedBySizeAndHeader) {
  // 5000 is the length of the source in milliseconds, which the stems may not exceed.
  const auto recover = [this] { return recoverVocalArtifact(worker_, uri("stems"), 5000); };
  writeStems(44'100);
  const std::optional<VocalSeparationResult> result = await(recover());
  ASSERT_TRUE(result);
  // 44,100 samples at 44,100 per second are 1000 ms.
  EXPECT_EQ(result->durationMs, 1000);

  // 44 samples last 44 / 44.1 ms, just under one millisecond, and such a result is refused.
  writeStems(44);
  EXPECT_EQ(refusal(recover()), "Invalid vocal separation duration");
  writeStems(44'100 * 6);
  EXPECT_EQ(refusal(recover()), "Invalid vocal separation duration") << "6 s of a 5 s source";
  writeStems(44'100, 1);
  EXPECT_EQ(refusal(recover()), "Invalid RF64 vocal separation output");
  // The size is right here, so it is the first four bytes that fail the check.
  writeStems(44'100, 0, "RIFF");
  EXPECT_EQ(refusal(recover()), "Invalid RF64 vocal separation output");
  writeStems(44'100);
  writeFile(path("stems/manifest.json"), R"({"version":1,"container":"wav"})");
  EXPECT_EQ(refusal(recover()), "Invalid vocal separation manifest");
  writeStems(44'100);
  // An empty stem gets a message of its own and not the one about a wrong RF64 file.
  writeFile(path("stems/vocals.wav"), "");
  EXPECT_EQ(refusal(recover()), "Missing or empty vocal separation output");
}

TEST_F(ProcessingArtifactsTest, SubtitleDocumentReadsAndWritesItsFileForm) {
  writeFile(path("empty.json"), R"({"schemaVersion":1,"cues":[]})");
  const SubtitleDocument empty = await(SubtitleDocument::read(worker_, uri("empty.json")));
  // A missing language stays missing: it reads as an empty optional, and toJson() leaves the key
  // out instead of writing null.
  EXPECT_EQ(empty.language(), std::nullopt);
  EXPECT_TRUE(empty.cues().empty());
  EXPECT_EQ(empty.toJson().dump(), R"({"schemaVersion":1,"cues":[]})");

  // A null language is accepted. The cues are neither sorted nor free of overlap, 500 to 900
  // before 0 to 700, and yet the document reads, unlike the cues of a transcript.
  writeFile(path("unsorted.json"),
            R"({"schemaVersion":1,"language":null,"cues":[{"startMs":500,"endMs":900,"text":"b"},)"
            R"({"startMs":0,"endMs":700,"text":"a"}]})");
  const SubtitleDocument unsorted = await(SubtitleDocument::read(worker_, uri("unsorted.json")));
  ASSERT_EQ(unsorted.cues().size(), 2U);
  // The order of the file is kept.
  EXPECT_EQ(unsorted.cues()[0].text, "b");

  // Two messages split the faults. Text that is too large, not UTF-8, not JSON or not an object
  // cannot be read; an object that breaks a rule is an invalid document. Seven days are 7 * 24 *
  // 3600 * 1000 = 604,800,000 ms, so 604,800,001 is one too many.
  struct DocumentCase {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::vector<DocumentCase> cases = {
      {"extra key", R"({"schemaVersion":1,"cues":[],"x":1})", "Invalid portable subtitle document"},
      {"fourth cue key", R"({"schemaVersion":1,"cues":[{"startMs":0,"endMs":1,"text":"a","x":1}]})",
       "Invalid portable subtitle document"},
      {"fractional start", R"({"schemaVersion":1,"cues":[{"startMs":1.5,"endMs":2,"text":"a"}]})",
       "Invalid portable subtitle document"},
      {"schema 2", R"({"schemaVersion":2,"cues":[]})", "Invalid portable subtitle document"},
      {"language EN", R"({"schemaVersion":1,"language":"EN","cues":[]})", "Invalid portable subtitle document"},
      {"empty cue", R"({"schemaVersion":1,"cues":[{"startMs":5,"endMs":5,"text":"a"}]})",
       "Invalid portable subtitle document"},
      {"past seven days", R"({"schemaVersion":1,"cues":[{"startMs":0,"endMs":604800001,"text":"a"}]})",
       "Invalid portable subtitle document"},
      {"only spaces", R"({"schemaVersion":1,"cues":[{"startMs":0,"endMs":1,"text":"   "}]})",
       "Invalid portable subtitle document"},
      {"10,001 cues", R"({"schemaVersion":1,"cues":)" + cues(10'001) + "}", "Invalid portable subtitle document"},
      {"array", "[]", "Cannot read portable subtitle document"},
      {"not JSON", "{", "Cannot read portable subtitle document"},
      {"not UTF-8", "{\"schemaVersion\":1,\"cues\":[],\"\xff\":1}", "Cannot read portable subtitle document"},
      {"16,777,217 bytes", std::string(16'777'217, ' '), "Cannot read portable subtitle document"},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("doc.json"), c.text);
    EXPECT_EQ(refusal(SubtitleDocument::read(worker_, uri("doc.json"))), c.message);
  }
  // A missing file gets the same message as an unreadable one.
  EXPECT_EQ(refusal(SubtitleDocument::read(worker_, uri("missing.json"))), "Cannot read portable subtitle document");
  // A bare file name is not a file URI, so it is refused as an argument.
  EXPECT_THROW(await(SubtitleDocument::read(worker_, "doc.json")), WireArgumentError);

  // Built in memory, the same limits are argument errors.
  for (const SubtitleCue& cue :
       {SubtitleCue{5, 5, "a"}, SubtitleCue{0, 604'800'001, "a"}, SubtitleCue{0, 1, "  "}, SubtitleCue{-1, 1, "a"}}) {
    // In turn: a cue without length, an end past seven days, a blank text and a negative start.
    EXPECT_THROW(SubtitleDocument({cue}), WireArgumentError) << cue.startMs << "-" << cue.endMs;
  }
  // The cues are identical and valid one by one, so their number is what is refused.
  EXPECT_THROW(SubtitleDocument(std::vector<SubtitleCue>(10'001, SubtitleCue{0, 1, "a"})), WireArgumentError);
  EXPECT_THROW(SubtitleDocument({}, "EN"), WireArgumentError);
}

}  // namespace
}  // namespace velmor::native_bridge
