/*
 * Keeps the editor timeline entry of the open project and timeline listened to for as long as this
 * widget is visible. New project state, show events and hide events all end in follow(), which
 * compares the wanted key with the watched one and changes the subscription only when they differ.
 */
#include <velmor/app/workspace_session_scope.hpp>

#include <QtWidgets/QVBoxLayout>

#include <velmor/workspace/editor_timeline_provider.hpp>

namespace velmor::app {

WorkspaceSessionScope::WorkspaceSessionScope(providers::ProviderContainer& container,
                                             const workspace::ProjectState& state, QWidget* child, QWidget* parent)
    : QWidget(parent), container_(container), child_(child) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child_ != nullptr) layout->addWidget(child_);
  setProjectState(state);
}

void WorkspaceSessionScope::setProjectState(const workspace::ProjectState& state) {
  // Both an active project and a timeline are needed; without either the key stays empty and
  // follow() ends the watch.
  key_.reset();
  if (state.activeProject && state.timeline) key_.emplace(state.activeProject->id, state.timeline->id());
  follow();
}

void WorkspaceSessionScope::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  follow();
}

void WorkspaceSessionScope::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  follow();
}

void WorkspaceSessionScope::follow() {
  // Qt counts a widget in a minimised window as visible, so minimising does not end the watch.
  const auto wanted = isVisible() ? key_ : std::nullopt;
  if (wanted == watched_) return;
  session_.close();
  watched_ = wanted;
  if (!wanted) return;
  // The callback is empty because only the listening itself matters here.
  session_ = container_.listen(workspace::editorTimelineProvider({wanted->first, wanted->second}),
                               [](const auto*, const auto&) {});
}

}  // namespace velmor::app
