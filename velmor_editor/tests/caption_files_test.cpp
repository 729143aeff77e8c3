// Caption files through the session's media runtime: SRT files read and written by the built
// engine behind a real messenger, and waits, failures and the request members of the other
// formats through a scripted "velmor_runtime" handler; sessions over real project folders.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <support/scripted_runtime_plugin.hpp>

#include "support/caption_fixture.hpp"
#include "support/engine_runtime_plugin.hpp"
#include "support/media_fixture.hpp"
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::editor::caption_files_test {
namespace {

using native_bridge::testing::ScriptedAnswer;
using native_bridge::testing::ScriptedRuntimePlugin;
using project::Json;
using testing::CaptionReads;
using testing::failureOf;
using testing::FixtureTrack;
using testing::kCaptionSequence;
using testing::ticks;
using timeline::RationalTime;

// The library is loaded on first use and then shared by the tests of this process, so the returned
// reference stays valid across fixtures.
const execution::test::EngineFunctions& engineLibrary() {
  static const execution::test::EngineFunctions engine = execution::test::loadEngineLibrary(VELMOR_FFI_LIBRARY_PATH);
  return engine;
}

// A session whose services hold a runtime over a real messenger, served by the built engine or
// by a script.
class CaptionFilesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the session receives the address of runtime before
  // runtime itself exists. Nothing may call through that pointer until the fixture is fully
  // constructed.
  explicit CaptionFilesTest(const project::TimelineDocument& document = testing::captionDocument(std::nullopt))
      : m(document, {}, EditorSessionServices{.runtime = &runtime}) {}
  // The order matters. The plugins go first because they are attached to the messenger's platform
  // end, then the messenger shuts down, and last the executor runs what is still queued while the
  // members those jobs may refer to are alive.
  ~CaptionFilesTest() override {
    scripted.reset();
    engine.reset();
    messenger->shutdown();
    f.executor.runUntilIdle();
  }

  // A test calls either this or useScript() before its first request, since both answer on the
  // same platform end. They are optional members so that the destructor can drop them before the
  // messenger.
  void useEngine() { engine.emplace(messenger->platformEnd(), f.executor, engineLibrary()); }
  void useScript() { scripted.emplace(messenger->platformEnd(), f.executor); }

  EditorCaptionEditing captions() { return EditorCaptionEditing(*f.session); }
  CaptionReads reads() { return CaptionReads(*f.session); }
  // Starts the import and drives the executor until the task ends, so the test reads like
  // synchronous code. A failed import throws from here.
  Json import(const std::string& path, EditorCaptionFileFormat format = EditorCaptionFileFormat::srt) {
    return f.run(captions().importCaptions(kCaptionSequence, std::make_shared<ImportCaptions>(path, format)));
  }
  Json exportTo(const std::string& path, EditorCaptionFileFormat format = EditorCaptionFileFormat::srt,
                ExportCaptionsOptions options = {}) {
    return f.run(captions().exportCaptions(kCaptionSequence,
                                           std::make_shared<ExportCaptions>(path, format, std::move(options))));
  }
  // Binary mode keeps the bytes exactly as given, with no change of line endings. The returned
  // path lies in the session's folder, so it can be passed to import as it is.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (f.folder / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  Json tracks() { return captions().listCaptions(kCaptionSequence, ListCaptions()).at("tracks"); }

  testing::MediaSessionFixture m;
  // An alias into the media fixture, which owns the session. It has to stay below m, because it
  // binds to a member of it.
  testing::SessionFixture& f = m.f;
  // Jobs of the messenger are posted to the fixture's executor, so replies arrive only when a test
  // runs it. That is what makes waits and held answers repeatable.
  ui_engine::EngineMessenger* messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { f.executor.post(std::move(job)); });
  native_bridge::VelmorRuntime runtime{messenger->appEnd()};
  std::optional<ScriptedRuntimePlugin> scripted;
  std::optional<testing::EngineRuntimePlugin> engine;
};

constexpr const char* kSrt =
    "1\n00:00:01,500 --> 00:00:02,000\nHello\n\n"
    "2\n00:00:03,000 --> 00:00:04,250\nTwo\nlines\n\n";

