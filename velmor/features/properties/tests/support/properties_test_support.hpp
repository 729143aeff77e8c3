#pragma once
// What the inspector part tests share: the application, windows under the desktop and inspector
// themes with a localisation scope, real key input, and an owner's submit that the test answers.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <velmor/l10n/l10n.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

class QApplication;
class QLineEdit;

namespace velmor::features::properties::testing {

QApplication& application();

[[nodiscard]] ui::ThemeData desktopTheme(ui::Brightness brightness = ui::Brightness::light);
// The inspector's compact theme.
[[nodiscard]] ui::ThemeData inspectorTheme(ui::Brightness brightness = ui::Brightness::light);
// The inspector's theme on the touch density: no desktop controls, no compact inspector.
[[nodiscard]] ui::ThemeData touchInspectorTheme(ui::Brightness brightness = ui::Brightness::light);

// A top-level window under a theme and an English localisation scope.
class TestWindow {
 public:
  explicit TestWindow(ui::ThemeData theme = desktopTheme(), QSize size = {420, 320});
  ~TestWindow();
  [[nodiscard]] ui::ThemeScope& root() { return *root_; }
  // Shows, waits for exposure and makes the window the active one, so focus events arrive.
  void show();

  async::ManualExecutor executor;

 private:
  std::unique_ptr<ui::ThemeScope> root_;
};

// The descendants of `root` that are a T. Our widgets carry no Q_OBJECT, so findChildren<T*>
// would take every QWidget for one.
template <class T>
[[nodiscard]] std::vector<T*> descendants(const QObject* root) {
  std::vector<T*> out;
  for (QObject* child : root->findChildren<QObject*>()) {
    if (auto* typed = dynamic_cast<T*>(child)) out.push_back(typed);
  }
  return out;
}
template <class T>
[[nodiscard]] T* descendant(const QObject* root) {
  const std::vector<T*> all = descendants<T>(root);
  return all.empty() ? nullptr : all.front();
}

// Gives the line edit the focus, selects its text and types `text` key by key.
void typeInto(QLineEdit* edit, const QString& text);
// Moves the focus to a plain focusable widget of the window.
void focusElsewhere(QWidget* window);

// An owner's submit that records each value and answers when the test says.
template <class T>
class ScriptedSubmit {
 public:
  [[nodiscard]] std::function<async::Task<bool>(T)> function() {
    return [this](T value) { return ask(value); };
  }
  [[nodiscard]] const std::vector<T>& values() const noexcept { return values_; }
  [[nodiscard]] std::size_t pending() const noexcept { return answers_.size(); }
  // Answers the oldest pending submission.
  void answer(bool applied) {
    async::Completer<bool> next = std::move(answers_.front());
    answers_.pop_front();
    next.complete(applied);
  }
  void fail(std::exception_ptr error) {
    async::Completer<bool> next = std::move(answers_.front());
    answers_.pop_front();
    next.fail(std::move(error));
  }

 private:
  async::Task<bool> ask(T value) {
    values_.push_back(value);
    answers_.emplace_back();
    async::SharedFuture<bool> answer = answers_.back().future();
    co_return co_await answer;
  }
  std::vector<T> values_;
  std::deque<async::Completer<bool>> answers_;
};

// Collects what reaches the uncaught-error hook while it lives.
class UncaughtErrors {
 public:
  UncaughtErrors();
  ~UncaughtErrors();
  [[nodiscard]] std::size_t count() const noexcept { return errors_->size(); }

 private:
  std::shared_ptr<std::vector<std::exception_ptr>> errors_ = std::make_shared<std::vector<std::exception_ptr>>();
  std::function<void(std::exception_ptr)> previous_;
};

}  // namespace velmor::features::properties::testing
