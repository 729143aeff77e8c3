#pragma once
// The Agent tab: the list of model providers (each with its edit button and enable switch, and a
// button to add one) and the provider editor, two pages in one scroll view ("agent-settings-scroll")
// inside a fade ("agent-provider-page-transition"). A page change fades out over 140 ms, jumps to
// the top, shows the other page and fades back in; pointer input is ignored meanwhile. The fade
// runs on the clock of the theme's root (its executor), so tests drive it.
//
// Every change runs as a settings operation: "agent-save" for saving a provider and
// "agent-enable-<id>" for its switch; a failure shows "Could not save Agent settings." and leaves
// the editor as it was.
//
// Keys: "agent-provider-list", "agent-provider-<id>", "agent-provider-edit-<id>",
// "agent-provider-enabled-<id>", "agent-add-provider"; in the editor "agent-provider-editor",
// "agent-provider-back", "agent-provider-name", "agent-provider-api-type",
// "agent-provider-base-url", "agent-provider-api-key", "agent-model-id-<i>",
// "agent-model-context-<i>", "agent-model-output-<i>", "agent-model-delete-<i>",
// "agent-add-model", "agent-save-provider".

#include <chrono>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/integrations/agent/agent_settings.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_providers/providers.hpp>

class QGraphicsOpacityEffect;
class QScrollArea;

namespace velmor::features::settings {

struct ProviderFormValue;

namespace detail {
class ProviderEditor;
}

class AgentSettingsPanel final : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kFade{140};

  explicit AgentSettingsPanel(providers::ProviderContainer& container, QWidget* parent = nullptr);
  ~AgentSettingsPanel() override;

  [[nodiscard]] bool editorShown() const noexcept { return editorShown_; }
  [[nodiscard]] bool pageChanging() const noexcept { return changing_; }
  [[nodiscard]] double fadeOpacity() const noexcept { return opacity_; }
  // The editor page while it is shown, else null.
  [[nodiscard]] detail::ProviderEditor* editor() const noexcept { return editorGuard_ ? editor_ : nullptr; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildList();
  void showPage(bool editor, std::optional<integrations::agent::AgentProviderSettings> provider);
  void fade(double from, double to, std::function<void()> done);
  void stepFade();
  void setOpacity(double opacity);
  void saveProvider(const ProviderFormValue& value);
  void setProviderEnabled(const integrations::agent::AgentProviderSettings& provider, bool enabled);
  void showFailure();
  [[nodiscard]] async::Executor& clock() const;

  providers::ProviderContainer& container_;
  std::vector<providers::Subscription> watches_;
  QScrollArea* scroll_ = nullptr;
  QWidget* transition_ = nullptr;
  QGraphicsOpacityEffect* effect_ = nullptr;
  QWidget* page_ = nullptr;
  detail::ProviderEditor* editor_ = nullptr;
  QPointer<QWidget> editorGuard_;
  std::optional<integrations::agent::AgentProviderSettings> editing_;
  bool editorShown_ = false;
  bool changing_ = false;
  double opacity_ = 1;
  // The running fade.
  double from_ = 1, to_ = 1;
  async::Executor::TimePoint start_{};
  async::TimerId timer_ = 0;
  std::function<void()> faded_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::features::settings
