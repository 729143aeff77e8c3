// The whole command set: every operation has its class in its family, the classes that name no
// edited clip carry no diagnostic keys beyond "expectedVersion", and absent arguments take the
// tool defaults. The session's start-up failure names its cause.
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_editor/commands/application_commands.hpp>
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/command_types.hpp>
#include <velmor_editor/commands/media_edit_commands.hpp>
#include <velmor_editor/commands/property_edits.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/session_startup.hpp>

namespace velmor::editor::command_set_test {
namespace {

// A command that is neither an edit nor an application command counts as other, for example a
// query or the start of a background task.
enum class Family : std::uint8_t { edit, application, other };

// A dynamic_cast on a pointer yields null for a class that does not match instead of throwing, so
// the casts can be tried in turn. Edit is tried first and would win for a class derived from both.
Family familyOf(const EditorCommand& command) {
  if (dynamic_cast<const EditCommand*>(&command) != nullptr) return Family::edit;
  if (dynamic_cast<const ApplicationCommand*>(&command) != nullptr) return Family::application;
  return Family::other;
}

// Every command class with the operation it must carry; the ones that take a version get "v".
std::vector<std::pair<std::unique_ptr<EditorCommand>, EditorOperation>> everyCommand() {
  using O = EditorOperation;
  const CommandTime at(1, 2);
  const std::string v = "v";
  // The pairs own their commands through unique_ptr, so the list can be moved but not copied, and
  // each call builds a new one.
  std::vector<std::pair<std::unique_ptr<EditorCommand>, EditorOperation>> all;
  // The entries are added one by one because an initializer list would have to copy them, which
  // unique_ptr forbids. The parameter type also converts the pointer to the concrete class into
  // one to the base.
  const auto add = [&](std::unique_ptr<EditorCommand> command, O operation) {
    all.emplace_back(std::move(command), operation);
  };
  // Edit commands.
  add(std::make_unique<InsertClip>("new", "m", 0, at, at, v), O::insert);
  // Leaving out the version here and in the entries like it also shows that the argument is
  // optional for these classes.
  add(std::make_unique<DeleteClip>("a"), O::delete_);
  add(std::make_unique<MoveClip>("a", 1), O::move);
  add(std::make_unique<TrimClip>("a", at), O::trim);
  add(std::make_unique<UndoEdit>(), O::undo);
  add(std::make_unique<RedoEdit>(), O::redo);
  add(std::make_unique<SetClipTransform>("a", at, SetClipTransformFields{.x = 1}), O::setTransform);
  add(std::make_unique<SetClipAudio>("a", 1, std::nullopt), O::setAudio);
  add(std::make_unique<SetClipSpeed>("a", 2), O::setSpeed);
  add(std::make_unique<SplitClip>("a", at), O::split);
  add(std::make_unique<PlaceClip>("a", at, ClipPlacement::above), O::place);
  add(std::make_unique<SetProjectCanvas>(1920, 1080), O::setCanvas);
  add(std::make_unique<SetMediaColor>("m", 0, std::nullopt), O::setColor);
  add(std::make_unique<ImportMedia>("/x.mp4", v), O::importMedia);
  add(std::make_unique<ApplySubtitleTranslation>("t", "a", "/x.srt", 0, 0, v), O::applySubtitleTranslation);
  add(std::make_unique<ApplyTranscription>("t", "a", v), O::applyTranscription);
  add(std::make_unique<ApplyVocalSeparation>("t", "a", std::vector{VocalStem::vocals}, false, v),
      O::applyVocalSeparation);
  add(std::make_unique<CreateCaptionTrack>("English", "en", v), O::createCaptionTrack);
  add(std::make_unique<AddCaptionTranslations>("r", std::vector{CaptionTranslationInput{"c", "Hallo"}}, v),
      O::addCaptionTranslations);
  add(std::make_unique<AddCaptions>("r", std::vector{CaptionCueInput{.text = "Hi", .start = at, .duration = at}}, v),
      O::addCaptions);
  add(std::make_unique<SetCaption>("c", SetCaptionFields{.text = "Hi"}), O::setCaption);
  add(std::make_unique<SplitCaption>("c", at), O::splitCaption);
  add(std::make_unique<MergeCaptions>(std::vector<std::string>{"c", "d"}), O::mergeCaptions);
  add(std::make_unique<ImportCaptions>("/x.srt", EditorCaptionFileFormat::srt, v), O::importCaptions);
  add(std::make_unique<RenameMedia>("m", "Intro", v), O::renameMedia);
  add(std::make_unique<RemoveMedia>("m", v), O::removeMedia);
  add(std::make_unique<DeleteClips>(std::vector<std::string>{"a"}), O::deleteMany);
  add(std::make_unique<SplitClips>(std::vector<std::string>{"a"}, at), O::splitMany);
  add(std::make_unique<AlignClip>("a", at, CanvasAlignment::left), O::alignClip);
  add(std::make_unique<EditMask>("a", at, MaskAction::add), O::editMask);
  add(std::make_unique<EditKeyframe>("a", "opacity", at, KeyframeAction::set), O::editKeyframe);
  add(std::make_unique<EditKeyframes>("a", std::vector{EditKeyframe("a", "opacity", at, KeyframeAction::clear)}),
      O::editKeyframes);
  // Other editor commands.
  add(std::make_unique<QueryCapabilities>(), O::capabilities);
  // One empty object is enough: the constructor refuses an empty list but does not look inside the
  // expectations.
  add(std::make_unique<VerifyEditorOutcomes>(std::vector<Json>{Json::object()}), O::verifyOutcomes);
  add(std::make_unique<StartBackgroundRemoval>("a", "m", "Cutout", v), O::startBackgroundRemoval);
  add(std::make_unique<QueryBackgroundRemoval>(), O::queryBackgroundRemoval);
  add(std::make_unique<CancelBackgroundRemoval>("t"), O::cancelBackgroundRemoval);
  add(std::make_unique<QueryTimeline>(), O::queryTimeline);
  add(std::make_unique<AnalyzeAudio>("a"), O::analyzeAudio);
  add(std::make_unique<PlanBeatCuts>("music", std::vector<std::string>{"a"}), O::planBeatCuts);
  add(std::make_unique<QueryMedia>(), O::queryMedia);
  add(std::make_unique<ExportProject>("/out.mp4", v), O::export_);
  add(std::make_unique<StartTranscription>("m"), O::startTranscription);
  add(std::make_unique<QueryTranscription>("t"), O::queryTranscription);
  add(std::make_unique<CancelTranscription>("t"), O::cancelTranscription);
  add(std::make_unique<StartSubtitleTranslation>("/x.srt", "en", "de"), O::startSubtitleTranslation);
  add(std::make_unique<QuerySubtitleTranslation>(), O::querySubtitleTranslation);
  add(std::make_unique<CancelSubtitleTranslation>("t"), O::cancelSubtitleTranslation);
  add(std::make_unique<StartVocalSeparation>("m"), O::startVocalSeparation);
  add(std::make_unique<QueryVocalSeparation>(), O::queryVocalSeparation);
  add(std::make_unique<CancelVocalSeparation>("t"), O::cancelVocalSeparation);
  add(std::make_unique<ListCaptions>(), O::listCaptions);
  add(std::make_unique<QueryCaption>("c"), O::queryCaption);
  add(std::make_unique<ExportCaptions>("/x.srt", EditorCaptionFileFormat::itt, ExportCaptionsOptions{}, v),
      O::exportCaptions);
  add(std::make_unique<QuerySelection>(), O::querySelection);
  add(std::make_unique<SetSelection>(std::vector<std::string>{"a"}, v), O::setSelection);
  add(std::make_unique<QueryPreview>(), O::queryPreview);
  // ControlPreview covers four operations, so it is added once for each action. The time is empty
  // even for seek, which the constructor accepts.
  for (const PreviewAction action :
       {PreviewAction::play, PreviewAction::pause, PreviewAction::seek, PreviewAction::retry}) {
    add(std::make_unique<ControlPreview>(action, std::nullopt), operationOf(action));
  }
  add(std::make_unique<SaveProject>(), O::saveTimeline);
  // Application commands.
  add(std::make_unique<QueryProjects>(), O::queryProjects);
  add(std::make_unique<CreateProject>("Demo"), O::createProject);
  add(std::make_unique<OpenProject>("/p.velmor"), O::openProject);
  add(std::make_unique<ListTimelines>("p"), O::listTimelines);
  add(std::make_unique<CreateTimeline>("p", "Main"), O::createTimeline);
  add(std::make_unique<OpenTimeline>("p", "t"), O::openTimeline);
  add(std::make_unique<SelectSequence>("p", "t", "s"), O::selectSequence);
  // SourcePreviewCommand covers six operations in the same way. Both loops take the expected
  // operation from operationOf; if that mapped two actions to one operation, the test below would
  // report the operation as seen twice.
  for (const SourcePreviewAction action :
       {SourcePreviewAction::query, SourcePreviewAction::open, SourcePreviewAction::close, SourcePreviewAction::play,
        SourcePreviewAction::pause, SourcePreviewAction::seek}) {
    add(std::make_unique<SourcePreviewCommand>("p", "t", action), operationOf(action));
  }
  return all;
}

TEST(CommandSetTest, EveryOperationHasOneClassInItsFamily) {
  // These are 13 operations: seven on projects, timelines and sequences, and six for the source
  // preview. A new application command has to be added here as well as to everyCommand.
  const std::set<EditorOperation> application{
      EditorOperation::queryProjects,  EditorOperation::createProject,  EditorOperation::openProject,
      EditorOperation::listTimelines,  EditorOperation::createTimeline, EditorOperation::openTimeline,
      EditorOperation::selectSequence, EditorOperation::querySource,    EditorOperation::openSource,
      EditorOperation::closeSource,    EditorOperation::playSource,     EditorOperation::pauseSource,
      EditorOperation::seekSource};
  // Collects the operations met so far. insert reports false for one already present, which
  // exposes two entries with the same operation.
  std::set<EditorOperation> seen;
  int edits = 0;
  for (const auto& [command, operation] : everyCommand()) {
    EXPECT_EQ(command->operation(), operation) << toString(operation);
    EXPECT_TRUE(seen.insert(command->operation()).second) << "twice: " << toString(operation);
    const Family family = familyOf(*command);
    if (family == Family::edit) ++edits;
    // The comparison works in both directions: an application class with an operation missing from
    // the set fails, and so does a listed operation carried by a class of another family.
    EXPECT_EQ(family == Family::application, application.contains(operation)) << toString(operation);
    if (family == Family::application) {
      EXPECT_FALSE(command->expectedVersion());
    }
  }
  // This is the number of entries under the edit commands in everyCommand, so adding or removing
  // an edit class means changing it too.
  EXPECT_EQ(edits, 32);
  // Completeness is checked from the enumeration's side: an enumerator added without an entry in
  // everyCommand fails here by name. The cast relies on the values running from 0 without gaps.
  for (std::size_t i = 0; i < enumSize<EditorOperation>(); ++i) {
    const auto operation = static_cast<EditorOperation>(i);
    EXPECT_TRUE(seen.contains(operation)) << toString(operation);
  }
}

// A dispatch on the operation casts to the class the command tables name for it: every command's
// own class must be that one.
TEST(CommandSetTest, TheCommandTablesNameEachOperationsOwnClass) {
// The command table calls the macro it is given with an operation and a class for each row. Here a
// row becomes one map entry followed by a comma, and a braced list allows the last comma to
// remain. type_index wraps the type_info, which cannot itself be copied into a map.
#define VELMOR_TEST_COMMAND_CLASS(operation, Type) {EditorOperation::operation, std::type_index(typeid(Type))},
  const std::map<EditorOperation, std::type_index> tabled{VELMOR_EDITOR_COMMAND_TABLE(VELMOR_TEST_COMMAND_CLASS)};
#undef VELMOR_TEST_COMMAND_CLASS
  // A map keeps one entry per key, so the size reveals a repeated operation as well as a missing
  // one. The test has to stop here on a mismatch, because at() below throws for a missing key.
  ASSERT_EQ(tabled.size(), enumSize<EditorOperation>());
  for (const auto& [command, operation] : everyCommand()) {
    // typeid on a reference to a polymorphic class gives the type of the object held, here the
    // concrete command. Applied to the pointer it would give the pointer's own type for every
    // entry.
    const EditorCommand& held = *command;
    EXPECT_EQ(tabled.at(operation), std::type_index(typeid(held))) << toString(operation);
  }
  // The command is held through the base pointer on purpose: leading() can be reached only if
  // commandAs returns the TrimClip that the table names for trim.
  const std::unique_ptr<EditorCommand> trim = std::make_unique<TrimClip>("a", CommandTime(1, 2), true);
  EXPECT_TRUE(commandAs<EditorOperation::trim>(*trim).leading());
}

TEST(CommandSetTest, CommandsOutsideTheKeyTableCarryOnlyTheirVersion) {
  // Each of these names a clip, a medium or a task, but none is an edit of an existing clip.
  const std::string v = "v:3";
  const CommandTime at(1, 2);
  // The function takes any EditorCommand, not just edits: the background removal, the caption
  // export and the selection belong to another family. AddCaptions gets an empty cue list, which
  // its constructor accepts.
  const std::unique_ptr<EditorCommand> commands[] = {
      std::make_unique<InsertClip>("new", "m", 0, at, at, v),
      std::make_unique<ApplyTranscription>("t", "a", v),
      std::make_unique<ApplySubtitleTranslation>("t", "a", "/x.srt", 0, 0, v),
      std::make_unique<ApplyVocalSeparation>("t", "a", std::vector{VocalStem::instrumental}, true, v),
      std::make_unique<StartBackgroundRemoval>("a", "m", "Cutout", v),
      std::make_unique<AddCaptions>("r", std::vector<CaptionCueInput>{}, v),
      std::make_unique<ExportCaptions>("/x.srt", EditorCaptionFileFormat::srt, ExportCaptionsOptions{}, v),
      std::make_unique<SetSelection>(std::vector<std::string>{"a"}, v),
  };
  for (const auto& command : commands) {
    // Comparing the whole dump makes an extra key fail too, for instance a "clipIds" added for one
    // of the commands that were given clip "a".
    EXPECT_EQ(editCommandDiagnosticContext(*command).dump(), R"({"expectedVersion":"v:3"})")
        << toString(command->operation());
  }
  // Without a version even "expectedVersion" is absent, and neither the music nor the clip given
  // to the command appears.
  EXPECT_EQ(diagnosticContextFor(PlanBeatCuts("music", {"a"})).dump(), R"({"entryPoint":"command"})");
}

TEST(CommandSetTest, AbsentArgumentsTakeTheToolDefaults) {
  // With just the clip given, the analysis covers 60 seconds from the start and the result limit
  // is 100.
  const AnalyzeAudio analyze("a");
  EXPECT_EQ(analyze.startSeconds(), 0);
  EXPECT_EQ(analyze.durationSeconds(), 60);
  EXPECT_EQ(analyze.offset(), 0);
  EXPECT_EQ(analyze.limit(), 100);

  // Several of these defaults are off or neutral: every beat counts, from phase 0, with no
  // restriction to accents and no demand for cuts.
  const PlanBeatCuts beats("music", {"a", "b"});
  EXPECT_EQ(beats.durationSeconds(), 60);
  EXPECT_EQ(beats.every(), 1);
  EXPECT_EQ(beats.phase(), 0);
  EXPECT_FALSE(beats.accentOnly());
  EXPECT_FALSE(beats.requireCuts());
  EXPECT_EQ(beats.mode(), "split");

  // An empty clipId is a valid state here: the transcription is then asked for by its medium
  // alone.
  const StartTranscription transcription("m");
  EXPECT_EQ(transcription.language(), "auto");
  EXPECT_FALSE(transcription.clipId());
  EXPECT_EQ(transcription.audioStream(), 0);
  EXPECT_EQ(transcription.threads(), 6);
  // The three task commands that take a thread count share the default of 6, and each is checked
  // separately because a default belongs to its own constructor.
  EXPECT_EQ(StartSubtitleTranslation("/x.srt", "en", "de").threads(), 6);
  EXPECT_EQ(StartVocalSeparation("m").threads(), 6);

  // "und" is the standard language tag for an undetermined language, so an export without a
  // language still carries a valid tag.
  const ExportCaptions captions("/x.srt", EditorCaptionFileFormat::cea608);
  EXPECT_EQ(captions.languageTag(), "und");
  EXPECT_FALSE(captions.frameDuration());
  EXPECT_FALSE(captions.dropFrame());
  EXPECT_FALSE(captions.allowChanges());

  // The limit is 20 here and 100 for the audio analysis above, so the two defaults must not be
  // merged into one constant.
  const ListCaptions list;
  EXPECT_EQ(list.offset(), 0);
  EXPECT_EQ(list.limit(), 20);
  EXPECT_TRUE(QueryTimeline().includeParameters());
  // The vocal stems have to be named, but the argument before them may be empty. Inserting the
  // result into the timeline has to be asked for.
  EXPECT_FALSE(ApplyVocalSeparation("t", std::nullopt, {VocalStem::vocals}).insertIntoTimeline());
  // Built without the two trailing numbers and the version that everyCommand passes; both numbers
  // fall back to 0.
  const ApplySubtitleTranslation apply("t", "a", "/x.srt");
  EXPECT_EQ(apply.audioStream(), 0);
  EXPECT_EQ(apply.sourceStartMs(), 0);
}

TEST(EditorSessionStartupTest, NamesAndKeepsItsCause) {
  // make_exception_ptr wraps the error without a throw in the test. The pointer hides the type of
  // its content, so the exception under test has to rethrow it to read the message.
  const std::exception_ptr cause = std::make_exception_ptr(std::runtime_error("Runtime is unavailable"));
  const EditorSessionStartupException failure(cause);
  // The text is a fixed prefix followed by the cause's own message.
  EXPECT_STREQ(failure.what(), "Editor session startup failed: Runtime is unavailable");
  // Two exception_ptr values are equal when they refer to the same exception object, so this shows
  // that the original cause was kept and not replaced by a new error with the same text.
  EXPECT_EQ(failure.error(), cause);
}

}  // namespace
}  // namespace velmor::editor::command_set_test
