#pragma once
// The window's title-bar rectangle as the views below a widget see it. The window chrome provides
// it over the page; a pane inside the window frame provides it again, moved into its own
// coordinates, so that header content inside the pane keeps clear of the caption buttons.

#include <optional>

#include <QtCore/QObject>
#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include <velmor_providers/change_notifier.hpp>

namespace velmor::shared {

// Held by the widget it was provided on; its subtree reads it through `boundsOf`. Listeners hear
// of every change of the rectangle.
class WindowHeaderLayout final : public QObject {
 public:
  // Provides `bounds` (none: no title-bar area) to `scope` and its subtree; the scope owns it. A
  // scope that already has one keeps it, with the new bounds.
  static WindowHeaderLayout& provide(QWidget& scope, std::optional<QRectF> bounds);
  // The layout provided nearest above `widget` (on it or one of its parents), or null.
  [[nodiscard]] static WindowHeaderLayout* nearest(const QWidget* widget) noexcept;
  // The nearest layout's rectangle, or none.
  [[nodiscard]] static std::optional<QRectF> boundsOf(const QWidget* widget) noexcept;

  ~WindowHeaderLayout() override;

  [[nodiscard]] const std::optional<QRectF>& bounds() const noexcept { return bounds_; }
  void setBounds(std::optional<QRectF> bounds);
  [[nodiscard]] providers::ChangeNotifier& changes() noexcept { return changes_; }

 private:
  explicit WindowHeaderLayout(QWidget& scope);
  QWidget* scope_;
  std::optional<QRectF> bounds_;
  providers::ChangeNotifier changes_;
};

// Shows its child filling it. When a title-bar rectangle is provided above it, it provides that
// rectangle moved by minus `offset` to the child, and follows its changes; otherwise the child
// sees none.
class WindowHeaderPane final : public QWidget {
 public:
  WindowHeaderPane(QPointF offset, QWidget* child, QWidget* parent = nullptr);
  ~WindowHeaderPane() override;

  [[nodiscard]] QPointF offset() const noexcept { return offset_; }
  void setOffset(QPointF offset);
  [[nodiscard]] QWidget* child() const noexcept { return child_; }

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // A pane built inside a page before the page is placed follows once it is shown there.
  void showEvent(QShowEvent* event) override;

 private:
  void follow();
  void republish();

  QPointF offset_;
  QWidget* child_;
  WindowHeaderLayout* own_;
  QPointer<WindowHeaderLayout> outer_;
  providers::ChangeNotifier::ListenerId outerListener_ = 0;
};

}  // namespace velmor::shared
