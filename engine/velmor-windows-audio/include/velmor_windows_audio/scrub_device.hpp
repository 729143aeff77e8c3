#pragma once
// The scrub grains' audio device: two shared-mode render clients on the default output endpoint.
//
// Consecutive grains go to alternate clients, each written as one whole buffer (grain, then
// silence) onto a stopped and reset stream and started, so the grain before plays on under it.
// Nothing here reports a failure to its caller: a device that cannot open stays closed and the
// next grain retries, a grain that cannot be written is lost. One thread (the scrub output thread,
// with COM initialised) uses a device.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <velmor_core_audio/core_audio.hpp>

namespace velmor::windows_audio {

struct RenderClient {
  std::shared_ptr<core_audio::IAudioClient> audio_client;
  std::shared_ptr<core_audio::IAudioRenderClient> render_client;
  std::uint32_t buffer_frames = 0;
};

class ScrubDevice {
 public:
  ScrubDevice() = default;
  ScrubDevice(ScrubDevice&&) noexcept = default;
  ScrubDevice& operator=(ScrubDevice&& other) noexcept;
  // Releases client 0's interfaces, then client 1's.
  ~ScrubDevice();

  [[nodiscard]] bool is_open() const noexcept { return clients_.has_value(); }
  // 0 or 1: the client that plays the next grain.
  [[nodiscard]] std::uint32_t next_client() const noexcept { return next_client_; }

  friend std::expected<ScrubDevice, std::string> init_wasapi_render_client();
  friend std::expected<void, std::string> write_pcm_grain(ScrubDevice& device, std::span<const float> samples);
  friend void stop_render_clients(ScrubDevice& device);

 private:
  void close() noexcept;
  std::optional<std::array<RenderClient, 2>> clients_;
  std::uint32_t next_client_ = 0;
};

// Opens the device when it is closed.
void scrub_device_initialize(ScrubDevice& device);
// Plays one grain (interleaved stereo floats) when the device is open.
void scrub_device_play(ScrubDevice& device, std::span<const float> samples);
// Stops and resets both clients when the device is open.
void scrub_device_stop(ScrubDevice& device);

// The inner steps, each a failure text.
[[nodiscard]] std::expected<ScrubDevice, std::string> init_wasapi_render_client();
[[nodiscard]] std::expected<RenderClient, std::string> create_render_client(core_audio::IMMDevice& endpoint);
[[nodiscard]] std::expected<void, std::string> write_pcm_grain(ScrubDevice& device, std::span<const float> samples);
void stop_render_clients(ScrubDevice& device);
// The system's message for `hr` with its code.
[[nodiscard]] std::string audio_device_error_text(com::HRESULT hr);

}  // namespace velmor::windows_audio
