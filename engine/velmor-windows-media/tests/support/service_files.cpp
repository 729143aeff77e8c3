/*
 * Builds the files and pictures the media tests feed to the decoder and compares the results. The
 * TIFF and ICC builders append bytes to a vector in file order through two small integer writers,
 * one for each byte order. Offsets in the TIFF are computed before anything is written, so the
 * order of the writes has to match that calculation.
 */
#include "support/service_files.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velmor::media::testing {
namespace {

// Low byte first, as the TIFF's "II" mark announces: put(out, 8, 2) appends 08 00.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// High byte first, as ICC profiles require: 132 in four bytes becomes 00 00 00 84.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that could not be opened is caught here too, since writing to a failed stream leaves it
  // failed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  // One read of the whole file: byte by byte, this unoptimised code took a second and a half over
  // the largest cache entry.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A missing file and an empty one both give an empty vector.
  if (!in) return {};
  // The stream was opened at its end, so the position is the file size.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::vector<std::uint8_t> solid_rgba(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                     std::uint8_t b, std::uint8_t a) {
  // Widening the first factor makes the whole product size_t instead of 32 bits.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = r;
    out[i + 1] = g;
    out[i + 2] = b;
    out[i + 3] = a;
  }
  return out;
}

std::vector<std::uint8_t> tiff_file(std::uint32_t width, std::uint32_t height, bool cmyk,
                                    const std::vector<std::uint8_t>& icc) {
  const std::uint32_t samples = cmyk ? 4 : 3;
  const std::uint32_t strip = width * height * samples;
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // TIFF wants entries in ascending tag order; the ICC tag has the highest number and can simply
  // be appended. Values that are offsets stand as 0 until the loop below fills them in.
  std::vector<Entry> entries = {
      {256, 4, 1, width}, {257, 4, 1, height},  {258, 3, samples, 0}, {259, 3, 1, 1},     {262, 3, 1, cmyk ? 5U : 2U},
      {273, 4, 1, 0},     {277, 3, 1, samples}, {278, 4, 1, height},  {279, 4, 1, strip}, {284, 3, 1, 1},
  };
  if (!icc.empty()) entries.push_back({34675, 7, static_cast<std::uint32_t>(icc.size()), 0});
  const std::uint32_t directory = 8;
  // A two-byte count, twelve bytes an entry and a four-byte link. For RGB without a profile that
  // is 2 + 120 + 4 = 126, so the sample depths start at 134 and the pixels at 140.
  const std::uint32_t directory_size = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  const std::uint32_t bits_at = directory + directory_size;
  const std::uint32_t icc_at = bits_at + samples * 2;
  const std::uint32_t strip_at = icc_at + static_cast<std::uint32_t>(icc.size());
  std::vector<std::uint8_t> out = {'I', 'I', 42, 0};
  put(out, directory, 4);
  put(out, entries.size(), 2);
  for (Entry e : entries) {
    // An entry has room for four bytes of value. Three or four depths of two bytes need six or
    // eight, so the entry holds their offset.
    if (e.tag == 258) e.value = samples * 2 > 4 ? bits_at : 0x00080008;
    if (e.tag == 273) e.value = strip_at;
    if (e.tag == 34675) e.value = icc_at;
    put(out, e.tag, 2);
    put(out, e.type, 2);
    put(out, e.count, 4);
    put(out, e.value, 4);
  }
  // A link of 0 ends the chain of directories: the file has one picture.
  put(out, 0, 4);
  for (std::uint32_t s = 0; s < samples; ++s) put(out, 8, 2);
  out.insert(out.end(), icc.begin(), icc.end());
  for (std::uint32_t i = 0; i < width * height; ++i) {
    for (std::uint32_t s = 0; s < samples; ++s) out.push_back(static_cast<std::uint8_t>(s == 0 ? 200 : 40));
  }
  return out;
}

// The array type admits a four-letter literal with its terminator; only the letters are copied.
// The size is 128 header bytes plus a four-byte tag count.
std::vector<std::uint8_t> header_only_icc(const char (&space)[5]) {
  std::vector<std::uint8_t> out;
  put_be(out, 132, 4);         // size
  put_be(out, 0, 4);           // preferred CMM
  put_be(out, 0x02100000, 4);  // version 2.1
  out.insert(out.end(), {'p', 'r', 't', 'r'});
  out.insert(out.end(), space, space + 4);
  out.insert(out.end(), {'L', 'a', 'b', ' '});
  // Pads to offset 36, where the "acsp" signature has to stand.
  out.resize(36, 0);  // date
  out.insert(out.end(), {'a', 'c', 's', 'p'});
  out.resize(128, 0);
  put_be(out, 0, 4);  // no tags
  return out;
}

double mean_rgb_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Pictures that cannot be compared get a huge difference, so an upper bound in a test fails
  // instead of passing by accident.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    ++count;
  }
  return sum / static_cast<double>(count);
}

}  // namespace velmor::media::testing
