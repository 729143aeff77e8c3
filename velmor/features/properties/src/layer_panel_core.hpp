#pragma once
// What the distortion, effect and stroke panels share: the edit controller of the clip (made
// anew when the panel is rebound to another clip, timeline or session), the timeline's preview,
// the refresh after whatever notified, and runs that keep the controller and the preview alive
// until they answer.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "panel_support.hpp"
#include <velmor/features/properties/property_edit_controller.hpp>
#include <velmor/features/properties/property_keyframe_controls.hpp>
#include <velmor/features/properties/property_operation_key.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::features::properties::detail {

struct LayerPanelIdentity {
  std::string projectId;
  std::string timelineId;
  PropertyEditSession* session = nullptr;
  providers::ProviderContainer* container = nullptr;
  timeline::SequenceId sequence;
  timeline::ElementId clip;
  friend bool operator==(const LayerPanelIdentity&, const LayerPanelIdentity&) = default;
};

class LayerPanelCore {
 public:
  // `refresh` runs once after any notification of the controller, the session, the view or the
  // preview.
  LayerPanelCore(std::string operation, std::function<void()> refresh);
  LayerPanelCore(const LayerPanelCore&) = delete;
  LayerPanelCore& operator=(const LayerPanelCore&) = delete;
  ~LayerPanelCore();

  // A different identity disposes the controller and makes another; the preview is bound again.
  // `onPreviewChange` hears of each later change of the preview with the one it replaces. False
  // when nothing changed.
  bool bind(const LayerPanelIdentity& identity, std::function<void(EditorPreview previous)> onPreviewChange = {});
  [[nodiscard]] const LayerPanelIdentity& identity() const noexcept { return *identity_; }
  [[nodiscard]] PropertyEditController& controller() const noexcept { return *controller_; }
  [[nodiscard]] velmor::preview::PreviewController* preview() const noexcept;
  // The preview's transform session holds a live edit (a drag on the canvas).
  [[nodiscard]] bool previewLive() const;
  [[nodiscard]] std::optional<PropertyClipAnimation> animation() const { return controller_->animation(); }
  // Runs through the controller; true when the edit ran.
  async::Task<bool> run(PropertyEditController::Edit edit, bool seek = false) const;
  // The identity as the inputs' operation keys begin.
  [[nodiscard]] PropertyOperationKey operationKey() const;
  // Key buttons and menus over the clip at the playhead: their edits and seeks run here.
  [[nodiscard]] std::shared_ptr<const PropertyKeyframeControls> keyframeControls(
      std::optional<PropertyClipAnimation> animation, bool enabled) const;
  [[nodiscard]] PanelRefresh& refresh() noexcept { return refresh_; }
  [[nodiscard]] int refreshes() const noexcept { return refreshes_; }
  void countRefresh() noexcept { ++refreshes_; }

 private:
  void watch();

  std::string operation_;
  std::optional<LayerPanelIdentity> identity_;
  std::shared_ptr<PropertyEditController> controller_;
  std::unique_ptr<PreviewBinding> preview_;
  std::function<void(EditorPreview)> onPreviewChange_;
  EditorPreview shownPreview_;
  std::function<void()> refreshBody_;
  PanelRefresh refresh_;
  int refreshes_ = 0;
};

}  // namespace velmor::features::properties::detail
