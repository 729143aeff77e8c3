#pragma once
// A 44,100 Hz stereo 32-bit float RF64 file: its 92-byte header is written first with room for
// the sizes, and filled in by finish().

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

namespace velmor::processing_worker {

inline constexpr std::size_t rf64HeaderBytes = 92;

class Rf64Writer {
 public:
  explicit Rf64Writer(const std::filesystem::path& path);
  ~Rf64Writer();
  Rf64Writer(const Rf64Writer&) = delete;
  Rf64Writer& operator=(const Rf64Writer&) = delete;

  // Interleaved left/right frames.
  void write(std::span<const float> interleaved);
  void finish();
  [[nodiscard]] std::uint64_t frames() const noexcept { return frames_; }

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t frames_ = 0;
};

}  // namespace velmor::processing_worker
