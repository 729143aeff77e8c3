// Per-sequence undo and redo through the session, and the project properties kept in the settings.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor::undo_and_properties_test {
namespace {

using native_bridge::RenderColorSpace;
using project::Json;
using testing::SessionFixture;
using timeline::RationalTime;
using timeline::SequenceId;

// The sequence whose history these tests drive. Settings-only changes are recorded under it too,
// as the canvas test shows.
const SequenceId kSequence("sequence-1");

using testing::failureOf;

TEST(SequenceUndoTest, PositionsFollowEditsUndosAndRedos) {
  SessionFixture f;
  testing::RecordingSession& s = *f.session;
  EXPECT_FALSE(s.canUndo(kSequence));
  const std::int64_t revision = s.revision();
  s.undo(kSequence);
  EXPECT_EQ(s.revision(), revision) << "nothing to undo commits nothing";

  f.setOpacity("a", 0.5);
  EXPECT_EQ(s.undoPosition(kSequence), 1);
  f.setOpacity("a", 0.25);
  EXPECT_EQ(s.undoPosition(kSequence), 2);
  s.undo(kSequence);
  EXPECT_EQ(s.undoPosition(kSequence), 1);
  EXPECT_EQ(f.opacity("a"), 0.5);
  s.undo(kSequence);
  EXPECT_EQ(s.undoPosition(kSequence), 0);
  EXPECT_EQ(f.opacity("a"), 1);
  EXPECT_TRUE(s.canRedo(kSequence));
  s.redo(kSequence);
  EXPECT_EQ(s.undoPosition(kSequence), 1);
  EXPECT_EQ(f.opacity("a"), 0.5);
  // Two edits are stored and the position is 1, so the 0.25 edit can still be redone.
  EXPECT_TRUE(s.canRedo(kSequence));
  // The five commits are two edits, two undos and one redo; the first undo, on an empty history,
  // adds none. Each of the five also published a layout.
  EXPECT_EQ(s.revision(), revision + 5) << "each replay is a commit";
  EXPECT_EQ(s.layoutsPublished, 5);

  // This edit is made at position 1 and replaces the undone 0.25 entry, so the history is now 0.5
  // then 0.75.
  f.setOpacity("b", 0.75);
  EXPECT_FALSE(s.canRedo(kSequence)) << "a new edit cuts the redo tail";
  EXPECT_EQ(s.undoPosition(kSequence), 2);
}

TEST(SequenceUndoTest, ASettingsOnlyCanvasChangeIsUndoneUnderTheDefaultSequence) {
  SessionFixture f;
  testing::RecordingSession& s = *f.session;
  // Taken before the edit to show that neither the canvas change nor its undo touches the timeline
  // kernel.
  const auto kernelBefore = f.saveSession->timeline(kSequence).current();
  EditorPropertyCommands(s).setCanvas({1280, 720});
  EXPECT_EQ(s.canvas(), (ProjectCanvas{1280, 720}));
  EXPECT_EQ(s.undoPosition(kSequence), 1);
  s.undo(kSequence);
  EXPECT_EQ(s.canvas(), ProjectCanvas{});
  // The undo removes the key that the edit added; it does not write the default size into it.
  EXPECT_FALSE(s.settings().value().contains("renderSize"));
  EXPECT_EQ(s.propertyChanges, 1);
  EXPECT_EQ(s.layoutsPublished, 0);
  EXPECT_EQ(f.saveSession->timeline(kSequence).current(), kernelBefore);
  // The undo is a commit of its own, so the session stays dirty although the canvas is back where
  // it began.
  EXPECT_TRUE(s.dirty());

  // A settings change outside the three project keys is restored without the hook.
  s.publishMediaColor("asset-1", 0, MediaColorSpace::sRGB);
  s.undo(kSequence);
  EXPECT_EQ(s.mediaColorInterpretation("asset-1", 0), std::nullopt);
  EXPECT_EQ(s.propertyChanges, 1);
}

TEST(ProjectCanvasTest, ReadsUnusableSizesAsTheDefaultAndValidatesWholePixels) {
  const Json unusable[] = {Json::object(), Json{{"renderSize", Json{{"width", 0}, {"height", 720}}}},
                           Json{{"renderSize", Json{{"width", 1280}, {"height", -1}}}},
                           Json{{"renderSize", Json{{"width", "1280"}, {"height", 720}}}},
                           Json{{"renderSize", Json::array({1280, 720})}}};
  for (const Json& settings : unusable) EXPECT_EQ(ProjectCanvas::fromSettings(settings), ProjectCanvas{}) << settings;
  // Reading is looser than editing: a stored 99.5 by 20000 is kept as it is, although neither
  // value would pass isValidDimension.
  EXPECT_EQ(ProjectCanvas::fromSettings(Json{{"renderSize", Json{{"width", 99.5}, {"height", 20000}}}}),
            (ProjectCanvas{99.5, 20000}));
  // Valid means a whole number from 1 to 16384. NaN needs its own case because ordered comparisons
  // with it are false, so a check for "below 1 or above 16384" would let it pass.
  const struct {
    double value;
    bool valid;
  } dimensions[] = {{1, true},
                    {16384, true},
                    {0.5, false},
                    {16384.5, false},
                    {16385, false},
                    {std::numeric_limits<double>::infinity(), false},
                    {std::nan(""), false}};
  for (const auto& d : dimensions) EXPECT_EQ(ProjectCanvas::isValidDimension(d.value), d.valid) << d.value;
  EXPECT_EQ(project::writeJson(ProjectCanvas{1920, 1080}.toJson()), R"({"width":1920.0,"height":1080.0})");
}

TEST(ProjectCanvasTest, CanvasAndColourEditsChangeOnlyWhatDiffers) {
  SessionFixture f;
  testing::RecordingSession& s = *f.session;
  EditorPropertyCommands commands(s);
  EXPECT_EQ(failureOf([&] { commands.setCanvas({0, 720}); }), "invalidCanvas: Invalid canvas dimensions");
  // The address is kept, not a copy, so the check below proves that no new settings object was
  // made. A project without renderSize already reads as 1920 by 1080, so this edit changes
  // nothing.
  const Json* before = &s.settings().value();
  commands.setCanvas({1920, 1080});
  EXPECT_EQ(&s.settings().value(), before) << "an equal canvas keeps the identical settings";
  EXPECT_EQ(s.revision(), 0);

  EXPECT_EQ(failureOf([&] { commands.setMediaColor("asset-2", 0, std::nullopt); }),
            "invalidMedia: Invalid media color target");
  EXPECT_EQ(failureOf([&] { commands.setMediaColor("asset-1", -1, std::nullopt); }),
            "invalidMedia: Invalid media color target");
  // Interpretations are stored by asset id, then by index as a text key, then as a colour name.
  // Setting index 1 must leave the entry of index 0 alone.
  commands.setMediaColor("asset-1", 0, MediaColorSpace::rec2020PQ);
  commands.setMediaColor("asset-1", 1, MediaColorSpace::displayP3);
  EXPECT_EQ(s.settings().value().at("mediaColorInterpretations"),
            (Json{{"asset-1", Json{{"0", "rec2020PQ"}, {"1", "displayP3"}}}}));
  const std::int64_t revision = s.revision();
  commands.setMediaColor("asset-1", 1, MediaColorSpace::displayP3);
  EXPECT_EQ(s.revision(), revision);
  commands.setMediaColor("asset-1", 1, std::nullopt);
  commands.setMediaColor("asset-1", 0, std::nullopt);
  // Clearing the last index drops the asset's entry as well, while the outer key stays as an empty
  // object.
  EXPECT_EQ(s.settings().value().at("mediaColorInterpretations"), Json::object());
  EXPECT_EQ(s.projectOutputColorSpace(), RenderColorSpace::rec709);
}

TEST(ProjectCanvasTest, MalformedInterpretationsFailWhenRead) {
  // The document opens despite these values; the error appears when an entry is read. A number is
  // a type error, an unknown colour name is an argument error, and an asset whose value is not an
  // object counts as having no interpretation.
  SessionFixture f(testing::editorDocument(
      Json{{"mediaColorInterpretations", Json{{"asset-1", Json{{"0", 3}, {"1", "vivid"}}}, {"asset-2", "x"}}}}));
  EXPECT_THROW((void)f.session->mediaColorInterpretation("asset-1", 0), EditorTypeException);
  EXPECT_THROW((void)f.session->mediaColorInterpretation("asset-1", 1), timeline::ArgumentFailure);
  EXPECT_EQ(f.session->mediaColorInterpretation("asset-2", 0), std::nullopt);
}

TEST(ProjectPropertiesTest, TheFrameDurationReachesEveryKernelAndTheStoredHeaders) {
  // The second sequence gets a 10 s start time and drop-frame timecode, so the test can tell that
  // a new frame duration leaves those fields alone.
  timeline::TimelineDto second = testing::editorSequence("sequence-2");
  second = timeline::TimelineDto(
      second.id(),
      timeline::TimelineFormat(RationalTime(1, 25), RationalTime(10, 1), timeline::TimelineTimecodeFormat::dropFrame),
      second.primaryStorylineId(), second.storylines(), second.elements(), second.connections());
  SessionFixture f(testing::editorDocument(Json::object(), {testing::editorSequence(), second}));
  testing::RecordingSession& s = *f.session;
  EXPECT_EQ(failureOf([&] { s.setProjectProperties({1920.5, 1080}, RenderColorSpace::rec709, RationalTime(1, 25)); }),
            "Resolution must use whole pixels between 1 and 16384");
  // displayP3 is accepted as a media colour above but not as the project's output colour. Neither
  // refusal counts as a property change, as the single count after the next call shows.
  EXPECT_EQ(failureOf([&] { s.setProjectProperties({1920, 1080}, RenderColorSpace::displayP3, RationalTime(1, 25)); }),
            "Unsupported project color mode");

  s.setProjectProperties({1920, 1080}, RenderColorSpace::rec2020HLG, RationalTime(1, 30));
  EXPECT_EQ(s.propertyChanges, 1);
  EXPECT_EQ(s.projectOutputColorSpace(), RenderColorSpace::rec2020HLG);
  for (const char* id : {"sequence-1", "sequence-2"}) {
    EXPECT_EQ(f.saveSession->timeline(SequenceId(id)).format().frameDuration(), RationalTime(1, 30)) << id;
  }
  const timeline::TimelineFormat& kept = f.saveSession->timeline(SequenceId("sequence-2")).format();
  EXPECT_EQ(kept.startTime(), RationalTime(10, 1));
  EXPECT_EQ(kept.timecodeFormat(), timeline::TimelineTimecodeFormat::dropFrame);
  EXPECT_TRUE(f.saveSession->needsFullSave());

  const std::int64_t revision = s.revision();
  s.setProjectProperties({1920, 1080}, RenderColorSpace::rec2020HLG, RationalTime(1, 30));
  EXPECT_EQ(s.revision(), revision) << "the same properties change nothing";

  // The flush must finish before the load, which reads the stored timeline and not the session's
  // kernels.
  f.run(s.flush());
  const project::TimelineDocument stored = f.run(f.project->loadTimeline("timeline-1"));
  for (const timeline::TimelineDto& sequence : stored.sequences()) {
    EXPECT_EQ(sequence.format().frameDuration(), RationalTime(1, 30)) << sequence.id().value();
  }
  // Undoing restores the opened frame duration in every kernel.
  s.undo(kSequence);
  // One undo under sequence-1 also restores sequence-2: the change is a single history step
  // although it touched both kernels.
  EXPECT_EQ(f.saveSession->timeline(SequenceId("sequence-2")).format().frameDuration(), RationalTime(1, 25));
}

}  // namespace
}  // namespace velmor::editor::undo_and_properties_test
