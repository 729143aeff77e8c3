#pragma once
// The source reader over FFmpeg, synchronous or asynchronous.
//
// Stream indices are the container's stream indices. Each stream has one native media type (the
// compressed format as the container states it) and a current type: the native one until the
// caller asks for RGB32 video at a chosen size, or Float or 16-bit PCM audio at a chosen rate and
// channel count. Only the codecs of the platform's own decoders can be decoded; any other stream
// refuses a decoded type with MF_E_TOPO_CODEC_NOT_FOUND, so callers take their FFmpeg road.
// NV12 and P010 video come at the native frame size; with a DXGI device manager (and DXVA not
// disabled) their samples hold DXGI buffers, slices of a decoder-surface array on the manager's
// device, else two-dimensional system-memory buffers.
//
// Given MF_SOURCE_READER_ASYNC_CALLBACK, the reader is asynchronous: ReadSample (the form without
// output arguments) and Flush return at once and the reader's one worker thread answers them in
// order through the callback's OnReadSample and OnFlush. A VELMOR_SOURCE_READER_SCRIPT attribute
// replaces those answers for tests (reader_script.hpp); its delays run on `wait_clock()`.
// A reader is used by one thread at a time (its worker aside).

#include <cstdint>
#include <filesystem>
#include <memory>

#include <velmor_gpu/device.hpp>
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

inline constexpr GUID MFVideoFormat_P010 = media_subtype(fourcc('P', '0', '1', '0'));
inline constexpr GUID MF_SOURCE_READER_ASYNC_CALLBACK = detail::key(0x2310);  // IUnknown: the callback
inline constexpr GUID MF_SOURCE_READER_D3D_MANAGER = detail::key(0x2311);     // IUnknown: DXGIDeviceManager
inline constexpr GUID MF_SOURCE_READER_DISABLE_DXVA = detail::key(0x2312);    // UINT32
inline constexpr GUID MFSampleExtension_Interlaced = detail::key(0x2202);     // UINT32
// This stand-in's own key: a ReaderScript (IUnknown) for an asynchronous reader.
inline constexpr GUID VELMOR_SOURCE_READER_SCRIPT = detail::key(0x2401);

// MF_MT_INTERLACE_MODE values.
enum : std::uint32_t {
  MFVideoInterlace_Progressive = 2,
  MFVideoInterlace_FieldInterleavedUpperFirst = 3,
  MFVideoInterlace_FieldInterleavedLowerFirst = 4,
  MFVideoInterlace_FieldSingleUpper = 5,
  MFVideoInterlace_FieldSingleLower = 6,
  MFVideoInterlace_MixedInterlaceOrProgressive = 7,
};

// IMFMediaEvent, as far as the readers look at it.
class MediaEvent : public IUnknown {
 public:
  explicit MediaEvent(HRESULT status) : status_(status) {}
  [[nodiscard]] Result<HRESULT> GetStatus() const { return status_; }

 private:
  HRESULT status_;
};

// IMFSourceReaderCallback: called on the reader's worker thread; must not block.
class SourceReaderCallback : public IUnknown {
 public:
  virtual HRESULT OnReadSample(HRESULT status, std::uint32_t stream_index, std::uint32_t stream_flags,
                               std::int64_t timestamp, std::shared_ptr<Sample> sample) = 0;
  virtual HRESULT OnFlush(std::uint32_t stream_index) = 0;
  virtual HRESULT OnEvent(std::uint32_t stream_index, std::shared_ptr<MediaEvent> event) = 0;
};

// The clock the asynchronous readers' deadlines and scripted delays are measured by: the steady
// clock unless a test installs a virtual one (null restores it).
void set_wait_clock(std::shared_ptr<gpu::WaitClock> clock);
[[nodiscard]] std::shared_ptr<gpu::WaitClock> wait_clock();

struct ReadSampleResult {
  std::uint32_t actual_stream_index = 0;
  std::uint32_t stream_flags = 0;
  std::int64_t timestamp = 0;      // 100 ns
  std::shared_ptr<Sample> sample;  // null at the end of the stream
};

class SourceReader;
[[nodiscard]] Result<std::shared_ptr<SourceReader>> MFCreateSourceReaderFromURL(const std::filesystem::path& path,
                                                                                const Attributes* attributes);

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
  // The synchronous form; MF_E_INVALIDREQUEST on an asynchronous reader.
  [[nodiscard]] Result<ReadSampleResult> ReadSample(std::uint32_t stream, std::uint32_t control_flags = 0);
  // The asynchronous form (output arguments null): the answer comes through OnReadSample.
  HRESULT ReadSample(std::uint32_t stream, std::uint32_t control_flags, std::nullptr_t);
  // Asynchronous readers acknowledge through OnFlush once the reads issued before are answered.
  HRESULT Flush(std::uint32_t stream);
  // MF_SOURCE_READER_MEDIASOURCE: MF_PD_DURATION, MF_PD_MIME_TYPE; a stream: MF_SD_LANGUAGE,
  // MF_SD_PROTECTED, MF_SD_STREAM_NAME.
  [[nodiscard]] Result<PropValue> GetPresentationAttribute(std::uint32_t stream, const GUID& key);

 private:
  friend Result<std::shared_ptr<SourceReader>> MFCreateSourceReaderFromURL(const std::filesystem::path& path,
                                                                           const Attributes* attributes);
  struct Worker;
  std::unique_ptr<State> state_;
  std::unique_ptr<Worker> worker_;  // asynchronous readers only
};

// Opens a local file (never another protocol); the platform must be started.
[[nodiscard]] Result<std::shared_ptr<SourceReader>> MFCreateSourceReaderFromURL(const std::filesystem::path& path,
                                                                                const Attributes* attributes);

}  // namespace velmor::mf
