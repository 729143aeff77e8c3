#pragma once
// One owner at a time for a method channel of the default messenger: a later `bind` takes the
// channel over, after which the earlier binding neither handles calls nor may clear the handler.
// Owners are kept process-wide by (messenger, channel name). UI thread only.

#include <memory>
#include <string>

#include <velmor_native/native_channel.hpp>

namespace velmor::native {

class NativeChannelBinding {
 public:
  explicit NativeChannelBinding(std::string channel);
  NativeChannelBinding(const NativeChannelBinding&) = delete;
  NativeChannelBinding& operator=(const NativeChannelBinding&) = delete;

  [[nodiscard]] const std::string& channel() const noexcept { return channel_; }
  // Makes this binding the owner and installs `handler`.
  void bind(AsyncMethodHandler handler);
  // False when not the owner; otherwise gives the channel up and removes the handler.
  bool unbind();
  [[nodiscard]] bool isOwner() const;
  // Whether any binding owns the channel.
  [[nodiscard]] bool hasOwner() const;

 private:
  std::string channel_;
  std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
};

}  // namespace velmor::native
