// Caption and title content as text layers, and the session's sequence layout: lane heights,
// stack boundaries and caption tracks opened into rows of cues.
#include <gtest/gtest.h>

#include "support/session_fixture.hpp"
#include <velmor_editor/commands/captions.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>

namespace velmor::editor::captions_and_layout_test {
namespace {

using project::Json;
using project::PayloadDocument;
using namespace velmor::timeline;
using layout::LayoutBodyId;

// The expected boxes are 90% of the canvas width and 24% of its height, rounded to whole pixels.
// For 1920 by 1080 that is 1728 and 259.2, which becomes 259.
TEST(CaptionContentTest, RendersIntoItsCanvasBox) {
  const EditorCaption caption("Hello", 42);
  const native_bridge::RenderText text = caption.render(ProjectCanvas{});
  EXPECT_EQ(text.canvas(), native_bridge::RenderSize(1728, 259));
  EXPECT_TRUE(text.bottomAligned());
  EXPECT_EQ(text.padding(), 0);
  EXPECT_EQ(text.color(), "#FFFFFF");
  EXPECT_EQ(text.positionY(), -0.3);
  // The size was given as the integer 42 but is written as 42.0, because it is held as a double.
  // Fields left at their defaults are written too, so a stored caption is complete.
  EXPECT_EQ(
      project::writeJson(caption.toJson()),
      R"({"text":"Hello","fontSize":42.0,"color":"#FFFFFF","strokeColor":"#000000","strokeWidth":0.0,"positionY":-0.3})");

  const ProjectCanvas huge{8192, 8192};
  // Rounding goes to the nearest pixel, not down: 8192 * 0.9 = 7372.8 gives 7373, while 8192 *
  // 0.24 = 1966.08 gives 1966.
  EXPECT_EQ(caption.render(huge).canvas(), native_bridge::RenderSize(7373, 1966));
  const EditorTitle title("Title", 64, "#112233", 0);
  // A title gets padding of 4 around its text where the caption above has none.
  EXPECT_EQ(title.render(ProjectCanvas{}).padding(), 4);
  // The caption rendered on this same canvas, so whether a canvas is too large depends on the kind
  // of content and not on the canvas alone.
  EXPECT_THROW((void)title.render(huge), native_bridge::WireArgumentError);
  // The canvas holds fractional sizes, but a title's render size has to be whole, so half a pixel
  // of width is refused.
  EXPECT_THROW((void)title.render(ProjectCanvas{1920.5, 1080}), native_bridge::WireArgumentError);
}

TEST(CaptionContentTest, RefusesInvalidContent) {
  // Each row breaks one rule and keeps the rest valid, so a missing check cannot hide behind
  // another one. The stroke is limited by the font size of its own caption: 41 is refused because
  // the font is 40.
  const struct {
    const char* name;
    std::string text;
    double fontSize;
    EditorCaptionStyle style;
  } cases[] = {
      {"blank", "  \t", 40, {}},
      {"nul", std::string("a\0b", 3), 40, {}},
      {"tiny font", "a", 0.5, {}},
      {"huge font", "a", 1025, {}},
      {"short colour", "a", 40, {.color = "#FFF"}},
      {"named colour", "a", 40, {.color = "white"}},
      {"stroke wider than font", "a", 40, {.strokeWidth = 41}},
      {"too low", "a", 40, {.positionY = 0.6}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW((void)EditorCaption(c.text, c.fontSize, c.style), native_bridge::WireArgumentError) << c.name;
  }
  // Carries all six fields. The two payloads below are copies of it with one thing changed, so
  // that change alone explains their failure.
  const Json complete{{"text", "Hi"},       {"fontSize", 40.0}, {"color", "#FFFFFF"}, {"strokeColor", "#000000"},
                      {"strokeWidth", 2.0}, {"positionY", -0.3}};
  EXPECT_EQ(EditorCaption::fromPayload(PayloadDocument("c", "caption", complete)).style().strokeWidth, 2);
  Json missing = complete;
  // EditorCaptionStyle has a default for the stroke width, yet a payload without the field is
  // refused rather than filled in. Faults in a payload's shape raise EditorTypeException, faults
  // in its values WireArgumentError.
  missing.erase("strokeWidth");
  EXPECT_THROW((void)EditorCaption::fromPayload(PayloadDocument("c", "caption", missing)), EditorTypeException);
  Json mistyped = complete;
  // The string "40" is not converted to a number; the JSON type itself must match.
  mistyped["fontSize"] = "40";
  EXPECT_THROW((void)EditorCaption::fromPayload(PayloadDocument("c", "caption", mistyped)), EditorTypeException);
  EXPECT_EQ(EditorCaptionRole::defaultName("de"), "Captions (de)");
}

// sequence-1 with a caption track connected above "b": its parallel storyline holds a caption at
// 0, a title at 1/2 s and a caption at 1 s.
project::TimelineDocument captionDocument() {
  // The lists of the base sequence are copied, extended and put into a new TimelineDto further
  // down. Its own ids, format and primary storyline are kept.
  TimelineDto base = testing::editorSequence();
  std::vector<ElementDto> elements = base.elements();
  // Builds a member of the parallel storyline. The offset places it inside the track, while its
  // time range starts at zero and has the same length as the element.
  const auto member = [](const char* id, const char* payload, RationalTime offset, RationalTime duration) {
    return ElementDto(ElementId(id), ElementStructure::content, TimeRange(RationalTime::zero(), duration), duration,
                      {.payloadRef = PayloadRef(payload), .parallelOffset = offset});
  };
  // The container lasts 3/2 s because its last cue starts at 1 s and runs for 1/2 s. Its storyline
  // id has to match the "cues" storyline added below.
  elements.push_back(ElementDto(ElementId("track"), ElementStructure::container,
                                TimeRange(RationalTime::zero(), RationalTime(3, 2)), RationalTime(3, 2),
                                {.payloadRef = PayloadRef("role"), .containerStorylineId = StorylineId("cues")}));
  elements.push_back(member("cue-1", "caption-1", RationalTime::zero(), RationalTime(1, 2)));
  // A title between two captions makes the layout choose members by the kind of their payload: if
  // it took them all, there would be three rows.
  elements.push_back(member("title", "title-1", RationalTime(1, 2), RationalTime(1, 2)));
  elements.push_back(member("cue-2", "caption-2", RationalTime(1, 1), RationalTime(1, 2)));
  std::vector<StorylineDto> storylines = base.storylines();
  storylines.emplace_back(StorylineId("cues"), std::vector{ElementId("cue-1"), ElementId("title"), ElementId("cue-2")},
                          TimeDomain::parallel);
  std::vector<ConnectionDto> connections = base.connections();
  // Both offsets are zero, so the track starts exactly where "b" starts, and the cue offsets count
  // from there.
  connections.emplace_back(ConnectionId("link-track"), ElementId("b"), ElementId("track"), RationalTime::zero(),
                           RationalTime::zero(), ConnectionSide::above);
  const TimelineDto sequence(base.id(), base.format(), base.primaryStorylineId(), std::move(storylines),
                             std::move(elements), std::move(connections));
  const Json caption{{"text", "Hi"},       {"fontSize", 40.0}, {"color", "#FFFFFF"}, {"strokeColor", "#000000"},
                     {"strokeWidth", 0.0}, {"positionY", -0.3}};
  const Json video{{"videoTrackIndex", 0}};
  // The payload ids are the link to the elements: "role", "caption-1", "caption-2" and "title-1"
  // are the references given above, so a renamed id here would leave an element without its
  // content.
  return project::TimelineDocument(
      "timeline-1", "Main", {sequence}, sequence.id(),
      {.payloads = {
           PayloadDocument("payload-a", "video", video), PayloadDocument("payload-b", "video", video),
           PayloadDocument("role", "caption-role", Json{{"name", "English"}, {"language", "en"}}),
           PayloadDocument("caption-1", "caption", caption), PayloadDocument("caption-2", "caption", caption),
           PayloadDocument("title-1", "title",
                           Json{{"text", "T"}, {"fontSize", 40.0}, {"color", "#FFFFFF"}, {"positionY", 0.0}})}});
}

TEST(SequenceLayoutTest, CaptionTracksOpenIntoCueRowsAndLanesTakeTheirHeights) {
  testing::SessionFixture f(captionDocument());
  const SequenceId sequence("sequence-1");
  layout::TimelineLayoutEngine& engine = f.session->layout(sequence);
  // Compares addresses, not contents: a second request must return the same engine, as callers
  // keep references to it.
  EXPECT_EQ(&f.session->layout(sequence), &engine) << "built once";

  const TimelineQuery& query = f.saveSession->timeline(sequence).current()->sharedQuery();
  // Dereferences the lookup unchecked, so it may be called just with ids that the document
  // contains.
  const auto handle = [&](const char* id) { return *query.elementById(ElementId(id)); };
  const auto components = engine.currentComponents();
  // The checks that the following lines depend on are ASSERTs, since going on with a null pointer
  // or a short list would crash the test instead of failing it.
  ASSERT_TRUE(components);
  const LayoutBodyId track = LayoutBodyId::element(handle("track"));
  ASSERT_TRUE(components->isExpanded(track));
  const std::vector<LayoutBodyId>& cues = components->componentBodies(track);
  // The storyline has three members but opens into two rows; the title gets none.
  ASSERT_EQ(cues.size(), 2U);
  const layout::LayoutScene& solved = components->solvedScene();
  // The scene places bodies in absolute ticks, so the offsets inside the track are added to the
  // start of the track itself.
  const std::int64_t trackStart = query.absoluteStart(handle("track"));
  const std::int64_t second = testing::kTicksPerSecond;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // The index counts captions, not members: "cue-2" is third in the storyline but has index 1.
    EXPECT_EQ(cues[i], LayoutBodyId::derived("caption-cue", static_cast<std::int64_t>(i), handle("track"), 1));
    const layout::LayoutSceneBodyRef body = solved.body(cues[i]);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->height(), 20);
    // The rows start 0 s and 1 s after the track, and the 1/2 s taken by the title stays empty
    // between them.
    EXPECT_EQ(body->start(), trackStart + (i == 0 ? 0 : second));
    EXPECT_EQ(body->end() - body->start(), second / 2);
  }

  const layout::LayoutScene& projected = components->sceneProjection().scene();
  // The projected scene gives the opened track a height of 1, whereas its cues are 20 high each in
  // the solved scene. The ordinary connected clip "c" keeps its full 76.
  EXPECT_EQ(projected.body(track)->height(), 1);
  EXPECT_EQ(projected.body(LayoutBodyId::element(handle("c")))->height(), 76);

  const layout::LayoutPolicy& policy = engine.current()->policy();
  const StorylineHandle primary = f.saveSession->timeline(sequence).current()->roots().primaryStoryline;
  // The two boundaries enclose the primary lane: it begins at 48 and ends at 48 + 88 = 136.
  EXPECT_EQ(policy.stacks().find(layout::LayoutStackKey{primary, ConnectionSide::above})->primaryBoundary(), 48);
  EXPECT_EQ(policy.stacks().find(layout::LayoutStackKey{primary, ConnectionSide::below})->primaryBoundary(), 136);

  const EditorTimelineAccess access = f.session->timeline(sequence);
  // The access object refers to the session's engine and does not hold a copy, so changes made
  // through either are seen by both. Its offset and height repeat the boundaries above.
  EXPECT_EQ(&access.layout, &engine);
  EXPECT_EQ(access.connectedOffset, 48);
  EXPECT_EQ(access.primaryHeight, 88);

  // Rebuilding the geometry is no commit.
  (void)f.session->refreshLayoutGeometry(sequence);
  // The revision counts published edits, so it must still be 0 after the geometry was rebuilt.
  EXPECT_EQ(f.session->revision(), 0);
  // The session's canvas yields the same box as a default ProjectCanvas, 1728 by 259.
  EXPECT_EQ(f.session->renderCaption(*f.session->payloadFor("caption-1"), f.session->canvas()).canvas(),
            native_bridge::RenderSize(1728, 259));
}

}  // namespace
}  // namespace velmor::editor::captions_and_layout_test
