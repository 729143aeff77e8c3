/*
 * Hands a session's latest frame to callers as a heap-allocated lease and lets them wait for newer
 * ones. Both lookups go through the session registry and let go of the entry before the frame or
 * signal work starts. Each acquired lease must go back through release_frame once.
 */
#include <velmor_ffi/lib/frame_lease.hpp>

#include <algorithm>
#include <chrono>

namespace velmor::ffi {
namespace {

// Waits never last longer than one second, whatever the caller asks.
constexpr std::uint32_t kLongestWaitMs = 1000;

}  // namespace

FrameLease* acquire_frame(const SessionRegistry& registry, std::uint64_t session_id) {
  auto entry = registry.find(session_id);
  if (!entry || !(*entry)->frame_source) return nullptr;
  auto source = (*entry)->frame_source;
  entry->reset();
  auto frame = source->latest_frame();
  source.reset();
  if (!frame) return nullptr;
  auto* lease = new FrameLease{frame->shared_handle(), frame->packed_size(), nullptr};
  // The lease is allocated first because leak() gives up ownership: if new threw, frame would
  // still drop its reference.
  lease->frame = frame.leak();
  return lease;
}

void release_frame(FrameLease* lease) noexcept {
  if (lease == nullptr) return;
  if (lease->frame != nullptr) static_cast<const graphics::FrameBlock*>(lease->frame)->release();
  delete lease;
}

std::int32_t wait_for_frame(const SessionRegistry& registry, std::uint64_t session_id, std::uint64_t last_generation,
                            std::uint32_t timeout_ms, std::uint64_t* generation) {
  if (generation == nullptr) return -1;
  std::shared_ptr<const FrameSignal> signal;
  {
    auto entry = registry.find(session_id);
    if (!entry || !(*entry)->frame_signal) return -1;
    signal = (*entry)->frame_signal;
  }
  const auto timeout = std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs));
  auto current = signal->wait_for_generation(last_generation, timeout);
  if (!current) return -1;
  *generation = *current;
  // 1 means a different generation, 0 an unchanged one, and -1 a failure that leaves *generation
  // untouched.
  return *current != last_generation ? 1 : 0;
}

}  // namespace velmor::ffi