TEST_F(CaptionFilesTest, AnSrtFileWithoutLanguageGoesToTheUndTrackAndTheNextImportAppends) {
  useEngine();
  const std::string path = write("in.srt", kSrt);
  const EditorSessionCommandResult result = f.run(
      EditorSessionCommands(*f.session)
          .executeCommand(kCaptionSequence, std::make_shared<ImportCaptions>(path, EditorCaptionFileFormat::srt)));
  EXPECT_EQ(result.edit, EditorSessionEdit::committed);
  const Json& answer = *result.data;
  EXPECT_EQ(answer.at("cueCount"), 2);
  const std::string first = answer.at("captionIds").at(0).get<std::string>();
  EXPECT_EQ(reads().start(first), 2'116'800'000);
  EXPECT_EQ(reads().duration(first), ticks(1, 2));
  EXPECT_EQ(reads().text(answer.at("captionIds").at(1).get<std::string>()), "Two\nlines");
  const std::string roleId = answer.at("roleId").get<std::string>();
  EXPECT_EQ(project::writeJson(tracks()),
            R"([{"roleId":")" + roleId + R"x(","name":"Captions (und)","language":"und","cueCount":2}])x");

  // The second import finds the existing "und" track by its language and adds to it: still one
  // track, now with 2 + 2 = 4 cues. Duplicates are not merged.
  const Json again = import(path);
  EXPECT_EQ(again.at("roleId"), roleId);
  EXPECT_EQ(tracks().size(), 1U);
  EXPECT_EQ(tracks().at(0).at("cueCount"), 4);
  EXPECT_EQ(engine->requests, 2);
}

class ExportTest : public CaptionFilesTest {
 protected:
  // Stored out of start order.
  ExportTest()
      : CaptionFilesTest(
            testing::captionDocument(FixtureTrack{.start = RationalTime(1, 1),
                                                  .cues = {{"B", RationalTime(2, 1), RationalTime(3, 2), "Second"},
                                                           {"A", RationalTime(1, 2), RationalTime(1, 1), "First"}}})) {}
};

// The track starts at 1, so A with offset 1/2 goes out at 1.5 and B with offset 2 at 3. Although B
// is stored first, A must be cue 1 in the file. Times in the file are those of the sequence, not
// offsets in the track.
TEST_F(ExportTest, CuesGoOutInStartOrderAndReadBackTheSame) {
  useEngine();
  const std::string path = (f.folder / "out.srt").string();
  const Json answer = exportTo(path);
  EXPECT_EQ(project::writeJson(answer),
            R"({"destination":")" + path + R"(","format":"srt","cueCount":2,"changes":[]})");
  std::stringstream written;
  written << std::ifstream(path).rdbuf();
  EXPECT_EQ(written.str(), "1\n00:00:01,500 --> 00:00:02,500\nFirst\n\n2\n00:00:03,000 --> 00:00:04,500\nSecond\n\n");
  EXPECT_EQ(f.session->revision(), 0) << "an export edits nothing";

  // The file carries no language, so its cues land in a new track beside the original, and both
  // can be compared in the same session.
  const Json imported = import(path);
  const std::vector<std::string> ids = reads().cueIds(imported.at("roleId").get<std::string>());
  ASSERT_EQ(ids.size(), 2U);
  for (const auto& [id, original] : {std::pair{ids[0], std::string("A")}, {ids[1], std::string("B")}}) {
    EXPECT_EQ(reads().text(id), reads().text(original));
    // SRT times have millisecond steps, so ticks are divided by those of one millisecond, 1411200,
    // before comparing. Equality holds for whole milliseconds, not for each tick.
    EXPECT_EQ(reads().start(id) / ticks(1, 1000), reads().start(original) / ticks(1, 1000));
    EXPECT_EQ(reads().duration(id) / ticks(1, 1000), reads().duration(original) / ticks(1, 1000));
  }
}

TEST_F(ExportTest, TheRequestCarriesTheFormatsFrameDurationAndTheAnswerTheCommandsFormat) {
  useScript();
  const Json cue{{"start", {{"numerator", "3"}, {"denominator", 2}}},
                 {"duration", {{"numerator", "1"}, {"denominator", 1}}},
                 {"text", "First"}};
  scripted->script("writeCaptionFile",
                   {ScriptedAnswer::value(Json{{"destination", "file:///tmp/x%20y.itt"},
                                               {"cues", {cue}},
                                               {"changes", {{{"captionIndex", 0}, {"properties", {"start"}}}}}})});
  // Without a given frame duration, CEA-608 takes 1001/30000 and iTT 1/25, while SRT sends none. A
  // duration given by the caller is passed on even for SRT, as the last case shows with 1/30.
  const struct {
    EditorCaptionFileFormat format;
    std::optional<CommandTime> frameDuration;
    Json expected;
  } cases[] = {
      {EditorCaptionFileFormat::cea608, std::nullopt, Json{{"numerator", "1001"}, {"denominator", 30000}}},
      {EditorCaptionFileFormat::itt, std::nullopt, Json{{"numerator", "1"}, {"denominator", 25}}},
      {EditorCaptionFileFormat::srt, std::nullopt, Json()},
      {EditorCaptionFileFormat::srt, CommandTime(1, 30), Json{{"numerator", "1"}, {"denominator", 30}}},
  };
  for (const auto& c : cases) {
    const Json answer =
        exportTo("/tmp/x y.itt", c.format, {.languageTag = "en", .frameDuration = c.frameDuration, .dropFrame = true});
    const Json& request = scripted->calls().back().request;
    // The null default makes a missing member equal to the empty expected value, so the SRT case
    // passes only when no frame duration was sent.
    EXPECT_EQ(request.value("frameDuration", Json()), c.expected) << name(c.format);
    // The scripted reply has no format member, so this value can only come from the command. The
    // path in the answer is likewise a plain one and not the escaped file URL of the request.
    EXPECT_EQ(answer.at("format"), std::string(name(c.format)));
    EXPECT_EQ(answer.at("destination"), "/tmp/x y.itt");
    EXPECT_EQ(answer.at("cueCount"), 1);
    EXPECT_EQ(project::writeJson(answer.at("changes")), R"([{"captionIndex":0,"properties":["start"]}])");
  }
  // This is the request of the last case, SRT with 1/30. The options set only the language, the
  // frame duration and the drop-frame flag, so allowChanges and rounding below show their
  // defaults.
  const Json& request = scripted->calls().back().request;
  EXPECT_EQ(request.at("destination"), "file:///tmp/x%20y.itt");
  EXPECT_EQ(request.at("format"), "srt");
  EXPECT_EQ(request.at("cues").at(0).at("text"), "First") << "in start order";
  // The track start of 1 plus A's offset of 1/2, reduced to 3/2.
  EXPECT_EQ(request.at("cues").at(0).at("start"), (Json{{"numerator", "3"}, {"denominator", 2}}));
  EXPECT_EQ(request.at("languageTag"), "en");
  EXPECT_EQ(request.at("dropFrame"), true);
  EXPECT_EQ(request.at("allowChanges"), false);
  EXPECT_EQ(request.at("mediaDuration"), (Json{{"numerator", "60"}, {"denominator", 1}}));
  EXPECT_EQ(request.at("rounding"), "outward");

  // The runtime's own code and message are replaced by a fixed failure of the export, so callers
  // do not see "disk full" in the text.
  scripted->script("writeCaptionFile", {ScriptedAnswer::error(Json{{"code", "failed"}, {"message", "disk full"}})});
  EXPECT_EQ(failureOf([&] { (void)exportTo("/tmp/x.srt"); }),
            "captionExportFailed: The caption file could not be encoded or written");
}

// Each of these is decided from the command and the timeline alone. The final check that the
// script saw no call proves that the runtime was not asked first.
TEST_F(CaptionFilesTest, RelativePathsAndMissingTracksAreRefusedBeforeTheRuntime) {
  useScript();
  EXPECT_EQ(failureOf([&] { (void)import("in.srt"); }),
            "invalidArguments: Caption source must be an absolute file path");
  EXPECT_EQ(failureOf([&] { (void)exportTo("out/c.srt"); }),
            "invalidArguments: Caption destination must be an absolute file path");
  EXPECT_EQ(failureOf([&] { (void)exportTo("/tmp/c.srt"); }), "missingCaptionRole: No captions to export");
  (void)captions().createCaptionTrack(kCaptionSequence, CreateCaptionTrack("Empty", "en"));
  // Having a track without cues is told apart from having no track: the message is the same, but
  // the code changes from missingCaptionRole to emptyCaptions.
  EXPECT_EQ(failureOf([&] { (void)exportTo("/tmp/c.srt"); }), "emptyCaptions: No captions to export");
  EXPECT_TRUE(scripted->calls().empty());
}

// A cue in the shape the runtime replies with, lasting one second: numerators are strings and
// denominators numbers. The start is passed as text so that a test can give values close to the
// 64-bit limit.
Json fileCue(const char* start, std::int64_t denominator, std::string text) {
  return Json{{"start", {{"numerator", start}, {"denominator", denominator}}},
              {"duration", {{"numerator", "1"}, {"denominator", 1}}},
              {"text", std::move(text)}};
}

TEST_F(CaptionFilesTest, FilesWhoseCuesDoNotFitChangeNothing) {
  useScript();
  // 7919 is prime and does not divide the tick rate, so 1/7919 second is no whole tick.
  // 9000000000000000000 fits in 64 bits as seconds but overflows once multiplied into ticks. The
  // first file also has a good cue, which must not be imported alone. The malformed reply is empty
  // too, yet fails for its format name and not as an empty file.
  const struct {
    const char* name;
    ScriptedAnswer reply;
    std::string expected;
  } cases[] = {
      {"a time off the clock",
       ScriptedAnswer::value(Json{{"format", "srt"}, {"cues", {fileCue("1", 1, "ok"), fileCue("1", 7919, "odd")}}}),
       "invalidCaptionFile: Caption times do not fit the sequence clock"},
      {"a time past 64 bits",
       ScriptedAnswer::value(Json{{"format", "srt"}, {"cues", {fileCue("9000000000000000000", 1, "far")}}}),
       "invalidCaptionFile: Caption times do not fit the sequence clock"},
      {"no cues", ScriptedAnswer::value(Json{{"format", "srt"}, {"cues", Json::array()}}),
       "emptyCaptions: Caption file is empty"},
      {"a blank cue", ScriptedAnswer::value(Json{{"format", "srt"}, {"cues", {fileCue("1", 1, " ")}}}),
       "invalidCaptions: Invalid generated text"},
      {"an unreadable file", ScriptedAnswer::error(Json{{"code", "resourceMissing"}, {"message", "gone"}}),
       "captionImportFailed: The caption file could not be read or decoded"},
      {"a malformed reply", ScriptedAnswer::value(Json{{"format", "scenaristCea608"}, {"cues", Json::array()}}),
       "captionImportFailed: The caption file could not be read or decoded"},
  };
  for (const auto& c : cases) {
    scripted->script("readCaptionFile", {c.reply});
    EXPECT_EQ(failureOf([&] { (void)import("/tmp/in.srt"); }), c.expected) << c.name;
  }
  // Checked once after the whole list: a single revision left behind by one of the cases would
  // show here.
  EXPECT_EQ(f.session->revision(), 0);
  EXPECT_EQ(scripted->calls().back().request.at("source"), "file:///tmp/in.srt");
}

TEST_F(CaptionFilesTest, AnEditDuringTheReadFailsTheImport) {
  useScript();
  scripted->script("readCaptionFile", {ScriptedAnswer::hold()});
  // The task is kept and not run to its end, so the timeline can be edited while the read is still
  // waiting for its answer.
  async::Task<Json> pending = captions().importCaptions(
      kCaptionSequence, std::make_shared<ImportCaptions>("/tmp/in.srt", EditorCaptionFileFormat::itt));
  f.executor.runUntilIdle();
  // Makes sure the request has really reached the script. Without it the edit below could come
  // before the read, and the test would prove nothing.
  ASSERT_EQ(scripted->held("readCaptionFile"), 1U);
  EXPECT_EQ(scripted->calls().back().request.at("format"), "iTunesTimedText");
  // An edit that has nothing to do with captions is enough to fail the import. The revision is
  // taken after it, so the later check covers only what the import itself might have changed.
  f.setOpacity("a", 0.5);
  const std::int64_t revision = f.session->revision();
  // The late reply is a valid file, so the failure can come only from the changed timeline.
  scripted->release("readCaptionFile",
                    ScriptedAnswer::value(Json{{"format", "srt"}, {"cues", {fileCue("1", 1, "late")}}}));
  EXPECT_EQ(failureOf([&] { (void)f.run(std::move(pending)); }),
            "staleVersion: Timeline changed during caption import");
  EXPECT_EQ(f.session->revision(), revision);
  EXPECT_TRUE(tracks().empty());
}

TEST_F(CaptionFilesTest, TheFilesLanguageChoosesTheTrackAndOneUndoRemovesANewTrackWhole) {
  useScript();
  // The cues arrive as "b" at 2 and "a" at 1, so the test can tell sorting by start from keeping
  // the order of the file. The language in the reply, "de", names the track.
  scripted->script(
      "readCaptionFile",
      {ScriptedAnswer::value(
          Json{{"format", "srt"}, {"cues", {fileCue("2", 1, "b"), fileCue("1", 1, "a")}}, {"languageTag", "de"}})});
  const Json first = import("/tmp/de.srt", EditorCaptionFileFormat::cea608);
  EXPECT_EQ(scripted->calls().back().request.at("format"), "scenaristCEA608");
  EXPECT_EQ(tracks().at(0).at("name"), "Captions (de)");
  const std::vector<std::string> ids = reads().cueIds(first.at("roleId").get<std::string>());
  EXPECT_EQ(ids, first.at("captionIds").get<std::vector<std::string>>()) << "cues sorted by start";
  EXPECT_EQ(reads().text(ids.at(0)), "a");
  const auto components = f.session->layout(kCaptionSequence).currentComponents();
  const auto role = timeline::layout::LayoutBodyId::element(reads().handle(first.at("roleId").get<std::string>()));
  EXPECT_TRUE(components->isExpanded(role)) << "a new track opens into its cues at once";
  EXPECT_EQ(components->componentBodies(role).size(), 2U);
  // Same language, so the same track is used again. This makes a second undo step next to the one
  // that created the track.
  const Json second = import("/tmp/de.srt");
  EXPECT_EQ(second.at("roleId"), first.at("roleId"));
  EXPECT_EQ(tracks().size(), 1U);

  // The first undo takes back the second import, the next one the first import together with the
  // track it created.
  f.session->undo(kCaptionSequence);
  f.session->undo(kCaptionSequence);
  EXPECT_TRUE(tracks().empty());
  EXPECT_FALSE(reads().exists(first.at("roleId").get<std::string>()));
  EXPECT_FALSE(reads().exists(ids.at(0)));
  // Looks below the caption listing: the track's connection above the primary storyline and its
  // own storyline must be gone as well, which leaves just the primary one. A leftover would stay
  // in the project without showing up as a track.
  const timeline::TimelineQuery& q = reads().query();
  EXPECT_TRUE(
      q.connectionsInSemanticOrder(q.version().roots().primaryStoryline, timeline::ConnectionSide::above).empty());
  EXPECT_EQ(q.storylineHandles().size(), 1U);
}

// The session is made without any runtime service. The paths are absolute, so the refusal comes
// from the absent service and not from the path check.
TEST(CaptionFilesWithoutRuntimeTest, AreNotAvailable) {
  testing::SessionFixture f(testing::captionDocument(FixtureTrack{}));
  EditorCaptionEditing captions(*f.session);
  EXPECT_EQ(failureOf([&] {
              (void)f.run(captions.importCaptions(
                  kCaptionSequence, std::make_shared<ImportCaptions>("/tmp/in.srt", EditorCaptionFileFormat::srt)));
            }),
            "unsupported: Operation is not available");
  EXPECT_EQ(failureOf([&] {
              (void)f.run(captions.exportCaptions(
                  kCaptionSequence, std::make_shared<ExportCaptions>("/tmp/out.srt", EditorCaptionFileFormat::srt)));
            }),
            "unsupported: Operation is not available");
}

}  // namespace
}  // namespace velmor::editor::caption_files_test
