// The controller's state, its binding to the editing session, selection and identity resolution.
#include <velmor_timeline_ui/timeline_view_controller.hpp>

#include "timeline_view_drags.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline_ui {

namespace {

// The returned pointer points into the identity passed in, so it must not outlive it. Null means
// the identity holds another alternative.
const layout::LayoutBodyId* bodyIdOf(const TimelineIdentity& identity) {
  return std::get_if<layout::LayoutBodyId>(&identity);
}

}  // namespace

std::string toString(TimelineTrimEdge edge) {
  return edge == TimelineTrimEdge::leading ? "TimelineTrimEdge.leading" : "TimelineTrimEdge.trailing";
}

TimelineViewController::TimelineViewController(TimelineCamera camera, timeline::TimelineFormat format,
                                               TimelineViewportGeometry geometry, StorylineHandle storyline,
                                               layout::LayoutVersion version)
    : fallbackFormat_(std::move(format)),
      version_(std::move(version)),
      storyline_(storyline),
      geometry_(std::move(geometry)),
      camera_(clampTimelineCameraOrigin(camera)) {}

// The flag goes down before the drag is discarded, so a notification still waiting in the host's
// queue finds it false, or finds the weak pointer expired, and does not touch the destroyed
// controller.
TimelineViewController::~TimelineViewController() {
  *alive_ = false;
  discardDrag();
}

// Needs an engine that has both a published layout and its components. A null engine yields
// neither, so it ends in the same ArgumentFailure, before anything is moved out of the options.
std::unique_ptr<TimelineViewController> TimelineViewController::editable(EditableOptions options) {
  layout::TimelineLayoutEngine* engine = options.engine;
  const std::optional<layout::LayoutVersion> published = engine != nullptr ? engine->current() : std::nullopt;
  const layout::TimelineLayoutComponentsRef components = engine != nullptr ? engine->currentComponents() : std::nullopt;
  if (!published || !components) {
    throw timeline::ArgumentFailure("editable view requires a published definition component root");
  }
  auto controller =
      std::make_unique<TimelineViewController>(options.camera, engine->kernel().format(), std::move(options.geometry),
                                               components->sceneProjection().definition(), *published);
  controller->host_ = std::move(options.host);
  controller->editingRoot_ =
      EditingRoot{std::move(options.createConnectionId), std::move(options.createElementId), engine};
  return controller;
}

// A read with side effects: it may take over a newer root from the engine, which drops the running
// drag and the selection, and it throws StateFailure when the engine has no published layout.
const layout::LayoutVersion& TimelineViewController::version() {
  synchronizeEditingRoot();
  return version_;
}

const timeline::TimelineFormat& TimelineViewController::format() const {
  return editingRoot_ ? editingRoot_->engine->kernel().format() : fallbackFormat_;
}

std::int64_t TimelineViewController::frameTicks() const {
  return timeline::detail::positiveGridTicks(format().frameDuration());
}

bool TimelineViewController::interactionInProgress() const noexcept {
  return incomingVersion_ || activeDrag_ || activeTrim_ || activeKeyframeDrag_ || activeComponentDrag_;
}

// The first match wins: a running keyframe drag, trim or clip move shows its own preview, then
// comes the layout preview, then the incoming version, then the committed one. A component drag
// has no branch here and falls through to the later choices.
const layout::LayoutVersion& TimelineViewController::displayedVersion() const {
  if (activeKeyframeDrag_) return activeKeyframeDrag_->displayVersion();
  if (activeTrim_) return activeTrim_->displayVersion();
  if (activeDrag_) return activeDrag_->displayVersion();
  if (layoutPreview_) return *layoutPreview_;
  if (incomingVersion_) return *incomingVersion_;
  return version_;
}

// Same order as displayedVersion but without incomingVersion_, so bands keep the committed layout
// while an incoming one is displayed.
const layout::LayoutVersion& TimelineViewController::bandVersion() const {
  if (activeKeyframeDrag_) return activeKeyframeDrag_->displayVersion();
  if (activeTrim_) return activeTrim_->displayVersion();
  if (activeDrag_) return activeDrag_->displayVersion();
  if (layoutPreview_) return *layoutPreview_;
  return version_;
}

// Does not notify; the caller has to arrange that.
void TimelineViewController::clearInteractionState() {
  selectedKeyframe_.reset();
  retainedTrimOutline_.reset();
  selection_.clear();
  selectionSet_.clear();
  hoveredIdentity_.reset();
  lastEditFailure_.reset();
}

