// Structural clip commands through a real session over a project folder: trim, move, delete,
// split and placement of one clip or a selection, each one undoable edit or none.
#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor::clip_commands_test {
namespace {

using project::Json;
using testing::failureOf;
using testing::kTicksPerSecond;
using timeline::ElementId;
using timeline::RationalTime;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");

// "a", "b" and "d" (2 s each of 10 s media) on the primary storyline, "c" connected above "a" at
// 0.5 s.
project::TimelineDocument clipDocument() {
  using namespace timeline;
  // Each clip plays the first 2 s of 10 s of media, which leaves trims 8 s of room to extend into.
  const auto clip = [](const char* name) {
    return ElementDto(
        ElementId(name), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(2, 1)),
        RationalTime(2, 1),
        {.payloadRef = PayloadRef("p-v"), .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1))});
  };
  // In timeline time "a" covers 0-2 s, "b" 2-4 s and "d" 4-6 s. The connection starts "c" half a
  // second into "a", so it covers 0.5-2.5 s. The times in the split and placement tests are chosen
  // from these ranges.
  TimelineDto sequence(
      kSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"), {ElementId("a"), ElementId("b"), ElementId("d")}, TimeDomain::serial)},
      {clip("a"), clip("b"), clip("c"), clip("d")},
      {ConnectionDto(ConnectionId("l-c"), ElementId("a"), ElementId("c"), RationalTime(1, 2), RationalTime(0, 1),
                     ConnectionSide::above)});
  // All four clips share this one payload; it refers to the asset that SetUp saves.
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-v", "video", Json{{"videoTrackIndex", 0}}, {"asset-1"})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kSequence,
                                   {.payloads = std::move(payloads)});
}

class ClipCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture has already opened a session on its own document. Both sessions are let go
    // before the stored timeline is replaced, so that neither works on with the old one.
    f.session->dispose();
    f.session.reset();
    f.saveSession.reset();
    f.run(f.project->saveAsset(project::AssetDocument("asset-1", "a", project::AssetStorage::external,
                                                      "file:///media/a.mp4", std::nullopt, Json::object())));
    const project::TimelineDocument document = clipDocument();
    // Rebuilds the document to add the revision, which clipDocument() does not set. The stored
    // timeline has one already, and the save has to carry it.
    f.run(f.project->saveTimeline(project::TimelineDocument(
        document.id(), document.name(), document.sequences(), document.defaultSequenceId(),
        {.payloads = document.payloads(), .settings = document.settings().value(), .revision = f.storedRevision()})));
    // Opens the sessions again, now on the clips above. The tests count undo steps from this
    // point.
    f.open();
  }

  // Asks for the current version on each call, because an edit or undo publishes another one.
  [[nodiscard]] const timeline::TimelineQuery& query() {
    return f.saveSession->timeline(kSequence).current()->sharedQuery();
  }
  [[nodiscard]] bool exists(const std::string& clip) { return query().elementById(ElementId(clip)).has_value(); }
  // The clip has to exist, as the lookup is dereferenced unchecked; tests use exists() for those
  // that may be gone.
  [[nodiscard]] std::int64_t duration(const std::string& clip) {
    return query().element(*query().elementById(ElementId(clip))).duration();
  }
  // The ids of the primary storyline's members, in order.
  [[nodiscard]] std::vector<std::string> primary() {
    // Holds one version for the whole walk. Connected clips such as "c" are not members and do not
    // appear in the result.
    const timeline::TimelineQuery& q = query();
    const timeline::StorylineHandle storyline = q.version().roots().primaryStoryline;
    std::vector<std::string> ids;
    for (std::int64_t i = 0; i < q.storylineLength(storyline); ++i) {
      ids.push_back(q.element(q.elementAt(storyline, i)).id().value());
    }
    return ids;
  }
  [[nodiscard]] std::int64_t undos() { return f.session->undoPosition(kSequence); }
  [[nodiscard]] std::int64_t start(const std::string& clip) {
    return query().absoluteStart(*query().elementById(ElementId(clip)));
  }
  // The side of the clip's connection, or none for a storyline member.
  [[nodiscard]] std::optional<timeline::ConnectionSide> side(const std::string& clip) {
    const auto location = query().connectionOrderLocation(*query().elementById(ElementId(clip)));
    if (!location) return std::nullopt;
    return location->side;
  }
  // Takes any edit command through the same entry point, and a refusal leaves it as an exception.
  void edit(const EditCommand& command) { EditorPropertyCommands(*f.session).applyEdit(kSequence, command); }
  // The rejection of the command, and that it changed nothing.
  std::string refused(const EditCommand& command) {
    // Also used for commands that change nothing: failureOf then answers "no failure", and the
    // unchanged version proves that no empty edit was published.
    const std::string version = f.session->version();
    const std::string failure = failureOf([&] { edit(command); });
    EXPECT_EQ(f.session->version(), version) << failure;
    return failure;
  }

  testing::SessionFixture f;
};

