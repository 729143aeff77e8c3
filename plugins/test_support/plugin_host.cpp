/*
 * Runs a plug-in against a messenger whose jobs are queued on the Qt event loop, so what is sent
 * moves on only while that loop turns. The blocking calls send from the app end and turn the loop
 * until their reply sets a flag; the asynchronous one leaves the turning to its caller. Window
 * messages take another way, from the top-level window's procedure through the registered
 * delegates. Teardown runs against the set-up: plug-ins first, then the procedure, then the
 * messenger.
 */
#include <velmor_plugin_test/plugin_host.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <velmor_win32/win32.hpp>

namespace velmor::plugin_testing {

using namespace ui_engine;

// QApplication keeps references to `argc` and `argv`, so they must live as long as it does, hence
// the statics.
QApplication& scaledApplication() {
  static int argc = 1;
  static char name[] = "plugin_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Qt reads the scale factor while the application is constructed; set later, it would have no
    // effect.
    qputenv("QT_SCALE_FACTOR", "1.5");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// The condition is tested before any event is processed, so one that already holds returns at
// once.
bool spinUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// Borrows the widget, which belongs to the top-level window as its child.
class PluginHost::ViewOf final : public View {
 public:
  explicit ViewOf(QWidget* widget) : widget_(widget) {}
  QWidget* nativeWindow() const noexcept override { return widget_; }
  win32::HWND windowHandle() const override { return win32::windowFor(widget_); }
  std::string adapterDescription() const override { return "software"; }

 private:
  QWidget* widget_;
};

PluginHost::PluginHost()
    : viewWidget(new QWidget(&top)),
      messenger_(EngineMessenger::create([](std::function<void()> job) {
        // A queued connection runs the job in a later turn even on the same thread, not inside the
        // call that posted it.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
      })),
      view_(std::make_unique<ViewOf>(viewWidget)) {
  // Sizes are logical: at the 1.5 scale 1280 x 720 covers 1920 x 1080 physical pixels.
  top.setGeometry(10, 10, 1280, 720);
  viewWidget->setGeometry(0, 0, 1280, 720);
  win32::SetWindowProcedure(win32::windowFor(&top),
                            [this](win32::HWND w, win32::UINT m, win32::WPARAM wp, win32::LPARAM lp) -> win32::LRESULT {
                              // A delegate may register or unregister delegates while it runs,
                              // which would upset a loop over the map itself. The first one to
                              // return a result ends the round; without any, the answer is 0.
                              const auto copy = delegates_;
                              for (const auto& [id, delegate] : copy) {
                                if (auto result = delegate(w, m, wp, lp)) return *result;
                              }
                              return 0;
                            });
}

// The plug-ins go while the window and messenger still work, so they can unregister themselves.
// The procedure captures `this` and must be removed before the members are destroyed.
PluginHost::~PluginHost() {
  destroyPlugins();
  win32::SetWindowProcedure(win32::windowFor(&top), {});
  messenger_->shutdown();
}

void PluginHost::destroyPlugins() {
  while (!plugins_.empty()) {
    // Moved out before the pop, so the plug-in's destructor runs when the list no longer contains
    // it.
    auto plugin = std::move(plugins_.back());
    plugins_.pop_back();
  }
}

// Ids count up from 0 and are not reused; as the map is ordered by id, delegates are asked in the
// order of registration.
int PluginHost::RegisterTopLevelWindowProcDelegate(TopLevelWindowProcDelegate delegate) {
  delegates_[nextDelegate_] = std::move(delegate);
  return nextDelegate_++;
}

void PluginHost::UnregisterTopLevelWindowProcDelegate(int id) { delegates_.erase(id); }

void PluginHost::callAsync(const std::string& channel, const std::string& method, const ChannelValue& arguments,
                           std::function<void(std::optional<Envelope>)> reply) {
  messenger_->appEnd().Send(channel, StandardMethodCodec::encodeMethodCall({method, arguments}),
                            [reply = std::move(reply)](std::span<const std::uint8_t> bytes) {
                              // The envelope stays empty for an empty reply and also for bytes
                              // that do not decode.
                              std::optional<Envelope> envelope;
                              if (!bytes.empty()) {
                                if (auto decoded = StandardMethodCodec::decodeEnvelope(bytes)) envelope = *decoded;
                              }
                              reply(std::move(envelope));
                            });
}

// No answer within the time limit gives none as well, the same result as "not implemented".
std::optional<Envelope> PluginHost::call(const std::string& channel, const std::string& method,
                                         const ChannelValue& arguments) {
  bool answered = false;
  std::optional<Envelope> envelope;
  callAsync(channel, method, arguments, [&](std::optional<Envelope> reply) {
    answered = true;
    envelope = std::move(reply);
  });
  spinUntil([&] { return answered; });
  return envelope;
}

bool PluginHost::sendRefused(const std::string& channel, const ChannelBytes& message) {
  bool answered = false;
  bool refused = false;
  messenger_->appEnd().Send(channel, message, [&](std::span<const std::uint8_t> reply) {
    answered = true;
    if (reply.empty()) {
      refused = true;
      return;
    }
    const auto envelope = StandardMethodCodec::decodeEnvelope(reply);
    // A success envelope, undecodable bytes and a missing reply all count as not refused.
    refused = envelope && !envelope->has_value();
  });
  spinUntil([&] { return answered; });
  return answered && refused;
}

// Recording starts with the first `take` of a channel. The entry made here marks the handler as
// installed, and the exchange at the end empties the list but keeps the entry, so later calls do
// not install it again.
std::vector<MethodCall> PluginHost::take(const std::string& channel) {
  if (!received_.contains(channel)) {
    received_[channel];
    messenger_->appEnd().SetMessageHandler(channel,
                                           [this, channel](std::span<const std::uint8_t> message, BinaryReply reply) {
                                             if (auto decoded = StandardMethodCodec::decodeMethodCall(message))
                                               received_[channel].push_back(*decoded);
                                             // Answered even when the message did not decode, so
                                             // the sender gets its reply.
                                             reply(StandardMethodCodec::encodeSuccessEnvelope(ChannelValue()));
                                           });
  }
  settle();
  return std::exchange(received_[channel], {});
}

void PluginHost::settle() {
  // One turn can post work for the next, such as a handler's reply, so a single pass would not be
  // enough.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace velmor::plugin_testing
