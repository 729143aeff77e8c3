/*
 * Checks how the visible rectangle is read from a media type and how 32-bit RGB frames are copied
 * into tightly packed RGBA rows. The aperture test adds attributes one by one to see which wins,
 * then feeds malformed ones. The copy tests share one small padded frame and its expected pixels,
 * and cover both row orders, short buffers, bad pitches, overflow and a failing lock.
 */
#include <velmor_windows_media_foundation/display_aperture.hpp>

#include <cstring>

#include <gtest/gtest.h>

namespace velmor::windows_media_foundation {
namespace {

// The attribute is stored as raw bytes, 16 for a full area.
void set_area(mf::MediaType& type, const mf::GUID& key, mf::MFVideoArea area) {
  std::uint8_t bytes[sizeof area];
  std::memcpy(bytes, &area, sizeof area);
  (void)type.SetBlob(key, bytes);
}

// The offset structure holds the fraction before the whole part, so the first two arguments swap
// places. The fraction counts in 65536ths.
mf::MFVideoArea area(std::int16_t x, std::uint16_t x_fract, std::int16_t y, std::int32_t w, std::int32_t h) {
  return {{x_fract, x}, {0, y}, {w, h}};
}

// Gives an empty string on success, so a call that should have failed shows up as a text mismatch.
std::string error_of(const auto& result) { return result.has_value() ? "" : result.error().message(); }

TEST(DisplayAperture, PicksTheFirstPresentCandidateAndChecksItAgainstTheCodedFrame) {
  mf::MediaType type;
  EXPECT_EQ(read_display_aperture(type, 1920, 1088), (DisplayAperture{0, 0, 1920, 1088}));
  set_area(type, mf::MF_MT_GEOMETRIC_APERTURE, area(0, 0, 0, 1920, 1088));
  set_area(type, mf::MF_MT_MINIMUM_DISPLAY_APERTURE, area(0, 0, 0, 1920, 1080));
  set_area(type, mf::MF_MT_PAN_SCAN_APERTURE, area(8, 0x8000, 4, 1600, 900));
  // The minimum display aperture wins over the geometric one, and pan-scan is ignored until its
  // flag is set.
  EXPECT_EQ(read_display_aperture(type, 1920, 1088), (DisplayAperture{0, 0, 1920, 1080}));  // pan-scan off
  (void)type.SetUINT32(mf::MF_MT_PAN_SCAN_ENABLED, 1);
  // 8 + 0x8000 / 65536 = 8.5.
  EXPECT_EQ(read_display_aperture(type, 1920, 1088), (DisplayAperture{8.5, 4, 1600, 900}));

  mf::MediaType shifted;
  // Half a pixel of offset plus a width of 1920 reaches 1920.5, just past the coded width.
  set_area(shifted, mf::MF_MT_MINIMUM_DISPLAY_APERTURE, area(0, 0x8000, 0, 1920, 1080));
  EXPECT_EQ(error_of(read_display_aperture(shifted, 1920, 1088)), "Display aperture exceeds coded dimensions");
  mf::MediaType empty_area;
  set_area(empty_area, mf::MF_MT_MINIMUM_DISPLAY_APERTURE, area(0, 0, 0, 0, 1080));
  EXPECT_EQ(error_of(read_display_aperture(empty_area, 1920, 1088)), "Display aperture exceeds coded dimensions");

  mf::MediaType short_blob;
  std::uint8_t eight[8] = {};
  (void)short_blob.SetBlob(mf::MF_MT_MINIMUM_DISPLAY_APERTURE, eight);
  EXPECT_EQ(error_of(read_display_aperture(short_blob, 1920, 1088)), "Invalid display aperture size");
  mf::MediaType wrong_type;
  (void)wrong_type.SetUINT32(mf::MF_MT_MINIMUM_DISPLAY_APERTURE, 1);
  // Only the first 50 characters are compared, leaving out most of the system's own wording.
  EXPECT_EQ(error_of(read_display_aperture(wrong_type, 1920, 1088)).substr(0, 50),
            "Media Foundation DecoderConfiguration failed: The ");
}

// Two rows of 2 BGRX pixels: row 0 blue-ish, row 1 red-ish.
const std::uint8_t kTopDown[] = {1, 2, 3, 0, 4, 5, 6, 0, 0, 0, /*padding*/ 7, 8, 9, 0, 10, 11, 12, 0, 0, 0};
// Blue and red change places, the fourth byte becomes 255 and the padding goes: 1, 2, 3, 0 turns
// into 3, 2, 1, 255.
const std::vector<std::uint8_t> kRgba = {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255};

// A new buffer has a current length of 0, so it has to be set after the copy for the bytes to
// count as content.
std::shared_ptr<mf::MediaBuffer> buffer_of(std::span<const std::uint8_t> bytes) {
  auto buffer = *mf::MFCreateMemoryBuffer(static_cast<std::uint32_t>(bytes.size()));
  auto locked = *buffer->Lock();
  std::memcpy(locked.data, bytes.data(), bytes.size());
  (void)buffer->Unlock();
  (void)buffer->SetCurrentLength(static_cast<std::uint32_t>(bytes.size()));
  return buffer;
}

TEST(Rgb32Copy, BottomUpAndTopDownBuffersGiveTheSameRows) {
  EXPECT_EQ(copy_rgb32_buffer(*buffer_of(kTopDown), 10, 2, 2), kRgba);
  std::uint8_t bottom_up[20];
  // The same rows in reverse memory order; the pitch of -10 says the last row comes first.
  std::memcpy(bottom_up, kTopDown + 10, 10);
  std::memcpy(bottom_up + 10, kTopDown, 10);
  EXPECT_EQ(copy_rgb32_buffer(*buffer_of(bottom_up), -10, 2, 2), kRgba);
}

TEST(Rgb32Copy, RefusesShortBuffersNarrowPitchesAndOverflowingRows) {
  // Two rows of 10 bytes need 20, so 19 is one short in either direction.
  EXPECT_EQ(error_of(copy_rgb32_buffer(*buffer_of(std::span(kTopDown).first(19)), 10, 2, 2)),
            "RGB frame buffer is shorter than its declared stride");
  EXPECT_EQ(error_of(copy_rgb32_buffer(*buffer_of(std::span(kTopDown).first(19)), -10, 2, 2)),
            "RGB frame buffer is shorter than its declared stride");
  // Two pixels take 8 bytes, so a pitch of 7 cannot hold a row.
  EXPECT_EQ(error_of(copy_rgb32_rows(kTopDown, 7, 2, 2)), "RGB frame has an invalid scanline stride");
  EXPECT_EQ(error_of(copy_rgb32_rows(nullptr, 8, 2, 2)), "RGB frame has an invalid scanline stride");
  // 1073741824 pixels of 4 bytes are 2^32, one more than 32 bits can hold.
  EXPECT_EQ(error_of(copy_rgb32_rows(kTopDown, 8, 1073741824U, 1)), "RGB frame row size overflowed");
}

TEST(Rgb32Copy, ALockFailureIsADecodeFailure) {
  // Only Lock is overridden, so the error can come from nowhere else.
  struct Unlockable : mf::MediaBuffer {
    Unlockable() : MediaBuffer(16) {}
    mf::Result<mf::LockedBuffer> Lock() override { return std::unexpected(com::E_ACCESSDENIED); }
  } buffer;
  EXPECT_EQ(error_of(copy_rgb32_buffer(buffer, 8, 2, 2)),
            "Media Foundation Decode failed: Access is denied. (0x80070005)");
}

// 1921 * 4 = 7684, with no padding added for the odd width.
TEST(Rgb32Copy, DefaultStrideIsFourBytesAPixel) { EXPECT_EQ(rgb32_default_stride(1921), 7684); }

}  // namespace
}  // namespace velmor::windows_media_foundation
