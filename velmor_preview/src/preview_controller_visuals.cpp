// The visible layers of the applied plan at the playhead, their geometry and authored transform,
// and the selection of clips on the canvas.

#include <algorithm>
#include <array>
#include <string_view>

#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::preview {

namespace {

using native_bridge::VisualLayer;
using native_bridge::VisualLayerRef;

// The authored canvas parameters, each with its plan target; the corner radii default to the
// uniform radius, every other parameter to its value here.
struct AuthoredParameter {
  std::string_view parameter;
  std::string_view target;
  double fallback;
};
// The order matters: ownValue(), authoredTransform() and the three constants below address the
// entries by position. An entry added in the middle has to be followed in all of them.
constexpr std::array<AuthoredParameter, 18> kAuthored{{
    {"canvas.position.x", "position.x", 0},
    {"canvas.position.y", "position.y", 0},
    {"canvas.scale.x", "scale.x", 1},
    {"canvas.scale.y", "scale.y", 1},
    {"canvas.rotation", "rotation", 0},
    {"canvas.cornerRadius", "cornerRadius", 0},
    {"canvas.cornerRadius.topLeft", "cornerRadius.topLeft", 0},
    {"canvas.cornerRadius.topRight", "cornerRadius.topRight", 0},
    {"canvas.cornerRadius.bottomRight", "cornerRadius.bottomRight", 0},
    {"canvas.cornerRadius.bottomLeft", "cornerRadius.bottomLeft", 0},
    {"canvas.distort.topLeft.x", "distort.topLeft.x", 0},
    {"canvas.distort.topLeft.y", "distort.topLeft.y", 0},
    {"canvas.distort.topRight.x", "distort.topRight.x", 0},
    {"canvas.distort.topRight.y", "distort.topRight.y", 0},
    {"canvas.distort.bottomRight.x", "distort.bottomRight.x", 0},
    {"canvas.distort.bottomRight.y", "distort.bottomRight.y", 0},
    {"canvas.distort.bottomLeft.x", "distort.bottomLeft.x", 0},
    {"canvas.distort.bottomLeft.y", "distort.bottomLeft.y", 0},
}};
constexpr std::size_t kCornerRadius = 5;
constexpr std::size_t kFirstCorner = 6;
constexpr std::size_t kFirstDistortion = 10;

std::optional<std::size_t> authoredIndex(std::string_view target) noexcept {
  for (std::size_t i = 0; i < kAuthored.size(); ++i) {
    if (kAuthored[i].target == target) return i;
  }
  return std::nullopt;
}

// The value of the authored parameter at `index` that the layer's own evaluated values hold when
// its target has one automation (position y as the renderer's, pointing up); none for the radii.
std::optional<double> ownValue(const execution::detail::VisualValues& own, std::size_t index) noexcept {
  // The index is the position in kAuthored: 12, for example, gives distortion[2]. The radii at 5
  // to 9 end in none, so the caller evaluates their automation.
  switch (index) {
    case 0:
      return own.positionX;
    case 1:
      // authoredTransform negates y once more, so own.positionY reaches the ClipTransform with its
      // sign unchanged.
      return -own.positionY;
    case 2:
      return own.scaleX;
    case 3:
      return own.scaleY;
    case 4:
      return own.rotation;
    default:
      break;
  }
  if (index >= kFirstDistortion) return own.distortion[index - kFirstDistortion];
  return std::nullopt;
}

// The track's index in the probed lists for a selection; none when the media has no such track.
std::optional<std::size_t> trackIndex(const native_bridge::TrackSelection& selection,
                                      const std::vector<std::optional<std::int64_t>>& ids) {
  std::int64_t index = 0;
  switch (selection.kind()) {
    case native_bridge::TrackSelectionKind::defaultTrack:
      index = 0;
      break;
    case native_bridge::TrackSelectionKind::id: {
      const auto it = std::find(ids.begin(), ids.end(), std::optional<std::int64_t>(selection.value()));
      index = it == ids.end() ? -1 : it - ids.begin();
      break;
    }
    case native_bridge::TrackSelectionKind::ordinal:
      index = selection.value();
      break;
  }
  // One test serves the three kinds: it catches the -1 of an id not found, an ordinal out of range
  // and the default track of an empty list.
  if (index < 0 || static_cast<std::size_t>(index) >= ids.size()) return std::nullopt;
  return static_cast<std::size_t>(index);
}

}  // namespace

