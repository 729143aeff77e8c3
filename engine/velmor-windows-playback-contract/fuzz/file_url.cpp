// File URLs from arbitrary text: both path mappings answer a path or an error, never crash, a
// local path never holds NUL or climbs with a ".." segment, and a path that came out of a URL
// comes back unchanged through its own URL.

#include <velmor_playback_contract/file_url.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace pc = velmor::playback_contract;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pc::windows_path_from_file_url(text);
  const auto path = pc::local_path_from_file_url(text);
  if (!path) return 0;
  if (path->find('\0') != std::string::npos || !path->starts_with('/')) std::abort();
  if (path->find("/../") != std::string::npos || path->ends_with("/..")) std::abort();
  const auto url = pc::file_url_from_local_path(*path);
  if (!url) std::abort();
  const auto again = pc::local_path_from_file_url(*url);
  if (!again || *again != *path) std::abort();
  return 0;
}
