// The movie-box parser over arbitrary bytes: every size and count comes from the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include <velmor_windows_media_foundation/native_probe.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const auto& box : velmor::windows_media_foundation::split_mp4_boxes(bytes)) {
    if (box.type.size() != 4 || box.payload.data() < data || box.payload.data() + box.payload.size() > data + size)
      __builtin_trap();
  }
  if (auto tracks = velmor::windows_media_foundation::parse_mp4_movie_tracks(bytes)) {
    for (const auto& t : *tracks)
      if (t.sample_description.size() < 8) __builtin_trap();
  }
  return 0;
}
