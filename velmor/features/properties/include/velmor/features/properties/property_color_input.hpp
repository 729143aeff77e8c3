#pragma once
// PropertyColorInput: the inspector's colour field. A one-line text field holds the colour as six
// hexadecimal digits behind a swatch ("effect-color-swatch") that opens the colour picker in a
// popover below the field's start. Both hand an opaque 0xRRGGBB value to the owner through an
// asynchronous submit that answers whether it was applied.
//
// Like the number input, the field keeps what the user types until it is submitted (Enter, or
// the loss of focus), reset or made obsolete, and drops late answers: one "#" anywhere is dropped
// and the rest must be six hexadecimal digits, else "Invalid value"; a refusal shows "Not applied"
// and the stored colour's text again; a submit that throws counts as a refusal and its failure
// goes to the uncaught-error hook. A pick from the picker is sent without changing the field: its
// typed text stays and is submitted when the field loses the focus.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QPointer>

#include <velmor/features/properties/property_number_input.hpp>
#include <velmor/features/properties/property_operation_key.hpp>
#include <velmor/shared/workspace_controls.hpp>
#include <velmor_async/task.hpp>
#include <velmor_ui/colors.hpp>
#include <velmor_ui/fields.hpp>

namespace velmor::ui {
class AppPopover;
}  // namespace velmor::ui

namespace velmor::features::properties {

class PropertyColorPicker;

// The 24-bit value of a typed colour: the text without its first "#" must be exactly six
// hexadecimal digits of either case.
[[nodiscard]] std::optional<std::uint32_t> parseHexColor(std::string_view text);

class PropertyColorInput final : public QWidget {
 public:
  struct Config {
    std::string key;   // the object name
    std::string text;  // the stored colour as the owner writes it ("FF00AA")
    ui::Argb color = 0xFFFFFFFF;
    bool enabled = true;
    PropertyOperationKey operationKey;
    // 0x000000 to 0xFFFFFF; true when applied.
    std::function<async::Task<bool>(std::uint32_t)> onSubmit;
  };

  explicit PropertyColorInput(Config config, QWidget* parent = nullptr);
  ~PropertyColorInput() override;

  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] const std::string& text() const noexcept { return controller_.text(); }
  [[nodiscard]] bool dirty() const noexcept { return dirty_; }
  [[nodiscard]] PropertyInputError error() const noexcept { return error_; }
  [[nodiscard]] ui::AppTextField* field() const noexcept { return field_; }
  [[nodiscard]] QLineEdit* lineEdit() const noexcept;
  [[nodiscard]] QWidget* swatch() const noexcept;
  [[nodiscard]] ui::AppPopover* popover() const noexcept { return popover_; }
  // The picker while the popover shows it, else null.
  [[nodiscard]] PropertyColorPicker* picker() const noexcept;

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Swatch;
  [[nodiscard]] ui::AppPopover* makePopover();
  static async::Task<void> sendColor(std::function<async::Task<bool>(std::uint32_t)> submit, std::uint32_t rgb);
  void apply();
  void typed();
  void submit();
  void answered(bool applied);
  void showError(PropertyInputError error);

  Config config_;
  ui::TextEditingController controller_;
  shared::OperationScope<PropertyOperationKey> scope_;
  bool dirty_ = false;
  PropertyInputError error_ = PropertyInputError::none;
  ui::AppTextField* field_ = nullptr;
  ui::AppPopover* popover_ = nullptr;
  QPointer<PropertyColorPicker> picker_;
};

}  // namespace velmor::features::properties
