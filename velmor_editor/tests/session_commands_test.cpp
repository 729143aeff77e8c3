// Command execution through a real session over a project folder (SQLite database, save session,
// job queue) in virtual time: admission, the supported operations, the dispatch rows with their
// messages and data, the edit step's outcomes and the timeline read-out.
#include <velmor_editor/session/session_commands.hpp>

#include <gtest/gtest.h>

#include "support/command_services.hpp"
#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>

namespace velmor::editor::session_commands_test {
namespace {

using project::Json;
using testing::Gate;
using testing::kTicksPerSecond;
using timeline::RationalTime;
using timeline::SequenceId;

// The document's sequence carries this id, and execute and outcome use it by default. The preview
// read-outs below spell out "sequence-1" by hand, so a change here must be repeated there.
const SequenceId kSequence("sequence-1");
using Command = std::shared_ptr<const EditorCommand>;

// Primary "a" (video of asset-1) then "b" (a title), 2 s each; "c" connected above "a" at 0.5 s
// with an animated opacity.
project::TimelineDocument commandDocument() {
  using namespace timeline;
  // Each clip uses the first 2 s of a 10 s media range. A split at 1 s therefore cuts "a" in half,
  // and cuts in "b" use times between 2 s and 4 s. Curves default to none, which is why the
  // read-out of "a" expects an empty parameter list.
  const auto clip = [](const char* name, const char* payload, std::vector<ParameterCurveDto> curves = {}) {
    return ElementDto(ElementId(name), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(2, 1)),
                      RationalTime(2, 1),
                      {.parameters = std::move(curves),
                       .payloadRef = PayloadRef(payload),
                       .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1))});
  };
  // The two keys differ in kind on purpose: the bezier key carries control points and the linear
  // key has none, so the read-out test can check that "bezier" is written for the first and left
  // out for the second.
  std::vector<ParameterKeyframeDto> keys{
      ParameterKeyframeDto(RationalTime(0, 1), 0.25, ParameterInterpolation::bezier, ParameterBezier(0.1, 0, 0.9, 1)),
      ParameterKeyframeDto(RationalTime(1, 1), 1, ParameterInterpolation::linear)};
  // Two curves let the scope test ask for one and see the other left out. Their order matters,
  // because the read-out test takes opacity from index 0.
  std::vector<ParameterCurveDto> curves{
      ParameterCurveDto(TimelineParameterDefinition("canvas.opacity", 1, 0, 1), std::move(keys)),
      testing::curve("canvas.rotation", 0)};
  // The primary storyline lists "a" and "b" but not "c", which hangs on "a" through its
  // connection. With a start of 0 and an anchor time of 1/2, "c" starts at 1/2 s and ends at 2.5
  // s, so the sequence still lasts 2 + 2 = 4 s.
  TimelineDto sequence(kSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), {ElementId("a"), ElementId("b")}, TimeDomain::serial)},
                       {clip("a", "payload-a"), clip("b", "title-b"), clip("c", "payload-a", std::move(curves))},
                       {ConnectionDto(ConnectionId("l-c"), ElementId("a"), ElementId("c"), RationalTime(1, 2),
                                      RationalTime(0, 1), ConnectionSide::above)});
  // "a" and "c" share the first payload and thus refer to the same asset. The title payload names
  // no asset, so "b" reads out with empty mediaIds, and its text "Hello" comes back as the clip's
  // name.
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("payload-a", "video", Json{{"videoTrackIndex", 0}}, {"asset-1"}),
      project::PayloadDocument("title-b", "title",
                               Json{{"text", "Hello"}, {"fontSize", 48.0}, {"color", "#FFFFFF"}, {"positionY", 0.0}})};
  // The sizes are written as doubles because the read-out is compared as text, where 1280.0 and
  // 1280 differ.
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kSequence,
                                   {.payloads = std::move(payloads),
                                    .settings = Json{{"renderSize", {{"width", 1280.0}, {"height", 720.0}}},
                                                     {"mediaColorInterpretations", {{"asset-1", {{"0", "sRGB"}}}}}}});
}

