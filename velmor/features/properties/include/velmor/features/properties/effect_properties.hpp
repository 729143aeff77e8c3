#pragma once
// The effects and strokes panels of the one selected visual clip, embedded in the picture panel
// after its corner radius (strokes first).
//
// EffectList / StrokeList show a clip's stack: a titled group ("Effects", "Strokes") with a key
// button over every animatable field of the stack and an add control (a menu of the seven effect
// types, each enabled while the stack can take one more of it; one button for a stroke, while
// fewer than 8), then one reorderable layer row per layer, in stack order, whose popover holds the
// layer's parameter editor (made when it first opens), then the failure line.
//
// EffectProperties / StrokeProperties follow the clip at the sequence's playhead and run every
// change as one edit through the clip's property edit controller ("editEffect", "editStroke"):
// add, remove, enable, reorder, set values, change an effect's type and edit keys. Nothing is
// editable while an edit runs, while the playhead is outside the clip or while the preview holds
// a live canvas edit. A failed edit shows "Could not update effect" / "Could not update stroke"
// until the next edit starts. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/features/properties/effect_parameter_editor.hpp>
#include <velmor/features/properties/property_clip_animation.hpp>
#include <velmor/features/properties/property_edit_session.hpp>
#include <velmor/features/properties/property_keyframe_controls.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/clip_effect.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::ui {
class AppDropdownMenu;
}  // namespace velmor::ui

namespace velmor::features::properties {

namespace detail {
class LayerListView;
class LayerPanelCore;
}  // namespace detail

class PropertyLayerRow;
class PropertyEditController;

class EffectList final : public QWidget {
 public:
  struct Config {
    std::shared_ptr<const editor::ClipEffectStack> stack;
    bool editable = true;
    std::shared_ptr<const PropertyKeyframeControls> controls;
    std::function<async::Task<bool>(editor::ClipEffectType)> onAdd;
    std::function<async::Task<bool>(std::vector<std::string>)> onReorder;
    std::function<async::Task<bool>(const editor::ClipEffectLayer&)> onToggle;
    std::function<async::Task<bool>(const editor::ClipEffectLayer&)> onRemove;
    // The editor of a layer, made when its popover first opens and brought up to date after.
    std::function<EffectParameterEditor::Config(const editor::ClipEffectLayer&)> editor;
    std::optional<QString> error;
  };
  explicit EffectList(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] const std::vector<editor::ClipEffectLayer>& layers() const noexcept { return layers_; }
  [[nodiscard]] PropertyLayerRow* row(const std::string& id) const;
  [[nodiscard]] detail::LayerListView* view() const noexcept { return view_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void apply();
  Config config_;
  std::vector<editor::ClipEffectLayer> layers_;
  detail::LayerListView* view_;
  QPointer<ui::AppDropdownMenu> addMenu_;
  bool addMenuEnabled_ = false;
};

class StrokeList final : public QWidget {
 public:
  struct Config {
    std::shared_ptr<const editor::ClipStrokeStack> stack;
    bool editable = true;
    std::shared_ptr<const PropertyKeyframeControls> controls;
    std::function<async::Task<bool>()> onAdd;
    std::function<async::Task<bool>(std::vector<std::string>)> onReorder;
    std::function<async::Task<bool>(const editor::ClipStrokeLayer&)> onToggle;
    std::function<async::Task<bool>(const editor::ClipStrokeLayer&)> onRemove;
    std::function<StrokeParameterEditor::Config(const editor::ClipStrokeLayer&)> editor;
    std::optional<QString> error;
  };
  explicit StrokeList(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] const std::vector<editor::ClipStrokeLayer>& layers() const noexcept { return layers_; }
  [[nodiscard]] PropertyLayerRow* row(const std::string& id) const;
  [[nodiscard]] detail::LayerListView* view() const noexcept { return view_; }
  // "1 · 100%": the width (whole, or with one decimal), " · ", the opacity in whole percent.
  [[nodiscard]] static std::string rowLabel(const editor::ClipStrokeLayer& layer);
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void apply();
  Config config_;
  std::vector<editor::ClipStrokeLayer> layers_;
  detail::LayerListView* view_;
};

// What the effects, strokes and distortion panels are built with.
struct ClipPanelConfig {
  std::string projectId;
  std::string timelineId;
  PropertyEditSession* session = nullptr;             // required
  providers::ProviderContainer* container = nullptr;  // the preview comes from here; none: no preview
  timeline::SequenceId sequence;
  timeline::ElementId clip;
};

class EffectProperties final : public QWidget {
 public:
  explicit EffectProperties(ClipPanelConfig config, QWidget* parent = nullptr);
  ~EffectProperties() override;
  // Another clip, sequence, session or timeline: a new edit controller.
  void setConfig(ClipPanelConfig config);
  // Refreshes now rather than after the current task.
  void refreshNow();
  // Null while the clip is not in the version the view shows.
  [[nodiscard]] EffectList* list() const noexcept;
  [[nodiscard]] PropertyEditController& controller() const;
  // How many times the list was brought up to date.
  [[nodiscard]] int updates() const noexcept { return updates_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Shown;
  void refresh();
  [[nodiscard]] EffectList::Config listConfig(const PropertyClipAnimation& animation, bool editable);

  ClipPanelConfig config_;
  std::unique_ptr<detail::LayerPanelCore> core_;
  EffectList* list_ = nullptr;
  std::unique_ptr<Shown> shown_;
  int updates_ = 0;
};

class StrokeProperties final : public QWidget {
 public:
  explicit StrokeProperties(ClipPanelConfig config, QWidget* parent = nullptr);
  ~StrokeProperties() override;
  void setConfig(ClipPanelConfig config);
  void refreshNow();
  [[nodiscard]] StrokeList* list() const noexcept;
  [[nodiscard]] PropertyEditController& controller() const;
  [[nodiscard]] int updates() const noexcept { return updates_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Shown;
  void refresh();
  [[nodiscard]] StrokeList::Config listConfig(const PropertyClipAnimation& animation, bool editable);

  ClipPanelConfig config_;
  std::unique_ptr<detail::LayerPanelCore> core_;
  StrokeList* list_ = nullptr;
  std::unique_ptr<Shown> shown_;
  int updates_ = 0;
};

}  // namespace velmor::features::properties
