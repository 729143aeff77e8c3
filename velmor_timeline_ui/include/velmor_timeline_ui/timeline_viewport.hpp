#pragma once
// The projection cache behind every painter and hit test of one timeline view.
//
// A rebuild projects a resident window one viewport larger than the view on every side into the
// engine's row buffer; while the camera stays inside it and the layout version, storyline and
// geometry stay the same, a frame is served from those rows without a layout query. A committed
// update that changes nothing inside the window moves the rows to the new version. A rebuild
// forgets the window before writing, so a rebuild that fails part way is never served.
//
// A frame shares the engine's buffer: it is valid until the engine's next projection. UI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <velmor_timeline/layout/layout_camera.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_projection.hpp>
#include <velmor_timeline/layout/layout_version.hpp>

namespace velmor::timeline_ui {

namespace layout = timeline::layout;
using layout::TimelineCamera;
using layout::TimelineViewportGeometry;
using layout::TimelineViewportItemKind;
using layout::TimelineViewportRect;
using TimelineIdentity = layout::ViewportItemIdentity;

// Only ever incremented.
struct TimelineViewportMetrics {
  std::int64_t reusedFrames = 0;
  std::int64_t projections = 0;
  std::int64_t projectedItems = 0;
  std::int64_t adoptedUpdates = 0;
  std::int64_t invalidatedUpdates = 0;
};

// A rectangle in viewport pixels.
struct TimelineRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  [[nodiscard]] double width() const noexcept { return right - left; }
  [[nodiscard]] double height() const noexcept { return bottom - top; }
  friend bool operator==(const TimelineRect&, const TimelineRect&) = default;
};

class TimelineViewportFrame {
 public:
  TimelineViewportFrame(std::shared_ptr<const layout::ViewportProjectionBuffer> buffer, layout::LayoutVersion version,
                        TimelineViewportRect viewport, TimelineCamera camera, double residentScreenX)
      : buffer_(std::move(buffer)),
        version_(std::move(version)),
        viewport_(viewport),
        camera_(camera),
        residentScreenX_(residentScreenX) {}

  [[nodiscard]] std::int64_t length() const noexcept { return buffer_->length(); }
  [[nodiscard]] const layout::LayoutVersion& version() const noexcept { return version_; }
  [[nodiscard]] const TimelineViewportRect& viewport() const noexcept { return viewport_; }
  [[nodiscard]] const TimelineCamera& camera() const noexcept { return camera_; }
  [[nodiscard]] double residentScreenX() const noexcept { return residentScreenX_; }

  // Each: IndexFailure on "index" outside [0, length).
  [[nodiscard]] const TimelineIdentity& identityAt(std::int64_t index) const { return buffer_->identityAt(index); }
  [[nodiscard]] TimelineViewportItemKind kindAt(std::int64_t index) const { return buffer_->kindAt(index); }
  [[nodiscard]] std::int32_t signedLaneAt(std::int64_t index) const { return buffer_->signedLaneAt(index); }
  [[nodiscard]] std::int32_t segmentAt(std::int64_t index) const { return buffer_->segmentAt(index); }
  [[nodiscard]] double screenLeftAt(std::int64_t index) const;
  [[nodiscard]] double screenWidthAt(std::int64_t index) const;
  [[nodiscard]] double screenTopAt(std::int64_t index) const;
  [[nodiscard]] double screenHeightAt(std::int64_t index) const;
  // The four above as a rectangle, with one bounds check.
  [[nodiscard]] TimelineRect screenRectAt(std::int64_t index) const;

 private:
  [[nodiscard]] double rect(std::int64_t index, int column) const;

  std::shared_ptr<const layout::ViewportProjectionBuffer> buffer_;
  layout::LayoutVersion version_;
  TimelineViewportRect viewport_;
  TimelineCamera camera_;
  double residentScreenX_;
};

class TimelineViewportEngine {
 public:
  TimelineViewportEngine();

  [[nodiscard]] TimelineViewportFrame projectScene(
      const TimelineCamera& camera, const TimelineViewportGeometry& geometry, TimelineViewportMetrics& metrics,
      timeline::StorylineHandle storyline, const layout::LayoutVersion& version, const TimelineViewportRect& viewport);
  // Whether the resident window survived the update.
  bool adoptLayoutUpdate(const layout::LayoutApplyResult& result, TimelineViewportMetrics& metrics);
  // Forgets the resident key and window; the buffer's storage stays.
  void invalidate() noexcept { resident_.reset(); }
  [[nodiscard]] bool hasResidentWindow() const noexcept { return resident_.has_value(); }

 private:
  struct Resident {
    layout::LayoutVersion version;
    timeline::StorylineHandle storyline;
    TimelineViewportGeometry geometry;
    std::int64_t start;
    std::int64_t end;
    double top;
    double bottom;
  };
  [[nodiscard]] bool serves(const layout::LayoutVersion& version, timeline::StorylineHandle storyline,
                            const TimelineViewportGeometry& geometry, const layout::ViewportTickRange& ticks,
                            double top, double bottom) const;
  void rebuild(const TimelineCamera& camera, const TimelineViewportGeometry& geometry, TimelineViewportMetrics& metrics,
               timeline::StorylineHandle storyline, const layout::LayoutVersion& version,
               const TimelineViewportRect& viewport, double top, double bottom);
  void appendPrimary(const timeline::TimelineQuery& query, timeline::StorylineHandle storyline,
                     const TimelineViewportGeometry& geometry, std::int64_t start, std::int64_t end, double top,
                     double bottom);
  void appendTransitions(const timeline::TimelineQuery& query, timeline::StorylineHandle storyline,
                         const TimelineViewportGeometry& geometry, std::int64_t start, std::int64_t end, double top,
                         double bottom);
  void appendConnected(const layout::LayoutVersion& version, std::int64_t start, std::int64_t end, double top,
                       double bottom);
  [[nodiscard]] bool updateTouchesWindow(const layout::LayoutApplyResult& result) const;

  std::vector<const layout::LayoutBody*> scratch_;
  std::shared_ptr<layout::ViewportProjectionBuffer> buffer_;
  std::optional<Resident> resident_;
};

}  // namespace velmor::timeline_ui
