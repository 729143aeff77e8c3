/*
 * Checks the preview window by its pixels and the renderer's frame copies by its counters. The
 * window tests drive the whole plug-in through the channel over a fake engine: they set bounds,
 * publish a frame, wait for its present and read colours from a grab of the root view. The
 * frame-copy tests, except the one for a lost device, hand leases straight to a renderer of their
 * own, so that they decide which device settings it gets and when a copy may finish.
 */
#include <thread>

#include <QImage>
#include <gtest/gtest.h>

#include "support/bridge_fixture.hpp"

namespace velmor_native_bridge::testing {
namespace {

using ui_engine::ChannelBytes;
using ui_engine::ChannelMap;

constexpr QRgb kUi = 0xFF0080FF;     // the view's own colour
constexpr QRgb kFrame = 0xFFFF0000;  // the engine frame: red
constexpr QRgb kGreen = 0xFF00FF00;

// Registration comes before `createSession`, whose call needs the channel handler. `engine` is
// declared ahead of `host` so that it is destroyed after it.
struct PixelBridge {
  PixelBridge() {
    RegisterRuntimePlugin(host, engine.api());
    id = createSession(host);
  }
  FakeEngine engine;
  TestHost host;
  std::string id;

  // Occlusions are left, top, width and height in the view's coordinates, like the bounds, not
  // relative to the preview's corner.
  void bounds(int left, int top, int width, int height, std::vector<std::array<int, 4>> occlusions = {}) {
    ui_engine::ChannelList list;
    for (const auto& o : occlusions)
      list.push_back(ChannelMap{{"left", o[0]}, {"top", o[1]}, {"width", o[2]}, {"height", o[3]}});
    ASSERT_TRUE(host.call("previewBounds", ChannelMap{{"sessionId", id},
                                                      {"left", left},
                                                      {"top", top},
                                                      {"width", width},
                                                      {"height", height},
                                                      {"occlusions", list}})
                    .has_value());
  }
  // Bytes are in BGRA order, so the default {0, 0, 255, 255} is opaque red, the same colour as
  // `kFrame`. The solid frame is 4 by 3 texels, 48 bytes.
  void frame(std::array<std::uint8_t, 4> bgra = {0, 0, 255, 255}) {
    std::vector<std::uint8_t> pixels(4 * 3 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::copy(bgra.begin(), bgra.end(), pixels.begin() + i);
    frame(4, 3, pixels);
  }
  void frame(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& bgra) {
    auto session = host.bridge().session(std::stoull(id));
    // Read before publishing, so that a present of an earlier frame cannot end the wait.
    const auto before = session->presentedCount;
    engine.publishFrame(std::stoull(id), width, height, bgra);
    ASSERT_TRUE(spinUntil([&] { return session->presentedCount > before; }));
  }
  // `rgba` holds premultiplied rows from the top, width * height * 4 bytes.
  void overlay(int left, int top, int width, int height, const ChannelBytes& rgba) {
    ASSERT_TRUE(host.call("previewOverlay", ChannelMap{{"sessionId", id},
                                                       {"left", left},
                                                       {"top", top},
                                                       {"width", width},
                                                       {"height", height},
                                                       {"rgba", rgba}})
                    .has_value());
  }
  // The short spin lets pending window work finish first. RGB32 pixels read back with alpha 255,
  // so they compare directly with the colour constants.
  QImage grab() {
    spinFor(20);
    return host.root().grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  NativePreviewRenderer& renderer() { return *host.bridge().session(std::stoull(id))->renderer; }
};

TEST(PreviewWindow, TheFrameFillsTheBoundsAndAnOcclusionShowsTheUiBeneath) {
  PixelBridge bridge;
  // The bounds cover columns 10 to 49 and rows 20 to 49; the occlusion covers columns 10 to 29 and
  // rows 20 to 29. Column 30 is thus the first one beside it.
  bridge.bounds(10, 20, 40, 30, {{10, 20, 20, 10}});
  bridge.frame();
  const auto image = bridge.grab();
  EXPECT_EQ(image.pixel(5, 5), kUi);       // outside the bounds
  EXPECT_EQ(image.pixel(10, 49), kFrame);  // bottom-left corner of the bounds
  EXPECT_EQ(image.pixel(49, 20), kFrame);  // top-right corner
  EXPECT_EQ(image.pixel(50, 50), kUi);     // just past them
  EXPECT_EQ(image.pixel(15, 25), kUi);     // under the occlusion
  EXPECT_EQ(image.pixel(30, 25), kFrame);  // beside it
}

TEST(PreviewWindow, AnOverlayOfTheBoundsIsOneTexelPerPixelAndItsClearPartsShowTheFrame) {
  PixelBridge bridge;
  bridge.bounds(10, 20, 40, 30);
  // Left half transparent, right half opaque green; premultiplied RGBA rows.
  ChannelBytes rgba(40 * 30 * 4, 0);
  for (int y = 0; y < 30; ++y) {
    for (int x = 20; x < 40; ++x) {
      // Overlay column 20 of row 0 starts at byte 80, with green at 81 and alpha at 83. With the
      // bounds at left 10 it lands in window column 30, so 29 is the last column showing the
      // frame.
      auto* p = &rgba[static_cast<std::size_t>((y * 40 + x) * 4)];
      p[1] = 255;
      p[3] = 255;
    }
  }
  // Sent before any frame exists, so the overlay must be kept and drawn with the first one.
  bridge.overlay(10, 20, 40, 30, rgba);
  bridge.frame();
  const auto image = bridge.grab();
  EXPECT_EQ(image.pixel(29, 30), kFrame);
  EXPECT_EQ(image.pixel(30, 30), kGreen);
  EXPECT_EQ(image.pixel(49, 49), kGreen);
  EXPECT_EQ(image.pixel(10, 20), kFrame);
}

// A frame of the window's own size goes straight into the swap chain; every later draw without
// a new frame (a move, an overlay, a new size) must still start from the frame itself.
TEST(PreviewWindow, AFrameOfTheWindowsSizeIsExactAndLaterDrawsStartFromIt) {
  PixelBridge bridge;
  constexpr int kWidth = 8;
  constexpr int kHeight = 6;
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Blue grows with x up to 210 and green with y up to 200, so all texels differ and a shift,
      // flip or blur would show.
      pixels.insert(pixels.end(), {static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 40), 200, 255});
    }
  }
  // The expected colour of a texel. The frame's bytes are BGRA while qRgb takes red first, so the
  // order is reversed here.
  const auto texel = [](int x, int y, int (*tone)(int)) { return qRgb(tone(200), tone(y * 40), tone(x * 30)); };
  const auto same = [](int v) { return v; };
  // Black at alpha 128 leaves 127/255 of each channel, rounded: 200 becomes 99.6 and then 100.
  // Blending the overlay twice would give about 50.
  const auto underHalfBlack = [](int v) {
    return static_cast<int>(static_cast<float>(v) * (1.0F - 128.0F / 255.0F) + 0.5F);
  };
  const auto expectWindow = [&](const QImage& image, int left, int top, int (*tone)(int)) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) ASSERT_EQ(image.pixel(left + x, top + y), texel(x, y, tone)) << x << "," << y;
    }
  };
  bridge.bounds(10, 20, kWidth, kHeight);
  bridge.frame(kWidth, kHeight, pixels);
  expectWindow(bridge.grab(), 10, 20, same);
  // Two moves without a new frame, so both redraws depend on the frame the renderer has kept.
  bridge.bounds(30, 40, kWidth, kHeight);
  bridge.bounds(31, 41, kWidth, kHeight);
  expectWindow(bridge.grab(), 31, 41, same);
  // Three draws after the frame, each over the one before: the overlay must be blended once.
  ChannelBytes halfBlack(kWidth * kHeight * 4, 0);
  // Touches only the alpha bytes at 3, 7, 11 and so on; the colour bytes stay 0, which is black.
  for (std::size_t i = 3; i < halfBlack.size(); i += 4) halfBlack[i] = 128;
  bridge.overlay(31, 41, kWidth, kHeight, halfBlack);
  bridge.bounds(31, 41, kWidth, kHeight);
  bridge.bounds(31, 41, kWidth, kHeight);
  expectWindow(bridge.grab(), 31, 41, underHalfBlack);
  // A new size draws the frame scaled; its far corner, beyond the overlay, is the frame's texel.
  bridge.bounds(31, 41, 2 * kWidth, 2 * kHeight);
  // The window is now 16 by 12, so its last pixel is (46, 52), while the overlay ends at (38, 46).
  // That pixel's centre lies beyond the centre of the last texel, so even a smoothing filter
  // clamped at the edge gives that texel unchanged.
  EXPECT_EQ(bridge.grab().pixel(31 + 2 * kWidth - 1, 41 + 2 * kHeight - 1), texel(kWidth - 1, kHeight - 1, same));
}

