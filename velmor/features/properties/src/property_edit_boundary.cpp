/*
 * Runs one property edit as a coroutine, and refuses or drops it when the timeline it was meant
 * for has moved on. run hands everything to the static runSteps, which checks the session, marks
 * the shared state busy, pauses the preview, checks again through a PropertyEditContext and then
 * awaits the edit. The state sits behind a shared pointer, so a suspended run still sees the
 * disposed flag after the boundary is destroyed. The session is held by reference and must outlive
 * the run.
 */
#include <velmor/features/properties/property_edit_boundary.hpp>

#include <velmor_async/timeout.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::features::properties {

bool PropertyEditContext::isCurrent() const {
  if (!check_()) return false;
  // The tick was captured before the pause: captured at 100 and now at 103, the context is stale.
  if (view_->playheadTick() != playheadTick_) return false;
  // Pointers are compared, not contents, so a replaced kernel version makes the context stale even
  // if its data is equal.
  return view_->version().kernel().get() == version_.get();
}

PropertyEditBoundary::PropertyEditBoundary(PropertyEditSession& session, timeline::SequenceId sequence,
                                           timeline::ElementId clip, std::chrono::milliseconds pauseTimeout)
    : session_(session), sequence_(std::move(sequence)), clip_(std::move(clip)), pauseTimeout_(pauseTimeout) {}

PropertyEditBoundary::~PropertyEditBoundary() { dispose(); }

// Does not look at busy: the context calls this while its own run holds busy, and would otherwise
// find itself stale. A null preview counts as having no live transform edit, and an empty
// isCurrent as no objection.
bool PropertyEditBoundary::checks(const std::shared_ptr<State>& state, PropertyEditSession& session,
                                  const timeline::SequenceId& sequence, const PropertyEditPreview* preview,
                                  const std::function<bool()>& isCurrent) {
  if (state->disposed) return false;
  if (isCurrent && !isCurrent()) return false;
  if (session.activeSequenceId() != sequence) return false;
  return preview == nullptr || !preview->hasLiveTransformEdit();
}

bool PropertyEditBoundary::canRun(const PropertyEditPreview* preview) const {
  return !state_->busy && checks(state_, session_, sequence_, preview, {});
}

// Only raises a flag: a suspended run finds it at its next check, and an edit already under way is
// not cancelled here.
void PropertyEditBoundary::dispose() noexcept { state_->disposed = true; }
bool PropertyEditBoundary::disposed() const noexcept { return state_->disposed; }
bool PropertyEditBoundary::busy() const noexcept { return state_->busy; }

PropertyEditBoundary::Edit PropertyEditBoundary::immediate(std::function<bool(const PropertyEditContext&)> edit) {
  // The lambda is itself a coroutine, so the captured edit lives in the closure, not in the
  // coroutine frame, and the closure has to outlive the task. runSteps provides for this by
  // keeping edit as a by-value parameter.
  return [edit = std::move(edit)](const PropertyEditContext& context) -> async::Task<bool> { co_return edit(context); };
}

async::Task<bool> PropertyEditBoundary::run(PropertyEditPreview* preview, Edit edit, std::string operation,
                                            std::function<void()> onStart, RunOptions options) {
  return runSteps(state_, session_, sequence_, clip_, pauseTimeout_, preview, std::move(edit), std::move(operation),
                  std::move(onStart), std::move(options));
}

async::Task<bool> PropertyEditBoundary::runSteps(std::shared_ptr<State> state, PropertyEditSession& session,
                                                 timeline::SequenceId sequence, timeline::ElementId clip,
                                                 std::chrono::milliseconds pauseTimeout, PropertyEditPreview* preview,
                                                 Edit edit, std::string operation, std::function<void()> onStart,
                                                 RunOptions options) {
  if (state->busy || !checks(state, session, sequence, preview, {})) co_return false;
  if (options.isCurrent && !options.isCurrent()) co_return false;
  timeline_ui::TimelineViewController& view = session.view(sequence);
  const std::int64_t tick = view.playheadTick();
  std::shared_ptr<const timeline::TimelineVersion> version = view.version().kernel();
  const PropertyEditContext context(
      tick, std::move(version),
      [state, &session, sequence, preview, isCurrent = options.isCurrent] {
        return checks(state, session, sequence, preview, isCurrent);
      },
      view);
  // Set before the first suspension: the next caller is refused.
  state->busy = true;
  try {
    if (onStart) onStart();
    if (preview != nullptr) {
      async::SharedFuture<> pause = preview->pausePlayback();
      co_await async::withTimeout(session.editorSession().executor(), std::move(pause), pauseTimeout);
    }
    // Other work may have run during the pause, so the captured tick, version and sequence are
    // compared again before the edit starts.
    if (!context.isCurrent()) {
      state->busy = false;
      co_return false;
    }
    bool answer = false;
    // A seek awaits the edit directly, without runEditAsync and its diagnostic.
    if (options.seek) {
      async::Task<bool> seeking = edit(context);
      answer = co_await std::move(seeking);
    } else {
      const project::Json diagnostic{
          {"clipIds", project::Json::array({clip.value()})}, {"entryPoint", "property"}, {"playheadTick", tick}};
      // Capturing by reference holds because edit and context stay in this frame until the await
      // below ends.
      std::function<async::Task<bool>()> body = [&edit, &context] { return edit(context); };
      async::Task<bool> editing =
          editor::runEditAsync<bool>(session.editorSession(), operation, sequence, std::move(body), diagnostic);
      answer = co_await std::move(editing);
    }
    state->busy = false;
    co_return answer;
  } catch (...) {
    // Left set, busy would refuse every later run, so it is cleared before the exception goes on
    // to the caller.
    state->busy = false;
    throw;
  }
}

}  // namespace velmor::features::properties
