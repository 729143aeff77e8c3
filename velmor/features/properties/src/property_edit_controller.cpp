/*
 * Drives the property edits of one clip and tells listeners when a run starts, fails and ends.
 * runSteps wraps the synchronous edit as a boundary command and awaits the boundary, which calls
 * onStart back once it has accepted the run. The flags are shared with the coroutine because the
 * controller may be destroyed while it is suspended; after the await, self may be touched only
 * while they are not disposed.
 */
#include <velmor/features/properties/property_edit_controller.hpp>

#include <stdexcept>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::features::properties {

PropertyEditController::PropertyEditController(Options options) : options_(std::move(options)) {
  if (options_.session == nullptr) throw std::invalid_argument("PropertyEditController: session is required");
}

PropertyEditController::~PropertyEditController() { flags_->disposed = true; }

PropertyEditBoundary& PropertyEditController::boundary() {
  if (!boundary_) {
    boundary_ = std::make_unique<PropertyEditBoundary>(*options_.session, options_.sequenceId, options_.clipId,
                                                       options_.pauseTimeout);
  }
  return *boundary_;
}

void PropertyEditController::dispose() {
  if (flags_->disposed) return;
  flags_->disposed = true;
  if (boundary_) boundary_->dispose();
}

std::optional<PropertyClipAnimation> PropertyEditController::animation() {
  PropertyEditSession& session = *options_.session;
  const editor::EditorTimelineAccess access = session.editorSession().timeline(options_.sequenceId);
  const timeline::TimelineQuery& query = access.kernel.current()->sharedQuery();
  const std::optional<timeline::ElementHandle> handle = query.elementById(options_.clipId);
  if (!handle) return std::nullopt;
  const std::int64_t playhead = session.view(options_.sequenceId).playheadTick();
  // The offset counts from the clip's start: playhead 120 and start 100 give 20, and a playhead
  // before the clip gives a negative offset.
  return PropertyClipAnimation(query.element(*handle), playhead - query.absoluteStart(*handle));
}

async::Task<bool> PropertyEditController::run(PropertyEditPreview* preview, Edit edit, bool seek) {
  return runSteps(this, flags_, preview, std::move(edit), seek);
}

async::Task<bool> PropertyEditController::runSteps(PropertyEditController* self, std::shared_ptr<Flags> flags,
                                                   PropertyEditPreview* preview, Edit edit, bool seek) {
  if (flags->disposed || flags->running) co_return false;
  PropertyEditBoundary& boundary = self->boundary();
  if (!boundary.canRun(preview)) co_return false;
  editor::EditorSession& session = self->options_.session->editorSession();
  // edit is captured by reference and lives in this coroutine's frame until the await ends. The
  // command answers true whenever edit returns, so a false from the boundary means the run was
  // refused or had gone stale.
  PropertyEditBoundary::Edit command =
      PropertyEditBoundary::immediate([&session, &edit](const PropertyEditContext& context) {
        editor::EditorPropertyCommands commands(session);
        edit(commands, context.playheadTick());
        return true;
      });
  // Called by the boundary after its first checks, so a run refused there changes no flag and
  // notifies nobody.
  auto onStart = [self, flags] {
    flags->running = true;
    flags->failed = false;
    self->notifyListeners();
  };
  bool answer = false;
  bool threw = false;
  try {
    async::Task<bool> running =
        boundary.run(preview, std::move(command), self->options_.operation, onStart, {.isCurrent = {}, .seek = seek});
    answer = co_await std::move(running);
  } catch (...) {
    threw = true;
  }
  // The controller may be gone by now: `flags` says whether it may be touched.
  if (threw && !flags->disposed) {
    // A failure notifies twice: here with failed set while running is still true, then below with
    // running false.
    flags->failed = true;
    self->notifyListeners();
  }
  // Asked again because a listener notified just above may have disposed the controller.
  if (!flags->disposed) {
    flags->running = false;
    self->notifyListeners();
  }
  // An exception stops here and becomes false; failed is what tells it from a refused run.
  co_return threw ? false : answer;
}

}  // namespace velmor::features::properties
