/*
 * Flattens a nested timeline into the flat layer lists of an execution plan. definition() walks a
 * storyline and hands its members to element() and its transitions to transition(), which calls
 * element() for each side; element() cuts by retime segment and either recurses into a container
 * or lets emit() write layers. A Window is a span of plan ticks, and a Clock maps plan ticks to
 * the local or source ticks of the current level. Lanes are numbered in walk order, so reordering
 * calls changes them. With collectOnly_ the same walk just gathers payloads. compile() moves the
 * collected layers out, so an instance serves one compile.
 */
#include <velmor_execution/graph_compiler.hpp>

#include <algorithm>

#include <velmor_execution/execution_error.hpp>

namespace velmor::execution {

using detail::Automation;
using detail::Clock;
using detail::Fraction;
using detail::Window;
using native_bridge::MediaRange;
using native_bridge::RenderAutomation;
using native_bridge::RenderCompositingGroup;
using native_bridge::RenderTimeTransform;
using timeline::ConnectionSide;
using timeline::ElementHandle;
using timeline::StorylineHandle;

namespace {

// A prefix test, so audioGainDb, audioVolume and audioPan all go to the sound side. The choice
// matters because visual automation can sit on groups, while audio automation has to travel down
// to the layers.
bool isAudioTarget(const std::string& target) noexcept { return target.starts_with("audio"); }

// Stays an exact fraction: half a second becomes ticksPerSecond / 2 with no rounding.
Fraction ticksOf(const MediaTime& seconds) {
  return mul(Fraction(seconds.numerator(), seconds.denominator()), Fraction::integer(detail::ticksPerSecond));
}

// t is the plan tick at which the automation is taken: layers pass their own start, groups pass
// zero.
std::vector<RenderAutomation> visualAt(const std::vector<Automation>& automations, const Fraction& t) {
  std::vector<RenderAutomation> out;
  for (const auto& a : automations) {
    if (!isAudioTarget(a.target)) out.push_back(a.at(t));
  }
  return out;
}

std::vector<RenderAutomation> audioAt(const std::vector<Automation>& automations, const Fraction& t) {
  std::vector<RenderAutomation> out;
  for (const auto& a : automations) {
    if (isAudioTarget(a.target)) out.push_back(a.at(t));
  }
  return out;
}

// A built-in transition curve: two linear keys, at 0 and at E ticks.
std::shared_ptr<const timeline::ParameterCurveDto> defaultCurve(const char* parameter, double from, double to,
                                                                std::int64_t effectTicks) {
  using timeline::ParameterInterpolation;
  using timeline::ParameterKeyframeDto;
  using timeline::RationalTime;
  return std::make_shared<const timeline::ParameterCurveDto>(
      timeline::TimelineParameterDefinition(parameter, from, 0, 1),
      std::vector<ParameterKeyframeDto>{
          ParameterKeyframeDto(RationalTime::zero(), from, ParameterInterpolation::linear),
          ParameterKeyframeDto(RationalTime::timelineTicks(effectTicks), to, ParameterInterpolation::linear)});
}

native_bridge::MediaTime rationalAsMediaTime(const timeline::RationalTime& t) {
  return native_bridge::MediaTime(t.numerator(), t.denominator());
}

// Whether a connection of a storyline's semantic order is in force. Its record is there (the order
// holds only connected targets), so only the target's liveness is asked, without copying the record.
bool inForce(const timeline::TimelineQuery& query, const timeline::ConnectionRecord& connection) {
  return connection.target().slot() >= 0 && query.isLive(connection.target());
}

}  // namespace

// Escapes byte by byte, so a multibyte UTF-8 character becomes several escapes and "a/b" becomes
// "a%2Fb". An id therefore cannot introduce the slash or colon that separate the parts of a path.
std::string encodeUriComponent(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A negative char would index outside hex after the shift, hence the unsigned value.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The end is the primary storyline's span, pushed out by elements connected to it: with a span of
// 100 and a connected element at 90 lasting 30, the result is 120.
std::int64_t executionDurationTicks(const timeline::TimelineQuery& query) {
  const StorylineHandle primary = query.version().roots().primaryStoryline;
  std::int64_t end = query.storylineSpan(primary);
  for (const auto side : {ConnectionSide::above, ConnectionSide::below}) {
    for (const auto& connection : query.connectionsInSemanticOrder(primary, side)) {
      if (!inForce(query, connection)) continue;
      const auto start = query.localContext(connection.target()).start;
      end = std::max(end, start + query.element(connection.target()).duration());
    }
  }
  return end;
}

ExecutionGraphCompiler::ExecutionGraphCompiler(ExecutionInput input, bool collectOnly)
    : input_(std::move(input)), collectOnly_(collectOnly), query_(input_.version()) {}

native_bridge::ExecutionPlan ExecutionGraphCompiler::compile(std::int64_t revision) {
  const std::int64_t duration = executionDurationTicks(query_);
  // An empty timeline skips the walk and still yields a plan, with no layers and a duration of
  // zero.
  if (duration > 0) {
    definition(query_.version().roots().primaryStoryline, Clock{}, Window{Fraction(), Fraction::integer(duration)}, "",
               std::nullopt, {}, {});
  }
  const auto& f = input_.fields();
  return native_bridge::ExecutionPlan(native_bridge::ExecutionPlanFields{
      .audioLayers = std::move(audioLayers_),
      .duration = detail::seconds(Fraction::integer(std::max<std::int64_t>(duration, 0))),
      .frameDuration = input_.frameDuration(),
      .media = media_,
      .renderSize = f.renderSize,
      .toneMapping = f.toneMapping,
      .visualLayers = std::move(visualLayers_),
      .outputColorSpace = f.outputColorSpace,
      .revision = revision,
  });
}

// Walks one member with the root clock and empty path, so its paths match those of a full compile.
// Its connections and transitions are left out, because definition() is what visits them.
void ExecutionGraphCompiler::primaryMember(ElementHandle handle, std::int64_t duration) {
  element(handle, Clock{}, Window{Fraction(), Fraction::integer(duration)}, "", {}, {}, false);
}

// The order sets the lanes: connections below, members, transitions, then connections above.
void ExecutionGraphCompiler::definition(StorylineHandle storyline, const Clock& clock, const Window& window,
                                        const std::string& path, std::optional<ElementHandle> selectedChild,
                                        const Automations& inherited, const Groups& groups) {
  const auto domain = query_.storylineTimeDomain(storyline);
  const bool selection =
      domain == timeline::TimeDomain::selection || domain == timeline::TimeDomain::synchronizedSelection;
  // In a selection storyline an element counts through the root of its connection chain. A caption
  // anchored to B is active while B is the selected child and dropped while A is. Without a
  // selected child nothing is active.
  const auto active = [&](ElementHandle handle) {
    if (!selection) return true;
    while (const auto connection = query_.connectionForTarget(handle)) handle = connection->anchor();
    return selectedChild && handle == *selectedChild;
  };
  const auto connections = [&](ConnectionSide side) {
    auto list = query_.connectionsInSemanticOrder(storyline, side);
    // Reversed so that the first connection in semantic order is walked last and gets the lane
    // nearest to the members.
    if (side == ConnectionSide::below) std::reverse(list.begin(), list.end());
    for (const auto& connection : list) {
      if (!inForce(query_, connection) || !active(connection.target())) continue;
      element(connection.target(), clock, window, path, inherited, groups, false);
    }
  };

  connections(ConnectionSide::below);
  std::vector<timeline::TimelineTransitionEffectRange> ranges;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> rangesByElement;
  // Transitions are looked up just for serial storylines; elsewhere ranges stays empty and members
  // keep their whole window.
  if (domain == timeline::TimeDomain::serial) {
    const auto span = query_.storylineSpan(storyline);
    if (span > 0) ranges = query_.transitionEffectRangesInTimeRange(storyline, 0, span);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const auto& t = ranges[i].transition;
      // Filed under both neighbours, since each of them has to give up the time that the
      // transition covers.
      if (t.left()) rangesByElement[t.left()->packedKey()].push_back(i);
      if (t.right()) rangesByElement[t.right()->packedKey()].push_back(i);
    }
  }
  for (const ElementHandle handle : query_.storylineElements(storyline)) {
    if (!active(handle)) continue;
    // Starts from the whole window and loses each transition range, because transition() places
    // the element there itself. With a window of 0 to 200 and an effect from 90 to 110, the pieces
    // are 0 to 90 and 110 to 200. For an element that ends at 100, element() later discards the
    // second piece.
    std::vector<Window> pieces{window};
    if (const auto it = rangesByElement.find(handle.packedKey()); it != rangesByElement.end()) {
      for (const auto index : it->second) {
        const auto cut =
            window.intersect(clock, Fraction::integer(ranges[index].start), Fraction::integer(ranges[index].end));
        if (!cut) continue;
        std::vector<Window> next;
        for (const auto& piece : pieces) {
          for (auto& rest : detail::subtract(piece, *cut)) next.push_back(std::move(rest));
        }
        // Each cut works on what earlier cuts left, so an element with a transition at both ends
        // loses both ranges.
        pieces = std::move(next);
      }
    }
    for (const auto& piece : pieces) element(handle, clock, piece, path, inherited, groups, false);
  }
  for (const auto& range : ranges) transition(range, clock, window, path, inherited, groups);
  connections(ConnectionSide::above);
}

void ExecutionGraphCompiler::transition(const timeline::TimelineTransitionEffectRange& range, const Clock& clock,
                                        const Window& window, const std::string& path, const Automations& inherited,
                                        const Groups& groups) {
  // Effect ranges are in storyline ticks, so they are mapped through the clock and clipped; a
  // transition outside the window adds nothing.
  const auto w = window.intersect(clock, Fraction::integer(range.start), Fraction::integer(range.end));
  if (!w) return;
  const auto& t = range.transition;
  const auto& f = input_.fields();
  const PayloadRef* payload = t.effectivePayload();
  const ExecutionTransitionBinding* binding = nullptr;
  if (payload) {
    if (const auto it = f.transitions.find(*payload); it != f.transitions.end()) binding = &it->second;
    // A transition without a payload uses the built-in fades. One that names a payload needs a
    // binding, except while collecting, when the bindings may not be known yet.
    if (!binding && !collectOnly_) {
      throw ExecutionException(ExecutionErrorCode::missingTransitionBinding,
                               "No effect binding for transition " + t.id().value() + " (" + payload->value() + ")");
    }
  }
  // The segment number keeps paths distinct when one transition has several effect ranges.
  const std::string g =
      path + "/transition:" + encodeUriComponent(t.id().value()) + ":" + std::to_string(range.segment);
  // Adds up the effect windows before this one, so effect time runs on across them instead of
  // restarting.
  std::int64_t before = 0;
  if (const auto windows = t.effectWindows()) {
    for (std::int64_t i = 0; i < range.segment; ++i) {
      before += windows->windows()[static_cast<std::size_t>(i)].projectDuration();
    }
  }
  // With 10 ticks of earlier windows and a range starting at 50, the shift is -40, so storyline
  // tick 50 reads as effect tick 10.
  const Clock effectClock = clock.transform(Fraction::integer(before - range.start), Fraction::integer(1));
  std::vector<RenderTimeTransform> effectTransforms;
  // A phase map bends effect time through its segments; without one the transform list stays empty
  // and the effect clock is used directly.
  if (const auto phases = t.phaseMap()) {
    RenderTimeTransform transform{native_bridge::MediaTime(0, 1), native_bridge::MediaTime(1, 1), {}};
    for (const auto& s : phases->segments()) {
      transform.segments.push_back({detail::seconds(Fraction::integer(s.projectDuration())),
                                    detail::seconds(Fraction::integer(s.phaseStart())),
                                    detail::seconds(Fraction::integer(s.phaseDelta()))});
    }
    effectTransforms.push_back(std::move(transform));
  }
  const std::int64_t effectTicks = t.effectiveEffectDuration();
  const auto sideAutomation = [&](std::shared_ptr<const timeline::ParameterCurveDto> curve, std::string target) {
    return Automation{std::move(curve), std::move(target), effectClock, effectTransforms};
  };

  // Gives the weight that stands in for a missing side: that side's own bound opacity curve if
  // there is one, else a linear fade from 1 to 0 for the left or 0 to 1 for the right.
  const auto blackWeight = [&](bool leftMissing) {
    if (binding) {
      for (const auto& curve : leftMissing ? binding->leftCurves : binding->rightCurves) {
        if (f.editorOnlyParameters.contains(curve.definition().id())) continue;
        if (target(curve.definition()) == "opacity") {
          return sideAutomation(std::make_shared<const timeline::ParameterCurveDto>(curve), "opacity").at(Fraction());
        }
      }
    }
    auto curve = leftMissing ? defaultCurve("black", 1, 0, effectTicks) : defaultCurve("black", 0, 1, effectTicks);
    return sideAutomation(std::move(curve), "opacity").at(Fraction());
  };
  // Set just when a neighbour is missing, as at the start or end of a storyline; with both present
  // the two sides blend with each other.
  std::optional<RenderAutomation> background;
  if (!t.left()) {
    background = blackWeight(true);
  } else if (!t.right()) {
    background = blackWeight(false);
  }
  const RenderCompositingGroup group{g, false, background, {}};
  // Added before the sides so that the canvas gets a lower lane than the element it fades with.
  if (!collectOnly_ && background) {
    Groups canvasGroups = groups;
    canvasGroups.push_back(group);
    visualLayers_.push_back(std::make_shared<const native_bridge::VisualLayer>(
        native_bridge::VisualLayer::canvas(std::move(canvasGroups), g + "/canvas", nextLane_++,
                                           MediaRange(detail::seconds(w->start), detail::seconds(w->end - w->start)))));
  }

  for (const bool left : {true, false}) {
    const auto& side = left ? t.left() : t.right();
    if (!side) continue;
    Automations sideAutomations;
    if (binding) {
      for (const auto& curve : left ? binding->leftCurves : binding->rightCurves) {
        // Editor-only parameters are skipped before target() is called, as it would throw for one
        // without a renderer binding.
        if (f.editorOnlyParameters.contains(curve.definition().id())) continue;
        sideAutomations.push_back(
            sideAutomation(std::make_shared<const timeline::ParameterCurveDto>(curve), target(curve.definition())));
      }
    }
    // Compares renderer names, so it has to run after the bound curves have gone through target().
    const auto targets = [&](const char* name) {
      return std::any_of(sideAutomations.begin(), sideAutomations.end(),
                         [&](const Automation& a) { return a.target == name; });
    };
    const auto defaultSide = [&] {
      return left ? defaultCurve("transition", 1, 0, effectTicks) : defaultCurve("transition", 0, 1, effectTicks);
    };
    // The built-in fade fills in just when the binding does not drive opacity itself; otherwise
    // two opacity curves would act on the same side.
    if (!targets("opacity")) sideAutomations.push_back(sideAutomation(defaultSide(), "opacity"));
    const std::string sidePath = g + (left ? "/left" : "/right");
    RenderCompositingGroup sideGroup{sidePath, true, std::nullopt, visualAt(sideAutomations, Fraction())};
    Automations sideInherited = inherited;
    // Audio layers carry no groups, so the side's sound curves go down through the inherited list
    // while its visual curves sit on sideGroup. The default volume fade is likewise added just
    // when nothing bound drives audioVolume.
    if (!targets("audioVolume")) sideInherited.push_back(sideAutomation(defaultSide(), "audioVolume"));
    for (const auto& a : sideAutomations) {
      if (isAudioTarget(a.target)) sideInherited.push_back(a);
    }
    Groups sideGroups = groups;
    sideGroups.push_back(group);
    sideGroups.push_back(std::move(sideGroup));
    // The last argument lets the element play past its own edges, since a transition can need
    // material from before its start or after its end.
    element(*side, clock, *w, sidePath, sideInherited, sideGroups, true);
  }
}

void ExecutionGraphCompiler::element(ElementHandle handle, const Clock& clock, const Window& window,
                                     const std::string& path, const Automations& inherited, const Groups& groups,
                                     bool handles) {
  const auto& record = query_.element(handle);
  // Returns before a lane is taken, so gaps and disabled elements leave no hole in the numbering.
  if (!record.enabled() || record.structure() == timeline::ElementStructure::gap) return;
  const auto context = query_.localContext(handle);
  // Shifts the storyline clock so that the element's own start reads as zero.
  const Clock local = clock.transform(Fraction::integer(-context.start), Fraction::integer(1));
  const Fraction duration = Fraction::integer(record.duration());
  Window w = window;
  if (!handles) {
    // Clips to the element's own span; a transition side skips this because it may reach beyond
    // the edges.
    const auto inside = window.intersect(local, Fraction(), duration);
    if (!inside) return;
    w = *inside;
  }
  // One lane serves all retime segments of the element, so the pieces stay at the same depth.
  const std::int64_t lane = nextLane_++;
  const std::string elementPath = path + "/" + encodeUriComponent(record.id().value());

  std::vector<timeline::RetimeSegmentRecord> segments;
  if (record.retime()) {
    segments = record.retime()->segments();
  } else {
    // Without retiming the whole element acts as one segment, so the loop below handles both
    // cases.
    segments.emplace_back(record.duration(), record.sourceStart(), record.sourceDuration());
  }
  const auto& f = input_.fields();
  // m and mTicks hold the same position, the project time of all earlier segments: the fraction
  // for arithmetic, the integer for naming paths.
  Fraction m;
  std::int64_t mTicks = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    const Fraction p = Fraction::integer(segment.projectDuration());
    Fraction lo = m;
    Fraction hi = m + p;
    // Stretches the first segment backwards and the last one forwards to cover the window. For an
    // element of 100 ticks and a window reading 90 to 110, the last segment ends at 110 and its
    // source runs on at the same speed. Both ends go through fmin and fmax because a negative rate
    // swaps them.
    if (handles) {
      const Fraction a = local.at(w.start);
      const Fraction b = local.at(w.end);
      if (i == 0) lo = detail::fmin(Fraction(), detail::fmin(a, b));
      if (i + 1 == segments.size()) {
        hi = detail::fmax(duration, detail::fmax(a, b));
        // At rate zero both ends read local.offset, which could equal hi; one tick more keeps that
        // frozen position inside the segment.
        if (local.rate.isZero()) hi = detail::fmax(hi, local.offset + Fraction::integer(1));
      }
    }
    const auto piece = w.intersect(local, lo, hi);
    if (!piece) {
      // The position has to advance on this path too, or later segments would be placed too early.
      m = m + p;
      mTicks += segment.projectDuration();
      continue;
    }
    // Source ticks per project tick: 200 source ticks over 100 project ticks give 2, a negative
    // value plays backwards and zero freezes. The segment's project duration must not be zero.
    const Fraction v = div(Fraction::integer(segment.sourceDelta()), p);
    // Expands sourceStart + (local - m) * v into an offset and a rate over plan time. With m 100,
    // v 2, sourceStart 500, local offset -40 and rate 1, the offset is 500 - 200 - 80 = 220 and
    // the rate 2. Plan tick 140, where local time is 100, then gives 220 + 280 = 500, the
    // segment's start.
    const Clock source{Fraction::integer(segment.sourceStart()) - mul(m, v) + mul(local.offset, v), mul(local.rate, v)};

    // Built afresh for each segment, since the element's own curves run on the source clock, which
    // differs between segments.
    Automations automations = inherited;
    if (record.parameters()) {
      record.parameters()->forEach([&](const std::string& id, const timeline::ParameterCurveRecordRef& curve) {
        if (f.editorOnlyParameters.contains(id)) return;
        auto dto = std::make_shared<const timeline::ParameterCurveDto>(curve->toDto());
        std::string renderTarget = target(dto->definition());
        automations.push_back(Automation{std::move(dto), std::move(renderTarget), source, {}});
      });
    }
    // Inherited gain follows the element's local time, not its source time, so retiming does not
    // bend it here.
    if (record.inheritedAudioGain()) gain(record.inheritedAudioGain(), local, {}, automations);

    if (record.structure() != timeline::ElementStructure::container) {
      emit(record, elementPath, lane, source, *piece, automations, groups);
    } else {
      Automations visual;
      Automations audio;
      // A container's visual curves act on its combined picture through a group, while its audio
      // curves are handed on to each child. Every entry moves to exactly one of the lists.
      for (auto& a : automations) (isAudioTarget(a.target) ? audio : visual).push_back(std::move(a));
      // The segment's start keeps the children's paths distinct when a retimed container is walked
      // once per segment.
      const std::string segmentPath = elementPath + "/segment:" + std::to_string(mTicks);
      Groups inner = groups;
      if (!visual.empty())
        inner.push_back(RenderCompositingGroup{segmentPath, false, std::nullopt, visualAt(visual, Fraction())});
      // The container's source clock becomes the clock of its inner storyline, while the window
      // stays in plan ticks at every depth. A container record must have a storyline, as it is
      // dereferenced unchecked.
      definition(*record.containerStoryline(), source, *piece, segmentPath, record.selectedChild(), audio, inner);
    }
    m = m + p;
    mTicks += segment.projectDuration();
  }
}

