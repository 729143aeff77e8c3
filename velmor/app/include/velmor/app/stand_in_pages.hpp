#pragma once
// A plain settings page that shows which tab it was opened at, for routers of their own.

#include <QtWidgets/QWidget>

namespace velmor::native {
class EditorWindowChrome;
}

namespace velmor::app {

class AppRouter;

class StandInSettingsPage final : public QWidget {
 public:
  StandInSettingsPage(int tab, AppRouter& router, QWidget* parent = nullptr);
  [[nodiscard]] int tab() const noexcept { return tab_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int tab_;
  native::EditorWindowChrome* chrome_;
};

}  // namespace velmor::app
