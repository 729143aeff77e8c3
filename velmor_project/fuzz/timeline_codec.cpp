// Any text given to the exchange-form readers is read or refused with a DocumentException; what
// is read writes back canonically (write, read, write gives the same text).
#include <velmor_project/persistence/timeline_codec.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/support/sequence_object.hpp"
#include <velmor_project/project_exception.hpp>

namespace {

using velmor::project::Json;

// One parsed JSON value is offered to ten reader and writer pairs, each checked by its own round
// trip. A DocumentException in the first pass ends only that pair's check, since refusing input is
// allowed. The second pass runs outside the try block, so refusing text the codec itself wrote
// escapes to the fuzzer as a failure, just as differing texts do through abort.
template <class Decode, class Encode>
void roundTrip(const Json& input, Decode decode, Encode encode) {
  std::string first;
  try {
    first = velmor::project::writeJson(encode(decode(input)));
  } catch (const velmor::project::DocumentException&) {
    return;
  }
  // The comparison is between two written texts, never with the input, whose spacing or key order
  // may differ.
  const std::string second = velmor::project::writeJson(encode(decode(velmor::project::readJson(first))));
  if (second != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::project;
  Json input;
  try {
    input = readJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const DocumentException&) {
    // Text that is not readable JSON is an expected refusal.
    return 0;
  }
  roundTrip(input, decodeTimelineDto, testing::sequenceObject);
  roundTrip(input, decodeTimelineFormat, encodeTimelineFormat);
  roundTrip(input, decodeStorylineDto, encodeStorylineDto);
  roundTrip(input, decodeElementDto, encodeElementDto);
  roundTrip(input, decodeConnectionDto, encodeConnectionDto);
  roundTrip(input, decodeTransitionDto, encodeTransitionDto);
  roundTrip(input, decodeTimeRange, encodeTimeRange);
  roundTrip(input, decodeAudioGainEnvelopeDto, encodeAudioGainEnvelopeDto);
  roundTrip(input, decodeParameterCurveDto, encodeParameterCurveDto);
  roundTrip(input, decodeParameterKeyframeDto, encodeParameterKeyframeDto);
  return 0;
}
