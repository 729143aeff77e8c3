/*
 * Turns changes from four sources (the preview entry, the session, the navigation and the
 * registry) into one of two child widgets. Their listeners only call schedule(), which posts one
 * apply() to the container's executor. That reads the providers anew, then updates the
 * TimelinePreview or puts up a SourcePreviewPanel. target_ is held only between watch() and
 * unwatch(), and without it the timeline side is shown. The Space shortcut is switched again
 * whenever the shown side or the full-screen scope changes.
 */
#include "editor_preview_content.hpp"

#include <QtCore/QEvent>
#include <QtGui/QKeySequence>
#include <QtGui/QShortcut>

#include "source_preview_panel.hpp"
#include "timeline_preview.hpp"
#include <velmor/features/preview/editor_preview_provider.hpp>
#include <velmor/features/preview/preview_fullscreen.hpp>

namespace velmor::features::preview::detail {

using velmor::preview::PreviewController;

EditorPreviewContent::EditorPreviewContent(providers::ProviderContainer& container, std::string projectId,
                                           std::string timelineId, bool timelinePending, QWidget* parent)
    : QWidget(parent),
      container_(container),
      key_{std::move(projectId), std::move(timelineId)},
      pending_(timelinePending),
      space_(new QShortcut(QKeySequence(Qt::Key_Space), this)) {
  setObjectName(QStringLiteral("preview-content"));
  space_->setContext(Qt::WidgetWithChildrenShortcut);
  space_->setEnabled(false);
  QObject::connect(space_, &QShortcut::activated, this, [this] {
    // The action is looked up at each press, so handing over another controller needs no new
    // connection. target_ can be null here: setTimelinePending drops it at once, while Space is
    // disabled only by the later apply.
    if (target_ != nullptr && target_->toggleAction) (void)target_->toggleAction();
  });
  if (!pending_) watch();
  // Runs directly rather than through schedule(), so one side exists as soon as the constructor
  // returns.
  apply();
}

EditorPreviewContent::~EditorPreviewContent() {
  *alive_ = false;
  // Must come before unwatch(), which lets go of target_. While a source panel is shown the action
  // is left as it is.
  if (target_ != nullptr && source_ == nullptr) target_->toggleAction = nullptr;
  unwatch();
  if (scope_ != nullptr && scopeListener_ != 0) scope_->changes().removeListener(scopeListener_);
}

void EditorPreviewContent::setTimelinePending(bool pending) {
  if (pending == pending_) return;
  pending_ = pending;
  if (pending_) {
    if (target_ != nullptr && source_ == nullptr) target_->toggleAction = nullptr;
    unwatch();
  } else {
    watch();
  }
  // The new state shows after the current work; a caller that needs it at once follows with
  // applyNow().
  schedule();
}

// ---- watching -----------------------------------------------------------------------------------

void EditorPreviewContent::watch() {
  const auto changed = [this](const auto*, const auto&) { schedule(); };
  try {
    previewWatch_ =
        container_.listen(editorPreviewProvider(key_),
                          std::function<void(const providers::AsyncValue<EditorPreviewController>*,
                                             const providers::AsyncValue<EditorPreviewController>&)>(changed));
    sessionWatch_ = container_.listen(
        workspace::editorTimelineProvider(key_),
        std::function<void(const providers::AsyncValue<std::shared_ptr<workspace::EditorTimelineSession>>*,
                           const providers::AsyncValue<std::shared_ptr<workspace::EditorTimelineSession>>&)>(changed));
    target_ = container_.read(workspace::previewTargetProvider(key_));
    navigationWatch_ = container_.listen(
        workspace::previewNavigationProvider(key_),
        std::function<void(const workspace::PreviewTargetState*, const workspace::PreviewTargetState&)>(changed));
    registry_ = container_.read(workspace::previewControllerRegistryProvider);
    registryListener_ = registry_->addListener([this] { schedule(); });
  } catch (...) {
    // What could not be watched reads as its failure when applied.
  }
}

void EditorPreviewContent::unwatch() {
  previewWatch_.close();
  sessionWatch_.close();
  navigationWatch_.close();
  if (registry_ != nullptr && registryListener_ != 0) registry_->removeListener(registryListener_);
  registryListener_ = 0;
  registry_.reset();
  target_.reset();
}

void EditorPreviewContent::schedule() {
  // Several changes in one piece of work end in a single apply.
  if (scheduled_) return;
  scheduled_ = true;
  container_.executor().post([alive = std::weak_ptr<bool>(alive_), this] {
    const std::shared_ptr<bool> held = alive.lock();
    // The job may outlive the widget, so the flag is tested before any member. It also finds
    // nothing to do if applyNow() came first: change, applyNow(), job gives one apply, not two.
    if (held == nullptr || !*held || !scheduled_) return;
    apply();
  });
}

void EditorPreviewContent::applyNow() {
  if (scheduled_) apply();
}

// ---- what is shown ------------------------------------------------------------------------------

void EditorPreviewContent::apply() {
  // Cleared before any work, so that a change raised while applying posts a new job instead of
  // being lost.
  scheduled_ = false;
  if (pending_ || target_ == nullptr) {
    showTimeline();
    return;
  }
  workspace::PreviewTargetState state;
  try {
    state = container_.read(workspace::previewNavigationProvider(key_));
  } catch (...) {
    // A navigation state that cannot be read counts as the timeline.
    state = workspace::PreviewTargetState::timeline();
  }
  if (state.isTimeline()) {
    showTimeline();
  } else {
    showSource(state);
  }
}

void EditorPreviewContent::showTimeline() {
  if (source_ != nullptr) {
    source_->hide();
    // Hidden now but deleted later, since the call may come from applyNow() while an event of the
    // panel is still being handled.
    source_->deleteLater();
    source_ = nullptr;
  }
  TimelinePreviewState state;
  state.pending = pending_;
  if (!pending_) {
    try {
      const providers::AsyncValue<EditorPreviewController>& value = container_.read(editorPreviewProvider(key_));
      state.error = value.error;
      state.loading = value.isLoading && value.error == nullptr;
      // The value may itself be null, which is how the entry reports a timeline without content.
      if (!value.isLoading && value.value) state.controller = *value.value;
      if (state.loading && registry_ != nullptr)
        state.controller = registry_->cached({key_.projectId, key_.timelineId});
    } catch (...) {
      state.error = std::current_exception();
    }
    try {
      const auto& session = container_.read(workspace::editorTimelineProvider(key_));
      // A failure here is dropped because the preview entry fails with the session and already
      // brings the error.
      if (!session.isLoading && session.value) state.session = *session.value;
    } catch (...) {}
  }
  if (timeline_ == nullptr) {
    timeline_ = new TimelinePreview(container_, key_, this);
    timeline_->setGeometry(rect());
    timeline_->show();
  }
  // Copied first, as the state is moved away on the next line and handToggle still needs the
  // controller.
  const std::shared_ptr<PreviewController> controller = state.controller;
  timeline_->setState(std::move(state));
  if (!pending_) handToggle(controller);
  followSpace();
}

void EditorPreviewContent::showSource(const workspace::PreviewTargetState& state) {
  if (timeline_ != nullptr) {
    timeline_->hide();
    timeline_->deleteLater();
    timeline_ = nullptr;
  }
  // The media id alone decides: a new state for the same asset keeps the panel that is up.
  if (source_ == nullptr || source_->mediaId() != state.asset()->id()) {
    if (source_ != nullptr) {
      source_->hide();
      source_->deleteLater();
    }
    source_ = new SourcePreviewPanel(container_, key_.projectId, state.asset(), state.controller(), this);
    source_->setGeometry(rect());
    source_->show();
  }
  followSpace();
}

void EditorPreviewContent::handToggle(const std::shared_ptr<PreviewController>& controller) {
  if (target_ == nullptr) return;
  if (controller == nullptr) {
    target_->toggleAction = nullptr;
    return;
  }
  // The target stores this action, so it holds the controller weakly and does not prolong its
  // life; once the controller is gone, a toggle does nothing and returns a finished future.
  target_->toggleAction = [weak = std::weak_ptr<PreviewController>(controller)] {
    const std::shared_ptr<PreviewController> held = weak.lock();
    return held != nullptr ? held->togglePlayback() : async::SharedFuture<>::ready();
  };
}

// ---- full screen and Space ----------------------------------------------------------------------

void EditorPreviewContent::followScope() {
  PreviewFullscreenScope* scope = PreviewFullscreenScope::of(this);
  if (scope == scope_) return;
  // The listener must leave the old scope before scope_ changes, as its id means nothing to
  // another scope. A scope already destroyed reads as null and is skipped.
  if (scope_ != nullptr && scopeListener_ != 0) scope_->changes().removeListener(scopeListener_);
  scopeListener_ = 0;
  scope_ = scope;
  if (scope_ != nullptr) scopeListener_ = scope_->changes().addListener([this] { followSpace(); });
  followSpace();
}

void EditorPreviewContent::followSpace() {
  const bool fullscreen = scope_ != nullptr && scope_->fullscreen();
  space_->setEnabled(fullscreen && !pending_ && target_ != nullptr && source_ == nullptr);
}

void EditorPreviewContent::resizeEvent(QResizeEvent*) {
  if (timeline_ != nullptr) timeline_->setGeometry(rect());
  if (source_ != nullptr) source_->setGeometry(rect());
}

void EditorPreviewContent::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt sends ParentChange only to the widget that was itself moved, so a scope gained through an
  // ancestor is found here.
  followScope();
}

void EditorPreviewContent::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange) followScope();
}

}  // namespace velmor::features::preview::detail
