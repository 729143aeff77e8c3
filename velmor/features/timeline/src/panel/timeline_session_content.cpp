/*
 * Maps each value of the session provider to a single child widget that fills this one. Values
 * arrive through the subscription in `present`, which picks the state, and `replace` swaps the
 * child and resets the fields tied to the old one. Separately, an event filter on the whole
 * application spots presses over the editor and passes them to `activate`, which the editor also
 * calls itself.
 */
#include "panel/timeline_session_content.hpp"

#include <QtCore/QCoreApplication>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "panel/timeline_editor.hpp"
#include "timeline_parts.hpp"
#include <velmor/features/timeline/editor_placeholders.hpp>
#include <velmor/features/timeline/timeline_panel_slots.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::timeline {

// Reading the provider once after subscribing supplies the first content; the listener then
// handles the changes.
TimelineSessionContent::TimelineSessionContent(providers::ProviderContainer& container, std::string projectId,
                                               std::string timelineId, QWidget* parent)
    : QWidget(parent), container_(container), projectId_(std::move(projectId)), timelineId_(std::move(timelineId)) {
  const auto& provider = workspace::editorTimelineProvider(workspace::TimelineKey{projectId_, timelineId_});
  watch_ = container_.listen(provider, std::function<void(const SessionValue*, const SessionValue&)>(
                                           [this](const SessionValue*, const SessionValue& next) { present(next); }));
  present(container_.read(provider));
  QCoreApplication::instance()->installEventFilter(this);
}

// The filter and the subscription go first so neither can call into a half-destroyed object. The
// child is deleted here because the base destructor would do it only after `session_` and the
// other members are gone.
TimelineSessionContent::~TimelineSessionContent() {
  QCoreApplication::instance()->removeEventFilter(this);
  watch_.close();
  delete shown_;
}

// A value wins even if the provider is loading again or has an error. An error counts only once
// loading has ended; until then a session cached by the workspace is tried, and the placeholder is
// the last resort.
void TimelineSessionContent::present(const SessionValue& value) {
  std::shared_ptr<workspace::EditorTimelineSession> session;
  if (value.value && *value.value != nullptr) {
    session = *value.value;
  } else if (value.hasError() && !value.isLoading) {
    // A further error keeps the panel already on show.
    if (state_ != State::failed || shown_ == nullptr) replace(failedPanel(), State::failed);
    return;
  } else {
    session = container_.notifier(workspace::projectsProvider).cachedTimelineSession(projectId_, timelineId_);
  }
  if (session == nullptr) {
    if (state_ == State::pending && shown_ != nullptr) return;
    auto* placeholder = new EditorTimelineDefaults(false, this);
    placeholder->setObjectName(QStringLiteral("timeline-pending"));
    replace(placeholder, State::pending);
    return;
  }
  // The same session object keeps its editor, so a repeated value does not throw away the editor's
  // state.
  if (session == session_ && editor_ != nullptr) return;
  session_ = session;
  auto* editor = new TimelineEditor(container_, projectId_, session_, [this] { activate(); }, this);
  replace(editor, State::editing);
  // Must follow `replace`, which clears `editor_`.
  editor_ = editor;
}

void TimelineSessionContent::replace(QWidget* next, State state) {
  editor_ = nullptr;
  // Dropped outside editing, so a failed or pending timeline does not hold on to its session.
  if (state != State::editing) session_ = nullptr;
  if (shown_ != nullptr) {
    // Later: the change may come from inside one of its handlers.
    shown_->hide();
    shown_->deleteLater();
  }
  shown_ = next;
  state_ = state;
  // Qt leaves a child hidden when it is added to a parent that is already visible, hence the
  // explicit `show` below.
  shown_->setParent(this);
  shown_->setGeometry(rect());
  shown_->show();
}

QWidget* TimelineSessionContent::failedPanel() {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->addStretch();
  auto* label = new QLabel(texts.openTimelineFailed());
  label->setAlignment(Qt::AlignCenter);
  label->setObjectName(QStringLiteral("timeline-open-failed"));
  column->addWidget(label);
  ui::AppStyledButton::Config retry;
  if (const auto& style = ui::AppTheme::of(this).textButton) retry.style = *style;
  retry.text = texts.retry().toStdString();
  retry.key = "timeline-retry";
  // `this->` is needed because the local `retry` hides the method of that name.
  retry.onPressed = [this] { this->retry(); };
  column->addWidget(new ui::AppStyledButton(std::move(retry)), 0, Qt::AlignHCenter);
  column->addStretch();
  ui::WorkspacePanel::Config config;
  config.body = body;
  config.filled = true;
  return new ui::WorkspacePanel(std::move(config), this);
}

// Leaves the panel as it is; the provider's next value reaches `present` and decides what replaces
// it.
void TimelineSessionContent::retry() {
  container_.invalidate(workspace::editorTimelineProvider(workspace::TimelineKey{projectId_, timelineId_}));
}

// The preview switches even when there is no media browser selection to clear.
void TimelineSessionContent::activate() {
  if (const auto selection = container_.read(mediaBrowserSelectionProvider); selection != nullptr && selection->clear) {
    selection->clear(projectId_);
  }
  container_.notifier(workspace::previewNavigationProvider(workspace::TimelineKey{projectId_, timelineId_}))
      .showTimeline();
}

// Returns false on every path, so the press still reaches its widget. The type check comes before
// the cast because an application filter also sees objects that are not widgets.
bool TimelineSessionContent::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::MouseButtonPress || editor_ == nullptr || !watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  // `isAncestorOf` holds only within one window, so a press in a popup opened from the editor does
  // not activate.
  if (widget != editor_ && !editor_->isAncestorOf(widget)) return false;
  // A press is seen at each widget it goes up through, and views that hand a press on send a
  // copy of it: same time, same place. Each activates once.
  const auto* press = static_cast<const QMouseEvent*>(event);
  const PressMark mark{press->timestamp(), press->globalPosition()};
  if (mark == lastMark_) return false;
  lastMark_ = mark;
  activate();
  return false;
}

void TimelineSessionContent::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The failure's texts and button style are taken when it is built.
  const bool restyled = event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange;
  // Passing the same state makes `replace` build the panel anew, which `present` would skip.
  if (restyled && state_ == State::failed && shown_ != nullptr) replace(failedPanel(), State::failed);
}

// No layout manages the child, so it is resized by hand here.
void TimelineSessionContent::resizeEvent(QResizeEvent*) {
  if (shown_ != nullptr) shown_->setGeometry(rect());
}

}  // namespace velmor::features::timeline
