/*
 * Turns a seed into a list of byte messages for feeding to a handler. One generator is passed by
 * reference through the whole run: it shapes each argument tree, the codec encodes the tree as a
 * call, and the call is then cut into prefixes. Purely random bytes follow from the same
 * generator.
 */
#pragma once
// Hostile input for a channel's handler: method calls with random argument trees, cut short at
// every length, and random bytes. The same seed gives the same messages.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor::plugin_testing {

// Kinds 7 and 8 are the containers. From depth 3 on only the seven plain kinds are drawn, so the
// recursion ends after at most three nested containers.
inline ui_engine::ChannelValue randomValue(std::mt19937& random, int depth = 0) {
  using namespace ui_engine;
  const int kind = static_cast<int>(random() % (depth > 2 ? 7 : 9));
  switch (kind) {
    case 0:
      return ChannelValue();
    case 1:
      return ChannelValue(random() % 2 == 0);
    case 2:
      return ChannelValue(static_cast<std::int32_t>(random()));
    case 3:
      // The shift moves a 32-bit draw past the 32-bit range: 4096 becomes 4294967296, while the
      // result stays below 2^52.
      return ChannelValue(static_cast<std::int64_t>(random()) << 20);
    case 4:
      return ChannelValue(static_cast<double>(random()) / 7.0 - 1e5);
    case 5:
      return ChannelValue(std::string(random() % 6, static_cast<char>('a' + random() % 26)));
    case 6:
      return ChannelValue(ChannelBytes(random() % 5, 7));
    case 7: {
      ChannelList list;
      for (unsigned i = random() % 4; i > 0; --i) list.push_back(randomValue(random, depth + 1));
      return list;
    }
    default: {
      // Names such as "id", "x" and "maximumFileCount" are ones handlers look up, so a lookup can
      // find a value of the wrong kind instead of nothing. The `% 13` below must equal the number
      // of names.
      static const char* keys[] = {"id",
                                   "rect",
                                   "path",
                                   "bytes",
                                   "mode",
                                   "sessionId",
                                   "enabled",
                                   "headerHeight",
                                   "x",
                                   "width",
                                   "selectionMode",
                                   "allowedExtensions",
                                   "maximumFileCount"};
      ChannelMap map;
      for (unsigned i = random() % 5; i > 0; --i) map.set(keys[random() % 13], randomValue(random, depth + 1));
      return map;
    }
  }
}

// Every proper prefix of random calls of `methods`, then random byte strings.
inline std::vector<ui_engine::ChannelBytes> truncatedCalls(const std::vector<std::string>& methods, unsigned seed,
                                                           int callsPerMethod = 20) {
  // Since every draw advances this one generator, adding a method or changing `callsPerMethod`
  // alters the messages after it.
  std::mt19937 random(seed);
  std::vector<ui_engine::ChannelBytes> messages;
  for (const std::string& method : methods) {
    for (int i = 0; i < callsPerMethod; ++i) {
      const auto call = ui_engine::StandardMethodCodec::encodeMethodCall({method, randomValue(random)});
      // A call of 10 bytes gives 10 messages, of 0 to 9 bytes; the first is empty and the whole
      // call is left out.
      for (std::size_t cut = 0; cut < call.size(); ++cut) messages.emplace_back(call.begin(), call.begin() + cut);
    }
  }
  for (int i = 0; i < 500; ++i) {
    ui_engine::ChannelBytes bytes(random() % 40);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    messages.push_back(std::move(bytes));
  }
  return messages;
}

}  // namespace velmor::plugin_testing
