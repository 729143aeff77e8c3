// Property edits of clips through a real session over a project folder: publication, keyframes,
// transform, audio gain and detachment, masks, effects and strokes.
#include <velmor_editor/session/property_commands.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_editor/commands/property_edits.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor::property_commands_test {
namespace {

using project::Json;
using testing::failureOf;
using testing::kTicksPerSecond;
using timeline::ElementId;
using timeline::RationalTime;
using timeline::SequenceId;

// The documents built here hold this one sequence, so edits, undo positions and record lookups can
// share the same id.
const SequenceId kSequence("sequence-1");

// Clips "a" (video with sound, 0-2 s) and "b" (video without sound, 2-4 s) on the primary
// storyline, "c" (video with sound) connected above "a" at 0.5 s, "i" (image) connected below "b"
// and "s" (audio) connected below "a".
project::TimelineDocument propertyDocument(Json settings = Json::object()) {
  using namespace timeline;
  // The source range starts at 0 and is as long as the clip, 2 s, so clip time and source time run
  // together. For "a", which also starts the sequence, a key edited at 1000 ms is therefore read
  // back at exactly one second of source ticks.
  const auto clip = [](const char* name, const char* payload) {
    return ElementDto(
        ElementId(name), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(2, 1)),
        RationalTime(2, 1),
        {.payloadRef = PayloadRef(payload), .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1))});
  };
  // The first time is the point on the anchor where the target hangs: "c" at 1/2 on "a" starts at
  // 0.5 s, and "i" at 0 on "b" starts at 2 s, because "b" does.
  const auto link = [](const char* id, const char* anchor, const char* target, RationalTime at, ConnectionSide side) {
    return ConnectionDto(ConnectionId(id), ElementId(anchor), ElementId(target), at, RationalTime(0, 1), side);
  };
  // The storyline is serial, so "b" gets its start of 2 s from the length of "a". The other three
  // clips are missing from the storyline list and get their place through the connections alone.
  TimelineDto sequence(kSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), {ElementId("a"), ElementId("b")}, TimeDomain::serial)},
                       {clip("a", "p-av"), clip("b", "p-v"), clip("c", "p-av"), clip("i", "p-img"), clip("s", "p-aud")},
                       {link("l-c", "a", "c", RationalTime(1, 2), ConnectionSide::above),
                        link("l-i", "b", "i", RationalTime(0, 1), ConnectionSide::below),
                        link("l-s", "a", "s", RationalTime(0, 1), ConnectionSide::below)});
  // The track indexes decide which commands a clip accepts: "p-v" has no audioTrackIndex, so "b"
  // is refused gain and detachment. "p-av" uses audio index 1, not 0, so the detachment test can
  // see that the index is carried over and not reset. The payloads all name "asset-1", which
  // Session has to store beforehand.
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-av", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 1}}, {"asset-1"}),
      project::PayloadDocument("p-v", "video", Json{{"videoTrackIndex", 0}}, {"asset-1"}),
      project::PayloadDocument("p-img", "image", Json::object(), {"asset-1"}),
      project::PayloadDocument("p-aud", "audio", Json{{"audioTrackIndex", 0}}, {"asset-1"})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kSequence,
                                   {.payloads = std::move(payloads), .settings = std::move(settings)});
}

// A session over the document with the clip queries the tests read.
class Session {
 public:
  // The fixture's project first takes the asset the payloads use, then the document.
  explicit Session(const project::TimelineDocument& document = propertyDocument()) {
    // The fixture arrives with an open session on its own document. That session is disposed and
    // released before the save session, and f.open() at the end must bring both back, since the
    // helpers below dereference both.
    f.session->dispose();
    f.session.reset();
    f.saveSession.reset();
    f.run(f.project->saveAsset(project::AssetDocument("asset-1", "a", project::AssetStorage::external,
                                                      "file:///media/a.mp4", std::nullopt, Json::object())));
    // The document is rebuilt from its own parts just to give it the revision the project holds
    // now; ids, sequences, payloads and settings pass through as they were given.
    f.run(f.project->saveTimeline(project::TimelineDocument(
        document.id(), document.name(), document.sequences(), document.defaultSequenceId(),
        {.payloads = document.payloads(), .settings = document.settings().value(), .revision = f.storedRevision()})));
    f.open();
  }

  // Looks the clip up in the current version on each call, and the reference points into that
  // version's query. Call it again after an edit instead of keeping the result. The clip must
  // exist, as the handle is dereferenced without a test.
  [[nodiscard]] const timeline::ElementRecord& record(const std::string& clip) {
    const timeline::TimelineQuery& q = f.saveSession->timeline(kSequence).current()->sharedQuery();
    return q.element(*q.elementById(ElementId(clip)));
  }
  // Gives nullopt both for a clip with no parameter set and for a set without this id, so
  // EXPECT_FALSE on the result reads as "this parameter is absent".
  [[nodiscard]] std::optional<timeline::ParameterCurveDto> curve(const std::string& clip, const std::string& id) {
    const timeline::ElementRecord& r = record(clip);
    if (!r.parameters() || r.parameters()->find(id) == nullptr) return std::nullopt;
    return (*r.parameters()->find(id))->toDto();
  }
  // Key times in source ticks, in curve order. A missing curve and a constant curve both give an
  // empty list; tests that must tell them apart also call curve or constant.
  [[nodiscard]] std::vector<std::int64_t> keys(const std::string& clip, const std::string& id) {
    std::vector<std::int64_t> ticks;
    if (const auto c = curve(clip, id)) {
      for (const auto& k : c->keyframes()) ticks.push_back(timeline::TimelineClock::toTicks(k.sourceTime()));
    }
    return ticks;
  }
  // Reads the default value in the curve's definition, not the curve's value at some time, so for
  // a keyed curve it says nothing about the keys. The curve must exist, because the optional is
  // dereferenced unchecked.
  [[nodiscard]] double constant(const std::string& clip, const std::string& id) {
    return curve(clip, id)->definition().defaultValue();
  }
  // Tests read this position before and after a call: an unchanged number means that the call
  // recorded nothing to undo.
  [[nodiscard]] std::int64_t undos() { return f.session->undoPosition(kSequence); }
  // Goes through the dispatcher, which adds checks of its own, such as the expected version. The
  // keys overload below calls editKeyframes directly, so the same mistake can end in a different
  // message on the two routes.
  void edit(const EditCommand& command) { commands().applyEdit(kSequence, command); }
  // With one argument this writes keys; the overload with a clip and a parameter id reads them.
  void keys(std::vector<EditKeyframe> edits) { commands().editKeyframes(kSequence, edits); }

  // The commands of the session open now.
  [[nodiscard]] EditorPropertyCommands commands() { return EditorPropertyCommands(*f.session); }

  testing::SessionFixture f;
};

// GoogleTest builds a new fixture object for each test, so each starts from a freshly stored
// default document with nothing to undo. Tests that need another document use plain TEST and
// create a Session themselves.
class PropertyCommandsTest : public ::testing::Test, public Session {};

