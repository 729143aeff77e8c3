#pragma once
// The update plug-in's registration: serves the channel "pramol" on the registrar's messenger,
// when the registrar has a view. The registrar owns the plug-in.

#include <velmor_ui_engine/plugin_registrar.hpp>

extern "C" __attribute__((visibility("default"))) void PramolPluginCApiRegisterWithRegistrar(
    velmor::ui_engine::PluginRegistrarRef registrar);
