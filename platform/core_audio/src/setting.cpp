/*
 * Holds the process-wide audio backend and system clock; the backend is swapped under a lock, and
 * the PulseAudio one is made only when a request finds none set.
 */
#include <mutex>

#include <velmor_core_audio/backend.hpp>

namespace velmor::core_audio {
namespace {

std::mutex setting_lock;
std::shared_ptr<AudioBackend>& chosen() {
  static std::shared_ptr<AudioBackend> backend;
  return backend;
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<AudioBackend> audio_backend() {
  std::lock_guard guard(setting_lock);
  auto& backend = chosen();
  if (!backend) backend = make_pulse_audio_backend();
  return backend;
}

void set_audio_backend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard guard(setting_lock);
  // Null brings the default back at the next request.
  chosen() = std::move(backend);
}

}  // namespace velmor::core_audio
