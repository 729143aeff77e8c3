#pragma once
// What the native preview views need of a runtime session: whether it has a native preview, and
// the two preview-window messages, sent with "sessionId" first. After each successful
// "previewBounds" of a non-empty size the session keeps the engine's preview resolution at that
// size (each side limited to 1..8192): one "configurePreview" in flight at a time, the newest
// pending size next, and the bounds call completes once the size it asked for is configured.

#include <string>

#include <velmor_async/shared_future.hpp>
#include <velmor_ui_engine/channel_value.hpp>

namespace velmor::native_bridge {

class RuntimeSessionPreviewBinding {
 public:
  virtual ~RuntimeSessionPreviewBinding() = default;
  [[nodiscard]] virtual const std::string& id() const noexcept = 0;
  [[nodiscard]] virtual bool nativePreview() const noexcept = 0;
  [[nodiscard]] virtual bool isClosed() const noexcept = 0;
  [[nodiscard]] virtual async::SharedFuture<> updateNativePreviewBounds(ui_engine::ChannelMap message) = 0;
  [[nodiscard]] virtual async::SharedFuture<> updateNativePreviewOverlay(ui_engine::ChannelMap message) = 0;
};

}  // namespace velmor::native_bridge
