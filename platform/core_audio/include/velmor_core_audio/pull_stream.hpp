#pragma once
// A continuous output stream: the device pulls the frames it plays from a source, and the stream
// says how far playback has come.
//
// `position` is the frames the device has played: every frame pulled (silence that filled a
// short pull included) minus what the device still buffers, minus the sink's latency, minus what
// a flush dropped unheard. It only grows, and it stands still while the stream is stopped. On the
// system clock a null device is polled by a thread of the stream ("velmor-audio-stream"); on a
// manual clock every call of the stream first lets the device catch up to the clock, pulling on
// the calling thread. The stream itself is driven by one thread at a time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <velmor_core_audio/backend.hpp>

namespace velmor::core_audio {

struct PullStreamOptions {
  std::uint32_t buffer_frames = 4'800;  // what the device holds ahead: 100 ms
};

class PullStream {
 public:
  // A stopped stream on `backend`; the failure is the backend's.
  [[nodiscard]] static Result<std::unique_ptr<PullStream>> open(
      PullSource source, PullStreamOptions options = {}, std::shared_ptr<AudioBackend> backend = audio_backend());
  ~PullStream();
  PullStream(const PullStream&) = delete;
  PullStream& operator=(const PullStream&) = delete;

  [[nodiscard]] HRESULT start();
  [[nodiscard]] HRESULT stop();
  // Drops what the device holds and has not played, so that the next frames pulled are heard at
  // once; the position stays where playback was.
  [[nodiscard]] HRESULT flush();
  // A factor on every frame pulled from now on (it is heard after what the device already holds).
  void set_volume(float volume) noexcept;
  [[nodiscard]] float volume() const noexcept { return volume_.load(std::memory_order_relaxed); }

  [[nodiscard]] Result<std::uint64_t> position();
  // Frames asked of the source so far.
  [[nodiscard]] std::uint64_t pulled() const noexcept { return pulled_.load(std::memory_order_acquire); }
  [[nodiscard]] bool running() const noexcept { return running_; }
  // The device's buffer and the sink's latency, in frames.
  [[nodiscard]] std::uint32_t buffer_frames() const noexcept;
  [[nodiscard]] std::uint64_t latency_frames() const;

 private:
  PullStream(std::shared_ptr<AudioBackend> backend, std::unique_ptr<BackendStream> stream);
  std::size_t pull(PullSource& source, std::span<float> out);
  void poll_loop();

  std::shared_ptr<AudioBackend> backend_;
  std::unique_ptr<BackendStream> stream_;
  std::atomic<float> volume_{1.0F};
  std::atomic<std::uint64_t> pulled_{0};
  std::uint64_t dropped_ = 0;
  bool running_ = false;

  std::mutex poll_lock_;
  std::condition_variable poll_wake_;
  bool poll_quit_ = false;
  std::thread poller_;
};

}  // namespace velmor::core_audio
