#pragma once
// Plain values of the graphics stand-in: formats, texture descriptions, boxes and mapped memory.
// Format and flag values are the platform's, since they travel as numbers (cache keys, plans).

#include <cstdint>
#include <expected>

#include <velmor_com/hresult.hpp>

namespace velmor::gpu {

using com::HRESULT;
template <class T>
using Result = std::expected<T, HRESULT>;

enum class Format : std::uint32_t {
  UNKNOWN = 0,
  R16G16B16A16_FLOAT = 10,
  R16G16_UNORM = 35,
  R16_UNORM = 56,
  R8G8B8A8_UNORM = 28,
  B8G8R8A8_UNORM = 87,
  B8G8R8X8_UNORM = 88,
  NV12 = 103,
  P010 = 104,
};

// Bytes per pixel of the packed formats; for the 4:2:0 formats, bytes per luma sample.
[[nodiscard]] constexpr std::uint32_t bytes_per_pixel(Format format) noexcept {
  switch (format) {
    case Format::R16G16B16A16_FLOAT:
      return 8;
    case Format::R16G16_UNORM:
      return 4;
    case Format::R16_UNORM:
      return 2;
    case Format::R8G8B8A8_UNORM:
    case Format::B8G8R8A8_UNORM:
    case Format::B8G8R8X8_UNORM:
      return 4;
    case Format::NV12:
      return 1;
    case Format::P010:
      return 2;
    case Format::UNKNOWN:
      break;
  }
  return 0;
}
// NV12 and P010: a luma plane followed by a half-height plane of interleaved chroma pairs.
[[nodiscard]] constexpr bool is_planar(Format format) noexcept {
  return format == Format::NV12 || format == Format::P010;
}

enum class Usage : std::uint32_t { DEFAULT = 0, IMMUTABLE = 1, DYNAMIC = 2, STAGING = 3 };

inline constexpr std::uint32_t BIND_SHADER_RESOURCE = 0x8;
inline constexpr std::uint32_t BIND_RENDER_TARGET = 0x20;
inline constexpr std::uint32_t BIND_UNORDERED_ACCESS = 0x80;
inline constexpr std::uint32_t BIND_DECODER = 0x200;
inline constexpr std::uint32_t CPU_ACCESS_WRITE = 0x10000;
inline constexpr std::uint32_t CPU_ACCESS_READ = 0x20000;
inline constexpr std::uint32_t RESOURCE_MISC_SHARED = 0x2;

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;  // recorded; only level 0 holds pixels
  std::uint32_t array_size = 1;
  Format format = Format::UNKNOWN;
  std::uint32_t sample_count = 1;
  Usage usage = Usage::DEFAULT;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;

  friend bool operator==(const TextureDesc&, const TextureDesc&) = default;
};

// Initial or uploaded pixels: rows `row_pitch` bytes apart (planar formats: luma rows, then chroma
// rows, at the same pitch).
struct SubresourceData {
  const void* data = nullptr;
  std::uint32_t row_pitch = 0;
};

// A region of a subresource, right and bottom exclusive.
struct Box {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t front = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint32_t back = 1;
};

struct MappedSubresource {
  const std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
};

// A legacy shared handle: a process-wide number, never 0 for a live texture.
using SharedHandle = std::uint64_t;

}  // namespace velmor::gpu
