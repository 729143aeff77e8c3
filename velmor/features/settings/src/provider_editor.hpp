#pragma once
// The provider editor page of the Agent tab: name, API type, base URL, API key and the models,
// validated when Save is pressed. Its text controllers live as long as the page; a model's three
// go with its row.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/features/settings/agent_provider_form.hpp>
#include <velmor/integrations/agent/agent_settings.hpp>

class QLabel;
class QVBoxLayout;

namespace velmor::ui {
class AppStyledButton;
class AppTextField;
class TextEditingController;
}  // namespace velmor::ui

namespace velmor::features::settings::detail {

class ProviderEditor final : public QWidget {
 public:
  struct Config {
    std::optional<integrations::agent::AgentProviderSettings> provider;  // none: a new one
    std::function<void()> onBack;
    std::function<void(const ProviderFormValue&)> onSave;
    bool saving = false;
  };
  ProviderEditor(Config config, QWidget* parent = nullptr);
  ~ProviderEditor() override;

  // Back and Save are disabled while a save runs.
  void setSaving(bool saving);
  [[nodiscard]] std::size_t modelCount() const noexcept { return models_.size(); }

 private:
  struct ModelControllers;
  struct ModelFields;
  [[nodiscard]] QWidget* configurationCard();
  [[nodiscard]] QWidget* authenticationCard();
  void rebuildModels();
  void addModel();
  void removeModel(std::size_t index);
  void updateBaseUrlHint();
  [[nodiscard]] bool validate();
  void relayoutFields();
  void submit();

  Config config_;
  integrations::agent::AgentApiType apiType_;
  std::unique_ptr<ui::TextEditingController> name_, baseUrl_, apiKey_;
  std::vector<std::unique_ptr<ModelControllers>> models_;
  std::vector<ModelFields> modelFields_;
  ui::AppTextField* nameField_ = nullptr;
  ui::AppTextField* baseUrlField_ = nullptr;
  ui::AppTextField* apiKeyField_ = nullptr;
  QLabel* modelIdError_ = nullptr;
  QWidget* modelsBox_ = nullptr;
  QVBoxLayout* modelsColumn_ = nullptr;
  ui::AppStyledButton* back_ = nullptr;
  ui::AppStyledButton* save_ = nullptr;
};

}  // namespace velmor::features::settings::detail
