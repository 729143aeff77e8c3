#pragma once
// The last row of the General tab: exports the diagnostic package into a folder the user picks,
// as the settings operation "diagnosticsExport". The button ("export-diagnostics") is disabled
// while an export runs; "Diagnostic package saved." shows once a package is written, and the
// failure text while the last export failed. A cancelled dialog writes and shows nothing.

#include <vector>

#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>

namespace velmor::features::settings {

class DiagnosticSettings final : public QWidget {
 public:
  explicit DiagnosticSettings(providers::ProviderContainer& container, QWidget* parent = nullptr);

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void exportPackage();

  providers::ProviderContainer& container_;
  std::vector<providers::Subscription> watches_;
  bool exported_ = false;
  QWidget* field_ = nullptr;
};

}  // namespace velmor::features::settings