// Walks an envelope and its inputs recursively, adding one time transform per level, so a curve
// three levels down carries three transforms on top of base.
void ExecutionGraphCompiler::gain(const timeline::AudioGainEnvelope& envelope, const Clock& clock,
                                  const std::vector<RenderTimeTransform>& base, Automations& out) {
  RenderTimeTransform transform{rationalAsMediaTime(envelope->offset()), rationalAsMediaTime(envelope->rate()), {}};
  if (envelope->mapping()) {
    for (const auto& s : envelope->mapping()->segments()) {
      transform.segments.push_back({detail::seconds(Fraction::integer(s.projectDuration())),
                                    detail::seconds(Fraction::integer(s.sourceStart())),
                                    detail::seconds(Fraction::integer(s.sourceDelta()))});
    }
  }
  // Copied so that sibling inputs each extend the same base and do not see each other's
  // transforms.
  std::vector<RenderTimeTransform> transforms = base;
  transforms.push_back(std::move(transform));
  // An envelope without curves adds no automation, but its transform still applies to its inputs.
  if (envelope->curves()) {
    envelope->curves()->forEach([&](const std::string&, const timeline::ParameterCurveRecordRef& curve) {
      out.push_back(Automation{std::make_shared<const timeline::ParameterCurveDto>(curve->toDto()), "audioGainDb",
                               clock, transforms});
    });
  }
  for (const auto& input : envelope->inputs()) gain(input, clock, transforms, out);
}

