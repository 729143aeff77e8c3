/*
 * Implements the chain from device enumerator to sound: CoCreateInstance makes the enumerator,
 * which gives an endpoint, which activates an audio client, whose Initialize opens a backend
 * stream. GetService then makes a render client on that same stream, and samples pass through its
 * staging buffer on their way to the stream's write. The backend is fixed when the endpoint is
 * fetched, so a later set_audio_backend affects only endpoints fetched after it.
 */
#include <cstring>

#include <velmor_com/apartment.hpp>
#include <velmor_core_audio/core_audio.hpp>

namespace velmor::core_audio {
namespace {

constexpr REFERENCE_TIME kTicksPerSecond = 10'000'000;

// cbSize is left out of the comparison. A match has 8 bytes a frame (2 channels of 4 bytes) and
// 384,000 bytes a second.
bool is_engine_format(const WAVEFORMATEX& f) {
  auto e = engine_stream_format();
  return f.wFormatTag == e.wFormatTag && f.nChannels == e.nChannels && f.nSamplesPerSec == e.nSamplesPerSec &&
         f.nAvgBytesPerSec == e.nAvgBytesPerSec && f.nBlockAlign == e.nBlockAlign &&
         f.wBitsPerSample == e.wBitsPerSample;
}

class AudioClient;

// Lends out its own staging buffer and writes to the stream only on release. Sharing the stream
// keeps it open even if the audio client goes first.
class RenderClient final : public IAudioRenderClient {
 public:
  explicit RenderClient(std::shared_ptr<BackendStream> stream) : stream_(std::move(stream)) {}

  HRESULT GetBuffer(std::uint32_t frames, std::uint8_t** data) override {
    if (data == nullptr) return com::E_POINTER;
    if (out_) return com::AUDCLNT_E_OUT_OF_ORDER;
    auto padding = stream_->padding();
    if (!padding) return padding.error();
    // With a buffer of 4,800 frames and 4,000 still unplayed, up to 800 can be asked for. The
    // subtraction is unsigned and relies on padding staying within the buffer size.
    if (frames > stream_->buffer_frames() - *padding) return com::AUDCLNT_E_BUFFER_TOO_LARGE;
    // The memory may move here, so a pointer from an earlier GetBuffer must no longer be used.
    staging_.assign(2 * static_cast<std::size_t>(frames), 0.0F);
    out_ = frames;
    *data = reinterpret_cast<std::uint8_t*>(staging_.data());
    return com::S_OK;
  }

  HRESULT ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) override {
    if (!out_) return frames == 0 ? com::S_OK : com::AUDCLNT_E_OUT_OF_ORDER;
    // Checked before the loan is ended, so the caller can release again with a smaller count.
    if (frames > *out_) return com::AUDCLNT_E_INVALID_SIZE;
    out_.reset();
    if (frames == 0) return com::S_OK;
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) std::fill(staging_.begin(), staging_.end(), 0.0F);
    // After GetBuffer for 480 frames, releasing 300 writes the first 600 floats and the rest is
    // dropped.
    return stream_->write(std::span<const float>(staging_).first(2 * static_cast<std::size_t>(frames)));
  }

 private:
  std::shared_ptr<BackendStream> stream_;
  std::vector<float> staging_;
  // Frames lent out and not yet released. A request for 0 frames also sets it, so that one has to
  // be released too.
  std::optional<std::uint32_t> out_;
};

class AudioClient final : public IAudioClient {
 public:
  explicit AudioClient(std::shared_ptr<AudioBackend> backend) : backend_(std::move(backend)) {}

  HRESULT Initialize(AUDCLNT_SHAREMODE mode, std::uint32_t, REFERENCE_TIME buffer_duration, REFERENCE_TIME,
                     const WAVEFORMATEX* format, const GUID*) override {
    // stream_ is set only on success, so a failed Initialize can be tried again.
    if (stream_) return com::AUDCLNT_E_ALREADY_INITIALIZED;
    if (format == nullptr) return com::E_POINTER;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return com::AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (!is_engine_format(*format)) return com::AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (buffer_duration < 0) return com::E_INVALIDARG;
    // The shared engine's buffer is never shorter than its 10 ms period.
    auto duration = std::max<REFERENCE_TIME>(buffer_duration, kTicksPerSecond / 100);
    // Rounds up so that the buffer holds at least the time asked for: 100,000 ticks (10 ms) give
    // 480 frames, and 100,001 give 481.
    auto frames = static_cast<std::uint32_t>((duration * kSampleRate + kTicksPerSecond - 1) / kTicksPerSecond);
    auto stream = backend_->open_stream(frames);
    if (!stream) return stream.error();
    stream_ = std::shared_ptr<BackendStream>(std::move(*stream));
    return com::S_OK;
  }

