#pragma once
// The view context: a widget whose subtree sees one theme. `AppTheme::of` finds the nearest one
// above a widget. A scope either holds its own theme (the application's root) or derives its theme
// from the one above it (panel themes such as the inspector's), and follows every change there.
// Switching the root's theme repaints the subtree and animates the theme over 200 ms on the
// executor it was given.

#include <chrono>
#include <functional>
#include <optional>

#include <QtWidgets/QWidget>

#include <velmor_async/executor.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::ui {

class ThemeScope : public QWidget {
 public:
  using Derive = std::function<ThemeData(const ThemeData&)>;
  static constexpr std::chrono::milliseconds kAnimation{200};
  static constexpr std::chrono::milliseconds kAnimationStep{16};

  // A root context.
  ThemeScope(ThemeData theme, async::Executor& executor, QWidget* parent = nullptr);
  // A region context whose theme is `derive` of the theme above it.
  ThemeScope(Derive derive, QWidget* parent);
  ~ThemeScope() override;

  [[nodiscard]] const ThemeData& theme() const noexcept { return current_; }
  // Moves to `theme`, animated unless `animate` is false; a region context takes a fixed theme.
  void setTheme(ThemeData theme, bool animate = true);
  [[nodiscard]] bool animating() const noexcept { return timer_ != 0; }

  // The executor of the nearest root context above `widget`, or null.
  [[nodiscard]] static async::Executor* executorOf(const QWidget* widget) noexcept;
  [[nodiscard]] static ThemeScope* nearest(const QWidget* widget) noexcept;

  // Called after the theme of this context changed (also on each animation step).
  void onThemeChanged(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

 protected:
  void changeEvent(QEvent* event) override;
  // A region built apart and placed later (only its top widget hears of the new parent) takes the
  // theme above it once shown there.
  void showEvent(QShowEvent* event) override;

 private:
  void apply(ThemeData theme);
  void step();
  void scheduleStep();
  void rederive();
  void stopAnimation() noexcept;

  Derive derive_;
  async::Executor* executor_ = nullptr;
  ThemeData current_;
  std::optional<ThemeData> from_, to_;
  async::Executor::TimePoint start_{};
  async::TimerId timer_ = 0;
  std::vector<std::function<void()>> listeners_;
};

// The colours of a theme as a Qt palette, for the toolkit's own widgets inside the kit's views.
[[nodiscard]] QPalette paletteOf(const ThemeData& theme);
[[nodiscard]] inline QColor toQColor(Argb c) { return QColor::fromRgba(c); }

}  // namespace velmor::ui
