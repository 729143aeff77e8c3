// The serial route: one serial primary storyline of plain clips and gaps.

#include "serial_route.hpp"

#include <algorithm>
#include <unordered_set>

#include <velmor_execution/exact_time.hpp>
#include <velmor_execution/execution_error.hpp>

namespace velmor::execution::detail {

using native_bridge::AudioLayer;
using native_bridge::AudioLayerList;
using native_bridge::AudioLayerRef;
using native_bridge::ExecutionPlan;
using native_bridge::MediaRange;
using native_bridge::MediaReferenceRef;
using native_bridge::VisualLayer;
using native_bridge::VisualLayerList;
using timeline::ElementRecord;

// Carries the tick count over as a numerator and denominator, without a detour through floating
// point.
MediaTime ticksTime(std::int64_t ticks) {
  const auto t = timeline::RationalTime::timelineTicks(ticks);
  return MediaTime(t.numerator(), t.denominator());
}

namespace {

// Two absent timings match; one absent and one present do not.
bool sameTiming(const std::optional<MediaTrackTiming>& a, const std::optional<MediaTrackTiming>& b) {
  if (!a || !b) return !a && !b;
  return a->start.sameValue(b->start) && a->duration.sameValue(b->duration);
}

// The positive source duration matters beyond the route choice: audioLayer divides by it to get
// the clip's speed.
bool plainElement(const ElementRecord& r) {
  return !r.retime() && !r.parameters() && !r.inheritedAudioGain() && r.sourceDuration() > 0;
}

// Computed once per compilation so that elementNeedsGraph can skip the binding lookup per element
// when no image is bound.
bool anyImageBinding(const MediaBindings& bindings) {
  return std::any_of(bindings.begin(), bindings.end(),
                     [](const auto& entry) { return entry.second->media()->isImage(); });
}

// The element rules of the route choice.
bool elementNeedsGraph(const ElementRecord& r, const MediaBindings& bindings, bool anyImage) {
  // These conditions cover what convert rejects as unsupported. Disabled elements and gaps are
  // judged here too, although convert returns early for them.
  if (r.structure() == timeline::ElementStructure::container || r.retime() || r.sourceDuration() <= 0 ||
      r.parameters() || r.inheritedAudioGain()) {
    return true;
  }
  // A payload with no binding passes here; convert reports it as missing media if the element is
  // enabled and not a gap.
  if (anyImage && r.payloadRef()) {
    const auto it = bindings.find(*r.payloadRef());
    if (it != bindings.end() && it->second->media()->isImage()) return true;
  }
  return false;
}

// The version rules of the route choice, those that need no element.
bool versionNeedsGraph(const ExecutionInput& input, const timeline::TimelineQuery& query) {
  const auto& f = input.fields();
  const auto& version = *input.version();
  // Visual bindings are not a reason for the graph here; applyVisualBindings checks them once the
  // serial plan is built.
  if (!f.text.empty() || !f.shapes.empty() || !f.motionBindings.empty() || !f.unavailableMedia.empty()) return true;
  if (version.connectionCount() > 0 || version.transitionCount() > 0) return true;
  return query.storylineTimeDomain(version.roots().primaryStoryline) != timeline::TimeDomain::serial;
}

// Trims the clip's sound to the part of the source that has audio, in exact fractions of ticks.
// For source ticks 100 to 200 played in 50 ticks at offset 1000, with audio from 120 to 180, the
// speed is 1/2, so the layer starts at 1000 + 20 / 2 = 1010 and lasts 60 / 2 = 30. Returns null
// without an audio selection or without overlap.
AudioLayerRef audioLayer(const ElementRecord& record, const ExecutionMediaBinding& binding, std::int64_t offset) {
  if (!binding.audioSelection()) return nullptr;
  const Fraction ticks = Fraction::integer(ticksPerSecond);
  Fraction sourceStart = Fraction::integer(record.sourceStart());
  Fraction sourceEnd = Fraction::integer(record.sourceStart() + record.sourceDuration());
  Fraction timelineStart = Fraction::integer(offset);
  Fraction timelineDuration = Fraction::integer(record.duration());
  if (const auto& timing = binding.audioTiming()) {
    // The audio timing is in seconds and is scaled to ticks as a fraction, so a boundary between
    // two ticks is not rounded.
    const Fraction a = mul(Fraction(timing->start.numerator(), timing->start.denominator()), ticks);
    const Fraction b = a + mul(Fraction(timing->duration.numerator(), timing->duration.denominator()), ticks);
    const Fraction c = fmax(sourceStart, a);
    const Fraction d = fmin(sourceEnd, b);
    // Ranges that merely touch count as no overlap, which avoids a layer of zero length.
    if (c >= d) return nullptr;
    // The speed comes from the whole clip, not the trimmed part, so trimming leaves the playback
    // rate alone. The timeline start must be moved before sourceStart is overwritten with c.
    const Fraction speed = Fraction(record.duration(), record.sourceDuration());
    timelineStart = timelineStart + mul(c - sourceStart, speed);
    timelineDuration = mul(d - c, speed);
    sourceStart = c;
    sourceEnd = d;
  }
  return std::make_shared<const AudioLayer>(native_bridge::AudioLayerFields{
      .id = "audio:" + record.id().value(),
      .mediaId = binding.media()->id(),
      .sourceRange = MediaRange(seconds(sourceStart), seconds(sourceEnd - sourceStart)),
      .timelineRange = MediaRange(seconds(timelineStart), seconds(timelineDuration)),
      .pitchPolicy = "shift",
      .trackSelection = *binding.audioSelection(),
  });
}

// Builds the execution of one element at a given start in ticks. It keeps the record by address,
// so the record must outlive it, and later compilations compare that address to decide on reuse.
ElementExecutionRef convert(timeline::ElementHandle handle, const ElementRecord& record, std::int64_t offset,
                            const ExecutionMediaBindingRef& binding) {
  auto result =
      std::make_shared<ElementExecution>(ElementExecution{handle, &record, offset, binding, nullptr, nullptr});
  // Comes before the media checks, so a gap or a disabled clip needs no binding. It has no layers
  // but still takes up its duration on the timeline.
  if (!record.enabled() || record.structure() == timeline::ElementStructure::gap) return result;
  if (record.structure() == timeline::ElementStructure::container || !plainElement(record)) {
    throw ExecutionException(
        ExecutionErrorCode::unsupported,
        "Containers, explicit retime, freeze frames and authored parameters require additional runtime contracts",
        record.id().value());
  }
  if (!binding) {
    throw ExecutionException(ExecutionErrorCode::missingMedia,
                             "No media binding for " + (record.payloadRef() ? record.payloadRef()->value() : "null"),
                             record.id().value());
  }
  // The picture uses the clip's full source and timeline ranges; only the sound is trimmed to its
  // own timing.
  if (binding->videoSelection()) {
    result->visual = std::make_shared<const VisualLayer>(native_bridge::VisualLayerFields{
        .id = "video:" + record.id().value(),
        .mediaId = binding->media()->id(),
        .sourceRange = MediaRange(ticksTime(record.sourceStart()), ticksTime(record.sourceDuration())),
        .timelineRange = MediaRange(ticksTime(offset), ticksTime(record.duration())),
        .inputColorSpace = binding->colorSpace(),
        .trackSelection = *binding->videoSelection(),
    });
  }
  result->audio = audioLayer(record, *binding, offset);
  return result;
}

// Null stands both for an element without a payload and for a payload without a binding; convert
// decides whether that is an error.
ExecutionMediaBindingRef bindingOf(const MediaBindings& bindings, const ElementRecord& record) {
  if (!record.payloadRef()) return nullptr;
  const auto it = bindings.find(*record.payloadRef());
  return it == bindings.end() ? nullptr : it->second;
}

// The lists of a serial plan as they are built, element by element or in stretches of another.
struct SerialBuild {
  ElementExecutionList::Builder elements;
  VisualLayerList::Builder visual;
  AudioLayerList::Builder audio;
  // Start of the next element in ticks, and the total duration once the last one is in.
  std::int64_t offset = 0;

