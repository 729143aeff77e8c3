// Caption tracks and appended cues over a real project folder: new tracks, the extent that grows
// with its cues, explicit and copied timing, the limits of one call, and undo.
#include <gtest/gtest.h>

#include "support/caption_fixture.hpp"
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_components.hpp>

namespace velmor::editor::caption_tracks_test {
namespace {

using project::Json;
using testing::CaptionReads;
using testing::failureOf;
using testing::FixtureTrack;
using testing::kCaptionSequence;
using testing::ticks;
using timeline::RationalTime;

// Fills start and duration and leaves sourceCaptionId unset, which is the explicit form of the two
// timing forms a cue may use; the copied form is written out where a test needs it.
CaptionCueInput timedCue(std::string text, CommandTime start, CommandTime duration) {
  return CaptionCueInput{.text = std::move(text), .start = start, .duration = duration};
}

// Runs the caption commands against a session opened on a generated document. The default document
// has a 60 s primary storyline and a track holding one cue, "A", which starts at 3/7 s and lasts 1
// s.
class CaptionTracksTest : public ::testing::Test {
 protected:
  // Derived fixtures vary the document through these three arguments. Passing std::nullopt as the
  // track gives a document without any caption track, and the settings reach the canvas tests as
  // raw JSON.
  explicit CaptionTracksTest(std::optional<FixtureTrack> track = FixtureTrack{.cues = {{"A", RationalTime(3, 7),
                                                                                        RationalTime(1, 1), "Source"}}},
                             RationalTime primary = RationalTime(60, 1), Json settings = Json::object())
      : f(testing::captionDocument(std::move(track), primary, std::move(settings))) {}

  // Builds a new editing object on each call, so no test can carry one from before an edit or undo
  // to after it.
  EditorCaptionEditing captions() { return EditorCaptionEditing(*f.session); }
  CaptionReads reads() { return CaptionReads(*f.session); }
  // The default role id names the fixture's own track. Refusals leave as exceptions, so the
  // refusal tests wrap this call in failureOf.
  Json add(std::vector<CaptionCueInput> cues, std::string roleId = "role") {
    return captions().addCaptions(kCaptionSequence, AddCaptions(std::move(roleId), std::move(cues)));
  }
  Json create(std::string name, std::string language) {
    return captions().createCaptionTrack(kCaptionSequence, CreateCaptionTrack(std::move(name), std::move(language)));
  }
  // Counts the connections above the primary storyline, the side where createCaptionTrack hangs a
  // new track. One connected below would not be counted.
  [[nodiscard]] std::int64_t connectionCount() {
    const timeline::TimelineQuery& q = reads().query();
    return static_cast<std::int64_t>(
        q.connectionsInSemanticOrder(q.version().roots().primaryStoryline, timeline::ConnectionSide::above).size());
  }

