/*
 * Ties one UpdateController to a plug-in registrar. The constructor finds the top-level window and
 * routes its messages to the controller; the destructor ends that routing before it shuts the
 * controller down.
 */
#include <pramol/pramol_plugin.hpp>

#include <pramol/app_version.hpp>

namespace pramol {

const ProgramVersion& programVersion() {
  static const ProgramVersion version = splitProductVersion(detail::kProductVersion);
  return version;
}

PramolPlugin::PramolPlugin(ui::PluginRegistrarRef registrar)
    : registrar_(registrar), messenger_(*registrar->messenger()) {
  const win32::HWND root = win32::GetAncestor(registrar->view()->windowHandle(), win32::GA_ROOT);
  controller_ = std::make_unique<UpdateController>(root, *messenger_.get());
  // The lambda reaches controller_ through this, so the delegate must be unregistered before
  // either of them goes away.
  delegateId_ = registrar->RegisterTopLevelWindowProcDelegate(
      [this](win32::HWND window, win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam) {
        return controller_->handleTopLevelMessage(window, message, wParam, lParam);
      });
}

PramolPlugin::~PramolPlugin() {
  registrar_->UnregisterTopLevelWindowProcDelegate(delegateId_);
  controller_->shutdown(messenger_->IsAvailable());
  controller_.reset();
}

void registerPramol(ui::PluginRegistrarRef registrar) {
  // The constructor dereferences both the view and the messenger, so without them no plug-in is
  // made.
  if (registrar == nullptr || registrar->view() == nullptr || registrar->messenger() == nullptr) return;
  registrar->AddPlugin(std::make_unique<PramolPlugin>(registrar));
}

}  // namespace pramol
