#pragma once
// Small files for the media services' tests: raw bytes, RGBA pictures, hand-made TIFFs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::media::testing {

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// An RGBA picture of one colour.
std::vector<std::uint8_t> solid_rgba(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                     std::uint8_t b, std::uint8_t a);

// An uncompressed one-strip TIFF, 8 bits a sample: 4 samples CMYK ("separated") or 3 samples RGB,
// with an embedded ICC profile when `icc` is not empty.
std::vector<std::uint8_t> tiff_file(std::uint32_t width, std::uint32_t height, bool cmyk,
                                    const std::vector<std::uint8_t>& icc);

// An ICC profile with only a header that names the colour space ("CMYK", "RGB ").
std::vector<std::uint8_t> header_only_icc(const char (&space)[5]);

// Mean absolute difference of two equally sized RGBA pictures over R, G and B.
double mean_rgb_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace velmor::media::testing
