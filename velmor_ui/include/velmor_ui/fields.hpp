#pragma once
// Form and inspector layout controls: labelled fields and their groups, the text input, selectable
// list rows, and the inspector's sections, groups and rows of equal-width inputs. Only the text
// input keeps state of its own (whether the pointer is over it); the text and its selection live
// in the caller's controller.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor_ui/theme.hpp>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QValidator;

namespace velmor::ui {

enum class AppFieldOrientation : std::uint8_t { vertical, horizontal };
[[nodiscard]] std::string toString(AppFieldOrientation orientation);

// Label beside the control from 440 wide on (horizontal), else above it; the error below.
class AppField final : public QWidget {
 public:
  static constexpr int kSideBySideWidth = 440;
  struct Config {
    std::string label;
    QWidget* child = nullptr;  // taken over
    std::optional<std::string> description;
    std::optional<std::string> error;
    AppFieldOrientation orientation = AppFieldOrientation::vertical;
  };
  explicit AppField(Config config, QWidget* parent = nullptr);
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] bool sideBySide() const noexcept { return sideBySide_; }
  [[nodiscard]] QLabel* errorLabel() const noexcept { return error_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  int arrange(int width, bool apply);
  Config config_;
  QLabel* label_;
  QLabel* description_ = nullptr;
  QLabel* error_ = nullptr;
  bool sideBySide_ = false;
  bool announced_ = false;
};

// Fields 24 apart, stretched to the full width.
class AppFieldGroup final : public QWidget {
 public:
  explicit AppFieldGroup(std::vector<QWidget*> children, QWidget* parent = nullptr);
};

// The text being edited with its selection; the caller owns it and may share it between rebuilds.
class TextEditingController {
 public:
  using Listener = std::function<void()>;
  explicit TextEditingController(std::string text = {}) : text_(std::move(text)) {}
  TextEditingController(const TextEditingController&) = delete;
  TextEditingController& operator=(const TextEditingController&) = delete;

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  void setText(std::string text);
  [[nodiscard]] int selectionStart() const noexcept { return selectionStart_; }
  [[nodiscard]] int selectionEnd() const noexcept { return selectionEnd_; }
  void setSelection(int start, int end);
  int addListener(Listener listener);
  void removeListener(int id) noexcept;
  // Expires when the controller goes, so a field that outlives it lets it be.
  [[nodiscard]] std::weak_ptr<const bool> lifetime() const noexcept { return alive_; }

 private:
  void notify();
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
  std::string text_;
  int selectionStart_ = 0;
  int selectionEnd_ = 0;
  std::map<int, Listener> listeners_;
  int next_ = 1;
};

enum class TextInputType : std::uint8_t { text, number, signedDecimal, multiline };
enum class TextInputAction : std::uint8_t { unspecified, done, next, go, search, send };

class FieldBox;

class AppTextField final : public QWidget {
 public:
  struct Config {
    TextEditingController* controller = nullptr;  // not owned; required
    std::optional<std::string> label;
    bool labelAbove = false;
    QWidget* leading = nullptr;  // taken over; replaces the label
    std::optional<std::string> suffix;
    std::optional<std::string> errorText;
    bool enabled = true;
    bool readOnly = false;
    bool canRequestFocus = true;
    std::optional<TextInputType> keyboardType;
    std::vector<QValidator*> inputFormatters;  // taken over; each must accept the text
    std::optional<int> minLines;
    int maxLines = 1;
    TextInputAction textInputAction = TextInputAction::unspecified;
    std::function<void(const std::string&)> onChanged;
    std::function<void()> onEditingComplete;
    std::function<void(const std::string&)> onSubmitted;
    std::function<void(QPointF globalPosition)> onTapOutside;
  };
  explicit AppTextField(Config config, QWidget* parent = nullptr);
  ~AppTextField() override;

  // Changed in place, so the input keeps its focus, text and selection; the rest of the
  // configuration is fixed at construction.
  void setErrorText(std::optional<std::string> errorText);
  void setInputEnabled(bool enabled);
  void setReadOnly(bool readOnly);
  void setFocusable(bool canRequestFocus);
  [[nodiscard]] const std::optional<std::string>& errorText() const noexcept { return config_.errorText; }
  [[nodiscard]] QLabel* errorLabel() const noexcept { return error_; }

