/*
 * Keeps one replaceable content widget inside a theme scope that fills the panel. While the
 * timeline is pending the content is a placeholder; otherwise it stacks the tab bar, a divider and
 * the operation region that wraps the session view. A new project, timeline or pending flag
 * replaces the whole content, while another change only reaches the region already there.
 */
#include "velmor/features/timeline/timeline_panel.hpp"

#include <QtWidgets/QVBoxLayout>

#include "panel/timeline_session_content.hpp"
#include "tabs/timeline_tabs.hpp"
#include "timeline_parts.hpp"
#include <velmor/features/timeline/editor_placeholders.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::timeline {

EditorTimelinePanel::EditorTimelinePanel(providers::ProviderContainer& container, Config config, QWidget* parent)
    : QWidget(parent), container_(container), config_(std::move(config)) {
  setObjectName(QStringLiteral("timeline-panel"));
  scope_ = new ui::ThemeScope([](const ui::ThemeData& theme) { return ui::AppTheme::timelinePanelTheme(theme); }, this);
  rebuild();
}

// The content is a child of the scope and goes with it here, while the panel's members still
// exist; QWidget's own destructor would delete it only after them.
EditorTimelinePanel::~EditorTimelinePanel() { delete scope_; }

void EditorTimelinePanel::setConfig(Config config) {
  if (config == config_) return;
  const bool rebuilds = config.projectId != config_.projectId || config.timelineId != config_.timelineId ||
                        config.timelinePending != config_.timelinePending;
  config_ = std::move(config);
  if (rebuilds) {
    rebuild();
    return;
  }
  // Null while the placeholder shows; the stored `opening` is then read by the next rebuild.
  if (region_ != nullptr) region_->setForced(config_.opening);
}

void EditorTimelinePanel::rebuild() {
  if (content_ != nullptr) {
    // Later: the change may come from inside one of its handlers.
    content_->hide();
    content_->deleteLater();
  }
  // The region belongs to the content just dropped, and the pending branch makes no new one.
  region_ = nullptr;
  if (config_.timelinePending) {
    content_ = new EditorTimelineDefaults(true, scope_);
  } else {
    content_ = new QWidget(scope_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Built in place, so that each takes the texts and theme of the panel as it is made.
    column->addWidget(new TimelineTabsContent(container_, config_.projectId, config_.timelineId, content_));
    column->addWidget(new detail::Divider(content_));
    auto* session = new TimelineSessionContent(container_, config_.projectId, config_.timelineId, content_);
    region_ = new TimelineOperationRegion(container_, config_.projectId, config_.opening, session, content_);
    column->addWidget(region_, 1);
  }
  content_->setGeometry(scope_->rect());
  content_->show();
}

void EditorTimelinePanel::resizeEvent(QResizeEvent*) {
  scope_->setGeometry(rect());
  if (content_ != nullptr) content_->setGeometry(scope_->rect());
}

}  // namespace velmor::features::timeline
