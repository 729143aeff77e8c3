#pragma once
// The rows the effect and stroke parameter editors are made of: a number field with its key
// button and keyframe menu (or a 48-pixel spacer for a field that is never keyed), a colour field
// with its label and key controls, a select of an integral mode, and a dense check box. Each row
// is updated in place, so a field keeps its focus and typed text across updates.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/features/properties/property_color_input.hpp>
#include <velmor/features/properties/property_keyframe_controls.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/clip_mask.hpp>
#include <velmor_native_bridge/model/automation.hpp>
#include <velmor_ui/select.hpp>

namespace velmor::features::properties::detail {

class WidgetSlot;

// The value of a field among a layer's values.
[[nodiscard]] std::optional<double> fieldValue(const editor::ParameterValues& values, std::string_view field);

// A key button keyed `key` + "-key" and a keyframe menu keyed `key` + "-menu" over `ids`.
struct LayerKeyControls {
  std::shared_ptr<const PropertyKeyframeControls> controls;
  std::vector<std::string> ids;
  std::string label;
  std::string key;
};

class NumberRow final : public QWidget {
 public:
  struct Config {
    PropertyNumberInput::Config input;
    // None: a field that is never keyed, with a spacer where the key controls stand.
    std::optional<LayerKeyControls> keys;
  };
  explicit NumberRow(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] PropertyNumberInput* input() const noexcept { return input_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  PropertyNumberInput* input_;
  WidgetSlot* keys_;
};

class ColorRow final : public QWidget {
 public:
  struct Config {
    QString label;
    PropertyColorInput::Config input;
    LayerKeyControls keys;
  };
  explicit ColorRow(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] PropertyColorInput* input() const noexcept { return input_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QString label_;
  PropertyColorInput* input_;
  WidgetSlot* keys_;
};

// An integral mode: option i is labelled labels[i]; 24 high with 8 below.
class ModeRow final : public QWidget {
 public:
  struct Config {
    std::string key;
    int value = 0;
    std::vector<std::pair<int, QString>> options;
    QString label;
    QString emptyLabel;
    std::function<void(int)> onChanged;  // none: disabled
  };
  explicit ModeRow(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] ui::AppSelect<int>* select() const noexcept { return select_; }
  [[nodiscard]] QSize sizeHint() const override { return {240, 32}; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  [[nodiscard]] static ui::AppSelect<int>::Config selectConfig(const Config& config);
  ui::AppSelect<int>* select_;
};

// A dense check box with its title in the body style; the whole row toggles it.
class CheckRow final : public QWidget {
 public:
  struct Config {
    std::string key;
    QString title;
    bool checked = false;
    std::function<void(bool)> onChanged;  // none: disabled
  };
  explicit CheckRow(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] QSize sizeHint() const override { return {240, 28}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void toggle();
  Config config_;
};

// The rows of an editor, one below the other; rebuilt only when their kinds change.
class LayerEditorColumn : public QWidget {
 public:
  explicit LayerEditorColumn(QWidget* parent = nullptr);
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {228, heightForWidth(228)}; }
  [[nodiscard]] const std::vector<QWidget*>& rows() const noexcept { return rows_; }

 protected:
  void clearRows();
  void addRow(QWidget* row);
  // The number row, colour row or the like at `index`.
  template <class Row>
  [[nodiscard]] Row* rowAt(std::size_t index) const {
    return index < rows_.size() ? dynamic_cast<Row*>(rows_[index]) : nullptr;
  }
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  std::vector<QWidget*> rows_;
};

// The submit of a number field: the typed value over `scale`, sent when the definition takes it.
[[nodiscard]] std::function<async::Task<bool>(double)> definedSubmit(
    native_bridge::LayerParameterDefinition definition, double scale, std::string field,
    std::function<async::Task<bool>(editor::ParameterValues)> onChange);

// Six uppercase hexadecimal digits of three channel values, each round(value × 255) held to 0..255.
[[nodiscard]] std::string hexColor(double r, double g, double b);
[[nodiscard]] ui::Argb opaqueColor(double r, double g, double b);

}  // namespace velmor::features::properties::detail
