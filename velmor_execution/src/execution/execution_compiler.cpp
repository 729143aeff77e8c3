/*
 * Turns an execution input into a compiled plan, and expresses the step from one compiled plan to
 * the next as a patch. Compiling first tries to follow the previous result, then the serial route,
 * and otherwise runs the graph compiler and lays visual and motion bindings over its plan.
 * Patching takes two compiled results, skips the chunks that both layer lists share at their ends,
 * and compares what is left by identifier and wire form. A compiled result builds its lookup maps
 * on first use and keeps them for later calls.
 */
#include <velmor_execution/execution_compiler.hpp>

#include <algorithm>
#include <unordered_set>

#include "serial_route.hpp"
#include <velmor_execution/exact_time.hpp>
#include <velmor_execution/execution_error.hpp>
#include <velmor_execution/graph_compiler.hpp>
#include <velmor_execution/motion_compiler.hpp>
#include <velmor_native_bridge/model/wire_equality.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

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

CompiledExecution::CompiledExecution(ExecutionInput input, ExecutionPlan plan, detail::ElementExecutionList elements,
                                     std::shared_ptr<const LayerElements> layerElements,
                                     std::vector<native_bridge::UnavailableMediaOccurrence> unavailable,
                                     std::shared_ptr<const detail::SerialSummary> serial)
    : input_(std::move(input)),
      plan_(std::move(plan)),
      elements_(std::move(elements)),
      serial_(std::move(serial)),
      layerElements_(std::move(layerElements)),
      unavailable_(
          std::make_shared<const std::vector<native_bridge::UnavailableMediaOccurrence>>(std::move(unavailable))) {}

// Copies the whole result and replaces just the plan. Lookup maps already built remain right for
// the copy, because neither of them depends on the revision.
CompiledExecution CompiledExecution::withRevision(std::int64_t revision) const {
  CompiledExecution copy = *this;
  copy.plan_ = plan_.copyWith(std::nullopt, revision, std::nullopt);
  return copy;
}

const LayerElements& CompiledExecution::layerElements() const {
  // Built on the first call from the elements that have a visual layer. The graph route stores no
  // elements, so it hands its map to the constructor and never reaches this branch.
  if (!layerElements_) {
    auto map = std::make_shared<LayerElements>();
    for (const auto& e : elements_) {
      if (e->visual) map->emplace(e->visual->id(), e->record->id());
    }
    layerElements_ = std::move(map);
  }
  return *layerElements_;
}

const ElementExecutionRef* CompiledExecution::elementAt(std::size_t position, timeline::ElementHandle handle) const {
  const auto& list = elements_;
  // The position is a hint: it counts only if the element there carries the wanted handle. A stale
  // hint therefore costs a map lookup and does not give the wrong element.
  if (position < list.size() && list[position]->handle == handle) return &list[position];
  if (!byHandle_) {
    auto index = std::make_shared<std::unordered_map<std::int64_t, std::size_t>>();
    index->reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) index->emplace(list[i]->handle.packedKey(), i);
    byHandle_ = std::move(index);
  }
  const auto it = byHandle_->find(handle.packedKey());
  // The pointer leads into the element list, so it must not be used once that list is gone. An
  // unknown handle gives null.
  return it == byHandle_->end() ? nullptr : &list[it->second];
}

CompiledExecution ExecutionCompiler::compile(const ExecutionInput& input, std::int64_t revision,
                                             const CompiledExecution* previous) {
  const timeline::TimelineQuery& query = input.version()->sharedQuery();
  // An empty result means the previous compilation could not be followed, and the input is then
  // compiled by the routes below.
  if (previous != nullptr) {
    if (auto followed = detail::compileSerialFrom(*previous, input, revision, query)) return std::move(*followed);
  }
  if (!detail::needsGraph(input, query)) return detail::compileSerial(input, revision, previous, query);
  ExecutionGraphCompiler graph(input);
  ExecutionPlan plan = graph.compile(revision);
  // Each binding step takes the plan left by the step before it, so motion bindings work on layers
  // that already have their visual bindings.
  plan = detail::applyVisualBindings(input, query, std::move(plan));
  plan = applyMotionBindings(plan, graph.layerElements(), input.fields().motionBindings);
  // The element list stays empty on this route, so elementAt finds nothing here, and layerElements
  // would build an empty map if the graph's own map were not passed in.
  return CompiledExecution(input, std::move(plan), {}, std::make_shared<const LayerElements>(graph.layerElements()),
                           graph.unavailable());
}

