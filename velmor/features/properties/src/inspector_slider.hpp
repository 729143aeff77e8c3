#pragma once
// The inspector's slider over [0, 1] in 10,000 steps (0..10000 map onto [0, 1]): the audio gain
// and the clip speed. A drag reports its start, every change and its end; a keyboard step (an
// arrow, Page Up or Down, Home, End) reports all three at once, so the owner sees one short drag.
// The value is drawn as the owner last set it; during a drag as the pointer puts it. Its
// accessible value is the formatter's text. Without `onChanged` it is disabled.

#include <functional>
#include <string>

#include <QtWidgets/QAbstractSlider>

namespace velmor::features::properties::detail {

class InspectorSlider final : public QAbstractSlider {
 public:
  static constexpr int kSteps = 10'000;
  struct Config {
    std::string key;  // the object name
    double value = 0;
    std::function<void(double)> onChangeStart;
    std::function<void(double)> onChanged;
    std::function<void(double)> onChangeEnd;
    std::function<QString(double)> valueText;
  };

  explicit InspectorSlider(Config config, QWidget* parent = nullptr);
  // A drag under way keeps its pointer value.
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] double position() const noexcept { return static_cast<double>(value()) / kSteps; }
  [[nodiscard]] bool dragging() const noexcept { return dragging_; }
  [[nodiscard]] QString valueText() const;
  // The step under a horizontal position inside the widget.
  [[nodiscard]] int stepAt(double x) const noexcept;
  [[nodiscard]] QRectF trackRect() const;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override { return {48, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void show(int step);
  void finishDrag();
  Config config_;
  bool dragging_ = false;
};

}  // namespace velmor::features::properties::detail
