/*
 * Checks how timeline clips are compiled into an execution plan, how two compilations are reduced
 * to a patch, and how motion samples become automation on a target layer. The first tests build a
 * storyline, pair its payloads with media bindings and compile the kernel's current version; an
 * earlier result can be handed in so that unmoved layers are shared with it. The patch and motion
 * tests assemble plans by hand, so their layers and times are known exactly. Layers are held by
 * shared pointers, so comparing two refs tests reuse of the object, not equal content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/execution_fixture.hpp"
#include <velmor_execution/execution_error.hpp>
#include <velmor_execution/motion_compiler.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::execution::test {
namespace {

using native_bridge::ExecutionPlan;
using native_bridge::VisualLayer;
using ::testing::ElementsAre;
using timeline::RationalTime;

// Numbering starts at 1 in these helpers, so clip i sits at index i - 1 of the compiled layers.
std::string clipId(int i) { return "c" + std::to_string(i); }

// n plain clips of one second, each on its own payload and media.
Builder plainClips(int n) {
  Builder b;
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) ids.push_back(clipId(i));
  b.storyline("main", ids);
  for (int i = 1; i <= n; ++i) b.clip(clipId(i), second, payload("p" + std::to_string(i)));
  return b;
}

// Has to be called with the same n as plainClips: payload "p7" there finds its media "m7" here.
MediaBindings plainBindings(int n) {
  MediaBindings bindings;
  for (int i = 1; i <= n; ++i)
    bindings.emplace(PayloadRef("p" + std::to_string(i)), videoBinding("m" + std::to_string(i)));
  return bindings;
}

// Edits on a fork and publishes the result as a preview, after which compiling from the same
// kernel sees the trimmed clip. The id must exist in the current version, since the lookup result
// is dereferenced directly.
timeline::TimelineVersionRef trimmed(timeline::TimelineKernel& kernel, const std::string& id, std::int64_t ticks) {
  auto tx = kernel.forkVersion(kernel.current());
  const auto handle = kernel.current()->sharedQuery().elementById(timeline::ElementId(id));
  tx.rippleTrim(*handle, RationalTime::timelineTicks(ticks));
  return kernel.publishPreview(tx.finishPreview());
}

TEST(SerialRoute, TrimRecompilesOnlyWhatMovedAndPatchesIt) {
  auto kernel = plainClips(2000).kernel();
  const auto bindings = plainBindings(2000);
  const auto first = ExecutionCompiler::compile(inputFor(kernel, bindings), 1);
  EXPECT_TRUE(first.elements().size() == 2000 && first.plan().visualLayers().size() == 2000);
  EXPECT_EQ(first.plan().visualLayers()[0]->id(), "video:c1");

  (void)trimmed(kernel, clipId(1000), second / 2);
  // Passing the first result offers its layers for reuse. The kernel object is the same one as
  // before, which matters for the last check of this test.
  const auto next = ExecutionCompiler::compile(inputFor(kernel, bindings), 2, &first);
  // Indices 0 to 998 are c1 to c999, the clips ahead of the trimmed one. The refs must be the very
  // same objects, as a recompiled layer with equal content would still fail here.
  for (std::size_t i = 0; i < 999; ++i) {
    ASSERT_EQ(next.plan().visualLayers()[i], first.plan().visualLayers()[i]) << i;
    ASSERT_EQ(next.plan().audioLayers()[i], first.plan().audioLayers()[i]) << i;
  }
  const auto patch = ExecutionCompiler::patch(first, next);
  const auto& f = patch.fields();
  ASSERT_TRUE(f.duration);
  // 2000 clips of one second, one of them cut to half a second, give 1999.5 s, written as 3999/2.
  EXPECT_EQ(text(*f.duration), "3999/2");
  // Fields that did not change stay unset in the patch instead of being repeated with their old
  // value.
  EXPECT_FALSE(f.toneMapping || f.outputColorSpace || f.inputColorOverrides || f.layerColorAdjustments);
  EXPECT_FALSE(f.renderSize || f.frameDuration);
  EXPECT_TRUE(f.removedVisualLayerIds.empty() && f.removedAudioLayerIds.empty() && f.removedMediaIds.empty());
  EXPECT_TRUE(f.upsertedMedia.empty());
  // c1000 got shorter and the 1000 clips after it start half a second earlier, which makes 1001
  // layers to send, with as many audio layers.
  ASSERT_EQ(f.upsertedVisualLayers.size(), 1001u);
  ASSERT_EQ(f.upsertedAudioLayers.size(), 1001u);
  EXPECT_EQ(f.upsertedVisualLayers.front()->id(), "video:c1000");
  EXPECT_EQ(f.upsertedVisualLayers.back()->id(), "video:c2000");
  // Revisions travel as text on the wire, not as numbers.
  EXPECT_EQ(patch.toMap()["revision"], "2");

  // Another kernel object with equal content reuses nothing.
  const auto other = plainClips(2000).kernel();
  const auto fresh = ExecutionCompiler::compile(inputFor(other, bindings), 3, &first);
  // Unequal refs show that the layer was built anew, although the earlier result was passed in.
  EXPECT_NE(fresh.plan().visualLayers()[0], first.plan().visualLayers()[0]);
}

// Walks one storyline of a (4 s), a disabled clip (1 s) and b (1 s) through a URI conflict and two
// audio track timings.
TEST(SerialRoute, MediaUrisTimingsAndDisabledClips) {
  Builder b;
  b.storyline("main", {"a", "off", "b"}).clip("a", 4 * second, payload("pa")).clip("b", second, payload("pb"));
  // No binding is ever given for payload "px", and the later compilations still succeed: a
  // disabled clip needs no media.
  b.clipAt("off", 0, second, second, {.payloadRef = PayloadRef("px"), .enabled = false});
  const auto kernel = b.kernel();
  try {
    (void)ExecutionCompiler::compile(
        inputFor(kernel, {{PayloadRef("pa"), videoBinding("m")},
                          {PayloadRef("pb"), videoBinding("m", true, std::nullopt, "file:///x.mov")}}));
    // FAIL returns from the test at once, so a compilation that wrongly succeeds cannot slip past
    // the message check.
    FAIL();
  } catch (const ExecutionException& e) {
    // The conflict is reported against b, the second clip to use media m, because a has already
    // fixed the URI for that ID.
    EXPECT_STREQ(e.what(), "ExecutionException(conflictingMedia:b): Media ID m resolves to different URIs");
  }
  // The audio track starts 2 s into the media while clip a plays it from 0 to 4 s. What they share
  // is 2 s to 4 s, so the audio layer starts at 2 on both timeline and source and lasts 2 s; the
  // picture keeps its full length.
  const MediaTrackTiming late{MediaTime(2, 1), MediaTime(10, 1)};
  const auto compiled = ExecutionCompiler::compile(
      inputFor(kernel, {{PayloadRef("pa"), videoBinding("m", true, late)}, {PayloadRef("pb"), videoBinding("m")}}));
  const auto& plan = compiled.plan();
  // Both clips use media m, which is listed once.
  ASSERT_EQ(plan.media().size(), 1u);
  EXPECT_THAT(test::visualIds(plan), ElementsAre("video:a", "video:b"));
  EXPECT_EQ(text(plan.visualLayers()[1]->timelineRange().start()), "5/1");  // the disabled clip keeps its time
  const auto& audio = *plan.audioLayers()[0];
  EXPECT_EQ(text(audio.timelineRange().start()), "2/1");
  EXPECT_EQ(text(audio.sourceRange().start()), "2/1");
  EXPECT_EQ(text(audio.timelineRange().duration()), "2/1");
  EXPECT_EQ(compiled.layerElements().at("video:b"), timeline::ElementId("b"));

  // A track starting at 100 s shares nothing with the first 4 s, so clip a yields no audio layer
  // at all instead of an empty one. The one that remains belongs to b.
  const MediaTrackTiming outside{MediaTime(100, 1), MediaTime(1, 1)};
  const auto silent = ExecutionCompiler::compile(
      inputFor(kernel, {{PayloadRef("pa"), videoBinding("m", true, outside)}, {PayloadRef("pb"), videoBinding("m")}}));
  EXPECT_EQ(silent.plan().audioLayers().size(), 1u);
}

// The layer ids tell the routes apart: the serial route names a layer "video:a", the graph route
// "video:/a:0". A still image or a text in the input is enough to leave the serial route, even for
// a single clip.
TEST(SerialRoute, GraphRouteForAnythingElse) {
  Builder b;
  b.storyline("main", {"a"}).clip("a", second, payload("pa"));
  const auto kernel = b.kernel();
  const auto still = ExecutionCompiler::compile(inputFor(kernel, {{PayloadRef("pa"), stillBinding("img")}}));
  EXPECT_THAT(test::visualIds(still.plan()), ElementsAre("video:/a:0"));
  // The graph route leaves no per-element results behind, unlike the serial route, which had 2000
  // of them above.
  EXPECT_TRUE(still.elements().empty());
  const auto captioned =
      ExecutionCompiler::compile(inputFor(kernel, {{PayloadRef("pa"), videoBinding("m")}}, [](auto& f) {
        f.text.emplace(PayloadRef("caption"),
                       native_bridge::RenderText(native_bridge::RenderSize(100, 100), "#FFFFFF", "hi", 10, 0));
      }));
  EXPECT_THAT(test::visualIds(captioned.plan()), ElementsAre("video:/a:0"));
}

// Fixes duration, frame duration and tone mapping for all plans made here, so two plans can differ
// just in what the arguments say.
ExecutionPlan planWith(std::vector<native_bridge::VisualLayerRef> visual,
                       std::vector<native_bridge::MediaReferenceRef> media,
                       RenderColorSpace output = RenderColorSpace::rec709, double height = 1080,
                       std::int64_t revision = 1) {
  return ExecutionPlan(native_bridge::ExecutionPlanFields{.audioLayers = {},
                                                          .duration = MediaTime(1, 1),
                                                          .frameDuration = MediaTime(1, 30),
                                                          .media = std::move(media),
                                                          .renderSize = native_bridge::RenderSize(1920, height),
                                                          .toneMapping = native_bridge::RenderToneMapping::none(),
                                                          .visualLayers = std::move(visual),
                                                          .outputColorSpace = output,
                                                          .revision = revision});
}

// Start and denominator are passed on as given, so the same instant can be spelled in two ways,
// such as 1/2 and 2/4.
native_bridge::VisualLayerRef layer(const std::string& id, std::int64_t start, std::int64_t denominator = 1,
                                    const std::string& media = "m") {
  return std::make_shared<const VisualLayer>(native_bridge::VisualLayerFields{
      .id = id,
      .mediaId = media,
      .sourceRange = native_bridge::MediaRange(MediaTime(0, 1), MediaTime(1, 1)),
      .timelineRange = native_bridge::MediaRange(MediaTime(start, denominator), MediaTime(1, 1)),
      .sampleStart = MediaTime(start, denominator)});
}

native_bridge::MediaReferenceRef sequence(std::vector<std::string> frames, std::int64_t fps = 24) {
  // Copied before the frames are moved into the source below. The first frame also serves as the
  // URI, so changing a later frame leaves both ID and URI as they were.
  const auto first = frames.front();
  return std::make_shared<const MediaReference>(
      "m", first, native_bridge::ImageSequenceSource(MediaTime(1, fps), std::move(frames)), true);
}

TEST(PlanPatch, ComparesCheapFirstAndWireFormLast) {
  Builder b;
  b.storyline("main", {"a"}).clip("a", second);
  const auto kernel = b.kernel();
  const auto input = inputFor(kernel, {}, [](auto& f) { f.text.clear(); });
  // Wraps a handmade plan as a compilation result. The input is shared by all of them, so
  // differences in a patch come from the plans alone.
  const auto compiled = [&](ExecutionPlan plan) { return CompiledExecution(input, std::move(plan), {}, nullptr, {}); };
  const auto shared = layer("keep", 0);
  const auto media = sequence({"file:///f1.png", "file:///f2.png"});
  const auto before = compiled(planWith({shared, layer("moves", 1), layer("gone", 2), layer("half", 1, 2)}, {media}));

  // Just the revision differs, so the patch shrinks to the two revisions and empty lists; unset
  // fields do not appear in the JSON.
  const auto same = ExecutionCompiler::patch(before, compiled(before.plan().copyWith(std::nullopt, 2, std::nullopt)));
  EXPECT_EQ(same.toMap().dump(),
            R"({"baseRevision":"1","revision":"2","removedMediaIds":[],"upsertedMedia":[],"removedVisualLayerIds":[],)"
            R"("upsertedVisualLayers":[],"removedAudioLayerIds":[],"upsertedAudioLayers":[]})");

  // Against the plan before: one layer kept as the same object, one moved from 1 to 3, one gone,
  // one new, one respelled. The media has another second frame, the colour space changes and the
  // height grows by one.
  const auto after =
      compiled(planWith({shared, layer("moves", 3), layer("new", 2), layer("half", 2, 4)},
                        {sequence({"file:///f1.png", "file:///f3.png"})}, RenderColorSpace::sRGB, 1081, 2));
  const auto patch = ExecutionCompiler::patch(before, after);
  const auto& f = patch.fields();
  EXPECT_THAT(f.removedVisualLayerIds, ElementsAre("gone"));
  std::vector<std::string> upserted;
  for (const auto& l : f.upsertedVisualLayers) upserted.push_back(l->id());
  // "half" moved from 1/2 to 2/4: the same time, but another wire text, so it is sent again.
  EXPECT_THAT(upserted, ElementsAre("moves", "new", "half"));
  ASSERT_EQ(f.upsertedMedia.size(), 1u);  // the frames changed under the same id and URI
  EXPECT_TRUE(f.removedMediaIds.empty());
  EXPECT_EQ(f.outputColorSpace, RenderColorSpace::sRGB);
  // Both plans use the same tone mapping, yet it is sent: a new output colour space takes tone
  // mapping and input overrides along with it, but not the layer adjustments.
  EXPECT_TRUE(f.toneMapping && f.inputColorOverrides);
  EXPECT_FALSE(f.layerColorAdjustments);
  ASSERT_TRUE(f.renderSize);
  EXPECT_EQ(f.renderSize->height(), 1081);
  EXPECT_FALSE(f.duration);
}

TEST(MotionBindings, SourceClockToleranceAndAppendOrder) {
  // Plays 4 s of source in 2 s of timeline starting at 1 s, so the source clock runs at rate 2.
  const auto source = std::make_shared<const VisualLayer>(
      native_bridge::VisualLayerFields{.id = "video:/s:0",
                                       .mediaId = "m",
                                       .sourceRange = native_bridge::MediaRange(MediaTime(0, 1), MediaTime(4, 1)),
                                       .timelineRange = native_bridge::MediaRange(MediaTime(1, 1), MediaTime(2, 1)),
                                       .sampleStart = MediaTime(0, 1),
                                       .sourceEnd = MediaTime(4, 1),
                                       .trackSelection = TrackSelection::index(0)});
  // The argument shifts the start away from 1 s in billionths of a second: -50 is 0.05
  // microseconds early. The layer lasts half a second, well inside the source layer's range.
  const auto target = [](std::int64_t startMicros) {
    return std::make_shared<const VisualLayer>(native_bridge::VisualLayerFields{
        .id = "video:/t:0",
        .mediaId = "n",
        .sourceRange = native_bridge::MediaRange(MediaTime(0, 1), MediaTime(1, 1)),
        .timelineRange = native_bridge::MediaRange(MediaTime(1000000000 + startMicros, 1000000000), MediaTime(1, 2))});
  };
  const LayerElements elements{{"video:/s:0", ElementId("s")}, {"video:/t:0", ElementId("t")}};
  // The samples give a time in milliseconds followed by x, y, width and height. The default track
  // is asked for while the source layer selects index 0, and the two are accepted as a match.
  const auto binding = [](ExecutionMotionTarget kind) {
    return ExecutionMotionBinding(
        ExecutionMotionBindingFields{.sourceElement = ElementId("s"),
                                     .sourceMedia = "m",
                                     .videoSelection = TrackSelection::defaultTrack(),
                                     .targetElement = ElementId("t"),
                                     .target = kind,
                                     .validUntilMs = 3000,
                                     .samples = {{0, 0.1, 0.1, 0.2, 0.2}, {1000, 0.3, 0.2, 0.4, 0.4}}});
  };
  const auto plan = [&](std::int64_t startMicros) { return planWith({source, target(startMicros)}, {}); };

  const auto none = plan(0);
  // Without bindings the layer is passed through as the same object.
  EXPECT_EQ(applyMotionBindings(none, elements, {}).visualLayers()[1], none.visualLayers()[1]);

  const auto applied = applyMotionBindings(
      plan(-50), elements,
      {binding(ExecutionMotionTarget::visualTransform), binding(ExecutionMotionTarget::obscureRegion)});
  const auto& automation = applied.visualLayers()[1]->automation();
  // Each of the two bindings adds five curves, in the order the bindings are given: 0 to 4 for the
  // transform, 5 to 9 for the obscured region.
  ASSERT_EQ(automation.size(), 10u);
  EXPECT_EQ(automation[0].target(), "position.x");
  EXPECT_EQ(automation[4].target(), "opacity");
  EXPECT_EQ(automation[9].target(), "obscure.enabled");
  // The opacity curve has a key one millisecond before the first sample at 0.
  EXPECT_EQ(text(automation[4].keys()[0].time()), "-1/1000");
  // The curve's keys are in source time, so a transform carries the target's local time over: half
  // a second into the target is 0.5 * 2 = 1 s, the time of the second sample.
  const auto& clock = automation[0].transforms()[0];
  EXPECT_EQ(text(clock.rate), "2000000/1000000");
  EXPECT_EQ(text(clock.offset), "0/1000000");  // -0.05 us rounds to 0
  // Position is the centre of the sampled box measured from the middle of the canvas: left edge
  // 0.3 plus half the width 0.4, less 0.5, gives 0.
  EXPECT_NEAR(automation[0].keys()[1].value(), 0.3 + 0.2 - 0.5, 1e-12);
  // Scale is relative to the first sample: 0.4 / 0.2 = 2.
  EXPECT_NEAR(automation[2].keys()[1].value(), 2.0, 1e-12);

  // A start 200 billionths of a second before the source layer is beyond the tolerance, while the
  // 50 above was within it.
  try {
    (void)applyMotionBindings(plan(-200), elements, {binding(ExecutionMotionTarget::visualTransform)});
    FAIL();
  } catch (const ExecutionException& e) {
    EXPECT_EQ(e.message(), "Motion binding must fit one source-time segment");
  }
  // The source layer is still in the plan, but without its entry in the map the source element
  // cannot be found.
  const LayerElements noSource{{"video:/t:0", ElementId("t")}};
  EXPECT_THROW((void)applyMotionBindings(plan(0), noSource, {binding(ExecutionMotionTarget::visualTransform)}),
               ExecutionException);
}

}  // namespace
}  // namespace velmor::execution::test
