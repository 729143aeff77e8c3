// Movie exports of a session over a real project folder: the destination and version checks, the
// refusals before the plan is handed over, the plan reaching the export service, the failure
// report, and a close that waits for running exports.
#include <velmor_editor/session/exports.hpp>

#include <gtest/gtest.h>

#include "support/command_services.hpp"
#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/session_commands.hpp>

namespace velmor::editor::exports_test {
namespace {

using project::Json;
using testing::Gate;
using timeline::RationalTime;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");

// One sequence of the given clips, 2 s each, on the primary storyline; "t" shows a title, "v" the
// video of asset-1.
project::TimelineDocument exportDocument(std::vector<std::string> clips) {
  using namespace timeline;
  std::vector<ElementDto> elements;
  std::vector<ElementId> ids;
  for (const std::string& clip : clips) {
    ids.emplace_back(clip);
    // The clip string doubles as the element id, which is why a test can edit the title with
    // setOpacity("t", ...). The 2 s shown come from a media range of 10 s. Repeating a string in
    // the list would give two elements the same id.
    elements.push_back(ElementDto(ElementId(clip), ElementStructure::content,
                                  TimeRange(RationalTime(0, 1), RationalTime(2, 1)), RationalTime(2, 1),
                                  {.payloadRef = PayloadRef(clip == "v" ? "payload-v" : "title-t"),
                                   .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1))}));
  }
  // The storyline orders the clips by id while the elements themselves travel separately, so both
  // lists are filled in the same loop. An empty clip list still gives a valid sequence with an
  // empty primary storyline.
  TimelineDto sequence(kSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), std::move(ids), TimeDomain::serial)}, std::move(elements));
  // Both payloads are put into the document whichever clips are asked for, so a fixture chooses
  // its content through the clip list alone.
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("payload-v", "video", Json{{"videoTrackIndex", 0}}, {"asset-1"}),
      project::PayloadDocument(
          "title-t", "title", Json{{"text", "The End"}, {"fontSize", 64.0}, {"color", "#FFFFFF"}, {"positionY", 0.0}})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kSequence,
                                   {.payloads = std::move(payloads)});
}

// The media preparation as the export sees it: it waits at its gate and answers `media`.
struct TestPreparation {
  Gate gate;
  execution::EditorExecutionMedia media;
  int calls = 0;
  // Stays empty until the preparation has been called, so a comparison with true also proves that
  // the call took place.
  std::optional<bool> imageProbe;

  // The returned lambda is a coroutine that reaches this object through its captured pointer, also
  // after the wait. The preparation must therefore outlive every export started with it, which is
  // why the tests declare it before the EditorExports.
  EditorExportMediaPreparation function() {
    return [this](RuntimeEditorExport&, bool image, SequenceId,
                  timeline::TimelineVersionRef) -> async::Task<execution::EditorExecutionMedia> {
      ++calls;
      imageProbe = image;
      // The media are read only after the gate opens, while the call and its probe flag are
      // already recorded before the wait.
      co_await gate.wait();
      co_return media;
    };
  }
};

class ExportsTest : public ::testing::Test {
 protected:
  // A title is the default because it exports without any media binding, so an untouched
  // TestPreparation is enough for the checks that do not concern media.
  explicit ExportsTest(std::vector<std::string> clips = {"t"}) : s(exportDocument(std::move(clips))) {}

