/*
 * Writes the null device's mix as a 32-bit float WAV file: a 44-byte header built in memory, then
 * the samples. Each flush takes the whole mix so far and replaces the file.
 */
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

#include <velmor_core_audio/backend.hpp>

namespace velmor::core_audio {
namespace {

static_assert(std::endian::native == std::endian::little, "the WAV writer stores native little-endian values");

template <class T>
void put(std::vector<unsigned char>& out, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

HRESULT WavFileAudioBackend::flush() {
  auto samples = mixed_samples();
  auto data_bytes = samples.size() * sizeof(float);
  // Both size fields are 32 bits wide, and the first one also counts 36 header bytes.
  if (data_bytes > 0xFFFF'FFFFULL - 36) return com::E_INVALIDARG;
  std::vector<unsigned char> header;
  header.insert(header.end(), {'R', 'I', 'F', 'F'});
  // Counts everything after the first 8 bytes: 1,440 frames give 11,520 data bytes and 11,556
  // here.
  put<std::uint32_t>(header, static_cast<std::uint32_t>(36 + data_bytes));
  header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put<std::uint32_t>(header, 16);
  put<std::uint16_t>(header, 3);  // IEEE float
  put<std::uint16_t>(header, kChannels);
  put<std::uint32_t>(header, kSampleRate);
  put<std::uint32_t>(header, kSampleRate * kChannels * 4);
  put<std::uint16_t>(header, kChannels * 4);
  put<std::uint16_t>(header, 32);
  header.insert(header.end(), {'d', 'a', 't', 'a'});
  put<std::uint32_t>(header, static_cast<std::uint32_t>(data_bytes));

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path_.c_str(), "wb"), &std::fclose);
  if (!file) return com::E_ACCESSDENIED;
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() ||
      std::fwrite(samples.data(), sizeof(float), samples.size(), file.get()) != samples.size())
    return com::HRESULT_DISK_FULL;
  // Closed by hand because buffered data can still fail to reach the disk here; release() keeps
  // the pointer from closing it twice.
  if (std::fclose(file.release()) != 0) return com::HRESULT_DISK_FULL;
  return com::S_OK;
}

}  // namespace velmor::core_audio
