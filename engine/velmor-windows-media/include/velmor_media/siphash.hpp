#pragma once
// SipHash-1-3: one compression round per 8-byte word and three finalisation rounds, keyed by two
// 64-bit words. Names the thumbnail cache's files, checks their payloads and seeds the memory
// cache's hasher.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmor::media {

// An incremental hasher: `update` any number of times, then `finish` once.
class SipHasher13 {
 public:
  constexpr SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view bytes) noexcept;
  // Little-endian bytes of the integer.
  void update_le(std::uint64_t value, std::size_t byte_count) noexcept;
  [[nodiscard]] std::uint64_t finish() noexcept;

 private:
  void absorb(std::uint64_t word) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t tail_size_ = 0;
  std::uint64_t length_ = 0;
};

[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

}  // namespace velmor::media
