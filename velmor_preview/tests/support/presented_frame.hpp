#pragma once
// The engine session's newest presented frame, read through its lease and the shared texture, for
// the tests that drive the preview over the real engine (the library loaded by path).

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <velmor_ffi/lib/velmor_windows_ffi.h>
#include <velmor_gpu/device.hpp>

namespace velmor::preview::testing {

using namespace std::chrono_literals;

// The engine session's newest presented frame, read through its lease and the shared texture.
struct PresentedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;  // tight rows

  // Mean x of the pixels brighter than black, in frame pixels.
  [[nodiscard]] double centroidX() const {
    double sum = 0;
    double count = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
        if (p[0] + p[1] + p[2] <= 48) continue;
        sum += x;
        count += 1;
      }
    }
    return count > 0 ? sum / count : -1;
  }
  // Mean absolute difference of the colour bytes.
  [[nodiscard]] double differenceTo(const PresentedFrame& other) const {
    if (other.bgra.size() != bgra.size() || bgra.empty()) return 255;
    double total = 0;
    for (std::size_t i = 0; i < bgra.size(); ++i) {
      if (i % 4 != 3) total += std::abs(int(bgra[i]) - int(other.bgra[i]));
    }
    return total / (static_cast<double>(bgra.size()) * 3 / 4);
  }
};

class FrameReader {
 public:
  FrameReader() {
    void* library = ::dlopen(VELMOR_FFI_LIBRARY_PATH, RTLD_NOW);
    if (library == nullptr) throw std::runtime_error("no engine library");
    acquire_ = reinterpret_cast<decltype(acquire_)>(::dlsym(library, "velmor_frame_acquire"));
    release_ = reinterpret_cast<decltype(release_)>(::dlsym(library, "velmor_frame_release"));
    wait_ = reinterpret_cast<decltype(wait_)>(::dlsym(library, "velmor_frame_wait"));
    auto device = velmor::gpu::D3D11CreateDevice(nullptr);
    if (!acquire_ || !release_ || !wait_ || !device) throw std::runtime_error("no frame access");
    device_ = *device;
  }
  // The session's next frame after the one read last (a new generation), within `limit`.
  std::optional<PresentedFrame> next(std::uint64_t session, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::uint64_t generation = generation_;
      if (wait_(session, generation_, 200, &generation) < 0) return std::nullopt;
      if (generation == generation_) continue;
      generation_ = generation;
      return read(session);
    }
    return std::nullopt;
  }

 private:
  std::optional<PresentedFrame> read(std::uint64_t session) {
    VelmorFrameLease* lease = acquire_(session);
    if (lease == nullptr) return std::nullopt;
    auto opened = device_->OpenSharedResource(lease->shared_handle);
    std::optional<PresentedFrame> frame;
    if (opened) {
      const auto& desc = (*opened)->GetDesc();
      frame.emplace(PresentedFrame{desc.width, desc.height, {}});
      const std::span<std::uint8_t> pixels = (*opened)->pixels();
      const std::uint32_t pitch = (*opened)->row_pitch();
      for (std::uint32_t y = 0; y < desc.height; ++y) {
        frame->bgra.insert(frame->bgra.end(), pixels.begin() + static_cast<std::ptrdiff_t>(pitch) * y,
                           pixels.begin() + static_cast<std::ptrdiff_t>(pitch) * y + desc.width * 4);
      }
    }
    release_(lease);
    return frame;
  }

  VelmorFrameLease* (*acquire_)(std::uint64_t) = nullptr;
  void (*release_)(VelmorFrameLease*) = nullptr;
  std::int32_t (*wait_)(std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t*) = nullptr;
  std::shared_ptr<velmor::gpu::Device> device_;
  std::uint64_t generation_ = 0;
};

}  // namespace velmor::preview::testing
