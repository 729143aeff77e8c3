/*
 * Encodes bytes as padded base64, four output characters for every three input bytes. A table
 * built at compile time maps 12 bits to two characters, so a full group costs two lookups, and a
 * tail of one or two bytes is filled up with '='. The string version sizes its buffer first and
 * lets the raw writer fill it.
 */
#include <velmor_playback_contract/base64.hpp>

#include <cstring>

namespace velmor::playback_contract {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table lookup per pair instead of per character.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs{} {
    for (int i = 0; i < 4096; ++i) {
      // The high six bits give the first character, so i = 64 yields "BA".
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

}  // namespace

char* base64_encode_into(std::span<const std::uint8_t> bytes, char* out) noexcept {
  const std::size_t whole = bytes.size() / 3;
  char* to = out;
  const std::uint8_t* from = bytes.data();
  for (std::size_t i = 0; i < whole; ++i, from += 3, to += 4) {
    const std::uint32_t v = (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | from[2];
    std::memcpy(to, kPairs.pairs[v >> 12], 2);
    std::memcpy(to + 2, kPairs.pairs[v & 4095], 2);
  }
  // A single leftover byte 0xFF gives v = 0xFF0000, indexes 63 and 48, and therefore "/w==".
  const std::size_t left = bytes.size() - whole * 3;
  if (left == 0) return to;
  const std::uint32_t v = (std::uint32_t{from[0]} << 16) | (left == 2 ? std::uint32_t{from[1]} << 8 : 0U);
  to[0] = kAlphabet[(v >> 18) & 63];
  to[1] = kAlphabet[(v >> 12) & 63];
  to[2] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  to[3] = '=';
  return to + 4;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize_and_overwrite(base64_length(bytes.size()), [&](char* to, std::size_t size) {
    (void)base64_encode_into(bytes, to);
    return size;
  });
  return out;
}

}  // namespace velmor::playback_contract