  HRESULT GetBufferSize(std::uint32_t* frames) override {
    if (frames == nullptr) return com::E_POINTER;
    if (!stream_) return com::AUDCLNT_E_NOT_INITIALIZED;
    *frames = stream_->buffer_frames();
    return com::S_OK;
  }

  HRESULT GetCurrentPadding(std::uint32_t* frames) override {
    if (frames == nullptr) return com::E_POINTER;
    if (!stream_) return com::AUDCLNT_E_NOT_INITIALIZED;
    auto padding = stream_->padding();
    if (!padding) return padding.error();
    *frames = *padding;
    return com::S_OK;
  }

  HRESULT GetService(const GUID& iid, std::shared_ptr<IUnknown>* service) override {
    if (service == nullptr) return com::E_POINTER;
    *service = nullptr;
    if (!stream_) return com::AUDCLNT_E_NOT_INITIALIZED;
    if (iid != IID_IAudioRenderClient) return com::E_NOINTERFACE;
    *service = std::make_shared<RenderClient>(stream_);
    return com::S_OK;
  }

  HRESULT Start() override { return stream_ ? stream_->start() : com::AUDCLNT_E_NOT_INITIALIZED; }
  HRESULT Stop() override { return stream_ ? stream_->stop() : com::AUDCLNT_E_NOT_INITIALIZED; }
  HRESULT Reset() override { return stream_ ? stream_->reset() : com::AUDCLNT_E_NOT_INITIALIZED; }

 private:
  std::shared_ptr<AudioBackend> backend_;
  std::shared_ptr<BackendStream> stream_;
};

class Endpoint final : public IMMDevice {
 public:
  explicit Endpoint(std::shared_ptr<AudioBackend> backend) : backend_(std::move(backend)) {}
  HRESULT Activate(const GUID& iid, std::uint32_t, const void*, std::shared_ptr<IUnknown>* object) override {
    if (object == nullptr) return com::E_POINTER;
    *object = nullptr;
    if (iid != IID_IAudioClient) return com::E_NOINTERFACE;
    *object = std::make_shared<AudioClient>(backend_);
    return com::S_OK;
  }

 private:
  std::shared_ptr<AudioBackend> backend_;
};

class DeviceEnumerator final : public IMMDeviceEnumerator {
 public:
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, std::shared_ptr<IMMDevice>* endpoint) override {
    if (endpoint == nullptr) return com::E_POINTER;
    *endpoint = nullptr;
    // The role is only range-checked and does not affect which endpoint is made. eCapture and eAll
    // pass this test and are then answered with E_NOTFOUND.
    if (flow > eAll || role > eCommunications) return com::E_INVALIDARG;
    if (flow != eRender) return com::E_NOTFOUND;  // no capture endpoints here
    *endpoint = std::make_shared<Endpoint>(audio_backend());
    return com::S_OK;
  }
};

}  // namespace

HRESULT CoCreateInstance(const GUID& clsid, const IUnknown* outer, std::uint32_t, const GUID& iid,
                         std::shared_ptr<IUnknown>* object) {
  if (object == nullptr) return com::E_POINTER;
  *object = nullptr;
  // Initialisation counts per thread, so one made on another thread does not help here.
  if (!com::current_apartment()) return com::CO_E_NOTINITIALIZED;
  if (clsid != CLSID_MMDeviceEnumerator) return com::REGDB_E_CLASSNOTREG;
  if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
  if (iid != IID_IMMDeviceEnumerator) return com::E_NOINTERFACE;
  *object = std::make_shared<DeviceEnumerator>();
  return com::S_OK;
}

}  // namespace velmor::core_audio
