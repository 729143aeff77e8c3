/*
 * Joins the content to its full-screen host and keeps the host as large as the panel.
 */
#include <velmor/features/preview/editor_preview_panel.hpp>

#include "editor_preview_content.hpp"

namespace velmor::features::preview {

const providers::Provider<std::shared_ptr<const PreviewPanelViews>> previewPanelViewsProvider{
    "previewPanelViewsProvider", [](providers::Ref&) { return std::shared_ptr<const PreviewPanelViews>(); }};

// Members are set in the order the class declares them, and this relies on it: both ids are copied
// before the arguments are moved into the content, and the content exists before the host takes it
// over.
EditorPreviewPanel::EditorPreviewPanel(providers::ProviderContainer& container, std::string projectId,
                                       std::string timelineId, bool timelinePending, QWidget* parent)
    : QWidget(parent),
      container_(container),
      projectId_(projectId),
      timelineId_(timelineId),
      content_(
          new detail::EditorPreviewContent(container, std::move(projectId), std::move(timelineId), timelinePending)),
      host_(new PreviewFullscreenHost(content_, this)) {
  setObjectName(QStringLiteral("editor-preview-panel"));
}

EditorPreviewPanel::~EditorPreviewPanel() = default;

void EditorPreviewPanel::setTimelinePending(bool pending) { content_->setTimelinePending(pending); }

void EditorPreviewPanel::resizeEvent(QResizeEvent*) { host_->setGeometry(rect()); }

}  // namespace velmor::features::preview
