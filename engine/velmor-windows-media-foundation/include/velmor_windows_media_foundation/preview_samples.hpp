#pragma once
// Preview samples: the meeting point of a preview reader's thread and the asynchronous source
// reader's callback.
//
// The reader's thread issues one ReadSample at a time and waits for its answer in the slot; the
// callback (on the source reader's worker) only changes the slot under its lock and wakes the
// waiters, and no Media Foundation call is made while that lock is held. Every wait is bounded
// (5 s for a delivery, 1 s for a flush acknowledgement) and made of slices of at most 2 ms that look
// at the deadline and the interrupt again; deadlines run on `mf::wait_clock()`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <velmor_gpu/device.hpp>
#include <velmor_media_foundation/source_reader.hpp>
#include <velmor_playback_contract/media_error.hpp>

namespace velmor::windows_media_foundation {

using playback_contract::MediaError;

inline constexpr std::chrono::seconds kSampleDeliveryDeadline{5};
inline constexpr std::chrono::seconds kFlushAcknowledgementDeadline{1};
inline constexpr std::chrono::milliseconds kLongestSampleWait{2};

// What stops a preview wait from outside: nothing, a flag another thread sets (a decode request's
// cancel flag), or the caller's check (true: nobody waits any more).
struct PreviewInterrupt {
  const std::atomic<bool>* flag = nullptr;
  const std::function<bool()>* check = nullptr;

  [[nodiscard]] bool holds() const {
    return (flag != nullptr && flag->load(std::memory_order_relaxed)) || (check != nullptr && (*check)());
  }
};

// What one callback delivered: a failed read, or a timestamp with an optional sample and the
// stream flags.
struct SampleDelivery {
  std::optional<MediaError> error;
  std::int64_t timestamp = 0;
  std::shared_ptr<mf::Sample> sample;
  std::uint32_t flags = 0;
};

class PreviewSampleSlot {
 public:
  enum class State : std::uint8_t { Idle, Pending, Delivered, Cancelled, Unavailable };

  explicit PreviewSampleSlot(std::uint32_t stream) : stream_(stream) {}

  [[nodiscard]] std::uint32_t stream() const noexcept { return stream_; }
  [[nodiscard]] State state() const;

  // The callback's side. A delivery lands only while Pending (all waiters woken); in any other
  // state it is dropped once the lock is released.
  void deliver(SampleDelivery delivery);
  // OnFlush for the slot's stream or all streams: Cancelled becomes Idle.
  void acknowledge_flush(std::uint32_t stream);
  // The reader closes: Unavailable without error, whatever was held dropped.
  void close();

  // The requester's side.
  // Waits up to 1 s while Cancelled; then Idle is success, a stored flush failure a copy of it, and
  // any other state "sample delivery is unavailable". The interrupt ends it with Interrupted.
  [[nodiscard]] std::expected<void, MediaError> await_cancellation(PreviewInterrupt interrupt);
  // Idle → Pending, else "sample request is still pending".
  [[nodiscard]] std::expected<void, MediaError> begin_request();
  // ReadSample itself failed: back to Idle, dropping anything held.
  void abandon_request();
  enum class Wait : std::uint8_t { Delivered, TimedOut, Interrupted };
  // Waits up to `deadline` for the delivery. Timed out or interrupted: whatever the slot held is
  // dropped and it is Cancelled; the caller flushes.
  [[nodiscard]] Wait wait_for_delivery(gpu::WaitClock::time_point deadline, PreviewInterrupt interrupt,
                                       SampleDelivery& delivery);
  // The Flush after a cancellation failed: Unavailable for good, holding the failure.
  void fail_flush(MediaError failure);

 private:
  const std::uint32_t stream_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  gpu::WaitTarget wakes_{mutex_, changed_};
  State state_ = State::Idle;
  std::optional<SampleDelivery> delivery_;
  std::optional<MediaError> failure_;
};

// The source reader's callback: holds the slot and only ever changes it.
class PreviewSampleCallback final : public mf::SourceReaderCallback {
 public:
  explicit PreviewSampleCallback(std::shared_ptr<PreviewSampleSlot> slot) : slot_(std::move(slot)) {}
  com::HRESULT OnReadSample(com::HRESULT status, std::uint32_t stream_index, std::uint32_t stream_flags,
                            std::int64_t timestamp, std::shared_ptr<mf::Sample> sample) override;
  com::HRESULT OnFlush(std::uint32_t stream_index) override;
  com::HRESULT OnEvent(std::uint32_t stream_index, std::shared_ptr<mf::MediaEvent> event) override;

 private:
  std::shared_ptr<PreviewSampleSlot> slot_;
};

// A Decode failure of a platform call.
[[nodiscard]] MediaError native_decode_error(com::HRESULT code);

}  // namespace velmor::windows_media_foundation
