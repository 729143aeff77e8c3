// The preview-window messages of a session and the engine preview resolution that follows them.
#include <algorithm>
#include <utility>

#include <velmor_native_bridge/session/native_runtime_session.hpp>

namespace velmor::native_bridge {
namespace {

// Upper limit for each side of the preview resolution sent to the engine.
constexpr std::int64_t kMaximumPreviewSide = 8192;

WireMap previewConfiguration(std::int64_t width, std::int64_t height) {
  WireMap resolution = WireMap::object();
  resolution["width"] = width;
  resolution["height"] = height;
  WireMap configuration = WireMap::object();
  configuration["quality"] = "balanced";
  configuration["mediaMode"] = "automatic";
  configuration["maximumResolution"] = std::move(resolution);
  configuration["positionUpdateFrequency"] = 30.0;
  configuration["allowsProxyFallbackToOriginal"] = true;
  WireMap parameters = WireMap::object();
  parameters["configuration"] = std::move(configuration);
  return parameters;
}

// Width and height of a message, when both are integers above 0.
std::optional<std::pair<std::int64_t, std::int64_t>> positiveSize(const ui_engine::ChannelMap& message) {
  const auto* width = message.find("width");
  const auto* height = message.find("height");
  if (width == nullptr || height == nullptr || !width->isInteger() || !height->isInteger()) return std::nullopt;
  const auto w = width->integerOr(0);
  const auto h = height->integerOr(0);
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair{w, h};
}

}  // namespace

// Puts this session's id first and skips any sessionId in the message, so a caller cannot address
// another session and the key does not appear twice. Other entries keep their order.
ui_engine::ChannelMap NativeRuntimeSession::withSessionId(const ui_engine::ChannelMap& message) const {
  ui_engine::ChannelMap out;
  out.set("sessionId", id_);
  for (const auto& [key, value] : message.entries()) {
    if (const auto* name = key.as<std::string>(); name != nullptr && *name == "sessionId") continue;
    out.append(key, value);
  }
  return out;
}

async::SharedFuture<> NativeRuntimeSession::updateNativePreviewBounds(ui_engine::ChannelMap message) {
  return async::SharedFuture<>::from(previewBoundsOn(shared_from_this(), std::move(message)));
}

async::SharedFuture<> NativeRuntimeSession::updateNativePreviewOverlay(ui_engine::ChannelMap message) {
  return async::SharedFuture<>::from(runtime_.transport().updatePreview("previewOverlay", withSessionId(message)));
}

// Forwards the bounds first, then brings the engine's preview resolution in line with them. The
// returned future covers both steps, so it also fails when configuring the resolution fails.
async::Task<void> NativeRuntimeSession::previewBoundsOn(std::shared_ptr<NativeRuntimeSession> self,
                                                        ui_engine::ChannelMap message) {
  co_await self->runtime_.transport().updatePreview("previewBounds", self->withSessionId(message));
  if (self->closed_ || !self->nativePreview_) co_return;
  const auto size = positiveSize(message);
  if (!size) co_return;  // a hide message configures nothing
  // Each side is limited on its own, so the aspect ratio can change: 10000 by 500 becomes 8192 by
  // 500.
  const PreviewSize wanted{std::clamp<std::int64_t>(size->first, 1, kMaximumPreviewSide),
                           std::clamp<std::int64_t>(size->second, 1, kMaximumPreviewSide)};
  auto& sizing = self->previewSizing_;
  // A waiting size has to be replaced even if the wanted one is already configured, or the
  // outdated size would still be sent.
  if (sizing.configured == wanted && !sizing.pending) co_return;
  sizing.pending = wanted;
  if (sizing.drain) {
    // A local copy, because the drain resets the member before it completes the future.
    const auto drain = *sizing.drain;
    co_await drain;
    co_return;
  }
  async::Completer<> done;
  const auto drain = done.future();
  sizing.drain = drain;
  drainPreviewSizes(self, std::move(done)).detach();
  co_await drain;
}

// Sends sizes one after another and keeps only the newest waiting one: if 100, 200 and 300 wide
// arrive during a call, only 300 follows. Callers that join share the result.
async::Task<void> NativeRuntimeSession::drainPreviewSizes(std::shared_ptr<NativeRuntimeSession> self,
                                                          async::Completer<> done) {
  std::exception_ptr failure;
  auto& sizing = self->previewSizing_;
  try {
    while (sizing.pending && !self->closed_) {
      const PreviewSize size = *std::exchange(sizing.pending, std::nullopt);
      // The size may have been configured by the previous round, so a repeat is skipped.
      if (sizing.configured == size) continue;
      (void)co_await self->call("configurePreview", previewConfiguration(size.width, size.height));
      // Recorded only after the engine has accepted it, so a size that failed is sent again when
      // next requested.
      sizing.configured = size;
    }
  } catch (...) {
    failure = std::current_exception();
    sizing.pending.reset();
  }
  // Cleared before done is settled, so a bounds update made on completion starts a new drain.
  sizing.drain.reset();
  if (failure) {
    done.fail(failure);
  } else {
    done.complete();
  }
}

}  // namespace velmor::native_bridge
