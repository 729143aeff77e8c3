// Caption editing over a real project folder in virtual time: reads of cues and tracks, the edit
// of one caption's text, style and interval (moving its track when it starts before it), cue
// bodies, the listing's pages, and splitting and merging captions.
#include <velmor_editor/session/caption_editing.hpp>

#include <chrono>

#include <gtest/gtest.h>

#include "support/caption_fixture.hpp"
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor::caption_editing_test {
namespace {

using project::Json;
using testing::CaptionReads;
using testing::failureOf;
using testing::FixtureCue;
using testing::FixtureTrack;
using testing::kCaptionSequence;
using testing::ticks;
using timeline::RationalTime;
using timeline::layout::LayoutBodyId;

// A time as an exact fraction, so seconds(3, 2) is one and a half seconds with no rounding on its
// way to ticks.
RationalTime seconds(std::int64_t n, std::int64_t d = 1) { return RationalTime(n, d); }

// Base of the caption tests: a session over a project folder holding one caption track, "role".
// Subclasses pass their own track to the constructor and reuse the helpers. Unless a test says
// otherwise, A fills seconds 0 to 1 and B seconds 2 to 3, which leaves a one-second hole between
// them.
class CaptionEditingTest : public ::testing::Test {
 protected:
  explicit CaptionEditingTest(FixtureTrack track = FixtureTrack{.cues = {{"A", seconds(0), seconds(1), "First"},
                                                                         {"B", seconds(2), seconds(1), "Second"}}})
      : f(testing::captionDocument(std::move(track))) {}

  EditorCaptionEditing captions() { return EditorCaptionEditing(*f.session); }
  CaptionReads reads() { return CaptionReads(*f.session); }
  // Body ids are derived from the track's handle and the caption's ordinal, counted from 0. The
  // ordinal follows the stored order of the cues and not their start times, so it can differ from
  // an index into cueIds.
  LayoutBodyId captionBody(std::int64_t ordinal) {
    return LayoutBodyId::derived("caption-cue", ordinal, reads().handle("role"), 1);
  }
  // Goes through the session's command route and drives the executor until it answers. Use this
  // when the test needs the edit state, message or data of the result; set() calls the caption
  // editing directly and drops its result.
  EditorSessionCommandResult execute(std::shared_ptr<const EditorCommand> command) {
    return f.run(EditorSessionCommands(*f.session).executeCommand(kCaptionSequence, std::move(command)));
  }
  // A refused edit surfaces as an exception from this call, so tests of refusals wrap it in
  // failureOf, which turns it into a "code: message" string.
  void set(const std::string& id, SetCaptionFields fields) {
    captions().setCaption(kCaptionSequence, SetCaption(id, std::move(fields)));
  }
  // Counts only events that carry an error and belong to the given operation, so other diagnostics
  // gathered in f.events do not disturb the number. Clear f.events first to count a single
  // attempt.
  [[nodiscard]] std::size_t failureEvents(const std::string& operation) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        f.events, [&](const DiagnosticEvent& e) { return e.error != nullptr && e.operation == operation; }));
  }

  testing::SessionFixture f;
};

// Both values in the first command equal what caption A already holds, 48 being its stored font
// size. The command must therefore commit nothing: the version stays and no undo step appears that
// would seem to do nothing.
TEST_F(CaptionEditingTest, AnEditThatChangesNothingKeepsTheVersionAndAChangeIsOneUndoStep) {
  const std::string before = f.session->version();
  const auto same = execute(std::make_shared<SetCaption>("A", SetCaptionFields{.text = "First", .fontSize = 48}));
  EXPECT_EQ(same.edit, EditorSessionEdit::notCommitted);
  EXPECT_EQ(f.session->version(), before);
  EXPECT_EQ(f.session->undoPosition(kCaptionSequence), 0);

  // Three fields change in one command, and they must land as one undo step, so the undo position
  // goes from 0 to 1 and not to 3.
  const auto changed = execute(
      std::make_shared<SetCaption>("A", SetCaptionFields{.text = "Changed", .color = "#FF0000", .positionY = 0.25}));
  EXPECT_EQ(changed.edit, EditorSessionEdit::committed);
  EXPECT_EQ(changed.message, "Caption");
  EXPECT_EQ((*changed.data).at("text"), "Changed");
  EXPECT_EQ((*changed.data).at("color"), "#FF0000");
  EXPECT_EQ(f.session->undoPosition(kCaptionSequence), 1);
  // Caption text lives in a payload document that the element refers to. An edit must point the
  // element at another document and leave "doc-A" untouched, since the state before the edit still
  // refers to it and undo has to bring "First" back.
  const std::string document = reads().query().element(reads().handle("A")).payloadRef()->value();
  EXPECT_NE(document, "doc-A") << "a new document, the old one left as it was";
  EXPECT_EQ(f.session->payloadFor("doc-A")->data().value().at("text"), "First");

  f.session->undo(kCaptionSequence);
  EXPECT_EQ(reads().text("A"), "First");
}

