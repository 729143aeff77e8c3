/*
 * Forwards the registrar to registerKestrune through a function with C linkage.
 */
#include <kestrune/kestrune_plugin_c_api.hpp>

#include <kestrune/kestrune_plugin.hpp>

void KestrunePluginCApiRegisterWithRegistrar(velmor::ui_engine::PluginRegistrarRef registrar) {
  kestrune::registerKestrune(registrar);
}
