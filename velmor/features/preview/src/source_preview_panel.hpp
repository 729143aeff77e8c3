#pragma once
// `_SourcePreviewPanel`: one media asset in the source preview. Its identity is the asset's media
// id: another asset gets a new panel. Space toggles its playback in and out of full screen, and
// it takes the keyboard focus when shown.

#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "preview_surfaces.hpp"
#include <velmor/workspace/external_media_import.hpp>
#include <velmor_preview/source_preview_controller.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::preview {
struct PreviewPanelViews;
class PreviewFullscreenScope;
}  // namespace velmor::features::preview

namespace velmor::features::preview::detail {

class PreviewToolbar;

class SourcePreviewPanel final : public QWidget {
 public:
  SourcePreviewPanel(providers::ProviderContainer& container, std::string projectId,
                     std::shared_ptr<const project::AssetDocument> asset,
                     std::shared_ptr<velmor::preview::SourcePreviewController> controller, QWidget* parent = nullptr);
  ~SourcePreviewPanel() override;

  [[nodiscard]] const std::string& mediaId() const noexcept { return asset_->id(); }
  [[nodiscard]] PreviewToolbar* toolbar() const noexcept { return toolbar_; }
  // Unknown while the availability loads or failed.
  [[nodiscard]] const std::optional<workspace::MediaAvailability>& availability() const noexcept {
    return availability_;
  }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Shown;
  void followScope();
  void refresh();
  void rebuildRegion(const Shown& shown);
  [[nodiscard]] QWidget* buildContent(const Shown& shown, QWidget* parent);

  providers::ProviderContainer& container_;
  std::string projectId_;
  std::shared_ptr<const project::AssetDocument> asset_;
  std::shared_ptr<velmor::preview::SourcePreviewController> controller_;
  providers::Subscription availabilityWatch_;
  std::optional<workspace::MediaAvailability> availability_;
  QWidget* panel_;
  QWidget* region_;
  QWidget* regionContent_ = nullptr;
  PreviewToolbar* toolbar_;
  std::unique_ptr<Shown> shown_;
  ContextStamp stamp_;
  bool fullscreen_ = false;
  providers::ChangeNotifier::ListenerId listener_ = 0;
  QPointer<PreviewFullscreenScope> scope_;
  providers::ChangeNotifier::ListenerId scopeListener_ = 0;
};

}  // namespace velmor::features::preview::detail
