/*
 * Builds timelines for kernel tests from short string ids and plain tick counts. A Builder gathers
 * storylines, elements, connections and transitions through chained calls, and dto() puts them
 * together for import. Nothing is checked while gathering, so a test can describe a broken
 * timeline and read the reason from importOutcome. versionWith instead changes the roots of a live
 * kernel and publishes them as a version. Two ready-made timelines, one varied and one long, serve
 * as shared input.
 */
#include "../kernel_fixture.hpp"

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::kernel_test {

RationalTime T(std::int64_t ticks) { return RationalTime::timelineTicks(ticks); }

// Members are recorded as ids alone, so a storyline may be declared before its clips, as
// richTimeline does. A repeated name is kept twice.
Builder& Builder::storyline(const std::string& id, const std::vector<std::string>& members, TimeDomain domain) {
  std::vector<ElementId> ids;
  for (const auto& m : members) ids.emplace_back(m);
  storylines.emplace_back(StorylineId(id), std::move(ids), domain);
  return *this;
}

// Source and project durations are equal and the source starts at 0, so without retiming in the
// options the clip plays one to one.
Builder& Builder::clip(const std::string& id, std::int64_t duration, ElementDtoOptions options) {
  return clipAt(id, 0, duration, duration, std::move(options));
}

Builder& Builder::clipAt(const std::string& id, std::int64_t sourceStart, std::int64_t sourceDuration,
                         std::int64_t duration, ElementDtoOptions options, ElementStructure structure) {
  elements.emplace_back(ElementId(id), structure, TimeRange(T(sourceStart), T(sourceDuration)), T(duration),
                        std::move(options));
  return *this;
}

Builder& Builder::container(const std::string& id, const std::string& definition, std::int64_t duration,
                            ElementDtoOptions options) {
  // Replaces any storyline id already set in the options; the definition argument wins.
  options.containerStorylineId = StorylineId(definition);
  return clipAt(id, 0, duration, duration, std::move(options), ElementStructure::container);
}

Builder& Builder::connect(const std::string& id, const std::string& anchor, const std::string& target,
                          std::int64_t anchorTime, std::int64_t targetTime, ConnectionSide side) {
  connections.emplace_back(ConnectionId(id), ElementId(anchor), ElementId(target), T(anchorTime), T(targetTime), side);
  return *this;
}

Builder& Builder::transition(const std::string& id, const std::string& storyline, std::optional<std::string> left,
                             std::optional<std::string> right, std::int64_t duration, std::int64_t startOffset,
                             TransitionTiming timing, TransitionDtoOptions options) {
  // A missing name has to stay a missing id. That is how a transition at the head or tail of a
  // storyline, with a clip on one side, is expressed.
  const auto element = [](const std::optional<std::string>& s) {
    return s ? std::optional<ElementId>(ElementId(*s)) : std::nullopt;
  };
  transitions.emplace_back(TransitionId(id), StorylineId(storyline), element(left), element(right), T(duration),
                           T(startOffset), timing, std::move(options));
  return *this;
}

// Leaves the gathered lists in place, so a test can take a dto, add more to the builder and take
// another.
TimelineDto Builder::dto() const {
  return TimelineDto(SequenceId("seq"), TimelineFormat::fps24(), StorylineId(primary), storylines, elements,
                     connections, transitions, name);
}

// Turns the result of an import into one string, so a test can compare kind and message together.
// Model exceptions start with the name of their code, the others with the name of their type.
// Exceptions of other types pass through to the caller.
std::string importOutcome(const TimelineDto& dto) {
  // Handlers are tried from top to bottom, so one for a base type has to stay below those for
  // types derived from it, or their prefixes would be lost.
  try {
    (void)TimelineKernel::importDto(dto);
  } catch (const TimelineModelException& e) {
    return std::string(memberName(e.code())) + ": " + e.message();
  } catch (const ArgumentFailure& e) {
    return "ArgumentFailure: " + e.message();
  } catch (const StateFailure& e) {
    return "StateFailure: " + e.message();
  } catch (const RangeFailure& e) {
    return "RangeFailure: " + e.message();
  } catch (const TimelineFailure& e) {
    return "TimelineFailure: " + e.message();
  }
  return "imported";
}

TimelineVersionRef versionWith(TimelineKernel& kernel, const std::function<void(VersionRoots&)>& change) {
  // The change works on a copy, so the current version keeps its own roots. It also runs before
  // the writer is opened, so a callback that throws leaves no writer open.
  VersionRoots roots = kernel.current()->roots();
  change(roots);
  // Publishing happens between beginWriter and endWriter, with the current revision as the base of
  // the new version.
  detail::KernelWriterAccess::beginWriter(kernel, *kernel.current());
  auto version = detail::KernelWriterAccess::publish(
      kernel, {.roots = std::move(roots), .baseRevision = kernel.current()->revision()});
  detail::KernelWriterAccess::endWriter(kernel);
  return version;
}

ParameterCurveDto curve(const std::string& id, std::vector<ParameterKeyframeDto> keyframes,
                        ParameterSemantic semantic) {
  return ParameterCurveDto(TimelineParameterDefinition(id, 0.0, -100.0, 100.0, "", semantic), std::move(keyframes));
}

Builder richTimeline() {
  using I = ParameterInterpolation;
  Builder b;
  b.storyline("main", {"a", "b", "c", "d", "par", "sel", "sync", "e"})
      .storyline("par", {"p1", "p2"}, TimeDomain::parallel)
      .storyline("sel", {"s1", "s2"}, TimeDomain::selection)
      .storyline("sync", {"y1", "y2"}, TimeDomain::synchronizedSelection);
  // a: half speed, then double speed.
  b.clipAt("a", 0, 150, 100,
           {.retimeSegments = {RetimeSegmentDto(T(50), T(0), T(50)), RetimeSegmentDto(T(50), T(50), T(100))},
            .payloadRef = PayloadRef("media-a")});
  // b: parameters given out of id order.
  b.clip("b", 100,
         {.parameters = {curve("opacity", {ParameterKeyframeDto(T(0), 1.0, I::linear),
                                           ParameterKeyframeDto(T(50), -0.0, I::hold)}),
                         curve("blur", {ParameterKeyframeDto(T(10), 2.5, I::easeIn)})},
          .mediaRange = TimeRange(T(0), T(200))});
  // At 10 ticks, c is shorter than the 30-tick overlap transition tf that joins b to it.
  b.clip("c", 10, {.sourceExtendable = true, .name = "short"});
  // Although disabled, d stays a member of the main storyline, carries a gain envelope and serves
  // as the anchor of cx2.
  b.clip("d", 100,
         {.inheritedAudioGain = AudioGainEnvelopeDto(
              {curve("gain", {ParameterKeyframeDto(T(0), -6.0, I::linear)}, ParameterSemantic::audioGainDb)}, {}, {},
              T(0), RationalTime(1, 1)),
          .enabled = false});
  // The length matches the children: p1 covers 0..40 and p2, offset by 20, covers 20..60. Changing
  // a child's length or offset means changing this 60 too.
  b.container("par", "par", 60);
  b.container("sel", "sel", 40, {.selectedChildId = ElementId("s1")});
  // Uses clipAt because container() fixes the source start at 0. The window 10..40 lies within
  // both children, y1 at 0..50 and y2 at 10..60.
  b.clipAt("sync", 10, 30, 30, {.containerStorylineId = StorylineId("sync"), .selectedChildId = ElementId("y1")},
           ElementStructure::container);
  b.clip("e", 100);
  b.clip("p1", 40).clip("p2", 40, {.parallelOffset = T(20)});
  b.clip("s1", 40).clip("s2", 40);
  b.clip("y1", 50).clip("y2", 50, {.parallelOffset = T(10)});
  // These three are in no storyline and are tied in by connections alone. x3 hangs on x1, which
  // hangs on a, so the data includes a chain of connections.
  b.clip("x1", 20).clip("x2", 30).clip("x3", 5);
  b.connect("cx1", "a", "x1", 10, 0, ConnectionSide::above)
      .connect("cx2", "d", "x2", 0, 5, ConnectionSide::below)
      .connect("cx3", "x1", "x3", 5, 0, ConnectionSide::above);
  // The three transitions cover a head without a left clip, a cut between two clips, and a tail
  // without a right clip. The tail's effect lasts 40 ticks against a duration of 20.
  b.transition("th", "main", std::nullopt, "a", 20, 0, TransitionTiming::mediaHandles)
      .transition("tf", "main", "b", "c", 30, -25, TransitionTiming::overlap, {.payloadRef = PayloadRef("dissolve")})
      .transition("tt", "main", "e", std::nullopt, 20, -20, TransitionTiming::mediaHandles, {.effectDuration = T(40)});
  return b;
}

TimelineKernel longBoxKernel() {
  Builder b;
  std::vector<std::string> main;
  std::vector<std::string> inner;
  for (int i = 0; i < 30; ++i) {
    b.clip("c" + std::to_string(i), 100);
    main.push_back("c" + std::to_string(i));
  }
  // Ten inner clips of 10 ticks fill the box's 100 exactly.
  for (int i = 0; i < 10; ++i) {
    b.clip("i" + std::to_string(i), 10);
    inner.push_back("i" + std::to_string(i));
  }
  b.container("box", "inner", 100);
  // The box goes in before the storyline is declared, since storyline() turns the names into ids
  // at once. It follows c0 to c9, so it covers ticks 1000..1100 and c10 starts at 1100.
  main.insert(main.begin() + 10, "box");
  b.storyline("main", main).storyline("inner", inner);
  return b.kernel();
}

}  // namespace velmor::timeline::kernel_test