// The second argument is a divisor, so seconds(9, 2) is 4.5 s.
CommandTime seconds(std::int64_t n, std::int64_t d = 1) { return CommandTime(n, d); }

TEST_F(ClipCommandsTest, TrimWithinMediaIsOneEditAndBeyondItIsRefused) {
  edit(TrimClip("a", seconds(1)));
  EXPECT_EQ(duration("a"), kTicksPerSecond);
  EXPECT_EQ(undos(), 1);
  edit(TrimClip("b", seconds(3, 2), true));
  EXPECT_EQ(duration("b"), kTicksPerSecond * 3 / 2);

  // 11 s is more than the 10 s of media. A length of zero, next, gets the same refusal.
  EXPECT_EQ(refused(TrimClip("a", seconds(11))), "sourceRange: Trim exceeds available media");
  EXPECT_EQ(refused(TrimClip("a", seconds(0))), "sourceRange: Trim exceeds available media");
  EXPECT_EQ(refused(TrimClip("zz", seconds(1))), "missingClip: Clip does not exist");
  // The clip's own duration changes nothing.
  EXPECT_EQ(refused(TrimClip("d", seconds(2))), "no failure");
  // Two successful trims give two steps; the refusals and the trim to the present length added
  // none.
  EXPECT_EQ(undos(), 2);
}

