#pragma once
// The speed bands of clips with custom speed: the header painter that draws each clip's segment
// bars inside the timeline view's painter, and the overlay that places a drag handle at the right
// end of every bar of the clips in view. Dragging a handle previews the segment at its new
// duration on the timeline; releasing commits it as one "setSpeedSegment" edit.
//
// The overlay only takes the pointer over the handles: elsewhere presses go through to the
// timeline. Its clip editors are kept by clip across rebuilds, so a drag survives the previews it
// causes. UI thread only.

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

#include "speed/timeline_speed_layout.hpp"
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_timeline_ui/timeline_painter.hpp>

namespace velmor::features::timeline {

// The bands' colours and label font, read from a widget's theme.
struct SpeedBandStyle {
  QColor bar;
  QColor handle;
  QColor text;
  QFont font;
  [[nodiscard]] static SpeedBandStyle of(const QWidget* context);
};

class TimelineSpeedEditor final : public QWidget {
 public:
  class ClipEditor;

  // The bands' painter for one sequence, in `style` as it is at each paint (its owner refreshes it
  // when the theme changes). The session must outlive the painter.
  [[nodiscard]] static timeline_ui::TimelineHeaderPainter headerPainter(std::shared_ptr<const SpeedBandStyle> style,
                                                                        workspace::SequenceId sequence,
                                                                        workspace::EditorTimelineSession& session);

  // The session and the controller must outlive the overlay.
  TimelineSpeedEditor(workspace::EditorTimelineSession& session, workspace::SequenceId sequence,
                      timeline_ui::TimelineViewController& controller, QWidget* parent = nullptr);
  ~TimelineSpeedEditor() override;

  // The editor of a clip in view, or null.
  [[nodiscard]] ClipEditor* editorFor(const std::string& clipId) const;
  [[nodiscard]] std::size_t editorCount() const noexcept { return editors_.size(); }
  [[nodiscard]] std::int64_t rebuilds() const noexcept { return rebuilds_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Placement;
  void rebuild();
  void collect(std::vector<Placement>& placements);
  void addEditor(std::vector<Placement>& placements, timeline_ui::ElementHandle element,
                 const timeline_ui::TimelineClipLayout& clip, bool ghost, const velmor::timeline::TimelineQuery& query);
  void sessionChanged();

  workspace::EditorTimelineSession& session_;
  workspace::SequenceId sequence_;
  timeline_ui::TimelineViewController& controller_;
  std::map<std::string, ClipEditor*> editors_;
  std::pair<std::string, bool> sessionMark_;
  providers::ChangeNotifier::ListenerId viewportListener_ = 0;
  editor::EditorListener sessionListener_;
  std::int64_t rebuilds_ = 0;
  bool rebuilding_ = false;
};

// The handles of one clip's band, over the band's bounds; holds the drag of one of its segments.
class TimelineSpeedEditor::ClipEditor final : public QWidget {
 public:
  ClipEditor(workspace::EditorTimelineSession& session, workspace::SequenceId sequence, std::string clipId,
             timeline_ui::TimelineViewController& controller, QWidget* parent);
  // A pending preview is cancelled and the controller's layout preview cleared.
  ~ClipEditor() override;

  // `layout`'s rectangles in the overlay's pixels; a ghost's editor takes no input.
  void setSpeedLayout(TimelineSpeedLayout layout, bool ghost);
  [[nodiscard]] const TimelineSpeedLayout& speedLayout() const noexcept { return layout_; }
  [[nodiscard]] bool ghost() const noexcept { return ghost_; }
  [[nodiscard]] bool dragging() const noexcept { return segmentIndex_.has_value(); }
  [[nodiscard]] bool previewing() const noexcept { return preview_ != nullptr; }
  [[nodiscard]] std::int64_t durationTick() const noexcept { return durationTick_; }

  // The drag of segment `index`'s handle; `dx` is the pointer's horizontal movement.
  void start(std::int64_t index);
  void update(double dx);
  void end();
  void cancel();

 private:
  class Bar;
  class Handle;
  void updatePreview(std::int64_t candidate);
  void dropPreview() noexcept;
  void resetDrag() noexcept;
  void showFailure(const std::exception_ptr& error);
  [[nodiscard]] velmor::timeline::layout::LayoutKernelVersion currentKernel() const;

  workspace::EditorTimelineSession& session_;
  workspace::SequenceId sequence_;
  std::string clipId_;
  timeline_ui::TimelineViewController& controller_;
  TimelineSpeedLayout layout_;
  bool ghost_ = false;
  std::vector<Bar*> bars_;
  // The drag.
  std::optional<std::int64_t> segmentIndex_;
  std::optional<editor::ClipSpeedSegment> segment_;
  velmor::timeline::layout::LayoutKernelVersion startVersion_;
  std::int64_t durationTick_ = 0;
  double movement_ = 0;
  std::unique_ptr<velmor::timeline::layout::LayoutConnectionEditPreview> preview_;
  std::exception_ptr previewFailure_;
};

}  // namespace velmor::features::timeline