// GoogleTest builds a new fixture for each test, so edits, recorded events and workflow settings
// do not leak from one test to the next. Within a test they do add up, and several tests rely on
// that.
class SessionCommandsTest : public ::testing::Test {
 protected:
  // Runs one command to its end on the session's virtual-time fixture. A refusal leaves here as an
  // exception, so tests that expect one go through outcome instead. An empty isCancelled means the
  // caller never gives up.
  EditorSessionCommandResult execute(Command command, std::function<bool()> isCancelled = {},
                                     const SequenceId& sequence = kSequence) {
    return fx.run(EditorSessionCommands(*fx.session).executeCommand(sequence, std::move(command), isCancelled));
  }
  // "<code>: <message>" of a refusal, else "ok: <message>".
  std::string outcome(Command command, std::function<bool()> isCancelled = {}, const SequenceId& sequence = kSequence) {
    // Just CommandRejected is turned into text. Another exception type escapes and fails the test,
    // so a refusal that loses its code cannot pass as an expected one.
    try {
      return "ok: " + execute(std::move(command), std::move(isCancelled), sequence).message;
    } catch (const CommandRejected& e) {
      return e.code() + ": " + e.what();
    }
  }
  // Counts the diagnostic events that carry an error. The total covers the whole test so far, so
  // callers compare a count taken before a command with one taken after it.
  [[nodiscard]] std::size_t failures() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(fx.events, [](const DiagnosticEvent& e) { return e.error != nullptr; }));
  }

  // Must stay declared before fx: members are initialised in declaration order, and fx is a
  // reference into this object.
  testing::ServicedSession s{commandDocument()};
  testing::SessionFixture& fx = s.fx;
};

// The first rows break two rules at once, so the code that comes back shows which check runs
// first. Together with the closing step the order is: closed, missing sequence, cancelled,
// unsupported, stale version.
TEST_F(SessionCommandsTest, AdmissionRefusesInItsOrder) {
  // Answers true from the first call, so cancellation wins unless an earlier check has already
  // refused the command.
  const auto cancelled = [] { return true; };
  // Taken before the refusals, to show afterwards that none of them moved the session's version,
  // and then used as the valid version for a save.
  const std::string current = fx.session->version();
  struct Case {
    const char* name;
    Command command;
    std::function<bool()> isCancelled;
    SequenceId sequence;
    std::string expected;
  };
  // The trailing "x" in the rows is an expected version that does not match the session's. The
  // background removal row has it too, yet answers "unsupported", which places that check ahead of
  // the version check. The stale rows cover save, preview, caption export, export and edit, since
  // a check missing from one kind would not show in the others.
  const std::vector<Case> cases{
      {"an unknown sequence before cancellation", std::make_shared<StartTranscription>("m"), cancelled,
       SequenceId("elsewhere"), "missingSequence: Sequence does not exist"},
      {"cancellation before an unsupported operation", std::make_shared<StartTranscription>("m"), cancelled, kSequence,
       "cancelled: Cancelled before execution"},
      {"an unsupported operation before a stale version",
       std::make_shared<StartBackgroundRemoval>("a", "m", "n", "x"),
       {},
       kSequence,
       "unsupported: Operation is not available"},
      {"an operation no class of the session carries",
       std::make_shared<QuerySelection>(),
       {},
       kSequence,
       "unsupported: Operation is not available"},
      {"a stale save",
       std::make_shared<SaveProject>("x"),
       {},
       kSequence,
       "staleVersion: Read the current state before editing"},
      {"a stale preview control",
       std::make_shared<ControlPreview>(PreviewAction::play, std::nullopt, "x"),
       {},
       kSequence,
       "staleVersion: Read the current state before editing"},
      {"a stale caption export",
       std::make_shared<ExportCaptions>("/tmp/c.srt", EditorCaptionFileFormat::srt, ExportCaptionsOptions{}, "x"),
       {},
       kSequence,
       "staleVersion: Read the current state before editing"},
      {"a stale export",
       std::make_shared<ExportProject>("/tmp/m.mp4", "x"),
       {},
       kSequence,
       "staleVersion: Read the current state before editing"},
      {"a stale edit",
       std::make_shared<SplitClip>("a", CommandTime(1, 1), "x"),
       {},
       kSequence,
       "staleVersion: Read the current state before editing"},
  };
  for (const Case& c : cases) {
    // Taken anew for each row, because the events of earlier rows are still in the list.
    const std::size_t before = failures();
    EXPECT_EQ(outcome(c.command, c.isCancelled, c.sequence), c.expected) << c.name;
    // Exactly one more error event: a refusal that goes unreported fails here, and so does one
    // reported at two levels.
    EXPECT_EQ(failures(), before + 1) << c.name << ": reported once";
  }
  EXPECT_EQ(fx.session->version(), current);
  // A refused command must stop before it reaches a workflow, so the caption export row leaves no
  // call behind.
  EXPECT_TRUE(s.workflows.calls.empty());
  // The same kind of command as the stale save, now with the right version. It passes, so the
  // version was what held the earlier one back.
  EXPECT_EQ(outcome(std::make_shared<SaveProject>(current)), "ok: Project saved");

  (void)fx.session->close();
  // The unknown sequence and the cancellation are both still wrong here, yet the closed session is
  // reported: that check comes before the other two.
  EXPECT_EQ(outcome(std::make_shared<StartTranscription>("m"), cancelled, SequenceId("elsewhere")),
            "closed: Project session is closing or closed");
}