// A keyframe edit on clip "a" at a time in milliseconds.
EditKeyframe key(const std::string& id, std::int64_t ms, KeyframeAction action, EditKeyframeFields fields = {}) {
  // Milliseconds become a fraction over 1000, so times stay exact: 200 gives 200/1000, the same
  // instant as CommandTime(1, 5), with no rounding that could make two keys miss each other.
  return EditKeyframe("a", id, CommandTime(ms, 1000), action, fields);
}
// Sets the value and leaves interpolation and Bezier controls unset, for edits where the curve
// shape does not matter.
EditKeyframeFields value(double v) { return EditKeyframeFields{.value = v}; }

TEST(PropertyPublicationTest, OneCommitOneUndoEntryAndMergedTargets) {
  // The settings start with one target that the publication does not mention and one that it
  // overwrites, so a merge can be told from a replacement: "old" must survive while "x" changes.
  Session s(propertyDocument(Json{{"parameterTargets", Json{{"old", "kept"}, {"x", "before"}}}}));
  const std::int64_t revision = s.f.session->revision();
  // Two curves and two targets go in with one call. The revision and the undo position must each
  // rise by exactly one; a commit per curve would leave half an edit behind after a single undo.
  s.f.session->publishParameters(kSequence, ElementId("a"),
                                 {testing::curve("x", 2), testing::curve("canvas.rotation", 5)}, {},
                                 {{"x", "after"}, {"canvas.rotation", "rotation"}});
  EXPECT_EQ(s.f.session->revision(), revision + 1);
  EXPECT_EQ(s.undos(), 1);
  EXPECT_EQ(s.f.session->settings().value()["parameterTargets"],
            (Json{{"old", "kept"}, {"x", "after"}, {"canvas.rotation", "rotation"}}));
  EXPECT_EQ(s.constant("a", "x"), 2);
  EXPECT_TRUE(s.f.session->dirty());

  // Removals go first, then the curves; a missing clip is a state error and changes nothing.
  s.f.session->publishParameters(kSequence, ElementId("a"), {testing::curve("y", 1)}, {"x"});
  // The second publication removes "x" and adds "y" together, and still counts as one undo entry,
  // the second.
  EXPECT_FALSE(s.curve("a", "x"));
  EXPECT_EQ(s.undos(), 2);
  // The missing clip is reported without a "code: " prefix, unlike the rejections of the property
  // commands further down. The position must stay at 2 after it.
  EXPECT_EQ(failureOf([&] { s.f.session->publishParameters(kSequence, ElementId("gone"), {testing::curve("y", 1)}); }),
            "Clip no longer exists");
  EXPECT_EQ(s.undos(), 2);

  // The first undo takes back "y" and the removal of "x", the second the original publication. The
  // targets return to their starting values too, so settings changes belong to the same undo
  // entries as the curves.
  s.f.session->undo(kSequence);
  s.f.session->undo(kSequence);
  EXPECT_FALSE(s.curve("a", "x"));
  EXPECT_EQ(s.f.session->settings().value()["parameterTargets"], (Json{{"old", "kept"}, {"x", "before"}}));
}

TEST_F(PropertyCommandsTest, CornerPairingAddsTheCompanionOrRefusesMismatchedTiming) {
  // The edit names the x axis alone. The y axis must get a key at the same instant, because a
  // corner's two axes share their key times; its value is the one it already had, 0, so the corner
  // does not jump. Both curves make one undo entry.
  keys({key("canvas.distort.topLeft.x", 1000, KeyframeAction::set, value(0.1))});
  EXPECT_EQ(keys("a", "canvas.distort.topLeft.x"), (std::vector<std::int64_t>{kTicksPerSecond}));
  ASSERT_EQ(keys("a", "canvas.distort.topLeft.y"), (std::vector<std::int64_t>{kTicksPerSecond}));
  EXPECT_EQ(curve("a", "canvas.distort.topLeft.y")->keyframes()[0].value(), 0) << "the axis's current value";
  EXPECT_EQ(undos(), 1);

  const std::string refused = "invalidArguments: Corner axes require identical keyframe timing";
  // Here both axes are given, so no companion is filled in and the two lists must match. One x
  // edit stands against two y edits at 500 ms, which is refused even though the instants are the
  // same.
  EXPECT_EQ(failureOf([&] {
              keys({key("canvas.distort.topRight.x", 500, KeyframeAction::set, value(0.1)),
                    key("canvas.distort.topRight.y", 500, KeyframeAction::set, value(0.1)),
                    key("canvas.distort.topRight.y", 500, KeyframeAction::set, value(0.2))});
            }),
            refused);
  // Equal times are not enough: hold on x and linear on y at the same instant also count as
  // different timing. Neither refusal may leave an undo entry.
  EXPECT_EQ(failureOf([&] {
              keys({key("canvas.distort.topRight.x", 500, KeyframeAction::set,
                        {.value = 0.1, .interpolation = KeyInterpolation::hold}),
                    key("canvas.distort.topRight.y", 500, KeyframeAction::set,
                        {.value = 0.1, .interpolation = KeyInterpolation::linear})});
            }),
            refused);
  EXPECT_EQ(undos(), 1);
}

TEST_F(PropertyCommandsTest, KeyframeListLimitsAndComposition) {
  // Keys are 25 ms apart, so 64 of them end at 63 × 25 = 1575 ms and a 65th falls at 1600 ms. Both
  // lie inside the 2 s clip, so a refusal of 65 edits comes from the count and not from a time out
  // of range.
  const auto rotations = [](int count) {
    std::vector<EditKeyframe> edits;
    for (int i = 0; i < count; ++i) edits.push_back(key("canvas.rotation", i * 25, KeyframeAction::set, value(i)));
    return edits;
  };
  const std::string limit = "invalidArguments: Expected 1\u201364 keyframe edits on one clip";
  EXPECT_EQ(failureOf([&] { keys(rotations(65)); }), "invalidArguments: Expected 1–64 keyframe edits on one clip");
  EXPECT_EQ(failureOf([&] { keys({}); }), "invalidArguments: Expected 1–64 keyframe edits on one clip");
  // Two edits are well within the count, but they name clips "a" and "c". The direct route answers
  // this with the same message as a bad count, while the dispatcher below has a message of its
  // own.
  EXPECT_EQ(failureOf([&] {
              keys({key("canvas.rotation", 0, KeyframeAction::set),
                    EditKeyframe("c", "canvas.rotation", CommandTime(1, 1), KeyframeAction::set)});
            }),
            "invalidArguments: Expected 1–64 keyframe edits on one clip");
  keys(rotations(64));
  EXPECT_EQ(keys("a", "canvas.rotation").size(), 64U);
  EXPECT_EQ(undos(), 1) << "one curve per id, one undo entry";

  // The dispatcher checks the clip of every edit and the expected version.
  EXPECT_EQ(failureOf([&] {
              // The outer command names "a" and its one edit names "c", so a list whose edits
              // agree among themselves still fails if they disagree with the command.
              edit(EditKeyframes("a", {EditKeyframe("c", "canvas.rotation", CommandTime(1, 1), KeyframeAction::set)}));
            }),
            "invalidArguments: All keys must target the same clip");
  // A version that differs from the session's stops the edit before the keys are cleared. The same
  // command with the session's current version then goes through.
  EXPECT_EQ(failureOf([&] {
              edit(EditKeyframe("a", "canvas.rotation", CommandTime(0, 1), KeyframeAction::clear, {}, "stale:0"));
            }),
            "staleVersion: Edit context has changed");
  edit(EditKeyframe("a", "canvas.rotation", CommandTime(0, 1), KeyframeAction::clear, {}, f.session->version()));
  // Clearing drops all 64 keys but keeps the curve as a constant. It holds 0, which was also the
  // value of the key at time 0, where the clear was asked for.
  EXPECT_TRUE(keys("a", "canvas.rotation").empty());
  EXPECT_EQ(constant("a", "canvas.rotation"), 0);
}

