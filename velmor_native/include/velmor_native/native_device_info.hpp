#pragma once
// The application's version and build, as the window plug-in reports them on
// "velmor_native/device_info".
//
// `readApplicationInfo` fails with what the channel gives (MissingHandlerException without the
// plug-in, ChannelException for a platform error) or with DeviceInfoFormatError for a reply that
// is neither null nor a map of texts. A null reply is the empty map. It sets no deadline of its
// own: the caller decides how long to wait.

#include <map>
#include <stdexcept>
#include <string>

#include <velmor_async/task.hpp>
#include <velmor_ui_engine/binary_messenger.hpp>

namespace velmor::native {

class DeviceInfoFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ApplicationInfo = std::map<std::string, std::string>;

class NativeDeviceInfo {
 public:
  static constexpr const char* channelName = "velmor_native/device_info";

  // `messenger` is the app end; it is kept by reference count.
  explicit NativeDeviceInfo(ui_engine::BinaryMessenger& messenger);

  [[nodiscard]] async::Task<ApplicationInfo> readApplicationInfo() const;

 private:
  ui_engine::MessengerRef messenger_;
};

}  // namespace velmor::native
