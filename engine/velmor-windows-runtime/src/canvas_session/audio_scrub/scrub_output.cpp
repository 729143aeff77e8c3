#include <algorithm>
#include <pthread.h>
#include <vector>

#include "grain_fade.hpp"
#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_runtime/audio_scrub.hpp>
#include <velmor_windows_audio/scrub_device.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::begin_span;

// The fade's gains (k + 1) / h for a half of h frames, one per sample. Grains are mostly of one
// length, so the divisions are done once per length rather than once per grain.
const std::vector<float>& fade_gains(std::size_t h) {
  thread_local std::vector<float> gains;
  thread_local std::size_t gains_half = 0;
  if (gains_half != h || gains.size() != 2 * h) {
    gains.resize(2 * h);
    for (std::size_t k = 0; k < h; ++k) {
      const float w = static_cast<float>(k + 1) / static_cast<float>(h);
      gains[2 * k] = w;
      gains[2 * k + 1] = w;
    }
    gains_half = h;
  }
  return gains;
}

// Copies a grain of `n` stereo frames, faded in over its first half and out over its last, in
// one pass over the window.
void copy_faded(const float* from, float* to, std::size_t n) {
  const std::size_t h = n / 2;
  if (h == 0) {
    std::copy_n(from, 2 * n, to);
    return;
  }
  const auto& gains = fade_gains(h);
  detail::copy_scaled(from, to, gains.data(), 2 * h, false);
  std::copy(from + 2 * h, from + 2 * (n - h), to + 2 * h);  // the middle frame of an odd grain
  detail::copy_scaled(from + 2 * (n - h), to + 2 * (n - h), gains.data(), 2 * h, true);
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
  auto& out = state.output->output();
  std::vector<float> grain;
  {
    std::lock_guard lock(out.lock);
    grain = std::move(out.spare);  // a played grain's storage when one is back: no allocation
  }
  grain.resize(2 * n);
  copy_faded(window.samples.data() + o, grain.data(), n);

  auto output_span = begin_span("audio.scrub.output");
  GrainSlot dropped;
  {
    std::lock_guard lock(out.lock);
    if (out.shutdown) return;
    dropped = std::exchange(out.slot, std::move(grain));  // an older grain or stop not yet taken is dropped
    auto* unplayed = std::get_if<std::vector<float>>(&dropped);
    if (unplayed && out.spare.capacity() == 0) std::swap(out.spare, *unplayed);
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
    lock.lock();
    if (auto* grain = std::get_if<std::vector<float>>(&taken)) std::swap(out.spare, *grain);
    lock.unlock();
    taken = std::monostate{};  // released outside the lock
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