TEST_F(PropertyCommandsTest, RemoveMoveAndSetRules) {
  // Removing the last key must not snap the picture back to the parameter's default: the key held
  // 12, so 12 remains.
  keys({key("canvas.rotation", 1000, KeyframeAction::set, value(12))});
  keys({key("canvas.rotation", 1000, KeyframeAction::remove)});
  EXPECT_TRUE(keys("a", "canvas.rotation").empty());
  EXPECT_EQ(constant("a", "canvas.rotation"), 12) << "the removed key's value stays as the constant";

  keys({key("canvas.rotation", 200, KeyframeAction::set, value(1)),
        key("canvas.rotation", 600, KeyframeAction::set, value(2))});
  // 3/5 s is 600 ms, where the second key sits. A move refuses to overwrite another key and both
  // stay where they are, which the checks that follow depend on.
  EXPECT_EQ(failureOf([&] { keys({key("canvas.rotation", 200, KeyframeAction::move, {.to = CommandTime(3, 5)})}); }),
            "keyframeConflict: Destination already has a key");
  // The first move goes from 200 ms to 1/5 s, its own time, and must not be taken for a conflict
  // with itself. The second really moves the key to 100 ms. The undo position is compared with
  // "greater than", so this test does not settle whether the first move records an entry.
  const std::int64_t before = undos();
  keys({key("canvas.rotation", 200, KeyframeAction::move, {.to = CommandTime(1, 5)})});
  EXPECT_EQ(keys("a", "canvas.rotation"), (std::vector<std::int64_t>{kTicksPerSecond / 5, 3 * kTicksPerSecond / 5}));
  keys({key("canvas.rotation", 200, KeyframeAction::move, {.to = CommandTime(1, 10)})});
  EXPECT_EQ(keys("a", "canvas.rotation"), (std::vector<std::int64_t>{kTicksPerSecond / 10, 3 * kTicksPerSecond / 5}));
  EXPECT_GT(undos(), before);
  keys({key("canvas.rotation", 100, KeyframeAction::move, {.to = CommandTime(1, 10)})});
  EXPECT_EQ(keys("a", "canvas.rotation"), (std::vector<std::int64_t>{kTicksPerSecond / 10, 3 * kTicksPerSecond / 5}))
      << "a move onto its own time changes nothing";

  struct Case {
    EditKeyframe edit;
    std::string failure;
  };
  // The table runs with keys at 100 ms and 600 ms. 300 ms therefore has no key to remove, and 2000
  // ms is refused because the end of the clip is exclusive. Canvas parameters with limits of their
  // own report "visual parameter range"; rotation reports the general one. NaN needs a refusal of
  // its own kind, since it compares false with both bounds. A first Bezier control of 1.5 fails,
  // as does Bezier interpolation without controls.
  const std::vector<Case> cases{
      {key("canvas.rotation", 300, KeyframeAction::remove), "missingKeyframe: No key at this time"},
      {key("canvas.rotation", 300, KeyframeAction::move), "invalidArguments: Keyframe move requires a destination"},
      {key("canvas.rotation", 100, KeyframeAction::move, {.to = CommandTime(3, 1)}),
       "invalidTime: Time is outside clip"},
      {key("canvas.rotation", 2000, KeyframeAction::set), "invalidTime: Time is outside clip"},
      {key("canvas.scale.x", 0, KeyframeAction::set, value(0)), "invalidValue: Value outside visual parameter range"},
      {key("canvas.cornerRadius.topLeft", 0, KeyframeAction::set, value(-1)),
       "invalidValue: Value outside visual parameter range"},
      {key("canvas.distort.topLeft.x", 0, KeyframeAction::set, value(4.5)),
       "invalidValue: Value outside visual parameter range"},
      {key("canvas.rotation", 0, KeyframeAction::set, value(2'000'000)), "invalidValue: Value outside parameter range"},
      {key("canvas.rotation", 0, KeyframeAction::set, value(std::numeric_limits<double>::quiet_NaN())),
       "invalidValue: Value outside parameter range"},
      {key("canvas.rotation", 0, KeyframeAction::set,
           {.value = 1, .interpolation = KeyInterpolation::bezier, .bezier = KeyBezier{1.5, 0, 0.5, 1}}),
       "invalidArguments: Invalid bezier controls"},
      {key("canvas.rotation", 0, KeyframeAction::set, {.value = 1, .interpolation = KeyInterpolation::bezier}),
       "invalidArguments: Invalid bezier controls"},
  };
  // The rows share one clip without a reset between them. That works because each row is refused,
  // and a refused edit must leave the keys as the next row expects them.
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { keys({c.edit}); }), c.failure) << c.edit.parameterId();
  }
}