CanvasSize PreviewController::canvasSize() const {
  const execution::ProjectCanvas canvas = editorSession_.canvas();
  return {canvas.width, canvas.height};
}

// A given tick is taken as it is. Otherwise a playhead at or past the end goes back to the last
// frame, as the layers' ranges exclude their end. The applied plan is read without a test, so the
// caller must have checked that there is one.
std::int64_t PreviewController::visualTick(std::optional<std::int64_t> atTick) {
  if (atTick) return *atTick;
  const std::int64_t playhead = view_ != nullptr ? view_->playheadTick() : 0;
  if (durationTicks_ < 1 || playhead < durationTicks_) return playhead;
  const std::int64_t frame = floorTicks(execution_->applied()->plan().frameDuration());
  return lastFrameStart(durationTicks_, frame);
}

// What depends on the plan alone is worked out once per version and revision, so that moving the
// playhead costs evaluation but no lookups by name.
void PreviewController::indexLayers(const execution::CompiledExecution& applied) {
  const std::pair<const void*, std::int64_t> key{applied.input().version().get(), applied.plan().revision()};
  if (indexedExecution_ == key) return;
  indexedExecution_ = key;
  indexedLayers_.clear();
  layersByElement_.clear();
  const execution::LayerElements& elements = applied.layerElements();
  const timeline::TimelineQuery& query = applied.input().version()->sharedQuery();
  for (const VisualLayerRef& layer : applied.plan().visualLayers()) {
    // Layers without an element or record are entered too, which keeps positions equal to those in
    // the plan; evaluateVisual turns them down.
    IndexedLayer entry{.layer = layer, .owner = layer};
    if (const auto element = elements.find(layer->id()); element != elements.end()) {
      entry.element = element->second;
      const std::optional<timeline::ElementHandle> handle = query.elementById(element->second);
      if (handle && query.ownerOf(*handle)) entry.record = &query.element(*handle);
      // Taken before the push_back below, so this is the position the entry is about to get.
      layersByElement_[element->second.value()].push_back(indexedLayers_.size());
    }
    if (entry.record != nullptr && entry.record->parameters()) {
      std::array<const native_bridge::RenderAutomation*, kAuthored.size()> last{};
      std::array<int, kAuthored.size()> count{};
      for (const native_bridge::RenderAutomation& automation : layer->automation()) {
        if (const auto index = authoredIndex(automation.target())) {
          last[*index] = &automation;
          ++count[*index];
        }
      }
      // A parameter counts as authored when the clip's record has it and the plan automates its
      // target. With several automations on one target the last is kept and `sole` is false, so
      // authoredTransform evaluates that one and does not use the layer's own value.
      for (std::size_t i = 0; i < kAuthored.size(); ++i) {
        if (last[i] != nullptr && entry.record->parameters()->find(kAuthored[i].parameter) != nullptr) {
          entry.authored.push_back({.index = i, .automation = last[i], .sole = count[i] == 1});
        }
      }
    }
    indexedLayers_.push_back(std::move(entry));
  }
  // Cached layers are found by their position in the old index; the reset key makes visualsAt
  // clear them before they are read.
  visualCacheKey_.reset();
}

void PreviewController::clearVisualCaches() {
  // Sized by indexedLayers_, so indexLayers has to run first. Lists already handed out live on
  // through their shared pointers.
  for (std::vector<CachedVisual>& cache : visualCache_) cache.assign(indexedLayers_.size(), CachedVisual{});
  allVisuals_.reset();
  elementVisuals_[0].clear();
  elementVisuals_[1].clear();
}