class MovedTrackTest : public CaptionEditingTest {
 protected:
  // The track starts at 10 and cue times are offsets from it, so A is at 10 and B at 15 on the
  // sequence.
  MovedTrackTest()
      : CaptionEditingTest(
            FixtureTrack{.start = seconds(10),
                         .cues = {{"A", seconds(0), seconds(1), "First"}, {"B", seconds(5), seconds(1), "Second"}}}) {}
};

// A moves from 10 to 8, before its track's start of 10, and a cue cannot have a negative offset.
// The track start drops by 2 to 8, A's offset becomes 0, the extent goes from 60 to 62, and B's
// offset must grow from 5 to 7 so that it still starts at 8 + 7 = 15.
TEST_F(MovedTrackTest, ACueMovedBeforeItsTrackMovesTheTrackAndKeepsTheOtherCues) {
  set("A", {.start = CommandTime(8, 1)});
  const CaptionReads r = reads();
  EXPECT_EQ(r.start("role"), ticks(8));
  EXPECT_EQ(r.duration("extent"), ticks(62)) << "the extent gap grows by the move";
  EXPECT_EQ(r.start("B"), ticks(15)) << "other cues keep their absolute starts";
  EXPECT_EQ(r.offset("A"), 0);
  EXPECT_EQ(r.start("A"), ticks(8));
  EXPECT_EQ(f.session->undoPosition(kCaptionSequence), 1);

  // The track start, the extent and the cue were changed by one step, so a single undo must
  // restore them together. A partial undo would leave cues at wrong absolute times.
  f.session->undo(kCaptionSequence);
  EXPECT_EQ(reads().start("role"), ticks(10));
  EXPECT_EQ(reads().duration("extent"), ticks(60));
  EXPECT_EQ(reads().start("A"), ticks(10));
}

// The version is compared after each refusal, which catches an edit that fails only after it has
// already changed part of the timeline.
TEST_F(CaptionEditingTest, RefusalsChangeNothing) {
  const std::string version = f.session->version();
  struct Case {
    const char* name;
    std::function<void()> edit;
    std::string expected;
  };
  // "extent" exists in the track but is no caption, and " A" shows that identifiers are not
  // trimmed. A stroke of 49 is just over the font size of 48. A time of 1/11 second is no whole
  // number of ticks at 1411200000 per second. The track has two captions, so ordinal 2 is the
  // first one past the end.
  const std::vector<Case> cases{
      {"no such caption", [&] { set("extent", {.text = "x"}); }, "missingCaption: Caption clip does not exist"},
      {"no identifier", [&] { set(" A", {.text = "x"}); }, "missingCaption: Caption clip does not exist"},
      {"stale version", [&] { captions().setCaption(kCaptionSequence, SetCaption("A", {.text = "x"}, "other:1")); },
       "staleVersion: Edit context changed"},
      {"blank text", [&] { set("A", {.text = "  "}); }, "invalidArguments: Invalid caption text or style"},
      {"a stroke wider than the font", [&] { set("A", {.strokeWidth = 49}); },
       "invalidArguments: Invalid caption text or style"},
      {"zero duration", [&] { set("A", {.duration = CommandTime(0, 1)}); },
       "invalidArguments: Duration must be positive"},
      {"a start the clock cannot hold", [&] { set("A", {.start = CommandTime(1, 11)}); },
       "invalidTime: Time must fit the timeline clock"},
      {"a start before 0",
       [&] { captions().setCaptionComponentInterval(kCaptionSequence, captionBody(0), -1, ticks(1)); },
       "invalidTime: Caption interval is invalid"},
      {"an ordinal past the end",
       [&] { captions().setCaptionComponentInterval(kCaptionSequence, captionBody(2), 0, ticks(1)); },
       "missingCaption: Caption no longer exists"},
  };
  // Each case runs against the same untouched session, so the order of the cases does not matter
  // as long as every one of them leaves the version alone.
  for (const Case& c : cases) {
    f.events.clear();
    EXPECT_EQ(failureOf(c.edit), c.expected) << c.name;
    EXPECT_EQ(f.session->version(), version) << c.name;
  }
  // The clock's refusal is reported once to the edit diagnostics.
  f.events.clear();
  (void)failureOf([&] { set("A", {.start = CommandTime(1, 11)}); });
  // Exactly one event: a refusal raised deep in the time conversion must not be reported again by
  // the callers it passes through on its way out.
  EXPECT_EQ(failureEvents("setCaption"), 1U);
}

