#pragma once
// The page's own title bar. `EditorWindowChrome` wraps a page: it switches the native custom
// chrome on through its `WindowChromeSession` and, once the native side confirms it
// (`integrated`), builds the page for the integrated header, provides the caption buttons'
// rectangle (W - 138, 0)-(W, 38) as the `WindowHeaderLayout` over it and raises
// `WindowCaptionControls` into the top-right corner. Until then, and without the plug-in, the page
// is built for the standard frame and no caption buttons are drawn.
//
// The chrome tells its session whether its page's route is the current one, so that a page
// covered by another route stops dragging the window. The router installs the route test and
// calls `routesChanged` after every change; without a router every page counts as current.
//
// `HeaderControlRegion` reports an interactive control's rectangle to the native side, so that
// presses on it reach the UI instead of dragging the window; while offstage it reports none.
// `WindowHeaderPadding` keeps its child clear of the caption buttons.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include <velmor_native/native_bounds_reporter.hpp>
#include <velmor_native/window_chrome_session.hpp>
#include <velmor_providers/change_notifier.hpp>

namespace velmor::shared {
class WindowHeaderLayout;
}

namespace velmor::native {

class WindowCaptionControls;

class EditorWindowChrome : public QWidget {
 public:
  // Builds the page for the integrated header (true) or the standard frame (false).
  using PageBuilder = std::function<QWidget*(bool integrated)>;
  using RouteTest = std::function<bool(const QWidget* chrome)>;
  static constexpr double captionWidth = 138;
  static constexpr double captionHeight = 38;

  EditorWindowChrome(double headerHeight, PageBuilder builder, QWidget* parent = nullptr);
  ~EditorWindowChrome() override;

  void setHeaderHeight(double headerHeight);
  [[nodiscard]] bool integrated() const noexcept { return integrated_; }
  [[nodiscard]] QWidget* page() const noexcept { return page_; }
  [[nodiscard]] WindowCaptionControls* captionControls() const noexcept { return controls_; }
  [[nodiscard]] const std::shared_ptr<WindowChromeSession>& session() const noexcept { return session_; }

  // Whether the route holding `chrome` is the current one; null restores "always current".
  static void setRouteTest(RouteTest test);
  // Every chrome asks the route test again.
  static void routesChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void integrationChanged();
  void rebuild();
  void place();
  void updateInteractive();

  std::shared_ptr<WindowChromeSession> session_;
  PageBuilder builder_;
  bool integrated_ = false;
  QWidget* page_ = nullptr;
  WindowCaptionControls* controls_ = nullptr;
  providers::ChangeNotifier::ListenerId listener_ = 0;
};

// Minimize, maximize or restore, and close, 46 by 38 each, painted with the kit's icon font.
class WindowCaptionControls : public QWidget {
 public:
  static constexpr int buttonWidth = 46;
  static constexpr int controlHeight = 38;

  explicit WindowCaptionControls(std::shared_ptr<WindowChromeSession> session, QWidget* parent = nullptr);
  ~WindowCaptionControls() override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void sessionChanged();

  std::shared_ptr<WindowChromeSession> session_;
  providers::ChangeNotifier::ListenerId listener_ = 0;
  QAbstractButton* minimize_;
  QAbstractButton* maximize_;
  QAbstractButton* close_;
};

class HeaderControlRegion : public QWidget {
 public:
  // Takes `child` and shows it filling the region.
  explicit HeaderControlRegion(QWidget* child, HeaderControlRole role = HeaderControlRole::control,
                               QWidget* parent = nullptr);
  ~HeaderControlRegion() override;

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] HeaderControlRole role() const noexcept { return role_; }
  void setRole(HeaderControlRole role);
  [[nodiscard]] const std::optional<QRectF>& reported() const noexcept { return reported_; }
  [[nodiscard]] QWidget* child() const noexcept { return reporter_->child(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void report(const std::optional<QRectF>& rect);
  void send(const std::optional<QRectF>& rect);

  std::string id_;
  HeaderControlRole role_;
  std::optional<QRectF> reported_;
  NativeBoundsReporter* reporter_;
};

// Pads its child on the right by the part of its width that the caption buttons' rectangle covers
// in the top band; a rectangle reaching across the whole width hides the child.
class WindowHeaderPadding : public QWidget {
 public:
  explicit WindowHeaderPadding(QWidget* child, QWidget* parent = nullptr);
  ~WindowHeaderPadding() override;

  [[nodiscard]] QWidget* child() const noexcept { return child_; }
  [[nodiscard]] double rightPadding() const noexcept { return padding_; }
  // The padding under `rect` at width `width`.
  [[nodiscard]] static double paddingFor(const std::optional<QRectF>& rect, double width) noexcept;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Padding built inside a page before the page is placed follows once it is shown there.
  void showEvent(QShowEvent* event) override;

 private:
  void follow();
  void place();

  QWidget* child_;
  double padding_ = 0;
  QPointer<shared::WindowHeaderLayout> layout_;
  providers::ChangeNotifier::ListenerId listener_ = 0;
};

}  // namespace velmor::native
