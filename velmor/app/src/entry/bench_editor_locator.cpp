/*
 * Finds the open editor's widgets and sessions so that benches can drive the real screen. The two
 * locate functions search the mounted views, take the project and timeline ids from the preview
 * panel and read the matching sessions from that panel's provider container. They throw
 * BenchStateError when a needed piece is absent, so the editor has to be open and its providers
 * loaded before a bench asks. Preview calls go through an adapter that passes them on to the
 * preview controller, the runtime session and the timeline session.
 */
#include <velmor/app/bench_editor_locator.hpp>

#include <QtWidgets/QWidget>

#include <velmor/diagnostics/benches/bench_config.hpp>
#include <velmor/diagnostics/benches/bench_start.hpp>
#include <velmor/diagnostics/benches/timeline_gesture_bench.hpp>
#include <velmor/features/preview/editor_preview_panel.hpp>
#include <velmor/features/preview/editor_preview_provider.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline_ui/timeline_ruler.hpp>
#include <velmor_timeline_ui/timeline_viewport_view.hpp>

namespace velmor::app {

using namespace diagnostics::benches;

namespace {

// Shares ownership of the controller, the runtime session and the editor session, so they stay
// alive as long as a bench holds this object. The runtime session is the one the controller had at
// construction.
class ProductionPreview final : public FullAppBenchPreview {
 public:
  // session_ is read through the member controller_, because the parameter has been moved from by
  // then. Members are initialised in the order they are declared, so controller_ must stay above
  // session_, and the controller must not be null.
  ProductionPreview(std::string projectId, std::string timelineId,
                    std::shared_ptr<velmor::preview::PreviewController> controller,
                    std::shared_ptr<workspace::EditorTimelineSession> editor, timeline::SequenceId sequence)
      : projectId_(std::move(projectId)),
        timelineId_(std::move(timelineId)),
        controller_(std::move(controller)),
        session_(controller_->runtimeSession()),
        editor_(std::move(editor)),
        sequence_(std::move(sequence)) {}

  std::string projectId() const override { return projectId_; }
  std::string timelineId() const override { return timelineId_; }
  std::string sequenceId() const override { return sequence_.value(); }
  BenchDiagnosticsRead diagnostics() override { return sessionDiagnostics(session_); }

  async::Task<void> seek(std::int64_t frame, std::int64_t fps) override {
    // The time goes in as a frame number with its rate, for example 45 and 30, so nothing is
    // rounded here.
    co_await controller_->controlPreview(sequence_, editor::PreviewAction::seek, editor::CommandTime(frame, fps));
  }
  async::Task<void> beginSilentSkimming() override {
    co_await session_->beginSkimming(native_bridge::SkimmingMode::silent);
  }
  async::Task<void> waitForPendingPreview() override { co_await controller_->waitForPendingPreview(); }
  async::Task<BenchPlaybackPosition> refresh() override {
    const native_bridge::RuntimeSnapshot snapshot = co_await session_->refresh();
    // The position stays a numerator and a denominator, which leaves any division to the bench.
    co_return BenchPlaybackPosition{snapshot.position.numerator(), snapshot.position.denominator(),
                                    std::string(native_bridge::name(snapshot.state))};
  }
  bool failed() const override { return controller_->failure() != nullptr; }
  nlohmann::ordered_json canvas() const override {
    const execution::ProjectCanvas canvas = controller_->canvas();
    return {{"width", canvas.width}, {"height", canvas.height}};
  }
  nlohmann::ordered_json timelineSettings() const override {
    // Goes through JSON text to get from the session's own settings value to the ordered type the
    // interface returns.
    return nlohmann::ordered_json::parse(editor_->timelineSettings().dump());
  }

 private:
  std::string projectId_;
  std::string timelineId_;
  std::shared_ptr<velmor::preview::PreviewController> controller_;
  std::shared_ptr<native_bridge::NativeRuntimeSession> session_;
  std::shared_ptr<workspace::EditorTimelineSession> editor_;
  timeline::SequenceId sequence_;
};

// The predicate has already proved the type with dynamic_cast, so the static_cast is sound; a null
// result stays null.
template <class View>
View* lastMounted() {
  return static_cast<View*>(findMountedView([](QWidget& view) { return dynamic_cast<View*>(&view) != nullptr; }));
}

}  // namespace

// A value that is not there yet, an error without a value and a stored null pointer all come out
// as null, so callers need one test.
template <class T>
std::shared_ptr<T> valueOf(const providers::AsyncValue<std::shared_ptr<T>>& value) {
  return value.hasValue() ? *value.value : nullptr;
}

FullAppBenchTarget locateNormalEditor() {
  auto* panel = lastMounted<features::preview::EditorPreviewPanel>();
  auto* viewport = lastMounted<timeline_ui::TimelineViewport>();
  auto* ruler = lastMounted<timeline_ui::TimelineRuler>();
  // The ruler found here serves as a presence test; the target gets the viewport's own ruler
  // below.
  if (panel == nullptr || viewport == nullptr || ruler == nullptr) {
    throw BenchStateError("Full normal editor is not open");
  }
  const workspace::TimelineKey key{panel->projectId(), panel->timelineId()};
  auto controller = valueOf(panel->container().read(features::preview::editorPreviewProvider(key)));
  auto editor = valueOf(panel->container().read(workspace::editorTimelineProvider(key)));
  // ProductionPreview uses the runtime session without a check, so a preview that has none is
  // refused here. Without an active sequence there is no timeline view to point at.
  if (controller == nullptr || controller->runtimeSession() == nullptr || controller->failure() != nullptr ||
      editor == nullptr || !editor->activeSequenceId()) {
    throw BenchStateError("Normal preview unavailable");
  }
  // Copied out first because editor is moved into the preview below; the view is taken before that
  // move for the same reason.
  const timeline::SequenceId sequence = *editor->activeSequenceId();
  FullAppBenchTarget target;
  target.controller = &editor->view(sequence);
  target.ruler = &viewport->ruler();
  target.devicePixelRatio = panel->devicePixelRatioF();
  target.preview = std::make_shared<ProductionPreview>(panel->projectId(), panel->timelineId(), std::move(controller),
                                                       std::move(editor), sequence);
  return target;
}

// Asks less than locateNormalEditor: the preview may be loading or failed, as long as the timeline
// session has an active sequence.
GestureBenchTarget locateTimelineSurface() {
  QWidget* surface = timelineSurface();
  auto* panel = lastMounted<features::preview::EditorPreviewPanel>();
  if (surface == nullptr || panel == nullptr) throw BenchStateError("Normal timeline surface is not open");
  const workspace::TimelineKey key{panel->projectId(), panel->timelineId()};
  auto editor = valueOf(panel->container().read(workspace::editorTimelineProvider(key)));
  if (editor == nullptr || !editor->activeSequenceId()) throw BenchStateError("Normal timeline surface is not open");
  // Both are plain pointers, so the target keeps neither the widget nor the session alive.
  return {surface, &editor->view(*editor->activeSequenceId())};
}

}  // namespace velmor::app