// Maps bodies to cues and back. Ordinals 0 and 1 are A and B, and the extent gap takes no ordinal.
// The track's own body and the gap are valid inputs that belong to no caption, so they answer
// nullopt instead of throwing.
TEST_F(CaptionEditingTest, BodiesAndTheirCuesCountOnlyCaptions) {
  const timeline::ElementHandle role = reads().handle("role");
  const LayoutBodyId first = LayoutBodyId::derived("caption-cue", 0, role, 1);
  const LayoutBodyId second = LayoutBodyId::derived("caption-cue", 1, role, 1);
  EXPECT_EQ(captions().resolveCaptionComponent(kCaptionSequence, first), reads().handle("A"));
  EXPECT_EQ(captions().resolveCaptionComponent(kCaptionSequence, second), reads().handle("B"));
  EXPECT_EQ(captions().resolveCaptionComponent(kCaptionSequence, LayoutBodyId::element(role)), std::nullopt);
  EXPECT_EQ(captions().captionComponentFor(kCaptionSequence, reads().handle("B")), second);
  EXPECT_EQ(captions().captionComponentFor(kCaptionSequence, reads().handle("extent")), std::nullopt);

  // A drag of the second body: absolute start and length.
  captions().setCaptionComponentInterval(kCaptionSequence, second, ticks(3), ticks(2));
  // B went from seconds 2 to 3 to seconds 3 to 5. The interval is given as a start on the sequence
  // and a length, not as a start and an end.
  EXPECT_EQ(reads().start("B"), ticks(3));
  EXPECT_EQ(reads().duration("B"), ticks(2));
}

// Checks the incremental layout against a full one. A text edit changes no geometry, so no body
// may be reported as changed, while a new duration may touch only the body of the edited cue.
TEST_F(CaptionEditingTest, AnEditedCaptionIsLaidOutAloneAndAsAFreshBuildHasIt) {
  const LayoutBodyId role = LayoutBodyId::element(reads().handle("role"));
  const auto components = [&] { return *f.session->layout(kCaptionSequence).currentComponents(); };
  const std::vector<LayoutBodyId>* cues = &components().componentBodies(role);
  set("B", {.text = "Changed"});
  EXPECT_EQ(&components().componentBodies(role), cues) << "the track's cues are kept";
  EXPECT_TRUE(components().solvedScene().changedBodies().isEmpty());

  set("B", {.duration = CommandTime(3, 2)});
  EXPECT_EQ(&components().componentBodies(role), cues);
  std::vector<LayoutBodyId> moved;
  for (const LayoutBodyId& id : components().solvedScene().changedBodies()) moved.push_back(id);
  // Only B, ordinal 1, is reported. It still starts at 2 and now lasts 3/2, so its body ends at
  // three and a half seconds; A and the track itself must not appear in the list.
  EXPECT_EQ(moved, std::vector<LayoutBodyId>{captionBody(1)});
  EXPECT_EQ(components().solvedScene().body(captionBody(1))->end(), ticks(2) + ticks(3, 2));
  EXPECT_TRUE(f.session->refreshLayoutGeometry(kCaptionSequence).changedBodies().empty())
      << "a full build places every body alike";
}

