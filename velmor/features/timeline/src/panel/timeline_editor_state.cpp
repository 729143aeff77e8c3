/*
 * Turns the controller's selection into answers for the tool bar, the clip commands and the
 * processing dialogs, and computes the geometry of the dashed drop zone. Selected identities are
 * resolved to element handles, the handles are looked up in the query of the controller's current
 * version, and payloads or media bindings then come from the session. Nothing is kept between
 * calls, so an answer holds only for the version it was read from and has to be asked for again
 * after a change.
 */
#include "panel/timeline_editor_state.hpp"

#include <algorithm>
#include <cmath>

#include "timeline_parts.hpp"
#include <velmor/l10n/app_messages.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/caption_editing.hpp>

namespace velmor::features::timeline {
namespace {

// The scale that goes with a tick count in a command time: 705'600'000 ticks are half a second.
constexpr std::int64_t kTicksPerSecond = 1'411'200'000;

// Callers use the reference within one call and fetch it again for the next, because the
// controller's current version can change in between.
const velmor::timeline::TimelineQuery& currentQuery(TimelineViewController& controller) {
  return controller.version().kernel()->sharedQuery();
}

// The element of an identity, when it still has an owner in the current version.
std::optional<ElementHandle> ownedElement(TimelineViewController& controller,
                                          const timeline_ui::TimelineIdentity& identity) {
  // A handle alone is not enough: an element without an owner in the current version counts as
  // gone, so callers can query the result without checking again.
  const std::optional<ElementHandle> element = controller.elementForIdentity(identity);
  if (!element || !currentQuery(controller).ownerOf(*element)) return std::nullopt;
  return element;
}

// Null also stands for an element that refers to no payload, so callers test the pointer before
// reading its type.
std::shared_ptr<const project::PayloadDocument> payloadOf(workspace::EditorTimelineSession& session,
                                                          const velmor::timeline::ElementRecord& record) {
  if (!record.payloadRef()) return nullptr;
  return session.payloadFor(record.payloadRef()->value());
}

}  // namespace

// All or nothing: two cues selected together with a video clip give an empty list, not two cues.
// An empty selection gives the same result. The cues keep the order of the selection.
std::vector<ElementHandle> selectedCaptionCues(workspace::EditorTimelineSession& session,
                                               TimelineViewController& controller) {
  std::vector<ElementHandle> cues;
  for (const timeline_ui::TimelineIdentity& identity : controller.selectedIdentities()) {
    const std::optional<ElementHandle> element = ownedElement(controller, identity);
    if (!element) return {};
    const auto payload = payloadOf(session, currentQuery(controller).element(*element));
    if (payload == nullptr || payload->type() != "caption") return {};
    cues.push_back(*element);
  }
  return cues;
}

// Both bounds are exclusive, so each half keeps some length. A cue at tick 100 lasting 50 can be
// split from 101 to 149, but not at 100 or 150.
bool canSplitCaption(TimelineViewController& controller, const std::vector<ElementHandle>& cues) {
  if (cues.size() != 1 || controller.interactionInProgress()) return false;
  const auto& query = currentQuery(controller);
  const std::int64_t start = query.absoluteStart(cues.front());
  const std::int64_t end = start + query.element(cues.front()).duration();
  const std::int64_t playhead = controller.playheadTick();
  return start < playhead && playhead < end;
}

// Expects a cue that `canSplitCaption` accepted for the current version; neither the owner nor the
// playhead's place is checked again here.
void splitCaptionAtPlayhead(QWidget* context, workspace::EditorTimelineSession& session,
                            const workspace::SequenceId& sequence, TimelineViewController& controller,
                            ElementHandle cue) {
  const auto& query = currentQuery(controller);
  const std::int64_t start = query.absoluteStart(cue);
  // The command counts from the cue's own start: with the cue at tick 1000 and the playhead at
  // 1400 it carries 400. It also carries the session's version, which a "staleVersion" rejection
  // refers to.
  const editor::SplitCaption command(query.element(cue).id().value(),
                                     editor::CommandTime(controller.playheadTick() - start, kTicksPerSecond),
                                     std::nullopt, session.version());
  try {
    editor::EditorCaptionEditing(session).splitCaption(sequence, command);
  } catch (const editor::CommandRejected& rejected) {
    auto* host = shared::ErrorNotificationHost::maybeOf(context);
    // Without a host there is nowhere to show the notice, and the rejection ends here.
    if (host == nullptr) return;
    const l10n::AppLocalizations& texts = detail::textsOf(context);
    shared::ErrorNotification notice;
    notice.text =
        rejected.code() == "staleVersion"
            ? texts.captionChanged()
            : texts.editCaptionError(l10n::LocalizedAppMessages::errorMessage(texts, std::current_exception()));
    notice.isFailure = true;
    host->show(std::move(notice));
  }
}

// The tool bar compares this record with its last one to decide on a rebuild, so whatever its
// buttons depend on must be a field here. A kernel that compares unequal forces a rebuild even
// when every flag is the same.
TimelineToolbarRecord toolbarRecord(workspace::EditorTimelineSession& session, TimelineViewController& controller) {
  TimelineToolbarRecord record;
  record.canUndo = controller.canUndo();
  record.canRedo = controller.canRedo();
  record.canCut = controller.canCutSelection();
  record.canDelete = controller.canDeleteSelection();
  record.editFailure = controller.lastEditFailure();
  const std::vector<ElementHandle> cues = selectedCaptionCues(session, controller);
  record.canSplitCaption = canSplitCaption(controller, cues);
  // Set for a single cue wherever the playhead is, so `caption` can be present while
  // `canSplitCaption` is false.
  if (cues.size() == 1) record.caption = cues.front();
  record.kernel = controller.version().kernel();
  return record;
}

// The size test has to come before `front()`, which needs a non-empty selection.
std::optional<ElementHandle> singleSelectedElement(TimelineViewController& controller) {
  if (controller.interactionInProgress() || controller.selectedIdentities().size() != 1) return std::nullopt;
  return ownedElement(controller, controller.selectedIdentities().front());
}

// Each early return leaves both targets empty. Past those checks the two are decided separately,
// so a clip bound to both a video and an audio track can get both.
ClipProcessingTargets clipProcessingTargets(workspace::EditorTimelineSession& session,
                                            const workspace::SequenceId& sequence, TimelineViewController& controller,
                                            const std::string& clipName) {
  ClipProcessingTargets targets;
  if (session.disposed() || session.closing()) return targets;
  const std::optional<ElementHandle> element = singleSelectedElement(controller);
  if (!element) return targets;
  const velmor::timeline::ElementRecord& record = currentQuery(controller).element(*element);
  if (!record.payloadRef()) return targets;
  const std::optional<execution::EditorMediaBinding> binding = session.mediaBinding(record.payloadRef()->value());
  // A clip whose media asset is listed as unavailable gets no target, even though its binding is
  // known.
  if (!binding || session.unavailableAssets().contains(binding->media.id())) return targets;
  const std::string name = record.name().value_or(clipName);
  if (binding->videoTrackIndex) {
    targets.backgroundRemoval = BackgroundRemovalClipTarget{sequence, record.id().value(), binding->media.id(), name};
  }
  // Other kinds of identity may resolve to the same element; they still allow background removal
  // but not transcription. `front()` is valid because `singleSelectedElement` found exactly one
  // identity.
  const timeline_ui::TimelineIdentity& identity = controller.selectedIdentities().front();
  const bool clipIdentity = std::holds_alternative<ElementHandle>(identity) ||
                            std::holds_alternative<velmor::timeline::layout::LayoutBodyId>(identity);
  if (binding->audioTrackIndex && clipIdentity) {
    targets.transcription =
        TranscriptionClipTarget{sequence, record.id().value(), binding->media.id(), name, *binding->audioTrackIndex};
  }
  return targets;
}

// The payload type is tested first, so a muted element that is not a video is never offered this.
// The element must exist in the current version.
bool offersRestoreAudio(workspace::EditorTimelineSession& session, TimelineViewController& controller,
                        ElementHandle element) {
  const velmor::timeline::ElementRecord& record = currentQuery(controller).element(element);
  const auto payload = payloadOf(session, record);
  if (payload == nullptr || payload->type() != "video") return false;
  return editor::ClipAudioGain::isDetached(record) || editor::ClipAudioGain::fromRecord(record).muted;
}

// The height is clamped first because the lowest allowed top depends on it, and the inner `max`
// calls keep each upper bound at 0 or more, as `std::clamp` requires. With 300 available, top 48
// and height 80, an offset of 0 gives y 48 and an offset of 100 gives y 0. With only 60 available
// the height becomes 60 and y 0.
QRectF emptyDropZoneRect(double availableWidth, double availableHeight, double top, double height,
                         double verticalOffset) {
  const double h = std::clamp(height, 0.0, std::max(availableHeight, 0.0));
  const double y = std::clamp(top - verticalOffset, 0.0, std::max(availableHeight - h, 0.0));
  return {16, y, std::max(availableWidth - 32, 0.0), h};
}

std::optional<QRectF> dropZoneOutlineRect(QSizeF size) {
  if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
  return QRectF(1, 1, size.width() - 2, size.height() - 2);
}

// Flattens each contour to a polygon and cuts it by distance along its edges. A contour 20 long
// with the default dash and period gives 0–5, 8–13 and 16–20. `period` must be above 0, or the
// loop would not advance.
QPainterPath dashedContours(const QPainterPath& outline, double dash, double period) {
  QPainterPath dashes;
  for (const QPolygonF& contour : outline.toSubpathPolygons()) {
    if (contour.size() < 2) continue;
    // Distance from the first point to each point along the contour. It never decreases, which the
    // binary search below relies on.
    std::vector<double> along(static_cast<std::size_t>(contour.size()), 0);
    for (qsizetype i = 1; i < contour.size(); ++i) {
      const QPointF d = contour[i] - contour[i - 1];
      along[static_cast<std::size_t>(i)] = along[static_cast<std::size_t>(i - 1)] + std::hypot(d.x(), d.y());
    }
    const double length = along.back();
    const auto pointAt = [&](double distance) {
      // Finds the first point strictly beyond the distance. Since the first entry is 0, that index
      // is at least 1 and has a predecessor. With distances 0, 10, 14 a request for 12 lands
      // halfway along the second edge.
      const auto next = std::upper_bound(along.begin(), along.end(), distance);
      if (next == along.end()) return contour.back();
      const auto i = static_cast<qsizetype>(next - along.begin());
      const double edge = along[static_cast<std::size_t>(i)] - along[static_cast<std::size_t>(i - 1)];
      const double t = edge > 0 ? (distance - along[static_cast<std::size_t>(i - 1)]) / edge : 0;
      return contour[i - 1] + (contour[i] - contour[i - 1]) * t;
    };
    for (double start = 0; start < length; start += period) {
      const double end = std::min(start + dash, length);
      dashes.moveTo(pointAt(start));
      // Points inside the dash are added so that it bends around corners instead of cutting across
      // them.
      for (qsizetype i = 1; i + 1 < contour.size(); ++i) {
        const double at = along[static_cast<std::size_t>(i)];
        if (at > start && at < end) dashes.lineTo(contour[i]);
      }
      dashes.lineTo(pointAt(end));
    }
  }
  return dashes;
}

}  // namespace velmor::features::timeline
