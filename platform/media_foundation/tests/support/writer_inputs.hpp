#pragma once
// What the sink-writer tests and benchmark hand the writer: 1080p 30 fps media types and samples.

#include <cstdint>
#include <memory>

#include <velmor_media_foundation/core.hpp>

namespace velmor::mf::testing {

inline constexpr std::uint32_t kWriterWidth = 1920, kWriterHeight = 1080;

// A sample of one memory buffer holding a copy of `size` bytes.
std::shared_ptr<Sample> sample_of(const void* data, std::size_t size, std::int64_t time, std::int64_t duration);
// 1920×1080 at 30/1 with the average bit rate.
std::shared_ptr<MediaType> video_type(const GUID& subtype, std::uint32_t bit_rate = 20'000'000);
// 48 kHz stereo, 32 bits a sample; AAC at 192 kbit/s.
std::shared_ptr<MediaType> audio_type(const GUID& subtype);

}  // namespace velmor::mf::testing
