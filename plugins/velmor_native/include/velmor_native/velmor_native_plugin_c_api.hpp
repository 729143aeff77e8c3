#pragma once
// The window plug-in's registration: serves "velmor_native/device_info", "velmor_native/window",
// "velmor_native/window_controls" and "velmor_native/file_drop" on the registrar's messenger and
// answers the main window's messages for the custom title bar. The registrar owns the plug-in.

#include <velmor_ui_engine/plugin_registrar.hpp>

extern "C" __attribute__((visibility("default"))) void VelmorNativePluginCApiRegisterWithRegistrar(
    velmor::ui_engine::PluginRegistrarRef registrar);