  // "ok: <destination>" or "<code>: <message>".
  std::string outcome(const async::SharedFuture<std::string>& future) {
    // Drives the executor until the future settles and turns the result into one comparable
    // string. CommandRejected is caught first to keep its code; other exceptions give their bare
    // message and so stand out from an expected "code: message".
    try {
      // The future is a parameter and not a capture, so the coroutine frame owns its copy and does
      // not depend on the lambda object.
      return "ok: " + fx.run([](async::SharedFuture<std::string> f) -> async::Task<std::string> {
        co_return co_await f;
      }(future));
    } catch (const CommandRejected& e) {
      return e.code() + ": " + e.what();
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  async::SharedFuture<std::string> start(EditorExports& exports, const std::string& destination,
                                         std::optional<std::string> expectedVersion = std::nullopt,
                                         std::function<bool()> isCancelled = {},
                                         std::optional<std::string> operationId = std::nullopt) {
    return exports.start(kSequence, std::make_shared<ExportProject>(destination, std::move(expectedVersion)),
                         std::move(isCancelled), std::move(operationId));
  }
  // The pointers refer to entries of fx.events, so callers use them at once and collect them again
  // after the next export.
  [[nodiscard]] std::vector<const DiagnosticEvent*> exportFailures() const {
    std::vector<const DiagnosticEvent*> found;
    for (const DiagnosticEvent& e : fx.events) {
      if (e.operation == "export") found.push_back(&e);
    }
    return found;
  }

  testing::ServicedSession s;
  // Bound to a member of s, so s has to be declared, and thus constructed, before it.
  testing::SessionFixture& fx = s.fx;
};

TEST_F(ExportsTest, RefusalsBeforeThePlanIsHandedOver) {
  struct Case {
    const char* name;
    std::string destination;
    std::function<void(TestPreparation&)> arrange;
    std::string expected;
  };
  // Closes the gate at once and returns the action that edits and then reopens it. The edit has to
  // come first: opening the gate earlier could let the export pass its version check unchanged.
  const auto editDuring = [this](Gate& gate) {
    gate.close();
    return [this, &gate] {
      fx.setOpacity("t", 0.5);
      gate.open();
    };
  };
  // Lives outside the table because the arrange functions fill it by reference when their case
  // runs.
  std::function<void()> during;
  // The relative path has an accepted extension, since a later test exports "The End.MP4", so only
  // its missing root is refused. The .mov path is absolute, so only its container is.
  const std::vector<Case> cases{
      {"a relative path", "out/movie.MP4", {}, "invalidArguments: Destination must be an absolute MP4 path"},
      {"another container", "/tmp/out/movie.mov", {}, "invalidArguments: Destination must be an absolute MP4 path"},
      {"a stale version", "/tmp/out/movie.mp4", {}, "staleVersion: Project changed"},
      {"an edit while the runtime answers", "/tmp/out/movie.mp4",
       [&](TestPreparation&) { during = editDuring(s.exporter.capabilitiesGate); },
       "staleVersion: Project changed before preparation"},
      {"an edit while the media are prepared", "/tmp/out/movie.mp4",
       [&](TestPreparation& p) { during = editDuring(p.gate); }, "staleVersion: Project changed during preparation"},
      {"cancelled", "/tmp/out/movie.mp4", {}, "cancelled: Cancelled before export"},
      {"unavailable media", "/tmp/out/movie.mp4",
       [](TestPreparation& p) { p.media.unavailable.insert(timeline::PayloadRef("title-t")); },
       "unavailableMedia: Export requires all source media"},
  };
  for (const Case& c : cases) {
    TestPreparation preparation;
    // Cleared for each case, or the edit of an earlier case would run again on a gate whose
    // preparation is gone.
    during = {};
    if (c.arrange) c.arrange(preparation);
    EditorExports exports(*fx.session, preparation.function());
    const std::string name = c.name;
    // Two cases are steered by their name and not by arrange: this one and "cancelled" below.
    // Renaming either in the table means changing the comparison too.
    const std::optional<std::string> expected =
        name == "a stale version" ? std::optional<std::string>("x") : std::nullopt;
    const std::function<bool()> cancelled = [cancel = name == "cancelled"] { return cancel; };
    // The events pile up over all cases in one session, so each case is measured against the count
    // before it and must add exactly one.
    const std::size_t reported = exportFailures().size();
    const async::SharedFuture<std::string> future = start(exports, c.destination, expected, cancelled, "op-1");
    // Runs between the start and the wait in outcome, while the closed gate still holds the export
    // back.
    if (during) during();
    EXPECT_EQ(outcome(future), c.expected) << c.name;
    EXPECT_EQ(exports.running(), 0U) << c.name;
    // Asserted and not just expected, because back() on an empty list below would be undefined.
    ASSERT_EQ(exportFailures().size(), reported + 1) << c.name;
    const DiagnosticEvent& event = *exportFailures().back();
    EXPECT_EQ(event.context.dump(), R"({"timelineId":"timeline-1","operationId":"op-1","sequenceId":"sequence-1"})")
        << c.name;
    // A cancellation is still reported, but as information, because the user asked for it.
    EXPECT_EQ(event.severity, name == "cancelled" ? DiagnosticSeverity::info : DiagnosticSeverity::error) << c.name;
  }
  // Checked once after the loop: the service's list would have kept a plan handed over by any of
  // the cases.
  EXPECT_TRUE(s.exporter.exports.empty());
}

TEST_F(ExportsTest, ThePlanGoesToTheExportServiceAndTheCommandAnswersWithIt) {
  s.exporter.offered = RuntimeExportCapabilities{.imageProbe = true, .toneMapping = true};
  // Read before the command runs, because the answer must name the version that was exported.
  const std::string before = fx.session->version();
  const EditorSessionCommandResult exported =
      fx.run(EditorSessionCommands(*fx.session)
                 .executeCommand(kSequence, std::make_shared<ExportProject>("/tmp/out/The End.MP4")));
  EXPECT_EQ(exported.message, "Sequence exported");
  EXPECT_EQ(exported.edit, EditorSessionEdit::notApplicable);
  EXPECT_EQ(exported.data->dump(),
            Json({{"sequenceId", "sequence-1"}, {"destination", "/tmp/out/The End.MP4"}, {"exportedVersion", before}})
                .dump());
  ASSERT_EQ(s.exporter.exports.size(), 1U);
  // Refers into the service's list, so it is not used once the second export below is added.
  const testing::TestExportService::Export& sent = s.exporter.exports[0];
  EXPECT_EQ(sent.destination, "file:///tmp/out/The%20End.MP4");
  EXPECT_FALSE(sent.operationId);
  // Compares the fraction without assuming that it is reduced: 2/1 and 50/25 both pass as 2 s.
  EXPECT_EQ(sent.plan.duration().numerator(), 2 * sent.plan.duration().denominator());

  // With an operation id the export is recoverable; a drive path keeps its Windows form.
  TestPreparation preparation;
  EditorExports exports(*fx.session, preparation.function());
  EXPECT_EQ(outcome(start(exports, "C:\\Out\\movie.mp4", fx.session->version(), {}, "op-7")),
            "ok: file:///C:/Out/movie.mp4");
  // This is the imageProbe capability offered at the top of the test, passed on to the
  // preparation.
  EXPECT_EQ(preparation.imageProbe, true);
  ASSERT_EQ(s.exporter.exports.size(), 2U);
  EXPECT_EQ(s.exporter.exports[1].operationId, "op-7");
  EXPECT_EQ(exportDestinationPath("file:///C:/Out/movie.mp4"), "C:\\Out\\movie.mp4");
  EXPECT_TRUE(exportFailures().empty());
}

TEST_F(ExportsTest, WithoutAnExportServiceNothingIsExported) {
  s.remake(false);
  TestPreparation preparation;
  // Created after the remake, so that it refers to the session that runs without the service.
  EditorExports exports(*fx.session, preparation.function());
  EXPECT_EQ(outcome(start(exports, "/tmp/out/movie.mp4")), "unsupported: Operation is not available");
}

TEST_F(ExportsTest, CloseWaitsForRunningExports) {
  // One export past its checks, waiting on the runtime; one still preparing its media.
  TestPreparation preparation;
  EditorExports& exports = fx.session->exports();
  s.exporter.exportGate.close();
  const async::SharedFuture<std::string> publishing =
      exports.start(kSequence, std::make_shared<ExportProject>("/tmp/out/a.mp4"));
  // A separate EditorExports, so its export is not counted by the session's own running(), which
  // is why 1 and not 2 is expected below.
  EditorExports preparing(*fx.session, preparation.function());
  preparation.gate.close();
  const async::SharedFuture<std::string> waiting = start(preparing, "/tmp/out/b.mp4");

  const async::SharedFuture<> closing = fx.session->close();
  // Runs everything that can run. Both exports are then held by their gates, so an unfinished
  // close here means that it is really waiting.
  fx.executor.runUntilIdle();
  EXPECT_FALSE(closing.isCompleted());
  EXPECT_EQ(exports.running(), 1U);
  // Opened first, while the other export still holds the close. This export has not handed over
  // its plan yet, so it is refused when it resumes.
  preparation.gate.open();
  EXPECT_EQ(outcome(waiting), "closed: Project session is closing or closed");
  // The export already with the service is allowed to finish and keeps its result; only then can
  // the close complete.
  s.exporter.exportGate.open();
  fx.await(closing);
  EXPECT_EQ(outcome(publishing), "ok: file:///tmp/out/a.mp4");
  EXPECT_TRUE(fx.session->disposed());
}

class VideoExportsTest : public ExportsTest {
 protected:
  VideoExportsTest() : ExportsTest({"v"}) {}
};

TEST_F(VideoExportsTest, APlanThatCannotBeCompiledIsRefused) {
  // Prepared without a binding for the video, the plan cannot be compiled.
  TestPreparation preparation;
  EditorExports exports(*fx.session, preparation.function());
  // The title clip of the other tests passes with the same empty media, so the refusal comes from
  // the video's missing binding.
  EXPECT_EQ(outcome(start(exports, "/tmp/out/v.mp4")), "invalidExport: Timeline cannot be compiled for export");
}

class EmptyExportsTest : public ExportsTest {
 protected:
  EmptyExportsTest() : ExportsTest({}) {}
};

// The sequence and its storyline exist here, so the refusal is about missing content and not about
// a missing sequence.
TEST_F(EmptyExportsTest, AnEmptySequenceHasNothingToExport) {
  TestPreparation preparation;
  EditorExports exports(*fx.session, preparation.function());
  EXPECT_EQ(outcome(start(exports, "/tmp/out/e.mp4")), "emptyTimeline: Nothing to export");
}

}  // namespace
}  // namespace velmor::editor::exports_test
