#pragma once
// Modal dialogs. `showAppDialog` puts a route in the window's overlay layer: a full-window barrier
// and the dialog centred on it, 16 in from every window edge at the least. The route ends when an
// action closes it with a value, or when the close button, a barrier click or Escape closes it with
// none; focus then returns where it was before the dialog opened.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

class QScrollArea;
class QLabel;

namespace velmor::ui {

namespace detail {

// The barrier and its one dialog, in the overlay layer of the context's window.
class DialogRoute final : public QWidget {
 public:
  explicit DialogRoute(QWidget* context);
  void setDialog(QWidget* dialog);
  [[nodiscard]] QWidget* dialog() const noexcept { return dialog_; }
  // Closes with no value (close button, barrier, Escape).
  void dismiss();
  // Takes the route down: hides it, gives focus back, deletes it later.
  void finish();
  [[nodiscard]] bool finished() const noexcept { return finished_; }
  [[nodiscard]] static DialogRoute* containing(const QWidget* widget) noexcept;
  std::function<void()> onDismissed;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent*) override;
  // A dialog whose size hint changed is placed again.
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Tab and Shift+Tab stay inside the dialog.
  bool focusNextPrevChild(bool next) override;

 private:
  void place();
  QPointer<QWidget> returnFocus_;
  QWidget* dialog_ = nullptr;
  bool finished_ = false;
};

}  // namespace detail

// The typed handle an open dialog's actions close it through.
template <typename T>
class AppDialogRoute {
 public:
  explicit AppDialogRoute(QWidget* context) : route_(new detail::DialogRoute(context)) {}
  // Closes the dialog with `value` (no value: as if dismissed); later calls do nothing.
  void close(std::optional<T> value) {
    if (completer_.isCompleted()) return;
    if (route_) route_->finish();
    completer_.complete(std::move(value));
  }
  // The parent for the dialog, so it sees the window's theme from the start.
  [[nodiscard]] QWidget* host() const noexcept { return route_; }
  [[nodiscard]] async::SharedFuture<std::optional<T>> future() const { return completer_.future(); }

 private:
  template <typename U>
  friend async::Task<std::optional<U>> showAppDialog(QWidget*, std::function<QWidget*(AppDialogRoute<U>&)>);
  QPointer<detail::DialogRoute> route_;
  async::Completer<std::optional<T>> completer_;
};

// Opens the dialog that `builder` makes (as a child of the route's host) and completes with the
// value it was closed with, or with none.
template <typename T>
async::Task<std::optional<T>> showAppDialog(QWidget* context, std::function<QWidget*(AppDialogRoute<T>&)> builder) {
  auto route = std::make_shared<AppDialogRoute<T>>(context);
  auto future = route->future();
  route->route_->onDismissed = [route] { route->close(std::nullopt); };
  route->route_->setDialog(builder(*route));
  co_return co_await future;
}

struct AppDialogAction {
  enum class Kind : std::uint8_t { text, filled };
  std::string label;
  std::function<void()> onPressed;  // absent: disabled
  Kind kind = Kind::text;
  bool destructive = false;  // the scheme's error colour as foreground
  std::string key;
};

class AppDialog final : public QWidget {
 public:
  struct Config {
    std::string title;
    std::optional<std::string> description;
    // Makes the body under the dialog's content theme.
    std::function<QWidget*(QWidget* parent)> content;
    std::vector<AppDialogAction> actions;
    double width = 420;
    std::optional<std::string> closeTooltip;
  };
  AppDialog(Config config, QWidget* parent);

  [[nodiscard]] double preferredWidth() const noexcept { return config_.width; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QWidget* closeButton() const noexcept { return close_; }
  [[nodiscard]] QWidget* titleLabel() const noexcept;
  [[nodiscard]] QScrollArea* scrollArea() const noexcept { return scroll_; }
  [[nodiscard]] QWidget* actionRow() const noexcept { return actions_; }
  [[nodiscard]] const std::vector<AppStyledButton*>& actionButtons() const noexcept { return actionButtons_; }
  // The frame's colour, shape and shadows, from the theme where the dialog is shown.
  void paintShadow(QPainter& painter, const QRect& frame) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Heights;
  [[nodiscard]] Heights measure(int width) const;
  double radius() const;
  Config config_;
  ThemeScope* inner_;
  ThemeScope* actionScope_ = nullptr;
  QLabel* title_;
  QLabel* description_ = nullptr;
  QScrollArea* scroll_;
  QWidget* body_ = nullptr;
  QWidget* actions_ = nullptr;
  std::vector<AppStyledButton*> actionButtons_;
  AppStyledButton* close_;
};

// A choice row of a dialog: 32 high, the label at the start.
class AppDialogOption final : public QWidget {
 public:
  struct Config {
    std::string label;
    std::function<void()> onTap;
  };
  explicit AppDialogOption(Config config, QWidget* parent = nullptr);
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  Config config_;
  bool hovered_ = false;
};

// The frame of a non-modal floating window; its subtree sees `color` as canvas and surface.
class AppFloatingDialog final : public QWidget {
 public:
  struct Config {
    std::function<QWidget*(QWidget* parent)> child;
    Argb color = 0;
    double radius = 22;
    // Takes the composer surface colour of the theme in effect instead of `color`, following its
    // changes.
    bool composerColor = false;
  };
  AppFloatingDialog(Config config, QWidget* parent);
  // The frame's margins around the visible window: room for its shadow.
  static constexpr int kShadowLeft = 8, kShadowTop = 4, kShadowRight = 8, kShadowBottom = 12;

  [[nodiscard]] QWidget* child() const noexcept { return child_; }
  // The tallest the window may be; a child whose height follows its width is told it as its
  // maximum and may be lower.
  void setMaximumWindowHeight(int height);
  // The child's height for the window's width, with the shadow's margins; a child without one
  // takes the whole window.
  [[nodiscard]] bool hasHeightForWidth() const override;
  [[nodiscard]] int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Config config_;
  ThemeScope* scope_;
  QWidget* child_ = nullptr;
};

}  // namespace velmor::ui
