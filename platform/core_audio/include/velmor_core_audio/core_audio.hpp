#pragma once
// The Core Audio shared-mode render path: the device enumerator, the default endpoint, the audio
// client and its render client, over the backend the library is set to (backend.hpp).
//
// Objects are reference counted through `std::shared_ptr` and keep the platform's method and
// constant names; an interface is asked for by its IID and handed back as `std::shared_ptr<IUnknown>`,
// which the caller casts (`interface_cast`). A client is used by one thread at a time. Only the
// engine's stream format is accepted: IEEE float, 2 channels, 48,000 frames a second.

#include <cstdint>
#include <memory>
#include <vector>

#include <velmor_com/guid.hpp>
#include <velmor_com/hresult.hpp>
#include <velmor_core_audio/backend.hpp>

namespace velmor::core_audio {

using com::GUID;

inline constexpr GUID CLSID_MMDeviceEnumerator{
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr GUID IID_IMMDeviceEnumerator{
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr GUID IID_IAudioClient{0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
inline constexpr GUID IID_IAudioRenderClient{
    0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};

inline constexpr std::uint32_t CLSCTX_ALL = 0x17;

enum EDataFlow : std::uint32_t { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole : std::uint32_t { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

enum AUDCLNT_SHAREMODE : std::uint32_t { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;

// The 18 bytes of a WAVEFORMATEX.
struct WAVEFORMATEX {
  std::uint16_t wFormatTag = 0;
  std::uint16_t nChannels = 0;
  std::uint32_t nSamplesPerSec = 0;
  std::uint32_t nAvgBytesPerSec = 0;
  std::uint16_t nBlockAlign = 0;
  std::uint16_t wBitsPerSample = 0;
  std::uint16_t cbSize = 0;
};

// Durations in units of 100 ns.
using REFERENCE_TIME = std::int64_t;

class IUnknown {
 public:
  virtual ~IUnknown() = default;
};

template <class T>
[[nodiscard]] std::shared_ptr<T> interface_cast(const std::shared_ptr<IUnknown>& object) noexcept {
  return std::dynamic_pointer_cast<T>(object);
}

class IAudioRenderClient : public IUnknown {
 public:
  // The next `frames` frames of the buffer to fill; AUDCLNT_E_BUFFER_TOO_LARGE when they exceed
  // the free space, AUDCLNT_E_OUT_OF_ORDER while a buffer is out.
  [[nodiscard]] virtual HRESULT GetBuffer(std::uint32_t frames, std::uint8_t** data) = 0;
  // Hands back the first `frames` frames of the buffer (silence with AUDCLNT_BUFFERFLAGS_SILENT).
  [[nodiscard]] virtual HRESULT ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

class IAudioClient : public IUnknown {
 public:
  [[nodiscard]] virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, std::uint32_t stream_flags,
                                           REFERENCE_TIME buffer_duration, REFERENCE_TIME periodicity,
                                           const WAVEFORMATEX* format, const GUID* session) = 0;
  [[nodiscard]] virtual HRESULT GetBufferSize(std::uint32_t* frames) = 0;
  [[nodiscard]] virtual HRESULT GetCurrentPadding(std::uint32_t* frames) = 0;
  [[nodiscard]] virtual HRESULT GetService(const GUID& iid, std::shared_ptr<IUnknown>* service) = 0;
  [[nodiscard]] virtual HRESULT Start() = 0;
  [[nodiscard]] virtual HRESULT Stop() = 0;
  [[nodiscard]] virtual HRESULT Reset() = 0;
};

class IMMDevice : public IUnknown {
 public:
  [[nodiscard]] virtual HRESULT Activate(const GUID& iid, std::uint32_t clsctx, const void* params,
                                         std::shared_ptr<IUnknown>* object) = 0;
};

class IMMDeviceEnumerator : public IUnknown {
 public:
  [[nodiscard]] virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                        std::shared_ptr<IMMDevice>* endpoint) = 0;
};

// Makes the device enumerator (the only class here); COM must be initialised on the calling
// thread (CO_E_NOTINITIALIZED otherwise). Aggregation is refused.
[[nodiscard]] HRESULT CoCreateInstance(const GUID& clsid, const IUnknown* outer, std::uint32_t clsctx, const GUID& iid,
                                       std::shared_ptr<IUnknown>* object);

// The stream format of the engine: IEEE float, stereo, 48 kHz.
[[nodiscard]] constexpr WAVEFORMATEX engine_stream_format() noexcept {
  constexpr std::uint32_t kFrameBytes = kChannels * sizeof(float);
  return WAVEFORMATEX{WAVE_FORMAT_IEEE_FLOAT, kChannels, kSampleRate, kSampleRate * kFrameBytes, kFrameBytes, 32, 0};
}

}  // namespace velmor::core_audio
