#pragma once
// The file-access plug-in's registration: serves the channel "kestrune" on the registrar's
// messenger. The registrar owns the plug-in.

#include <velmor_ui_engine/plugin_registrar.hpp>

extern "C" __attribute__((visibility("default"))) void KestrunePluginCApiRegisterWithRegistrar(
    velmor::ui_engine::PluginRegistrarRef registrar);