// Gain semantics win over any configured mapping; other parameters use the mapped name, or their
// own id when unmapped.
std::string ExecutionGraphCompiler::target(const timeline::TimelineParameterDefinition& definition) const {
  if (definition.semantic() == timeline::ParameterSemantic::audioGainDb) return "audioGainDb";
  const auto& targets = input_.fields().parameterTargets;
  const auto it = targets.find(definition.id());
  std::string name = it != targets.end() ? it->second : definition.id();
  // Collecting accepts any name, so payloads can be gathered before the parameter bindings are
  // complete.
  if (collectOnly_) return name;
  if (native_bridge::isRenderVisualTarget(name) || name == "audioGainDb" || name == "audioVolume" ||
      name == "audioPan") {
    return name;
  }
  throw ExecutionException(ExecutionErrorCode::missingParameterBinding,
                           "Parameter " + definition.id() + " needs a renderer property binding");
}

// Gives an ascending range even for reversed playback: from 500 down to 300 it starts at 300 and
// lasts 200. A frozen source has no extent, so one frame duration takes the place of a zero
// length.
native_bridge::MediaRange ExecutionGraphCompiler::range(const Clock& source, const Window& piece) const {
  const Fraction a = source.at(piece.start);
  const Fraction b = source.at(piece.end);
  const Fraction& low = detail::fmin(a, b);
  const auto duration = a == b ? input_.frameDuration() : detail::seconds(detail::fmax(a, b) - low);
  return MediaRange(detail::seconds(low), duration);
}

