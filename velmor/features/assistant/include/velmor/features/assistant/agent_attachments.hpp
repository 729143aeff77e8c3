#pragma once
// Media attachments of the composer: the drop region that takes assets dragged in from the media
// browser and files dragged in from the desktop, the rules of what may be attached, and the card
// that shows one attachment.
//
// In-app drags are the application's asset drags (`shared::MediaAssetDrag`), taken by the region's
// `MediaAssetDropTarget`; desktop files arrive through the native drop region "attachments". While an import of this
// composer or project runs, hovering files shows nothing, but the native region stays enabled.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/features/assistant/agent_composer_store.hpp>

namespace velmor::native {
class NativeProjectDropRegion;
}
namespace velmor::shared {
class DropToAddOverlay;
}

namespace velmor::features::assistant {

// An asset dragged out of the media browser: its project and media id.
struct ComposerAssetDrag {
  std::string projectId;
  std::string mediaId;
  friend bool operator==(const ComposerAssetDrag&, const ComposerAssetDrag&) = default;
};

class AgentAttachmentDropRegion final : public QWidget {
 public:
  struct Config {
    std::optional<std::string> projectId;
    std::shared_ptr<AgentComposerController> controller;
    QWidget* child = nullptr;  // taken over
    bool fit = false;          // the child keeps its own size instead of filling the region
    std::shared_ptr<ComposerProjects> projects;
    bool nativeFileDrop = true;  // the platform's native file-drop capability
  };
  explicit AgentAttachmentDropRegion(Config config, QWidget* parent = nullptr);
  ~AgentAttachmentDropRegion() override;

  [[nodiscard]] bool canAttach(const ComposerAssetDrag& drag) const;
  [[nodiscard]] bool canAttachFiles(const ComposerFiles& files) const;
  // An attachment import of this composer or this project runs.
  [[nodiscard]] bool busy() const;
  [[nodiscard]] bool overlayShown() const;
  [[nodiscard]] native::NativeProjectDropRegion* nativeRegion() const noexcept { return native_; }
  [[nodiscard]] QWidget* dropTarget() const noexcept;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Target;
  friend class Target;
  void refresh();
  void setNativeDrag(bool on);
  void setHover(bool on);
  [[nodiscard]] std::optional<AssistantProjectState> state() const;

  Config config_;
  Target* target_;
  native::NativeProjectDropRegion* native_ = nullptr;
  shared::DropToAddOverlay* overlay_;
  bool nativeDrag_ = false;
  bool hover_ = false;
  providers::ChangeNotifier::ListenerId projectsListener_ = 0;
  providers::ChangeNotifier::ListenerId controllerListener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One attachment: a 132 × 122 card with the asset's preview and name, and a remove button that
// stands 4 pixels beyond its top and end edges; the widget is 140 × 130 so that the button is not cut.
class AgentAttachmentCard final : public QWidget {
 public:
  static constexpr int kWidth = 132;
  static constexpr int kHeight = 122;
  static constexpr int kMargin = 4;
  // The previews the media browser draws: the cover of a picture or video (with its placeholder
  // and failure icons) and the tile of an audio asset. Without them the card shows the kind's icon.
  struct Previews {
    std::function<QWidget*(const project::AssetDocument& asset, char32_t placeholder, char32_t failure,
                           QWidget* parent)>
        cover;
    std::function<QWidget*(const project::AssetDocument& asset, QWidget* parent)> audioTile;
  };
  AgentAttachmentCard(project::AssetDocument asset, std::function<void()> onRemove, Previews previews = {},
                      QWidget* parent = nullptr);

  [[nodiscard]] QRect cardRect() const noexcept { return {kMargin, kMargin, kWidth, kHeight}; }
  [[nodiscard]] QWidget* removeButton() const noexcept { return remove_; }
  [[nodiscard]] QWidget* preview() const noexcept { return preview_; }
  // The icon drawn when the card shows no media browser preview; 0 when it does.
  [[nodiscard]] char32_t fallbackIcon() const noexcept { return fallbackIcon_; }
  [[nodiscard]] QSize sizeHint() const override { return {kWidth + 2 * kMargin, kHeight + 2 * kMargin}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  project::AssetDocument asset_;
  QWidget* preview_ = nullptr;
  QWidget* remove_ = nullptr;
  char32_t fallbackIcon_ = 0;
};

}  // namespace velmor::features::assistant
