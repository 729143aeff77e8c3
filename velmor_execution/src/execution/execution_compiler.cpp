#include <velmor_execution/exact_time.hpp>
#include <velmor_execution/execution_compiler.hpp>
#include <velmor_execution/execution_error.hpp>
#include <velmor_execution/graph_compiler.hpp>
#include <velmor_execution/motion_compiler.hpp>
#include <velmor_native_bridge/model/wire_equality.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

#include <algorithm>
#include <unordered_set>

namespace velmor::execution {

using detail::ElementExecution;
using detail::ElementExecutionRef;
using detail::Fraction;
using native_bridge::AudioLayer;
using native_bridge::AudioLayerRef;
using native_bridge::ExecutionPatch;
using native_bridge::ExecutionPlan;
using native_bridge::MediaRange;
using native_bridge::MediaReferenceRef;
using native_bridge::VisualLayer;
using native_bridge::VisualLayerRef;
using timeline::ElementRecord;

CompiledExecution::CompiledExecution(ExecutionInput input, ExecutionPlan plan,
                                     std::vector<ElementExecutionRef> elements,
                                     std::shared_ptr<const LayerElements> layerElements,
                                     std::vector<native_bridge::UnavailableMediaOccurrence> unavailable)
    : input_(std::move(input)),
      plan_(std::move(plan)),
      elements_(std::make_shared<const std::vector<ElementExecutionRef>>(std::move(elements))),
      layerElements_(std::move(layerElements)),
      unavailable_(
          std::make_shared<const std::vector<native_bridge::UnavailableMediaOccurrence>>(std::move(unavailable))) {}

CompiledExecution CompiledExecution::withRevision(std::int64_t revision) const {
  CompiledExecution copy = *this;
  copy.plan_ = plan_.copyWith(std::nullopt, revision, std::nullopt);
  return copy;
}

const LayerElements& CompiledExecution::layerElements() const {
  if (!layerElements_) {
    auto map = std::make_shared<LayerElements>();
    for (const auto& e : *elements_) {
      if (e->visual) map->emplace(e->visual->id(), e->record->id());
    }
    layerElements_ = std::move(map);
  }
  return *layerElements_;
}

const ElementExecutionRef* CompiledExecution::elementAt(std::size_t position, timeline::ElementHandle handle) const {
  const auto& list = *elements_;
  if (position < list.size() && list[position]->handle == handle) return &list[position];
  if (!byHandle_) {
    auto index = std::make_shared<std::unordered_map<std::int64_t, std::size_t>>();
    index->reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) index->emplace(list[i]->handle.packedKey(), i);
    byHandle_ = std::move(index);
  }
  const auto it = byHandle_->find(handle.packedKey());
  return it == byHandle_->end() ? nullptr : &list[it->second];
}