TEST_F(PropertyCommandsTest, ParameterFamiliesFollowTheClip) {
  // "b" has no sound: the gain is no parameter of it, and the list says what is.
  const std::string refused = failureOf(
      [&] { keys({EditKeyframe("b", "velmor.audio.gainDb", CommandTime(5, 2), KeyframeAction::set, value(-3))}); });
  // The message lists the parameters of this very clip, so just its beginning is compared. The
  // search after it makes sure that gain is not offered to a clip without sound.
  EXPECT_TRUE(
      refused.starts_with("invalidParameter: Unsupported animation parameter. Supported parameters: "
                          "canvas.distort.topLeft.x, canvas.distort.topLeft.y"))
      << refused;
  EXPECT_EQ(refused.find("velmor.audio.gainDb"), std::string::npos);
  // An audio clip asked for a picture parameter is refused as a clip, not as a parameter: there is
  // no visual family to list for it.
  EXPECT_EQ(failureOf([&] {
              keys({EditKeyframe("s", "canvas.rotation", CommandTime(0, 1), KeyframeAction::set, value(1))});
            }),
            "invalidClip: Clip has no visual properties");

  // The same gain parameter works on "a", whose payload has an audio track. The unit must be
  // stored with the new curve.
  keys({key("velmor.audio.gainDb", 500, KeyframeAction::set, value(-6))});
  EXPECT_EQ(curve("a", "velmor.audio.gainDb")->definition().unit(), "dB");
  EXPECT_EQ(keys("a", "velmor.audio.gainDb").size(), 1U);

  // Masks, effects and strokes become families once they exist.
  commands().addMask("a", "m", kSequence, ClipMaskShape::ellipse, 0);
  commands().addEffect("a", kSequence, 0, "e", ClipEffectType::layerBlur);
  commands().addStroke("a", kSequence, 0, "s1");
  // One list may mix families as long as the clip is the same. The ids are built from the layer's
  // own id, "mask.m", "effect.e" and "stroke.s1", so these edits would be unknown parameters
  // before the three layers were added.
  keys({key("mask.m.width", 0, KeyframeAction::set, value(0.4)), key("effect.e.blur", 0, KeyframeAction::set, value(3)),
        key("stroke.s1.width", 0, KeyframeAction::set, value(2))});
  EXPECT_EQ(keys("a", "mask.m.width").size(), 1U);
  EXPECT_EQ(keys("a", "effect.e.blur").size(), 1U);
  EXPECT_EQ(failureOf([&] { keys({key("mask.m.feather", 0, KeyframeAction::set, value(1.5))}); }),
            "invalidValue: Value outside visual parameter range");
  // The layer exists and the field name belongs to an effect, yet the edit is refused as an
  // unknown parameter. The check uses the prefix because the list of supported ids follows it.
  EXPECT_TRUE(failureOf([&] {
                keys({key("effect.e.progressive", 0, KeyframeAction::set, value(1))});
              }).starts_with("invalidParameter: "))
      << "structural fields are never keyed";
}

TEST_F(PropertyCommandsTest, DistortionIsCheckedAtKeyTimesOnly) {
  // Both ends convex, the Bezier overshoot crosses the corners only between the keys.
  const EditKeyframeFields overshoot{.interpolation = KeyInterpolation::bezier, .bezier = KeyBezier{0.5, 3, 0.5, 3}};
  EditKeyframeFields start = overshoot;
  start.value = 0;
  EditKeyframeFields end = overshoot;
  end.value = 0.5;
  // The x axis goes from 0 to 0.5 in one second. At both key times the corners are convex, so the
  // edit passes although the path between them does not stay so. The y axis gets its two companion
  // keys.
  keys({key("canvas.distort.topLeft.x", 0, KeyframeAction::set, start),
        key("canvas.distort.topLeft.x", 1000, KeyframeAction::set, end)});
  EXPECT_EQ(keys("a", "canvas.distort.topLeft.y").size(), 2U);

  // This key falls on 1 s, where the shape is checked, and pushes the right corner far to the
  // left, so the four corners no longer form a convex shape.
  EXPECT_EQ(failureOf([&] { keys({key("canvas.distort.bottomRight.x", 1000, KeyframeAction::set, value(-1.5))}); }),
            "invalidDistortion: Corners must remain convex");
  // Just y is edited, by a harmless 0.1, but the companion x key must be given the value x has at
  // 500 ms. Read as the usual cubic timing curve, the halfway progress is 0.375 × 3 + 0.375 × 3 +
  // 0.125 = 2.375, so x is 0.5 × 2.375, about 1.19. The overshoot now lies on a key time and is
  // refused.
  EXPECT_EQ(failureOf([&] { keys({key("canvas.distort.topLeft.y", 500, KeyframeAction::set, value(0.1))}); }),
            "invalidDistortion: Corners must remain convex")
      << "the companion x key takes the overshooting value between the keys";
}

TEST_F(PropertyCommandsTest, TransformCommandChecksTimeAndFieldsAndKeysAnimatedChannels) {
  const auto at = [](std::int64_t ms, SetClipTransformFields fields) {
    return SetClipTransform("a", CommandTime(ms, 1000), fields);
  };
  // The clip covers 0 to 2 s with the end excluded, so 2000 ms is already outside it.
  EXPECT_EQ(failureOf([&] { edit(at(2000, {.rotation = 5})); }), "invalidTime: Time is outside the clip");
  EXPECT_EQ(failureOf([&] { edit(at(0, {})); }), "invalidArguments: No transform fields");
  EXPECT_EQ(failureOf([&] { edit(SetClipTransform("nope", CommandTime(0, 1), {.rotation = 1})); }),
            "missingClip: Clip does not exist");
  // "s" exists but is sound alone, so the answer differs from that for an unknown clip.
  EXPECT_EQ(failureOf([&] { edit(SetClipTransform("s", CommandTime(0, 1), {.rotation = 1})); }),
            "invalidClip: Clip has no canvas transform");
  EXPECT_EQ(failureOf([&] { edit(at(0, {.scaleX = 0})); }), "invalidTransform: Invalid canvas transform");

  // Positions come in as pixels and are stored as fractions of the canvas: 960 / 1920 = 0.5 and
  // 108 / 1080 = 0.1, the latter with its sign turned.
  edit(at(0, {.x = 960, .y = 108, .rotation = 5}));
  EXPECT_EQ(constant("a", "canvas.position.x"), 0.5) << "pixels over the canvas width";
  EXPECT_EQ(constant("a", "canvas.position.y"), -0.1) << "+y down is stored negated";
  EXPECT_EQ(f.session->settings().value()["parameterTargets"]["canvas.position.x"], "position.x");
  // Three fields were set, yet 18 targets are registered: the command records the targets of the
  // whole transform and not just those of the changed channels.
  EXPECT_EQ(f.session->settings().value()["parameterTargets"].size(), 18U);
  const std::int64_t entries = undos();
  edit(at(0, {.rotation = 5}));
  EXPECT_EQ(undos(), entries) << "unchanged values record nothing";

  // After this key the rotation counts as animated. Setting 30 at 1 s must then add a second key;
  // writing a constant instead would wipe out the animation.
  keys({key("canvas.rotation", 0, KeyframeAction::set, value(5))});
  edit(at(1000, {.rotation = 30}));
  EXPECT_EQ(keys("a", "canvas.rotation"), (std::vector<std::int64_t>{0, kTicksPerSecond}));
}

TEST_F(PropertyCommandsTest, KeyframeChannelTogglesBothCornerAxes) {
  // One call toggles several channels at a tick. Neither channel has a key there yet, so keys are
  // added, and naming the y axis of the corner brings in x as well.
  commands().editKeyframeChannel("a", {"canvas.distort.bottomLeft.y", "canvas.rotation"}, kSequence,
                                 kTicksPerSecond / 2);
  EXPECT_EQ(keys("a", "canvas.distort.bottomLeft.x").size(), 1U);
  EXPECT_EQ(keys("a", "canvas.distort.bottomLeft.y").size(), 1U);
  EXPECT_EQ(keys("a", "canvas.rotation").size(), 1U);
  // The second call names the other axis of the same corner. It still finds everything keyed at
  // this tick and removes both axes, so it makes no difference which axis the caller names.
  commands().editKeyframeChannel("a", {"canvas.distort.bottomLeft.x", "canvas.rotation"}, kSequence,
                                 kTicksPerSecond / 2);
  EXPECT_TRUE(keys("a", "canvas.distort.bottomLeft.x").empty()) << "every id keyed: the toggle removes";
  EXPECT_TRUE(keys("a", "canvas.rotation").empty());
  // 3 s is inside the sequence, which runs to 4 s, but past the 2 s end of "a": the limit is the
  // clip's.
  EXPECT_EQ(
      failureOf([&] { commands().editKeyframeChannel("a", {"canvas.rotation"}, kSequence, 3 * kTicksPerSecond); }),
      "invalidTime: Time is outside clip");
}