  // The execution is moved last because the lines before it still read from it. Layers are added
  // just where present, so positions in the layer lists differ from positions in the element list.
  void add(ElementExecutionRef execution) {
    offset += execution->record->duration();
    if (execution->visual) visual.push_back(execution->visual);
    if (execution->audio) audio.push_back(execution->audio);
    elements.push_back(std::move(execution));
  }
};

// The media of a whole walk in first-registration order; a later reference replaces an earlier one
// under its id, which keeps its place.
struct MediaRegistry {
  // media and firstUse run in parallel, and index gives the slot of a media id in both. Positions
  // arrive in ascending order, so the last entry of firstUse is the largest, which
  // compileSerialFrom relies on.
  std::vector<MediaReferenceRef> media;
  std::vector<std::size_t> firstUse;
  std::unordered_map<std::string, std::size_t> index;
  // Media objects already registered: most elements share a few references.
  std::unordered_set<const MediaReference*> registered;

  // With media A at position 0, B at 1 and a different object for A at 2, media ends as the second
  // A, then B, and firstUse as 0, 1.
  void add(const ElementExecution& execution, std::size_t position) {
    // An element with a layer has a binding, so this test also guards the dereference below.
    if (!execution.visual && !execution.audio) return;
    const auto& ref = execution.binding->media();
    if (!registered.insert(ref.get()).second) return;
    if (const auto known = index.find(ref->id()); known != index.end()) {
      // One id must mean one URI throughout the plan, since layers refer to their media by id.
      if (media[known->second]->uri() != ref->uri()) {
        throw ExecutionException(ExecutionErrorCode::conflictingMedia,
                                 "Media ID " + ref->id() + " resolves to different URIs",
                                 execution.record->id().value());
      }
      media[known->second] = ref;
      return;
    }
    index.emplace(ref->id(), media.size());
    media.push_back(ref);
    firstUse.push_back(position);
  }
};

// Counts among the first `end` elements of the chunk; `end` must not exceed its size.
std::size_t visualCount(const ElementExecutionList::Chunk& chunk, std::size_t end) {
  return static_cast<std::size_t>(std::count_if(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(end),
                                                [](const ElementExecutionRef& e) { return e->visual != nullptr; }));
}

std::size_t audioCount(const ElementExecutionList::Chunk& chunk, std::size_t end) {
  return static_cast<std::size_t>(std::count_if(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(end),
                                                [](const ElementExecutionRef& e) { return e->audio != nullptr; }));
}

// The layer counts before each chunk of `list`; chunks shared with `previous` take its counts.
void tallyChunks(const ElementExecutionList& list, const CompiledExecution* previous, SerialSummary& summary) {
  // Builds running totals with a leading 0: chunks holding 3, 0 and 2 visual layers give 0, 3, 3,
  // 5. The count of one chunk is the difference of two neighbours.
  const ElementExecutionList* before = previous != nullptr && previous->serial() ? &previous->elements() : nullptr;
  summary.visualBefore.assign(1, 0);
  summary.audioBefore.assign(1, 0);
  std::size_t at = 0;  // shared chunks come in the previous list's order
  for (std::size_t c = 0; c < list.chunkCount(); ++c) {
    const auto& chunk = list.chunk(c);
    std::size_t visual = 0;
    std::size_t audio = 0;
    // Starts at the chunk count, meaning no match; assigning p records the match and ends the loop
    // at the same time. Chunks are compared by pointer, so equal contents in a new chunk are
    // counted afresh.
    std::size_t found = before != nullptr ? before->chunkCount() : 0;
    for (std::size_t p = at; p < found; ++p) {
      if (before->chunk(p) == chunk) found = p;
    }
    if (before != nullptr && found < before->chunkCount()) {
      const SerialSummary& old = *previous->serial();
      visual = old.visualBefore[found + 1] - old.visualBefore[found];
      audio = old.audioBefore[found + 1] - old.audioBefore[found];
      at = found + 1;
    } else {
      visual = visualCount(*chunk, chunk->size());
      audio = audioCount(*chunk, chunk->size());
    }
    summary.visualBefore.push_back(summary.visualBefore.back() + visual);
    summary.audioBefore.push_back(summary.audioBefore.back() + audio);
  }
}

// Common end of the full and the incremental compilation. `previous` serves just to take over
// chunk counts and may be null.
CompiledExecution finishSerial(const ExecutionInput& input, std::int64_t revision, const timeline::TimelineQuery& query,
                               SerialBuild&& build, std::vector<MediaReferenceRef> media,
                               std::shared_ptr<SerialSummary> summary, const CompiledExecution* previous) {
  const auto& f = input.fields();
  summary->duration = build.offset;
  ElementExecutionList elements = std::move(build.elements).finish();
  // The tally needs the finished list, because its chunks are what gets counted and compared.
  tallyChunks(elements, previous, *summary);
  ExecutionPlan plan(native_bridge::ExecutionPlanFields{
      .audioLayers = std::move(build.audio).finish(),
      .duration = ticksTime(build.offset),
      .frameDuration = input.frameDuration(),
      .media = std::move(media),
      .renderSize = f.renderSize,
      .toneMapping = f.toneMapping,
      .visualLayers = std::move(build.visual).finish(),
      .outputColorSpace = f.outputColorSpace,
      .revision = revision,
  });
  plan = applyVisualBindings(input, query, std::move(plan));
  return CompiledExecution(input, std::move(plan), std::move(elements), nullptr, {}, std::move(summary));
}

// When every payload keeps the very same binding object, a reused element needs no lookup.
bool sameBindingObjects(const MediaBindings& before, const MediaBindings& after) {
  // Equal sizes plus a hit for each key prove that the key sets are the same. Comparing pointers
  // is stricter than sameBinding, and a failure here merely costs the per-element lookup.
  if (before.size() != after.size()) return false;
  for (const auto& [payload, binding] : after) {
    const auto it = before.find(payload);
    if (it == before.end() || it->second != binding) return false;
  }
  return true;
}

}  // namespace

// Compares by content, so a new binding object with equal values does not force a new conversion.
// The reused execution then keeps the old binding object.
bool sameBinding(const ExecutionMediaBindingRef& a, const ExecutionMediaBindingRef& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const auto& ma = *a->media();
  const auto& mb = *b->media();
  return ma.id() == mb.id() && ma.uri() == mb.uri() && ma.isImage() == mb.isImage() &&
         a->videoSelection() == b->videoSelection() && a->colorSpace() == b->colorSpace() &&
         a->audioSelection() == b->audioSelection() && sameTiming(a->audioTiming(), b->audioTiming());
}

// Asks the version-wide questions first, then walks the primary storyline up to the first element
// that needs the graph.
bool needsGraph(const ExecutionInput& input, const timeline::TimelineQuery& query) {
  if (versionNeedsGraph(input, query)) return true;
  const auto& bindings = input.fields().mediaBindings;
  const bool anyImage = anyImageBinding(bindings);
  for (const auto handle : query.storylineElements(input.version()->roots().primaryStoryline)) {
    if (elementNeedsGraph(query.element(handle), bindings, anyImage)) return true;
  }
  return false;
}

ExecutionPlan applyVisualBindings(const ExecutionInput& input, const timeline::TimelineQuery& query,
                                  ExecutionPlan plan) {
  const auto& f = input.fields();
  // Nothing applies a visual binding yet: each must name an element that shows no picture.
  for (const auto& [id, binding] : f.visualBindings) {
    const auto handle = query.elementById(id);
    bool silent = false;
    // An unknown id or an element without an owner leaves `silent` false and so ends in the
    // exception as well.
    if (handle && query.ownerOf(*handle)) {
      const auto& r = query.element(*handle);
      silent = !r.enabled() || (r.payloadRef() && f.unavailableMedia.contains(*r.payloadRef()));
    }
    if (!silent) {
      throw ExecutionException(ExecutionErrorCode::unsupported, "Visual binding has no visual occurrence", id.value());
    }
  }
  return plan;
}

// Walks the whole primary storyline, taking over old executions where nothing they depend on has
// changed. Connections and transitions are not looked at here, so needsGraph has to have ruled
// them out.
CompiledExecution compileSerial(const ExecutionInput& input, std::int64_t revision, const CompiledExecution* previous,
                                const timeline::TimelineQuery& query) {
  const auto& f = input.fields();
  std::optional<timeline::TimelineChangeSet> changes;
  std::unordered_set<std::int64_t> changed;
  // Handles and versions are comparable only within one kernel, so a compilation from another one
  // is ignored.
  const bool reuse = previous && previous->input().fields().kernel == f.kernel;
  if (reuse) {
    changes = f.kernel->changesBetween(previous->input().version(), input.version());
    // After a full rebuild `changed` stays empty, and reuse rests on the handle, the start and the
    // record address alone.
    if (!changes->fullRebuild()) {
      for (const auto handle : changes->changedElements()) changed.insert(handle.packedKey());
    }
  }
  const bool bindingsKept = reuse && sameBindingObjects(previous->input().fields().mediaBindings, f.mediaBindings);
  const auto primary = input.version()->roots().primaryStoryline;
  SerialBuild build;
  MediaRegistry registry;
  std::size_t position = 0;
  // A cursor that advances with the walk. While members keep their positions it finds the old
  // execution directly; otherwise elementAt is asked.
  auto aligned = reuse ? previous->elements().begin() : ElementExecutionList::const_iterator();
  const auto alignedEnd = reuse ? previous->elements().end() : ElementExecutionList::const_iterator();
  for (const auto handle : query.storylineElements(primary)) {
    const auto& record = query.element(handle);
    ElementExecutionRef execution;
    const ElementExecutionRef* before = nullptr;
    if (reuse)
      before =
          aligned != alignedEnd && (*aligned)->handle == handle ? &*aligned : previous->elementAt(position, handle);
    // The start has to match because an execution's layers hold absolute timeline ranges: a clip
    // that merely moved is converted again.
    const bool unchanged = before && (*before)->offset == build.offset && (*before)->record == &record &&
                           (changes->fullRebuild() || !changed.contains(handle.packedKey()));
    if (unchanged && bindingsKept) execution = *before;  // the very same execution and layer objects
    if (!execution) {
      const ExecutionMediaBindingRef binding = bindingOf(f.mediaBindings, record);
      execution = unchanged && sameBinding((*before)->binding, binding)
                      ? *before
                      : convert(handle, record, build.offset, binding);
    }
    // Registration must come before build.add, which moves the execution away.
    registry.add(*execution, position);
    build.add(std::move(execution));
    ++position;
    if (aligned != alignedEnd) ++aligned;
  }
  // The summed durations must equal the span the storyline reports; otherwise laying elements end
  // to end does not describe it, and the compilation is refused.
  if (query.storylineSpan(primary) != build.offset) {
    throw ExecutionException(ExecutionErrorCode::unsupported, "Unsupported serial timing algebra");
  }
  auto summary = std::make_shared<SerialSummary>();
  summary->mediaFirstUse = std::move(registry.firstUse);
  // Held as shared and constant so that later incremental compilations can pass the same map on
  // without copying it.
  summary->mediaIndex = std::make_shared<const std::unordered_map<std::string, std::size_t>>(std::move(registry.index));
  return finishSerial(input, revision, query, std::move(build), std::move(registry.media), std::move(summary),
                      previous);
}

namespace {

// Whether the bindings give every payload what it had: sameBinding for each, none added or gone.
bool sameBindings(const MediaBindings& before, const MediaBindings& after) {
  // Unlike sameBindingObjects, this accepts different objects with equal content.
  if (before.size() != after.size()) return false;
  for (const auto& [payload, binding] : after) {
    const auto it = before.find(payload);
    if (it == before.end() || !sameBinding(it->second, binding)) return false;
  }
  return true;
}

// The stretch of the primary storyline that differs: members [lo, hiNow) now against [lo, hiThen)
// before; before lo and from the ends on, the same elements with the same records and starts.
struct Stretch {
  // With 10 members before and 11 now, lo 3, hiNow 4 and hiThen 3 describe one inserted member: 7
  // members follow the stretch on both sides.
  std::size_t lo = 0;
  std::size_t hiNow = 0;
  std::size_t hiThen = 0;
};

std::optional<Stretch> changedStretch(const timeline::TimelineQuery& query, const timeline::TimelineVersionRef& then,
                                      const timeline::TimelineChangeSet& changes, timeline::StorylineHandle primary,
                                      std::size_t countThen) {
  const auto countNow = static_cast<std::size_t>(query.storylineLength(primary));
  // SIZE_MAX marks that nothing has been taken yet; if that is still so at the end, the stretch
  // becomes empty at the tail and the whole old list is kept.
  Stretch s{SIZE_MAX, 0, 0};
  // Widens the stretch to cover one more change. A caller passes 0 for the side its range says
  // nothing about, which leaves that end alone.
  const auto take = [&](std::int64_t start, std::int64_t endNow, std::int64_t endThen) {
    s.lo = std::min(s.lo, static_cast<std::size_t>(start));
    s.hiNow = std::max(s.hiNow, static_cast<std::size_t>(endNow));
    s.hiThen = std::max(s.hiThen, static_cast<std::size_t>(endThen));
  };
  const auto members = query.storylineMemberChangesFrom(then, primary);
  for (const auto& r : members.current) take(r.start, r.end, 0);
  for (const auto& r : members.previous) take(r.start, 0, r.end);
  for (const auto handle : changes.changedElements()) {
    const auto owner = query.ownerOf(handle);
    const auto* storyline = owner ? std::get_if<timeline::StorylineHandle>(&*owner) : nullptr;
    // An element without an owner, or one outside the primary storyline, has no position here to
    // widen the stretch with.
    if (storyline == nullptr || *storyline != primary) continue;
    const std::int64_t index = query.positionOf(handle).index;
    // The present index is used for the old side too, which may be off after a shift; the checks
    // on the counts below catch that.
    take(index, index + 1, index + 1);
  }
  if (s.lo == SIZE_MAX) s = Stretch{countNow, countNow, countThen};
  // A pure removal of members 3 and 4 gives lo 3, hiThen 5 and hiNow 0; raising hiNow to 3 makes
  // the present side empty instead of reversed.
  s.hiNow = std::max(s.hiNow, s.lo);
  s.hiThen = std::max(s.hiThen, s.lo);
  if (s.hiNow > countNow || s.hiThen > countThen) return std::nullopt;
  // The members after the stretch are the same ones at the same places only when as many follow.
  if (countNow - s.hiNow != countThen - s.hiThen) {
    // With 11 members now, 10 before and both ends at 6, 5 members would follow now but 4 before,
    // so the stretch runs to the end of both lists.
    s.hiNow = countNow;
    s.hiThen = countThen;
  }
  return s;
}

// Layers of the elements before `position` of a serial compilation's element list.
std::size_t layersBefore(const CompiledExecution& compiled, std::size_t position, bool visual) {
  // Translates an element position into a layer index: the total before its chunk plus a count
  // inside it. With totals 0, 3, 3, 5 and one visual layer ahead of the position in the third
  // chunk, the result is 3 + 1 = 4.
  const auto& list = compiled.elements();
  const auto& summary = *compiled.serial();
  const auto& before = visual ? summary.visualBefore : summary.audioBefore;
  if (position >= list.size()) return before.back();
  const std::size_t chunk = list.chunkOf(position);
  const std::size_t inside = position - list.chunkStart(chunk);
  return before[chunk] + (visual ? visualCount(*list.chunk(chunk), inside) : audioCount(*list.chunk(chunk), inside));
}

// Elements [from, to) of `previous`, with their layers, appended as they are.
void appendStretch(SerialBuild& build, const CompiledExecution& previous, std::size_t from, std::size_t to) {
  const auto& plan = previous.plan();
  // Leaves build.offset alone, so the caller has to set it to the end of the appended elements.
  build.elements.append(previous.elements(), from, to);
  build.visual.append(plan.visualLayers(), layersBefore(previous, from, true), layersBefore(previous, to, true));
  build.audio.append(plan.audioLayers(), layersBefore(previous, from, false), layersBefore(previous, to, false));
}

std::int64_t startAt(const CompiledExecution& compiled, std::size_t position) {
  const auto& list = compiled.elements();
  // A position past the last element starts where the old plan ended, which covers changes at the
  // tail.
  return position < list.size() ? list[position]->offset : compiled.serial()->duration;
}

// Whether the version-wide conditions let the change set be followed from `previous`.
bool followable(const CompiledExecution& previous, const ExecutionInput& input, const timeline::TimelineQuery& query) {
  const auto& f = input.fields();
  const auto& was = previous.input();
  // The null check on the serial summary comes first because the later steps read it.
  if (!previous.serial() || was.fields().kernel != f.kernel || versionNeedsGraph(input, query)) return false;
  if (was.version()->roots().primaryStoryline != input.version()->roots().primaryStoryline) return false;
  return sameBindings(was.fields().mediaBindings, f.mediaBindings);
}

}  // namespace

// Compiles by copying the unchanged head and tail of `previous` and converting just the stretch
// between them. An empty result means the change cannot be followed this way; missing media or a
// rejected visual binding still throws.
std::optional<CompiledExecution> compileSerialFrom(const CompiledExecution& previous, const ExecutionInput& input,
                                                   std::int64_t revision, const timeline::TimelineQuery& query) {
  if (!followable(previous, input, query)) return std::nullopt;
  const auto& f = input.fields();
  const auto changes = f.kernel->changesBetween(previous.input().version(), input.version());
  if (changes.fullRebuild()) return std::nullopt;
  const auto primary = input.version()->roots().primaryStoryline;
  const auto stretch = changedStretch(query, previous.input().version(), changes, primary, previous.elements().size());
  if (!stretch) return std::nullopt;
  const SerialSummary& was = *previous.serial();
  // Every media id is first used before the stretch, so the stretch registers nothing new.
  if (!was.mediaFirstUse.empty() && was.mediaFirstUse.back() >= stretch->lo) return std::nullopt;
  std::unordered_set<std::int64_t> changed;
  for (const auto handle : changes.changedElements()) changed.insert(handle.packedKey());

  SerialBuild build;
  appendStretch(build, previous, 0, stretch->lo);
  // appendStretch does not advance the offset, so it is set to the old start of the first element
  // of the stretch.
  build.offset = startAt(previous, stretch->lo);
  const auto& media = previous.plan().media();
  const bool anyImage = anyImageBinding(f.mediaBindings);
  // An element of the stretch reuses its old execution where it kept its place from either end:
  // element i was element i before, or element i + shift.
  const auto& old = previous.elements();
  // For one inserted member with hiNow 4 and hiThen 3 the shift is -1: what is now element 4 was
  // element 3.
  const auto shift = static_cast<std::ptrdiff_t>(stretch->hiThen) - static_cast<std::ptrdiff_t>(stretch->hiNow);
  auto fromStart = old.at(stretch->lo);
  // lo + shift can be negative, so the cursor is clamped to 0 and waits there. With lo 0 and shift
  // -2, elements 0 and 1 have no counterpart from the end, and element 2 meets old element 0.
  auto fromEnd =
      old.at(static_cast<std::size_t>(std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(stretch->lo) + shift, 0)));
  auto it = query.storylineElements(primary).from(static_cast<std::int64_t>(stretch->lo));
  for (std::size_t i = stretch->lo; i < stretch->hiNow; ++i, ++it) {
    const auto handle = *it;
    const auto& record = query.element(handle);
    // Elements outside the stretch keep their records and bindings, so the element rules are
    // applied again just here.
    if (elementNeedsGraph(record, f.mediaBindings, anyImage)) return std::nullopt;
    const bool endAligned = static_cast<std::ptrdiff_t>(i) + shift >= 0;
    const ElementExecutionRef* before = nullptr;
    if (fromStart != old.end() && (*fromStart)->handle == handle) before = &*fromStart;
    if (endAligned && fromEnd != old.end() && (*fromEnd)->handle == handle) before = &*fromEnd;
    ElementExecutionRef execution;
    // Bindings need no comparison at this point, since followable has already required equal
    // content for the whole map.
    if (before && (*before)->offset == build.offset && (*before)->record == &record &&
        !changed.contains(handle.packedKey())) {
      execution = *before;
    } else {
      execution = convert(handle, record, build.offset, bindingOf(f.mediaBindings, record));
    }
    if (execution->visual || execution->audio) {
      const auto& ref = *execution->binding->media();
      const auto known = was.mediaIndex->find(ref.id());
      // The old media list is reused as it is, so an id it lacks or a different URI under a known
      // id ends the attempt.
      if (known == was.mediaIndex->end() || media[known->second]->uri() != ref.uri()) return std::nullopt;
    }
    build.add(std::move(execution));
    if (fromStart != old.end()) ++fromStart;
    if (endAligned && fromEnd != old.end()) ++fromEnd;
  }
  if (static_cast<std::int64_t>(stretch->hiNow) < query.storylineLength(primary)) {
    // The tail's executions and layers carry absolute times, so they can be appended only if the
    // stretch ends where the tail used to begin.
    if (startAt(previous, stretch->hiThen) != build.offset) return std::nullopt;
    // Duration of the tail. If the old plan lasted 500 ticks and the tail starts at 300, the
    // remaining 200 are added by hand after the append.
    const std::int64_t rest = was.duration - build.offset;
    appendStretch(build, previous, stretch->hiThen, old.size());
    build.offset += rest;
  }
  if (query.storylineSpan(primary) != build.offset) return std::nullopt;
  auto summary = std::make_shared<SerialSummary>();
  // The first uses stay valid because they all lie before the stretch, where positions have not
  // moved.
  summary->mediaFirstUse = was.mediaFirstUse;
  summary->mediaIndex = was.mediaIndex;
  return finishSerial(input, revision, query, std::move(build), media, std::move(summary), &previous);
}

}  // namespace velmor::execution::detail
