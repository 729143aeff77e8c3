#pragma once
// The UI side of "velmor_native/fullscreen", which no native handler serves in this system: calls
// meet the missing-plug-in error. "setFullscreen" calls are chained process-wide, each waiting
// for the one before it (whatever its outcome).

#include <functional>
#include <memory>

#include <velmor_async/task.hpp>
#include <velmor_native/native_channel_binding.hpp>

namespace velmor::native {

class NativeFullscreenSession {
 public:
  static constexpr const char* channelName = "velmor_native/fullscreen";

  // `onExit` is for leaving fullscreen from the native side.
  explicit NativeFullscreenSession(std::function<void()> onExit);
  ~NativeFullscreenSession();

  // Sends "setFullscreen" with `value` while this session owns the channel.
  async::Task<void> setFullscreen(bool value);
  // Once only: gives the channel up; with `restore`, leaves fullscreen natively when it owned it.
  void dispose(bool restore);
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }
  [[nodiscard]] NativeChannelBinding& binding() noexcept { return *binding_; }

 private:
  std::shared_ptr<NativeChannelBinding> binding_;
  std::function<void()> onExit_;
  bool disposed_ = false;
};

// Through the chain: with `restoring`, sent only while no binding owns the channel.
async::Task<void> chainFullscreenCall(bool value, bool restoring, std::shared_ptr<const NativeChannelBinding> owner);

}  // namespace velmor::native
