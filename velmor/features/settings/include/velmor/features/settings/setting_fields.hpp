#pragma once
// The one-of-a-list fields of the General and Appearance tabs: colour palette, theme, language
// and timeline ruler style. Each is a horizontal field (label, a 144-wide select, the error
// below) over its setting's provider and its named settings operation ("palette",
// "appearance", "language", "timeline-ruler"):
// - the select shows the loaded value, or the field's default while it loads or after its load
//   failed, and is disabled while the value loads or the operation runs;
// - the error is the save failure text while the operation failed, else the load failure text
//   while the load failed;
// - a choice runs the operation, which asks the setting's holder for the change.
// Keys: "settings-color-palette", "settings-timeline-ruler-style".

#include <functional>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>

namespace velmor::features::settings {

class SettingChoiceField : public QWidget {
 public:
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;
  // The select inside (a ui::AppSelect of the setting's type).
  [[nodiscard]] QWidget* select() const noexcept { return select_; }

 protected:
  explicit SettingChoiceField(QWidget* parent);
  void changeEvent(QEvent* event) override;
  virtual void rebuild() = 0;
  void show(QWidget* field, QWidget* select);

  std::vector<providers::Subscription> watches_;

 private:
  QWidget* field_ = nullptr;
  QWidget* select_ = nullptr;
};

[[nodiscard]] SettingChoiceField* colorPaletteField(providers::ProviderContainer& container, QWidget* parent);
[[nodiscard]] SettingChoiceField* themeModeField(providers::ProviderContainer& container, QWidget* parent);
[[nodiscard]] SettingChoiceField* languageField(providers::ProviderContainer& container, QWidget* parent);
// Shown only with the desktop theme; elsewhere the Appearance tab leaves it out.
[[nodiscard]] SettingChoiceField* timelineRulerSettingsField(providers::ProviderContainer& container, QWidget* parent);

}  // namespace velmor::features::settings
