/*
 * Exported C entry point that forwards to the plug-in's own registration.
 */
#include <pramol/pramol_plugin_c_api.hpp>

#include <pramol/pramol_plugin.hpp>

void PramolPluginCApiRegisterWithRegistrar(velmor::ui_engine::PluginRegistrarRef registrar) {
  pramol::registerPramol(registrar);
}
