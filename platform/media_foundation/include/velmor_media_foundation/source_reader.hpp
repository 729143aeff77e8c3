#pragma once
// The synchronous source reader over FFmpeg.
//
// Stream indices are the container's stream indices. Each stream has one native media type (the
// compressed format as the container states it) and a current type: the native one until the
// caller asks for RGB32 video at a chosen size, or Float or 16-bit PCM audio at a chosen rate and
// channel count. Only the codecs of the platform's own decoders can be decoded; any other stream
// refuses a decoded type with MF_E_TOPO_CODEC_NOT_FOUND, so callers take their FFmpeg road.
// A reader is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <velmor_media_foundation/core.hpp>

namespace velmor::mf {

inline constexpr std::uint32_t MF_SOURCE_READER_FIRST_VIDEO_STREAM = 0xFFFFFFFC;
inline constexpr std::uint32_t MF_SOURCE_READER_FIRST_AUDIO_STREAM = 0xFFFFFFFD;
inline constexpr std::uint32_t MF_SOURCE_READER_ALL_STREAMS = 0xFFFFFFFE;
inline constexpr std::uint32_t MF_SOURCE_READER_ANY_STREAM = 0xFFFFFFFE;
inline constexpr std::uint32_t MF_SOURCE_READER_MEDIASOURCE = 0xFFFFFFFF;

enum : std::uint32_t {
  MF_SOURCE_READERF_ERROR = 0x1,
  MF_SOURCE_READERF_ENDOFSTREAM = 0x2,
  MF_SOURCE_READERF_NEWSTREAM = 0x4,
  MF_SOURCE_READERF_NATIVEMEDIATYPECHANGED = 0x10,
  MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED = 0x20,
  MF_SOURCE_READERF_STREAMTICK = 0x100,
};

struct ReadSampleResult {
  std::uint32_t actual_stream_index = 0;
  std::uint32_t stream_flags = 0;
  std::int64_t timestamp = 0;      // 100 ns
  std::shared_ptr<Sample> sample;  // null at the end of the stream
};

class SourceReader : public IUnknown {
 public:
  struct State;
  explicit SourceReader(std::unique_ptr<State> state);
  ~SourceReader() override;

  [[nodiscard]] Result<std::shared_ptr<MediaType>> GetNativeMediaType(std::uint32_t stream, std::uint32_t index);
  [[nodiscard]] Result<std::shared_ptr<MediaType>> GetCurrentMediaType(std::uint32_t stream);
  HRESULT SetCurrentMediaType(std::uint32_t stream, void* reserved, const MediaType& type);
  [[nodiscard]] Result<bool> GetStreamSelection(std::uint32_t stream);
  HRESULT SetStreamSelection(std::uint32_t stream, bool selected);
  // Moves every stream to the key frame at or before `position` (100 ns).
  HRESULT SetCurrentPosition(const GUID& time_format, std::int64_t position);
  [[nodiscard]] Result<ReadSampleResult> ReadSample(std::uint32_t stream, std::uint32_t control_flags = 0);
  HRESULT Flush(std::uint32_t stream);
  // MF_SOURCE_READER_MEDIASOURCE: MF_PD_DURATION, MF_PD_MIME_TYPE; a stream: MF_SD_LANGUAGE,
  // MF_SD_PROTECTED, MF_SD_STREAM_NAME.
  [[nodiscard]] Result<PropValue> GetPresentationAttribute(std::uint32_t stream, const GUID& key);

 private:
  std::unique_ptr<State> state_;
};

// Opens a local file (never another protocol); the platform must be started.
[[nodiscard]] Result<std::shared_ptr<SourceReader>> MFCreateSourceReaderFromURL(const std::filesystem::path& path,
                                                                                const Attributes* attributes);

}  // namespace velmor::mf
