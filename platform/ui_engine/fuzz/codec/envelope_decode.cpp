// Decodes arbitrary bytes as a reply envelope; a decoded envelope must survive a round trip.

#include <velmor_ui_engine/standard_codec.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::ui_engine;
  const auto envelope = StandardMethodCodec::decodeEnvelope({data, size});
  // Rejecting the input is a valid outcome; only accepted input is checked further.
  if (!envelope) return 0;
  // There are two layers: the first dereference reaches the envelope, which holds a value or an
  // error, and the second reaches the value.
  const auto bytes = *envelope ? StandardMethodCodec::encodeSuccessEnvelope(**envelope)
                               : StandardMethodCodec::encodeErrorEnvelope(envelope->error());
  const auto round = StandardMethodCodec::decodeEnvelope(bytes);
  if (!round || round->has_value() != envelope->has_value()) std::abort();
  // Both sides are known to be of the same kind here, so testing one picks the comparison: the
  // values, or all four error fields.
  if (*round ? !(**round == **envelope)
             : (round->error().code != envelope->error().code || round->error().message != envelope->error().message ||
                !(round->error().details == envelope->error().details) ||
                round->error().stackTrace != envelope->error().stackTrace)) {
    std::abort();
  }
  return 0;
}
