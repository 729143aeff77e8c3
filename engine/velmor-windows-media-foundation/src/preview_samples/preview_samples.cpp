/*
 * Hands samples from Media Foundation's callback threads to a reading thread through a slot that
 * holds one delivery. A request moves the slot from idle to pending, the callback to delivered,
 * and the waiting reader back to idle. An interrupted or timed-out wait leaves it cancelled until
 * a flush is acknowledged, so a late sample can't answer a newer request. State, delivery and
 * failure share one mutex, and the condition variable wakes waiters.
 */
#include <velmor_windows_media_foundation/preview_samples.hpp>

#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::windows_media_foundation {

using playback_contract::MediaFoundationStage;

MediaError native_decode_error(com::HRESULT code) {
  return MediaError::native(MediaFoundationStage::Decode, com::capture_windows_error(code));
}

PreviewSampleSlot::State PreviewSampleSlot::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void PreviewSampleSlot::deliver(SampleDelivery delivery) {
  std::unique_lock lock(mutex_);
  // A sample nobody is waiting for, after a cancel or close, is dropped here.
  if (state_ != State::Pending) {
    lock.unlock();
    return;  // `delivery` goes here, outside the lock, with its sample
  }
  delivery_ = std::move(delivery);
  state_ = State::Delivered;
  lock.unlock();
  changed_.notify_all();
}

void PreviewSampleSlot::acknowledge_flush(std::uint32_t stream) {
  if (stream != stream_ && stream != mf::MF_SOURCE_READER_ALL_STREAMS) return;
  std::unique_lock lock(mutex_);
  // The flush made while closing also arrives here; it must not turn an unavailable slot idle
  // again.
  if (state_ != State::Cancelled) return;
  state_ = State::Idle;
  lock.unlock();
  changed_.notify_all();
}

void PreviewSampleSlot::close() {
  // Holds the old sample until after the unlock, so its release, which may call into Media
  // Foundation, doesn't run under the mutex.
  std::optional<SampleDelivery> dropped;
  std::unique_lock lock(mutex_);
  dropped = std::move(delivery_);
  delivery_.reset();
  failure_.reset();
  state_ = State::Unavailable;
  lock.unlock();
  changed_.notify_all();
}

std::expected<void, MediaError> PreviewSampleSlot::await_cancellation(PreviewInterrupt interrupt) {
  const auto clock = mf::wait_clock();
  const auto deadline = clock->now() + kFlushAcknowledgementDeadline;
  std::unique_lock lock(mutex_);
  while (state_ == State::Cancelled) {
    if (interrupt.holds()) return std::unexpected(MediaError::interrupted());
    const auto now = clock->now();
    if (now >= deadline) {
      lock.unlock();
      return std::unexpected(
          media_foundation_timeout_error("Media Foundation did not acknowledge sample cancellation"));
    }
    // The wait is cut into slices because setting the interrupt doesn't signal the condition
    // variable; it is polled between slices.
    clock->wait(lock, changed_, std::min(deadline, now + kLongestSampleWait));
  }
  if (interrupt.holds()) return std::unexpected(MediaError::interrupted());
  if (state_ == State::Idle) return {};
  if (state_ == State::Unavailable && failure_) return std::unexpected(*failure_);
  return std::unexpected(MediaError::invalid_decoded_media("sample delivery is unavailable"));
}

// One request may be outstanding at a time. Going pending before the reader is asked matters,
// since deliver() drops whatever arrives in another state.
std::expected<void, MediaError> PreviewSampleSlot::begin_request() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Idle)
    return std::unexpected(MediaError::invalid_decoded_media("sample request is still pending"));
  state_ = State::Pending;
  return {};
}

void PreviewSampleSlot::abandon_request() {
  // Declared before the lock and therefore destroyed after it, which releases the sample outside
  // the mutex.
  std::optional<SampleDelivery> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(delivery_);
  delivery_.reset();
  state_ = State::Idle;
}

PreviewSampleSlot::Wait PreviewSampleSlot::wait_for_delivery(gpu::WaitClock::time_point deadline,
                                                             PreviewInterrupt interrupt, SampleDelivery& delivery) {
  const auto clock = mf::wait_clock();
  std::optional<SampleDelivery> dropped;
  for (;;) {
    // The interrupt is read before the lock: a delivery that has just landed is dropped with it.
    const bool interrupted = interrupt.holds();
    std::unique_lock lock(mutex_);
    const auto now = clock->now();
    // A delivery that is already there wins over an expired deadline, but not over an interrupt.
    const bool timed_out = state_ != State::Delivered && now >= deadline;
    if (interrupted || timed_out) {
      dropped = std::move(delivery_);
      delivery_.reset();
      // The request is still open in the source reader, so the slot can't go idle yet;
      // await_cancellation() waits for the flush that ends it.
      state_ = State::Cancelled;
      return interrupted ? Wait::Interrupted : Wait::TimedOut;
    }
    if (state_ == State::Delivered) {
      delivery = std::move(*delivery_);
      delivery_.reset();
      state_ = State::Idle;
      return Wait::Delivered;
    }
    clock->wait(lock, changed_, std::min(deadline, now + kLongestSampleWait));
  }
}

// Stores the reason so that await_cancellation() returns this error instead of its general one.
void PreviewSampleSlot::fail_flush(MediaError failure) {
  std::lock_guard lock(mutex_);
  state_ = State::Unavailable;
  failure_ = std::move(failure);
}

com::HRESULT PreviewSampleCallback::OnReadSample(com::HRESULT status, std::uint32_t stream_index,
                                                 std::uint32_t stream_flags, std::int64_t timestamp,
                                                 std::shared_ptr<mf::Sample> sample) {
  // A failed read is delivered whatever stream it names, so the waiting reader gets the error at
  // once rather than a timeout. Successful reads of other streams are ignored.
  if (com::failed(status)) {
    slot_->deliver(SampleDelivery{native_decode_error(status), 0, nullptr, 0});
  } else if (stream_index == slot_->stream()) {
    slot_->deliver(SampleDelivery{std::nullopt, timestamp, std::move(sample), stream_flags});
  }
  return com::S_OK;
}

com::HRESULT PreviewSampleCallback::OnFlush(std::uint32_t stream_index) {
  slot_->acknowledge_flush(stream_index);
  return com::S_OK;
}

// Events matter here when they carry a failure status, which then ends a pending request like a
// failed read.
com::HRESULT PreviewSampleCallback::OnEvent(std::uint32_t stream_index, std::shared_ptr<mf::MediaEvent> event) {
  if (stream_index != slot_->stream() || event == nullptr) return com::S_OK;
  auto status = event->GetStatus();
  if (status && com::failed(*status)) slot_->deliver(SampleDelivery{native_decode_error(*status), 0, nullptr, 0});
  return com::S_OK;
}

}  // namespace velmor::windows_media_foundation
