#pragma once
// The General tab's two folder rows. Each is a horizontal field: the label (for the project
// location also the "missing" description), then, 420 wide, the path shortened in its middle
// (or "Not set") with its tooltip, 12 apart from the buttons, and the error below.
// - Project location (keys "project-location-value", "retry-project-location",
//   "choose-project-location"): the error is the load or save failure, else the unavailable or
//   not-writable check; with an error a Retry button loads and checks the folder again.
// - Resource location (keys "resource-location-value", "choose-resource-location"): the load or
//   save failure only; no retry.
// The buttons are disabled while the folder loads or saves. Modify asks for a folder (starting at
// the current one) and saves the chosen one; a cancelled dialog changes nothing, and a dialog that
// fails shows "Could not select a directory…" and is recorded (component "settings").

#include <vector>

#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>

namespace velmor::features::settings {

class MiddleEllipsisText;

class LocationField : public QWidget {
 public:
  static constexpr int kControlWidth = 420;

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] MiddleEllipsisText* value() const noexcept { return value_; }

 protected:
  enum class Kind : bool { project, resource };
  LocationField(providers::ProviderContainer& container, Kind kind, QWidget* parent);
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void chooseFolder();

  providers::ProviderContainer& container_;
  Kind kind_;
  providers::Subscription watch_;
  QWidget* field_ = nullptr;
  MiddleEllipsisText* value_ = nullptr;
};

class ProjectLocationField final : public LocationField {
 public:
  explicit ProjectLocationField(providers::ProviderContainer& container, QWidget* parent = nullptr)
      : LocationField(container, Kind::project, parent) {}
};

class ResourceLocationField final : public LocationField {
 public:
  explicit ResourceLocationField(providers::ProviderContainer& container, QWidget* parent = nullptr)
      : LocationField(container, Kind::resource, parent) {}
};

}  // namespace velmor::features::settings