  testing::SessionFixture f;
};

class EmptyPrimaryTest : public CaptionTracksTest {
 protected:
  // Combines no track with a primary storyline of zero length, so a new track finds no content to
  // be anchored to.
  EmptyPrimaryTest() : CaptionTracksTest(std::nullopt, RationalTime::zero()) {}
};

TEST_F(EmptyPrimaryTest, ANewTrackNeedsContentToHangOn) {
  EXPECT_EQ(failureOf([&] { (void)create("Words", "de"); }),
            "missingCaptionAnchor: Captions require content on the primary storyline");
  // A revision still at 0 shows that the refusal came before anything was published.
  EXPECT_EQ(f.session->revision(), 0);
}

class NoTrackTest : public CaptionTracksTest {
 protected:
  // Keeps the default 60 s primary storyline, so the track that gets created has content to hang
  // on and a length to take over.
  NoTrackTest() : CaptionTracksTest(std::nullopt) {}
};

TEST_F(NoTrackTest, ANewTrackSpansThePrimaryStorylineAndOneUndoTakesItAway) {
  const Json answer = create("Words", "de");
  const std::string roleId = answer.at("roleId").get<std::string>();
  // The role id is generated, so it is spliced into the expected text. Comparing the written JSON
  // also pins the key order and the absence of further keys.
  EXPECT_EQ(project::writeJson(answer), R"({"roleId":")" + roleId + R"(","captionIds":[],"cueCount":0})");
  const timeline::TimelineQuery& q = reads().query();
  const timeline::ElementRecord& role = q.element(reads().handle(roleId));
  // The new track takes its length from the primary storyline, 60 s here, as it has no cue to
  // derive one from.
  EXPECT_EQ(role.duration(), ticks(60));
  // In a parallel storyline the members carry their own offsets, so cues may overlap or leave
  // holes without pushing one another along.
  EXPECT_EQ(q.storylineTimeDomain(*role.containerStoryline()), timeline::TimeDomain::parallel);
  // An ASSERT, because the next line reads member 0. That single member is the gap which holds the
  // track's length while there are no cues.
  ASSERT_EQ(q.storylineLength(*role.containerStoryline()), 1);
  const timeline::ElementRecord& extent = q.element(q.elementAt(*role.containerStoryline(), 0));
  EXPECT_EQ(extent.structure(), timeline::ElementStructure::gap);
  EXPECT_EQ(extent.duration(), ticks(60));
  // The count stays at 0 although the storyline already has one member: the extent gap is not a
  // cue.
  EXPECT_EQ(project::writeJson(captions().listCaptions(kCaptionSequence, ListCaptions()).at("tracks")),
            R"([{"roleId":")" + roleId + R"(","name":"Words","language":"de","cueCount":0}])");
  EXPECT_EQ(connectionCount(), 1);

  // Another track of the same language is a track of its own.
  const Json second = create("More", "de");
  EXPECT_NE(second.at("roleId"), answer.at("roleId"));
  // A name of a single space counts as missing. This refusal adds no undo step, which is why the
  // two undos below are enough for the two tracks created.
  EXPECT_EQ(failureOf([&] { (void)create(" ", "de"); }), "invalidCaptionRole: Name and language are required");

  // Undo runs backwards, so the first call removes "More" and the second removes "Words".
  f.session->undo(kCaptionSequence);
  f.session->undo(kCaptionSequence);
  EXPECT_FALSE(reads().exists(roleId));
  EXPECT_EQ(connectionCount(), 0);
  // The query is fetched again here, since the one taken above describes the version after the
  // first track was created. The one storyline left is the primary.
  EXPECT_EQ(reads().query().storylineHandles().size(), 1U) << "the cue storylines went with their tracks";
}

TEST_F(CaptionTracksTest, TheExtentGrowsToTheLatestCueAndNeverShrinks) {
  // This cue ends at 29 + 1 = 30 s, well inside the 60 s extent, so the extent must stay as it is
  // instead of being cut back to the latest cue.
  add({timedCue("Short", CommandTime(29, 1), CommandTime(1, 1))});
  EXPECT_EQ(reads().duration("extent"), ticks(60));
  // This cue ends at 89 + 1 = 90 s, past the 60 s extent. The gap and the track's container must
  // both grow to 90 s, or the cue would reach beyond its own track.
  const Json answer = add({timedCue("Late", CommandTime(89, 1), CommandTime(1, 1))});
  EXPECT_EQ(reads().duration("extent"), ticks(90));
  EXPECT_EQ(reads().duration("role"), ticks(90));
  EXPECT_EQ(answer.at("roleId"), "role");
  EXPECT_EQ(answer.at("cueCount"), 1);
  const std::string late = answer.at("captionIds").at(0).get<std::string>();
  // The fixture's track begins at 0, so the cue's start reads the same on the timeline as in the
  // command.
  EXPECT_EQ(reads().start(late), ticks(89));
  EXPECT_EQ(reads().query().element(reads().handle(late)).name(), "Late");
  // The published layout shows every cue of the track as a body.
  const auto components = f.session->layout(kCaptionSequence).currentComponents();
  // The three bodies are "A", "Short" and "Late". The extent gap is a member of the same storyline
  // but gets no body.
  EXPECT_EQ(components->componentBodies(timeline::layout::LayoutBodyId::element(reads().handle("role"))).size(), 3U);
}

// The reads remember the kinds of a version's elements: each read sees the version it asks about.
TEST_F(CaptionTracksTest, ReadsFollowAppendsThroughUndoAndRedo) {
  // Both lambdas ask again on each call, so a kind remembered from a version before the undo or
  // redo would show up as a wrong count or a wrong handle.
  const auto cueCount = [&] {
    return captions().listCaptions(kCaptionSequence, ListCaptions()).at("tracks").at(0).at("cueCount");
  };
  // Goes from a layout body back to a clip: index 0 among the cue bodies derived from the track
  // must resolve to the element handle of that cue.
  const auto firstCue = [&] {
    return captions().resolveCaptionComponent(
        kCaptionSequence, timeline::layout::LayoutBodyId::derived("caption-cue", 0, reads().handle("role"), 1));
  };
  EXPECT_EQ(reads().cueIds("role"), std::vector<std::string>{"A"});
  const std::string early =
      add({timedCue("Early", CommandTime(0, 1), CommandTime(1, 4))}).at("captionIds").at(0).get<std::string>();
  // cueIds answers in time order. The new cue starts at 0 and "A" at 3/7 s, so the new one is
  // listed first although it was appended later.
  EXPECT_EQ(reads().cueIds("role"), (std::vector<std::string>{early, "A"}));
  EXPECT_EQ(cueCount(), 2);
  f.session->undo(kCaptionSequence);
  EXPECT_EQ(reads().cueIds("role"), std::vector<std::string>{"A"});
  EXPECT_EQ(cueCount(), 1);
  // With the append undone, "A" is the sole cue and index 0 can only be "A". The same question
  // after the redo tells time order and track order apart.
  EXPECT_EQ(firstCue(), reads().handle("A"));
  f.session->redo(kCaptionSequence);
  EXPECT_EQ(reads().cueIds("role"), (std::vector<std::string>{early, "A"}));
  EXPECT_EQ(cueCount(), 2);
  EXPECT_EQ(firstCue(), reads().handle("A")) << "the new cue comes after A in the track";
  // The opposite direction of the lookup has to agree with it. Body indices follow the order in
  // the track, so the cue that is first in time has index 1.
  EXPECT_EQ(captions().captionComponentFor(kCaptionSequence, reads().handle(early)),
            timeline::layout::LayoutBodyId::derived("caption-cue", 1, reads().handle("role"), 1));
}

TEST_F(CaptionTracksTest, TimesTruncateToTicksOrCopyTheSourceExactly) {
  // One call mixes both timing forms: a start that falls between two ticks, and a cue that takes
  // its timing from "A".
  const Json answer = add({timedCue("Eleventh", CommandTime(1, 11), CommandTime(1, 1)),
                           CaptionCueInput{.text = "Copied", .sourceCaptionId = "A"}});
  const std::string eleventh = answer.at("captionIds").at(0).get<std::string>();
  const std::string copied = answer.at("captionIds").at(1).get<std::string>();
  // One eleventh of a second is not a whole number of ticks. At 1,411,200,000 ticks a second it
  // comes to 128,290,909.09, and the fraction is dropped.
  EXPECT_EQ(reads().start(eleventh), 128'290'909);
  // The copy is compared in ticks with its source, so no rounding may creep in on the way.
  EXPECT_EQ(reads().start(copied), reads().start("A"));
  EXPECT_EQ(reads().duration(copied), reads().duration("A"));
  EXPECT_EQ(f.session->undoPosition(kCaptionSequence), 1) << "one append, one undo step";
  // The caption edit refuses the same time.
  EXPECT_EQ(
      failureOf([&] { captions().setCaption(kCaptionSequence, SetCaption(eleventh, {.start = CommandTime(1, 11)})); }),
      "invalidTime: Time must fit the timeline clock");
}

TEST_F(CaptionTracksTest, RefusalsComeBeforeAnyChange) {
  // One character past 65,536, in UTF-16 units as well as in bytes.
  const std::string wide(65537, 'x');
  std::string cjk;
  // Well under 65,536 units, so this text can be refused for its byte length alone.
  for (int i = 0; i < 30000; ++i) cjk += "\xE5\xAD\x97";  // 30,000 UTF-16 units, 90,000 bytes
  const CommandTime one(1, 1);
  // These cues have neither timing nor source, which is an error of its own. Getting the message
  // about the number of cues instead shows that the count is checked before any cue is read.
  std::vector<CaptionCueInput> tooMany(201, CaptionCueInput{.text = "unread"});
  // The messages tell which check fired. At 1,411,200,000 ticks a second, 7,000,000,000 s is about
  // 9.88e18 ticks, above the 64-bit limit of about 9.22e18. A start of 6,000,000,000 s still fits
  // at 8.47e18, but another 600,000,000 s brings the end to 9.31e18. A duration of 1/2,000,000,000
  // s is 0.7 of a tick and truncates to 0.
  const struct {
    const char* name;
    std::vector<CaptionCueInput> cues;
    // The lookups check the kind as well as the id. "extent" exists but is a gap, so it is no
    // source caption; "A" exists but is a cue, so it is no target track.
    std::string roleId;
    std::string expected;
  } cases[] = {
      {"no cues", {}, "role", "invalidCaptions: Supply between 1 and 200 cues"},
      {"201 cues, none read", tooMany, "role", "invalidCaptions: Supply between 1 and 200 cues"},
      {"no timing",
       {{.text = "x", .start = one}},
       "role",
       "invalidCaptions: Supply sourceCaptionId OR both start and duration"},
      {"source and timing",
       {{.text = "x", .sourceCaptionId = "A", .start = one}},
       "role",
       "invalidCaptions: Do not combine sourceCaptionId and timing"},
      {"no source caption",
       {{.text = "x", .sourceCaptionId = "extent"}},
       "role",
       "missingCaption: Caption clip does not exist"},
      {"a time past 64 bits",
       {timedCue("x", CommandTime(7'000'000'000, 1), one)},
       "role",
       "invalidCaptions: Caption time is too large"},
      {"an end past 64 bits",
       {timedCue("x", CommandTime(6'000'000'000, 1), CommandTime(600'000'000, 1))},
       "role",
       "invalidCaptions: Invalid caption text or timing"},
      {"blank text", {timedCue(" \n", one, one)}, "role", "invalidCaptions: Invalid caption text or timing"},
      {"65,537 UTF-16 units", {timedCue(wide, one, one)}, "role", "invalidCaptions: Invalid caption text or timing"},
      {"over 65,536 UTF-8 bytes", {timedCue(cjk, one, one)}, "role", "invalidCaptions: Invalid caption text or timing"},
      {"under a tick",
       {timedCue("x", one, CommandTime(1, 2'000'000'000))},
       "role",
       "invalidCaptions: Invalid caption text or timing"},
      {"a NUL", {timedCue(std::string("a\0b", 3), one, one)}, "role", "invalidCaptions: Invalid generated text"},
      {"no such track", {timedCue("x", one, one)}, "A", "missingCaptionRole: Target caption role does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { (void)add(c.cues, c.roleId); }), c.expected) << c.name;
  }
  // The cue itself is valid here, so the expected version "old:1", which is not the session's, is
  // the sole reason for the refusal.
  EXPECT_EQ(failureOf([&] {
              (void)captions().addCaptions(kCaptionSequence, AddCaptions("role", {timedCue("x", one, one)}, "old:1"));
            }),
            "staleVersion: Edit context changed");
  // Checked once after all the refusals: neither the revision nor the track moved, so no case left
  // part of its cues behind.
  EXPECT_EQ(f.session->revision(), 0);
  EXPECT_EQ(reads().cueIds("role").size(), 1U);

  std::vector<CaptionCueInput> most;
  // Two hundred is the largest accepted count, the other side of the 201 refused above.
  for (int i = 0; i < 200; ++i) most.push_back(timedCue("Cue", CommandTime(i, 1), one));
  EXPECT_EQ(add(most).at("cueCount"), 200);
}

// The track begins at 5 s instead of 0 and has no extent gap, so both refusals can be reached with
// one document.
class LateTrackTest : public CaptionTracksTest {
 protected:
  LateTrackTest()
      : CaptionTracksTest(FixtureTrack{.start = RationalTime(5, 1),
                                       .cues = {{"A", RationalTime(0, 1), RationalTime(1, 1), "Only"}},
                                       .withGap = false}) {}
};

TEST_F(LateTrackTest, CuesBeforeTheTrackOrATrackWithoutExtentAreRefused) {
  // 4 s lies before the track's start at 5 s. The track also lacks its gap, so this message shows
  // that the start is checked first.
  EXPECT_EQ(failureOf([&] { (void)add({timedCue("Early", CommandTime(4, 1), CommandTime(2, 1))}); }),
            "captionBeforeRole: Target captions start before the connected caption role");
  // 6 s is past the start at 5 s, so the call gets through that check and reaches the search for
  // the gap.
  EXPECT_EQ(failureOf([&] { (void)add({timedCue("Later", CommandTime(6, 1), CommandTime(1, 1))}); }),
            "invalidCaptionRole: Caption role has no extent gap");
  EXPECT_EQ(f.session->revision(), 0);
  EXPECT_EQ(reads().cueIds("role").size(), 1U);
}

class SmallCanvasTest : public CaptionTracksTest {
 protected:
  // Keeps the 60 s primary storyline and changes just the canvas, to two thirds of 1920 by 1080 in
  // both directions.
  SmallCanvasTest()
      : CaptionTracksTest(FixtureTrack{}, RationalTime(60, 1),
                          Json{{"renderSize", {{"width", 1280.0}, {"height", 720.0}}}}) {}
};

TEST_F(SmallCanvasTest, NewCaptionsTakeTheDefaultStyleOfTheCanvas) {
  const Json answer = add({timedCue("Styled", CommandTime(1, 1), CommandTime(1, 1))});
  // The style is read back from the stored caption. The cue gave a text and timing only, so the
  // size, colours, stroke and position are all defaults.
  const EditorCaption caption = captions().caption(kCaptionSequence, answer.at("captionIds").at(0).get<std::string>());
  // The font size follows the canvas: 48 at a height of 1080 becomes 48 * 720 / 1080 = 32.
  EXPECT_EQ(project::writeJson(caption.toJson()),
            R"({"text":"Styled","fontSize":32.0,"color":"#FFFFFF","strokeColor":"#000000","strokeWidth":0.0,)"
            R"("positionY":-0.3})");
}

// With empty settings the session falls back to its default canvas, the counterpart of the 1280 by
// 720 case.
TEST_F(CaptionTracksTest, NewCaptionsTakeFontSize48OnA1080Canvas) {
  const Json answer = add({timedCue("Styled", CommandTime(1, 1), CommandTime(1, 1))});
  EXPECT_EQ(captions().caption(kCaptionSequence, answer.at("captionIds").at(0).get<std::string>()).fontSize(), 48);
}

}  // namespace
}  // namespace velmor::editor::caption_tracks_test