// Takes over the engine's current root if it differs from version_, and returns true only then.
// Methods that read or edit call it first, so they must expect drag, preview and selection to be
// gone afterwards.
bool TimelineViewController::synchronizeEditingRoot() {
  if (!editingRoot_) return false;
  const std::optional<layout::LayoutVersion> current = editingRoot_->engine->current();
  if (!current) {
    discardDrag();
    throw timeline::StateFailure("current Kernel root has no published Layout");
  }
  // This identity test keeps repeated calls harmless. Without it every read would wipe the
  // selection and cancel the drag.
  if (current->isIdenticalTo(version_)) return false;
  discardDrag();
  layoutPreview_.reset();
  version_ = *current;
  // There is no LayoutApplyResult to adopt on this path, so the viewport engine is invalidated,
  // whereas applyLayout hands it the update.
  viewportEngine_.invalidate();
  clearInteractionState();
  // Listeners learn of it after the read that took it over, so no panel keeps a selection that is gone.
  scheduleTakeOverNotification();
  return true;
}

// Several take-overs before the host runs the callback collapse into one notification. Without a
// post function nothing is scheduled.
void TimelineViewController::scheduleTakeOverNotification() {
  if (!host_.post || takeOverNotificationPosted_) return;
  takeOverNotificationPosted_ = true;
  host_.post([this, alive = std::weak_ptr<bool>(alive_)] {
    const auto live = alive.lock();
    if (!live || !*live) return;
    // Lowered before the listeners run, so a take-over that one of them triggers can post again.
    takeOverNotificationPosted_ = false;
    notifyListeners();
  });
}

// Keeps the first occurrence of each identity and its order, so A, B, A becomes A, B. The list and
// the set are filled together and must stay in step, since the set answers comparisons and the
// list holds the order.
void TimelineViewController::replaceSelection(std::vector<TimelineIdentity> identities) {
  selection_.clear();
  selectionSet_.clear();
  for (auto& identity : identities) {
    if (selectionSet_.insert(identity).second) selection_.push_back(std::move(identity));
  }
}

// Carries the selection across versions by element id: the old handle gives the id, and the id
// gives the handle in the new version. Elements without an owner in either version are dropped,
// and a body identity is rebuilt around the new handle with its kind, ordinal and variant kept.
std::vector<TimelineIdentity> TimelineViewController::remapSelection(const layout::LayoutVersion& from,
                                                                     const layout::LayoutVersion& to) const {
  const timeline::TimelineQuery& before = from.kernel()->sharedQuery();
  const timeline::TimelineQuery& after = to.kernel()->sharedQuery();
  std::vector<TimelineIdentity> kept;
  for (const TimelineIdentity& identity : selection_) {
    const auto* handle = std::get_if<ElementHandle>(&identity);
    const layout::LayoutBodyId* body = bodyIdOf(identity);
    // Identities that are neither a handle nor a layout body have no element to follow, so they
    // pass through unchanged.
    if (handle == nullptr && body == nullptr) {
      kept.push_back(identity);
      continue;
    }
    const ElementHandle source = handle != nullptr ? *handle : body->source();
    if (!before.ownerOf(source)) continue;
    const std::optional<ElementHandle> next = after.elementById(before.element(source).id());
    if (!next || !after.ownerOf(*next)) continue;
    if (handle != nullptr) {
      kept.emplace_back(*next);
    } else if (body->isElement()) {
      kept.emplace_back(layout::LayoutBodyId::element(*next));
    } else if (body->isReservation()) {
      if (body->ordinal() < 0) throw timeline::RangeFailure("ordinal", "must be non-negative", body->ordinal());
      kept.emplace_back(layout::LayoutBodyId::reservation(*next, body->ordinal(), body->variant()));
    } else {
      kept.emplace_back(layout::LayoutBodyId::derived(body->kind(), body->ordinal(), *next, body->variant()));
    }
  }
  return kept;
}

// Handles and element bodies name their element directly. Other bodies need the host's caption
// resolver and yield nothing without one.
std::optional<ElementHandle> TimelineViewController::elementForIdentityIn(const TimelineIdentity& identity,
                                                                          const timeline::TimelineQuery& query) const {
  std::optional<ElementHandle> handle;
  if (const auto* element = std::get_if<ElementHandle>(&identity)) {
    handle = *element;
  } else if (const layout::LayoutBodyId* body = bodyIdOf(identity)) {
    if (body->isElement()) {
      handle = body->source();
    } else if (host_.resolveCaptionComponent) {
      handle = host_.resolveCaptionComponent(*body, query);
    }
  }
  // The owner check covers the resolver's answer too, so a handle that has no owner in this query
  // comes back as empty.
  if (!handle || !query.ownerOf(*handle)) return std::nullopt;
  return handle;
}

