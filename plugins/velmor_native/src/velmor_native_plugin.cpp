/*
 * Ties three services to one engine registrar: a version query, the window chrome and the file
 * drop, which talk to the UI through one shared messenger. Window messages go from the registrar's
 * delegate to the chrome controller. Teardown runs in the reverse of the setup order, with the
 * messenger last because the others hold references to it.
 */
#include <memory>

#include "file_drop_controller.hpp"
#include "live_messenger.hpp"
#include "window_chrome_controller.hpp"
#include <velmor_native/app_version.hpp>
#include <velmor_native/velmor_native_plugin_c_api.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor_native {
namespace {

namespace ui = velmor::ui_engine;
namespace win32 = velmor::win32;

using detail::kAppBuild;
using detail::kAppVersion;

class VelmorNativePlugin final : public ui::Plugin {
 public:
  explicit VelmorNativePlugin(ui::PluginRegistrarRef registrar)
      : registrar_(registrar),
        messenger_(std::make_unique<detail::LiveMessenger>(*registrar->messenger())),
        deviceInfo_(std::make_unique<ui::MethodChannel>(*messenger_, "velmor_native/device_info")) {
    deviceInfo_->SetMethodCallHandler([](const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result) {
      if (call.method != "getApplicationInfo") return result->NotImplemented();
      result->Success(ui::ChannelMap{{"appVersion", kAppVersion}, {"appBuild", kAppBuild}});
    });
    // A registrar without a view gives a null handle; both controllers are still built with it.
    const win32::HWND view = registrar->view() == nullptr ? nullptr : registrar->view()->windowHandle();
    chrome_ = std::make_unique<detail::WindowChromeController>(view, *messenger_);
    fileDrop_ = std::make_unique<detail::FileDropController>(view, *messenger_);
    delegateId_ = registrar->RegisterTopLevelWindowProcDelegate(
        [this](win32::HWND window, win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam) {
          return chrome_->handleTopLevelMessage(window, message, wParam, lParam);
        });
  }

  ~VelmorNativePlugin() override {
    // The delegate's lambda uses this and chrome_, so it is withdrawn before chrome_ is destroyed.
    registrar_->UnregisterTopLevelWindowProcDelegate(delegateId_);
    fileDrop_.reset();
    chrome_.reset();
    deviceInfo_->SetMethodCallHandler({});
    deviceInfo_.reset();
    messenger_.reset();
  }

 private:
  ui::PluginRegistrarRef registrar_;
  int delegateId_ = -1;
  // Declared before deviceInfo_: members are initialised in declaration order, and that channel is
  // built on *messenger_.
  std::unique_ptr<detail::LiveMessenger> messenger_;
  std::unique_ptr<detail::WindowChromeController> chrome_;
  std::unique_ptr<detail::FileDropController> fileDrop_;
  std::unique_ptr<ui::MethodChannel> deviceInfo_;
};

}  // namespace
}  // namespace velmor_native

void VelmorNativePluginCApiRegisterWithRegistrar(velmor::ui_engine::PluginRegistrarRef registrar) {
  // The plug-in's constructor dereferences both pointers, so nothing is registered when one of
  // them is null.
  if (registrar == nullptr || registrar->messenger() == nullptr) return;
  registrar->AddPlugin(std::make_unique<velmor_native::VelmorNativePlugin>(registrar));
}
