// The preview bridge's hot paths against their anchors: a new 1920 × 1080 frame presented against
// a copy of its bytes, the preview window's paint against a plain fill of its area (and against the
// copy, which a paint cannot do without), and an engine request through the channel and its lanes
// against the same request made directly, beside the channel's own round trip with no lane.
#include <cstring>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include "../tests/support/bridge_fixture.hpp"

namespace velmor_native_bridge::testing {
namespace preview_bridge_bench {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

void BM_FrameBytesCopied(benchmark::State& state) {
  std::vector<std::uint8_t> source(std::size_t{kWidth} * kHeight * 4, 7);
  std::vector<std::uint8_t> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
  }
}
BENCHMARK(BM_FrameBytesCopied)->Unit(benchmark::kMicrosecond);

void BM_NewGenerationPresented(benchmark::State& state) {
  application();
  FakeEngine engine;
  const auto api = engine.api();
  TestHost host(true, QSize(kWidth, kHeight));
  const auto session = FakeEngine::sessionCreate();
  NativePreviewRenderer renderer(win32::windowFor(&host.viewWidget()), api);
  renderer.SetBounds({0, 0, static_cast<std::int32_t>(kWidth), static_cast<std::int32_t>(kHeight)}, {});
  engine.publishSolid(session, kWidth, kHeight, {10, 20, 30, 255});
  for (auto _ : state) {
    renderer.PresentFrame(FakeEngine::frameAcquire(session));  // one pooled frame, a new lease each time
  }
}
BENCHMARK(BM_NewGenerationPresented)->Unit(benchmark::kMicrosecond);

void BM_AreaFilled(benchmark::State& state) {
  application();
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(10, 20, 30));
  }
}
BENCHMARK(BM_AreaFilled)->Unit(benchmark::kMicrosecond);

void BM_PreviewWindowPainted(benchmark::State& state) {
  application();
  FakeEngine engine;
  const auto api = engine.api();
  TestHost host(true, QSize(kWidth, kHeight));
  const auto session = FakeEngine::sessionCreate();
  NativePreviewRenderer renderer(win32::windowFor(&host.viewWidget()), api);
  renderer.SetBounds({0, 0, static_cast<std::int32_t>(kWidth), static_cast<std::int32_t>(kHeight)}, {});
  engine.publishSolid(session, kWidth, kHeight, {10, 20, 30, 255});
  renderer.PresentFrame(FakeEngine::frameAcquire(session));
  QWidget* window = win32::widgetFor(renderer.window());
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  for (auto _ : state) window->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
}
BENCHMARK(BM_PreviewWindowPainted)->Unit(benchmark::kMicrosecond);

constexpr const char* kCapabilities = R"({"contractVersion":1,"method":"capabilities"})";

// Sends on "velmor_runtime" and sleeps in the loop until the reply lands, as the platform thread
// does between messages: a loop polled without a pause would hold the one pinned core that the
// lane's worker needs.
ui_engine::Envelope callAsleep(TestHost& host, const std::string& method, const ui_engine::ChannelValue& arguments) {
  auto slot = host.send(method, arguments);
  while (!slot->has_value()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return **slot;
}

void BM_CapabilitiesDirect(benchmark::State& state) {
  for (auto _ : state) {
    char* reply = velmor_session_request(0, kCapabilities);
    benchmark::DoNotOptimize(reply);
    velmor_string_free(reply);
  }
}
BENCHMARK(BM_CapabilitiesDirect)->Unit(benchmark::kMicrosecond);

void BM_CapabilitiesThroughTheLanes(benchmark::State& state) {
  application();
  TestHost host;
  RegisterRuntimePlugin(host, EngineApi::linked());
  const ui_engine::ChannelValue arguments = ui_engine::ChannelMap{{"request", kCapabilities}};
  (void)host.call("request", arguments);  // finds the preview host once
  for (auto _ : state) {
    auto reply = callAsleep(host, "request", arguments);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_CapabilitiesThroughTheLanes)->Unit(benchmark::kMicrosecond);

// "previewDiagnostics" without a session is answered on the platform thread: the channel's two
// turns alone, which every call through the lanes pays as well.
void BM_ChannelRoundTrip(benchmark::State& state) {
  application();
  TestHost host;
  RegisterRuntimePlugin(host, EngineApi::linked());
  const ui_engine::ChannelValue arguments = ui_engine::ChannelMap{};
  (void)host.call("previewDiagnostics", arguments);
  for (auto _ : state) {
    auto reply = callAsleep(host, "previewDiagnostics", arguments);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ChannelRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace preview_bridge_bench
}  // namespace velmor_native_bridge::testing