TEST_F(PropertyCommandsTest, AudioGainBoundsKeysAndMute) {
  struct Case {
    std::optional<double> db;
    std::optional<bool> muted;
    const char* clip;
    std::string failure;
  };
  // The rows lie just outside the range on both sides, followed by NaN, an empty request, a silent
  // clip and an unknown one. An empty request is an error here and not an edit without effect.
  const std::vector<Case> cases{
      {12.5, std::nullopt, "a", "invalidValue: Gain must be between -90 and 12 dB"},
      {-90.5, std::nullopt, "a", "invalidValue: Gain must be between -90 and 12 dB"},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt, "a", "invalidValue: Gain must be between -90 and 12 dB"},
      {std::nullopt, std::nullopt, "a", "invalidArguments: No audio fields"},
      {-3, std::nullopt, "b", "invalidClip: Clip has no audio track"},
      {-3, std::nullopt, "nope", "missingClip: Clip does not exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { commands().setAudio(c.clip, c.muted, kSequence, c.db); }), c.failure);
  }
  EXPECT_EQ(undos(), 0);
  // 12 and -90 are accepted, so both ends belong to the range. Each call replaces the constant,
  // and the last one stays.
  commands().setAudio("a", std::nullopt, kSequence, 12);
  commands().setAudio("a", std::nullopt, kSequence, -90);
  EXPECT_EQ(constant("a", "velmor.audio.gainDb"), -90);
  // The calls so far set just the gain, but the target of the mute parameter is registered as
  // well.
  EXPECT_EQ(f.session->settings().value()["parameterTargets"]["velmor.audio.mute"], "audioVolume");
  const std::int64_t entries = undos();
  // Both fields equal what the clip has, unmuted and -90 dB, so no entry may be added.
  commands().setAudio("a", false, kSequence, -90);
  EXPECT_EQ(undos(), entries) << "the current state records nothing";

  // Keyed gain: a tick changes only the key there; no tick replaces the curve by a constant.
  keys({key("velmor.audio.gainDb", 0, KeyframeAction::set, value(-6))});
  // The last argument is the tick. The curve already has a key at 0, so the call adds one at 1 s
  // and leaves the first alone.
  commands().setAudio("a", std::nullopt, kSequence, -3, kTicksPerSecond);
  EXPECT_EQ(keys("a", "velmor.audio.gainDb"), (std::vector<std::int64_t>{0, kTicksPerSecond}));
  EXPECT_EQ(failureOf([&] { commands().setAudio("a", std::nullopt, kSequence, -3, 3 * kTicksPerSecond); }),
            "invalidTime: Time is outside clip");
  // Without a tick the gain is meant for the whole clip: both keys go and 0 dB remains as a
  // constant.
  commands().setAudio("a", std::nullopt, kSequence, 0);
  EXPECT_TRUE(keys("a", "velmor.audio.gainDb").empty());
  EXPECT_EQ(constant("a", "velmor.audio.gainDb"), 0);

  commands().setAudio("a", true, kSequence);
  EXPECT_TRUE(ClipAudioGain::fromRecord(record("a")).muted);
  // The same change through the dispatcher. SetClipAudio takes the gain before the mute flag,
  // whereas setAudio takes the mute flag first and the gain after the sequence.
  edit(SetClipAudio("a", std::nullopt, false));
  EXPECT_FALSE(ClipAudioGain::fromRecord(record("a")).muted);
}

TEST_F(PropertyCommandsTest, DetachingMovesTheSoundAndUnmutingTakesItBack) {
  // The clip gets one keyed sound parameter and one picture parameter, so that the checks after
  // the detachment can see which of them moves to the audio clip and which stays.
  keys({key("velmor.audio.gainDb", 500, KeyframeAction::set, value(-6))});
  edit(SetClipTransform("a", CommandTime(0, 1), {.rotation = 10}));
  const std::int64_t entries = undos();
  // A detachment whose commit is refused leaves nothing behind.
  const timeline::TimelineVersionRef unchanged = f.saveSession->timeline(kSequence).current();
  // Detaching makes a commit of its own, and inside another commit that is refused. The version
  // must still be the very same object, "c" must still be detachable and the undo position must
  // not move, so no half-made audio clip or payload is left.
  EXPECT_EQ(failureOf([&] { f.session->commit([&] { (void)f.session->detachAudio(kSequence, ElementId("c")); }); }),
            "Reentrant editing during publication is not allowed");
  EXPECT_EQ(f.saveSession->timeline(kSequence).current(), unchanged);
  EXPECT_TRUE(f.session->canDetachAudio(kSequence, ElementId("c")));
  EXPECT_EQ(undos(), entries);
  ASSERT_TRUE(f.session->canDetachAudio(kSequence, ElementId("a")));
  const ElementId audio = f.session->detachAudio(kSequence, ElementId("a"));
  // The new audio clip, its connection, its payload and the muting of the video are one edit to
  // the user, so a single undo has to cover them.
  EXPECT_EQ(undos(), entries + 1);

  // The query comes from the version that the detachment published and is read before the next
  // edit replaces that version.
  const timeline::TimelineQuery& q = f.saveSession->timeline(kSequence).current()->sharedQuery();
  const timeline::ElementHandle handle = *q.elementById(audio);
  // The sound must lie exactly under its picture: the same start, 0, and the same length, 2 s,
  // connected below the video.
  EXPECT_EQ(q.absoluteStart(handle), 0);
  EXPECT_EQ(q.element(handle).duration(), 2 * kTicksPerSecond);
  EXPECT_EQ(q.connectionOrderLocation(handle)->side, timeline::ConnectionSide::below);
  EXPECT_EQ(keys(audio.value(), "velmor.audio.gainDb").size(), 1U) << "the gain keys go with the sound";
  EXPECT_FALSE(curve(audio.value(), "canvas.rotation")) << "picture parameters stay with the video";
  // The id is copied as a string, because it is needed again after the project has been reopened,
  // when this version is gone.
  const std::string payload = q.element(handle).payloadRef()->value();
  EXPECT_EQ(f.session->payloadType(payload), "audio");
  // The new payload keeps audio track 1 of "p-av" and drops the video index, so the audio clip
  // plays the same track of the same media.
  EXPECT_EQ(f.session->payloadFor(payload)->data().value(), (Json{{"audioTrackIndex", 1}}));
  EXPECT_TRUE(ClipAudioGain::isDetached(record("a")));
  EXPECT_TRUE(ClipAudioGain::fromRecord(record("a")).muted);
  EXPECT_EQ(f.session->settings().value()["parameterTargets"]["velmor.audio.mute"], "audioVolume");

  EXPECT_FALSE(f.session->canDetachAudio(kSequence, ElementId("a"))) << "a muted clip cannot be detached again";
  // Four reasons lead to one message: "a" is muted by its detachment, "i" is an image, "s" is
  // already an audio clip and "b" has no audio track.
  for (const char* clip : {"a", "i", "s", "b"}) {
    EXPECT_EQ(failureOf([&] { (void)f.session->detachAudio(kSequence, ElementId(clip)); }),
              "invalidClip: Video has no enabled audio")
        << clip;
  }

  const std::int64_t detached = undos();
  // The ordinary audio command ends the detachment: unmuting clears the detached mark and the mute
  // together, as one undo entry.
  commands().setAudio("a", false, kSequence);
  EXPECT_EQ(undos(), detached + 1);
  EXPECT_FALSE(ClipAudioGain::isDetached(record("a")));
  EXPECT_FALSE(ClipAudioGain::fromRecord(record("a")).muted);

  // The new audio document is saved with the timeline.
  f.reopenProject();
  // The lookup now goes through the reopened project, so it succeeds just if the payload was
  // written to storage and not merely kept in the old session.
  EXPECT_EQ(f.session->payloadType(payload), "audio");
}

