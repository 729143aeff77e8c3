#pragma once
// TimelineView: the clip area, one painted surface drawn by the timeline painter from the
// controller, fed by the runtime's thumbnail and waveform caches and the editor session's
// callbacks. It takes no input (its parent, the interaction region, gets it by propagation); its
// child, drawn over the surface, takes only its own. Standing alone it draws the playhead line
// itself; inside a viewport view the viewport's overlay does.

#include <QtWidgets/QWidget>

#include <velmor_timeline_ui/timeline_painter.hpp>

namespace velmor::timeline_ui {

struct TimelineViewServices {
  RuntimeTimelineThumbnails* thumbnails = nullptr;
  RuntimeTimelineWaveforms* waveforms = nullptr;
  TimelineClassify classify;
  TimelineRecordText mediaStatus;
  TimelineRecordText contentTitle;
  // The open timeline's session: a repaint source only.
  providers::ChangeNotifier* session = nullptr;
  TimelineHeaderPainter headerPainter;
};

class TimelineView final : public QWidget {
 public:
  // The child, when given, is laid over the surface and owned by the view.
  TimelineView(TimelineViewController& controller, TimelineViewServices services, QWidget* child = nullptr,
               QWidget* parent = nullptr);
  ~TimelineView() override;

  // The painter of the next paint.
  [[nodiscard]] detail::TimelinePainter painter() const;
  [[nodiscard]] bool paintsPlayhead() const;
  [[nodiscard]] const TimelineTextLayoutCache& textLayoutCache() const noexcept { return textLayoutCache_; }
  [[nodiscard]] std::int64_t paints() const noexcept { return paints_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void listen();
  void unlisten();

  TimelineViewController& controller_;
  TimelineViewServices services_;
  QWidget* child_;
  TimelineTextLayoutCache textLayoutCache_;
  std::vector<std::pair<providers::ChangeNotifier*, providers::ChangeNotifier::ListenerId>> listeners_;
  bool listeningToPlayhead_ = false;
  std::int64_t paints_ = 0;
};

}  // namespace velmor::timeline_ui
