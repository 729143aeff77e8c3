#pragma once
// The plug-in's messenger: the registrar's, used only while the engine reports it available. A
// send during teardown is dropped and its reply handler answered at once with nothing.

#include <velmor_ui_engine/binary_messenger.hpp>

namespace velmor_native::detail {

class LiveMessenger final : public velmor::ui_engine::BinaryMessenger {
 public:
  explicit LiveMessenger(velmor::ui_engine::BinaryMessenger& messenger) : messenger_(messenger) {}

  void Send(const std::string& channel, velmor::ui_engine::ChannelBytes message,
            velmor::ui_engine::BinaryReplyHandler reply) override {
    if (!messenger_->IsAvailable()) {
      if (reply) reply({});
      return;
    }
    messenger_->Send(channel, std::move(message), std::move(reply));
  }
  void SetMessageHandler(const std::string& channel, velmor::ui_engine::BinaryMessageHandler handler) override {
    if (messenger_->IsAvailable()) messenger_->SetMessageHandler(channel, std::move(handler));
  }
  void AddRef() noexcept override { messenger_->AddRef(); }
  void Release() noexcept override { messenger_->Release(); }
  [[nodiscard]] bool IsAvailable() const noexcept override { return messenger_->IsAvailable(); }

 private:
  velmor::ui_engine::MessengerRef messenger_;
};

}  // namespace velmor_native::detail
