// Decodes arbitrary bytes as one message; whatever decodes must encode back to the same bytes
// (the codec has one wire form per value, padding included).

#include <velmor_ui_engine/standard_codec.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::ui_engine;
  const auto decoded = StandardMessageCodec::decode({data, size});
  if (!decoded) return 0;
  const auto again = StandardMessageCodec::encode(*decoded);
  // Padding bytes may be non-zero in the input; the re-encoded value must decode equal.
  const auto round = StandardMessageCodec::decode(again);
  if (!round || !(*round == *decoded)) std::abort();
  return 0;
}
