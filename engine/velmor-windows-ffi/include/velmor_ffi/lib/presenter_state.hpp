#pragma once
// What the presenter has published: the latest frame, the frame count and the frame signal.
// `FrameSource` is the shared read side that `velmor_frame_acquire` uses.

#include <cstdint>
#include <memory>
#include <velmor_ffi/lib/canvas_frame.hpp>
#include <velmor_ffi/lib/frame_signal.hpp>
#include <velmor_ffi/lib/poisoning_lock.hpp>

namespace velmor::ffi {

class PresenterState {
 public:
  PresenterState();

  // Makes `frame` the latest (releasing the previous one), counts it and raises the signal's
  // generation to the new count.
  void publish_frame(FrameRef frame);
  // The latest published frame; null before the first or when the lock is broken.
  [[nodiscard]] FrameRef latest_frame() const;
  // The latest frame with its generation (the frame count when it was published); null and 0
  // before the first or when the lock is broken.
  struct Published {
    FrameRef frame;
    std::uint64_t generation = 0;
  };
  [[nodiscard]] Published latest_published() const;
  // The signal; null when the lock is broken.
  [[nodiscard]] std::shared_ptr<FrameSignal> frame_signal() const;
  // Closes the signal and drops the latest frame (a lease keeps its own reference).
  void close();

 private:
  struct State {
    FrameRef latest;
    std::uint64_t frame_count = 0;
    std::shared_ptr<FrameSignal> signal;
  };
  PoisoningLock<State> state_;
};

class FrameSource {
 public:
  explicit FrameSource(std::shared_ptr<const PresenterState> presenter) noexcept : presenter_(std::move(presenter)) {}
  [[nodiscard]] FrameRef latest_frame() const { return presenter_->latest_frame(); }

 private:
  std::shared_ptr<const PresenterState> presenter_;
};

}  // namespace velmor::ffi