TEST_F(SessionCommandsTest, SupportedOperationsOfASessionWithoutTaskBackends) {
  using enum EditorOperation;
  // The starting commands of the task kinds are not in the list, while querying and cancelling
  // background removal are: those two remain supported in a session that refuses to start a
  // removal.
  const std::vector<EditorOperation> expected{queryBackgroundRemoval,
                                              verifyOutcomes,
                                              cancelBackgroundRemoval,
                                              analyzeAudio,
                                              planBeatCuts,
                                              listCaptions,
                                              createCaptionTrack,
                                              addCaptionTranslations,
                                              addCaptions,
                                              queryCaption,
                                              setCaption,
                                              splitCaption,
                                              mergeCaptions,
                                              importCaptions,
                                              exportCaptions,
                                              export_,
                                              editKeyframes,
                                              alignClip,
                                              saveTimeline,
                                              queryPreview,
                                              playPreview,
                                              pausePreview,
                                              seekPreview,
                                              retryPreview,
                                              renameMedia,
                                              removeMedia,
                                              deleteMany,
                                              splitMany,
                                              queryTimeline,
                                              delete_,
                                              move,
                                              trim,
                                              undo,
                                              redo,
                                              setTransform,
                                              setAudio,
                                              setSpeed,
                                              editMask,
                                              editKeyframe,
                                              split,
                                              place,
                                              setCanvas,
                                              setColor,
                                              queryMedia,
                                              insert,
                                              importMedia};
  // Vector equality compares length and order as well as content, so adding an operation or moving
  // one within the list requires the same change here.
  EXPECT_EQ(EditorSessionCommands(*fx.session).supportedCommandOperations(), expected);
  // Without their services the task rows are unavailable, applying included.
  for (const Command& command : std::vector<Command>{
           std::make_shared<QueryTranscription>(), std::make_shared<ApplyTranscription>("t", "a"),
           std::make_shared<QuerySubtitleTranslation>(),
           std::make_shared<ApplyVocalSeparation>("t", std::nullopt, std::vector{VocalStem::vocals})}) {
    // The command's operation name labels the failure, since the four commands expect the same
    // text.
    EXPECT_EQ(outcome(command), "unsupported: Operation is not available") << name(command->operation());
  }
}

