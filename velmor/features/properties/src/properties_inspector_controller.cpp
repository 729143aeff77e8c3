/*
 * Turns the timeline selection of a session into the clips an inspector shows, and notifies
 * listeners when that answer changes. It listens to the session and to the view of the active
 * sequence; both paths end in captureSelection(), which compares a new capture with last_ and says
 * whether to notify. A session change rebinds the view listener first and then forces a full
 * capture, while a view change may stop at a cheap comparison. After dispose() both handlers
 * return at once.
 */
#include <velmor/features/properties/properties_inspector_controller.hpp>

#include <algorithm>
#include <variant>

#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::features::properties {

PropertiesInspectorController::PropertiesInspectorController(std::shared_ptr<workspace::EditorTimelineSession> session)
    : session_(std::move(session)) {
  // Kept as a member because dispose() must hand the same pointer back to removeListener().
  sessionListener_ = std::make_shared<const std::function<void()>>([this] { sessionChanged(); });
  session_->addListener(sessionListener_);
  // The first capture only fills last_. Its result is dropped, since nobody can listen to an
  // object still under construction.
  bindView();
  (void)captureSelection(false);
}

PropertiesInspectorController::~PropertiesInspectorController() { dispose(); }

void PropertiesInspectorController::dispose() {
  // Both the provider's onDispose callback and the destructor come here, so a second call must do
  // nothing.
  if (disposed_) return;
  disposed_ = true;
  session_->removeListener(sessionListener_);
  if (bound_ != nullptr) bound_->removeListener(viewListener_);
  bound_ = nullptr;
  viewListener_ = 0;
}

std::optional<timeline::SequenceId> PropertiesInspectorController::sequence() const {
  return session_->activeSequenceId();
}

editor::EditorSession& PropertiesInspectorController::editorSession() { return *session_; }

timeline_ui::TimelineViewController& PropertiesInspectorController::view(const timeline::SequenceId& sequence) {
  return session_->view(sequence);
}

std::vector<timeline::ElementRecord> PropertiesInspectorController::selectedClips() {
  const std::optional<timeline::SequenceId> active = sequence();
  if (!active) return {};
  return selectedIn(session_->view(*active));
}

std::vector<timeline::ElementRecord> PropertiesInspectorController::selectedIn(
    timeline_ui::TimelineViewController& view) {
  // One query serves the whole pass, so the ownership checks and the record reads see the same
  // version.
  const timeline::TimelineQuery& query = view.version().kernel()->sharedQuery();
  std::vector<timeline::ElementHandle> handles;
  for (const timeline_ui::TimelineIdentity& identity : view.selectedIdentities()) {
    std::optional<timeline::ElementHandle> handle;
    if (const auto* element = std::get_if<timeline::ElementHandle>(&identity)) {
      handle = *element;
    } else if (std::holds_alternative<timeline::layout::LayoutBodyId>(identity)) {
      // A selected layout body stands for its element. Identities of other kinds leave the handle
      // empty and are skipped below.
      handle = view.elementForIdentity(identity);
    }
    // Handles without an owner in this version are dropped before query.element() is asked for
    // them. The search keeps an element once when it is selected both directly and through its
    // body.
    if (!handle || !query.ownerOf(*handle)) continue;
    if (std::ranges::find(handles, *handle) == handles.end()) handles.push_back(*handle);
  }
  std::vector<timeline::ElementRecord> records;
  records.reserve(handles.size());
  bool onlyGaps = true;
  for (const timeline::ElementHandle handle : handles) {
    ++recordReads_;
    records.push_back(query.element(handle));
    if (records.back().structure() != timeline::ElementStructure::gap) onlyGaps = false;
  }
  // Gaps alone count as no selection, but gaps beside a clip stay: one clip and two gaps give
  // three records, two gaps give none.
  if (onlyGaps) records.clear();
  return records;
}