// Two levels of cache: whole answers, for the full frame or one element, and below them single
// layers, so that one answer reuses what another has evaluated. Both hold for one tick and canvas
// size, with clamped results kept apart. The returned list may be empty but is not null.
PreviewController::VisualList PreviewController::visualsAt(std::optional<std::int64_t> atTick, bool clampToClip,
                                                           const ElementId* element) {
  static const VisualList kNoVisuals = std::make_shared<const std::vector<PreviewVisual>>();
  if (!execution_ || !execution_->applied() || view_ == nullptr) return kNoVisuals;
  indexLayers(*execution_->applied());
  const std::int64_t tick = visualTick(atTick);
  const execution::ProjectCanvas project = editorSession_.canvas();
  const VisualKey key{tick, project.width, project.height};
  if (visualCacheKey_ != key) {
    visualCacheKey_ = key;
    clearVisualCaches();
  }
  // Clamping applies to one element at the playhead; with an explicit tick, or for the full frame,
  // it is ignored.
  const bool clamp = element != nullptr && !atTick && clampToClip;
  VisualList* answer = &allVisuals_;
  if (element != nullptr) answer = &elementVisuals_[clamp ? 1 : 0][element->value()];
  if (*answer) return *answer;
  std::vector<std::size_t> all;
  const std::vector<std::size_t>* positions = &all;
  // An element without layers leaves `positions` at the empty `all`, and the empty answer is
  // cached as well.
  if (element != nullptr) {
    const auto found = layersByElement_.find(element->value());
    if (found != layersByElement_.end()) positions = &found->second;
  } else {
    all.resize(indexedLayers_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  }
  std::vector<CachedVisual>& cache = visualCache_[clamp ? 1 : 0];
  const native_bridge::RenderSize canvas(project.width, project.height);
  auto out = std::make_shared<std::vector<PreviewVisual>>();
  out->reserve(positions->size());
  // The layer position of each visual of `out`, for the entries evaluated into it.
  std::vector<std::size_t> fresh;
  for (const std::size_t position : *positions) {
    CachedVisual& cached = cache[position];
    // An evaluated layer is in one of three states: in a finished list, in `out` from this very
    // pass, or without a visual, which kNone marks.
    if (cached.evaluated) {
      if (cached.list) {
        out->push_back((*cached.list)[cached.index]);
      } else if (cached.index != CachedVisual::kNone) {
        out->push_back((*out)[cached.index]);  // evaluated earlier in this pass
      }
      continue;
    }
    // Recorded before evaluating: a layer that gives no visual is not evaluated again.
    cached.evaluated = true;
    if (!evaluateVisual(indexedLayers_[position], tick, clamp, canvas, *out)) continue;
    cached.index = out->size() - 1;
    fresh.push_back(position);
  }
  const auto byLane = [](const PreviewVisual& a, const PreviewVisual& b) { return a.lane < b.lane; };
  // The sort is stable, so layers in the same lane keep the plan's order.
  if (!std::is_sorted(out->begin(), out->end(), byLane)) {
    std::vector<std::size_t> order(out->size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return byLane((*out)[a], (*out)[b]); });
    // The inverse of `order`, needed to move the cached indexes along with the visuals. Lanes 2,
    // 0, 1 give order 1, 2, 0 and placeOf 2, 0, 1: the visual recorded at 0 is now at 2.
    std::vector<std::size_t> placeOf(order.size());
    auto sorted = std::make_shared<std::vector<PreviewVisual>>();
    sorted->reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      placeOf[order[i]] = i;
      sorted->push_back(std::move((*out)[order[i]]));
    }
    for (const std::size_t position : fresh) cache[position].index = placeOf[cache[position].index];
    out = std::move(sorted);
  }
  // Set last: the indexes now fit this list, and up to here the empty `list` told the layers of
  // this pass from finished ones.
  for (const std::size_t position : fresh) cache[position].list = out;
  *answer = std::move(out);
  return *answer;
}