TEST_F(SessionCommandsTest, DispatchRowsAnswerTheirMessagesAndData) {
  // Set before the table runs, because the QueryMedia row reads it back: the asset's id, name and
  // metadata return under "mediaId", "name" and "metadata".
  s.media.assets = {EditorMediaAsset{"asset-1", "Clip A", Json{{"kind", "video"}}}};
  // Used twice: accepted in the table's first row, and refused at the end of the test once the
  // workflow is told to fail on it. The expectation itself stays the same.
  const Json clipExpectation{{"kind", "clip"}, {"workspaceId", "w"}, {"expected", {{"clipId", "a"}}}};
  using E = EditorSessionEdit;
  using P = EditorSessionPreview;
  // One command with its full answer. The data is compared as dumped text, so key order and number
  // form count too.
  struct Case {
    Command command;
    std::string message;
    E edit;
    P preview;
    Json data;
  };
  const Json saved{{"saveState", "saved"}};
  const Json pending{{"saveState", "pending"}};
  // The rows share one session and their order matters. Caption rows that could change something
  // answer notCommitted because no workflow edit is set here, while reading rows answer
  // notApplicable. SetCaption sends "new" but expects the text a caption query gives. In the last
  // rows, moving "a" to index 0, where it already is, changes nothing and stays saved; the split
  // makes the state pending, the save clears it, and the undo makes it pending again.
  const std::vector<Case> cases{
      {std::make_shared<VerifyEditorOutcomes>(std::vector{clipExpectation}), "Declared structural outcomes",
       E::notApplicable, P::notRequested, Json{{"verified", 1}}},
      {std::make_shared<QueryBackgroundRemoval>(), "Background removal", E::notApplicable, P::notRequested,
       Json{{"tasks", Json::array()}}},
      {std::make_shared<ListCaptions>(), "Caption", E::notApplicable, P::notRequested, Json{{"op", "listCaptions"}}},
      {std::make_shared<ExportCaptions>("/tmp/c.srt", EditorCaptionFileFormat::srt), "Caption", E::notApplicable,
       P::notRequested, Json{{"op", "exportCaptions"}}},
      {std::make_shared<QueryCaption>("cap"), "Caption", E::notApplicable, P::notRequested,
       Json{{"captionId", "cap"}, {"text", "as it now stands"}}},
      {std::make_shared<CreateCaptionTrack>("Words", "en"), "Caption", E::notCommitted, P::notRequested,
       Json{{"op", "createCaptionTrack"}}},
      {std::make_shared<SplitCaption>("cap", CommandTime(1, 2)), "Caption", E::notCommitted, P::notRequested,
       Json{{"captionId", "cap"}}},
      {std::make_shared<MergeCaptions>(std::vector<std::string>{"x", "y"}), "Caption", E::notCommitted, P::notRequested,
       Json{{"captionIds", {"x", "y"}}}},
      {std::make_shared<SetCaption>("cap", SetCaptionFields{.text = "new"}), "Caption", E::notCommitted,
       P::notRequested, Json{{"captionId", "cap"}, {"text", "as it now stands"}}},
      {std::make_shared<PlanBeatCuts>("a", std::vector<std::string>{"b"}),
       "Beat cut plan; execute actions sequentially using each latest version, then save and verify", E::notApplicable,
       P::notRequested, Json{{"op", "planBeatCuts"}}},
      {std::make_shared<AnalyzeAudio>("a"), "Audio features; energy and accents are candidates, not semantic labels",
       E::notApplicable, P::notRequested, Json{{"op", "analyzeAudio"}}},
      {std::make_shared<QueryMedia>(), "Project media", E::notApplicable, P::notRequested,
       Json{{"media", {{{"mediaId", "asset-1"}, {"name", "Clip A"}, {"metadata", {{"kind", "video"}}}}}}}},
      {std::make_shared<SaveProject>(), "Project saved", E::notApplicable, P::notRequested, saved},
      {std::make_shared<MoveClip>("a", 0), "No change needed", E::notCommitted, P::notRequested, saved},
      {std::make_shared<SplitClip>("a", CommandTime(1, 1)), "Edit committed", E::committed, P::pending, pending},
      {std::make_shared<SaveProject>(), "Project saved", E::notApplicable, P::notRequested, saved},
      {std::make_shared<UndoEdit>(), "Edit committed", E::committed, P::pending, pending},
  };
  for (const Case& c : cases) {
    const std::string label(name(c.command->operation()));
    // Calls execute rather than outcome because these rows must succeed: a refusal would throw and
    // end the test instead of being compared as a message.
    const EditorSessionCommandResult result = execute(c.command);
    EXPECT_EQ(result.message, c.message) << label;
    EXPECT_EQ(result.edit, c.edit) << label;
    EXPECT_EQ(result.preview, c.preview) << label;
    EXPECT_EQ(result.data->dump(), c.data.dump()) << label;
  }

  // Refusals: the edit's own rejection passes on, a model refusal becomes invalidEdit, expectations
  // that cannot be read are invalid arguments.
  EXPECT_EQ(outcome(std::make_shared<SplitClip>("gone", CommandTime(1, 1))), "missingClip: Clip does not exist");
  // The clip exists and 1/11 s lies inside it, but the sequence's step is 1/25 s and 1/11 s is
  // 25/11, about 2.27 steps, so the cut falls between two steps. The undo in the table has made
  // "a" whole again by now.
  EXPECT_EQ(outcome(std::make_shared<SplitClip>("a", CommandTime(1, 11))),
            "invalidEdit: Edit is invalid for the current timeline");
  // An unknown kind is refused with a different message from the one for bad fields below, so the
  // caller can tell the two apart.
  EXPECT_EQ(outcome(std::make_shared<VerifyEditorOutcomes>(std::vector{Json{{"kind", "other"}, {"workspaceId", "w"}}})),
            "invalidArguments: Invalid outcome expectation");
  // Stays set for the rest of the test, so it must come after the row that expects verification to
  // succeed.
  s.workflows.failVerificationOnType = true;
  EXPECT_EQ(outcome(std::make_shared<VerifyEditorOutcomes>(std::vector{clipExpectation})),
            "invalidArguments: Invalid outcome expectation fields");
}