TEST(AudioDetachmentTest, AClipPastThePrimaryEndGetsAGapToHangOn) {
  // "c" hangs on "a" from 1.5 s, "d" on the end of "c": it starts at 3.5 s, after the primary's 2 s.
  using namespace timeline;
  // Serves as the source of the payload list alone; the sequence is built anew below.
  project::TimelineDocument document = propertyDocument();
  const auto clip = [](const char* name) {
    return ElementDto(
        ElementId(name), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(2, 1)),
        RationalTime(2, 1),
        {.payloadRef = PayloadRef("p-av"), .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1))});
  };
  // "a" is the one clip in the storyline, so the primary ends at 2 s. "c" starts at 1.5 s and "d"
  // hangs 2 s into "c", at 1.5 + 2 = 3.5 s, where the primary has nothing to anchor to.
  TimelineDto sequence(kSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), {ElementId("a")}, TimeDomain::serial)},
                       {clip("a"), clip("c"), clip("d")},
                       {ConnectionDto(ConnectionId("l-c"), ElementId("a"), ElementId("c"), RationalTime(3, 2),
                                      RationalTime(0, 1), ConnectionSide::above),
                        ConnectionDto(ConnectionId("l-d"), ElementId("c"), ElementId("d"), RationalTime(2, 1),
                                      RationalTime(0, 1), ConnectionSide::above)});
  Session s(project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kSequence,
                                      {.payloads = document.payloads()}));
  const ElementId audio = s.f.session->detachAudio(kSequence, ElementId("d"));
  const TimelineQuery& q = s.f.saveSession->timeline(kSequence).current()->sharedQuery();
  const ElementHandle handle = *q.elementById(audio);
  EXPECT_EQ(q.absoluteStart(handle), 7 * kTicksPerSecond / 2);
  const StorylineHandle primary = s.f.saveSession->timeline(kSequence).current()->roots().primaryStoryline;
  // The storyline now has two entries, "a" and a gap. The gap runs from 2 s to 5.5 s, the end of
  // "d" (3.5 + 2), so the detached sound has a primary element under its whole length.
  EXPECT_EQ(q.storylineLength(primary), 2);
  EXPECT_EQ(q.storylineSpan(primary), 11 * kTicksPerSecond / 2) << "the gap reaches the video's end";
  EXPECT_EQ(q.element(q.elementAt(primary, 1)).structure(), ElementStructure::gap);
}

TEST_F(PropertyCommandsTest, MaskEdits) {
  const auto mask = [](MaskAction action, EditMaskFields fields) {
    return EditMask("a", CommandTime(1, 2), action, std::move(fields));
  };
  edit(mask(MaskAction::add, {.maskId = "m1"}));
  // Names and values are matched by position in the two lists. They are the defaults of a mask
  // added with nothing but an id, and each is stored as a constant without keys. The eleven curves
  // together make one undo entry.
  const std::vector<std::string> fields{"shape",   "center.x", "center.y", "width",   "height", "rotation",
                                        "feather", "inverted", "order",    "enabled", "mode"};
  const std::vector<double> values{1, 0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0, 1, 0};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(constant("a", "mask.m1." + fields[i]), values[i]) << fields[i];
    EXPECT_TRUE(keys("a", "mask.m1." + fields[i]).empty());
  }
  EXPECT_EQ(undos(), 1);

  // Raising the order of "m1" to 5 separates two ways of placing a new mask: counting the masks
  // would give 1, while going one above the highest order gives 6.
  f.session->publishParameters(kSequence, ElementId("a"), {maskConstant("mask.m1.order", 5)});
  edit(mask(MaskAction::add, {.maskId = "m2", .shape = MaskShape::ellipse, .mode = MaskMode::subtract}));
  EXPECT_EQ(constant("a", "mask.m2.order"), 6);
  // Shape and mode are stored as numbers like the other parameters; both the ellipse and subtract
  // are kept as 2.
  EXPECT_EQ(constant("a", "mask.m2.shape"), 2);
  EXPECT_EQ(constant("a", "mask.m2.mode"), 2);

  struct Case {
    EditMask command;
    std::string failure;
  };
  // A prefixed id and an empty id get the same advice, which lists the existing ids. Adding a
  // known id and removing an unknown one also share a message. A repeated id in a reorder is
  // refused without a code prefix, and 2 s is outside the clip because the end is exclusive.
  const std::vector<Case> cases{
      {mask(MaskAction::set, {.maskId = "mask.m1.width"}),
       "invalidArguments: Use a raw maskId without the mask. parameter prefix. Existing mask IDs: m1, m2"},
      {mask(MaskAction::set, {}),
       "invalidArguments: Use a raw maskId without the mask. parameter prefix. Existing mask IDs: m1, m2"},
      {mask(MaskAction::add, {.maskId = "m1"}),
       "invalidMask: Mask identity does not match the action. Existing mask IDs: m1, m2"},
      {mask(MaskAction::remove, {.maskId = "m9"}),
       "invalidMask: Mask identity does not match the action. Existing mask IDs: m1, m2"},
      {mask(MaskAction::setEnabled, {.maskId = "m1"}), "invalidArguments: setEnabled requires enabled"},
      {mask(MaskAction::set, {.maskId = "m1", .width = 0.0005}), "invalidMask: Invalid mask geometry"},
      {mask(MaskAction::set, {.maskId = "m1", .feather = 1.5}), "invalidMask: Invalid mask geometry"},
      {mask(MaskAction::reorder, {.maskIds = {"m1", "m1"}}), "Invalid mask order"},
      {EditMask("s", CommandTime(0, 1), MaskAction::add, {.maskId = "x"}),
       "invalidClip: Clip has no visual properties"},
      {EditMask("a", CommandTime(2, 1), MaskAction::add, {.maskId = "x"}), "invalidTime: Time is outside clip"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureOf([&] { edit(c.command); }), c.failure);

  const std::int64_t entries = undos();
  // The centre is already at 0.5, so the command is valid but there is nothing to commit.
  edit(mask(MaskAction::set, {.maskId = "m1", .x = 0.5}));
  EXPECT_EQ(undos(), entries) << "a set that changes nothing commits nothing";
  // Reordering numbers the masks anew from 0 in the given sequence: "m2" goes from 6 to 0 and "m1"
  // from 5 to 1, so the gaps in the old numbers disappear.
  edit(mask(MaskAction::reorder, {.maskIds = {"m2", "m1"}}));
  EXPECT_EQ(constant("a", "mask.m2.order"), 0);
  EXPECT_EQ(constant("a", "mask.m1.order"), 1);
  edit(mask(MaskAction::setEnabled, {.maskId = "m2", .enabled = false}));
  EXPECT_EQ(constant("a", "mask.m2.enabled"), 0);
  // setMask takes a ClipMask value object and a tick instead of a command. The mask has no keys,
  // so the new centre becomes a constant even though a tick is given.
  commands().setMask("a", "m1", kSequence, kTicksPerSecond / 2, ClipMask{.x = 0.25});
  EXPECT_EQ(constant("a", "mask.m1.center.x"), 0.25);
  edit(mask(MaskAction::remove, {.maskId = "m1"}));
  // Removal has to take out all parameters of the mask. A leftover one would still carry the id
  // "m1" in its name.
  EXPECT_TRUE(ClipMaskStack(record("a"), 0).parametersFor("m1").empty());
  EXPECT_EQ(ClipMaskStack(record("a"), 0).layers().size(), 1U);
}

