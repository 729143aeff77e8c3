#pragma once
// A single-choice picker over typed options: a compact trigger showing the current choice and a
// drop-down menu of the options, or, when searchable, a combobox that filters them as the user
// types. It keeps no value of its own; the caller calls `setConfig` with the chosen one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_ui/combobox.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/select_option.hpp>

namespace velmor::ui {

namespace detail {

class FieldEffect;
class FieldLookAnimation;
class SelectTrigger;

// The untyped select: option rows with their states.
class SelectBase : public QWidget {
 public:
  static constexpr double kMenuMaxHeight = 320;
  static constexpr double kMenuMinWidth = 128;

  struct Config {
    std::vector<ChoiceRow> rows;
    std::function<void(std::size_t)> onChosen;  // absent: disabled
    std::string label;
    std::string emptyLabel;
    bool filled = false;
    std::optional<double> height;
    std::optional<TextStyle> textStyle;
    bool closeOnActivate = true;
    bool searchable = false;
    std::string searchHint;
  };
  SelectBase(Config config, QWidget* parent);
  ~SelectBase() override;
  // The drop-down form's menu, or null in the searchable form.
  [[nodiscard]] AppDropdownMenu* dropdown() const noexcept { return menu_; }
  // The searchable form's combobox, or null.
  [[nodiscard]] ComboboxBase* combobox() const noexcept { return combobox_; }
  [[nodiscard]] QString triggerText() const;
  // The menu's minimum width: the select's width when filled, else 128.
  [[nodiscard]] double menuMinWidth() const noexcept;
  [[nodiscard]] QSize sizeHint() const override;
  // The trigger's radius and shadow as shown now.
  [[nodiscard]] double shownRadius() const noexcept;
  [[nodiscard]] double shownShadowAlpha() const noexcept;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void rebuild(Config config, bool valueChanged);

 private:
  friend class SelectTrigger;
  void applyLook();
  Config config_;
  AppDropdownMenu* menu_ = nullptr;
  ComboboxBase* combobox_ = nullptr;
  FieldEffect* effect_;
  std::unique_ptr<FieldLookAnimation> look_;
};

}  // namespace detail

template <typename T>
class AppSelect final : public detail::SelectBase {
 public:
  struct Config {
    T value;
    std::vector<AppSelectOption<T>> options;
    std::function<void(const T&)> onChanged;
    std::string label;
    std::string emptyLabel;
    bool filled = false;
    std::optional<double> height;
    bool closeOnActivate = true;
    // Builds a combobox instead of the drop-down; `searchHint` must be given then.
    bool searchable = false;
    std::string searchHint;
    std::optional<TextStyle> textStyle;  // the theme's bodyMedium when absent
  };
  explicit AppSelect(Config config, QWidget* parent = nullptr)
      : detail::SelectBase(untyped(config), parent), config_(std::move(config)) {}

  void setConfig(Config config) {
    const bool changed = !(config.value == config_.value);
    config_ = std::move(config);
    rebuild(untyped(config_), changed);
  }
  [[nodiscard]] const Config& config() const noexcept { return config_; }

 private:
  detail::SelectBase::Config untyped(const Config& c) {
    detail::SelectBase::Config u;
    for (const auto& o : c.options) u.rows.push_back({o.label, o.enabled, o.value == c.value, o.searchTerms});
    if (c.onChanged) {
      u.onChosen = [this](std::size_t i) {
        // Copies, as the handler may reconfigure this control.
        auto handler = config_.onChanged;
        const T value = config_.options[i].value;
        handler(value);
      };
    }
    u.label = c.label;
    u.emptyLabel = c.emptyLabel;
    u.filled = c.filled;
    u.height = c.height;
    u.textStyle = c.textStyle;
    u.closeOnActivate = c.closeOnActivate;
    u.searchable = c.searchable;
    u.searchHint = c.searchHint;
    return u;
  }
  Config config_;
};

}  // namespace velmor::ui
