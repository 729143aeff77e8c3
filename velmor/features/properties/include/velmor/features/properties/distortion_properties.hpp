#pragma once
// The distortion section of the picture panel: the four corners of the selected clip at the
// playhead as X and Y offsets in pixels of the clip's distortion frame, a key button and keyframe
// menu for all eight offsets and for each corner, the canvas handles started or finished by
// "Edit distortion" in a free or perspective mode, and a reset to the undistorted frame.
//
// Every change, the reset and the keyframe edits run as one "setTransform" edit of the clip's edit
// controller; starting or finishing the canvas editing and seeking to a key run through the same
// controller without an edit, so they wait for it and pause playback first. Nothing is enabled
// while an edit runs, while the playhead is outside the clip or while the preview holds a live
// canvas edit. A failed run shows "Could not update. Finish active tasks and try again." until the
// next run starts. The section ends the canvas editing it started when it is rebound or goes.
// UI thread only.

#include <array>
#include <memory>
#include <optional>

#include <QtWidgets/QWidget>

#include <velmor/features/properties/editor_preview_provider.hpp>
#include <velmor/features/properties/effect_properties.hpp>
#include <velmor_editor/commands/clip_transform.hpp>

namespace velmor::ui {
class AppPropertySection;
}  // namespace velmor::ui

namespace velmor::features::properties {

namespace detail {
class ErrorLine;
class WidgetSlot;
class ModeRow;
}  // namespace detail
class PropertyNumberInput;

class DistortionProperties final : public QWidget {
 public:
  explicit DistortionProperties(ClipPanelConfig config, QWidget* parent = nullptr);
  ~DistortionProperties() override;
  void setConfig(ClipPanelConfig config);
  void refreshNow();

  [[nodiscard]] PropertyEditController& controller() const;
  [[nodiscard]] bool perspective() const noexcept { return perspective_; }
  // The failure line, empty when none.
  [[nodiscard]] QString errorText() const;
  // The offsets are shown against this frame (the visual's distortion frame, else the canvas).
  [[nodiscard]] std::pair<double, double> frameSize() const noexcept { return frame_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Shown;
  void build();
  void refresh();
  void release(const EditorPreview& preview);
  [[nodiscard]] std::shared_ptr<Shown> shownNow(const PropertyClipAnimation& animation) const;
  void apply(const Shown& shown, const PropertyClipAnimation& animation);
  void applyControls(const Shown& shown);
  void applyCorners(const Shown& shown, const PropertyKeyframeControls& controls);

  ClipPanelConfig config_;
  std::unique_ptr<detail::LayerPanelCore> core_;
  bool perspective_ = false;
  std::pair<double, double> frame_{1920, 1080};
  std::shared_ptr<Shown> shown_;
  ui::AppPropertySection* section_ = nullptr;
  detail::WidgetSlot* groupKey_ = nullptr;
  detail::WidgetSlot* groupMenu_ = nullptr;
  QWidget* buttons_ = nullptr;
  detail::ModeRow* mode_ = nullptr;
  std::array<detail::WidgetSlot*, 4> cornerMenus_{};
  std::array<detail::WidgetSlot*, 4> cornerKeys_{};
  std::array<PropertyNumberInput*, 8> fields_{};
  detail::ErrorLine* error_ = nullptr;
};

}  // namespace velmor::features::properties
