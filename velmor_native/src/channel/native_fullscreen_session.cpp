/*
 * Runs fullscreen changes one after another across all sessions. Both setFullscreen and the
 * restore on dispose go through one chain, where a call puts its own future at the tail and waits
 * for the one it replaced. Ownership is checked only when a call's turn comes, so a request whose
 * session has lost the channel by then ends without sending.
 */
#include <velmor_native/native_fullscreen_session.hpp>

#include <velmor_async/shared_future.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::native {
namespace {

// The tail of the chain: completes (never fails) when the latest call has finished.
async::SharedFuture<void>& chainTail() {
  static async::SharedFuture<void> tail = async::SharedFuture<void>::ready();
  return tail;
}

async::Task<void> send(bool value) {
  co_await invokeNative(NativeFullscreenSession::channelName, "setFullscreen", value);
}

}  // namespace

async::Task<void> chainFullscreenCall(bool value, bool restoring, std::shared_ptr<const NativeChannelBinding> owner) {
  const async::SharedFuture<void> previous = chainTail();
  auto done = std::make_shared<async::Completer<void>>();
  // Replaced before the first await, so that the next caller queues behind this one: with calls A,
  // B and C, B waits for A's future and C for B's.
  chainTail() = done->future();
  std::exception_ptr failure;
  try {
    co_await previous;
    // A restore must not undo the fullscreen of a session that took the channel while this call
    // was waiting.
    const bool allowed = restoring ? !owner->hasOwner() : owner->isOwner();
    if (allowed) co_await send(value);
  } catch (...) {
    failure = std::current_exception();
  }
  // Completed after a failure too, and before the rethrow; otherwise the calls behind it would
  // wait forever.
  done->complete();
  if (failure) std::rethrow_exception(failure);
}

NativeFullscreenSession::NativeFullscreenSession(std::function<void()> onExit)
    : binding_(std::make_shared<NativeChannelBinding>(channelName)), onExit_(std::move(onExit)) {
  binding_->bind([this](ui_engine::MethodCall) -> async::Task<ui_engine::ChannelValue> {
    if (!disposed_ && onExit_) onExit_();
    co_return ui_engine::ChannelValue();
  });
}

NativeFullscreenSession::~NativeFullscreenSession() { dispose(false); }

async::Task<void> NativeFullscreenSession::setFullscreen(bool value) {
  if (disposed_) co_return;
  co_await chainFullscreenCall(value, false, binding_);
}

void NativeFullscreenSession::dispose(bool restore) {
  if (disposed_) return;
  disposed_ = true;
  const bool wasOwner = binding_->unbind();
  if (!wasOwner || !restore) return;
  // The binding is a parameter and not a capture: parameters live in the coroutine frame, while
  // captures would go with the temporary lambda. The restore can therefore outlive the session.
  [](std::shared_ptr<const NativeChannelBinding> binding) -> async::Task<void> {
    try {
      co_await chainFullscreenCall(false, true, std::move(binding));
    } catch (const std::exception& e) {
      nativeDebugLog(std::string("Could not restore native fullscreen: ") + e.what());
    }
  }(binding_)
                                                                 .detach();
}

}  // namespace velmor::native