// The same start of 3/2 seconds is written in two ways. The query reduces it to 3 over 2, while
// the listing gives 2116800000 over 1411200000, the raw ticks over the tick rate. Numerators are
// strings and denominators numbers in both.
TEST_F(CaptionEditingTest, QueriesReduceTimesAndListingsKeepTheTickRate) {
  set("B", {.start = CommandTime(3, 2)});
  const Json query = captions().queryCaption(kCaptionSequence, "B");
  // Comparing the written text, not the parsed value, also fixes the order of the members and the
  // form of the numbers, such as 48.0 for a whole font size.
  EXPECT_EQ(project::writeJson(query),
            R"({"captionId":"B","text":"Second","fontSize":48.0,"color":"#FFFFFF","strokeColor":"#000000",)"
            R"("strokeWidth":0.0,"positionY":-0.3,"start":{"numerator":"3","denominator":2},)"
            R"("duration":{"numerator":"1","denominator":1},"timeDomain":"sequence"})");
  const Json page = captions().listCaptions(kCaptionSequence, ListCaptions("role"));
  EXPECT_EQ(page.at("saveState"), "pending");
  EXPECT_EQ(page.at("cues").at(1).at("start"), (Json{{"numerator", "2116800000"}, {"denominator", 1411200000}}));
  EXPECT_EQ(page.at("cues").at(1).at("duration"), (Json{{"numerator", "1411200000"}, {"denominator", 1411200000}}));

  // The edit is not on disk at once, so the first listing says "pending". Moving the virtual clock
  // by 400 milliseconds and settling lets the delayed save finish, after which the same listing
  // must say "saved".
  f.executor.advance(std::chrono::milliseconds(400));
  f.settle();
  EXPECT_EQ(captions().listCaptions(kCaptionSequence, ListCaptions()).at("saveState"), "saved");
}

// With 45 cues, the first four start at 22, 21, 21 and 20, and the rest run from 40 down to 0.
// Starts 20 and 22 are then held by two cues each and 21 by three, which gives the page order real
// ties to break.
std::vector<FixtureCue> manyCues(int count) {
  std::vector<FixtureCue> cues;
  for (int i = 0; i < count; ++i) {
    // Stored out of start order; two pairs share a start.
    const int start = (count - 1 - i) / (i < 4 ? 2 : 1);
    // Ids run from "cue-100" to "cue-144". Three digits throughout make the text order of the ids
    // equal to their number order, which the tie check relies on.
    cues.push_back(
        {"cue-" + std::to_string(100 + i), RationalTime(start, 1), RationalTime(1, 2), "Cue " + std::to_string(i)});
  }
  return cues;
}

class CaptionPageTest : public CaptionEditingTest {
 protected:
  CaptionPageTest() : CaptionEditingTest(FixtureTrack{.cues = manyCues(45)}) {}
};

// Of 45 cues, a page of 20 from offset 40 holds the last 5 and has a null nextOffset, which tells
// the caller to stop. The page from offset 0 names 20 as the next offset.
TEST_F(CaptionPageTest, PagesRunInStartOrderWithIdsBreakingTies) {
  const Json tail = captions().listCaptions(kCaptionSequence, ListCaptions("role", 40, 20));
  EXPECT_EQ(tail.at("cues").size(), 5U);
  EXPECT_EQ(tail.at("total"), 45);
  EXPECT_EQ(tail.at("offset"), 40);
  EXPECT_TRUE(tail.at("nextOffset").is_null());
  const Json head = captions().listCaptions(kCaptionSequence, ListCaptions("role", 0, 20));
  EXPECT_EQ(head.at("nextOffset"), 20);
  EXPECT_EQ(head.at("roleId"), "role");
  EXPECT_EQ(head.at("timeDomain"), "sequence");

  // Pairs compare by start and then by id, which is the order the listing promises. At second 21,
  // for example, it is cue-101, cue-102, cue-123, although they are not stored next to each other.
  std::vector<std::pair<std::int64_t, std::string>> expected;
  for (const FixtureCue& cue : manyCues(45))
    expected.emplace_back(timeline::TimelineClock::toTicks(cue.offset), cue.id);
  std::ranges::sort(expected);
  std::vector<std::string> ids;
  for (const auto& [start, id] : expected) ids.push_back(id);
  EXPECT_EQ(reads().cueIds("role"), ids);

  EXPECT_EQ(project::writeJson(captions().listCaptions(kCaptionSequence, ListCaptions()).at("tracks")),
            R"([{"roleId":"role","name":"Track","language":"en","cueCount":45}])");
  EXPECT_NO_THROW((void)captions().listCaptions(kCaptionSequence, ListCaptions("role", 0, 100)));
  // The limit runs from 1 to 100 inclusive: 100 passes just above, while 0 and 101 are refused, as
  // is a negative offset. Bad values are refused and not clamped.
  for (const auto& [offset, limit] : {std::pair{0, 0}, {0, 101}, {-1, 20}}) {
    EXPECT_EQ(failureOf([&] { (void)captions().listCaptions(kCaptionSequence, ListCaptions("role", offset, limit)); }),
              "invalidArguments: Invalid caption page")
        << offset << " " << limit;
  }
  EXPECT_EQ(failureOf([&] { (void)captions().listCaptions(kCaptionSequence, ListCaptions("nope")); }),
            "missingCaptionRole: Target caption role does not exist. Call caption_list with only workspaceId (omit "
            "roleId) to list valid track IDs.");
}

