/*
 * Asks the native side for the application's information over a method channel and turns the reply
 * into a map of texts; a null reply means an empty map, and any other shape throws
 * DeviceInfoFormatError.
 */
#include <velmor_native/native_device_info.hpp>

#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::native {

namespace {

ApplicationInfo applicationInfoFrom(const ui_engine::ChannelValue& reply) {
  ApplicationInfo info;
  if (reply.isNull()) return info;
  const auto* map = reply.as<ui_engine::ChannelMap>();
  if (map == nullptr) throw DeviceInfoFormatError("getApplicationInfo answered something other than a map");
  // One entry with a non-text key or value rejects the whole reply, so callers never get a partial
  // map.
  for (const auto& [key, value] : map->entries()) {
    const auto* name = key.as<std::string>();
    const auto* text = value.as<std::string>();
    if (name == nullptr || text == nullptr) {
      throw DeviceInfoFormatError("getApplicationInfo answered a map that does not hold texts only");
    }
    info.insert_or_assign(*name, *text);
  }
  return info;
}

}  // namespace

NativeDeviceInfo::NativeDeviceInfo(ui_engine::BinaryMessenger& messenger) : messenger_(messenger) {}

async::Task<ApplicationInfo> NativeDeviceInfo::readApplicationInfo() const {
  const ui_engine::AppMethodChannel channel(*messenger_.get(), channelName);
  const ui_engine::ChannelValue reply = co_await channel.invokeMethod("getApplicationInfo");
  co_return applicationInfoFrom(reply);
}

}  // namespace velmor::native
