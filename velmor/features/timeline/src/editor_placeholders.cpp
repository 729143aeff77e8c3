/*
 * Supplies the timeline area's widgets for times when no live editor is behind them: a mock-up of
 * the timeline whose commands have no handlers, an empty filled panel, and a wrapper that locks
 * its content during an operation. The mock-up rebuilds its whole body when the palette or
 * language changes. The wrapper joins a forced flag with one selected from the projects provider;
 * both meet in apply(), which shows a cover against pointer input and takes keyboard focus away
 * from the content.
 */
#include "velmor/features/timeline/editor_placeholders.hpp"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>

#include "timeline_parts.hpp"
#include <velmor/shared/provider_binding.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::timeline {
namespace {

using detail::qs;

// The inert tabs row: the add button alone on the tabs background.
class DefaultTabsBar final : public QWidget {
 public:
  explicit DefaultTabsBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("timeline-tabs-bar"));
    setFixedHeight(32);
    const auto& texts = detail::textsOf(parent);
    ui::AppStyledButton::Config add;
    add.style = ui::AppTheme::timelineTabActionStyle();
    add.glyph = detail::kPlusGlyph;
    add.tooltip = texts.createTimelineHint().toStdString();
    add.key = "timeline-add-button";
    add_ = new ui::AppStyledButton(std::move(add), this);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // The button is placed by hand, so mirroring for right-to-left has to happen here as well: at
    // a width of 300 it sits at x 8, or at 300 - 8 - 24 = 268 when mirrored. In the fixed height
    // of 32, y is (32 - 24) / 2 = 4.
    add_->setGeometry(rtl ? width() - 8 - 24 : 8, (height() - 24) / 2, 24, 24);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), ui::toQColor(ui::AppTheme::timelineTabsBackground(ui::AppTheme::of(this))));
  }

 private:
  ui::AppStyledButton* add_;
};

// Sets no press handler, so the command carries its label and icon but has nothing to run.
ui::AppToolbarCommand inert(const QString& label, char32_t glyph, const QString& semantic = {}) {
  ui::AppToolbarCommand command;
  command.label = label.toStdString();
  command.icon = glyph;
  command.semanticLabel = semantic.toStdString();
  return command;
}

}  // namespace

EditorTimelineDefaults::EditorTimelineDefaults(bool showTabsBar, QWidget* parent)
    : QWidget(parent), showTabsBar_(showTabsBar) {
  build();
}

void EditorTimelineDefaults::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) build();
}

void EditorTimelineDefaults::resizeEvent(QResizeEvent*) {
  if (body_ != nullptr) body_->setGeometry(rect());
}

// Runs from the constructor and again from changeEvent(), so it must cope both with no earlier
// body and with one that is still on screen.
void EditorTimelineDefaults::build() {
  if (body_ != nullptr) {
    // Later: the change is still being handed to its children.
    body_->hide();
    body_->deleteLater();
  }
  // Built in place: the commands take their styles from the theme around them when made.
  body_ = new QWidget(this);
  const auto& texts = detail::textsOf(this);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (showTabsBar_) {
    column->addWidget(new DefaultTabsBar(body_));
    column->addWidget(new detail::Divider(body_));
  }
  ui::AppCommandToolbar::Config commands;
  commands.groups = {{inert(texts.undo(), detail::kUndoGlyph), inert(texts.redo(), detail::kRedoGlyph)},
                     {inert(texts.splitAtPlayhead(), detail::kSplitGlyph),
                      inert(texts.trimLeftTooltip(), detail::kTrimLeftGlyph, texts.trimLeft()),
                      inert(texts.trimRightTooltip(), detail::kTrimRightGlyph, texts.trimRight()),
                      inert(texts.deleteSelectedClips(), detail::kDeleteGlyph)}};
  auto* toolbar = new ui::AppCommandToolbar(std::move(commands), body_);
  toolbar->setObjectName(QStringLiteral("timeline-toolbar"));
  auto* tracks = new QWidget(body_);
  tracks->setObjectName(QStringLiteral("timeline-default-tracks"));
  ui::WorkspacePanel::Config panel;
  panel.header = toolbar;
  panel.body = tracks;
  panel.headerHeight = 32;
  panel.headerPadding = ui::Insets::symmetric(16, 0);
  panel.showDivider = true;
  panel.filled = true;
  column->addWidget(new ui::WorkspacePanel(std::move(panel), body_), 1);
  // A rebuild brings no resize event, and a child added to a visible parent stays hidden until it
  // is shown, so both are done by hand.
  body_->setGeometry(rect());
  body_->show();
}