namespace {

MediaTime ticksTime(std::int64_t ticks) {
  const auto t = timeline::RationalTime::timelineTicks(ticks);
  return MediaTime(t.numerator(), t.denominator());
}

bool sameTiming(const std::optional<MediaTrackTiming>& a, const std::optional<MediaTrackTiming>& b) {
  if (!a || !b) return !a && !b;
  return a->start.sameValue(b->start) && a->duration.sameValue(b->duration);
}

bool sameBinding(const ExecutionMediaBindingRef& a, const ExecutionMediaBindingRef& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const auto& ma = *a->media();
  const auto& mb = *b->media();
  return ma.id() == mb.id() && ma.uri() == mb.uri() && ma.isImage() == mb.isImage() &&
         a->videoSelection() == b->videoSelection() && a->colorSpace() == b->colorSpace() &&
         a->audioSelection() == b->audioSelection() && sameTiming(a->audioTiming(), b->audioTiming());
}

bool plainElement(const ElementRecord& r) {
  return !r.retime() && !r.parameters() && !r.inheritedAudioGain() && r.sourceDuration() > 0;
}

// Whether a version needs the graph route.
bool needsGraph(const ExecutionInput& input, const timeline::TimelineQuery& query) {
  const auto& f = input.fields();
  const auto& version = *input.version();
  if (!f.text.empty() || !f.shapes.empty() || !f.motionBindings.empty() || !f.unavailableMedia.empty()) return true;
  if (version.connectionCount() > 0 || version.transitionCount() > 0) return true;
  const auto primary = version.roots().primaryStoryline;
  if (query.storylineTimeDomain(primary) != timeline::TimeDomain::serial) return true;
  const bool anyImage = std::any_of(f.mediaBindings.begin(), f.mediaBindings.end(),
                                    [](const auto& entry) { return entry.second->media()->isImage(); });
  for (const auto handle : query.storylineElements(primary)) {
    const auto& r = query.element(handle);
    if (r.structure() == timeline::ElementStructure::container || r.retime() || r.sourceDuration() <= 0 ||
        r.parameters() || r.inheritedAudioGain()) {
      return true;
    }
    if (anyImage && r.payloadRef()) {
      const auto it = f.mediaBindings.find(*r.payloadRef());
      if (it != f.mediaBindings.end() && it->second->media()->isImage()) return true;
    }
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

AudioLayerRef audioLayer(const ElementRecord& record, const ExecutionMediaBinding& binding, std::int64_t offset) {
  if (!binding.audioSelection()) return nullptr;
  const Fraction ticks = Fraction::integer(detail::ticksPerSecond);
  Fraction sourceStart = Fraction::integer(record.sourceStart());
  Fraction sourceEnd = Fraction::integer(record.sourceStart() + record.sourceDuration());
  Fraction timelineStart = Fraction::integer(offset);
  Fraction timelineDuration = Fraction::integer(record.duration());
  if (const auto& timing = binding.audioTiming()) {
    const Fraction a = mul(Fraction(timing->start.numerator(), timing->start.denominator()), ticks);
    const Fraction b = a + mul(Fraction(timing->duration.numerator(), timing->duration.denominator()), ticks);
    const Fraction c = detail::fmax(sourceStart, a);
    const Fraction d = detail::fmin(sourceEnd, b);
    if (c >= d) return nullptr;
    const Fraction speed = Fraction(record.duration(), record.sourceDuration());
    timelineStart = timelineStart + mul(c - sourceStart, speed);
    timelineDuration = mul(d - c, speed);
    sourceStart = c;
    sourceEnd = d;
  }
  return std::make_shared<const AudioLayer>(native_bridge::AudioLayerFields{
      .id = "audio:" + record.id().value(),
      .mediaId = binding.media()->id(),
      .sourceRange = MediaRange(detail::seconds(sourceStart), detail::seconds(sourceEnd - sourceStart)),
      .timelineRange = MediaRange(detail::seconds(timelineStart), detail::seconds(timelineDuration)),
      .pitchPolicy = "shift",
      .trackSelection = *binding.audioSelection(),
  });
}

ElementExecutionRef convert(timeline::ElementHandle handle, const ElementRecord& record, std::int64_t offset,
                            const ExecutionMediaBindingRef& binding) {
  auto result =
      std::make_shared<ElementExecution>(ElementExecution{handle, &record, offset, binding, nullptr, nullptr});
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

CompiledExecution compileSerial(const ExecutionInput& input, std::int64_t revision, const CompiledExecution* previous,
                                const timeline::TimelineQuery& query) {
  const auto& f = input.fields();
  std::optional<timeline::TimelineChangeSet> changes;
  std::unordered_set<std::int64_t> changed;
  const bool reuse = previous && previous->input().fields().kernel == f.kernel;
  if (reuse) {
    changes = f.kernel->changesBetween(previous->input().version(), input.version());
    if (!changes->fullRebuild()) {
      for (const auto handle : changes->changedElements()) changed.insert(handle.packedKey());
    }
  }
  // When every payload keeps the very same binding object, a reused element needs no lookup.
  bool bindingsKept = reuse && previous->input().fields().mediaBindings.size() == f.mediaBindings.size();
  if (bindingsKept) {
    const auto& before = previous->input().fields().mediaBindings;
    for (const auto& [payload, binding] : f.mediaBindings) {
      const auto it = before.find(payload);
      if (it == before.end() || it->second != binding) {
        bindingsKept = false;
        break;
      }
    }
  }
  const auto primary = input.version()->roots().primaryStoryline;
  std::vector<ElementExecutionRef> elements;
  std::vector<VisualLayerRef> visual;
  std::vector<AudioLayerRef> audio;
  std::vector<MediaReferenceRef> media;
  std::unordered_map<std::string, std::size_t> mediaIndex;
  // Media objects already registered: most elements share a few references.
  std::unordered_set<const MediaReference*> registered;
  std::int64_t offset = 0;
  for (const auto handle : query.storylineElements(primary)) {
    const auto& record = query.element(handle);
    ElementExecutionRef execution;
    const ElementExecutionRef* before = reuse ? previous->elementAt(elements.size(), handle) : nullptr;
    const bool unchanged = before && (*before)->offset == offset && (*before)->record == &record &&
                           (changes->fullRebuild() || !changed.contains(handle.packedKey()));
    if (unchanged && bindingsKept) execution = *before;  // the very same execution and layer objects
    if (!execution) {
      ExecutionMediaBindingRef binding;
      if (record.payloadRef()) {
        if (const auto it = f.mediaBindings.find(*record.payloadRef()); it != f.mediaBindings.end())
          binding = it->second;
      }
      if (unchanged && sameBinding((*before)->binding, binding)) {
        execution = *before;
      } else {
        execution = convert(handle, record, offset, binding);
      }
    }
    if (execution->visual || execution->audio) {
      const auto& ref = execution->binding->media();
      if (registered.insert(ref.get()).second) {
        if (const auto known = mediaIndex.find(ref->id()); known != mediaIndex.end()) {
          if (media[known->second]->uri() != ref->uri()) {
            throw ExecutionException(ExecutionErrorCode::conflictingMedia,
                                     "Media ID " + ref->id() + " resolves to different URIs", record.id().value());
          }
          media[known->second] = ref;
        } else {
          mediaIndex.emplace(ref->id(), media.size());
          media.push_back(ref);
        }
      }
    }
    if (execution->visual) visual.push_back(execution->visual);
    if (execution->audio) audio.push_back(execution->audio);
    offset += record.duration();
    elements.push_back(std::move(execution));
  }
  if (query.storylineSpan(primary) != offset) {
    throw ExecutionException(ExecutionErrorCode::unsupported, "Unsupported serial timing algebra");
  }
  ExecutionPlan plan(native_bridge::ExecutionPlanFields{
      .audioLayers = std::move(audio),
      .duration = ticksTime(offset),
      .frameDuration = input.frameDuration(),
      .media = std::move(media),
      .renderSize = f.renderSize,
      .toneMapping = f.toneMapping,
      .visualLayers = std::move(visual),
      .outputColorSpace = f.outputColorSpace,
      .revision = revision,
  });
  plan = applyVisualBindings(input, query, std::move(plan));
  return CompiledExecution(input, std::move(plan), std::move(elements), nullptr, {});
}

}  // namespace

CompiledExecution ExecutionCompiler::compile(const ExecutionInput& input, std::int64_t revision,
                                             const CompiledExecution* previous) {
  const timeline::TimelineQuery& query = input.version()->sharedQuery();
  if (!needsGraph(input, query)) return compileSerial(input, revision, previous, query);
  ExecutionGraphCompiler graph(input);
  ExecutionPlan plan = graph.compile(revision);
  plan = applyVisualBindings(input, query, std::move(plan));
  plan = applyMotionBindings(plan, graph.layerElements(), input.fields().motionBindings);
  return CompiledExecution(input, std::move(plan), {}, std::make_shared<const LayerElements>(graph.layerElements()),
                           graph.unavailable());
}

namespace {

template <class Layer>
bool sameLayer(const std::shared_ptr<const Layer>* before, const std::shared_ptr<const Layer>& next) {
  if (!before) return false;
  const auto& a = **before;
  const auto& b = *next;
  if (before->get() == next.get()) return true;
  if (a.mediaId() != b.mediaId() || !(a.trackSelection() == b.trackSelection())) return false;
  if constexpr (std::is_same_v<Layer, VisualLayer>) {
    if (a.lane() != b.lane()) return false;
  }
  if (!a.sourceRange().sameValue(b.sourceRange()) || !a.timelineRange().sameValue(b.timelineRange())) return false;
  return native_bridge::sameWire(a, b);  // identical wire text, without encoding either side
}

template <class Ref>
void diffList(const std::vector<Ref>& before, const std::vector<Ref>& after, std::vector<std::string>& removed,
              std::vector<Ref>& upserted, bool (*same)(const Ref*, const Ref&)) {
  // The common case after an edit: the same identifiers in the same order, compared pairwise.
  bool aligned = before.size() == after.size();
  for (std::size_t i = 0; aligned && i < before.size(); ++i) {
    aligned = before[i] == after[i] || before[i]->id() == after[i]->id();
  }
  if (aligned) {
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (!same(&before[i], after[i])) upserted.push_back(after[i]);
    }
    return;
  }
  std::unordered_map<std::string_view, const Ref*> previous;
  previous.reserve(before.size());
  for (const auto& item : before) previous.emplace(item->id(), &item);
  std::unordered_set<std::string_view> present;
  present.reserve(after.size());
  for (const auto& item : after) present.insert(item->id());
  for (const auto& item : before) {
    if (!present.contains(item->id())) removed.push_back(item->id());
  }
  for (const auto& item : after) {
    const auto it = previous.find(item->id());
    if (!same(it == previous.end() ? nullptr : it->second, item)) upserted.push_back(item);
  }
}

bool sameMedia(const MediaReferenceRef* before, const MediaReferenceRef& next) {
  // The whole wire form: a sequence whose frames or frame duration change is sent again.
  return before && (before->get() == next.get() || (*before)->encoded() == next->encoded());
}

bool sameVisual(const VisualLayerRef* before, const VisualLayerRef& next) { return sameLayer(before, next); }
bool sameAudio(const AudioLayerRef* before, const AudioLayerRef& next) { return sameLayer(before, next); }

bool sameColors(const native_bridge::InputColorOverrides& a, const native_bridge::InputColorOverrides& b) {
  if (a.size() != b.size()) return false;
  std::unordered_map<std::string_view, RenderColorSpace> index;
  for (const auto& [id, space] : b) index.emplace(id, space);
  for (const auto& [id, space] : a) {
    const auto it = index.find(id);
    if (it == index.end() || it->second != space) return false;
  }
  return true;
}

}  // namespace

ExecutionPatch ExecutionCompiler::patch(const CompiledExecution& previous, const CompiledExecution& next) {
  const auto& a = previous.plan();
  const auto& b = next.plan();
  native_bridge::ExecutionPatchFields f;
  const auto& overrides = b.inputColorOverrides();
  const bool colourSame = a.outputColorSpace() == b.outputColorSpace() && a.toneMapping() == b.toneMapping() &&
                          sameColors(a.inputColorOverrides(), overrides) &&
                          a.layerColorAdjustments() == b.layerColorAdjustments();
  if (!colourSame) {
    f.outputColorSpace = b.outputColorSpace();
    f.toneMapping = b.toneMapping();
    f.inputColorOverrides = overrides;
    if (!a.layerColorAdjustments().empty() || !b.layerColorAdjustments().empty()) {
      f.layerColorAdjustments = b.layerColorAdjustments();
    }
  }
  f.baseRevision = a.revision();
  f.revision = b.revision();
  if (!a.duration().sameValue(b.duration())) f.duration = b.duration();
  if (!(a.renderSize() == b.renderSize())) f.renderSize = b.renderSize();
  if (!a.frameDuration().sameValue(b.frameDuration())) f.frameDuration = b.frameDuration();
  diffList(a.media(), b.media(), f.removedMediaIds, f.upsertedMedia, &sameMedia);
  diffList(a.visualLayers(), b.visualLayers(), f.removedVisualLayerIds, f.upsertedVisualLayers, &sameVisual);
  diffList(a.audioLayers(), b.audioLayers(), f.removedAudioLayerIds, f.upsertedAudioLayers, &sameAudio);
  return ExecutionPatch(std::move(f));
}

std::vector<PayloadRef> ExecutionCompiler::requiredMedia(const timeline::TimelineKernel& kernel,
                                                         const timeline::TimelineVersionRef& version) {
  ExecutionInput input(ExecutionInputFields{
      .kernel = &kernel, .version = version, .mediaBindings = {}, .renderSize = native_bridge::RenderSize(1, 1)});
  ExecutionGraphCompiler graph(std::move(input), true);
  (void)graph.compile(0);
  return graph.payloads();
}

std::int64_t ExecutionCompiler::durationTicks(const timeline::TimelineVersionRef& version) {
  return executionDurationTicks(version->sharedQuery());
}

}  // namespace velmor::execution
