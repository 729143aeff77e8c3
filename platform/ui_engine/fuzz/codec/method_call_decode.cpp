// Decodes arbitrary bytes as a method call; a decoded call must survive a round trip.

#include <velmor_ui_engine/standard_codec.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::ui_engine;
  const auto call = StandardMethodCodec::decodeMethodCall({data, size});
  if (!call) return 0;
  const auto round = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(*call));
  if (!round || round->method != call->method || !(round->arguments == call->arguments)) std::abort();
  return 0;
}
