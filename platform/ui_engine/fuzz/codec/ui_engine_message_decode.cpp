// Decodes arbitrary bytes as one message. Whatever decodes encodes to a canonical form (padding
// zeroed) that decodes and encodes to the same bytes again; bytes are compared, so NaN payloads
// count as equal.

#include <cstdlib>

#include <velmor_ui_engine/standard_codec.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::ui_engine;
  const auto decoded = StandardMessageCodec::decode({data, size});
  if (!decoded) return 0;
  const auto canonical = StandardMessageCodec::encode(*decoded);
  const auto again = StandardMessageCodec::decode(canonical);
  if (!again || StandardMessageCodec::encode(*again) != canonical) std::abort();
  return 0;
}
