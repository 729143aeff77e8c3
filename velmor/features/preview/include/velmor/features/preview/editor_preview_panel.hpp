#pragma once
// EditorPreviewPanel: the editor page's view of the program. It shows the open timeline's preview
// as the native engine draws it, or one media asset in the source preview, with a tool bar for
// playback, frame steps, the time read-out, the canvas aspect ratio, retry and full screen.
//
// The panel owns no controller: the timeline's comes from `editorPreviewProvider` (the registry
// keeps it), with the registry's cached controller standing in while the provider starts again;
// the source's belongs to the preview target. The content sits in a full-screen host, so the same
// widgets move into the window-filling layer. While the page has no timeline to show (pending)
// the panel watches nothing and shows the black default frame with a disabled tool bar.
// UI thread only.

#include <functional>
#include <memory>
#include <string>

#include <QtWidgets/QWidget>

#include <velmor/features/preview/preview_fullscreen.hpp>
#include <velmor/workspace/external_media_import.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::preview {

namespace detail {
class EditorPreviewContent;
}

// The media browser's views the source preview shows; the application gives them. Until it does,
// stand-ins of the same names ("unavailable-media-placeholder", "audio-asset-tile") are shown.
struct PreviewPanelViews {
  // The large unavailable-media placeholder with its label.
  std::function<QWidget*(workspace::MediaAvailability availability)> unavailableMedia;
  // The asset's audio tile at 16:9.
  std::function<QWidget*(const project::AssetDocument& asset)> audioTile;
};

// Kept alive; null gives the stand-ins.
extern const providers::Provider<std::shared_ptr<const PreviewPanelViews>> previewPanelViewsProvider;

class EditorPreviewPanel final : public QWidget {
 public:
  EditorPreviewPanel(providers::ProviderContainer& container, std::string projectId, std::string timelineId,
                     bool timelinePending, QWidget* parent = nullptr);
  ~EditorPreviewPanel() override;

  void setTimelinePending(bool pending);
  [[nodiscard]] PreviewFullscreenHost* host() const noexcept { return host_; }
  [[nodiscard]] detail::EditorPreviewContent* content() const noexcept { return content_; }
  // The timeline it shows and the container it reads its providers from (the built-in benches).
  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }
  [[nodiscard]] const std::string& timelineId() const noexcept { return timelineId_; }
  [[nodiscard]] providers::ProviderContainer& container() const noexcept { return container_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  providers::ProviderContainer& container_;
  std::string projectId_;
  std::string timelineId_;
  detail::EditorPreviewContent* content_;
  PreviewFullscreenHost* host_;
};

}  // namespace velmor::features::preview
