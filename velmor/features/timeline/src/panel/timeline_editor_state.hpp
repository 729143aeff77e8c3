#pragma once
// What the timeline editor reads of its controller and session: the tool bar's state record, the
// selected caption cues and the caption split, the single selected element, the clip targets of
// the processing dialogs, and the geometry of the empty drop zone and its dashed outline. Pure
// reads apart from the caption split. UI thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QRectF>
#include <QtGui/QPainterPath>

#include <velmor/features/timeline/timeline_panel_slots.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

class QWidget;

namespace velmor::features::timeline {

using timeline_ui::ElementHandle;
using timeline_ui::TimelineViewController;

// The caption cues the whole selection resolves to: every selected identity an element with an
// owner in the current version, a payload, and a payload of type "caption"; else empty.
[[nodiscard]] std::vector<ElementHandle> selectedCaptionCues(workspace::EditorTimelineSession& session,
                                                             TimelineViewController& controller);

// One cue selected, no gesture running, and the playhead strictly inside the cue.
[[nodiscard]] bool canSplitCaption(TimelineViewController& controller, const std::vector<ElementHandle>& cues);

// Splits the cue at the playhead. A CommandRejected is shown on the nearest notice host ("Captions
// have changed. Please try again." for "staleVersion") and not rethrown; other failures pass.
void splitCaptionAtPlayhead(QWidget* context, workspace::EditorTimelineSession& session,
                            const workspace::SequenceId& sequence, TimelineViewController& controller,
                            ElementHandle cue);

struct TimelineToolbarRecord {
  bool canUndo = false;
  bool canRedo = false;
  bool canCut = false;
  bool canDelete = false;
  std::optional<std::string> editFailure;
  bool canSplitCaption = false;
  std::optional<ElementHandle> caption;
  velmor::timeline::layout::LayoutKernelVersion kernel;
  friend bool operator==(const TimelineToolbarRecord&, const TimelineToolbarRecord&) = default;
};
[[nodiscard]] TimelineToolbarRecord toolbarRecord(workspace::EditorTimelineSession& session,
                                                  TimelineViewController& controller);

// The element the one selected identity resolves to, with an owner in the current version, while
// no gesture runs; else none.
[[nodiscard]] std::optional<ElementHandle> singleSelectedElement(TimelineViewController& controller);

struct ClipProcessingTargets {
  std::optional<TranscriptionClipTarget> transcription;
  std::optional<BackgroundRemovalClipTarget> backgroundRemoval;
};
// `clipName` names an element without a name.
[[nodiscard]] ClipProcessingTargets clipProcessingTargets(workspace::EditorTimelineSession& session,
                                                          const workspace::SequenceId& sequence,
                                                          TimelineViewController& controller,
                                                          const std::string& clipName);

// Whether the single element is a video clip whose sound is detached or muted.
[[nodiscard]] bool offersRestoreAudio(workspace::EditorTimelineSession& session, TimelineViewController& controller,
                                      ElementHandle element);

// The drop zone inside an available height: insets of 16 across, the height clamped to [0, H],
// the top 48 − vertical offset clamped to [0, H − h].
[[nodiscard]] QRectF emptyDropZoneRect(double availableWidth, double availableHeight, double top, double height,
                                       double verticalOffset);

// The dashed outline of a zone of `size`: the rectangle inset by 1, radius 8; none when either
// side is 0 or less.
[[nodiscard]] std::optional<QRectF> dropZoneOutlineRect(QSizeF size);
// Dashes `dash` long starting every `period` along each contour of `outline`, the last cut at the
// contour's end.
[[nodiscard]] QPainterPath dashedContours(const QPainterPath& outline, double dash = 5, double period = 8);

}  // namespace velmor::features::timeline
