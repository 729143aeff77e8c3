/*
 * Answers canvas commands by testing the closed flag and then giving a fixed result, so a closed
 * session reports its closure ahead of any fault in the arguments. The mutex guards the two flags
 * and the stored preview configuration; the presenter is used without it. Methods that write
 * guarded state take the lock themselves and hold it to the end of the write, while the others go
 * through open_check. Closing is final, since nothing clears the flag.
 */
#include "idle_canvas_session.hpp"

#include <cmath>

namespace velmor::ffi {
namespace {

using playback_contract::ErrorCode;

RuntimeError invalid_argument(const char* message) {
  return RuntimeError{
      .message = message, .detail = std::nullopt, .retryable = false, .code = ErrorCode::invalidArgument};
}

}  // namespace

IdleCanvasSession::IdleCanvasSession() : presenter_(make_presenter_state()) {}

// A virtual call from a destructor runs this class's close, not an override further down. After an
// explicit close it returns at once.
IdleCanvasSession::~IdleCanvasSession() { close(); }

CanvasResult<void> IdleCanvasSession::open_check() const {
  // std::mutex is not recursive, so a method that already holds the lock must test closed_ itself
  // instead of calling this.
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(session_closed_error());
  return {};
}

CanvasResult<void> IdleCanvasSession::play() {
  if (auto open = open_check(); !open) return open;
  return std::unexpected(invalid_argument("No plan"));
}

CanvasResult<void> IdleCanvasSession::pause() { return open_check(); }

CanvasResult<void> IdleCanvasSession::recover() {
  if (auto open = open_check(); !open) return open;
  return std::unexpected(invalid_argument("No plan to recover"));
}

CanvasResult<void> IdleCanvasSession::set_rate(float rate) {
  if (auto open = open_check(); !open) return open;
  // Accepts 0 and 0.25 to 4 inclusive; 0.1, 5 and negative rates are refused. NaN needs the
  // isfinite test, because it compares false with both bounds and would pass them.
  if (!std::isfinite(rate) || (rate != 0.0F && (rate < 0.25F || rate > 4.0F))) {
    return std::unexpected(invalid_argument("Invalid rate"));
  }
  // A rate of 0 pauses; any other starts playback, which needs a plan.
  if (rate == 0.0F) return {};
  return std::unexpected(invalid_argument("No plan"));
}

CanvasResult<void> IdleCanvasSession::seek(Time /*time*/, bool /*exact*/) {
  if (auto open = open_check(); !open) return open;
  return std::unexpected(invalid_argument("No plan"));
}

CanvasResult<void> IdleCanvasSession::skim(Time /*time*/) {
  // Skimming begins silently when it has not begun; the drain then finds no plan to show.
  return begin_skimming(false);
}

CanvasResult<void> IdleCanvasSession::begin_skimming(bool /*audible*/) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(session_closed_error());
  skimming_ = true;
  return {};
}

CanvasResult<void> IdleCanvasSession::end_skimming(Time /*time*/) {
  std::lock_guard lock(mutex_);
  // The skim state is reset whatever the seek at the end gives.
  skimming_ = false;
  if (closed_) return std::unexpected(session_closed_error());
  return std::unexpected(invalid_argument("No plan"));
}

CanvasResult<void> IdleCanvasSession::configure_preview(const PreviewConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(session_closed_error());
  // The check comes before the store, so a refused configuration leaves the earlier one in place.
  if (auto checked = runtime::check_preview_configuration(runtime_configuration(configuration)); !checked) {
    return checked;
  }
  configuration_ = configuration;
  return {};
}

CanvasResult<CanvasSnapshot> IdleCanvasSession::query_snapshot() const {
  // The two result types differ, so the error is moved into a new result instead of returning open
  // itself.
  if (auto open = open_check(); !open) return std::unexpected(std::move(open.error()));
  // Nothing was ever published: position 0/1, rate 0, every counter present and 0.
  return CanvasSnapshot{.position = Time{0, 1},
                        .rate = 0.0F,
                        .presented_video_frame_count = 0,
                        .dropped_video_frame_count = 0,
                        .maximum_video_frame_gap_ms = 0.0,
                        .maximum_video_frame_gap_after_frame = 0};
}

std::expected<void, RuntimeError> IdleCanvasSession::canvas_install_plan(
    const playback_contract::PlaybackPlan& /*plan*/) {
  return open_check();
}

CanvasPlaybackState IdleCanvasSession::playback_state() const {
  // Unlike the commands, this still answers after closing, with the kind closed in place of an
  // error.
  std::lock_guard lock(mutex_);
  return CanvasPlaybackState{.kind = closed_ ? CanvasPlaybackState::Kind::closed : CanvasPlaybackState::Kind::idle,
                             .revision = std::nullopt,
                             .failure = std::nullopt};
}

CanvasResult<void> IdleCanvasSession::prepare_interactive_transform(std::uint64_t /*revision*/, Time /*time*/) {
  if (auto open = open_check(); !open) return open;
  return std::unexpected(invalid_argument("No plan"));
}

CanvasResult<void> IdleCanvasSession::begin_interactive_transform(const std::string& token, std::uint64_t /*revision*/,
                                                                  std::optional<Time> /*time*/) {
  if (auto open = open_check(); !open) return open;
  // An empty token is reported ahead of the absent plan, so the caller learns which argument is
  // wrong.
  if (token.empty()) return std::unexpected(invalid_argument("Missing transform token"));
  return std::unexpected(invalid_argument("No plan"));
}

CanvasResult<void> IdleCanvasSession::update_interactive_transform(
    const std::string& /*token*/, std::vector<playback_contract::InteractiveTransform> /*transforms*/) {
  if (auto open = open_check(); !open) return open;
  return std::unexpected(invalid_argument("No plan"));
}

// Nothing is ever active, so there is nothing to end.
CanvasResult<void> IdleCanvasSession::end_interactive_transform(const std::string& /*token*/) { return open_check(); }

CanvasResult<void> IdleCanvasSession::configure_scopes(std::optional<ScopeConfiguration> configuration) {
  if (auto open = open_check(); !open) return open;
  // The qualifier is needed: inside the class, the member of the same name hides the namespace
  // function.
  return ffi::configure_scopes(*presenter_, std::move(configuration));
}

CanvasResult<std::optional<ScopeFrame>> IdleCanvasSession::compute_scopes() {
  if (auto open = open_check(); !open) return std::unexpected(std::move(open.error()));
  return ffi::compute_scopes(*presenter_);
}

void IdleCanvasSession::close() {
  {
    // The inner scope drops the lock before the presenter is closed, so that call runs without
    // mutex_ held. Just the call that sets closed_ goes on to the presenter; a second one returns
    // early, possibly before the first has finished.
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    skimming_ = false;
  }
  close_presenter_state(*presenter_);
}

}  // namespace velmor::ffi
