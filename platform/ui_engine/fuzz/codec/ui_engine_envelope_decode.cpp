// Decodes arbitrary bytes as a reply envelope; a decoded envelope re-encodes to a stable form.

#include <cstdlib>

#include <velmor_ui_engine/standard_codec.hpp>

namespace {

// Encodes either kind of envelope, so the first and second passes go through the same path.
velmor::ui_engine::ChannelBytes encode(const velmor::ui_engine::Envelope& envelope) {
  using velmor::ui_engine::StandardMethodCodec;
  return envelope ? StandardMethodCodec::encodeSuccessEnvelope(*envelope)
                  : StandardMethodCodec::encodeErrorEnvelope(envelope.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::ui_engine;
  const auto envelope = StandardMethodCodec::decodeEnvelope({data, size});
  if (!envelope) return 0;
  const auto canonical = encode(*envelope);
  const auto again = StandardMethodCodec::decodeEnvelope(canonical);
  // The null test must come first because the later ones dereference the result. The second
  // encoding is compared with the first, not with the input, so input that decodes without being
  // in the encoder's own form still passes.
  if (!again || again->has_value() != envelope->has_value() || encode(*again) != canonical) std::abort();
  return 0;
}