EditorEmptyPanel::EditorEmptyPanel(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  ui::WorkspacePanel::Config panel;
  panel.headerPadding = ui::Insets::symmetric(12, 0);
  panel.filled = true;
  column->addWidget(new ui::WorkspacePanel(std::move(panel)));
}

// Blocks when forced, or when the state's active project is projectId and a timeline is being
// created. A state without a value or without an active project doesn't block, so loading alone
// leaves the content usable; neither does a creation while another project is active.
bool operationRegionBlocked(const providers::AsyncValue<workspace::ProjectState>& state, const std::string& projectId,
                            bool forced) {
  if (forced) return true;
  if (!state.value || !state.value->activeProject) return false;
  return state.value->activeProject->id == projectId && state.value->creatingTimeline;
}

// Takes every pointer event over the content; paints nothing.
class TimelineOperationRegion::Cover final : public QWidget {
 public:
  explicit Cover(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setObjectName(QStringLiteral("timeline-operation-cover"));
  }

 protected:
  // Returning true after accept() ends the event here; an ignored mouse or wheel event would
  // travel on to the parent widget. Key events aren't in the list: the cover takes no focus, and
  // the region clears focus from the content instead.
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::Drop:
        event->accept();
        return true;
      default:
        return QWidget::event(event);
    }
  }
};

TimelineOperationRegion::TimelineOperationRegion(providers::ProviderContainer& container, std::string projectId,
                                                 bool forced, QWidget* content, QWidget* parent)
    : QWidget(parent), projectId_(std::move(projectId)), forced_(forced), content_(content) {
  if (content_ != nullptr) content_->setParent(this);
  cover_ = new Cover(this);
  const std::string id = projectId_;
  // Passes false for forced, so the watch tracks the project state alone. If the two were mixed
  // here, lifting the forced flag couldn't tell whether the state still blocks.
  watch_ = container.listenSelect(
      workspace::projectsProvider,
      [id](const providers::AsyncValue<workspace::ProjectState>& s) { return operationRegionBlocked(s, id, false); },
      std::function<void(const bool&)>([this](const bool& value) { setStateBlocked(value); }));
  stateBlocked_ = operationRegionBlocked(container.read(workspace::projectsProvider), projectId_, false);
  // A widget of the content that takes the focus while blocked gives it up at once.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (blocked_ && now != nullptr && content_ != nullptr && content_->isAncestorOf(now)) now->clearFocus();
  });
  apply();
}

TimelineOperationRegion::~TimelineOperationRegion() = default;

void TimelineOperationRegion::setForced(bool forced) {
  if (forced == forced_) return;
  forced_ = forced;
  apply();
}

void TimelineOperationRegion::setStateBlocked(bool stateBlocked) {
  stateBlocked_ = stateBlocked;
  apply();
}

// Joins both flags, so lifting one keeps the cover up while the other holds: with forced_ false
// and stateBlocked_ true the content stays blocked. It uses cover_, so the constructor makes the
// cover before calling this.
void TimelineOperationRegion::apply() {
  blocked_ = forced_ || stateBlocked_;
  cover_->setVisible(blocked_);
  if (!blocked_) return;
  // Puts the cover above its siblings, the content among them. Focus gained before the block began
  // sends no new focusChanged signal, so it is cleared here.
  cover_->raise();
  QWidget* focused = QApplication::focusWidget();
  if (focused != nullptr && content_ != nullptr && content_->isAncestorOf(focused)) focused->clearFocus();
}

void TimelineOperationRegion::resizeEvent(QResizeEvent*) {
  if (content_ != nullptr) content_->setGeometry(rect());
  cover_->setGeometry(rect());
}

}  // namespace velmor::features::timeline
