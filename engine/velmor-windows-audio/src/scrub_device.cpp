/*
 * Plays short stereo float grains through two shared-mode WASAPI clients on the default render
 * endpoint, taking turns so that a new grain does not cut off the one just before it. Opening
 * yields both clients or neither; playing stops, refills and restarts the client whose turn it is;
 * stopping halts both. The inner functions return error text, while the three outer entry points
 * drop it, so their caller learns of a failed opening through is_open(). Opening needs COM
 * initialised on the calling thread.
 */
#include <velmor_windows_audio/scrub_device.hpp>

#include <algorithm>
#include <cstring>

#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/media_error.hpp>
#include <velmor_playback_contract/timing_span.hpp>

namespace velmor::windows_audio {
namespace {

using namespace core_audio;
using playback_contract::begin_span;

// The device plays the stand-in's stream format, which must be the engine's mix as it stands.
static_assert(kSampleRate == playback_contract::kEngineSampleRate && kChannels == playback_contract::kEngineChannels);

// REFERENCE_TIME counts units of 100 ns; at 48,000 Hz this asks for 9,600 frames.
constexpr REFERENCE_TIME kBufferDuration = 2'000'000;  // 200 ms
// Lets the audio engine convert when its mix format differs from ours; without it shared mode
// would refuse such a format.
constexpr std::uint32_t kStreamFlags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

std::unexpected<std::string> failure(com::HRESULT hr) { return std::unexpected(audio_device_error_text(hr)); }

}  // namespace

std::string audio_device_error_text(com::HRESULT hr) {
  return playback_contract::windows_error_text(com::WindowsError{hr, nullptr});
}

// The source is left with no clients, so its destructor releases nothing. Without the self check,
// close() would drop the very clients being moved.
ScrubDevice& ScrubDevice::operator=(ScrubDevice&& other) noexcept {
  if (this != &other) {
    close();
    clients_ = std::exchange(other.clients_, std::nullopt);
    next_client_ = std::exchange(other.next_client_, 0);
  }
  return *this;
}

ScrubDevice::~ScrubDevice() { close(); }

// May be called repeatedly. The loop releases client 0 before client 1, whereas destroying the
// array alone would go from last to first.
void ScrubDevice::close() noexcept {
  if (!clients_) return;
  for (auto& c : *clients_) {
    c.audio_client.reset();
    c.render_client.reset();
  }
  clients_.reset();
  next_client_ = 0;
}

// The order is fixed by WASAPI: GetService and GetBufferSize fail until Initialize has succeeded.
// An early return drops whatever was acquired so far.
std::expected<RenderClient, std::string> create_render_client(IMMDevice& endpoint) {
  std::shared_ptr<IUnknown> object;
  if (auto hr = endpoint.Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &object); com::failed(hr)) return failure(hr);
  RenderClient client;
  client.audio_client = interface_cast<IAudioClient>(object);
  if (!client.audio_client) return failure(com::E_NOINTERFACE);
  auto format = engine_stream_format();
  if (auto hr =
          client.audio_client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, kBufferDuration, 0, &format, nullptr);
      com::failed(hr))
    return failure(hr);
  std::shared_ptr<IUnknown> service;
  if (auto hr = client.audio_client->GetService(IID_IAudioRenderClient, &service); com::failed(hr)) return failure(hr);
  client.render_client = interface_cast<IAudioRenderClient>(service);
  if (!client.render_client) return failure(com::E_NOINTERFACE);
  // The granted size can differ from the requested duration, so writes go by this value.
  if (auto hr = client.audio_client->GetBufferSize(&client.buffer_frames); com::failed(hr)) return failure(hr);
  return client;
}

std::expected<ScrubDevice, std::string> init_wasapi_render_client() {
  std::shared_ptr<IUnknown> object;
  if (auto hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &object);
      com::failed(hr))
    return failure(hr);
  auto enumerator = interface_cast<IMMDeviceEnumerator>(object);
  if (!enumerator) return failure(com::E_NOINTERFACE);
  std::shared_ptr<IMMDevice> endpoint;
  if (auto hr = enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &endpoint); com::failed(hr))
    return failure(hr);
  if (!endpoint) return failure(com::E_POINTER);
  auto first = create_render_client(*endpoint);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = create_render_client(*endpoint);
  if (!second) return std::unexpected(std::move(second.error()));  // `first` is released here
  ScrubDevice device;
  device.clients_ = std::array<RenderClient, 2>{std::move(*first), std::move(*second)};
  return device;
}

std::expected<void, std::string> write_pcm_grain(ScrubDevice& device, std::span<const float> samples) {
  if (samples.empty() || samples.size() % 2 != 0)
    return std::unexpected(std::string("PCM grain must contain interleaved stereo frames"));
  auto& c = (*device.clients_)[device.next_client_];
  // The turn passes before any call that can fail, so a failed grain still moves on to the other
  // client; a refused grain does not get this far.
  device.next_client_ = 1 - device.next_client_;
  (void)c.audio_client->Stop();
  (void)c.audio_client->Reset();
  std::uint8_t* data = nullptr;
  // The whole buffer can be requested because Reset has just emptied it; frames still queued would
  // make the request too large.
  if (auto hr = c.render_client->GetBuffer(c.buffer_frames, &data); com::failed(hr)) return failure(hr);
  auto floats = 2 * static_cast<std::size_t>(c.buffer_frames);
  std::memset(data, 0, floats * sizeof(float));
  // With 9,600 frames the buffer holds 19,200 floats: a grain of 10,560 leaves 8,640 zeros behind
  // it, and one of 24,000 loses its last 4,800.
  auto copied = std::min(samples.size(), floats);
  std::memcpy(data, samples.data(), copied * sizeof(float));
  if (auto hr = c.render_client->ReleaseBuffer(c.buffer_frames, 0); com::failed(hr)) return failure(hr);
  if (auto hr = c.audio_client->Start(); com::failed(hr)) return failure(hr);
  return {};
}

// Reset discards queued frames but is refused on a running stream, hence Stop first. The turn is
// left as it was.
void stop_render_clients(ScrubDevice& device) {
  for (auto& c : *device.clients_) {
    (void)c.audio_client->Stop();
    (void)c.audio_client->Reset();
  }
}

void scrub_device_initialize(ScrubDevice& device) {
  if (device.is_open()) return;
  auto span = begin_span("audio.scrub.device.initialize");
  // On failure the device stays closed, and a later call tries again.
  if (auto opened = init_wasapi_render_client()) device = std::move(*opened);
}

void scrub_device_play(ScrubDevice& device, std::span<const float> samples) {
  if (!device.is_open()) return;
  auto span = begin_span("audio.scrub.device.play");
  (void)write_pcm_grain(device, samples);
}

void scrub_device_stop(ScrubDevice& device) {
  if (!device.is_open()) return;
  auto span = begin_span("audio.scrub.device.stop");
  stop_render_clients(device);
}

}  // namespace velmor::windows_audio