TEST_F(PropertyCommandsTest, EffectCommands) {
  commands().addEffect("a", kSequence, 0, "shadow", ClipEffectType::dropShadow);
  // Adding writes each default as a parameter of its own. Type, order and enabled describe the
  // layer, which leaves the eight values that the stack reports in the next check.
  const std::vector<std::pair<std::string, double>> written{
      {"type", 0},   {"order", 0},   {"enabled", 1}, {"x", 0},       {"y", 4},         {"blur", 8},
      {"spread", 0}, {"color.r", 0}, {"color.g", 0}, {"color.b", 0}, {"opacity", 0.25}};
  for (const auto& [field, v] : written) EXPECT_EQ(constant("a", "effect.shadow." + field), v) << field;
  EXPECT_EQ(ClipEffectStack(record("a"), 0).layers()[0].values.size(), 8U);
  // Seven more shadows bring the type to eight, which is the limit.
  for (int i = 1; i < 8; ++i)
    commands().addEffect("a", kSequence, 0, "d" + std::to_string(i), ClipEffectType::dropShadow);
  const std::string limit = "invalidEffect: Invalid identity or effect limit";
  EXPECT_EQ(failureOf([&] { commands().addEffect("a", kSequence, 0, "d9", ClipEffectType::dropShadow); }), limit);
  // Another type under a used id is refused as well: ids are shared by all effects of a clip. An
  // id with a dot fails too, since the id becomes one part of a dotted name such as
  // "effect.shadow.blur".
  EXPECT_EQ(failureOf([&] { commands().addEffect("a", kSequence, 0, "shadow", ClipEffectType::noise); }), limit);
  EXPECT_EQ(failureOf([&] { commands().addEffect("a", kSequence, 0, "bad.id", ClipEffectType::noise); }), limit);
  EXPECT_EQ(failureOf([&] { commands().addEffect("s", kSequence, 0, "z", ClipEffectType::noise); }),
            "invalidClip: Clip has no visual properties");

  // Retyping keeps the shared fields with their keys and removes the others.
  commands().addEffect("a", kSequence, 0, "blur", ClipEffectType::layerBlur);
  // A changed constant and a key are set up before the retyping, as two different things that must
  // survive it.
  commands().setEffect("a", kSequence, 0, "blur", {{"blurEnd", 30}});
  keys({key("effect.blur.blur", 0, KeyframeAction::set, value(5))});
  commands().changeEffectType("a", kSequence, 0, "blur", ClipEffectType::backgroundBlur);
  EXPECT_EQ(constant("a", "effect.blur.type"), 3);
  EXPECT_EQ(keys("a", "effect.blur.blur").size(), 1U);
  EXPECT_EQ(constant("a", "effect.blur.blurEnd"), 30);
  // Glass cannot be added beside the background blur, but the next call turns that same layer into
  // glass. The conflict test must therefore leave out the layer being changed.
  EXPECT_EQ(failureOf([&] { commands().addEffect("a", kSequence, 0, "glass", ClipEffectType::glass); }), limit);
  commands().changeEffectType("a", kSequence, 0, "blur", ClipEffectType::glass);
  // Refraction arrives with its default of 12, and the blur curve goes together with its key,
  // because glass has no such field.
  EXPECT_EQ(constant("a", "effect.blur.refraction"), 12);
  EXPECT_FALSE(curve("a", "effect.blur.blur"));

  commands().changeEffectType("a", kSequence, 0, "shadow", ClipEffectType::texture);
  for (const auto& [field, v] :
       std::vector<std::pair<std::string, double>>{{"size", 8}, {"radius", 4}, {"clipToShape", 1}, {"seed", 0}}) {
    EXPECT_EQ(constant("a", "effect.shadow." + field), v);
  }
  // None of the eight shadow values belongs to a texture, so all of them must go; "effect.shadow."
  // is now the prefix of texture fields.
  for (const char* gone : {"x", "y", "blur", "spread", "color.r", "color.g", "color.b", "opacity"}) {
    EXPECT_FALSE(curve("a", std::string("effect.shadow.") + gone)) << gone;
  }
  // "shadow" is already a texture, and a second one is refused through retyping too, so that this
  // route cannot get round the limits on adding.
  EXPECT_EQ(failureOf([&] { commands().changeEffectType("a", kSequence, 0, "d1", ClipEffectType::texture); }),
            "invalidEffect: Effect type limit or conflict");

  EXPECT_EQ(failureOf([&] { commands().setEffect("a", kSequence, 0, "shadow", {}); }),
            "invalidEffect: Missing effect or parameters");
  // The seed has to be a whole number, so 2.5 is refused, and the message names the field.
  EXPECT_EQ(failureOf([&] { commands().setEffect("a", kSequence, 0, "shadow", {{"seed", 2.5}}); }),
            "Invalid effect parameter: seed");

  // The layers are listed by order, so passing the ids back to front must put the former last one
  // first.
  const std::vector<ClipEffectLayer> layers = ClipEffectStack(record("a"), 0).layers();
  std::vector<std::string> reversed;
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) reversed.push_back(it->id);
  commands().configureEffects("a", kSequence, 0, std::nullopt, std::nullopt, reversed);
  EXPECT_EQ(ClipEffectStack(record("a"), 0).layers().front().id, reversed.front());
  // A new order has to name all layers of the clip. With "d1" alone the places of the others would
  // be undefined.
  EXPECT_EQ(failureOf([&] {
              commands().configureEffects("a", kSequence, 0, std::nullopt, std::nullopt,
                                          std::vector<std::string>{"d1"});
            }),
            "invalidEffect: Invalid effect order");
  EXPECT_EQ(failureOf([&] { commands().configureEffects("a", kSequence, 0, "zz", false, std::nullopt); }),
            "invalidEffect: Missing effect");
  const std::int64_t entries = undos();
  // With neither an id, a flag nor an order there is nothing to do, and this is accepted without
  // an entry, unlike the empty parameter list of setEffect.
  commands().configureEffects("a", kSequence, 0, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(undos(), entries);
  commands().removeEffect("a", kSequence, 0, "shadow");
  EXPECT_FALSE(curve("a", "effect.shadow.type"));
  EXPECT_EQ(failureOf([&] { commands().removeEffect("a", kSequence, 0, "shadow"); }), "invalidEffect: Missing effect");
}

