#pragma once
// The caption panel's text inputs. A text input keeps what the user types until it is submitted
// (Enter, or the loss of focus; Enter never starts a new line), and submits nothing when nothing
// was typed. A submit that is not applied shows "Not applied" under the field and puts the stored
// text back. A new configuration keeps the typed text unless its edit context differs (the cue was
// read anew); untouched, the field follows the stored text.
//
// The colour input is such a field of one line behind a swatch of its colour.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <velmor/features/properties/property_operation_key.hpp>
#include <velmor_ui/colors.hpp>
#include <velmor_ui/fields.hpp>

namespace velmor::features::properties::detail {

class CaptionTextInput final : public QWidget {
 public:
  struct Config {
    std::string key;   // the field's object name
    std::string text;  // the stored text
    PropertyOperationKey context;
    int lines = 1;
    QWidget* leading = nullptr;  // taken over; read at construction only
    // True when applied.
    std::function<bool(const std::string&)> onSubmit;
  };
  explicit CaptionTextInput(Config config, QWidget* parent = nullptr);
  ~CaptionTextInput() override;
  void setConfig(Config config);

  [[nodiscard]] const std::string& text() const noexcept { return controller_.text(); }
  [[nodiscard]] bool dirty() const noexcept { return dirty_; }
  [[nodiscard]] std::optional<QString> error() const;
  [[nodiscard]] ui::AppTextField* field() const noexcept { return field_; }
  // The line or text edit that takes the focus.
  [[nodiscard]] QWidget* input() const noexcept;
  void submit();

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void typed();
  void showError(bool notApplied);
  Config config_;
  ui::TextEditingController controller_;
  ui::AppTextField* field_ = nullptr;
  bool dirty_ = false;
  bool notApplied_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "#RRGGBB" as an opaque colour; none for any other text.
[[nodiscard]] std::optional<ui::Argb> captionColor(const std::string& text);

class CaptionColorInput final : public QWidget {
 public:
  struct Config {
    std::string key;
    std::string text;  // "#RRGGBB"
    PropertyOperationKey context;
    std::function<bool(const std::string&)> onSubmit;
  };
  explicit CaptionColorInput(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] CaptionTextInput& input() const noexcept { return *input_; }
  [[nodiscard]] ui::Argb swatchColor() const noexcept;

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  class Swatch;
  Swatch* swatch_;
  CaptionTextInput* input_;
};

}  // namespace velmor::features::properties::detail
