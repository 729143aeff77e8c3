/*
 * Inspects what the preview audio code leaves behind: the file names in a test's folder, the
 * samples of a WAV file, and the moment the window renderer goes idle. A test passes `options` to
 * the code it exercises, and calls `settle` before checking results that the rendering thread
 * produces.
 */
#include "support/preview_fixtures.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace velmor::runtime::testing {
namespace fs = std::filesystem;

std::vector<std::string> PreviewFolder::files() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path())) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so sorting lets tests compare against a literal list.
  std::ranges::sort(names);
  return names;
}

std::shared_ptr<PreviewAudioOptions> PreviewFolder::options() const {
  auto options = std::make_shared<PreviewAudioOptions>();
  options->folder = path();
  return options;
}

std::vector<std::int16_t> wav_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < kPreparedWavHeaderBytes) throw std::runtime_error("short WAV " + path.string());
  std::vector<std::int16_t> samples((bytes.size() - kPreparedWavHeaderBytes) / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The unsigned casts stop a byte of 0x80 or more from sign-extending into the high half. Bytes
    // FE FF join to 0xFFFE, which is -2. An odd last byte is dropped by the division above.
    const auto lo = static_cast<unsigned char>(bytes[kPreparedWavHeaderBytes + 2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[kPreparedWavHeaderBytes + 2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
  }
  return samples;
}

void settle(const MixedAudioWindowsHandle& handle) {
  for (;;) {
    {
      auto guard = handle.state().fields.lock();
      // A lock that cannot be taken also ends the wait, as its state can no longer be read. Both
      // fields are checked under one lock, so a request turning into a render is not mistaken for
      // idle.
      if (!guard || (!(*guard)->requested && !(*guard)->rendering)) return;
    }
    // Sleeps outside the guard's scope, so the rendering thread can take the lock to make
    // progress. There is no time limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velmor::runtime::testing