  // The focus node: the inner line or text edit.
  [[nodiscard]] QWidget* input() const noexcept;
  [[nodiscard]] QLineEdit* lineEdit() const noexcept { return line_; }
  [[nodiscard]] bool hovered() const noexcept { return hovered_; }
  [[nodiscard]] bool compact() const;
  [[nodiscard]] bool labelShownAbove() const noexcept;
  [[nodiscard]] Insets contentPadding() const;
  // Geometry of the decorated box, its start (label) slot and end (suffix) slot, in field coordinates.
  [[nodiscard]] QRect boxRect() const noexcept { return box_; }
  [[nodiscard]] QRect startSlot() const noexcept { return start_; }
  [[nodiscard]] QRect endSlot() const noexcept { return end_; }
  [[nodiscard]] Argb textColor() const;
  [[nodiscard]] Argb mutedColor() const;
  // The outline drawn now (none: no outline).
  [[nodiscard]] std::optional<BorderSide> outline() const;
  [[nodiscard]] double outlineRadius() const;
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A new theme above (a switch, or a field built apart and placed later) recolours the text.
  void changeEvent(QEvent* event) override;

 private:
  friend class FieldBox;
  struct Metrics;
  [[nodiscard]] Metrics metrics() const;
  void applyInputPalette();
  void makeErrorLabel();
  void syncFromController();
  int arrange(int width, bool apply);
  QRect headerRect_;
  Config config_;
  QLineEdit* line_ = nullptr;
  QPlainTextEdit* plain_ = nullptr;
  QLabel* error_ = nullptr;
  QWidget* header_ = nullptr;      // the label above (compact) or the group (otherwise)
  FieldBox* boxWidget_ = nullptr;  // the decorated input
  QRect box_, start_, end_;
  int listener_ = 0;
  std::weak_ptr<const bool> controllerAlive_;
  bool hovered_ = false;
  bool syncing_ = false;
  bool lostFocusToPress_ = false;
};

// A 32-high selectable row.
class AppItem final : public QWidget {
 public:
  struct Config {
    std::string title;
    QWidget* leading = nullptr;  // taken over
    std::vector<QWidget*> trailing;
    bool selected = false;
    std::function<void()> onTap;
  };
  explicit AppItem(Config config, QWidget* parent = nullptr);
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] Argb background() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Config config_;
  QRect titleRect_;
  bool hovered_ = false;
};

// Items one above the other, 1 apart.
class AppItemGroup final : public QWidget {
 public:
  explicit AppItemGroup(std::vector<AppItem*> children, QWidget* parent = nullptr);
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::vector<AppItem*> children_;
};

class AppPropertySection final : public QWidget {
 public:
  struct Config {
    QWidget* child = nullptr;
    std::optional<double> bottomPadding;
  };
  explicit AppPropertySection(Config config, QWidget* parent = nullptr);
  [[nodiscard]] Insets padding() const;
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  // A child whose height changed (an error line appeared) asks for a new height up the chain.
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  Config config_;
};

class AppPropertyGroup final : public QWidget {
 public:
  struct Config {
    std::string title;
    QWidget* titleControl = nullptr;
    std::vector<QWidget*> actions;
    bool padContent = false;
    QWidget* child = nullptr;
  };
  explicit AppPropertyGroup(Config config, QWidget* parent = nullptr);
  [[nodiscard]] int headerHeight() const;
  [[nodiscard]] QRect contentRect() const noexcept { return content_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  // A child whose height changed (an error line appeared) asks for a new height up the chain.
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  [[nodiscard]] std::pair<int, int> contentInsets() const;
  Config config_;
  QRect titleRect_, content_;
};

class AppPropertyRow final : public QWidget {
 public:
  struct Config {
    std::vector<QWidget*> children;
    QWidget* trailing = nullptr;
    bool reserveTrailing = false;
  };
  explicit AppPropertyRow(Config config, QWidget* parent = nullptr);
  // The trailing slot (empty when there is none).
  [[nodiscard]] QRect trailingSlot() const noexcept { return slot_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  // A child whose height changed (an error line appeared) asks for a new height up the chain.
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  int arrange(int width, bool apply);
  Config config_;
  QRect slot_;
};

}  // namespace velmor::ui
