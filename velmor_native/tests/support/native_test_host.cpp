/*
 * Records method calls on their way from the UI side to the plug-in, installs the recorder and a
 * hand-driven frame clock as defaults, and prints calls as short text. A test acts, runs frame()
 * or settle(), then takes the recorded calls and compares their descriptions.
 */
#include "native_test_host.hpp"

#include <QtCore/QCoreApplication>

#include <velmor_native/native_channel.hpp>
#include <velmor_native/velmor_native_plugin_c_api.hpp>

namespace velmor::native::testing {

using ui_engine::ChannelList;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

void RecordingMessenger::Send(const std::string& channel, ui_engine::ChannelBytes message,
                              ui_engine::BinaryReplyHandler reply) {
  // Decoded before the move below gives the bytes away. A message that is not a method call is
  // forwarded but not recorded.
  if (auto call = ui_engine::StandardMethodCodec::decodeMethodCall(message)) sent_.push_back({channel, *call});
  inner_.Send(channel, std::move(message), std::move(reply));
}

// Splits the record in two and keeps the sending order in both, so calls on other channels stay
// for a later take.
std::vector<SentCall> RecordingMessenger::take(const std::string& channel) {
  std::vector<SentCall> matching;
  std::vector<SentCall> rest;
  for (SentCall& call : sent_)
    (channel.empty() || call.channel == channel ? matching : rest).push_back(std::move(call));
  sent_ = std::move(rest);
  return matching;
}

NativeTestHost::NativeTestHost(bool withPlugin) : messenger(host.appEnd()), clock(frames) {
  if (withPlugin) VelmorNativePluginCApiRegisterWithRegistrar(&host);
  setDefaultMessenger(&messenger);
  ui::FrameClock::setDefault(&clock);
  host.top.show();
  settle();
}

// Messages still pending run first, while the default clock and messenger are in place.
NativeTestHost::~NativeTestHost() {
  settle();
  ui::FrameClock::setDefault(nullptr);
  setDefaultMessenger(nullptr);
}

void NativeTestHost::settle() {
  // Several passes, since handling one message can post another; the fixed count keeps endless
  // reposting from hanging a test.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

void NativeTestHost::frame() {
  frames.pumpFrame();
  settle();
}

std::string describeValue(const ChannelValue& value) {
  if (value.isNull()) return "null";
  if (const auto* b = value.as<bool>()) return *b ? "true" : "false";
  if (value.isInteger()) return std::to_string(value.integerOr(0));
  if (const auto* d = value.as<double>()) {
    // std::to_string writes six decimals: 44.0 gives "44.000000", trimmed to "44." and then "44",
    // while 0.5 stays "0.5".
    std::string text = std::to_string(*d);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
  }
  if (const auto* s = value.as<std::string>()) return *s;
  if (const auto* list = value.as<ChannelList>()) {
    std::string text = "[";
    for (const ChannelValue& item : *list) text += (text.size() > 1 ? "," : "") + describeValue(item);
    return text + "]";
  }
  if (const auto* map = value.as<ChannelMap>()) {
    std::string text = "{";
    for (const auto& [key, item] : map->entries())
      text += (text.size() > 1 ? " " : "") + describeValue(key) + ":" + describeValue(item);
    return text + "}";
  }
  return "?";
}

std::vector<std::string> describe(const std::vector<SentCall>& calls) {
  std::vector<std::string> out;
  for (const SentCall& sent : calls) {
    out.push_back(sent.call.arguments.isNull() ? sent.call.method
                                               : sent.call.method + " " + describeValue(sent.call.arguments));
  }
  return out;
}

}  // namespace velmor::native::testing