TEST_F(PropertyCommandsTest, StrokeCommands) {
  // The ids s0 to s7 fill the limit of eight. Orders count up from 0, so the last stroke has order
  // 7.
  for (int i = 0; i < 8; ++i) commands().addStroke("a", kSequence, 0, "s" + std::to_string(i));
  EXPECT_EQ(constant("a", "stroke.s7.order"), 7);
  EXPECT_EQ(constant("a", "stroke.s0.dashLength"), 8);
  EXPECT_EQ(failureOf([&] { commands().addStroke("a", kSequence, 0, "s8"); }),
            "invalidStroke: Invalid identity or stroke limit");
  // The dash length must be a whole number above 0: 0 and 8.5 both fail. The width takes a
  // fraction, as the 2.5 below shows.
  EXPECT_EQ(failureOf([&] { commands().setStroke("a", kSequence, 0, "s0", {{"dashLength", 0}}); }),
            "Invalid stroke parameter: dashLength");
  EXPECT_EQ(failureOf([&] { commands().setStroke("a", kSequence, 0, "s0", {{"dashLength", 8.5}}); }),
            "Invalid stroke parameter: dashLength");
  commands().setStroke("a", kSequence, 0, "s0", {{"width", 2.5}, {"style", 1}});
  EXPECT_EQ(constant("a", "stroke.s0.width"), 2.5);
  // Style is stored as a number and read back as an enum, where 1 means dashed.
  EXPECT_EQ(ClipStrokeStack(record("a"), 0).layers()[0].style(), ClipStrokeStyle::dashed);
  EXPECT_EQ(failureOf([&] { commands().setStroke("a", kSequence, 3 * kTicksPerSecond, "s0", {{"width", 1}}); }),
            "invalidTime: Time is outside clip");
  // The arguments after the tick are the stroke, its enabled flag and the order; the order is left
  // out here, so just the flag of "s1" changes.
  commands().configureStrokes("a", kSequence, 0, "s1", false, std::nullopt);
  EXPECT_EQ(constant("a", "stroke.s1.enabled"), 0);
  EXPECT_EQ(failureOf([&] {
              commands().configureStrokes("a", kSequence, 0, std::nullopt, std::nullopt,
                                          std::vector<std::string>{"s1"});
            }),
            "invalidStroke: Invalid stroke order");
  commands().removeStroke("a", kSequence, 0, "s1");
  // Seven of eight strokes are left. Removing the same one again is an error and not silently
  // accepted.
  EXPECT_EQ(ClipStrokeStack(record("a"), 0).layers().size(), 7U);
  EXPECT_EQ(failureOf([&] { commands().removeStroke("a", kSequence, 0, "s1"); }), "invalidStroke: Missing stroke");
}

TEST_F(PropertyCommandsTest, DispatchRefusalsAndUndo) {
  // The session is new, so both directions are empty, and each gives a coded refusal instead of
  // doing nothing.
  EXPECT_EQ(failureOf([&] { edit(UndoEdit()); }), "nothingToUndo: No edit to undo");
  EXPECT_EQ(failureOf([&] { edit(RedoEdit()); }), "nothingToRedo: No edit to redo");
  // A speed change is an edit command too, but the property dispatcher does not handle it and must
  // say so rather than drop it.
  EXPECT_EQ(failureOf([&] { edit(SetClipSpeed("a", 2)); }), "unsupported: Not a property operation");
  // The transform is read back from the clip's record after each step, so undo and redo have to
  // restore the parameters themselves and not just move the position.
  edit(SetClipTransform("a", CommandTime(0, 1), {.rotation = 3}));
  edit(UndoEdit());
  EXPECT_EQ(ClipTransform::fromRecord(record("a")).rotation, 0);
  edit(RedoEdit());
  EXPECT_EQ(ClipTransform::fromRecord(record("a")).rotation, 3);
  // One failure event names the outer operation and the rejection's code.
  f.events.clear();
  EXPECT_EQ(failureOf([&] { edit(SetClipTransform("a", CommandTime(9, 1), {.rotation = 1})); }),
            "invalidTime: Time is outside the clip");
  // The refusal passes through nested calls, but one event may come out of it. More would report a
  // single failed edit several times.
  ASSERT_EQ(f.events.size(), 1U);
  EXPECT_EQ(f.events[0].operation, "setTransform");
  EXPECT_EQ(f.events[0].context["errorCode"], "invalidTime");
}

TEST(PropertyEditCommandTest, OperationsAndDiagnosticKeys) {
  // No session is needed here: the commands are plain values, and just their operation and their
  // diagnostic data are read.
  const EditKeyframe one("a", "canvas.rotation", CommandTime(1, 2), KeyframeAction::set, {}, "v:1");
  const EditKeyframes many("a", {one});
  const EditMask mask("a", CommandTime(1, 4), MaskAction::add, {.maskId = "m"});
  EXPECT_EQ(one.operation(), EditorOperation::editKeyframe);
  EXPECT_EQ(many.operation(), EditorOperation::editKeyframes);
  EXPECT_EQ(mask.operation(), EditorOperation::editMask);
  // The context holds what the command really has: an expected version appears because "v:1" was
  // given, and the time because the edit has one.
  EXPECT_EQ(editCommandDiagnosticContext(one),
            (Json{{"expectedVersion", "v:1"}, {"clipIds", {"a"}}, {"at", CommandTime(1, 2).toJson()}}));
  // The list has neither a version nor a time of its own. The "v:1" and the time of the edit
  // inside it are not lifted to the outer command, whose edits may lie at different times.
  EXPECT_EQ(editCommandDiagnosticContext(many), (Json{{"clipIds", {"a"}}}));
  EXPECT_EQ(editCommandDiagnosticContext(mask), (Json{{"clipIds", {"a"}}, {"at", CommandTime(1, 4).toJson()}}));
}

}  // namespace
}  // namespace velmor::editor::property_commands_test
