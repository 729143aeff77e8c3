#pragma once
// What the preview panel's tests share: the application, a window under the desktop theme with an
// English localisation scope and a notice host, and lookups of views by name.

#include <memory>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <velmor/shared/error_notification_host.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

class QApplication;

namespace velmor::features::preview::testing {

QApplication& application();

[[nodiscard]] ui::ThemeData desktopTheme(ui::Brightness brightness = ui::Brightness::light);

// A top-level window: theme, English texts, a notice host, and `body` for the view under test.
class TestWindow {
 public:
  explicit TestWindow(async::Executor& executor, QSize size = {640, 420});
  ~TestWindow();
  [[nodiscard]] ui::ThemeScope& root() { return *root_; }
  [[nodiscard]] QWidget& body() { return *body_; }
  [[nodiscard]] shared::ErrorNotificationHost& notices() { return *notices_; }
  // Puts `view` in the body, filling it.
  void hold(QWidget* view);
  void show();

 private:
  std::unique_ptr<ui::ThemeScope> root_;
  shared::ErrorNotificationHost* notices_;
  QWidget* body_;
};

// The descendants of `root` that are a T (our widgets carry no Q_OBJECT).
template <class T>
[[nodiscard]] std::vector<T*> descendants(const QObject* root) {
  std::vector<T*> out;
  for (QObject* child : root->findChildren<QObject*>()) {
    if (auto* typed = dynamic_cast<T*>(child)) out.push_back(typed);
  }
  return out;
}

// The widget of that name under `root` that is not on its way out (parented, not hidden by its
// own hand), or null.
[[nodiscard]] QWidget* named(const QWidget* root, const char* name);
template <class T>
[[nodiscard]] T* named(const QWidget* root, const char* name) {
  return dynamic_cast<T*>(named(root, name));
}

// Lets deleted-later views go.
void settle();

}  // namespace velmor::features::preview::testing
