// SubRip files from arbitrary bytes: reading answers cues or an error, never crashes, and cues
// that were read are written and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <velmor_ffi/lib/caption_files.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto cues = velmor::ffi::read_srt(bytes);
  if (!cues) return 0;
  const auto text = velmor::ffi::write_srt(*cues);
  if (!text) std::abort();
  const auto again = velmor::ffi::read_srt(*text);
  if (!again || *again != *cues) std::abort();
  return 0;
}
