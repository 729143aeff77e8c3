#pragma once
// The searchable select: a text field that filters the options as the user types, with a caret
// button and a menu of the matching options below it. It keeps no value of its own; the caller
// calls `setConfig` with the chosen value, and the field shows that option's label.
//
// Filter: the options, in their order, whose label or any search term contains the typed text,
// both lower-cased (locale-independent). Disabled options stay listed but cannot be chosen.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor_ui/menu.hpp>
#include <velmor_ui/select_option.hpp>

class QAbstractButton;
class QLineEdit;

namespace velmor::ui {

namespace detail {

class SelectMenuList;
class FieldEffect;
class FieldLookAnimation;
class ComboboxBox;

// An option as the untyped controls see it.
struct ChoiceRow {
  std::string label;
  bool enabled = true;
  bool selected = false;
  std::vector<std::string> searchTerms;
};

class ComboboxBase : public QWidget {
 public:
  static constexpr int kUnboundedWidth = 240;
  static constexpr double kMenuMaxHeight = 320;

  struct Config {
    std::vector<ChoiceRow> rows;
    std::function<void(std::size_t)> onChosen;  // absent: disabled
    std::string label;
    std::string emptyLabel;
    std::string hintText;
  };
  ComboboxBase(Config config, QWidget* parent);
  ~ComboboxBase() override;

  [[nodiscard]] QLineEdit* field() const noexcept { return field_; }
  [[nodiscard]] QAbstractButton* caret() const noexcept { return caret_; }
  // The menu, made at the first opening.
  [[nodiscard]] AnchoredMenu* menu() const noexcept { return menu_; }
  [[nodiscard]] SelectMenuList* list() const noexcept { return list_; }
  [[nodiscard]] bool isOpen() const noexcept;
  [[nodiscard]] const QString& query() const noexcept { return query_; }
  // The indexes of the rows that match the query, in row order.
  [[nodiscard]] std::vector<std::size_t> filtered() const;
  // The label of the first selected row, or the empty text.
  [[nodiscard]] QString selectedLabel() const;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // A new configuration; `valueChanged` says whether the current value differs from before.
  void reconfigure(Config config, bool valueChanged);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  friend class ComboboxBox;
  void prepareRows();
  void applyLook();
  void ensureMenu(bool rebuild);
  void openMenu();
  void closeMenu();
  void open();     // clears the query, focuses the field with all text selected, opens the menu
  void restore();  // the menu closed
  bool handleKey(QKeyEvent* event);
  void refilter();
  void buildEntries();
  void chooseFirstEnabled();

  Config config_;
  std::vector<QString> lowered_;  // per row: label and search terms, lower-cased, joined by U+0000
  QString query_;
  ComboboxBox* box_;
  QLineEdit* field_;
  QAbstractButton* caret_;
  FieldEffect* effect_;
  std::unique_ptr<FieldLookAnimation> look_;
  QPointer<AnchoredMenu> menu_;
  SelectMenuList* list_ = nullptr;
  bool entriesStale_ = true;
  bool mounted_ = true;
  std::vector<Argb> styledFor_;  // the theme values the field was last styled from
};

}  // namespace detail

template <typename T>
class AppCombobox final : public detail::ComboboxBase {
 public:
  struct Config {
    T value;
    std::vector<AppSelectOption<T>> options;
    std::function<void(const T&)> onChanged;
    std::string label;
    std::string emptyLabel;
    std::string hintText;
  };
  explicit AppCombobox(Config config, QWidget* parent = nullptr)
      : detail::ComboboxBase(untyped(config), parent), config_(std::move(config)) {}

  void setConfig(Config config) {
    const bool changed = !(config.value == config_.value);
    config_ = std::move(config);
    reconfigure(untyped(config_), changed);
  }
  [[nodiscard]] const Config& config() const noexcept { return config_; }

 private:
  detail::ComboboxBase::Config untyped(const Config& c) {
    detail::ComboboxBase::Config u;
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
    u.hintText = c.hintText;
    return u;
  }
  Config config_;
};

}  // namespace velmor::ui