// Appends one visual and returns true. `out` stays as it was when the layer has no clip record,
// does not cover the tick, has no known source size or is practically transparent.
bool PreviewController::evaluateVisual(const IndexedLayer& entry, std::int64_t tick, bool clamp,
                                       const native_bridge::RenderSize& canvas, std::vector<PreviewVisual>& out) {
  if (!entry.element || entry.record == nullptr) return false;
  const VisualLayerRef& layer = entry.layer;
  const double start = layer->timelineRange().start().seconds();
  const double duration = layer->timelineRange().duration().seconds();
  double t = static_cast<double>(tick) / static_cast<double>(kTicksPerSecond) - start;
  // Gives a clip beside the playhead its nearest moment. With start 2 s, duration 3 s and the
  // playhead at 7 s, t is 5 and becomes just under 3, which passes the next test. A duration of 0
  // still fails it.
  if (clamp) t = std::clamp(t, 0.0, std::max(0.0, duration - 1e-9));
  if (t < 0 || t >= duration) return false;
  const std::optional<native_bridge::RenderSize> source = sourceSize(*layer);
  if (!source) return false;
  // The evaluator takes timeline time here, while authoredTransform gets t, counted from the
  // layer's start.
  execution::ExecutionVisualGeometry geometry = evaluator_.visualAt(layer, canvas, *source, start + t);
  if (layer->text()) {
    const TextBox box = textGeometry_.boxFor(*layer->text());
    geometry = geometry.sourceRect(box.left, box.top, box.width, box.height);
  }
  if (geometry.opacity() <= 0.001) return false;
  // Has to come before the next statement, which moves `geometry` away together with the values
  // this pointer reaches. Text passes null, so its authored parameters are evaluated from their
  // automations.
  ClipTransform authored = authoredTransform(entry, t, layer->text() ? nullptr : &geometry.values());
  out.emplace_back(layer->id(), *entry.element, PreviewGeometry::fromExecution(std::move(geometry)),
                   std::move(authored), layer->lane());
  return true;
}

// Text brings its own size; media sizes come from probeMedia. Until that has succeeded the layer
// gives no visual, and the probe then resets the cache key to have it evaluated again.
std::optional<native_bridge::RenderSize> PreviewController::sourceSize(const VisualLayer& layer) {
  if (layer.text()) return layer.text()->canvas();
  const auto sizes = videoDisplaySizes_.find(layer.mediaId());
  const auto ids = videoTrackIds_.find(layer.mediaId());
  if (sizes == videoDisplaySizes_.end() || ids == videoTrackIds_.end()) return std::nullopt;
  const std::optional<std::size_t> index = trackIndex(layer.trackSelection(), ids->second);
  if (!index || *index >= sizes->second.size()) return std::nullopt;
  const CanvasSize size = sizes->second[*index];
  try {
    return native_bridge::RenderSize(size.width, size.height);
  } catch (...) {
    warnUnusableSource(layer, std::current_exception());
    return std::nullopt;
  }
}

void PreviewController::warnUnusableSource(const VisualLayer& layer, std::exception_ptr error) {
  // insert() tells whether the id is new. Evaluation comes round with each new tick, so without
  // this test one bad source would flood the sink.
  if (!warnedLayers_.insert(layer.id()).second) return;
  native_bridge::WireMap context = native_bridge::WireMap::object();
  context["timelineId"] = editorSession_.document().id();
  context["layerId"] = layer.id();
  context["mediaId"] = layer.mediaId();
  native_bridge::reportDiagnostic(runtime_.transport().diagnosticsSink(),
                                  native_bridge::DiagnosticEvent{.component = "preview",
                                                                 .operation = "visualUnavailable",
                                                                 .error = std::move(error),
                                                                 .severity = native_bridge::DiagnosticSeverity::warning,
                                                                 .context = std::move(context)});
}