class SerialTrackTest : public CaptionEditingTest {
 protected:
  SerialTrackTest()
      : CaptionEditingTest(FixtureTrack{.cues = {{"A", seconds(0), seconds(1), "First"}}, .serial = true}) {}
};

// The refusal depends on the fields given and not on the caption: the same cue of a serial track
// rejects a start but takes a new font size.
TEST_F(SerialTrackTest, StartsNeedAParallelTrackButStylesDoNot) {
  EXPECT_EQ(failureOf([&] { set("A", {.start = CommandTime(1, 1)}); }),
            "unsupported: Caption start editing requires a parallel caption role");
  set("A", {.fontSize = 60});
  EXPECT_EQ(captions().caption(kCaptionSequence, "A").fontSize(), 60);
}

// Split and merge.

class SplitTest : public CaptionEditingTest {
 protected:
  // The texts serve the boundary cases. E is a single emoji, one code point that takes two UTF-16
  // units, and S is a letter followed only by spaces. A has plenty of text and a length of 3, so
  // it can be split cleanly.
  SplitTest()
      : CaptionEditingTest(FixtureTrack{.cues = {{"A", seconds(0), seconds(3), "Hello world"},
                                                 {"E", seconds(4), seconds(1), "\xF0\x9F\x98\x80"},
                                                 {"S", seconds(6), seconds(1), "a   "}}}) {}
  // The offset counts from the caption's own start, not from that of the sequence: E starts at 4
  // and is split with 1/2. The text index counts UTF-16 units; without one the middle code point
  // is used.
  void split(const std::string& id, CommandTime offset, std::optional<std::int64_t> textIndex = std::nullopt) {
    captions().splitCaption(kCaptionSequence, SplitCaption(id, offset, textIndex));
  }
};

// "Hello world" has 11 code points, so the middle is 11 / 2 = 5, and the blank at the cut is
// trimmed from the second half. The length of 3 splits at 1 into 1 and 2. The undo position ends
// at 2 because the style edit and the split are one step each.
TEST_F(SplitTest, SplitsAtTheMiddleCodePointAndKeepsIdAndStyle) {
  set("A", {.color = "#00FF00", .fontSize = 40});
  split("A", CommandTime(1, 1));
  EXPECT_EQ(reads().text("A"), "Hello");
  EXPECT_EQ(reads().duration("A"), ticks(1));
  const std::vector<std::string> ids = reads().cueIds("role");
  ASSERT_EQ(ids.size(), 4U);
  EXPECT_EQ(ids[0], "A");
  // cueIds is in start order, so the new caption at second 1 comes right after A and before E at
  // 4, even though it is stored last.
  const std::string added = ids[1];
  EXPECT_EQ(reads().text(added), "world");
  EXPECT_EQ(reads().start(added), ticks(1));
  EXPECT_EQ(reads().duration(added), ticks(2));
  const EditorCaption second = captions().caption(kCaptionSequence, added);
  EXPECT_EQ(second.fontSize(), 40);
  EXPECT_EQ(second.style().color, "#00FF00");
  EXPECT_EQ(f.session->undoPosition(kCaptionSequence), 2);
  // The published layout shows the new cue: appended, it is the fourth caption of the track.
  EXPECT_EQ(captions().captionComponentFor(kCaptionSequence, reads().handle(added)), captionBody(3));
  const auto components = f.session->layout(kCaptionSequence).currentComponents();
  EXPECT_EQ(components->componentBodies(LayoutBodyId::element(reads().handle("role"))).size(), 4U);
}

