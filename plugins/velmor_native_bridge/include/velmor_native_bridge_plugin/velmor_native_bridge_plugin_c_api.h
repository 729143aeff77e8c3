#ifndef VELMOR_NATIVE_BRIDGE_PLUGIN_C_API_H
#define VELMOR_NATIVE_BRIDGE_PLUGIN_C_API_H
/* The preview bridge plug-in's one entry: registers the plug-in (the "velmor_runtime" channel,
 * its request workers and the preview windows of its sessions) with the UI engine's registrar. */

#include <velmor_ui_engine/plugin_registrar.hpp>

extern "C" __attribute__((visibility("default"))) void VelmorNativeBridgePluginCApiRegisterWithRegistrar(
    velmor::ui_engine::PluginRegistrarRef registrar);

#endif
