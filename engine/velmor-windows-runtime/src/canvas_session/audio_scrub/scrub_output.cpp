#include <pthread.h>

#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_runtime/audio_scrub.hpp>
#include <velmor_windows_audio/scrub_device.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::begin_span;

// The grain of `n` frames faded in over its first half and out over its last.
void fade(std::span<float> grain) {
  const std::size_t n = grain.size() / 2;
  const std::size_t h = n / 2;
  for (std::size_t k = 0; k < h; ++k) {
    const float w = static_cast<float>(k + 1) / static_cast<float>(h);
    grain[2 * k] *= w;
    grain[2 * k + 1] *= w;
    const std::size_t tail = n - h + k;
    grain[2 * tail] *= 1.0F - w;
    grain[2 * tail + 1] *= 1.0F - w;
  }
}

bool start_output(ScrubState& state) {
  auto output = std::make_shared<ScrubOutput>();
  try {
    std::thread thread([output] {
      (void)pthread_setname_np(pthread_self(), "velmor-scrub-ou");  // the OS keeps 15 characters
      run_scrub_output(output);
    });
    state.output = std::make_unique<ScrubOutputHandle>(std::move(output), std::move(thread));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

void play_scrub_grain(ScrubState& state, std::uint64_t frame) {
  auto span = begin_span("audio.scrub.cached");
  if (!state.output && !start_output(state)) return;
  if (!state.window) return;
  auto& window = *state.window;
  auto now = state.clock->now();
  if (window.last_grain_at && now - *window.last_grain_at < kGrainSpacing) return;
  const std::uint64_t s = frame < kGrainLeadFrames ? 0 : frame - kGrainLeadFrames;
  if (s >= window.end_frame || s < window.start_frame) return;
  const std::uint64_t n = std::min(window.end_frame - s, kGrainFrames);
  const std::uint64_t o = 2 * (s - window.start_frame);
  if (o > window.samples.size() || 2 * n > window.samples.size() - o) return;
  std::vector<float> grain(window.samples.begin() + static_cast<std::ptrdiff_t>(o),
                           window.samples.begin() + static_cast<std::ptrdiff_t>(o + 2 * n));
  fade(grain);

  auto output_span = begin_span("audio.scrub.output");
  auto& out = state.output->output();
  {
    std::lock_guard lock(out.lock);
    if (out.shutdown) return;
    out.slot = std::move(grain);  // an older grain or stop not yet taken is dropped
  }
  out.wake.notify_one();
  window.last_grain_at = state.clock->now();
}

void run_scrub_output(std::shared_ptr<ScrubOutput> shared) {
  auto media_foundation = windows_media_foundation::start_media_foundation();  // a failure is carried on without
  windows_audio::ScrubDevice device;
  auto& out = *shared;
  std::unique_lock lock(out.lock);
  while (true) {
    if (out.shutdown) break;
    out.wake.wait(lock, [&] { return out.shutdown || !std::holds_alternative<std::monostate>(out.slot); });
    if (out.shutdown) break;
    GrainSlot taken = std::exchange(out.slot, std::monostate{});
    const std::uint64_t g = out.generation;
    lock.unlock();
    if (std::holds_alternative<GrainStop>(taken)) {
      windows_audio::scrub_device_stop(device);
    } else if (auto* grain = std::get_if<std::vector<float>>(&taken)) {
      windows_audio::scrub_device_initialize(device);
      lock.lock();
      const bool play = out.generation == g && !out.shutdown;
      lock.unlock();
      if (play) windows_audio::scrub_device_play(device, *grain);
      lock.lock();
      const bool stop = out.generation != g || out.shutdown;
      lock.unlock();
      if (stop) windows_audio::scrub_device_stop(device);
    }
    taken = std::monostate{};  // the grain is released outside the lock
    lock.lock();
  }
  lock.unlock();
  windows_audio::scrub_device_stop(device);
}

ScrubOutputHandle::~ScrubOutputHandle() { shutdown_scrub_output(*this); }

void shutdown_scrub_output(ScrubOutputHandle& handle) {
  if (!handle.output_) return;
  {
    std::lock_guard lock(handle.output_->lock);
    handle.output_->shutdown = true;
    ++handle.output_->generation;
  }
  handle.output_->wake.notify_one();
  if (handle.thread_.joinable()) handle.thread_.join();
  handle.output_.reset();
}

}  // namespace velmor::runtime
