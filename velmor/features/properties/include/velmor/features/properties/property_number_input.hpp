#pragma once
// PropertyNumberInput: the inspector's numeric field. It shows a number, takes a typed one and
// hands it to its owner through an asynchronous submit; optionally its label changes the value by
// dragging (scrubbing). It knows nothing of clips or commands: ranges, grids and units are the
// owner's, and any finite number is passed on.
//
// States: showing; editing (the user typed: dirty); invalid (dirty, "Invalid value": the text is
// not a finite number); applying (submitted, the answer pending). Enter and the loss of focus
// submit; Escape puts the shown value back and gives the focus up. An answer is dropped when the
// user typed again, pressed Escape, started a scrub or the owner changed the operation key since
// it was asked for. A refusal shows "Not applied" and the stored value again. A submit that throws
// counts as a refusal and its failure goes to the uncaught-error hook.
//
// The owner rebuilds the configuration with `setConfig`; the field keeps its focus and typed text
// across rebuilds that keep the operation key.

#include <functional>
#include <optional>
#include <string>

#include <velmor/features/properties/property_operation_key.hpp>
#include <velmor/shared/workspace_controls.hpp>
#include <velmor_async/task.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/value_controls.hpp>

class QLineEdit;

namespace velmor::features::properties {

// What an input shows under its text.
enum class PropertyInputError : std::uint8_t { none, invalidValue, notApplied };

class PropertyNumberInput final : public QWidget {
 public:
  struct Config {
    std::string key;  // the object name
    std::optional<std::string> label;
    std::optional<std::string> unit;
    // In the compact inspector, the label inside the field rather than above it.
    bool inlineLabel = false;
    std::optional<std::string> prefix;  // the scrub label's text; the label when none
    std::optional<char32_t> prefixIcon;
    int prefixQuarterTurns = 0;            // in the compact inspector with the label inside
    std::optional<std::string> valueText;  // shown instead of the formatted value
    int decimalPlaces = 2;
    // Asked when a scrub begins; none: the field has no scrub label.
    std::function<bool()> onScrubStart;
    std::function<void(double distance)> onScrubUpdate;
    std::function<void()> onScrubEnd;
    std::function<void()> onScrubCancel;
    // This field's scrub is the one under way: its scrub label stays enabled while busy.
    bool scrubbing = false;
    PropertyOperationKey operationKey;
    double value = 0;
    bool enabled = true;
    bool busy = false;  // the owner is applying something: read-only
    // True when applied.
    std::function<async::Task<bool>(double)> onSubmit;
  };

  explicit PropertyNumberInput(Config config, QWidget* parent = nullptr);
  ~PropertyNumberInput() override;

  // The owner rebuilt the field: a new key, disabling or becoming busy drop what was typed.
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }

  // `valueText`, else the value formatted.
  [[nodiscard]] std::string displayText() const;
  [[nodiscard]] const std::string& text() const noexcept { return controller_.text(); }
  [[nodiscard]] bool dirty() const noexcept { return dirty_; }
  [[nodiscard]] PropertyInputError error() const noexcept { return error_; }
  [[nodiscard]] ui::AppTextField* field() const noexcept { return field_; }
  [[nodiscard]] QLineEdit* lineEdit() const noexcept;
  // Null unless the field scrubs.
  [[nodiscard]] ui::AppScrubLabel* scrubLabel() const noexcept { return scrub_; }

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // What the text field is built from; a change rebuilds it.
  struct Shape {
    bool scrubs = false;
    bool labelAbove = false;
    std::optional<std::string> label, unit, prefix;
    std::optional<char32_t> prefixIcon;
    int quarterTurns = 0;
    bool operator==(const Shape&) const = default;
  };
  [[nodiscard]] Shape shapeOf(const Config& config) const;
  void build();
  void apply();
  [[nodiscard]] ui::AppScrubLabel::Config scrubConfig() const;
  void typed();
  void submit();
  void reset() noexcept;
  void restore(bool releaseFocus);
  bool startScrub();
  void answered(bool applied);
  void showError(PropertyInputError error);

  Config config_;
  Shape shape_;
  ui::TextEditingController controller_;
  shared::OperationScope<PropertyOperationKey> scope_;
  bool dirty_ = false;
  PropertyInputError error_ = PropertyInputError::none;
  ui::AppTextField* field_ = nullptr;
  ui::AppScrubLabel* scrub_ = nullptr;
};

}  // namespace velmor::features::properties
