#pragma once
// The Media Foundation core: GUIDs, attribute stores, media types, memory buffers, samples and the
// process-wide start-up count.
//
// Objects are reference counted through `std::shared_ptr` and keep the platform's method names;
// a call answers an HRESULT or a `std::expected<T, HRESULT>`. Attribute stores are not locked: an
// object is used by one thread at a time, as the readers and writers use them.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <velmor_com/guid.hpp>
#include <velmor_com/hresult.hpp>

namespace velmor::mf {

using com::HRESULT;
template <class T>
using Result = std::expected<T, HRESULT>;

using com::GUID;
using com::GUID_NULL;

// Media Foundation times count 100 ns.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

// A media subtype GUID: a FOURCC or format tag on the common media base.
[[nodiscard]] constexpr GUID media_subtype(std::uint32_t code) noexcept {
  return GUID{code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
[[nodiscard]] constexpr std::uint32_t fourcc(char a, char b, char c, char d) noexcept {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}
// The FOURCC or format tag of a subtype on the common base, 0 for any other GUID.
[[nodiscard]] constexpr std::uint32_t subtype_code(const GUID& g) noexcept {
  return media_subtype(g.data1) == g ? g.data1 : 0;
}

namespace detail {
// Keys private to this stand-in: one family, told apart by `data1`.
[[nodiscard]] constexpr GUID key(std::uint32_t n) noexcept {
  return GUID{n, 0x7A11, 0x4E5D, {0x9F, 0x3C, 0x56, 0x45, 0x4C, 0x4D, 0x4F, 0x52}};
}
}  // namespace detail

// Major types: video and audio are the FOURCCs "vids" and "auds" on the common base.
inline constexpr GUID MFMediaType_Video = media_subtype(fourcc('v', 'i', 'd', 's'));
inline constexpr GUID MFMediaType_Audio = media_subtype(fourcc('a', 'u', 'd', 's'));
inline constexpr GUID MFMediaType_Subtitle{
    0xA6D13581, 0xED50, 0x4E65, {0xAE, 0x08, 0x26, 0x06, 0x55, 0x76, 0xAA, 0xCC}};
inline constexpr GUID MFMediaType_SAMI{0xE69669A0, 0x3DCD, 0x40CB, {0x9E, 0x2E, 0x37, 0x08, 0x38, 0x7C, 0x06, 0x16}};
inline constexpr GUID MFMediaType_Binary{0x72178C25, 0xE45B, 0x11D5, {0xBC, 0x2A, 0x00, 0xB0, 0xD0, 0xF3, 0xF4, 0xAB}};
inline constexpr GUID MFMediaType_Data = detail::key(0x1005);

// Subtypes.
inline constexpr GUID MFVideoFormat_RGB32 = media_subtype(22);
inline constexpr GUID MFVideoFormat_ARGB32 = media_subtype(21);
inline constexpr GUID MFVideoFormat_NV12 = media_subtype(fourcc('N', 'V', '1', '2'));
inline constexpr GUID MFVideoFormat_I420 = media_subtype(fourcc('I', '4', '2', '0'));
inline constexpr GUID MFVideoFormat_H264 = media_subtype(fourcc('H', '2', '6', '4'));
inline constexpr GUID MFVideoFormat_HEVC = media_subtype(fourcc('H', 'E', 'V', 'C'));
inline constexpr GUID MFVideoFormat_VP90 = media_subtype(fourcc('V', 'P', '9', '0'));
inline constexpr GUID MFVideoFormat_AV1 = media_subtype(fourcc('A', 'V', '0', '1'));
inline constexpr GUID MFVideoFormat_MJPG = media_subtype(fourcc('M', 'J', 'P', 'G'));
inline constexpr GUID MFVideoFormat_MP4V = media_subtype(fourcc('M', 'P', '4', 'V'));
inline constexpr GUID MFVideoFormat_MPEG2{0xE06D8026, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID MFAudioFormat_PCM = media_subtype(0x0001);
inline constexpr GUID MFAudioFormat_Float = media_subtype(0x0003);
inline constexpr GUID MFAudioFormat_MPEG = media_subtype(0x0050);  // MPEG-1 layers 1 and 2
inline constexpr GUID MFAudioFormat_MP3 = media_subtype(0x0055);
inline constexpr GUID MFAudioFormat_AAC = media_subtype(0x1610);
inline constexpr GUID MFAudioFormat_Dolby_AC3{
    0xE06D802C, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID MFAudioFormat_Dolby_DDPlus{
    0xA7FB87AF, 0x2D02, 0x42FB, {0xA4, 0xD5, 0x05, 0xCD, 0x93, 0x84, 0x3B, 0xDD}};
inline constexpr GUID MFAudioFormat_FLAC = media_subtype(0xF1AC);
inline constexpr GUID MFAudioFormat_ALAC = media_subtype(0x6C61);
inline constexpr GUID MFAudioFormat_Opus = media_subtype(0x704F);

// Attribute keys.
inline constexpr GUID MF_MT_MAJOR_TYPE = detail::key(0x2001);
inline constexpr GUID MF_MT_SUBTYPE = detail::key(0x2002);
inline constexpr GUID MF_MT_FRAME_SIZE = detail::key(0x2003);          // UINT64 width << 32 | height
inline constexpr GUID MF_MT_FRAME_RATE = detail::key(0x2004);          // ratio
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO = detail::key(0x2005);  // ratio
inline constexpr GUID MF_MT_DEFAULT_STRIDE = detail::key(0x2006);      // UINT32 holding a signed stride
inline constexpr GUID MF_MT_INTERLACE_MODE = detail::key(0x2007);
inline constexpr GUID MF_MT_AVG_BITRATE = detail::key(0x2008);
inline constexpr GUID MF_MT_MPEG2_PROFILE = detail::key(0x2009);
inline constexpr GUID MF_MT_MINIMUM_DISPLAY_APERTURE = detail::key(0x200A);  // MFVideoArea blob
inline constexpr GUID MF_MT_GEOMETRIC_APERTURE = detail::key(0x200B);
inline constexpr GUID MF_MT_PAN_SCAN_APERTURE = detail::key(0x200C);
inline constexpr GUID MF_MT_PAN_SCAN_ENABLED = detail::key(0x200D);
inline constexpr GUID MF_MT_VIDEO_PRIMARIES = detail::key(0x200E);
inline constexpr GUID MF_MT_TRANSFER_FUNCTION = detail::key(0x200F);
inline constexpr GUID MF_MT_YUV_MATRIX = detail::key(0x2010);
inline constexpr GUID MF_MT_VIDEO_NOMINAL_RANGE = detail::key(0x2011);
inline constexpr GUID MF_MT_MPEG_SEQUENCE_HEADER = detail::key(0x2012);
inline constexpr GUID MF_MT_MPEG4_SAMPLE_DESCRIPTION = detail::key(0x2013);  // the track's stsd box
// UINT32, the clockwise turn (90, 180, 270) of the stream's display matrix. The reader turns the
// pictures itself: sizes and apertures are the upright picture's, this says the turn was made.
inline constexpr GUID MF_MT_VIDEO_ROTATION = detail::key(0x2014);
// UINT32, non-zero when the video has an alpha channel.
inline constexpr GUID MF_MT_VIDEO_HAS_ALPHA{
    0x5D959B0D, 0x4CBF, 0x4D04, {0x91, 0x9F, 0x3F, 0x5F, 0x7F, 0x28, 0x42, 0x11}};
inline constexpr GUID MF_MT_AUDIO_SAMPLES_PER_SECOND = detail::key(0x2020);
inline constexpr GUID MF_MT_AUDIO_NUM_CHANNELS = detail::key(0x2021);
inline constexpr GUID MF_MT_AUDIO_BITS_PER_SAMPLE = detail::key(0x2022);
inline constexpr GUID MF_MT_AUDIO_BLOCK_ALIGNMENT = detail::key(0x2023);
inline constexpr GUID MF_MT_AUDIO_AVG_BYTES_PER_SECOND = detail::key(0x2024);
inline constexpr GUID MF_MT_AUDIO_CHANNEL_MASK = detail::key(0x2025);
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT = detail::key(0x2026);
inline constexpr GUID MF_PD_DURATION = detail::key(0x2100);   // UINT64, 100 ns
inline constexpr GUID MF_PD_MIME_TYPE = detail::key(0x2101);  // string
inline constexpr GUID MF_SD_LANGUAGE = detail::key(0x2110);   // string
inline constexpr GUID MF_SD_PROTECTED = detail::key(0x2111);  // UINT32
inline constexpr GUID MF_SD_STREAM_NAME = detail::key(0x2112);
inline constexpr GUID MFSampleExtension_CleanPoint = detail::key(0x2200);
inline constexpr GUID MFSampleExtension_Discontinuity = detail::key(0x2201);
inline constexpr GUID MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING = detail::key(0x2300);
inline constexpr GUID MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING = detail::key(0x2301);
inline constexpr GUID MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS = detail::key(0x2302);
inline constexpr GUID MF_SINK_WRITER_DISABLE_THROTTLING = detail::key(0x2303);
inline constexpr GUID MF_TRANSCODE_CONTAINERTYPE = detail::key(0x2304);
inline constexpr GUID MF_XVP_DISABLE_FRC = detail::key(0x2305);
inline constexpr GUID CODECAPI_AVEncCommonQualityVsSpeed = detail::key(0x2306);
// The encoder preset of a sink writer (a string such as "medium"); this stand-in's own key.
inline constexpr GUID VELMOR_SINK_WRITER_ENCODER_PRESET = detail::key(0x2400);

// Colour numbers.
enum : std::uint32_t {
  MFVideoPrimaries_Unknown = 0,
  MFVideoPrimaries_BT709 = 2,
  MFVideoPrimaries_BT470_2_SysM = 3,
  MFVideoPrimaries_BT470_2_SysBG = 4,
  MFVideoPrimaries_SMPTE170M = 5,
  MFVideoPrimaries_SMPTE240M = 6,
  MFVideoPrimaries_BT2020 = 9,
  MFVideoTransFunc_Unknown = 0,
  MFVideoTransFunc_10 = 1,
  MFVideoTransFunc_22 = 3,
  MFVideoTransFunc_709 = 5,
  MFVideoTransFunc_240M = 6,
  MFVideoTransFunc_sRGB = 7,
  MFVideoTransFunc_28 = 8,
  MFVideoTransFunc_2020 = 11,
  MFVideoTransFunc_2084 = 15,
  MFVideoTransFunc_HLG = 16,
  MFVideoTransferMatrix_Unknown = 0,
  MFVideoTransferMatrix_BT709 = 1,
  MFVideoTransferMatrix_BT601 = 2,
  MFVideoTransferMatrix_SMPTE240M = 3,
  MFVideoTransferMatrix_BT2020_10 = 4,
  MFNominalRange_Unknown = 0,
  MFNominalRange_0_255 = 1,
  MFNominalRange_16_235 = 2,
};

struct MFOffset {
  std::uint16_t fract = 0;
  std::int16_t value = 0;
};
struct SIZE {
  std::int32_t cx = 0;
  std::int32_t cy = 0;
};
struct MFVideoArea {
  MFOffset OffsetX;
  MFOffset OffsetY;
  SIZE Area;
};
static_assert(sizeof(MFVideoArea) == 16);

class IUnknown {
 public:
  virtual ~IUnknown() = default;
};

using PropValue = std::variant<std::uint32_t, std::uint64_t, double, GUID, std::string, std::vector<std::uint8_t>,
                               std::shared_ptr<IUnknown>>;

// Its members are compiled once, in the library: the map of variants is heavy for every reader.
class Attributes : public IUnknown {
 public:
  Attributes();
  Attributes(const Attributes&);
  Attributes(Attributes&&) noexcept;
  Attributes& operator=(const Attributes&);
  Attributes& operator=(Attributes&&) noexcept;
  ~Attributes() override;

  [[nodiscard]] Result<std::uint32_t> GetUINT32(const GUID& key) const;
  [[nodiscard]] Result<std::uint64_t> GetUINT64(const GUID& key) const;
  [[nodiscard]] Result<double> GetDouble(const GUID& key) const;
  [[nodiscard]] Result<GUID> GetGUID(const GUID& key) const;
  [[nodiscard]] Result<std::string> GetString(const GUID& key) const;
  [[nodiscard]] Result<std::uint32_t> GetBlobSize(const GUID& key) const;
  // Copies the blob into `out`; MF_E_BUFFERTOOSMALL when it does not fit.
  [[nodiscard]] HRESULT GetBlob(const GUID& key, std::span<std::uint8_t> out) const;
  [[nodiscard]] Result<std::vector<std::uint8_t>> GetAllocatedBlob(const GUID& key) const;
  [[nodiscard]] Result<std::shared_ptr<IUnknown>> GetUnknown(const GUID& key) const;
  [[nodiscard]] Result<PropValue> GetItem(const GUID& key) const;
  [[nodiscard]] bool HasItem(const GUID& key) const;

  HRESULT SetUINT32(const GUID& key, std::uint32_t v);
  HRESULT SetUINT64(const GUID& key, std::uint64_t v);
  HRESULT SetDouble(const GUID& key, double v);
  HRESULT SetGUID(const GUID& key, const GUID& v);
  HRESULT SetString(const GUID& key, std::string v);
  HRESULT SetBlob(const GUID& key, std::span<const std::uint8_t> v);
  HRESULT SetUnknown(const GUID& key, std::shared_ptr<IUnknown> v);
  HRESULT SetItem(const GUID& key, PropValue v);
  HRESULT DeleteItem(const GUID& key);
  HRESULT DeleteAllItems();
  [[nodiscard]] std::uint32_t GetCount() const noexcept;
  HRESULT CopyAllItems(Attributes& dest) const;

 private:
  template <class T>
  Result<T> get(const GUID& key) const;
  HRESULT set(const GUID& key, PropValue v);

  std::map<GUID, PropValue> items_;
};

[[nodiscard]] std::shared_ptr<Attributes> MFCreateAttributes(std::uint32_t initial_size = 0);

// Two 32-bit halves in one UINT64 attribute (frame size, ratios).
HRESULT MFSetAttributeSize(Attributes& a, const GUID& key, std::uint32_t width, std::uint32_t height);
HRESULT MFSetAttributeRatio(Attributes& a, const GUID& key, std::uint32_t numerator, std::uint32_t denominator);
struct UINT32Pair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};
[[nodiscard]] Result<UINT32Pair> MFGetAttributeSize(const Attributes& a, const GUID& key);
[[nodiscard]] Result<UINT32Pair> MFGetAttributeRatio(const Attributes& a, const GUID& key);

class MediaType : public Attributes {
 public:
  [[nodiscard]] Result<GUID> GetMajorType() const { return GetGUID(MF_MT_MAJOR_TYPE); }
};
[[nodiscard]] Result<std::shared_ptr<MediaType>> MFCreateMediaType();

// The stride of a bitmap of `format` (a D3D format number such as 22, X8R8G8B8) and `width`.
[[nodiscard]] Result<std::int32_t> MFGetStrideForBitmapInfoHeader(std::uint32_t format, std::uint32_t width);

struct LockedBuffer {
  std::uint8_t* data = nullptr;
  std::uint32_t max_length = 0;
  std::uint32_t current_length = 0;
};

class MediaBuffer : public IUnknown {
 public:
  explicit MediaBuffer(std::uint32_t max_length) : bytes_(max_length) {}
  virtual Result<LockedBuffer> Lock();
  virtual HRESULT Unlock();
  [[nodiscard]] std::uint32_t GetCurrentLength() const noexcept { return current_; }
  HRESULT SetCurrentLength(std::uint32_t length);
  [[nodiscard]] std::uint32_t GetMaxLength() const noexcept { return static_cast<std::uint32_t>(bytes_.size()); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t current_ = 0;
  bool locked_ = false;
};
[[nodiscard]] Result<std::shared_ptr<MediaBuffer>> MFCreateMemoryBuffer(std::uint32_t max_length);

class Sample : public Attributes {
 public:
  HRESULT AddBuffer(std::shared_ptr<MediaBuffer> buffer);
  [[nodiscard]] std::uint32_t GetBufferCount() const noexcept { return static_cast<std::uint32_t>(buffers_.size()); }
  [[nodiscard]] Result<std::shared_ptr<MediaBuffer>> GetBufferByIndex(std::uint32_t index) const;
  // One buffer holding every buffer's bytes in order (the buffer itself when there is one).
  [[nodiscard]] Result<std::shared_ptr<MediaBuffer>> ConvertToContiguousBuffer();
  HRESULT RemoveAllBuffers() {
    buffers_.clear();
    return com::S_OK;
  }
  [[nodiscard]] Result<std::uint32_t> GetTotalLength() const;
  HRESULT SetSampleTime(std::int64_t t) {
    time_ = t;
    return com::S_OK;
  }
  HRESULT SetSampleDuration(std::int64_t d) {
    duration_ = d;
    return com::S_OK;
  }
  [[nodiscard]] Result<std::int64_t> GetSampleTime() const;
  [[nodiscard]] Result<std::int64_t> GetSampleDuration() const;

 private:
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
  std::optional<std::int64_t> time_;
  std::optional<std::int64_t> duration_;
};
[[nodiscard]] Result<std::shared_ptr<Sample>> MFCreateSample();

// Start-up: a process-wide count of MFStartup calls not yet matched by MFShutdown.
inline constexpr std::uint32_t MF_VERSION = 0x20070;
inline constexpr std::uint32_t MFSTARTUP_FULL = 0;
[[nodiscard]] HRESULT MFStartup(std::uint32_t version, std::uint32_t flags = MFSTARTUP_FULL);
[[nodiscard]] HRESULT MFShutdown();
[[nodiscard]] std::uint32_t media_foundation_startup_count() noexcept;
// Creation calls need a started platform: MF_E_PLATFORM_NOT_INITIALIZED otherwise.
[[nodiscard]] HRESULT require_started() noexcept;

// Test hooks: the next MFStartup or MFShutdown of any thread answers `code` once (S_OK clears).
void fail_next_startup(HRESULT code) noexcept;
void fail_next_shutdown(HRESULT code) noexcept;

}  // namespace velmor::mf