namespace {

// Tells whether a layer can be left out of a patch. A null `before` stands for a layer that did
// not exist and counts as different. Cheap comparisons come first, so that most changed layers are
// settled before the full wire comparison.
template <class Layer>
bool sameLayer(const std::shared_ptr<const Layer>* before, const std::shared_ptr<const Layer>& next) {
  if (!before) return false;
  const auto& a = **before;
  const auto& b = *next;
  if (before->get() == next.get()) return true;
  if (a.mediaId() != b.mediaId() || !(a.trackSelection() == b.trackSelection())) return false;
  // Resolved at compile time, so the audio instantiation does not need a lane.
  if constexpr (std::is_same_v<Layer, VisualLayer>) {
    if (a.lane() != b.lane()) return false;
  }
  if (!a.sourceRange().sameValue(b.sourceRange()) || !a.timelineRange().sameValue(b.timelineRange())) return false;
  return native_bridge::sameWire(a, b);  // identical wire text, without encoding either side
}

// Items [first, last) of a list and their count, compared in one pass.
template <class It>
struct Items {
  It first;
  It last;
  std::size_t size;
};

// Appends the identifiers that vanished, in the old order, and the new or changed items, in the
// new order. For example, [A, B, C] against [A, C changed, D] has equal sizes but differs at the
// second place, so the map route runs: B is removed, and C and D are upserted.
template <class Ref, class It>
void diffList(const Items<It>& before, const Items<It>& after, std::vector<std::string>& removed,
              std::vector<Ref>& upserted, bool (*same)(const Ref*, const Ref&)) {
  // The common case after an edit: the same identifiers in the same order, compared pairwise.
  bool aligned = before.size == after.size;
  // Testing one end is enough, because the loop runs only when both sizes are equal.
  for (auto a = before.first, b = after.first; aligned && a != before.last; ++a, ++b) {
    aligned = *a == *b || (*a)->id() == (*b)->id();
  }
  if (aligned) {
    // With the same identifiers on both sides nothing can have been removed, so only contents are
    // compared.
    for (auto a = before.first, b = after.first; b != after.last; ++a, ++b) {
      if (!same(&*a, *b)) upserted.push_back(*b);
    }
    return;
  }
  // Keys and pointers refer to the items of `before` without copying them, so that list must stay
  // unchanged until the comparison ends.
  std::unordered_map<std::string_view, const Ref*> previous;
  previous.reserve(before.size);
  for (auto a = before.first; a != before.last; ++a) previous.emplace((*a)->id(), &*a);
  std::unordered_set<std::string_view> present;
  present.reserve(after.size);
  for (auto b = after.first; b != after.last; ++b) present.insert((*b)->id());
  for (auto a = before.first; a != before.last; ++a) {
    if (!present.contains((*a)->id())) removed.push_back((*a)->id());
  }
  for (auto b = after.first; b != after.last; ++b) {
    const auto it = previous.find((*b)->id());
    // A new identifier is passed as null, which the comparison functions report as different, so
    // additions and changes share this one path.
    if (!same(it == previous.end() ? nullptr : it->second, *b)) upserted.push_back(*b);
  }
}

// Whole-vector form, used for media, where there are no shared chunks to skip.
template <class Ref>
void diffList(const std::vector<Ref>& before, const std::vector<Ref>& after, std::vector<std::string>& removed,
              std::vector<Ref>& upserted, bool (*same)(const Ref*, const Ref&)) {
  using It = typename std::vector<Ref>::const_iterator;
  diffList(Items<It>{before.begin(), before.end(), before.size()}, Items<It>{after.begin(), after.end(), after.size()},
           removed, upserted, same);
}

// Where two layer lists differ: the chunks both begin and end with are the same layers at the
// same places, so only the stretch between them is compared. Lists share chunks only when one was
// compiled from the other, and a compiled plan's layer ids are unique, so an id of the stretch
// occurs nowhere else in either list.
template <class T>
struct Stretch {
  using It = typename native_bridge::SharedList<T>::const_iterator;
  Items<It> before;
  Items<It> after;
};

// Counts equal chunks from the front, then from the back, and returns the items between them. With
// chunks of 4, 4 and 4 items against 4, 5 and 4, where only the middle one differs, the stretches
// are items 4 to 8 and 4 to 9, ends excluded.
template <class T>
Stretch<T> differingStretch(const native_bridge::SharedList<T>& a, const native_bridge::SharedList<T>& b) {
  const std::size_t ca = a.chunkCount();
  const std::size_t cb = b.chunkCount();
  std::size_t head = 0;
  while (head < ca && head < cb && a.chunk(head) == b.chunk(head)) ++head;
  // The limits leave out chunks already counted in the head. Otherwise a chunk could be counted
  // twice when one list is a prefix of the other.
  std::size_t tail = 0;
  while (tail < ca - head && tail < cb - head && a.chunk(ca - 1 - tail) == b.chunk(cb - 1 - tail)) ++tail;
  // The equal head has the same length in both lists, so one offset serves both. If the head
  // covers all of `a`, its stretch is empty and starts at the end.
  const std::size_t from = head < ca ? a.chunkStart(head) : a.size();
  const std::size_t endA = tail > 0 ? a.chunkStart(ca - tail) : a.size();
  const std::size_t endB = tail > 0 ? b.chunkStart(cb - tail) : b.size();
  return {{a.at(from), a.at(endA), endA - from}, {b.at(from), b.at(endB), endB - from}};
}

template <class T, class Ref>
void diffLayers(const native_bridge::SharedList<T>& before, const native_bridge::SharedList<T>& after,
                std::vector<std::string>& removed, std::vector<Ref>& upserted, bool (*same)(const Ref*, const Ref&)) {
  const auto stretch = differingStretch(before, after);
  diffList(stretch.before, stretch.after, removed, upserted, same);
}

// The input colour overrides of a stretch of visual layers, in layer order.
native_bridge::InputColorOverrides overridesOf(const Items<native_bridge::VisualLayerList::const_iterator>& items) {
  native_bridge::InputColorOverrides out;
  for (auto it = items.first; it != items.last; ++it) {
    const auto& layer = **it;
    if (!layer.isCanvas() && layer.inputColorSpace()) out.emplace_back(layer.id(), *layer.inputColorSpace());
  }
  return out;
}

// Identity is tested first, which spares encoding both sides when the reference is unchanged.
bool sameMedia(const MediaReferenceRef* before, const MediaReferenceRef& next) {
  // The whole wire form: a sequence whose frames or frame duration change is sent again.
  return before && (before->get() == next.get() || (*before)->encoded() == next->encoded());
}

bool sameVisual(const VisualLayerRef* before, const VisualLayerRef& next) { return sameLayer(before, next); }
bool sameAudio(const AudioLayerRef* before, const AudioLayerRef& next) { return sameLayer(before, next); }

// Compares without regard to order. Equal sizes plus a match for each entry of `a` are enough,
// because layer ids are unique.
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

// Optional fields are filled only where the plans differ, and the lists hold only changes, so a
// patch makes sense only on top of the base revision it names.
ExecutionPatch ExecutionCompiler::patch(const CompiledExecution& previous, const CompiledExecution& next) {
  const auto& a = previous.plan();
  const auto& b = next.plan();
  native_bridge::ExecutionPatchFields f;
  // Computed once and used twice, for the colour overrides here and for the visual layer lists
  // below.
  const auto visual = differingStretch(a.visualLayers(), b.visualLayers());
  // Comparing the overrides of the stretch is enough, since the layers outside it are the same in
  // both plans.
  const bool colourSame = a.outputColorSpace() == b.outputColorSpace() && a.toneMapping() == b.toneMapping() &&
                          sameColors(overridesOf(visual.before), overridesOf(visual.after)) &&
                          a.layerColorAdjustments() == b.layerColorAdjustments();
  // The colour settings travel together: a change in one sends the others too. The overrides come
  // from the whole new plan, not just from the stretch.
  if (!colourSame) {
    f.outputColorSpace = b.outputColorSpace();
    f.toneMapping = b.toneMapping();
    f.inputColorOverrides = b.inputColorOverrides();
    // An empty new set is still sent if the old plan had adjustments, so that their removal shows
    // in the patch.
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
  diffList(visual.before, visual.after, f.removedVisualLayerIds, f.upsertedVisualLayers, &sameVisual);
  diffLayers(a.audioLayers(), b.audioLayers(), f.removedAudioLayerIds, f.upsertedAudioLayers, &sameAudio);
  return ExecutionPatch(std::move(f));
}

std::int64_t ExecutionCompiler::durationTicks(const timeline::TimelineVersionRef& version) {
  return executionDurationTicks(version->sharedQuery());
}

}  // namespace velmor::execution
