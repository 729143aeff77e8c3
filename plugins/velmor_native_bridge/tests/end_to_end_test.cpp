// The whole road of a frame: the runtime client's session over the real plug-in and the real
// engine library, a plan with a clip made by the ffmpeg command, and the preview window's pixels
// against ffmpeg's own decode of the same frame, both at the plan's size.
#include <cmath>
#include <filesystem>
#include <fstream>

#include <QImage>
#include <gtest/gtest.h>

#include "process.hpp"
#include "support/bridge_fixture.hpp"
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>

namespace velmor_native_bridge::testing {
namespace {

namespace fs = std::filesystem;
namespace nb = velmor::native_bridge;
using ui_engine::ChannelMap;

// Awaits a future from plain test code: a detached coroutine does the waiting while this function
// runs the event loop. An exception leaves the result empty and its text in `failure`. The lambda
// takes all it needs as parameters, which live in the coroutine's frame; captures would be gone
// with the temporary lambda.
template <class T>
std::optional<T> awaitOn(velmor::async::SharedFuture<T> future, std::string& failure) {
  std::optional<T> value;
  bool done = false;
  [](velmor::async::SharedFuture<T> f, std::optional<T>& v, std::string& e, bool& d) -> velmor::async::Task<void> {
    try {
      v = co_await f;
    } catch (const std::exception& error) {
      e = error.what();
    }
    // Reached after success and after a caught exception, so a failed future ends the spin too.
    d = true;
  }(std::move(future), value, failure, done)
                                                                                            .detach();
  spinUntil([&] { return done; });
  return value;
}

// The form for futures without a value. It never clears `failure`, so text left there by an
// earlier call makes this one return false as well.
bool awaitDone(velmor::async::SharedFuture<> future, std::string& failure) {
  bool done = false;
  [](velmor::async::SharedFuture<> f, std::string& e, bool& d) -> velmor::async::Task<void> {
    try {
      co_await f;
    } catch (const std::exception& error) {
      e = error.what();
    }
    d = true;
  }(std::move(future), failure, done)
                                                                      .detach();
  return spinUntil([&] { return done; }) && failure.empty();
}

// Peak signal-to-noise ratio in decibels over red, green and blue. The size of `a` drives the
// loops, so `b` must be at least as large.
double psnr(const QImage& a, const QImage& b) {
  double squared = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      for (const int shift : {16, 8, 0}) {
        const double d = static_cast<double>((p >> shift) & 0xFF) - static_cast<double>((q >> shift) & 0xFF);
        squared += d * d;
      }
    }
  }
  const double mse = squared / (a.width() * a.height() * 3.0);
  // Equal images have no error to divide by, so 99 stands for a perfect match. The test's limit of
  // 35 dB allows a mean squared error of about 20.6, or roughly 4.5 levels per channel.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(EndToEnd, TheWindowShowsTheEngineFrameAsFfmpegDecodesIt) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("velmor-bridge-e2e-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto clip = folder / "clip.mp4";
  const auto reference = folder / "frame.raw";
  velmor::ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=size=320x240:rate=30:duration=2", "-c:v", "libx264", "-pix_fmt",
                                        "yuv420p", clip.string()});
  // Frame 15 at 30 frames per second lies at 0.5 s, the time the test seeks to. The comma is
  // escaped because a bare one would separate two ffmpeg filters.
  velmor::ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-i", clip.string(), "-vf", "select=eq(n\\,15)",
                                        "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", reference.string()});

  application();
  TestHost host(true, QSize(320, 240));
  RegisterRuntimePlugin(host, EngineApi::linked());
  velmor::async_qt::QtExecutor executor;
  nb::VelmorRuntime runtime(host.appMessenger());
  std::string failure;
  auto session = awaitOn(
      velmor::async::SharedFuture<std::shared_ptr<nb::NativeRuntimeSession>>::from(runtime.createSession(executor)),
      failure);
  ASSERT_TRUE(session && *session) << failure;
  ASSERT_TRUE((*session)->nativePreview());

  const auto media = std::make_shared<const nb::MediaReference>("clip", "file://" + clip.string());
  const nb::MediaRange range(nb::MediaTime(0, 1), nb::MediaTime(2, 1));
  const auto layer = std::make_shared<const nb::VisualLayer>(
      nb::VisualLayerFields{.id = "v1", .mediaId = "clip", .sourceRange = range, .timelineRange = range});
  // The render size equals the clip's size and the preview bounds, so nothing is scaled and the
  // images can be compared pixel by pixel.
  const nb::ExecutionPlan plan(nb::ExecutionPlanFields{.audioLayers = {},
                                                       .duration = nb::MediaTime(2, 1),
                                                       .frameDuration = nb::MediaTime(1, 30),
                                                       .media = {media},
                                                       .renderSize = nb::RenderSize(320, 240),
                                                       .toneMapping = nb::RenderToneMapping::none(),
                                                       .visualLayers = {layer},
                                                       .revision = 1});
  ASSERT_TRUE(awaitOn((*session)->load(plan), failure)) << failure;
  ASSERT_TRUE(awaitDone(
      (*session)->updateNativePreviewBounds(ChannelMap{{"left", 0}, {"top", 0}, {"width", 320}, {"height", 240}}),
      failure))
      << failure;
  // Half a second, which is frame 15 and so the same picture as the reference.
  ASSERT_TRUE(awaitDone((*session)->seek(nb::MediaTime(1, 2)), failure)) << failure;
  // The session id is the engine handle written as decimal text.
  auto bridged = host.bridge().session(std::stoull((*session)->id()));
  ASSERT_NE(bridged, nullptr);
  EXPECT_NE(bridged->frameWake, nullptr);  // the linked engine's frame wait was found
  // The seek's frame may be on screen already when the seek answers.
  ASSERT_TRUE(spinUntil([&] { return bridged->presentedCount > 0; })) << bridged->failureText;
  spinFor(300);  // the seek's frame, then nothing newer

  std::ifstream raw(reference, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 320U * 240U * 4U);
  // QImage only wraps this memory, so `bytes` must outlive `expected`.
  const QImage expected(reinterpret_cast<const uchar*>(bytes.data()), 320, 240, QImage::Format_RGB32);
  const QImage shown = host.root().grab(QRect(0, 0, 320, 240)).toImage().convertToFormat(QImage::Format_RGB32);
  const double quality = psnr(shown, expected);
  EXPECT_GE(quality, 35.0) << bridged->failureText;
  // The pictures go beside the work folder, not into it, because the folder is deleted at the end.
  if (quality < 35.0) {
    shown.save(QString::fromStdString((fs::temp_directory_path() / "velmor-bridge-e2e-shown.png").string()));
    expected.save(QString::fromStdString((fs::temp_directory_path() / "velmor-bridge-e2e-expected.png").string()));
  }

  ASSERT_TRUE(awaitDone((*session)->close(), failure)) << failure;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace velmor_native_bridge::testing
