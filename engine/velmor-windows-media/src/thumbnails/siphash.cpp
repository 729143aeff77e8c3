/*
 * Computes SipHash-1-3, a keyed hash with one mixing round per 8-byte word and three at the end.
 * Input may arrive in pieces of any size: leftover bytes wait in tail_ until eight are together,
 * so split input hashes like the same bytes in one call. finish changes the state without
 * resetting it, so it is called once, after the last update.
 */
#include <velmor_media/siphash.hpp>

#include <bit>

namespace velmor::media {
namespace {

constexpr void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

void SipHasher13::absorb(std::uint64_t word) noexcept {
  v3_ ^= word;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

void SipHasher13::update(std::span<const std::uint8_t> bytes) noexcept {
  length_ += bytes.size();
  std::size_t i = 0;
  // Completes the word left open by an earlier call. With three bytes waiting, the next one is
  // shifted by 24 bits.
  while (tail_size_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * tail_size_);
    if (++tail_size_ == 8) {
      absorb(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    // Building the word by shifts fixes little-endian order on any machine.
    for (std::size_t b = 0; b < 8; ++b) word |= static_cast<std::uint64_t>(bytes[i + b]) << (8 * b);
    absorb(word);
  }
  for (; i < bytes.size(); ++i) tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_size_++);
}

void SipHasher13::update(std::string_view bytes) noexcept {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher13::update_le(std::uint64_t value, std::size_t byte_count) noexcept {
  std::uint8_t bytes[8];
  // Counts above 8 are treated as 8. The value 0x0102 with a count of 2 feeds 02, then 01.
  for (std::size_t b = 0; b < byte_count && b < 8; ++b) bytes[b] = static_cast<std::uint8_t>(value >> (8 * b));
  update(std::span<const std::uint8_t>(bytes, byte_count < 8 ? byte_count : 8));
}

std::uint64_t SipHasher13::finish() noexcept {
  // tail_ holds at most seven bytes here, which leaves the top byte free for the length modulo
  // 256.
  const std::uint64_t last = tail_ | (length_ << 56);
  absorb(last);
  v2_ ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  SipHasher13 hasher(k0, k1);
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace velmor::media
