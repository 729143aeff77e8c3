#pragma once
// The update plug-in's side as the row's tests and screenshots need it, on a messenger of its own:
// a status to answer, refusals by method, status events sent on demand, and status replies that
// can be held back (a status still loading).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::features::settings::testing {

struct StatusMap {
  bool configured = true;
  bool canCheck = true;
  bool automaticChecks = false;
  std::string phase = "current";
  std::int32_t progress = 0;
  std::string availableVersion;
  std::string error;
  [[nodiscard]] ui_engine::ChannelMap map() const;
};

class ScriptedUpdatePlugin {
 public:
  // Not `installed`: nothing answers on "pramol", as in a build without the plug-in.
  explicit ScriptedUpdatePlugin(bool installed);
  ~ScriptedUpdatePlugin();
  ScriptedUpdatePlugin(const ScriptedUpdatePlugin&) = delete;
  ScriptedUpdatePlugin& operator=(const ScriptedUpdatePlugin&) = delete;

  [[nodiscard]] ui_engine::BinaryMessenger& appEnd() { return messenger->appEnd(); }
  void push(StatusMap next);
  void releaseStatus();

  ui_engine::EngineMessenger* messenger;
  ui_engine::MethodChannel channel;
  StatusMap status;
  std::map<std::string, std::pair<std::string, std::string>> refusals;  // method: code, message
  std::function<void(const std::string&)> onCall;
  std::vector<std::string> calls;
  bool holdStatus = false;
  std::vector<std::unique_ptr<ui_engine::MethodResult>> held;
};

}  // namespace velmor::features::settings::testing