// The signature decides what counts as a change: an edit that touches none of these fields wakes
// no listener.
ClipSignature PropertiesInspectorController::signatureOf(const timeline::ElementRecord& record) const {
  ClipSignature signature{.id = record.id(),
                          .structure = record.structure(),
                          .enabled = record.enabled(),
                          .payloadType = std::nullopt,
                          .audioTrack = std::nullopt,
                          .videoTrackIndex = std::nullopt};
  // Without a payload there is nothing to look up, so the three optional fields stay empty.
  if (!record.payloadRef()) return signature;
  const std::string& payload = record.payloadRef()->value();
  if (const auto document = session_->payloadFor(payload)) signature.payloadType = document->type();
  if (const std::optional<execution::EditorMediaBinding> binding = session_->mediaBinding(payload)) {
    if (binding->audioTrackIndex) signature.audioTrack = binding->audioSelection();
    signature.videoTrackIndex = binding->videoTrackIndex;
  }
  return signature;
}

void PropertiesInspectorController::bindView() {
  const std::optional<timeline::SequenceId> active = sequence();
  timeline_ui::TimelineViewController* next = active ? &session_->view(*active) : nullptr;
  if (next == bound_) return;
  // The listener id belongs to the old view, so it is removed there before bound_ and
  // viewListener_ are overwritten.
  if (bound_ != nullptr) bound_->removeListener(viewListener_);
  bound_ = next;
  viewListener_ = bound_ != nullptr ? bound_->addListener([this] { viewChanged(); }) : 0;
}

bool PropertiesInspectorController::captureSelection(bool force) {
  static const std::vector<timeline_ui::TimelineIdentity> kNone;
  const std::optional<timeline::SequenceId> active = sequence();
  timeline_ui::TimelineViewController* view = active ? &session_->view(*active) : nullptr;
  timeline::TimelineVersionRef version = view != nullptr ? view->version().kernel() : nullptr;
  const std::vector<timeline_ui::TimelineIdentity>& identities = view != nullptr ? view->selectedIdentities() : kNone;
  // Equal sizes plus every old identity still selected mean the same set in whatever order, so A,
  // B and then B, A is no change. Without a view the size test lets through only an empty
  // last_.identities, so the lambda never touches the null view.
  if (!force && active == last_.sequence && version == last_.version && identities.size() == last_.identities.size() &&
      std::ranges::all_of(last_.identities, [&](const auto& identity) { return view->isSelected(identity); })) {
    return false;
  }
  std::vector<ClipSignature> signatures;
  if (view != nullptr) {
    for (const timeline::ElementRecord& record : selectedIn(*view)) signatures.push_back(signatureOf(record));
  }
  // Version and identities are stored for the next shortcut but do not count here: a new version
  // with equal signatures returns false.
  const bool changed = active != last_.sequence || signatures != last_.signatures;
  last_ = Capture{active, std::move(version), identities, std::move(signatures)};
  return changed;
}

void PropertiesInspectorController::viewChanged() {
  if (disposed_) return;
  if (captureSelection(false)) notifyListeners();
}

void PropertiesInspectorController::sessionChanged() {
  if (disposed_) return;
  bindView();
  // Forced, because payload types and media bindings are read from the session and can differ
  // while version and selection are the same.
  if (captureSelection(true)) notifyListeners();
}

const providers::Family<workspace::TimelineKey, providers::Provider<PropertiesInspector>> propertiesInspectorProvider(
    "propertiesInspectorProvider", [](const workspace::TimelineKey& key) {
      return std::make_unique<providers::Provider<PropertiesInspector>>(
          "propertiesInspectorProvider",
          [key](providers::Ref& ref) -> PropertiesInspector {
            // Only another session makes another controller: a reload keeping the session does not.
            const std::shared_ptr<workspace::EditorTimelineSession> session =
                ref.select(workspace::editorTimelineProvider(key),
                           [](const providers::AsyncValue<std::shared_ptr<workspace::EditorTimelineSession>>& value) {
                             return value.value.value_or(nullptr);
                           });
            if (!session) return nullptr;
            auto controller = std::make_shared<PropertiesInspectorController>(session);
            // The callback shares ownership, so the listeners are removed at disposal even if
            // someone else still holds the controller.
            ref.onDispose([controller] { controller->dispose(); });
            return controller;
          },
          true);
    });

}  // namespace velmor::features::properties
