#include <velmor_ffi/lib/presenter_state.hpp>

namespace velmor::ffi {

PresenterState::PresenterState() : state_(State{{}, 0, std::make_shared<FrameSignal>()}) {}

void PresenterState::publish_frame(FrameRef frame) {
  auto state = state_.lock();
  if (!state) return;
  (*state)->latest = std::move(frame);
  // The count cannot pass 2^64 - 1 in practice; if it did, the generation would stay put rather
  // than wrap back.
  auto count = checked::add((*state)->frame_count, checked::u64{1});
  if (!count) return;
  (*state)->frame_count = *count;
  (*state)->signal->publish(*count);
}

FrameRef PresenterState::latest_frame() const {
  auto state = state_.lock();
  if (!state) return {};
  return (*state)->latest;
}

PresenterState::Published PresenterState::latest_published() const {
  auto state = state_.lock();
  if (!state) return {};
  return Published{(*state)->latest, (*state)->frame_count};
}

std::shared_ptr<FrameSignal> PresenterState::frame_signal() const {
  auto state = state_.lock();
  if (!state) return nullptr;
  return (*state)->signal;
}

void PresenterState::close() {
  FrameRef dropped;
  auto state = state_.lock();
  if (!state) return;
  (*state)->signal->close();
  dropped = std::move((*state)->latest);
  (*state)->latest = FrameRef();
}

}  // namespace velmor::ffi
