#pragma once
// A real timeline viewport over a view controller, mounted in a shown window as in the editor's
// panel, for the bench tests and the benchmarks that drive it through the window system.

#include <memory>

#include <QtWidgets/QWidget>

#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_timeline_ui/timeline_viewport_view.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::diagnostics::benches::testing {

struct MountedViewport {
  std::unique_ptr<QWidget> window;
  timeline_ui::TimelineInteractionRegion* region = nullptr;
  timeline_ui::TimelineViewport* viewportView = nullptr;
};

// The window paced by `clock`, shown, and its first frame ended.
inline MountedViewport mountViewport(timeline_ui::TimelineViewController& view, ui::FrameClock& clock,
                                     ui::ManualFrameSource& frames) {
  MountedViewport mounted;
  mounted.window = std::make_unique<QWidget>();
  ui::FrameClock::installOn(*mounted.window, clock);
  // The timeline body takes no input of its own, as in the panel: events reach the region.
  auto* body = new QWidget();
  body->setAttribute(Qt::WA_TransparentForMouseEvents);
  mounted.region = new timeline_ui::TimelineInteractionRegion(view, body, {});
  mounted.viewportView =
      new timeline_ui::TimelineViewport(view, mounted.region, timeline_ui::TimelineRulerStyle::elapsed,
                                        timeline_ui::TimelineRulerTimecodeLayout::inline_, 16, mounted.window.get());
  // Inside the offscreen platform's 800 by 600 screen, where the window system finds widgets.
  mounted.window->setGeometry(10, 20, 760, 400);
  mounted.viewportView->setGeometry(0, 0, 760, 400);
  mounted.window->show();
  frames.pumpFrame();
  return mounted;
}

}  // namespace velmor::diagnostics::benches::testing
