#pragma once
// The software-updates row of the settings page: the program's version, the update state and the
// actions check, download, restart to update and automatic checks, as a horizontal field whose
// content sits at the end. It watches `updateControllerProvider` and the settings operation
// "updates", and rebuilds its content whenever either changes (or the language does).
//
// Keys: the buttons "check-for-updates", "download-update" and "install-update", the switch
// "automatic-update-checks", the bar "update-progress".

#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>

namespace velmor::ui {
class AppField;
}

namespace velmor::features::settings {

class UpdateSettings final : public QWidget {
 public:
  explicit UpdateSettings(providers::ProviderContainer& container, QWidget* parent = nullptr);

  [[nodiscard]] ui::AppField* field() const noexcept { return field_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();

  providers::ProviderContainer& container_;
  std::vector<providers::Subscription> watches_;
  ui::AppField* field_ = nullptr;
};

// The bar of a download: 200 wide, filled to `fraction`.
class UpdateProgressBar final : public QWidget {
 public:
  explicit UpdateProgressBar(double fraction, QWidget* parent = nullptr);
  [[nodiscard]] double fraction() const noexcept { return fraction_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double fraction_;
};

}  // namespace velmor::features::settings
