#pragma once
// ColorInterpretationControls: the row of the colour category: the label "Input color space"
// (its tooltip says the choice applies to every clip of that source stream), a select of the
// options keyed "media-color-menu", a reset keyed "media-color-reset" that goes back to "auto",
// and under them the status line keyed "media-color-status" when there is one. Without a change
// function the select and the reset are off.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

namespace velmor::ui {
template <typename T>
class AppSelect;
}  // namespace velmor::ui

class QLabel;

namespace velmor::features::properties {

namespace detail {
class WidgetSlot;
}  // namespace detail

class ColorInterpretationControls final : public QWidget {
 public:
  struct Option {
    std::string value;  // "auto" or a colour space name
    QString label;
  };
  struct Config {
    std::string value = "auto";
    std::optional<QString> status;
    std::vector<Option> options;
    std::function<void(const std::string&)> onChange;  // none: read-only
  };

  explicit ColorInterpretationControls(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] ui::AppSelect<std::string>* select() const noexcept { return select_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {280, heightForWidth(280)}; }

 protected:
  bool event(QEvent* event) override;

 private:
  void apply();
  Config config_;
  QLabel* label_ = nullptr;
  ui::AppSelect<std::string>* select_ = nullptr;
  detail::WidgetSlot* reset_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace velmor::features::properties