TEST_F(ClipCommandsTest, MoveSplicesOneMemberOrRefusesOrDoesNothing) {
  // "a" is already at index 0, so the move succeeds without becoming an edit.
  EXPECT_EQ(refused(MoveClip("a", 0)), "no failure");
  EXPECT_EQ(undos(), 0);
  // The index is the place after the move, counted without the clip's old place: "a" to 2 makes it
  // the last of three.
  edit(MoveClip("a", 2));
  EXPECT_EQ(primary(), (std::vector<std::string>{"b", "d", "a"}));
  edit(MoveClip("a", 0));
  EXPECT_EQ(primary(), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(undos(), 2);
  // "c" is connected and has no index in the storyline; 3 is one past the last valid index of
  // three members, and -1 lies before the first.
  for (const auto& move : {MoveClip("c", 0), MoveClip("a", 3), MoveClip("a", -1)}) {
    EXPECT_EQ(refused(move), "invalidIndex: Move requires a primary clip and valid final index");
  }
  f.session->undo(kSequence);
  EXPECT_EQ(primary(), (std::vector<std::string>{"b", "d", "a"}));
}

TEST_F(ClipCommandsTest, DeleteRemovesAConnectedOrAPrimaryClip) {
  // "c" goes first, while its anchor "a" is still there, so this is the removal of a connected
  // clip on its own.
  edit(DeleteClip("c"));
  EXPECT_FALSE(exists("c"));
  edit(DeleteClip("b"));
  EXPECT_EQ(primary(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(refused(DeleteClip("b")), "missingClip: Clip does not exist");
  // Deleting the last members leaves an empty primary storyline, which is allowed.
  edit(DeleteClips({"a", "d"}));
  EXPECT_TRUE(primary().empty());
  // Three steps for four clips, as the selection was one edit. The undo below therefore brings
  // back "a" and "d" together.
  EXPECT_EQ(undos(), 3);
  f.session->undo(kSequence);
  EXPECT_EQ(primary(), (std::vector<std::string>{"a", "d"}));
}

TEST_F(ClipCommandsTest, SelectionsNeedOneToManyDistinctIds) {
  const std::string invalid = "invalidSelection: Expected 1\u20131024 distinct clip IDs";
  std::vector<std::string> many;
  // Makes 1025 ids, one too many. The copy keeps that size and removing one leaves 1024, so both
  // sides of the limit are tested.
  for (int i = 0; i < 1025; ++i) many.push_back("clip-" + std::to_string(i));
  const std::vector<std::string> tooMany = many;
  many.pop_back();
  // The four selections are empty, too long, with a blank id, and with "a" twice. Deleting and
  // splitting must refuse them alike.
  for (const auto& ids : std::vector<std::vector<std::string>>{{}, tooMany, {"a", " "}, {"a", "b", "a"}}) {
    EXPECT_EQ(refused(DeleteClips(ids)), invalid) << ids.size();
    EXPECT_EQ(refused(SplitClips(ids, seconds(1))), invalid) << ids.size();
  }
  // 1024 distinct ids pass the selection check and fail only on the unknown clips.
  EXPECT_EQ(refused(DeleteClips(many)), "missingClip: Clip does not exist");
}

TEST_F(ClipCommandsTest, SplitsCutInsideEveryClipOrAreRefused) {
  // 2 s is exactly where "b" starts. A cut there would leave an empty left part, so the start
  // belongs to the clip but cannot be split at.
  EXPECT_EQ(refused(SplitClips({"b", "d"}, seconds(2))), "invalidTime: Split must be inside every selected clip");
  // 2 s is also where "a" ends, and the message differs: the end is no longer part of the clip.
  EXPECT_EQ(refused(SplitClips({"a", "b"}, seconds(2))), "invalidTime: Time is outside clip");
  EXPECT_EQ(refused(SplitClip("a", seconds(0))), "invalidTime: Split must be inside clip");
  EXPECT_EQ(refused(SplitClip("a", seconds(3))), "invalidTime: Time is outside clip");

  // "a" (0-2 s) and "c" (0.5-2.5 s) cut at 1 s in one edit.
  edit(SplitClips({"a", "c"}, seconds(1)));
  // The left part keeps the id. "a" is left with 0-1 s and "c" with 0.5-1 s, which is half a
  // second.
  EXPECT_EQ(duration("a"), kTicksPerSecond);
  EXPECT_EQ(duration("c"), kTicksPerSecond / 2);
  // The right part of "a" joins the storyline as a fourth member, whereas that of "c" does not.
  EXPECT_EQ(primary().size(), 4U);
  EXPECT_EQ(undos(), 1);

  // "d" still starts at 4 s, because the two parts of "a" fill the same 2 s as before. A cut at
  // 4.5 s leaves it half a second.
  edit(SplitClip("d", seconds(9, 2)));
  EXPECT_EQ(duration("d"), kTicksPerSecond / 2);
  EXPECT_EQ(primary().size(), 5U);
  // One undo for the single split and one for the selection restore all the clips at their full
  // length.
  f.session->undo(kSequence);
  f.session->undo(kSequence);
  EXPECT_EQ(primary(), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(duration("a"), 2 * kTicksPerSecond);
}

TEST_F(ClipCommandsTest, PlacingAConnectedClipMovesItInTimeOrAcrossThePrimaryStoryline) {
  using timeline::ConnectionSide;
  // Its own side at its own start.
  EXPECT_EQ(refused(PlaceClip("c", seconds(1, 2), ClipPlacement::above)), "no failure");
  // "c" is already above at 0.5 s, so the request is accepted but leaves no undo step.
  EXPECT_EQ(undos(), 0);
  // Before tick 0 (commands carry no negative times; the member takes any tick).
  EditorPropertyCommands commands(*f.session);
  // Calls placeClip directly with a tick count of -1/4 s. The bound must hold on both sides of the
  // storyline.
  for (const auto placement : {ClipPlacement::above, ClipPlacement::below}) {
    EXPECT_EQ(failureOf([&] { commands.placeClip(kSequence, ElementId("c"), -kTicksPerSecond / 4, placement); }),
              "invalidTime: Placement exceeds timeline bounds");
  }
  EXPECT_EQ(refused(PlaceClip("zz", seconds(1), ClipPlacement::above)), "missingClip: Clip does not exist");

  edit(PlaceClip("c", seconds(3), ClipPlacement::above));
  // The time in the command is a timeline position, not an offset from the anchor: "c" starts at 3
  // s although "a" ends at 2 s.
  EXPECT_EQ(start("c"), 3 * kTicksPerSecond);
  EXPECT_EQ(side("c"), ConnectionSide::above);
  edit(PlaceClip("c", seconds(0), ClipPlacement::below));
  EXPECT_EQ(start("c"), 0);
  EXPECT_EQ(side("c"), ConnectionSide::below);
  EXPECT_EQ(undos(), 2);
  // Side and time changed in one edit, so a single undo restores both.
  f.session->undo(kSequence);
  EXPECT_EQ(side("c"), ConnectionSide::above);
  EXPECT_EQ(start("c"), 3 * kTicksPerSecond);

  // Into the primary storyline: dropped after "b", whose middle the tick passes.
  edit(PlaceClip("c", seconds(3), ClipPlacement::primary));
  EXPECT_EQ(side("c"), std::nullopt);
  // "b" covers 2-4 s, so its middle is exactly 3 s. A drop right on the middle already counts as
  // past it and lands between "b" and "d".
  EXPECT_EQ(primary(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(ClipCommandsTest, PlacingAPrimaryClipDetachesItOrDropsItElsewhereInTheStoryline) {
  using timeline::ConnectionSide;
  edit(PlaceClip("b", seconds(1), ClipPlacement::below));
  EXPECT_EQ(side("b"), ConnectionSide::below);
  // The detached clip starts at the time asked for, and "d" closes up behind "a" in the storyline.
  EXPECT_EQ(start("b"), kTicksPerSecond);
  EXPECT_EQ(primary(), (std::vector<std::string>{"a", "d"}));
  // Each placement below starts from the order "a", "b", "d", so the one before it is undone
  // first.
  f.session->undo(kSequence);
  edit(PlaceClip("d", seconds(1, 2), ClipPlacement::above));
  EXPECT_EQ(side("d"), ConnectionSide::above);
  EXPECT_EQ(start("d"), kTicksPerSecond / 2);
  EXPECT_EQ(primary(), (std::vector<std::string>{"a", "b"}));
  f.session->undo(kSequence);

  // A drop at the start moves the member to index 0; its own place changes nothing.
  edit(PlaceClip("d", seconds(0), ClipPlacement::primary));
  // 0 s lies before the middle of "a" at 1 s, so "d" goes in front of it.
  EXPECT_EQ(primary(), (std::vector<std::string>{"d", "a", "b"}));
  EXPECT_EQ(refused(PlaceClip("d", seconds(0), ClipPlacement::primary)), "no failure");
  // The two detaching edits were undone and the repeated drop was no edit, which leaves the one
  // move.
  EXPECT_EQ(undos(), 1);
}

}  // namespace
}  // namespace velmor::editor::clip_commands_test
