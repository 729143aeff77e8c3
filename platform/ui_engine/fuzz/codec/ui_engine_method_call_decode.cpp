// Decodes arbitrary bytes as a method call; a decoded call re-encodes to a stable form.

#include <cstdlib>

#include <velmor_ui_engine/standard_codec.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::ui_engine;
  const auto call = StandardMethodCodec::decodeMethodCall({data, size});
  if (!call) return 0;
  const auto canonical = StandardMethodCodec::encodeMethodCall(*call);
  const auto again = StandardMethodCodec::decodeMethodCall(canonical);
  if (!again || again->method != call->method || StandardMethodCodec::encodeMethodCall(*again) != canonical) {
    std::abort();
  }
  return 0;
}