std::optional<ElementHandle> TimelineViewController::elementForIdentity(const TimelineIdentity& identity) {
  synchronizeEditingRoot();
  return elementForIdentityIn(identity, displayedVersion().kernel()->sharedQuery());
}

// Resolves against the frame's own version, not the controller's, so a row still matches the
// layout the frame was built from.
std::optional<ElementHandle> TimelineViewController::elementForFrameItem(const TimelineViewportFrame& frame,
                                                                         std::int64_t row) {
  if (frame.kindAt(row) == TimelineViewportItemKind::transition) return std::nullopt;
  return elementForIdentityIn(frame.identityAt(row), frame.version().kernel()->sharedQuery());
}

bool TimelineViewController::isExpandedComponentOwner(const TimelineIdentity& identity) {
  const layout::LayoutBodyId* body = bodyIdOf(identity);
  if (body == nullptr || !body->isElement() || !editingRoot_) return false;
  const layout::TimelineLayoutComponentsRef components = editingRoot_->engine->currentComponents();
  return components && components->isExpanded(*body);
}

// Drops identities that no longer resolve and the owners of expanded components. A selected
// keyframe and a retained trim outline are cleared even if the selection itself stays the same.
void TimelineViewController::setSelection(const std::vector<TimelineIdentity>& identities) {
  synchronizeEditingRoot();
  const bool hadKeyframe = selectedKeyframe_.has_value();
  const bool hadOutline = retainedTrimOutline_.has_value();
  selectedKeyframe_.reset();
  retainedTrimOutline_.reset();
  std::vector<TimelineIdentity> kept;
  for (const TimelineIdentity& identity : identities) {
    const bool resolvable = std::holds_alternative<ElementHandle>(identity) || bodyIdOf(identity) != nullptr;
    if (resolvable && !elementForIdentity(identity)) continue;
    if (isExpandedComponentOwner(identity)) continue;
    kept.push_back(identity);
  }
  // Compared as sets, so passing B, A while A, B is selected returns early and keeps the old
  // order, unless a keyframe or outline was just cleared.
  const std::set<TimelineIdentity> keptSet(kept.begin(), kept.end());
  if (keptSet == selectionSet_ && !hadKeyframe && !hadOutline) return;
  lastEditFailure_.reset();
  replaceSelection(std::move(kept));
  notifyListeners();
}

// With an editing root, only the layout the engine currently publishes is accepted; anything else
// throws before any state changes. The same layout with no new geometry is ignored.
void TimelineViewController::applyLayout(const layout::LayoutApplyResult& result,
                                         const std::optional<TimelineViewportGeometry>& geometry) {
  if (editingRoot_) {
    const std::optional<layout::LayoutVersion> current = editingRoot_->engine->current();
    if (!current || !current->isIdenticalTo(result.layout())) {
      throw timeline::StateFailure("editable view only accepts the authoritative Layout root");
    }
  }
  if (result.layout().isIdenticalTo(version_) && (!geometry || *geometry == geometry_)) return;
  // Has to run while version_ is still the old layout, because the remap looks up the ids of the
  // selected elements in the old kernel.
  replaceSelection(remapSelection(version_, result.layout()));
  discardDrag();
  layoutPreview_.reset();
  viewportEngine_.adoptLayoutUpdate(result, metrics_);
  if (geometry) geometry_ = *geometry;
  version_ = result.layout();
  notifyListeners();
}

void TimelineViewController::notifyListeners() {
  playheadChanges_.notifyListeners();
  viewportChanges_.notifyListeners();
  editingChanges_.notifyListeners();
  ChangeNotifier::notifyListeners();
}

// The narrower notification used while a trim, clip move or component drag follows the pointer:
// playhead and editing listeners are left alone.
void TimelineViewController::notifyViewport() {
  viewportChanges_.notifyListeners();
  ChangeNotifier::notifyListeners();
}

// Also silences a take-over notification that is already posted, because its callback checks this
// flag.
void TimelineViewController::dispose() {
  discardDrag();
  *alive_ = false;
}

}  // namespace velmor::timeline_ui