TEST_F(SplitTest, RefusesBoundariesThatLeaveAnEmptyOrBrokenHalf) {
  // "Hello world" is 11 units long, so 0 and 11 would each leave an empty half and only 1 to 10
  // can work. Splitting S at 1 gives "a" and three spaces. An unknown id and an element that is no
  // caption get different messages.
  const struct {
    const char* name;
    std::string id;
    CommandTime offset;
    std::optional<std::int64_t> textIndex;
    std::string expected;
  } cases[] = {
      {"one emoji", "E", CommandTime(1, 2), std::nullopt, "invalidArguments: Caption text is too short"},
      {"inside a surrogate pair", "E", CommandTime(1, 2), 1, "invalidArguments: Invalid text boundary"},
      {"at the text's end", "A", CommandTime(1, 1), 11, "invalidArguments: Invalid text boundary"},
      {"before the first unit", "A", CommandTime(1, 1), 0, "invalidArguments: Invalid text boundary"},
      {"a blank half", "S", CommandTime(1, 2), 1, "invalidArguments: Both captions need text"},
      {"at the start", "A", CommandTime(0, 1), std::nullopt, "invalidTime: Split must be inside caption"},
      {"at the end", "A", CommandTime(3, 1), std::nullopt, "invalidTime: Split must be inside caption"},
      {"off the clock", "A", CommandTime(1, 11), std::nullopt, "invalidTime: Time must fit the timeline clock"},
      {"no element", "nothing", CommandTime(1, 1), std::nullopt, "missingCaption: Caption does not exist"},
      {"no caption", "extent", CommandTime(1, 1), std::nullopt, "missingCaption: Caption clip does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { split(c.id, c.offset, c.textIndex); }), c.expected) << c.name;
  }
  // No refused split may have left a revision behind. The split that follows gives index 5 by hand
  // and cuts where the automatic choice does.
  EXPECT_EQ(f.session->revision(), 0);
  split("A", CommandTime(1, 1), 5);
  EXPECT_EQ(reads().text("A"), "Hello");
}

class MergeTest : public CaptionEditingTest {
 protected:
  // Stored as A, B, C but starting at 0, 2 and 1, so stored order and start order differ.
  MergeTest()
      : CaptionEditingTest(FixtureTrack{.cues = {{"A", seconds(0), seconds(1), " One "},
                                                 {"B", seconds(2), seconds(1), "Three"},
                                                 {"C", seconds(1), seconds(1), "Two"}}}) {}
  void merge(std::vector<std::string> ids) {
    captions().mergeCaptions(kCaptionSequence, MergeCaptions(std::move(ids)));
  }
};

// The ids are passed in a third order, and only start order may count: A, C, B. Each text is
// trimmed, so " One " gives "One", and the parts are joined by line breaks. A keeps its id and
// grows to the end of B, 2 + 1 = 3. Removing the other two belongs to the same undo step.
TEST_F(MergeTest, MergesIntoTheEarliestCaptionInStartOrder) {
  merge({"B", "A", "C"});
  EXPECT_EQ(reads().text("A"), "One\nTwo\nThree");
  EXPECT_EQ(reads().start("A"), 0);
  EXPECT_EQ(reads().duration("A"), ticks(3));
  EXPECT_FALSE(reads().exists("B"));
  EXPECT_FALSE(reads().exists("C"));
  EXPECT_EQ(reads().cueIds("role"), std::vector<std::string>{"A"});
  EXPECT_EQ(f.session->undoPosition(kCaptionSequence), 1);
}

TEST_F(MergeTest, RefusesRepeatsSinglesAndCaptionsOfTwoTracks) {
  const Json other = captions().createCaptionTrack(kCaptionSequence, CreateCaptionTrack("Other", "fr"));
  const Json added = captions().addCaptions(
      kCaptionSequence,
      AddCaptions(other.at("roleId").get<std::string>(),
                  {{.text = "Elsewhere", .start = CommandTime(0, 1), .duration = CommandTime(1, 1)}}));
  const std::string elsewhere = added.at("captionIds").at(0).get<std::string>();
  // Creating the second track and its caption has already moved the revision, so the check
  // compares with this value and not with 0.
  const std::int64_t revision = f.session->revision();
  const struct {
    std::vector<std::string> ids;
    std::string expected;
  } cases[] = {
      {{"A", "A"}, "invalidSelection: Select distinct captions"},
      {{"A"}, "invalidSelection: Select distinct captions"},
      {{"A", elsewhere}, "invalidSelection: Captions must share one role"},
      {{"A", "gone"}, "missingCaption: Caption does not exist"},
      {{"A", "extent"}, "missingCaption: Caption clip does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf([&] { merge(c.ids); }), c.expected) << c.expected;
  EXPECT_EQ(f.session->revision(), revision);
}

}  // namespace
}  // namespace velmor::editor::caption_editing_test
