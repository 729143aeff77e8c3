/*
 * Builds small timelines, compiles each into an execution plan and reads back the layers, groups,
 * ranges and automation. Layer IDs carry the path by which an element was reached, so a list of
 * IDs checks structure and order at once. Rational times are compared as text, which keeps the
 * expected cuts exact. Inputs come with just the bindings a case needs, and leaving one out is how
 * the error cases are made. What a compiler collects besides the plan is read from it after
 * compile has run.
 */
#include <velmor_execution/graph_compiler.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/execution_fixture.hpp"
#include <velmor_execution/execution_error.hpp>

namespace velmor::execution::test {
namespace {

using native_bridge::ExecutionPlan;
using ::testing::ElementsAre;
using timeline::RationalTime;
using timeline::RetimeSegmentDto;
using timeline::TransitionTiming;

RationalTime S(std::int64_t seconds) { return RationalTime::seconds(seconds); }

// A clip's payload with 20 s of media, so transitions can use handles.
timeline::ElementDtoOptions withMedia(const std::string& id) {
  return {.payloadRef = PayloadRef(id), .mediaRange = timeline::TimeRange(S(0), S(20))};
}

// Uses up a fresh compiler for each plan. Cases that need its payloads or unavailable lists must
// keep a compiler of their own.
ExecutionPlan graphPlan(const ExecutionInput& input) { return ExecutionGraphCompiler(input).compile(1); }

// Two clips with a cross dissolve t of 1 s on their boundary.
Builder dissolve() {
  // Clip a ends at 10 s, and the transition starts half a second before that and lasts 1 s, so it
  // covers 9.5 s to 10.5 s. Clip b begins 2 s into its media, which leaves enough in front of it
  // for the half second it is shown early.
  Builder b;
  b.storyline("main", {"a", "b"}).clip("a", 10 * second, withMedia("pa"));
  b.clipAt("b", 2 * second, 10 * second, 10 * second, withMedia("pb"));
  b.transition("t", "main", "a", "b", second, -second / 2, TransitionTiming::mediaHandles,
               {.payloadRef = PayloadRef("pt")});
  return b;
}

TEST(GraphCompiler, CrossDissolveSplitsBothClipsIntoAdditiveSides) {
  const auto kernel = dissolve().kernel();
  // The binding for pt is default-made; its presence is what lets the dissolve compile.
  const auto input = inputFor(kernel, {{PayloadRef("pa"), videoBinding("ma")}, {PayloadRef("pb"), videoBinding("mb")}},
                              [](auto& f) { f.transitions[PayloadRef("pt")] = {}; });
  const auto plan = graphPlan(input);
  // A storyline's own elements come first, then its transitions.
  EXPECT_THAT(visualIds(plan), ElementsAre("video:/a:0", "video:/b:0", "video:/transition:t:0/left/a:0",
                                           "video:/transition:t:0/right/b:0"));
  // Indices 2 and 3 are the two sides of the dissolve, as the ID list above fixes; 0 and 1 are
  // what remains of the clips outside it.
  const auto& left = *plan.visualLayers()[2];
  const auto& right = *plan.visualLayers()[3];
  ASSERT_EQ(left.groups().size(), 2u);
  // The outer group holds the transition as a whole and is blended normally. Only the inner group
  // of each side is additive, so the two sides are summed with each other and not with what lies
  // beneath.
  EXPECT_EQ(left.groups()[0].id, "/transition:t:0");
  EXPECT_FALSE(left.groups()[0].additive);
  EXPECT_EQ(left.groups()[1].id, "/transition:t:0/left");
  EXPECT_TRUE(left.groups()[1].additive);
  const auto keys = [](const native_bridge::RenderCompositingGroup& g) {
    std::vector<double> values;
    for (const auto& k : g.automation.at(0).keys()) values.push_back(k.value());
    return values;
  };
  EXPECT_EQ(left.groups()[1].automation.at(0).target(), "opacity");
  // The opacities run against each other and add up to 1 at both ends, so additive blending keeps
  // full strength there.
  EXPECT_THAT(keys(left.groups()[1]), ElementsAre(1.0, 0.0));
  EXPECT_THAT(keys(right.groups()[1]), ElementsAre(0.0, 1.0));
  // Key times count from the start of the transition: the last key is at 1 s, not at 10.5 s.
  EXPECT_EQ(text(left.groups()[1].automation.at(0).keys()[1].time()), "1/1");
  // The pieces meet exactly at the transition's bounds, and a side shows its media handles.
  EXPECT_EQ(text(plan.visualLayers()[0]->timelineRange().duration()), "19/2");
  EXPECT_EQ(text(plan.visualLayers()[1]->timelineRange().start()), "21/2");
  EXPECT_EQ(text(left.timelineRange().start()), "19/2");
  EXPECT_EQ(text(left.timelineRange().duration()), "1/1");
  // Clip b reaches source second 2 at 10 s on the timeline. Its side starts half a second earlier,
  // so sampling begins at 2 - 1/2 = 3/2.
  EXPECT_EQ(text(*right.sampleStart()), "3/2");
  ASSERT_EQ(plan.audioLayers().size(), 4u);
  // The sound of both sides is faded by volume, while the piece of clip a outside the transition
  // keeps no automation.
  for (const int side : {2, 3}) {
    const auto& audio = *plan.audioLayers()[static_cast<std::size_t>(side)];
    ASSERT_EQ(audio.automation().size(), 1u) << audio.id();
    EXPECT_EQ(audio.automation()[0].target(), "audioVolume");
  }
  EXPECT_TRUE(plan.audioLayers()[0]->automation().empty());
}

TEST(GraphCompiler, TransitionWithoutBindingFailsUnlessCollecting) {
  const auto kernel = dissolve().kernel();
  const auto input = inputFor(kernel, {{PayloadRef("pa"), videoBinding("ma")}, {PayloadRef("pb"), videoBinding("mb")}});
  try {
    (void)graphPlan(input);
    FAIL();
  } catch (const ExecutionException& e) {
    EXPECT_STREQ(e.what(), "ExecutionException(missingTransitionBinding): No effect binding for transition t (pt)");
  }
  // In collecting mode, given by the second argument, missing media and transition bindings are no
  // errors and no visual layers come out. What remains is the list of payloads to resolve, each
  // once although the dissolve uses both clips twice; the transition's own payload is not part of
  // it.
  ExecutionGraphCompiler collect(inputFor(kernel, {}), true);
  const auto plan = collect.compile(0);
  EXPECT_TRUE(plan.visualLayers().empty());
  EXPECT_THAT(collect.payloads(), ElementsAre(PayloadRef("pa"), PayloadRef("pb")));
  EXPECT_THAT(ExecutionCompiler::requiredMedia(kernel, kernel.current()),
              ElementsAre(PayloadRef("pa"), PayloadRef("pb")));
}

// A slash separates the steps of a layer's path, so one inside a name must be encoded or it would
// read as another step. Non-ASCII text is encoded by its UTF-8 bytes: é becomes %C3%A9.
TEST(GraphCompiler, IdentifiersArePercentEncoded) {
  Builder b;
  b.storyline("main", {"clip 1"}).clip("clip 1", second, payload("p"));
  const auto kernel = b.kernel();
  EXPECT_THAT(visualIds(graphPlan(inputFor(kernel, {{PayloadRef("p"), videoBinding("m")}}))),
              ElementsAre("video:/clip%201:0"));
  EXPECT_EQ(encodeUriComponent("a/b~(c)é"), "a%2Fb~(c)%C3%A9");
}

TEST(GraphCompiler, FadeFromBlackAddsACanvasWhoseBackgroundFades) {
  Builder b;
  b.storyline("main", {"a"}).clip("a", 4 * second, withMedia("pa"));
  // With no element on the left there is nothing to dissolve from, so a canvas takes that place.
  // This transition has no payload and needs no binding.
  b.transition("fade", "main", std::nullopt, "a", second, 0, TransitionTiming::mediaHandles);
  const auto kernel = b.kernel();
  const auto plan = graphPlan(inputFor(kernel, {{PayloadRef("pa"), videoBinding("ma", false)}}));
  EXPECT_THAT(visualIds(plan),
              ElementsAre("video:/a:0", "/transition:fade:0/canvas", "video:/transition:fade:0/right/a:0"));
  const auto& canvas = *plan.visualLayers()[1];
  EXPECT_TRUE(canvas.isCanvas());
  ASSERT_EQ(canvas.groups().size(), 1u);
  const auto& background = canvas.groups()[0].backgroundOpacity;
  ASSERT_TRUE(background);
  // The background goes from opaque to clear, which uncovers the clip's side over the length of
  // the transition.
  EXPECT_EQ(background->keys()[0].value(), 1.0);
  EXPECT_EQ(background->keys()[1].value(), 0.0);
  EXPECT_LT(plan.visualLayers()[0]->lane(), canvas.lane());
}

TEST(GraphCompiler, RetimeSegmentsFreezeAndReverse) {
  Builder b;
  b.storyline("main", {"r", "f", "v"});
  // A segment gives its timeline duration, source start and source duration. Clip r plays source 0
  // to 1, then 1 to 3 at double speed, then 3 to 4, so 3 s on the timeline use 4 s of source.
  b.clipAt("r", 0, 4 * second, 3 * second,
           {.retimeSegments = {RetimeSegmentDto(S(1), S(0), S(1)), RetimeSegmentDto(S(1), S(1), S(2)),
                               RetimeSegmentDto(S(1), S(3), S(1))},
            .payloadRef = PayloadRef("p")});
  // A source duration of 0 holds the picture at source second 1 for 2 s.
  b.clipAt("f", second, 0, 2 * second,
           {.retimeSegments = {RetimeSegmentDto(S(2), S(1), S(0))}, .payloadRef = PayloadRef("p")});
  // The negative duration plays from source second 4 down to 2. The clip's own source start is the
  // low end, 2, while the segment starts at the high one.
  b.clipAt("v", 2 * second, 2 * second, 2 * second,
           {.retimeSegments = {RetimeSegmentDto(S(2), S(4), S(-2))}, .payloadRef = PayloadRef("p")});
  const auto kernel = b.kernel();
  const auto plan = graphPlan(inputFor(kernel, {{PayloadRef("p"), videoBinding("m")}}));
  EXPECT_THAT(visualIds(plan), ElementsAre("video:/r:0", "video:/r:1", "video:/r:2", "video:/f:0", "video:/v:0"));
  const auto& layers = plan.visualLayers();
  // Segments of one clip follow each other in time, so they stay on one lane.
  EXPECT_EQ(layers[0]->lane(), layers[2]->lane());
  EXPECT_EQ(text(layers[1]->sourceRange().start()), "1/1");
  EXPECT_EQ(text(layers[1]->sourceRange().duration()), "2/1");
  // Freeze: one frame of source, and no sound.
  EXPECT_EQ(text(layers[3]->sourceRange().duration()), "1/24");
  EXPECT_EQ(text(layers[3]->sourceRange().start()), "1/1");
  // Reverse: a forward source range, sampled from its end.
  EXPECT_EQ(text(layers[4]->sourceRange().start()), "2/1");
  EXPECT_EQ(text(*layers[4]->sampleStart()), "4/1");
  EXPECT_EQ(text(*layers[4]->sourceEnd()), "2/1");
  std::vector<std::string> audio;
  // The reversed clip keeps its sound; of the five pieces only the frozen one has none.
  for (const auto& l : plan.audioLayers()) audio.push_back(l->id());
  EXPECT_THAT(audio, ElementsAre("audio:/r:0", "audio:/r:1", "audio:/r:2", "audio:/v:0"));
}

TEST(GraphCompiler, StillsUnavailableMediaAndMissingBindings) {
  Builder b;
  b.storyline("main", {"s", "gone", "gap"})
      .clip("s", 5 * second, payload("still"))
      .clip("gone", second, payload("lost"));
  b.clipAt("gap", 0, second, second, {}, timeline::ElementStructure::gap);
  const auto kernel = b.kernel();
  const auto plan = graphPlan(inputFor(kernel, {{PayloadRef("still"), stillBinding("img")}},
                                       [](auto& f) { f.unavailableMedia.insert(PayloadRef("lost")); }));
  // Neither the unavailable clip nor the gap gives a layer, but both keep their time: 5 + 1 + 1 =
  // 7 s in total.
  ASSERT_EQ(plan.visualLayers().size(), 1u);
  const auto& still = *plan.visualLayers()[0];
  // A still has a nominal source of 1 s however long it is shown, here 5 s, and nothing to seek
  // to, hence no sample start.
  EXPECT_EQ(text(still.sourceRange().duration()), "1/1");
  EXPECT_FALSE(still.sampleStart());
  EXPECT_TRUE(plan.audioLayers().empty());
  EXPECT_EQ(text(plan.duration()), "7/1");

  ExecutionGraphCompiler graph(inputFor(kernel, {{PayloadRef("still"), stillBinding("img")}},
                                        [](auto& f) { f.unavailableMedia.insert(PayloadRef("lost")); }));
  (void)graph.compile(0);
  ASSERT_EQ(graph.unavailable().size(), 1u);
  EXPECT_EQ(graph.unavailable()[0].elementId, "gone");
  // The report keeps the place of the lost clip, which starts where the 5 s still ends.
  EXPECT_EQ(text(graph.unavailable()[0].timelineRange.start()), "5/1");

  // Without the entry in unavailableMedia the same clip is an error: media must be either bound or
  // declared unavailable.
  try {
    (void)graphPlan(inputFor(kernel, {{PayloadRef("still"), stillBinding("img")}}));
    FAIL();
  } catch (const ExecutionException& e) {
    EXPECT_STREQ(e.what(), "ExecutionException(missingMedia:gone): No media binding for lost");
  }
}

TEST(GraphCompiler, ConflictingSourcesForOneMediaId) {
  Builder b;
  b.storyline("main", {"a", "b"}).clip("a", second, withMedia("pa"));
  b.clipAt("b", second, second, second, withMedia("pb"));
  // Runs from 0.75 s to 1.25 s, so both clips are needed at once; b starts at source second 1 and
  // has room in front.
  b.transition("t", "main", "a", "b", second / 2, -second / 4, TransitionTiming::mediaHandles);
  const auto kernel = b.kernel();
  try {
    (void)graphPlan(inputFor(kernel, {{PayloadRef("pa"), videoBinding("m")},
                                      {PayloadRef("pb"), videoBinding("m", true, std::nullopt, "file:///other.mov")}}));
    FAIL();
  } catch (const ExecutionException& e) {
    EXPECT_EQ(e.code(), ExecutionErrorCode::conflictingMedia);
    EXPECT_EQ(e.message(), "Media ID m has conflicting sources");
  }
  // The same ID with equal sources is shared: two payloads lead to a single media entry.
  const auto plan =
      graphPlan(inputFor(kernel, {{PayloadRef("pa"), videoBinding("m")}, {PayloadRef("pb"), videoBinding("m")}}));
  EXPECT_EQ(plan.media().size(), 1u);
}

TEST(GraphCompiler, ContainersParametersAndConnectedClips) {
  using timeline::ParameterInterpolation;
  using timeline::ParameterKeyframeDto;
  const auto keys = std::vector{ParameterKeyframeDto(S(0), 0.0, ParameterInterpolation::linear),
                                ParameterKeyframeDto(S(1), 1.0, ParameterInterpolation::linear)};
  Builder b;
  b.storyline("main", {"box"}).storyline("inner", {"in"});
  // The curve sits on the container and not on the clip inside it, so it has to end up on the
  // group around the inner layers.
  b.container("box", "inner", 2 * second, {.parameters = {timeline::kernel_test::curve("canvas.rotation", keys)}});
  b.clip("in", 2 * second, payload("p"));
  b.clip("above", 3 * second,
         {.parameters = {timeline::kernel_test::curve("crop.left", keys)}, .payloadRef = PayloadRef("p")});
  // Connects the clip 1 s into box. It lasts 3 s and so ends at 4 s, 2 s after the storyline
  // itself.
  b.connect("k", "box", "above", second, 0);
  const auto kernel = b.kernel();
  EXPECT_EQ(ExecutionCompiler::durationTicks(kernel.current()), 4 * second);  // the connected clip lengthens it
  // The target for canvas.rotation must be supplied here; the last part of the test omits it and
  // expects the error.
  const auto input = inputFor(kernel, {{PayloadRef("p"), videoBinding("m", false)}},
                              [](auto& f) { f.parameterTargets["canvas.rotation"] = "rotation"; });
  const auto plan = graphPlan(input);
  EXPECT_THAT(visualIds(plan), ElementsAre("video:/box/segment:0/in:0", "video:/above:0"));
  const auto& inner = *plan.visualLayers()[0];
  ASSERT_EQ(inner.groups().size(), 1u);
  EXPECT_EQ(inner.groups()[0].id, "/box/segment:0");
  EXPECT_EQ(inner.groups()[0].automation.at(0).target(), "rotation");
  const auto& above = *plan.visualLayers()[1];
  ASSERT_EQ(above.automation().size(), 1u);
  EXPECT_EQ(above.automation()[0].target(), "crop.left");
  EXPECT_EQ(text(above.timelineRange().start()), "1/1");
  // The clip starts at 1 s on the timeline, but its curve has offset 0, because keys count from
  // the clip's own start.
  EXPECT_EQ(text(above.automation()[0].transforms()[0].offset), "0/1");
  EXPECT_GT(above.lane(), inner.lane());

  try {
    (void)graphPlan(inputFor(kernel, {{PayloadRef("p"), videoBinding("m", false)}}));
    FAIL();
  } catch (const ExecutionException& e) {
    EXPECT_STREQ(
        e.what(),
        "ExecutionException(missingParameterBinding): Parameter canvas.rotation needs a renderer property binding");
  }
}

TEST(GraphCompiler, SelectionStorylineShowsOnlyItsSelectedChild) {
  Builder b;
  b.storyline("main", {"pick"}).storyline("choices", {"one", "two"}, timeline::TimeDomain::selection);
  b.container("pick", "choices", second, {.selectedChildId = timeline::ElementId("two")});
  b.clip("one", second, payload("p1")).clip("two", second, payload("p2"));
  const auto kernel = b.kernel();
  // Payload p1 is left unbound on purpose: were the unselected child compiled as well, this would
  // throw for missing media.
  const auto plan = graphPlan(inputFor(kernel, {{PayloadRef("p2"), videoBinding("m2")}}));
  EXPECT_THAT(visualIds(plan), ElementsAre("video:/pick/segment:0/two:0"));
}

}  // namespace
}  // namespace velmor::execution::test
