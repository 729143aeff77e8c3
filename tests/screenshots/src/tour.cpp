/*
 * Collects the tour's shots and stands in for the native window plug-in. The first call of
 * shotRegistry runs each add function once, in the order listed, and later calls return the same
 * vector. The scripted window is shared too: a shot sets its maximized flag and gets the app end
 * of the messenger, over which the handler answers.
 */
#include "tour.hpp"

#include <QtCore/QCoreApplication>

#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::screenshots {

namespace {

struct ScriptedWindow {
  ui_engine::EngineMessenger* messenger = ui_engine::EngineMessenger::create([](std::function<void()> job) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
  });
  ui_engine::MethodChannel window{messenger->platformEnd(), "velmor_native/window"};
  bool maximized = false;

  ScriptedWindow() {
    window.SetMethodCallHandler([this](const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> r) {
      // Other methods succeed with an empty result, so callers are not left waiting.
      if (call.method != "configureChrome") return r->Success();
      const auto* map = call.arguments.as<ui_engine::ChannelMap>();
      const auto* enabled = map == nullptr ? nullptr : map->find("enabled");
      // True only for a map whose "enabled" is the boolean true. The reply goes out before the
      // window state message.
      r->Success(enabled != nullptr && enabled->is<bool>() && *enabled->as<bool>());
      window.InvokeMethod("windowState", ui_engine::ChannelMap{{"maximized", maximized}, {"maximizeHovered", false}});
    });
  }
};

}  // namespace

ui_engine::BinaryMessenger& scriptedWindowChrome(bool maximized) {
  // Deliberately never deleted, so the messenger stays valid until the process ends. A changed
  // flag is reported only at the next configureChrome.
  static ScriptedWindow* window = new ScriptedWindow;
  window->maximized = maximized;
  return window->messenger->appEnd();
}

std::vector<Shot>& shotRegistry() {
  static std::vector<Shot> shots = [] {
    std::vector<Shot> all;
    addKitShots(all);
    addMenuShots(all);
    addComboboxShots(all);
    addControlShots(all);
    addAppShellShots(all);
    addPreviewShots(all);
    addChromeShots(all);
    addTimelineShots(all);
    addRuntimeShots(all);
    addShellShots(all);
    addPreviewCanvasShots(all);
    addAssistantShots(all);
    addAssistantReplyShots(all);
    addAssistantPanelShots(all);
    addPropertyShots(all);
    addUpdateShots(all);
    addTasksShots(all);
    addPicturePanelShots(all);
    addSettingsShots(all);
    addProjectsShots(all);
    addEditorPreviewShots(all);
    addMediaShots(all);
    addClipPanelShots(all);
    addProcessingShots(all);
    addTimelinePanelShots(all);
    addInspectorShellShots(all);
    return all;
  }();
  return shots;
}

}  // namespace velmor::screenshots