TEST(PreviewWindow, WidthZeroHidesAndAMoveKeepsTheSwapChain) {
  PixelBridge bridge;
  bridge.bounds(10, 20, 40, 30);
  bridge.frame();
  const auto buffers = bridge.renderer().swapChain()->buffers();
  bridge.bounds(30, 40, 40, 30);
  EXPECT_EQ(bridge.renderer().swapChain()->buffers(), buffers);
  // Inside the moved bounds, which reach column 69 and row 69, but outside the old ones, which
  // ended at 49.
  EXPECT_EQ(bridge.grab().pixel(65, 65), kFrame);
  bridge.bounds(30, 40, 0, 30);
  EXPECT_FALSE(win32::IsWindowVisible(bridge.renderer().window()));
  // This pixel showed the frame before the width became zero.
  EXPECT_EQ(bridge.grab().pixel(45, 50), kUi);
  bridge.bounds(30, 40, 50, 30);
  EXPECT_TRUE(win32::IsWindowVisible(bridge.renderer().window()));
  EXPECT_NE(bridge.renderer().swapChain()->buffers(), buffers);  // a new size resizes the buffers
}

TEST(PreviewWindow, TheCompilerTakesOnlyTheProgramsTwoEntriesAndTheAdapterIsSoftware) {
  struct Case {
    std::string_view source, entry, profile;
    bool compiles;
  };
  // The last three cases are a known entry with the wrong profile, an entry the program lacks, and
  // other source text under a valid entry and profile.
  const Case cases[] = {{kPreviewProgram, "vert", "vs_4_0", true},
                        {kPreviewProgram, "frag", "ps_4_0", true},
                        {kPreviewProgram, "frag", "vs_4_0", false},
                        {kPreviewProgram, "main", "ps_4_0", false},
                        {"float4 frag() { return 0; }", "frag", "ps_4_0", false}};
  for (const auto& c : cases) EXPECT_EQ(D3DCompile(c.source, c.entry, c.profile).has_value(), c.compiles) << c.entry;

  PixelBridge bridge;
  EXPECT_EQ(bridge.renderer().DescribeAdapter(), "");  // no device before the first frame
  bridge.bounds(0, 0, 8, 8);
  bridge.frame();
  EXPECT_EQ(bridge.renderer().DescribeAdapter(), "software");
}

