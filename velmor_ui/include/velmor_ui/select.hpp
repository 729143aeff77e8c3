#pragma once
// A single-choice picker over typed options: a compact trigger showing the current choice and a
// drop-down menu of the options. It keeps no value of its own; the caller rebuilds it (or calls
// `setValue`) with the chosen one.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <velmor_ui/menu.hpp>

namespace velmor::ui {

template <typename T>
struct AppSelectOption {
  AppSelectOption(T v, std::string l, bool e = true, std::vector<std::string> terms = {})
      : value(std::move(v)), label(std::move(l)), enabled(e), searchTerms(std::move(terms)) {}
  T value;
  std::string label;
  bool enabled = true;
  std::vector<std::string> searchTerms;
  bool operator==(const AppSelectOption&) const = default;
};

namespace detail {

// The untyped select: option labels, their states and the index of each option's value match.
class SelectBase : public QWidget {
 public:
  struct Row {
    std::string label;
    bool enabled = true;
    bool selected = false;
  };
  struct Config {
    std::vector<Row> rows;
    std::function<void(std::size_t)> onChosen;  // absent: disabled
    std::string label;
    std::string emptyLabel;
    bool filled = false;
    std::optional<double> height;
    bool closeOnActivate = true;
  };
  SelectBase(Config config, QWidget* parent);
  [[nodiscard]] AppDropdownMenu* dropdown() const noexcept { return menu_; }
  [[nodiscard]] QString triggerText() const;
  // The menu's minimum width: the select's width when filled, else 128.
  [[nodiscard]] double menuMinWidth() const noexcept;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void rebuild(Config config);

 private:
  Config config_;
  AppDropdownMenu* menu_ = nullptr;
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
  };
  explicit AppSelect(Config config, QWidget* parent = nullptr)
      : detail::SelectBase(untyped(config), parent), config_(std::move(config)) {}

 private:
  detail::SelectBase::Config untyped(const Config& c) {
    detail::SelectBase::Config u;
    for (const auto& o : c.options) u.rows.push_back({o.label, o.enabled, o.value == c.value});
    if (c.onChanged) {
      u.onChosen = [this](std::size_t i) { config_.onChanged(config_.options[i].value); };
    }
    u.label = c.label;
    u.emptyLabel = c.emptyLabel;
    u.filled = c.filled;
    u.height = c.height;
    u.closeOnActivate = c.closeOnActivate;
    return u;
  }
  Config config_;
};

}  // namespace velmor::ui
