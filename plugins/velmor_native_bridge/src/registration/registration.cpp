/*
 * Plain C entry point that registers the bridge plug-in with the linked engine functions; a null
 * registrar does nothing.
 */
#include "runtime_bridge.hpp"
#include <velmor_native_bridge_plugin/velmor_native_bridge_plugin_c_api.h>

extern "C" void VelmorNativeBridgePluginCApiRegisterWithRegistrar(velmor::ui_engine::PluginRegistrarRef registrar) {
  if (registrar == nullptr) return;
  velmor_native_bridge::RegisterRuntimePlugin(*registrar, velmor_native_bridge::EngineApi::linked());
}