// ---- frame copies on the renderer alone -------------------------------------------------------

struct DeviceDefaultsScope {
  // Swaps the shared device defaults for one test and puts the old ones back at the end. It must
  // be declared before the renderer, whose device is made at the first frame.
  explicit DeviceDefaultsScope(gpu::DeviceDefaults defaults) : saved(gpu::device_defaults()) {
    gpu::set_device_defaults(std::move(defaults));
  }
  ~DeviceDefaultsScope() { gpu::set_device_defaults(saved); }
  gpu::DeviceDefaults saved;
};

// Member order matters: `renderer` is built from the host's window and `api`, which comes from
// `engine`. Destruction runs the other way, so the renderer goes first.
struct RendererOnly {
  FakeEngine engine;
  EngineApi api = engine.api();
  TestHost host;
  std::uint64_t session = FakeEngine::sessionCreate();
  NativePreviewRenderer renderer{win32::windowFor(&host.viewWidget()), api};

  // Publishes a new frame and acquires its lease. The lease is then PresentFrame's to release, at
  // once or after the copy has finished.
  VelmorFrameLease* next() {
    engine.publishSolid(session, 4, 3, {0, 0, 255, 255});
    return FakeEngine::frameAcquire(session);
  }
};

// Three copies may be pending at a time. With the device held none of them can finish, so a
// further present blocks until the device runs again.
TEST(FrameCopy, OnAHeldDeviceTheFourthFrameWaitsForTheFirstCopy) {
  auto clock = std::make_shared<gpu::VirtualWaitClock>();
  DeviceDefaultsScope scope({.clock = clock, .fences = true});
  RendererOnly r;
  r.renderer.PresentFrame(r.next());  // makes the device; its copy completes at once
  // Lets the first copy finish, so that the pending count below starts from zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.renderer.device()->hold_executor();
  r.renderer.PresentFrame(r.next());
  r.renderer.PresentFrame(r.next());
  r.renderer.PresentFrame(r.next());
  EXPECT_EQ(r.renderer.CollectStatistics().at("pendingFrames"), 3);
  const int releasedBefore = r.engine.released.load();
  // This present blocks, so it needs its own thread; the test's thread is the one that lets the
  // device go on.
  std::thread fourth([&] { r.renderer.PresentFrame(r.next()); });
  // A waiter on the clock shows that the thread has really blocked, without guessing at a delay.
  ASSERT_TRUE(spinUntil([&] { return clock->waiting() == 1; }));
  EXPECT_EQ(r.engine.released.load(), releasedBefore);
  r.renderer.device()->release_executor();
  fourth.join();
  // Only the oldest copy has to be finished for the fourth to go on, so one more release is all
  // that is certain.
  EXPECT_GE(r.engine.released.load(), releasedBefore + 1);
  const auto stats = r.renderer.CollectStatistics();
  EXPECT_EQ(stats.at("deferredCopy"), 1);
  EXPECT_EQ(stats.at("maxPendingFrames"), 3);
  // One frame to make the device, three held ones and the one that waited.
  EXPECT_EQ(stats.at("sourceSubmitted"), 5);
}

