/*
 * Works out which part of a decoded picture is meant to be shown, and turns 32-bit RGB pixel
 * memory into tightly packed RGBA bytes. The aperture comes from the media type alone and is
 * checked against the coded size. Pixels take a separate path: the buffer copy locks the media
 * buffer, finds the top row for either stride sign and passes it to the row copy, which knows
 * nothing of locks.
 */
#include <velmor_windows_media_foundation/display_aperture.hpp>

#include <cstdlib>
#include <cstring>

namespace velmor::windows_media_foundation {
namespace {

using playback_contract::MediaError;
using playback_contract::MediaFoundationStage;

MediaError native(MediaFoundationStage stage, com::HRESULT hr) {
  return MediaError::native(stage, com::capture_windows_error(hr));
}

// The fraction counts 65,536ths: value 8 with fract 32,768 gives 8.5.
double offset_value(const mf::MFOffset& offset) noexcept { return offset.value + offset.fract / 65536.0; }

}  // namespace

std::expected<DisplayAperture, MediaError> read_display_aperture(const mf::MediaType& type, std::uint32_t coded_width,
                                                                 std::uint32_t coded_height) {
  const bool pan_scan = type.GetUINT32(mf::MF_MT_PAN_SCAN_ENABLED).value_or(0) != 0;
  const mf::GUID candidates[] = {mf::MF_MT_PAN_SCAN_APERTURE, mf::MF_MT_MINIMUM_DISPLAY_APERTURE,
                                 mf::MF_MT_GEOMETRIC_APERTURE};
  // The first aperture present decides, and a malformed one fails the call instead of falling
  // through to the next. Without the pan-scan flag the loop starts at 1, so a stored pan-scan
  // aperture is ignored.
  for (std::size_t i = pan_scan ? 0 : 1; i < std::size(candidates); ++i) {
    auto size = type.GetBlobSize(candidates[i]);
    if (!size && size.error() == com::MF_E_ATTRIBUTENOTFOUND) continue;
    if (!size) return std::unexpected(native(MediaFoundationStage::DecoderConfiguration, size.error()));
    if (*size != sizeof(mf::MFVideoArea))
      return std::unexpected(MediaError::invalid_decoded_media("Invalid display aperture size"));
    std::uint8_t bytes[sizeof(mf::MFVideoArea)];
    if (auto hr = type.GetBlob(candidates[i], bytes); com::failed(hr))
      return std::unexpected(native(MediaFoundationStage::DecoderConfiguration, hr));
    mf::MFVideoArea area;
    std::memcpy(&area, bytes, sizeof area);
    DisplayAperture aperture{offset_value(area.OffsetX), offset_value(area.OffsetY), area.Area.cx, area.Area.cy};
    // Offsets may be fractional, so 1920 wide at x 0.5 is refused in a 1920-wide picture, while
    // 1920 × 1080 at 0,0 passes in 1920 × 1088.
    if (aperture.width <= 0 || aperture.height <= 0 || aperture.x < 0 || aperture.y < 0 ||
        aperture.x + aperture.width > coded_width || aperture.y + aperture.height > coded_height)
      return std::unexpected(MediaError::invalid_decoded_media("Display aperture exceeds coded dimensions"));
    return aperture;
  }
  return DisplayAperture{0, 0, static_cast<std::int32_t>(coded_width), static_cast<std::int32_t>(coded_height)};
}

std::expected<std::vector<std::uint8_t>, MediaError> copy_rgb32_rows(const std::uint8_t* first_row, std::int64_t pitch,
                                                                     std::uint32_t width, std::uint32_t height) {
  // The largest width accepted gives 4,294,967,292 bytes, so a row's size still fits 32 bits.
  if (width > 1073741823U) return std::unexpected(MediaError::invalid_decoded_media("RGB frame row size overflowed"));
  const std::int64_t row_bytes = std::int64_t{width} * 4;
  if (first_row == nullptr || std::llabs(pitch) < row_bytes)
    return std::unexpected(MediaError::invalid_decoded_media("RGB frame has an invalid scanline stride"));
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(std::uint64_t(row_bytes) * height));
  std::uint8_t* out = rgba.data();
  for (std::uint32_t row = 0; row < height; ++row) {
    // `first_row` is the top of the picture; a negative pitch walks back through memory from it,
    // and padding beyond `row_bytes` is skipped.
    const std::uint8_t* in = first_row + pitch * std::int64_t{row};
    for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 255;
    }
  }
  return rgba;
}

std::expected<std::vector<std::uint8_t>, MediaError> copy_rgb32_buffer(mf::MediaBuffer& buffer, std::int32_t stride,
                                                                       std::uint32_t width, std::uint32_t height) {
  auto locked = buffer.Lock();
  if (!locked) return std::unexpected(native(MediaFoundationStage::Decode, locked.error()));
  const std::uint64_t magnitude = static_cast<std::uint64_t>(std::llabs(std::int64_t{stride}));
  const std::uint8_t* first_row = nullptr;
  // With stride -16 and height 3 the buffer must hold 48 bytes, and the top row starts at byte 32.
  if (locked->data != nullptr && locked->current_length >= magnitude * height)
    first_row = stride < 0 && height > 0 ? locked->data + magnitude * (height - 1) : locked->data;
  if (first_row == nullptr) {
    (void)buffer.Unlock();
    return std::unexpected(MediaError::invalid_decoded_media("RGB frame buffer is shorter than its declared stride"));
  }
  // Copied before the unlock, because the locked pointer is valid only until then.
  auto rgba = copy_rgb32_rows(first_row, stride, width, height);
  (void)buffer.Unlock();  // a refused unlock leaves nothing to recover
  return rgba;
}

std::expected<std::int32_t, com::WindowsError> rgb32_default_stride(std::uint32_t width) {
  auto stride = mf::MFGetStrideForBitmapInfoHeader(22, width);
  if (!stride) return std::unexpected(com::capture_windows_error(stride.error()));
  return *stride;
}

}  // namespace velmor::windows_media_foundation
