#pragma once
// PropertyColorPicker: a hue, saturation and value picker. A plane 140 high shows the hue at every
// saturation (left to right) and value (top to bottom) with a 12-pixel thumb; a hue bar below
// chooses the hue. Releasing either finishes a pick: the picked colour goes to `onChange`, and once
// that has answered the picker takes its colour from the configuration again, so a refused pick
// returns the thumb to the stored colour.
//
// The picked colour is kept as hue (0..360), saturation, value (0..1) and alpha; it is taken from
// the configured colour when the picker is made, whenever that colour changes, and after every
// finished pick. A colour without a hue (a grey) keeps the hue the picker had, so the plane does
// not turn red under a pick at its white or black edge. Nothing reacts while disabled.

#include <functional>

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <velmor_async/task.hpp>
#include <velmor_ui/colors.hpp>

namespace velmor::features::properties {

struct HsvColor {
  double hue = 0;  // degrees, 0..360
  double saturation = 0;
  double value = 0;
  double alpha = 1;
  friend bool operator==(const HsvColor&, const HsvColor&) = default;

  [[nodiscard]] static HsvColor fromArgb(ui::Argb color) noexcept;
  [[nodiscard]] ui::Argb toArgb() const noexcept;
};

class PropertyColorPicker final : public QWidget {
 public:
  static constexpr int kPlaneHeight = 140;
  static constexpr int kThumbSize = 12;

  struct Config {
    ui::Argb color = 0xFFFFFFFF;
    bool enabled = true;
    std::function<async::Task<void>(ui::Argb)> onChange;
  };

  explicit PropertyColorPicker(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] const HsvColor& picked() const noexcept { return hsv_; }

  // The plane ("effect-color-plane") and the hue bar ("effect-color-hue").
  [[nodiscard]] QWidget* plane() const noexcept { return planeWidget_; }
  [[nodiscard]] QWidget* hueBar() const noexcept { return hueBarWidget_; }
  // The thumb's box in the plane: left s·w − 6 and top (1 − v)·140 − 6, kept inside the plane.
  [[nodiscard]] static QRect thumbRect(const HsvColor& color, int planeWidth) noexcept;

  // Pointer positions on the plane and the bar, in their own coordinates (clamped to them).
  void pickOnPlane(QPointF position);
  void pickHue(double x);
  // Sends the picked colour when enabled, then takes the configured one again.
  void finishPick();

  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  class Plane;
  class HueBar;
  void takeConfiguredColor();
  void retranslate();

  Config config_;
  HsvColor hsv_;
  QWidget* title_;
  Plane* plane_;
  HueBar* hueBar_;
  QWidget* planeWidget_;
  QWidget* hueBarWidget_;
};

}  // namespace velmor::features::properties
