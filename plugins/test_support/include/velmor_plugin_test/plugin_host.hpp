#pragma once
// A plug-in's surroundings for tests: the real messenger with both ends, a registrar over it, a
// top-level window whose procedure offers every message to the plug-ins' delegates, and the view
// inside it. Calls go through the standard method codec from the app end.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QWidget>

#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/plugin_registrar.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor::plugin_testing {

// The process's application, made once with a 1.5 scale.
QApplication& scaledApplication();
// Runs the loop until `done` or 10 s.
bool spinUntil(const std::function<bool()>& done);

class PluginHost final : public ui_engine::PluginRegistrar {
 public:
  PluginHost();
  ~PluginHost() override;

  ui_engine::BinaryMessenger* messenger() noexcept override { return &messenger_->platformEnd(); }
  // The application's end, for tests that run the UI side against the plug-in.
  ui_engine::BinaryMessenger& appEnd() noexcept { return messenger_->appEnd(); }
  ui_engine::View* view() noexcept override { return view_.get(); }
  int RegisterTopLevelWindowProcDelegate(ui_engine::TopLevelWindowProcDelegate delegate) override;
  void UnregisterTopLevelWindowProcDelegate(int id) override;
  void AddPlugin(std::unique_ptr<ui_engine::Plugin> plugin) override { plugins_.push_back(std::move(plugin)); }

  // Destroys the plug-ins in reverse order, as the engine's teardown does.
  void destroyPlugins();
  [[nodiscard]] std::size_t delegateCount() const { return delegates_.size(); }

  // A call from the app end; the decoded reply envelope, or none for "not implemented".
  std::optional<ui_engine::Envelope> call(const std::string& channel, const std::string& method,
                                          const ui_engine::ChannelValue& arguments = {});
  // The same without waiting: `reply` runs in a later turn.
  void callAsync(const std::string& channel, const std::string& method, const ui_engine::ChannelValue& arguments,
                 std::function<void(std::optional<ui_engine::Envelope>)> reply);
  // Sends raw bytes and waits: whether the reply is "not implemented" (empty) or an error envelope.
  bool sendRefused(const std::string& channel, const ui_engine::ChannelBytes& message);
  // Method calls the plug-in sent to the app on `channel` since the last `take`.
  std::vector<ui_engine::MethodCall> take(const std::string& channel);
  // Lets posted messages and sends run.
  void settle();

  // The application comes before the first widget.
  struct ApplicationFirst {
    ApplicationFirst() { scaledApplication(); }
  } applicationFirst;
  QWidget top;
  QWidget* viewWidget;

 private:
  class ViewOf;
  ui_engine::EngineMessenger* messenger_;
  std::unique_ptr<ui_engine::View> view_;
  std::vector<std::unique_ptr<ui_engine::Plugin>> plugins_;
  std::map<int, ui_engine::TopLevelWindowProcDelegate> delegates_;
  int nextDelegate_ = 0;
  std::map<std::string, std::vector<ui_engine::MethodCall>> received_;
};

}  // namespace velmor::plugin_testing
