/*
 * Runs whole playback plans, generated texts and generated shapes through validation and compares
 * the results with fixed expectations. The table rows start from a fresh copy of valid fixture
 * data, change it with a small lambda, and check either the exact reply text or a pass flag. Rows
 * that break several rules at once pin the order in which the rules are checked, so reordering
 * checks in the validator shows up here. validate_playback_plan reduces times inside the plan it
 * is given, while validated_plan_copy, covered last, leaves the caller's plan alone.
 */
#include <velmor_playback_contract/plan_validation.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/plan_fixture.hpp"

namespace velmor::playback_contract {
namespace {

using testing::fixture_plan;

// Ordered comparisons with NaN are false, so a rule written as "reject if below or above" would
// let it through. The NaN rows need a finiteness check or a rule phrased as "accept if inside".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Mutation = std::function<void(PlaybackPlan&)>;

// These helpers address layers by position, so the table rows depend on the fixture's order: media
// layer, text layer, shape layer. modify returns a reference into the plan, which means the list
// must still hold that index; rows that clear a list do not call them afterwards.
VideoLayer& v1(PlaybackPlan& p) { return p.visual_layers.modify(0); }
VideoLayer& t1(PlaybackPlan& p) { return p.visual_layers.modify(1); }
VideoLayer& s1(PlaybackPlan& p) { return p.visual_layers.modify(2); }
AudioLayer& a1(PlaybackPlan& p) { return p.audio_layers.modify(0); }
// Dereferenced without a check: the second media entry must still exist and still carry its
// sequence.
ImageSequenceSource& sequence(PlaybackPlan& p) { return *p.media[1].image_sequence; }

// Folds success and failure into one string, so passing and failing rows can share a single
// comparison. The fixture is rebuilt on each call, so one row's mutation cannot leak into the
// next.
std::string validation_text(const Mutation& mutate) {
  PlaybackPlan plan = fixture_plan();
  mutate(plan);
  const auto outcome = validate_playback_plan(plan);
  return outcome ? "ok" : display_text(outcome.error());
}

TEST(ValidatePlaybackPlan, FixturePassesAndComesOutReduced) {
  PlaybackPlan plan = fixture_plan();
  // Validation works in place, so the reduced values below can be read only after this call, and
  // only if it succeeded.
  ASSERT_TRUE(validate_playback_plan(plan).has_value());
  EXPECT_EQ(plan.duration, (Time{10, 1}));
  // 1001 is 7 x 11 x 13 and shares no factor with 30000, so this fraction is already in lowest
  // terms.
  EXPECT_EQ(plan.frame_duration, (Time{1001, 30000}));
  EXPECT_EQ(v1(plan).source_range, (TimeRange{{0, 1}, {4, 1}}));
  EXPECT_EQ(v1(plan).timeline_range, (TimeRange{{0, 1}, {4, 1}}));
  EXPECT_EQ(v1(plan).sample_start, (Time{1, 2}));
  EXPECT_EQ(a1(plan).timeline_range.duration, (Time{10, 1}));
  // Reduction would turn 2/48 into 1/24, so this value shows that the sequence's field is left out
  // of that step.
  EXPECT_EQ(sequence(plan).frame_duration, (Time{2, 48})) << "an image sequence's frame duration stays as sent";
}

// One broken rule each (or several, to show which one wins), with the exact reply text.
TEST(ValidatePlaybackPlan, EachRuleReportsItsText) {
  struct Case {
    const char* name;
    Mutation mutate;
    std::string expected;
  };
  // Prefix for broken value rules. Duplicate identities and missing media have their own prefixes,
  // so those rows spell out the whole reply.
  const std::string invalid = "invalid playback value: ";
  // Headroom is written source first, then target: {4, 0.5} has a target below 1 and {2, 3} a
  // source below its target. 3.5e38 is finite as a double but lies above the largest float, about
  // 3.4e38, so a finiteness test on the double alone would accept it. The override for "V1" fails
  // because identities are compared with their case.
  const Case cases[] = {
      {"output colour space first, even with a zero denominator",
       [](PlaybackPlan& p) {
         // The colour space, a zero denominator and an emptied media list are all wrong here. The
         // colour reply shows that this check runs before times or references are looked at.
         p.output_color_space = ColorSpace::sRGB;
         p.duration.denominator = 0;
         p.media.clear();
       },
       invalid + "Windows preview currently requires rec709 outputColorSpace"},
      {"headroom target below 1", [](PlaybackPlan& p) { p.tone_mapping.mode = ToneMapping::Headroom{4, 0.5}; },
       invalid + "invalid tone mapping headroom"},
      {"headroom source below target", [](PlaybackPlan& p) { p.tone_mapping.mode = ToneMapping::Headroom{2, 3}; },
       invalid + "invalid tone mapping headroom"},
      {"headroom infinite source", [](PlaybackPlan& p) { p.tone_mapping.mode = ToneMapping::Headroom{kInf, 1}; },
       invalid + "invalid tone mapping headroom"},
      {"headroom above the largest float",
       [](PlaybackPlan& p) { p.tone_mapping.mode = ToneMapping::Headroom{3.5e38, 1}; },
       invalid + "invalid tone mapping headroom"},
      {"override of an unknown layer", [](PlaybackPlan& p) { p.input_color_overrides["V1"] = ColorSpace::sRGB; },
       invalid + "color override references missing visual layer"},
      {"override without any visual layer", [](PlaybackPlan& p) { p.visual_layers.clear(); },
       invalid + "color override references missing visual layer"},
      {"zero denominator before the duration rules",
       [](PlaybackPlan& p) {
         // -1/0 is negative as well as undefined, and the frame duration is zero. The denominator
         // reply shows that denominators are checked before the sign of any duration.
         p.duration = {-1, 0};
         p.frame_duration = {0, 1};
       },
       invalid + "time denominator must be positive"},
      {"negative duration", [](PlaybackPlan& p) { p.duration = {-1, 1}; }, invalid + "duration must be nonnegative"},
      {"zero frame duration", [](PlaybackPlan& p) { p.frame_duration = {0, 1}; },
       invalid + "frame duration must be positive"},
      {"zero render width", [](PlaybackPlan& p) { p.render_size.width = 0; },
       invalid + "render size must be finite and positive"},
      {"NaN render height", [](PlaybackPlan& p) { p.render_size.height = kNaN; },
       invalid + "render size must be finite and positive"},
      {"repeated media id", [](PlaybackPlan& p) { p.media[1].id = "m1"; }, "duplicate playback identity: m1"},
      {"empty media id is an identity failure", [](PlaybackPlan& p) { p.media[1].id.clear(); },
       invalid + "stable identities must not be empty"},
      {"empty media uri", [](PlaybackPlan& p) { p.media[0].uri.clear(); },
       invalid + "media IDs and original URLs must not be empty"},
      {"sequence first uri differs", [](PlaybackPlan& p) { sequence(p).uris[0] = "file:///frames/9.png"; },
       invalid + "invalid image sequence source"},
      {"sequence of 100001 uris", [](PlaybackPlan& p) { sequence(p).uris.resize(100001, "file:///x.png"); },
       invalid + "invalid image sequence source"},
      {"sequence on a non-image", [](PlaybackPlan& p) { p.media[1].is_image = false; },
       invalid + "invalid image sequence source"},
      {"sequence with an empty uri", [](PlaybackPlan& p) { sequence(p).uris.push_back(""); },
       invalid + "invalid image sequence source"},
      {"sequence frame of zero", [](PlaybackPlan& p) { sequence(p).frame_duration = {0, 24}; },
       invalid + "invalid image sequence source"},
      {"repeated visual id", [](PlaybackPlan& p) { s1(p).id = "t1"; }, "duplicate playback identity: t1"},
      {"audio identities before visual layer content",
       [](PlaybackPlan& p) {
         // An opacity of 2 breaks a visual layer rule, yet the repeated audio id is reported.
         // Identities in the audio list must therefore be checked before the contents of visual
         // layers.
         v1(p).opacity = 2;
         p.audio_layers.push_back(p.audio_layers[0]);
       },
       "duplicate playback identity: a1"},
      {"negative sample start", [](PlaybackPlan& p) { v1(p).sample_start = Time{-1, 2}; },
       invalid + "sample times must be nonnegative"},
      {"text and shape", [](PlaybackPlan& p) { t1(p).shape = s1(p).shape; },
       invalid + "generated layer cannot contain both text and shape"},
      {"text with media", [](PlaybackPlan& p) { t1(p).media_id = "m1"; },
       invalid + "generated content cannot also reference media or a canvas"},
      {"shape on a canvas", [](PlaybackPlan& p) { s1(p).is_canvas = true; },
       invalid + "generated content cannot also reference media or a canvas"},
      {"media layer without media id", [](PlaybackPlan& p) { v1(p).media_id.clear(); },
       invalid + "layer IDs and media IDs must not be empty"},
      {"media layer naming unknown media", [](PlaybackPlan& p) { v1(p).media_id = "zz"; },
       "missing playback media: zz"},
      {"track id on an image", [](PlaybackPlan& p) { v1(p).media_id = "m2"; },
       invalid + "generated content and images have no container track ID"},
      {"track id on a canvas",
       [](PlaybackPlan& p) {
         // Apart from the track id left over from the fixture this is an acceptable canvas layer.
         // The same edit with the selection reset passes in BoundaryValuesPass.
         v1(p).is_canvas = true;
         v1(p).media_id.clear();
       },
       invalid + "generated content and images have no container track ID"},
      {"track id on a text", [](PlaybackPlan& p) { t1(p).track_selection.kind = WireSelection::Id{1}; },
       invalid + "generated content and images have no container track ID"},
      {"one frame past the end, before the opacity rule",
       [](PlaybackPlan& p) {
         // Starts exactly at the plan's end, so 10 + 1001/30000 exceeds 10 by one frame; the range
         // is reported before the bad opacity. In the overflow row further down, 4294967295 and
         // 4294967294 are neighbours without a common factor, so their exact sum needs the
         // product, about 1.8e19, as its denominator.
         v1(p).timeline_range = {{10, 1}, {1001, 30000}};
         v1(p).opacity = 2;
       },
       invalid + "video layer is outside the timeline"},
      {"zero timeline duration", [](PlaybackPlan& p) { v1(p).timeline_range.duration = {0, 1}; },
       invalid + "video layer is outside the timeline"},
      {"negative timeline start", [](PlaybackPlan& p) { v1(p).timeline_range.start = {-1, 1}; },
       invalid + "video layer is outside the timeline"},
      {"timeline end overflows", [](PlaybackPlan& p) { v1(p).timeline_range = {{1, 4294967295}, {1, 4294967294}}; },
       invalid + "exact time arithmetic overflowed"},
      {"zero source duration", [](PlaybackPlan& p) { v1(p).source_range.duration = {0, 1}; },
       invalid + "video source range must be positive"},
      {"negative source start", [](PlaybackPlan& p) { v1(p).source_range.start = {-1, 3}; },
       invalid + "video source range must be positive"},
      {"opacity just above one", [](PlaybackPlan& p) { v1(p).opacity = 1.0000001; },
       invalid + "video opacity must be between zero and one"},
      {"NaN opacity", [](PlaybackPlan& p) { v1(p).opacity = kNaN; },
       invalid + "video opacity must be between zero and one"},
      {"input colour space differs from its override",
       [](PlaybackPlan& p) { v1(p).input_color_space = ColorSpace::rec2020PQ; },
       invalid + "visual inputColorSpace must match inputColorOverrides"},
      {"input colour space without override", [](PlaybackPlan& p) { p.input_color_overrides.clear(); },
       invalid + "visual inputColorSpace must match inputColorOverrides"},
      {"bad text", [](PlaybackPlan& p) { t1(p).text->color = "#FFF"; }, invalid + "invalid generated text"},
      {"bad shape", [](PlaybackPlan& p) { s1(p).shape->kind = "circle"; }, invalid + "invalid generated shape"},
      {"visual layers before audio layers",
       [](PlaybackPlan& p) {
         // Both a visual and an audio layer are broken, and the shape is reported first. In the
         // later row "audio past the end", a start of 1 plus the fixture's length of 10 gives 11
         // in a plan of 10.
         s1(p).shape->kind = "circle";
         a1(p).volume = -1;
       },
       invalid + "invalid generated shape"},
      {"audio without media id", [](PlaybackPlan& p) { a1(p).media_id.clear(); },
       invalid + "layer IDs and media IDs must not be empty"},
      {"audio naming unknown media", [](PlaybackPlan& p) { a1(p).media_id = "m3"; }, "missing playback media: m3"},
      {"audio past the end", [](PlaybackPlan& p) { a1(p).timeline_range.start = {1, 1}; },
       invalid + "audio layer is outside the timeline"},
      {"audio zero source duration", [](PlaybackPlan& p) { a1(p).source_range.duration = {0, 5}; },
       invalid + "audio source range must be positive"},
      {"negative volume", [](PlaybackPlan& p) { a1(p).volume = -0.1; },
       invalid + "audio volume must be finite and nonnegative"},
      {"infinite volume", [](PlaybackPlan& p) { a1(p).volume = kInf; },
       invalid + "audio volume must be finite and nonnegative"},
      {"audio zero denominator", [](PlaybackPlan& p) { a1(p).source_end = Time{1, 0}; },
       invalid + "time denominator must be positive"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(validation_text(c.mutate), c.expected) << c.name;
}

// Holds the accepting side of the limits. A bound tightened from "at most" to "less than" could
// still satisfy the rejection table but would fail here.
TEST(ValidatePlaybackPlan, BoundaryValuesPass) {
  struct Case {
    const char* name;
    Mutation mutate;
  };
  // An override may name a layer that has no input colour space, while a layer with an input
  // colour space and no override is rejected above: the dependency runs one way. The layer ending
  // at the end starts at 6 and lasts 8/2, so 6 + 4 equals the duration of 10.
  const Case cases[] = {
      {"headroom source equal to target", [](PlaybackPlan& p) { p.tone_mapping.mode = ToneMapping::Headroom{4, 4}; }},
      {"override for a layer without input colour space", [](PlaybackPlan& p) { v1(p).input_color_space.reset(); }},
      {"zero duration without layers",
       [](PlaybackPlan& p) {
         // Zero is allowed as a duration, but a layer needs a positive range inside the timeline,
         // so none can fit. The overrides have to go too, because they would name a removed layer.
         p.duration = {0, 7};
         p.visual_layers.clear();
         p.audio_layers.clear();
         p.input_color_overrides.clear();
       }},
      {"layer ending exactly at the end", [](PlaybackPlan& p) { v1(p).timeline_range = {{6, 1}, {8, 2}}; }},
      {"canvas layer without media",
       [](PlaybackPlan& p) {
         v1(p).is_canvas = true;
         v1(p).media_id.clear();
         // Without this reset the row would fail, since a canvas has no container track to select.
         v1(p).track_selection = {};
       }},
      {"opacity zero, negative zero and one",
       [](PlaybackPlan& p) {
         v1(p).opacity = 1;
         // Negative zero compares equal to zero, so a plain range check accepts it; a test of the
         // sign bit would not.
         t1(p).opacity = -0.0;
         s1(p).opacity = 0;
       }},
      {"loud audio and silent audio",
       [](PlaybackPlan& p) {
         a1(p).volume = 1000;
         p.audio_layers.push_back(a1(p));
         // The copy still carries the id a1 and would be refused as a duplicate unless it is
         // renamed.
         p.audio_layers.modify(p.audio_layers.size() - 1).id = "a2";
         p.audio_layers.modify(p.audio_layers.size() - 1).volume = -0.0;
       }},
      {"identity spaces are separate",
       [](PlaybackPlan& p) {
         // The audio layer takes a visual layer's id and the shape takes a media id. Both pass
         // because duplicates are sought within each list, not across lists.
         a1(p).id = "v1";
         s1(p).id = "m2";
       }},
      {"removing an id-selected layer's selection", [](PlaybackPlan& p) { v1(p).track_selection = {}; }},
  };
  for (const Case& c : cases) EXPECT_EQ(validation_text(c.mutate), "ok") << c.name;
}

// Calls the text rule directly, which answers only true or false. That the plan validator applies
// it and words the reply is covered by the "bad text" row above.
TEST(GeneratedContentRules, Text) {
  struct Case {
    const char* name;
    std::function<void(RenderText&)> mutate;
    bool valid;
  };
  // Lengths are limits in bytes, with 65536 accepted and 65537 refused. The blank test must know
  // spaces outside ASCII, such as U+3000. The NUL row passes an explicit length of 3, because a
  // plain literal would stop at the NUL and leave a valid "a". Colour forms differ by field: color
  // takes six hex digits and refuses eight, whereas background_color refuses six.
  const Case cases[] = {
      {"largest canvas", [](RenderText& t) { t.canvas = {7680, 4320}; }, true},
      {"canvas one column wider", [](RenderText& t) { t.canvas = {7681, 4320}; }, false},
      {"fractional canvas", [](RenderText& t) { t.canvas = {1920.5, 1080}; }, false},
      {"zero canvas", [](RenderText& t) { t.canvas = {0, 1080}; }, false},
      {"lower-case colour", [](RenderText& t) { t.color = "#abcdef"; }, true},
      {"three-digit colour", [](RenderText& t) { t.color = "#abc"; }, false},
      {"colour without number sign", [](RenderText& t) { t.stroke_color = "abcdef"; }, false},
      {"eight-digit colour", [](RenderText& t) { t.color = "#abcdef00"; }, false},
      {"non-hex colour", [](RenderText& t) { t.color = "#abcdeg"; }, false},
      {"six-digit background", [](RenderText& t) { t.background_color = "#abcdef"; }, false},
      {"blanks and line breaks", [](RenderText& t) { t.text = " \n\t\r "; }, false},
      {"Unicode spaces only", [](RenderText& t) { t.text = "\u3000\u00a0\u2028"; }, false},
      {"one visible character among spaces", [](RenderText& t) { t.text = "\u3000\u00e9 "; }, true},
      {"text with NUL", [](RenderText& t) { t.text = std::string("a\0b", 3); }, false},
      {"text of 65536 bytes", [](RenderText& t) { t.text = std::string(65536, 'x'); }, true},
      {"text of 65537 bytes", [](RenderText& t) { t.text = std::string(65537, 'x'); }, false},
      {"font name of 128 bytes", [](RenderText& t) { t.font_name = std::string(128, 'f'); }, true},
      {"font name of 129 bytes", [](RenderText& t) { t.font_name = std::string(129, 'f'); }, false},
      {"empty font name", [](RenderText& t) { t.font_name = ""; }, false},
      {"font size below 1", [](RenderText& t) { t.font_size = 0.5; }, false},
      {"font size above 1024", [](RenderText& t) { t.font_size = 1025; }, false},
      {"position at the lower bound", [](RenderText& t) { t.position_y = -0.5; }, true},
      {"position past the bound", [](RenderText& t) { t.position_y = 0.6; }, false},
      {"stroke as wide as the font", [](RenderText& t) { t.stroke_width = t.font_size; }, true},
      {"stroke wider than the font", [](RenderText& t) { t.stroke_width = t.font_size + 1; }, false},
      {"negative zero padding", [](RenderText& t) { t.padding = -0.0; }, true},
      {"negative padding", [](RenderText& t) { t.padding = -1; }, false},
      {"natural alignment", [](RenderText& t) { t.text_alignment = "natural"; }, true},
      {"capitalised alignment", [](RenderText& t) { t.text_alignment = "Left"; }, false},
  };
  PlaybackPlan plan = fixture_plan();
  const RenderText base = *t1(plan).text;
  // The unchanged text must pass first; otherwise rows expecting false could succeed for a reason
  // unrelated to their own change.
  ASSERT_TRUE(is_valid_render_text(base));
  for (const Case& c : cases) {
    // A new copy for each row keeps the changes independent of one another.
    RenderText text = base;
    c.mutate(text);
    EXPECT_EQ(is_valid_render_text(text), c.valid) << c.name;
  }
}

TEST(GeneratedContentRules, Shape) {
  struct Case {
    const char* name;
    std::function<void(RenderShape&)> mutate;
    bool valid;
  };
  // The pixel budget sits at 8192 x 4050 = 33177600, the same count as 7680 x 4320; one more row
  // gives 33185792 and is refused. The stroke limit is the narrower side: on the 10 x 20 base a
  // stroke of 10 passes and 11 does not.
  const Case cases[] = {
      {"canvas wider than 8192", [](RenderShape& s) { s.canvas = {8193, 1}; }, false},
      {"canvas of 8192 by 4050", [](RenderShape& s) { s.canvas = {8192, 4050}; }, true},
      {"canvas above the pixel budget", [](RenderShape& s) { s.canvas = {8192, 4051}; }, false},
      {"stroke wider than the narrow side", [](RenderShape& s) { s.stroke_width = 11; }, false},
      {"ellipse with a radius", [](RenderShape& s) { s.kind = "ellipse"; }, false},
      {"ellipse without a radius",
       [](RenderShape& s) {
         // An ellipse must have radius 0. The row before keeps the base radius of 2 and fails for
         // that reason.
         s.kind = "ellipse";
         s.radius = 0;
       },
       true},
      {"negative radius", [](RenderShape& s) { s.radius = -1; }, false},
      {"six-digit fill", [](RenderShape& s) { s.fill = "#ff0000"; }, false},
      {"NaN stroke", [](RenderShape& s) { s.stroke_width = kNaN; }, false},
      {"unknown kind", [](RenderShape& s) { s.kind = "Rectangle"; }, false},
  };
  PlaybackPlan plan = fixture_plan();
  const RenderShape base = *s1(plan).shape;
  ASSERT_TRUE(is_valid_render_shape(base)) << "rounded rectangle, radius 2, stroke 10 on 10 x 20";
  for (const Case& c : cases) {
    RenderShape shape = base;
    c.mutate(shape);
    EXPECT_EQ(is_valid_render_shape(shape), c.valid) << c.name;
  }
}

TEST(ValidatedPlanCopy, LeavesTheCallersTimesUnreduced) {
  PlaybackPlan plan = fixture_plan();
  // 2/4 would reduce to 1/2, so an accidental write to the caller's plan becomes visible. The
  // fixture's layers run past half a second and must be removed, together with the overrides that
  // refer to them.
  plan.duration = {2, 4};
  plan.visual_layers.clear();
  plan.audio_layers.clear();
  plan.input_color_overrides.clear();
  // Snapshot taken before the call, so the later comparison covers the rest of the plan and not
  // just the duration.
  const PlaybackPlan before = plan;
  EXPECT_TRUE(validated_plan_copy(plan).has_value());
  EXPECT_EQ(plan.duration, (Time{2, 4}));
  EXPECT_EQ(plan, before);

  // The refusing path: the copying function must pass on the validator's error unchanged.
  plan.render_size.width = -1;
  const auto refused = validated_plan_copy(plan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_text(refused.error()), "invalid playback value: render size must be finite and positive");
}

}  // namespace
}  // namespace velmor::playback_contract