TEST_F(SessionCommandsTest, CaptionRowsCommitWhenTheirWorkflowEdits) {
  // Makes the caption workflow change the timeline while the command runs. Without this hook,
  // caption rows answer notCommitted, as in the dispatch table.
  s.workflows.edit = [&] { fx.setOpacity("b", 0.5); };
  // Read before the command runs, since the edit made by the hook moves the session on and the
  // forwarded version could no longer be compared with it.
  const std::string version = fx.session->version();
  const EditorSessionCommandResult added = execute(std::make_shared<AddCaptionTranslations>(
      "role-1", std::vector<CaptionTranslationInput>{{"cap-1", "Hallo"}}, version));
  EXPECT_EQ(added.message, "Caption");
  EXPECT_EQ(added.edit, EditorSessionEdit::committed);
  // A caption commit does not ask for a preview, unlike the split in the dispatch table, which
  // commits with a pending one.
  EXPECT_EQ(added.preview, EditorSessionPreview::notRequested);
  // The translations reach the workflow as captions of the same track and version, untimed.
  ASSERT_TRUE(s.workflows.lastAddCaptions);
  const AddCaptions& forwarded = *s.workflows.lastAddCaptions;
  EXPECT_EQ(forwarded.roleId(), "role-1");
  EXPECT_EQ(forwarded.expectedVersion(), version);
  ASSERT_EQ(forwarded.cues().size(), 1U);
  EXPECT_EQ(forwarded.cues()[0].text, "Hallo");
  // The id of the translated caption travels as the new caption's source, which keeps the link
  // between the two.
  EXPECT_EQ(forwarded.cues()[0].sourceCaptionId, "cap-1");
  // The check is false only when both are empty: a start or a duration alone would fail it.
  EXPECT_FALSE(forwarded.cues()[0].start || forwarded.cues()[0].duration);
}

TEST_F(SessionCommandsTest, PreviewRowsReadTheRegisteredController) {
  // With no controller registered, a query still succeeds and reports that nothing is available.
  // The control command below is refused in the same situation.
  const EditorSessionCommandResult none = execute(std::make_shared<QueryPreview>());
  // Position and the two frame figures are left out altogether when there is no preview, not
  // written as null; the text comparison would catch an added key.
  EXPECT_EQ(none.data->dump(), Json({{"sequenceId", "sequence-1"},
                                     {"available", false},
                                     {"ready", false},
                                     {"busy", false},
                                     {"playing", false},
                                     {"failed", false},
                                     {"hasUnavailableMedia", false}})
                                   .dump());
  EXPECT_EQ(outcome(std::make_shared<ControlPreview>(PreviewAction::play, std::nullopt)),
            "previewUnavailable: No preview is attached");

  testing::TestPreview preview;
  // "playing" is not set here, yet the answer to the play command expects it to be true, so the
  // state has to be read after the action and not before it.
  preview.state = EditorPreviewState{.available = true,
                                     .ready = true,
                                     .position = CommandTime(1, 2),
                                     .presentedVideoFrameCount = 12,
                                     .maximumVideoFrameGapMs = 41.5};
  // Keep the returned function: calling it ends the registration. The preview is a local object,
  // so this has to happen before it goes out of scope.
  const std::function<void()> unregister = fx.session->registerPreview(preview);
  const EditorSessionCommandResult played =
      execute(std::make_shared<ControlPreview>(PreviewAction::play, std::nullopt));
  EXPECT_EQ(played.message, "Preview state");
  // The controller received play once and nothing else, so reading the state afterwards does not
  // count as an action.
  EXPECT_EQ(preview.actions, std::vector{PreviewAction::play});
  // Times are written as exact fractions with the numerator as a string and the denominator as a
  // number: 1/2 s becomes "1" and 2.
  EXPECT_EQ(played.data->dump(), Json({{"sequenceId", "sequence-1"},
                                       {"available", true},
                                       {"ready", true},
                                       {"busy", false},
                                       {"playing", true},
                                       {"failed", false},
                                       {"hasUnavailableMedia", false},
                                       {"position", {{"numerator", "1"}, {"denominator", 2}}},
                                       {"presentedVideoFrameCount", 12},
                                       {"maximumVideoFrameGapMs", 41.5}})
                                     .dump());
  unregister();
}

