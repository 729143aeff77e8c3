/*
 * Plays the platform end of the "pramol" channel on a messenger of its own. Every incoming call is
 * recorded, then refused, held or answered according to public fields that a test may change
 * between calls. push() sends the opposite way, as an event to the app end.
 */
#include "scripted_update_plugin.hpp"

#include <QtCore/QCoreApplication>

namespace velmor::features::settings::testing {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// The fixed version and build are what the row shows as "0.1.3 (4)".
ChannelMap StatusMap::map() const {
  return ChannelMap{{"supportsDownload", true},
                    {"supportsInstall", true},
                    {"configured", configured},
                    {"canCheck", canCheck},
                    {"automaticChecks", automaticChecks},
                    {"version", "0.1.3"},
                    {"build", "4"},
                    {"phase", phase},
                    {"availableVersion", availableVersion},
                    {"releaseNotesMarkdown", ""},
                    {"releaseNotesHtml", ""},
                    {"packageSize", ChannelValue(std::int64_t{0})},
                    {"progress", ChannelValue(progress)},
                    {"error", error}};
}

ScriptedUpdatePlugin::ScriptedUpdatePlugin(bool installed)
    : messenger(ui_engine::EngineMessenger::create([](std::function<void()> job) {
        // Queued on the application's event loop, so the application must exist when a job is
        // posted, and the job runs once the loop turns.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
      })),
      channel(messenger->platformEnd(), "pramol") {
  if (!installed) return;
  channel.SetMethodCallHandler([this](const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> r) {
    calls.push_back(call.method);
    // Checked first, so a refused call is neither held nor passed to onCall.
    if (const auto refused = refusals.find(call.method); refused != refusals.end())
      return r->Error(refused->second.first, refused->second.second);
    if (call.method == "status") {
      if (holdStatus) return held.push_back(std::move(r));
      return r->Success(status.map());
    }
    if (onCall) onCall(call.method);
    r->Success();
  });
}

ScriptedUpdatePlugin::~ScriptedUpdatePlugin() { messenger->shutdown(); }

void ScriptedUpdatePlugin::push(StatusMap next) {
  // Stored before the event goes out, so a later status read agrees with it.
  status = std::move(next);
  channel.InvokeMethod("statusChanged", status.map());
}

void ScriptedUpdatePlugin::releaseStatus() {
  holdStatus = false;
  // Held replies carry the status as it is now, not as it was when they were asked for.
  for (auto& reply : held) reply->Success(status.map());
  held.clear();
}

}  // namespace velmor::features::settings::testing