void ExecutionGraphCompiler::emit(const timeline::ElementRecord& record, const std::string& path, std::int64_t lane,
                                  const Clock& source, const Window& piece, const Automations& automations,
                                  const Groups& groups) {
  const auto& payload = record.payloadRef();
  // The set filters repeats while the vector keeps the order of first use.
  if (payload && payloadSet_.insert(*payload).second) payloads_.push_back(*payload);
  if (collectOnly_) return;
  const auto& f = input_.fields();
  const MediaRange timelineRange(detail::seconds(piece.start), detail::seconds(piece.end - piece.start));
  // Asked before any binding is looked up, so media known to be unavailable is recorded with its
  // time range and does not raise a missing media error.
  if (payload && f.unavailableMedia.contains(*payload)) {
    unavailable_.push_back({record.id().value(), timelineRange});
    return;
  }
  if (payload) {
    if (const auto text = f.text.find(*payload); text != f.text.end()) {
      // One path can be emitted several times, as when a transition splits an element, so a
      // running number completes the id.
      const std::string id = "text:" + path + ":" + std::to_string(occurrence(path));
      layerElements_.insert_or_assign(id, record.id());
      visualLayers_.push_back(std::make_shared<const native_bridge::VisualLayer>(native_bridge::VisualLayerFields{
          .id = id,
          .mediaId = {},
          .sourceRange = MediaRange(native_bridge::MediaTime(0, 1), native_bridge::MediaTime(1, 1)),
          .timelineRange = timelineRange,
          .automation = visualAt(automations, piece.start),
          .groups = groups,
          .lane = lane,
          .text = text->second,
      }));
      return;
    }
  }
  const ExecutionMediaBinding* binding = nullptr;
  if (payload) {
    if (const auto it = f.mediaBindings.find(*payload); it != f.mediaBindings.end()) binding = it->second.get();
  }
  if (!binding) {
    throw ExecutionException(ExecutionErrorCode::missingMedia,
                             "No media binding for " + (payload ? payload->value() : std::string("null")),
                             record.id().value());
  }
  const auto& media = binding->media();
  // One media id may stand for one source. The same pointer passes at once; different objects have
  // to encode identically, otherwise the plan would be ambiguous.
  if (const auto known = mediaIndex_.find(media->id()); known != mediaIndex_.end()) {
    auto& existing = media_[known->second];
    if (existing != media && existing->encoded() != media->encoded()) {
      throw ExecutionException(ExecutionErrorCode::conflictingMedia,
                               "Media ID " + media->id() + " has conflicting sources", record.id().value());
    }
    existing = media;
  } else {
    mediaIndex_.emplace(media->id(), media_.size());
    media_.push_back(media);
  }
  // Drawn once, so the video and audio layers of the same piece share their number.
  const std::string n = std::to_string(occurrence(path));
  if (binding->videoSelection()) {
    const std::string id = "video:" + path + ":" + n;
    layerElements_.insert_or_assign(id, record.id());
    native_bridge::VisualLayerFields layer{
        .id = id,
        .mediaId = media->id(),
        .sourceRange = MediaRange(native_bridge::MediaTime(0, 1), native_bridge::MediaTime(1, 1)),
        .timelineRange = timelineRange,
        .automation = visualAt(automations, piece.start),
        .groups = groups,
        .inputColorSpace = binding->colorSpace(),
        .lane = lane,
        .trackSelection = *binding->videoSelection(),
    };
    // A still keeps the fixed range from above. For moving media sampleStart and sourceEnd keep
    // the direction of play, which range() drops by sorting the ends.
    if (!media->isStill()) {
      layer.sourceRange = range(source, piece);
      layer.sampleStart = detail::seconds(source.at(piece.start));
      layer.sourceEnd = detail::seconds(source.at(piece.end));
    }
    visualLayers_.push_back(std::make_shared<const native_bridge::VisualLayer>(std::move(layer)));
  }
  // A frozen source has no running sound, so it gets no audio layer.
  if (binding->audioSelection() && !source.rate.isZero()) {
    Window audible = piece;
    if (const auto& timing = binding->audioTiming()) {
      // Limits sound to where the audio track has data: a track of 2 seconds under a 3 second
      // piece at normal speed is heard for the first 2. With no overlap just the sound is left
      // out, as the visual layer has already been added.
      const Fraction start = ticksOf(timing->start);
      const auto cut = piece.intersect(source, start, start + ticksOf(timing->duration));
      if (!cut) return;
      audible = *cut;
    }
    // Source range, timeline range and automation all start from the audible part, not from piece,
    // so they stay aligned after the cut.
    audioLayers_.push_back(std::make_shared<const native_bridge::AudioLayer>(native_bridge::AudioLayerFields{
        .id = "audio:" + path + ":" + n,
        .mediaId = media->id(),
        .sourceRange = range(source, audible),
        .timelineRange = MediaRange(detail::seconds(audible.start), detail::seconds(audible.end - audible.start)),
        .automation = audioAt(automations, audible.start),
        .pitchPolicy = "shift",
        .sampleStart = detail::seconds(source.at(audible.start)),
        .sourceEnd = detail::seconds(source.at(audible.end)),
        .trackSelection = *binding->audioSelection(),
    }));
  }
}

}  // namespace velmor::execution