// Whether a command committed is its own edit scope's answer: another task's edit published while
// the command ran does not make the command's rejection a commit, nor its no-op an edit.
TEST_F(SessionCommandsTest, CommittedIsToldByTheCommandsOwnEditScope) {
  // Closed first, so that the other editor waits at the gate and its edit lands at a moment the
  // test chooses.
  Gate other;
  other.close();
  // The gate and fixture are passed as parameters, not captured. The lambda object is gone at the
  // end of this statement while the coroutine is still waiting, so captures would dangle;
  // reference parameters are kept in the coroutine's frame and refer to objects that live on.
  async::Task<void> otherEditor = [](Gate& gate, testing::SessionFixture& f) -> async::Task<void> {
    co_await gate.wait();
    f.setOpacity("b", 0.5);
  }(other, fx);
  // Counts how often the command asks whether to stop. Both cancellation callbacks below use it,
  // so it is reset to 0 before the second one.
  int asked = 0;
  // The caller gives up just as the other editor's edit lands.
  const auto cancelWhileOtherEdits = [&] {
    // The first question must be answered with false. Otherwise the command would be refused at
    // admission, before its edit scope could play a part.
    if (++asked == 1) return false;
    other.open();
    return true;
  };
  // The version does change during the refused command, because of the other task. Comparing
  // versions before and after would therefore wrongly report this split as committed.
  const std::string before = fx.session->version();
  EXPECT_EQ(outcome(std::make_shared<SplitClip>("a", CommandTime(1, 1)), cancelWhileOtherEdits),
            "cancelled: Cancelled before execution");
  // Confirms that the foreign edit really landed while the command ran; without it the cancelled
  // answer would prove nothing about scopes.
  EXPECT_TRUE(otherEditor.done());
  EXPECT_NE(fx.session->version(), before);

  // A caption command that waits while another task edits, and changes nothing itself.
  s.workflows.importGate.close();
  // Started directly and kept as a task, because execute would try to run it to its end while the
  // gate still holds it.
  async::Task<EditorSessionCommandResult> waiting =
      EditorSessionCommands(*fx.session)
          .executeCommand(kSequence, std::make_shared<ImportCaptions>("/tmp/c.srt", EditorCaptionFileFormat::srt));
  EXPECT_FALSE(waiting.done());
  // Uses 0.75 because "b" already has 0.5 from the first part: the value has to differ to be a
  // real edit.
  fx.setOpacity("b", 0.75);
  s.workflows.importGate.open();
  const EditorSessionCommandResult imported = fx.run(std::move(waiting));
  EXPECT_EQ(imported.message, "Caption");
  // The import itself changed nothing, so the edit made during its wait is not credited to it.
  EXPECT_EQ(imported.edit, EditorSessionEdit::notCommitted);

  // The command's own edit published before its failure is a commit with a failed preview.
  asked = 0;
  // This edit is made from inside the command's own callback, so it belongs to the command's
  // scope, unlike the one made by the separate task above. Cancelling right after it gives a
  // command that fails with an edit already published.
  const auto editThenCancel = [&] {
    if (++asked == 1) return false;
    fx.setOpacity("a", 0.25);
    return true;
  };
  const EditorSessionCommandResult published =
      execute(std::make_shared<SplitClip>("a", CommandTime(1, 1)), editThenCancel);
  // The late cancellation is not thrown as a refusal here. The edit is already in the timeline, so
  // the caller is told of the commit and that the preview needs attention.
  EXPECT_EQ(published.message, "Edit committed; reconcile preview state");
  EXPECT_EQ(published.edit, EditorSessionEdit::committed);
  EXPECT_EQ(published.preview, EditorSessionPreview::failed);
  EXPECT_EQ(published.data->dump(), "{}");
}

