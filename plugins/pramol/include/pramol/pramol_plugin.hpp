#pragma once
// The update plug-in: serves "pramol" on the registrar's messenger with its `UpdateController`,
// and offers the controller the top-level window's messages. The registrar owns it.

#include <memory>

#include <pramol/update_controller.hpp>

#include <velmor_ui_engine/plugin_registrar.hpp>

namespace pramol {

class PramolPlugin final : public ui::Plugin {
 public:
  explicit PramolPlugin(ui::PluginRegistrarRef registrar);
  // Unregisters the delegate, shuts the controller down, then drops it and the messenger.
  ~PramolPlugin() override;

 private:
  ui::PluginRegistrarRef registrar_;
  ui::MessengerRef messenger_;
  int delegateId_ = -1;
  std::unique_ptr<UpdateController> controller_;
};

// Creates the plug-in when the registrar has a view, and hands it to the registrar.
void registerPramol(ui::PluginRegistrarRef registrar);

}  // namespace pramol
