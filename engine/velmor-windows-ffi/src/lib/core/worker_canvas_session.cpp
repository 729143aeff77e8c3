/*
 * Adapts the runtime's canvas session to the canvas interface used by this library. Playback,
 * skimming, transform and plan calls go straight to the runtime session, while configurations,
 * snapshots and playback states are converted between the two sets of types on the way. Scope
 * calls work on the runtime session's shared state instead, so they check for a closed session
 * first.
 */
#include <velmor_ffi/lib/worker_canvas_session.hpp>

#include <velmor_runtime/media_canvas_source.hpp>

namespace velmor::ffi {
namespace {

// The session's decoders are assessed through the engine session's registry.
runtime::CanvasSessionServices with_media_source(runtime::CanvasSessionServices services,
                                                 const media::AssessmentRegistryRef& assessments) {
  // A source supplied by the caller is kept; only an empty one is replaced.
  if (!services.source)
    services.source = runtime::media_canvas_source({.open_decoders = {}, .assessments = assessments});
  return services;
}

}  // namespace

// The session's initializer reads the member assessments_, because the parameter has been moved
// from by then. Members are initialized in declaration order, whatever this list says, so
// assessments_ must stay declared before session_.
WorkerCanvasSession::WorkerCanvasSession(runtime::CanvasSessionServices services,
                                         media::AssessmentRegistryRef assessments)
    : assessments_(std::move(assessments)), session_(with_media_source(std::move(services), assessments_)) {}

// The registry closes the canvas when it destroys a session, and this closes it once more when the
// last owner lets go, so close has to bear repeated calls. A canvas dropped without an explicit
// close is covered too.
WorkerCanvasSession::~WorkerCanvasSession() { close(); }

// Guards the calls that reach past session_ into its shared state.
CanvasResult<void> WorkerCanvasSession::open_check() const {
  if (session_.closed()) return std::unexpected(session_closed_error());
  return {};
}

CanvasResult<void> WorkerCanvasSession::play() { return session_.play(); }
CanvasResult<void> WorkerCanvasSession::pause() { return session_.pause(); }
CanvasResult<void> WorkerCanvasSession::recover() { return session_.recover(); }
CanvasResult<void> WorkerCanvasSession::set_rate(float rate) { return session_.set_rate(rate); }
// Every seek is exact.
CanvasResult<void> WorkerCanvasSession::seek(Time time, bool /*exact*/) { return session_.seek(time); }

CanvasResult<void> WorkerCanvasSession::skim(Time time) { return session_.skim(time); }
CanvasResult<void> WorkerCanvasSession::begin_skimming(bool audible) { return session_.begin_skimming(audible); }
CanvasResult<void> WorkerCanvasSession::end_skimming(Time time) { return session_.end_skimming(time); }

// Field by field, so a setting added to the library's configuration has no effect on the runtime
// until it is copied here too.
runtime::PreviewConfiguration runtime_configuration(const PreviewConfiguration& configuration) {
  runtime::PreviewConfiguration converted;
  converted.position_update_frequency = configuration.position_update_frequency;
  // Without a limit the converted field keeps the runtime's own default.
  if (const auto& limit = configuration.maximum_resolution) {
    converted.maximum_resolution = graphics::PreviewSizeLimit{limit->width, limit->height};
  }
  converted.allows_proxy_fallback_to_original = configuration.allows_proxy_fallback_to_original;
  // This cast and the next go by numeric value, so both pairs of enums must keep the same values
  // for the same meanings. Reordering one side would compile and quietly select another setting.
  converted.quality = static_cast<runtime::PreviewQuality>(configuration.quality);
  converted.media_mode = static_cast<runtime::PreviewMediaMode>(configuration.media_mode);
  return converted;
}

CanvasResult<void> WorkerCanvasSession::configure_preview(const PreviewConfiguration& configuration) {
  return session_.configure_preview(runtime_configuration(configuration));
}

CanvasResult<CanvasSnapshot> WorkerCanvasSession::query_snapshot() const {
  auto snapshot = session_.query_snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Filled by position: the order here must follow the member order of CanvasSnapshot, or counters
  // of compatible types would change places unnoticed.
  return CanvasSnapshot{snapshot->position,
                        snapshot->rate,
                        snapshot->presented_video_frame_count,
                        snapshot->dropped_video_frame_count,
                        snapshot->maximum_video_frame_gap_ms,
                        snapshot->maximum_video_frame_gap_after_frame};
}

// The revision is reported only for kinds other than idle, closed and failed. A failed state whose
// runtime revision is 7 therefore comes out with no revision, while its failure is passed on.
CanvasPlaybackState WorkerCanvasSession::playback_state() const {
  const auto state = session_.playback_state();
  using Kind = runtime::PlaybackState::Kind;
  CanvasPlaybackState result{state.kind, std::nullopt, state.failure};
  if (state.kind != Kind::idle && state.kind != Kind::closed && state.kind != Kind::failed) {
    result.revision = state.revision;
  }
  return result;
}

CanvasResult<void> WorkerCanvasSession::prepare_interactive_transform(std::uint64_t revision, Time time) {
  return session_.prepare_interactive_transform(revision, time);
}

CanvasResult<void> WorkerCanvasSession::begin_interactive_transform(const std::string& token, std::uint64_t revision,
                                                                    std::optional<Time> time) {
  return session_.begin_interactive_transform(token, revision, time);
}

CanvasResult<void> WorkerCanvasSession::update_interactive_transform(
    const std::string& token, std::vector<playback_contract::InteractiveTransform> transforms) {
  // The list is taken by value and moved on, so a caller that hands over a temporary pays for no
  // copy of the transforms.
  return session_.update_interactive_transform(token, std::move(transforms));
}

CanvasResult<void> WorkerCanvasSession::end_interactive_transform(const std::string& token) {
  return session_.end_interactive_transform(token);
}

CanvasResult<void> WorkerCanvasSession::configure_scopes(std::optional<ScopeConfiguration> configuration) {
  if (auto open = open_check(); !open) return open;
  // The ffi:: prefix is needed: inside the class the plain name finds this member function, which
  // hides the free one.
  return ffi::configure_scopes(*session_.shared(), std::move(configuration));
}

CanvasResult<std::optional<ScopeFrame>> WorkerCanvasSession::compute_scopes() {
  // The error is wrapped anew because the check's result carries no value and this one carries an
  // optional frame.
  if (auto open = open_check(); !open) return std::unexpected(std::move(open.error()));
  return ffi::compute_scopes(*session_.shared());
}

std::expected<void, RuntimeError> WorkerCanvasSession::canvas_install_plan(
    const playback_contract::PlaybackPlan& plan) {
  return session_.install_plan(plan);
}

// Takes the full plan along with the change, so the runtime receives the complete plan as well as
// what differs.
std::expected<void, RuntimeError> WorkerCanvasSession::canvas_install_patched_plan(
    const playback_contract::PlaybackPlan& plan, const playback_contract::PlanChange& change) {
  return session_.install_patched_plan(plan, change);
}

void WorkerCanvasSession::close() { session_.close(); }

}  // namespace velmor::ffi