// With no fence to tell when a copy is done, no lease may be left for later: released equals
// acquired after every present.
TEST(FrameCopy, WithoutAFenceEachLeaseGoesBackBeforeThePresentReturns) {
  DeviceDefaultsScope scope({.clock = nullptr, .fences = false});
  RendererOnly r;
  for (int i = 0; i < 3; ++i) {
    r.renderer.PresentFrame(r.next());
    EXPECT_EQ(r.engine.released.load(), r.engine.acquired.load());
  }
  const auto stats = r.renderer.CollectStatistics();
  EXPECT_EQ(stats.at("deferredCopy"), 0);
  EXPECT_EQ(stats.at("pendingFrames"), 0);
  EXPECT_EQ(stats.at("sourceWidth"), 4);
  EXPECT_EQ(stats.at("sourceHeight"), 3);
}

TEST(FrameCopy, ALostDeviceFailsTheNextFrameAndTheSessionKeepsTheText) {
  PixelBridge bridge;
  bridge.bounds(0, 0, 20, 20);
  bridge.frame();
  // Needs the frame above, because there is no device to lose before the first present.
  bridge.renderer().device()->inject_device_loss();
  auto session = bridge.host.bridge().session(std::stoull(bridge.id));
  bridge.engine.publishSolid(std::stoull(bridge.id), 4, 3, {0, 0, 255, 255});
  ASSERT_TRUE(spinUntil([&] { return !session->failureText.empty(); }));
  EXPECT_EQ(session->failureText, "Preview GPU removed");
  auto reply = bridge.host.call("previewOverlay", ChannelMap{{"sessionId", bridge.id}, {"width", 0}, {"height", 0}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, "previewFailed");  // the lost device fails this update's own draw too
}

TEST(FrameCopy, TheSixtyFifthHandleStartsTheCacheAfresh) {
  RendererOnly r;
  std::vector<VelmorFrameLease*> kept;  // keeps every texture alive, so each handle differs
  for (int i = 0; i < 65; ++i) {
    auto* lease = r.next();
    // A second lease on the same frame, since PresentFrame gives the first one back and the
    // texture's handle could then be used again.
    kept.push_back(FakeEngine::frameAcquire(r.session));
    r.renderer.PresentFrame(lease);
    // The count rises to 64 at i = 63; the next new handle empties the cache and is then its only
    // entry.
    EXPECT_EQ(r.renderer.openedTextures(), i < 64 ? static_cast<std::size_t>(i + 1) : 1U) << i;
  }
  // The extra leases belong to the test, so it releases them itself.
  for (auto* lease : kept) FakeEngine::frameRelease(lease);
}

}  // namespace
}  // namespace velmor_native_bridge::testing
