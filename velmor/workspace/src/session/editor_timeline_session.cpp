/*
 * Extends the editor session with one cached view controller per sequence, custom speed lanes,
 * gain previews, media previews and leased disposal. Each view calls back into the session through
 * its host functions, and the session pushes new layouts to the view through didPublishLayout and
 * synchronizeSpeedGeometry. Lane heights are derived from the recorded speed geometry of a
 * sequence, so that record must be updated before a layout is refreshed. Stamps remember which
 * geometry a layout version was made with, which matters when undo or redo brings an older version
 * back.
 */
#include <velmor/workspace/editor_timeline_session.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "project/workspace_internal.hpp"
#include <velmor/integrations/runtime/timeline_thumbnails.hpp>
#include <velmor/integrations/runtime/timeline_waveforms.hpp>
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/clip_speed.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::workspace {
namespace {

using errors::AppErrorCode;
using errors::AppException;
using errors::AppFailure;
using timeline::layout::LayoutApplyResult;
using timeline::layout::LayoutVersion;
using timeline::layout::TimelineCamera;
using timeline::layout::TimelineViewportGeometry;

// Prefers the default sequence, then the first one, and gives nothing for a document without
// sequences, in which case the session starts with no active sequence.
std::optional<SequenceId> firstSequenceOf(const project::TimelineDocument& document) {
  if (document.defaultSequenceId()) return document.defaultSequenceId();
  if (document.sequences().empty()) return std::nullopt;
  return document.sequences().front().id();
}

}  // namespace

bool EditorTimelineSession::SpeedGeometry::sameAs(const SpeedGeometry& other) const {
  // Compares the contents of the owner sets, not the pointers, because each resolve allocates a
  // new set.
  return primary == other.primary && *owners == *other.owners;
}

EditorTimelineSession::EditorTimelineSession(async::Executor& executor, std::map<std::string, std::string> assetUris,
                                             editor::DiagnosticReporter diagnosticReporter,
                                             project::TimelineDocument document,
                                             project::TimelineSaveSession& saveSession,
                                             editor::EditorSessionServices services)
    : EditorSession(executor, std::move(assetUris), std::move(diagnosticReporter), std::move(document), saveSession,
                    services),
      activeSequenceId_(firstSequenceOf(this->document())) {}

EditorTimelineSession::~EditorTimelineSession() {
  // Both objects hold callbacks that capture this session, so they are shut down before its
  // members go. After disposeNow this is a second dispose call on them.
  if (waveforms_) waveforms_->dispose();
  if (thumbnails_) thumbnails_->dispose();
}

void EditorTimelineSession::selectSequence(const SequenceId& sequence) {
  if (activeSequenceId_ == sequence) return;
  // Checked before anything is assigned, so an unknown sequence leaves the selection as it was and
  // notifies nobody.
  if (!hasSequence(sequence)) throw timeline::ArgumentFailure("Unknown sequence");
  activeSequenceId_ = sequence;
  notifyListeners();
}

// ---- Views ------------------------------------------------------------------------------------------

TimelineViewController& EditorTimelineSession::view(const SequenceId& sequence) {
  if (const auto found = views_.find(sequence); found != views_.end()) return *found->second;
  SpeedGeometry geometry = resolveSpeedGeometry(sequence);
  // Must come before viewOptions, whose geometryFor call reads the recorded geometry to work out
  // owners and heights.
  sequences_[sequence].recorded = geometry;
  std::unique_ptr<TimelineViewController> controller = TimelineViewController::editable(viewOptions(sequence));
  stamp(sequence, controller->version(), std::move(geometry));
  // If this fires before the controller is in views_, the synchronization finds no view and
  // returns.
  controller->viewportChanges().addListener([this, sequence] { synchronizeSpeedGeometry(sequence, false); });
  return *views_.emplace(sequence, std::move(controller)).first->second;
}

// Builds the starting camera, layout and geometry together with the host functions. The functions
// capture this session and a copy of the sequence id, so a view keeps editing its own sequence
// whichever one is active, and must not call them once the session is destroyed.
TimelineViewController::EditableOptions EditorTimelineSession::viewOptions(const SequenceId& sequence) {
  TimelineViewController::EditableOptions options{TimelineCamera(0, TimelineCamera::kDefaultPixelsPerTick),
                                                  &layout(sequence),
                                                  geometryFor(sequence),
                                                  [] { return timeline::ConnectionId(project::randomUuidV4()); },
                                                  [] { return ElementId(project::randomUuidV4()); },
                                                  {}};
  timeline_ui::TimelineViewHost& host = options.host;
  host.commit = [this, sequence](const std::function<LayoutApplyResult()>& action) { return commit(action, sequence); };
  host.runEdit = [this, sequence](const std::string& name, const nlohmann::json& context,
                                  const std::function<void()>& body) {
    editor::runEdit(*this, name, sequence, body, context);
  };
  host.reportEditFailure = [this](const std::exception_ptr& error, const std::string& trace) {
    editor::reportEditFailure(*this, error, trace);
  };
  host.canUndo = [this, sequence]() -> std::optional<bool> { return canUndo(sequence); };
  host.canRedo = [this, sequence]() -> std::optional<bool> { return canRedo(sequence); };
  // Goes through the session's own undo and redo, so the speed geometry is synchronized after the
  // step.
  host.undo = [this, sequence] { undo(sequence); };
  host.redo = [this, sequence] { redo(sequence); };
  host.resolveCaptionComponent = [this, sequence](const timeline::layout::LayoutBodyId& body,
                                                  const timeline::TimelineQuery&) {
    return editor::EditorCaptionEditing(*this).resolveCaptionComponent(sequence, body);
  };
  host.setCaptionComponentInterval = [this, sequence](const timeline::layout::LayoutBodyId& body, std::int64_t start,
                                                      std::int64_t duration) {
    editor::EditorCaptionEditing(*this).setCaptionComponentInterval(sequence, body, start, duration);
  };
  host.onSplit = [this, sequence](const std::map<ElementHandle, ElementId>& pieces) {
    splitPiecesInherit(sequence, pieces);
  };
  host.post = [this](std::function<void()> job) { executor().post(std::move(job)); };
  return options;
}

void EditorTimelineSession::splitPiecesInherit(const SequenceId& sequence,
                                               const std::map<ElementHandle, ElementId>& pieces) {
  const timeline::TimelineQuery& query = saveSession().timeline(sequence).current()->sharedQuery();
  // Maps the clip that was split to the id of its new piece. If clip A shows custom speed and is
  // split into A and B, B is switched on as well; otherwise B is left alone.
  for (const auto& [source, piece] : pieces) {
    if (isCustomSpeedEnabled(sequence, query.element(source).id())) setCustomSpeedEnabled(sequence, piece, true);
  }
}

// ---- Lane heights and speed geometry ------------------------------------------------------------

std::int64_t EditorTimelineSession::primaryHeightFor(const SequenceId& sequence) const {
  const auto found = sequences_.find(sequence);
  // Without recorded geometry, as before the first view of a sequence, the plain height is used.
  const bool primary = found != sequences_.end() && found->second.recorded && found->second.recorded->primary;
  // The growth is held between 0 and 16, so the primary lane never gets lower than its plain
  // height nor more than 16 higher.
  return primary ? kPrimaryLaneHeight + std::clamp<std::int64_t>(kPrimarySpeedGrowth, 0, 16) : kPrimaryLaneHeight;
}

std::int64_t EditorTimelineSession::clipHeightFor(const SequenceId& sequence,
                                                  const timeline::ElementRecord& record) const {
  // Goes by the switch alone, while the owners in the speed geometry must also exist in the
  // timeline and have speed segments.
  return isCustomSpeedEnabled(sequence, record.id()) ? kCustomSpeedLaneHeight : kConnectedLaneHeight;
}

TimelineViewportGeometry EditorTimelineSession::geometryFor(const SequenceId& sequence) const {
  std::vector<ElementHandle> owners;
  const auto found = sequences_.find(sequence);
  if (found != sequences_.end() && found->second.recorded) {
    // Owners come from the record and are not resolved again here, so the result is only as fresh
    // as the last update of recorded.
    owners.assign(found->second.recorded->owners->begin(), found->second.recorded->owners->end());
  }
  const std::int64_t primary = primaryHeightFor(sequence);
  return TimelineViewportGeometry(owners, primary, primary - kTransitionInset);
}

bool EditorTimelineSession::isCustomSpeedEnabled(const SequenceId& sequence, const ElementId& clip) const {
  const auto found = sequences_.find(sequence);
  return found != sequences_.end() && found->second.customSpeed.contains(clip);
}

void EditorTimelineSession::setCustomSpeedEnabled(const SequenceId& sequence, const ElementId& clip, bool enabled) {
  std::set<ElementId>& set = sequences_[sequence].customSpeed;
  // Both branches tell whether the set really changed: insert reports a new entry, erase a removed
  // one. Repeating the current setting causes no layout work and no notification.
  const bool changed = enabled ? set.insert(clip).second : set.erase(clip) > 0;
  if (!changed) return;
  synchronizeSpeedGeometry(sequence, false);
  notifyListeners();
}

EditorTimelineSession::SpeedGeometry EditorTimelineSession::resolveSpeedGeometry(const SequenceId& sequence) {
  auto owners = std::make_shared<std::set<ElementHandle>>();
  bool primary = false;
  const auto found = sequences_.find(sequence);
  if (found != sequences_.end() && !found->second.customSpeed.empty()) {
    // The version is held in a local because query is a reference obtained from it.
    const timeline::TimelineVersionRef version = saveSession().timeline(sequence).current();
    const timeline::TimelineQuery& query = version->sharedQuery();
    const editor::EditorClipSpeed speed(*this);
    for (const ElementId& id : found->second.customSpeed) {
      const std::optional<ElementHandle> handle = query.elementById(id);
      // Ids whose clip is gone or has no speed segments are passed over but stay in customSpeed,
      // so a clip that undo brings back under the same id regains its speed lane.
      if (!handle || !speed.clipSpeedSegments(query.element(*handle))) continue;
      owners->insert(*handle);
      // A clip that no connection targets counts as lying on the primary lane; one such clip is
      // enough to raise that lane.
      if (!query.connectionForTarget(*handle)) primary = true;
    }
  }
  return SpeedGeometry{std::move(owners), primary};
}

void EditorTimelineSession::stamp(const SequenceId& sequence, const LayoutVersion& version, SpeedGeometry geometry) {
  SequenceState& state = sequences_[sequence];
  // The kernel is kept weakly, as the expired and lock calls rely on, so a stamp does not keep an
  // old layout version alive.
  state.stamps[version.identity()] = Stamp{version.kernel(), std::move(geometry)};
  // Stamps of versions gone are swept once their number has doubled since the last sweep.
  if (state.stamps.size() <= 2 * state.stampsAtLastSweep + 16) return;
  std::erase_if(state.stamps, [](const auto& entry) { return entry.second.kernel.expired(); });
  state.stampsAtLastSweep = state.stamps.size();
}

const EditorTimelineSession::Stamp* EditorTimelineSession::stampOf(const SequenceId& sequence,
                                                                   const LayoutVersion& version) {
  SequenceState& state = sequences_[sequence];
  const auto found = state.stamps.find(version.identity());
  // A matching identity is not enough. The stamp must also point to the same live kernel, so one
  // left by a vanished version is not taken for that of a newer version with an equal identity.
  if (found == state.stamps.end() || found->second.kernel.lock() != version.kernel()) return nullptr;
  return &found->second;
}

// Brings the view's layout in line with the current speed geometry, refreshing it only on a
// difference. With forced set, the layout's own stamp is checked too, not just the record.
void EditorTimelineSession::synchronizeSpeedGeometry(const SequenceId& sequence, bool forced) {
  // Applying a layout can fire the viewport listener, which calls back into this method;
  // syncRunning_ stops that recursion. historyStep_ holds synchronization off during undo and
  // redo, which run a forced one at the end.
  if (disposed() || syncRunning_ || historyStep_) return;
  const auto found = views_.find(sequence);
  if (found == views_.end()) return;
  TimelineViewController& view = *found->second;
  SequenceState& state = sequences_[sequence];
  SpeedGeometry next = resolveSpeedGeometry(sequence);
  const LayoutVersion current = view.version();
  // With nothing recorded, a geometry without owners and without a raised primary lane counts as
  // unchanged.
  const bool recordedSame = state.recorded ? next.sameAs(*state.recorded) : next.owners->empty() && !next.primary;
  bool upToDate = recordedSame;
  if (upToDate && forced) {
    // If undo brings back a layout stamped with no owners while recorded and next both hold one
    // clip, the record shows no difference but the stamp does, and the layout is refreshed. A
    // missing stamp is treated the same way.
    const Stamp* stamped = stampOf(sequence, current);
    upToDate = stamped != nullptr && stamped->geometry.sameAs(next);
  }
  if (upToDate) {
    stamp(sequence, current, std::move(next));
    return;
  }
  syncRunning_ = true;
  // Set before the refresh because the height functions read recorded; with the old value the new
  // layout would get the old lane heights. The previous value is kept for the rollback.
  std::optional<SpeedGeometry> before = std::exchange(state.recorded, next);
  try {
    const LayoutApplyResult result = refreshLayoutGeometry(sequence);
    // Stamped before the view gets the layout, so the version is already known to anything that
    // applyLayout sets off.
    stamp(sequence, result.layout(), next);
    view.applyLayout(result, geometryFor(sequence));
  } catch (...) {
    syncRunning_ = false;
    // Puts the old record back, so the next call sees the difference again and retries instead of
    // taking the failed geometry as applied.
    sequences_[sequence].recorded = std::move(before);
    throw;
  }
  syncRunning_ = false;
}

// ---- History and the session's hooks ---------------------------------------------------------------

void EditorTimelineSession::undo(const SequenceId& sequence) { historyStep(sequence, true); }
void EditorTimelineSession::redo(const SequenceId& sequence) { historyStep(sequence, false); }

void EditorTimelineSession::historyStep(const SequenceId& sequence, bool undo) {
  // Must be cleared on both ways out, or the speed geometry would never be synchronized again.
  historyStep_ = true;
  try {
    undo ? EditorSession::undo(sequence) : EditorSession::redo(sequence);
  } catch (...) {
    historyStep_ = false;
    throw;
  }
  historyStep_ = false;
  // Runs after the flag is cleared, since the guard would otherwise skip it. It is forced because
  // the step may have restored a layout made with another geometry.
  synchronizeSpeedGeometry(sequence, true);
}

void EditorTimelineSession::didPublishLayout(const SequenceId& sequence, const LayoutApplyResult& result) {
  // A sequence without a view needs nothing here; view() takes the session's layout when it
  // creates the controller.
  if (const auto found = views_.find(sequence); found != views_.end()) found->second->applyLayout(result);
}

void EditorTimelineSession::didInsertClip(const SequenceId& sequence, const ElementId& clip) {
  const auto found = views_.find(sequence);
  if (found == views_.end()) return;
  const std::optional<ElementHandle> handle =
      saveSession().timeline(sequence).current()->sharedQuery().elementById(clip);
  // Selects the new clip in an existing view. If its id cannot be found in the current timeline,
  // the selection stays as it is.
  if (handle) found->second->setSelection({timeline_ui::TimelineIdentity(*handle)});
}

void EditorTimelineSession::didChangeProjectProperties() {
  for (const auto& [sequence, view] : views_) {
    if (!view->interactionInProgress()) continue;
    // A keyframe drag leaves the playhead where the keyframe was dragged to.
    std::optional<std::int64_t> playhead;
    if (const auto mark = view->activeKeyframeMark()) {
      // The mark's tick is relative to its element: an element starting at 1000 with a mark at 250
      // puts the playhead at 1250. This is worked out before cancelDrag ends the drag the mark
      // belongs to.
      playhead = saveSession().timeline(sequence).current()->sharedQuery().absoluteStart(mark->element) + mark->tick;
    }
    view->cancelDrag();
    if (playhead) view->seekTo(*playhead);
  }
  // Views without a running interaction are notified as well, since the changed properties concern
  // the whole project.
  for (const auto& entry : views_) entry.second->notifyListeners();
}

// ---- Audio gain preview, thumbnails and waveforms --------------------------------------------------

void EditorTimelineSession::previewAudioGain(const SequenceId& sequence, const ElementId& clip,
                                             const editor::ClipAudioGain& gain) {
  const LayoutVersion& version = view(sequence).version();
  // There is one preview for the whole session, so previewing another clip replaces it. It is tied
  // to the layout version on show, which waveformGain checks.
  gainPreview_ = AudioGainPreview{clip, gain, sequence, version.kernel()};
  gainPreviewChanges_.notifyListeners();
}

void EditorTimelineSession::clearAudioGainPreview(const ElementId& clip) {
  // Clearing for a clip other than the previewed one is ignored, so a late call cannot remove a
  // newer preview.
  if (disposed() || !gainPreview_ || gainPreview_->clip != clip) return;
  gainPreview_.reset();
  gainPreviewChanges_.notifyListeners();
}

// The preview counts only for its own clip, in the active sequence, and while the view still shows
// the version it was made on. Once an edit publishes a new version, the gain stored in the record
// applies again, even if the preview was not cleared.
double EditorTimelineSession::waveformGain(const timeline::ElementRecord& record) {
  if (gainPreview_ && gainPreview_->clip == record.id() && activeSequenceId_ == gainPreview_->sequence) {
    const auto found = views_.find(*activeSequenceId_);
    const timeline::TimelineVersionRef taken = gainPreview_->version.lock();
    if (found != views_.end() && taken && taken == found->second->version().kernel()) {
      return gainPreview_->gain.amplitudeScale();
    }
  }
  return editor::ClipAudioGain::fromRecord(record).amplitudeScale();
}

std::shared_ptr<const native_bridge::MediaReference> EditorTimelineSession::mediaFor(
    const timeline::PayloadRef& payload, bool audio) const {
  const std::optional<execution::EditorMediaBinding> binding = mediaBinding(payload.value());
  // Null stands for no picture or sound to show: the payload has no binding, its asset is
  // unavailable, or the media lacks the wanted kind of track.
  if (!binding || unavailableAssets().contains(binding->media.id())) return nullptr;
  if (audio ? !binding->audioTrackIndex : !binding->videoTrackIndex) return nullptr;
  return std::make_shared<const native_bridge::MediaReference>(binding->media);
}

integrations::runtime::RuntimeTimelineThumbnails& EditorTimelineSession::thumbnails() {
  if (thumbnails_) return *thumbnails_;
  // Created on first use, and a failed attempt stores nothing, so a later call can succeed once a
  // runtime is present.
  if (runtime() == nullptr) throw std::logic_error("The timeline session has no runtime for thumbnails");
  thumbnails_ = std::make_unique<integrations::runtime::RuntimeTimelineThumbnails>(
      executor(), *runtime(), [this](const timeline::PayloadRef& payload) { return mediaFor(payload, false); },
      [this](const timeline::PayloadRef& payload) -> std::optional<native_bridge::TrackSelection> {
        const auto binding = mediaBinding(payload.value());
        return binding ? binding->videoSelection() : std::nullopt;
      });
  return *thumbnails_;
}

integrations::runtime::RuntimeTimelineWaveforms& EditorTimelineSession::waveforms() {
  if (waveforms_) return *waveforms_;
  if (runtime() == nullptr) throw std::logic_error("The timeline session has no runtime for waveforms");
  // Gets the gain change notifier together with waveformGain, so that a preview can alter the
  // drawn waveform without an edit to the timeline.
  waveforms_ = std::make_unique<integrations::runtime::RuntimeTimelineWaveforms>(
      executor(), *runtime(), gainPreviewChanges_,
      [this](const timeline::ElementRecord& record) { return waveformGain(record); },
      [this](const timeline::PayloadRef& payload) { return mediaFor(payload, true); },
      [this](const timeline::PayloadRef& payload) -> std::optional<native_bridge::TrackSelection> {
        const auto binding = mediaBinding(payload.value());
        return binding ? binding->audioSelection() : std::nullopt;
      });
  return *waveforms_;
}

// ---- Save state, leases and disposal -----------------------------------------------------------------

std::optional<AppFailure> EditorTimelineSession::error() const {
  if (!saveError()) return std::nullopt;
  return AppFailure(AppErrorCode::saveTimelineFailed, failureText(saveError()));
}

// Takes a lease that delays disposal until it is given back. The returned function captures this
// session, so it must be called while the session still exists.
std::function<void()> EditorTimelineSession::retainViews() {
  if (disposed() || disposeRequested_) throw AppException(AppFailure(AppErrorCode::timelineSessionClosed));
  ++viewLeases_;
  // The flag is shared between copies of the returned function, so the lease is given back once
  // however many copies are called.
  return [this, released = std::make_shared<bool>(false)] {
    if (std::exchange(*released, true)) return;
    --viewLeases_;
    // The last lease to go carries out a disposal that was requested in the meantime.
    if (disposeRequested_ && viewLeases_ == 0) disposeNow();
  };
}

void EditorTimelineSession::dispose() {
  if (disposed()) return;
  // Set even when leases delay the disposal: from here on retainViews refuses new ones, so their
  // number can only fall.
  disposeRequested_ = true;
  if (viewLeases_ > 0) return;
  disposeNow();
}

void EditorTimelineSession::disposeNow() {
  std::exception_ptr failure;
  try {
    EditorSession::dispose();
  } catch (...) {
    // Held back so that the previews and views are still disposed when the base session fails,
    // then thrown again at the end.
    failure = std::current_exception();
  }
  if (thumbnails_) thumbnails_->dispose();
  if (waveforms_) waveforms_->dispose();
  gainPreview_.reset();
  // The controllers are disposed but stay in views_, so references handed out by view() do not
  // dangle yet.
  for (const auto& entry : views_) entry.second->dispose();
  if (failure) std::rethrow_exception(failure);
}

// Counts running subtitle and background removal work, then looks for a transcription, translation
// or vocal separation task that is not terminal. A null transcriptions or separations object means
// there are no such tasks.
bool EditorTimelineSession::hasUnfinishedTasks() {
  if (subtitleWorkflows().runningCount() > 0 || backgroundRemovals().runningCount() > 0) return true;
  const auto unfinished = [](const auto& tasks) {
    return std::ranges::any_of(tasks, [](const auto& task) { return !task->terminal(); });
  };
  if (const editor::EditorTranscriptions* t = transcriptions();
      t != nullptr && (unfinished(t->transcriptionTaskList()) || unfinished(t->translationTaskList()))) {
    return true;
  }
  const editor::EditorVocalSeparations* separations = vocalSeparations();
  return separations != nullptr && unfinished(separations->tasks());
}

}  // namespace velmor::workspace