// Property edits are observed through the command service: on their own they are the session's
// "property" entries; inside a command they count for the command's scope.
TEST_F(SessionCommandsTest, PropertyEditsAreObservedThroughTheCommandService) {
  // Returns the context of the first committed event, or an empty value if there is none. Because
  // the first match wins, events of an earlier edit have to be cleared before the next one is
  // examined.
  const auto committedEvent = [&] {
    const auto it = std::ranges::find_if(fx.events, [](const DiagnosticEvent& e) {
      return e.context.contains("outcome") && e.context["outcome"] == "committed";
    });
    return it == fx.events.end() ? Json() : it->context;
  };
  // Goes straight to the property commands without a session command around it, so the event has
  // to name "property" as its entry point.
  EditorPropertyCommands(*fx.session).applyEdit(kSequence, SplitClip("a", CommandTime(1, 1)));
  EXPECT_EQ(committedEvent()["entryPoint"], "property");
  EXPECT_EQ(committedEvent()["editOperation"], "split");
  EXPECT_EQ(committedEvent()["clipIds"].dump(), R"(["a"])");

  // Without this the search would find the property split again, and the check for "command" would
  // fail.
  fx.events.clear();
  (void)execute(std::make_shared<SplitClip>("b", CommandTime(3, 1)));
  // The same kind of edit now runs inside a command and is credited to it. The cut at 3 s is
  // timeline time: "b" covers 2 s to 4 s, so it lands in the middle.
  EXPECT_EQ(committedEvent()["entryPoint"], "command");
  EXPECT_EQ(committedEvent()["editOperation"], "split");
}

TEST_F(SessionCommandsTest, TimelineReadOutKeepsItsKeysAndOrder) {
  // Copies the data out of the temporary result, so the value stays usable after the result is
  // gone and does not change with later edits.
  const Json readout = *execute(std::make_shared<QueryTimeline>()).data;
  std::vector<std::string> keys;
  for (const auto& [key, value] : readout.items()) keys.push_back(key);
  // The order of the keys is part of what is checked, not just their presence.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"projectId", "sequenceId", "canvas", "duration", "colorInterpretations",
                                      "colorSpaces", "primaryClipIds", "clips", "canUndo", "canRedo", "saveState"}));
  EXPECT_EQ(readout["projectId"], "timeline-1");
  EXPECT_EQ(readout["canvas"].dump(), R"({"width":1280.0,"height":720.0})");
  EXPECT_EQ(readout["duration"].dump(), R"({"numerator":"4","denominator":1})");
  EXPECT_EQ(readout["colorInterpretations"].dump(), R"({"asset-1":{"0":"sRGB"}})");
  EXPECT_EQ(readout["colorSpaces"].dump(),
            R"(["auto","rec709","sRGB","displayP3","rec2020HLG","rec2020PQ","linearRec2020"])");
  // Lists the storyline's clips only. The connected "c" is missing here but present among the
  // clips, whose count is 3.
  EXPECT_EQ(readout["primaryClipIds"].dump(), R"(["a","b"])");
  EXPECT_EQ(readout["canUndo"], false);
  EXPECT_EQ(readout["saveState"], "saved");

  ASSERT_EQ(readout["clips"].size(), 3U);
  const Json& a = readout["clips"][0];
  std::vector<std::string> clipKeys;
  for (const auto& [key, value] : a.items()) clipKeys.push_back(key);
  EXPECT_EQ(clipKeys, (std::vector<std::string>{"clipId", "name", "start", "structure", "payloadType", "sourceRange",
                                                "connection", "mediaIds", "duration", "parameters"}));
  // A missing name and a missing connection are written as null, so these keys are present for
  // each clip kind; optional key points further down are left out instead.
  EXPECT_EQ(a.dump(), R"({"clipId":"a","name":null,"start":{"numerator":"0","denominator":1},"structure":"content",)"
                      R"("payloadType":"video","sourceRange":{"start":{"numerator":"0","denominator":1},)"
                      R"("duration":{"numerator":"2","denominator":1}},"connection":null,"mediaIds":["asset-1"],)"
                      R"("duration":{"numerator":"2","denominator":1},"parameters":[]})");
  const Json& b = readout["clips"][1];
  EXPECT_EQ(b["name"], "Hello");
  EXPECT_EQ(b["payloadType"], "title");
  // In a serial storyline the start follows from the clips before it: "a" lasts 2 s, so "b" starts
  // at 2.
  EXPECT_EQ(b["start"].dump(), R"({"numerator":"2","denominator":1})");
  EXPECT_EQ(b["mediaIds"].dump(), "[]");
  const Json& c = readout["clips"][2];
  // The start of "a", 0, plus the anchor time 1/2.
  EXPECT_EQ(c["start"].dump(), R"({"numerator":"1","denominator":2})");
  EXPECT_EQ(c["connection"].dump(),
            R"({"anchorClipId":"a","side":"above","anchorTime":{"numerator":"1","denominator":2},)"
            R"("targetTime":{"numerator":"0","denominator":1}})");
  ASSERT_EQ(c["parameters"].size(), 2U);
  // The whole numbers given for the default and the limits come back as 1.0 and 0.0, because
  // parameter values are written as doubles.
  EXPECT_EQ(c["parameters"][0].dump(),
            R"({"id":"canvas.opacity","defaultValue":1.0,"minimum":0.0,"maximum":1.0,"unit":"","keyframes":[)"
            R"({"sourceTime":{"numerator":"0","denominator":1},"value":0.25,"interpolation":"bezier",)"
            R"("bezier":{"x1":0.1,"y1":0.0,"x2":0.9,"y2":1.0}},)"
            R"({"sourceTime":{"numerator":"1","denominator":1},"value":1.0,"interpolation":"linear"}]})");

  // After an edit the history and save state follow.
  (void)execute(std::make_shared<SplitClip>("a", CommandTime(1, 1)));
  // A fresh read-out is needed, since the earlier one is a copy. The split turns "a" into two
  // clips, so 3 becomes 4.
  const Json edited = *execute(std::make_shared<QueryTimeline>()).data;
  EXPECT_EQ(edited["canUndo"], true);
  EXPECT_EQ(edited["saveState"], "pending");
  EXPECT_EQ(edited["clips"].size(), 4U);
}