ClipTransform PreviewController::authoredTransform(const IndexedLayer& entry, double seconds,
                                                   const execution::detail::VisualValues* own) {
  std::array<double, kAuthored.size()> v{};
  std::array<bool, kAuthored.size()> authored{};
  for (std::size_t i = 0; i < kAuthored.size(); ++i) v[i] = kAuthored[i].fallback;
  for (const IndexedLayer::Authored& a : entry.authored) {
    // The value already computed for the geometry is reused, but it stands for this automation
    // only when no other one shares the target.
    const std::optional<double> evaluated = a.sole && own != nullptr ? ownValue(*own, a.index) : std::nullopt;
    v[a.index] = evaluated ? *evaluated : evaluator_.valueAt(*a.automation, seconds, entry.owner);
    authored[a.index] = true;
  }
  // A corner without a parameter of its own follows the uniform radius: uniform 12 and top left 4
  // give 4, 12, 12, 12.
  for (std::size_t i = kFirstCorner; i < kFirstDistortion; ++i) {
    if (!authored[i]) v[i] = v[kCornerRadius];
  }
  ClipTransform t;
  t.x = v[0];
  t.y = -v[1];
  t.scale = v[2];
  t.scaleY = v[3];
  t.rotation = v[4];
  t.cornerRadius = v[kCornerRadius];
  t.topLeftRadius = v[6];
  t.topRightRadius = v[7];
  t.bottomRightRadius = v[8];
  t.bottomLeftRadius = v[9];
  const bool distorted = std::any_of(entry.authored.begin(), entry.authored.end(),
                                     [](const IndexedLayer::Authored& a) { return a.index >= kFirstDistortion; });
  // One authored distortion parameter is enough, the other seven then staying at 0. Without one,
  // the default distortion is kept.
  if (distorted) {
    t.distortion = ClipDistortion::fromValues(std::span<const double>(v.data() + kFirstDistortion, 8)).constrained();
  }
  return t;
}

std::vector<PreviewVisual> PreviewController::visuals() { return transforms().project(*visualsAt(), canvasSize()); }

// Each element brings its own sorted list, so the joined one has to be sorted by lane again.
// Elements away from the playhead add nothing, and one given twice yields its visuals twice.
std::vector<PreviewVisual> PreviewController::visualsForSelection(const std::vector<ElementId>& elements) {
  std::vector<PreviewVisual> out;
  for (const ElementId& element : elements) {
    const VisualList found = visualsAt(std::nullopt, false, &element);
    out.insert(out.end(), found->begin(), found->end());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PreviewVisual& a, const PreviewVisual& b) { return a.lane < b.lane; });
  return transforms().project(std::move(out), canvasSize());
}

// Clamped to the clip, so its properties can be read with the playhead beside it. Of several
// layers the first is used, which is the one in the lowest lane.
std::optional<PreviewVisual> PreviewController::visualForProperties(const ElementId& element) {
  const VisualList found = visualsAt(std::nullopt, true, &element);
  if (found->empty()) return std::nullopt;
  return transforms().project({found->front()}, canvasSize()).front();
}

std::vector<ElementId> PreviewController::selectedVisualIds() {
  std::vector<ElementId> ids;
  if (view_ == nullptr) return ids;
  const timeline::TimelineQuery& query = view_->version().kernel()->sharedQuery();
  for (const auto& identity : view_->selectedIdentities()) {
    const std::optional<timeline::ElementHandle> handle = view_->elementForIdentity(identity);
    if (!handle || !query.ownerOf(*handle)) continue;
    const ElementId& id = query.element(*handle).id();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

void PreviewController::selectVisual(const std::optional<ElementId>& element) {
  // Selecting the element being edited keeps its editing open; another one, or none, ends it.
  if (canvasEditing_ && (!element || canvasEditing_->element != *element)) {
    clearCanvasEditing();
    cancelTransform();
  }
  const std::optional<SequenceId> sequence = activeSequence_ ? activeSequence_() : std::nullopt;
  if (view_ == nullptr || !sequence) return;
  const timeline::TimelineQuery& query = view_->version().kernel()->sharedQuery();
  std::vector<timeline_ui::TimelineIdentity> selection;
  const std::optional<timeline::ElementHandle> handle = element ? query.elementById(*element) : std::nullopt;
  if (handle) {
    // One element can be selected in three ways, tried in this order: as its caption component, as
    // the layout body of a connected element, or as the plain element.
    const auto caption = editor::EditorCaptionEditing(editorSession_).captionComponentFor(*sequence, *handle);
    if (caption) {
      selection.emplace_back(*caption);
    } else if (query.connectionForTarget(*handle)) {
      selection.emplace_back(timeline::layout::LayoutBodyId::element(*handle));
    } else {
      selection.emplace_back(*handle);
    }
  }
  // Still empty for no element or an unknown id, which clears the selection.
  view_->setSelection(selection);
  notify();
}

}  // namespace velmor::preview
