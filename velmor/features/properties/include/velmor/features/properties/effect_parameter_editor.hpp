#pragma once
// EffectParameterEditor and StrokeParameterEditor: the editors of one effect or one stroke of a
// clip, the content of the popover that opens from its row. They keep no state: every change goes
// to the panel as a map of new field values (or, for an effect, a new type), and the panel commits
// it as one edit.
//
// Effect, top to bottom: the type (only the types a change would not break a limit or conflict
// with), the Blur mode (progressive) or the Noise colors mode, one number per field of the type
// (leaving out colours, modes and the check box, and the progressive fields while the blur is
// uniform), Color unless the noise is Multi, Second color when it is Duo, and Clip to shape.
// Stroke: Color, Opacity, Weight, Alignment, Style, and Dash and Gap while dashed. A typed value
// outside its field's definition is not sent ("Not applied"). Fields that take whole numbers are
// never keyed: a spacer stands where other rows have the key button and keyframe menu.
//
// An update keeps each row (and its focus and typed text) while the set of rows stays the same.

#include <functional>
#include <memory>
#include <string>

#include <QtWidgets/QWidget>

#include <velmor/features/properties/property_keyframe_controls.hpp>
#include <velmor/features/properties/property_operation_key.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/clip_effect.hpp>

namespace velmor::features::properties {

namespace detail {
class LayerEditorColumn;
}  // namespace detail

class EffectParameterEditor final : public QWidget {
 public:
  struct Config {
    editor::ClipEffectLayer layer;
    std::shared_ptr<const editor::ClipEffectStack> stack;
    bool editable = true;
    // The panel's identity; with the layer's id and type it keys the fields' typed values.
    PropertyOperationKey identity;
    std::shared_ptr<const PropertyKeyframeControls> controls;
    std::function<async::Task<bool>(editor::ParameterValues)> onChange;
    std::function<async::Task<bool>(editor::ClipEffectType)> onType;
  };
  explicit EffectParameterEditor(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  // The rows rebuilt so far (1 after construction).
  [[nodiscard]] int rebuilds() const noexcept { return rebuilds_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* event) override;

 private:
  void apply();
  Config config_;
  detail::LayerEditorColumn* column_;
  int rebuilds_ = 0;
};

class StrokeParameterEditor final : public QWidget {
 public:
  struct Config {
    editor::ClipStrokeLayer layer;
    bool editable = true;
    PropertyOperationKey identity;
    std::shared_ptr<const PropertyKeyframeControls> controls;
    std::function<async::Task<bool>(editor::ParameterValues)> onChange;
  };
  explicit StrokeParameterEditor(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] int rebuilds() const noexcept { return rebuilds_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* event) override;

 private:
  void apply();
  Config config_;
  detail::LayerEditorColumn* column_;
  int rebuilds_ = 0;
};

}  // namespace velmor::features::properties
