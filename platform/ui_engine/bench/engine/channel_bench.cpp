// 10,000 method calls from the app end to a plug-in handler and back, on the Qt loop as the
// engine posts them (each call: encode, a posted dispatch, the handler, a posted reply, decode,
// the caller's future), against the anchor of 10,000 bare QEvent round trips between two objects.

#include <QCoreApplication>
#include <QEvent>
#include <benchmark/benchmark.h>

#include <velmor_async/task.hpp>
#include <velmor_ui_engine/app_channel.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::ui_engine {
namespace channel_bench {
namespace {

constexpr int kCalls = 10000;

QCoreApplication& application() {
  // QCoreApplication keeps references to argc and argv, so they are static to last as long as it
  // does. The application is created on the first call, shared by both benchmarks and never
  // deleted.
  static int argc = 1;
  static char name[] = "velmor_ui_engine_bench";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// The counter is advanced by work that processEvents runs on this same thread, so a plain int is
// enough. Nothing here times out: if one completion goes missing, the loop never ends.
void spin(const int& done, int target) {
  while (done < target) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The future is taken by value so that the coroutine's frame owns it across the suspension. The
// counter is a reference and must outlive every detached call.
async::Task<void> await(async::SharedFuture<ChannelValue> reply, int& done) {
  (void)co_await reply;
  ++done;
}

void BM_ChannelCallsRoundTrip(benchmark::State& state) {
  application();
  auto* messenger = EngineMessenger::create([](std::function<void()> job) {
    // A queued connection defers the job to a later turn even on the same thread, so no message is
    // delivered inside the call that sends it.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
  });
  MethodChannel plugin(messenger->platformEnd(), "velmor_runtime");
  plugin.SetMethodCallHandler(
      [](const MethodCall& call, std::unique_ptr<MethodResult> result) { result->Success(call.arguments); });
  AppMethodChannel app(messenger->appEnd(), "velmor_runtime");
  const ChannelValue arguments = ChannelMap{{"sessionId", "12"}, {"left", 10}, {"top", 20}};
  for (auto _ : state) {
    int done = 0;
    // All 10,000 calls are issued before the loop turns, so the time is for a batch in flight
    // together, not for one call after another. Waiting for every completion also keeps `done`
    // alive for the detached coroutines.
    for (int i = 0; i < kCalls; ++i) await(app.invokeMethod("previewBounds", arguments), done).detach();
    spin(done, kCalls);
  }
  messenger->shutdown();
  // Runs a last pass over events still queued after the shutdown.
  QCoreApplication::processEvents();
}
BENCHMARK(BM_ChannelCallsRoundTrip)->Unit(benchmark::kMillisecond);

const QEvent::Type kRequest = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kReply = static_cast<QEvent::Type>(QEvent::registerEventType());

class Peer final : public QObject {
 public:
  Peer* other = nullptr;
  int replies = 0;

 protected:
  bool event(QEvent* event) override {
    if (event->type() == kRequest) {
      // The event queue takes ownership of a posted event and deletes it after delivery.
      QCoreApplication::postEvent(other, new QEvent(kReply));
      return true;
    }
    if (event->type() == kReply) {
      ++replies;
      return true;
    }
    return QObject::event(event);
  }
};

void BM_QEventRoundTripAnchor(benchmark::State& state) {
  application();
  Peer app, plugin;
  app.other = &plugin;
  plugin.other = &app;
  for (auto _ : state) {
    // Reset before posting, since the count carries over from the previous iteration.
    app.replies = 0;
    for (int i = 0; i < kCalls; ++i) QCoreApplication::postEvent(&plugin, new QEvent(kRequest));
    spin(app.replies, kCalls);
  }
}
BENCHMARK(BM_QEventRoundTripAnchor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace channel_bench
}  // namespace velmor::ui_engine