TEST_F(SessionCommandsTest, TimelineReadOutScopes) {
  struct Case {
    const char* name;
    std::shared_ptr<QueryTimeline> query;
    std::string scope;  // "" when absent
    std::vector<std::string> clips;
    bool parameters;
  };
  // The scope repeats the request as it was made, including the unknown "zz", which is also listed
  // as missing and does not cause a refusal. Choosing parameters narrows the curves but not the
  // clips: "a" and "b" stay in the list although they have no such curve.
  const std::vector<Case> cases{
      {"every clip", std::make_shared<QueryTimeline>(), "", {"a", "b", "c"}, true},
      {"without parameters",
       std::make_shared<QueryTimeline>(std::nullopt, std::nullopt, false),
       R"({"clipIds":null,"parameterIds":null,"includeParameters":false,"missingClipIds":[]})",
       {"a", "b", "c"},
       false},
      {"chosen clips, one missing",
       std::make_shared<QueryTimeline>(std::vector<std::string>{"zz", "c"}, std::nullopt),
       R"({"clipIds":["zz","c"],"parameterIds":null,"includeParameters":true,"missingClipIds":["zz"]})",
       {"c"},
       true},
      {"chosen parameters",
       std::make_shared<QueryTimeline>(std::nullopt, std::vector<std::string>{"canvas.rotation"}),
       R"({"clipIds":null,"parameterIds":["canvas.rotation"],"includeParameters":true,"missingClipIds":[]})",
       {"a", "b", "c"},
       true},
  };
  for (const Case& c : cases) {
    const Json readout = *execute(c.query).data;
    // The plain query carries no scope key at all, so its presence is tested before its text is
    // taken.
    EXPECT_EQ(readout.contains("scope") ? readout["scope"].dump() : "", c.scope) << c.name;
    std::vector<std::string> clips;
    for (const Json& clip : readout["clips"]) {
      clips.push_back(clip["clipId"].get<std::string>());
      // Looks at the key, not at its content: a query without parameters drops it, while a clip
      // with no curves still has it with an empty list.
      EXPECT_EQ(clip.contains("parameters"), c.parameters) << c.name;
    }
    EXPECT_EQ(clips, c.clips) << c.name;
  }
  // The table checks just that the key exists, so this looks inside it: "c", at index 2, has two
  // curves, and only the requested one may remain.
  const Json chosen =
      *execute(std::make_shared<QueryTimeline>(std::nullopt, std::vector<std::string>{"canvas.rotation"})).data;
  ASSERT_EQ(chosen["clips"][2]["parameters"].size(), 1U);
  EXPECT_EQ(chosen["clips"][2]["parameters"][0]["id"], "canvas.rotation");
}

}  // namespace
}  // namespace velmor::editor::session_commands_test
