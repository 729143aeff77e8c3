#pragma once
// What a session's presenter has published lives in the canvas session's shared record: the
// latest frame (a shared output frame block), the frame count, the frame signal and the scopes
// of the latest frame. `FrameSource` is the read side that `velmor_frame_acquire` uses.

#include <cstdint>
#include <memory>

#include <velmor_ffi/lib/frame_signal.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::ffi {

using playback_contract::RuntimeError;

using PresenterState = runtime::CanvasSharedState;
using FrameRef = runtime::FrameHandle;

// A presenter record for canvases without a presenter thread, on the steady clock.
[[nodiscard]] std::shared_ptr<PresenterState> make_presenter_state();

// Makes `frame` the latest (the previous one released), counts it, drops the cached scopes and
// raises the signal; nothing when the record's lock is broken.
void publish_frame(PresenterState& presenter, FrameRef frame);

struct PublishedFrame {
  FrameRef frame;
  std::uint64_t generation = 0;  // the frame count when it was published
};
// Null and 0 before the first frame or when the lock is broken.
[[nodiscard]] PublishedFrame latest_published(const PresenterState& presenter);
// Null when the lock is broken.
[[nodiscard]] std::shared_ptr<FrameSignal> presenter_frame_signal(const PresenterState& presenter);

// The scopes of the latest published frame, cached in the record until the next publication.
[[nodiscard]] std::expected<void, RuntimeError> configure_scopes(
    PresenterState& presenter, std::optional<runtime::ScopeConfiguration> configuration);
[[nodiscard]] std::expected<std::optional<runtime::ScopeFrame>, RuntimeError> compute_scopes(PresenterState& presenter);
// Closes the signal, drops the latest frame (a lease keeps its own reference) and the scopes.
void close_presenter_state(PresenterState& presenter);

class FrameSource {
 public:
  explicit FrameSource(std::shared_ptr<const PresenterState> presenter) noexcept : presenter_(std::move(presenter)) {}
  [[nodiscard]] FrameRef latest_frame() const { return runtime::latest_frame(*presenter_); }

 private:
  std::shared_ptr<const PresenterState> presenter_;
};

}  // namespace velmor::ffi
