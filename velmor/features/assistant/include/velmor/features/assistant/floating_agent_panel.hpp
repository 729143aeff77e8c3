#pragma once
// The assistant while it floats over the workspace: a compact window whose bottom part is always
// there (the last turn's error and its action, pending attachments and a one-row composer) and
// whose conversation region, above it, slides open and closed with the presentation's open flag.
// A grab strip on the top edge toggles the region when tapped and drags it open or closed; on
// release it settles open from 0.35 of its height on.
//
// The region's height follows the reveal animation (220 ms, out-cubic) without rebuilding its
// content. At exactly 0 the content is hidden; while the conversation is closed and no drag runs,
// it takes no pointer input and no Tab focus, and looks the same. The panel keeps its state across
// changes of conversation and project: a new input jumps the list to its end. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_model_choice.hpp>
#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor/features/assistant/chat_controller.hpp>
#include <velmor/features/assistant/composer_document.hpp>
#include <velmor/features/assistant/composer_project.hpp>
#include <velmor_providers/providers.hpp>

class QAbstractButton;
class QLabel;
class QVariantAnimation;

namespace velmor::shared {
class WorkspaceResizeHandle;
}
namespace velmor::ui {
class AppDropdownMenu;
}

namespace velmor::features::assistant {

class AgentMessageList;
class ComposerSuggestionSurface;
class ComposerTextField;
class FloatingAgentModelButton;
namespace detail {
class PanelLabel;
class PanelModelChoice;
}  // namespace detail

class FloatingAgentPanel final : public QWidget {
 public:
  using ConversationCallback = ChatController::ConversationCallback;
  static constexpr int kRevealMs = 220;
  // Released at or above this share of its height, a dragged region settles open.
  static constexpr double kOpenAt = 0.35;
  static constexpr int kFollowDistance = 80;
  // The room the region leaves to the composer row.
  static constexpr int kBottomReserve = 44;

  struct Config {
    AssistantProjectState projectState{};
    AgentConversationSelection selection{};
    std::shared_ptr<ComposerDocumentController> input{};
    std::shared_ptr<AgentComposerController> composer{};
    bool conversationOpen = false;
    std::function<void()> onToggleConversation{};
    std::function<void()> onDock{};
    ConversationCallback onCreated{};
    ConversationCallback onConversationUpdated{};
  };

  FloatingAgentPanel(providers::ProviderContainer& container, Config config, QWidget* parent = nullptr);
  ~FloatingAgentPanel() override;

  // A rebuild by the surface: a changed open flag animates the region; another input jumps the
  // list to its end; another composer is listened to instead.
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }

  void send();

  // 0 (closed) … 1 (open), and the animation that drives it.
  [[nodiscard]] double reveal() const noexcept { return reveal_; }
  [[nodiscard]] QVariantAnimation* revealAnimation() const noexcept { return animation_; }
  [[nodiscard]] bool resizing() const noexcept { return resizing_; }
  // The height the region has when open: the panel's available height less the composer row.
  [[nodiscard]] int maximumRegionHeight() const;

  [[nodiscard]] std::optional<ChatKey> chatKey() const;
  [[nodiscard]] const ChatState& chatView() const noexcept { return chrome_; }
  [[nodiscard]] const AgentModelState& modelState() const noexcept { return model_; }
  [[nodiscard]] QString title() const;
  [[nodiscard]] bool importing() const;

  [[nodiscard]] QWidget* region() const noexcept { return region_; }
  [[nodiscard]] QWidget* regionContent() const noexcept { return content_; }
  // Whether the content takes pointer input and focus now.
  [[nodiscard]] bool contentReachable() const noexcept { return reachable_; }
  [[nodiscard]] AgentMessageList* messageList() const noexcept { return list_; }
  [[nodiscard]] QWidget* grabStrip() const noexcept;
  [[nodiscard]] shared::WorkspaceResizeHandle* resizeHandle() const noexcept { return handle_; }
  [[nodiscard]] QAbstractButton* collapseButton() const noexcept { return collapse_; }
  [[nodiscard]] QAbstractButton* dockButton() const noexcept { return dock_; }
  [[nodiscard]] QAbstractButton* titleTrigger() const noexcept { return titleTrigger_; }
  [[nodiscard]] ui::AppDropdownMenu* conversationMenu() const noexcept { return menu_; }
  [[nodiscard]] ComposerSuggestionSurface* composerSurface() const noexcept { return surface_; }
  [[nodiscard]] ComposerTextField* field() const noexcept;
  [[nodiscard]] QAbstractButton* attachButton() const noexcept { return attach_; }
  [[nodiscard]] QAbstractButton* sendButton() const noexcept { return send_; }
  [[nodiscard]] QAbstractButton* stopButton() const noexcept { return stop_; }
  [[nodiscard]] QAbstractButton* recoveryButton() const noexcept { return recovery_; }
  [[nodiscard]] QLabel* errorLabel() const noexcept;
  [[nodiscard]] QLabel* invalidReferenceNote() const noexcept;
  [[nodiscard]] FloatingAgentModelButton* modelButton() const noexcept { return modelButton_; }
  [[nodiscard]] const std::vector<QWidget*>& attachmentViews() const noexcept { return attachmentViews_; }

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::uint64_t styled_ = 0;  // the theme stamp of the last style
  class Strip;
  enum class Recovery : std::uint8_t { none, resume, summary };
  void build();
  void buildContent();
  void buildBottom();
  QWidget* buildRow(QWidget* parent, ComposerTextField* field);
  void buildRoot();
  void buildMenu();
  void bindComposer();
  void unbindComposer() noexcept;
  void watchChat();
  void watchNavigation();
  void refresh();
  void refreshHeader();
  void refreshFooter();
  void refreshSurface();
  void refreshComposer();
  void refreshAttachments();
  void layoutPanel();
  void setReveal(double value);
  void animateReveal(bool open);
  void setReachable(bool reachable);
  void excludeFocus(QWidget* root);
  void startResize();
  void dragTo(double size);
  void finishResize();
  void toggle();
  void scheduleValidation();
  void validate();
  void followAfterFrame();
  void resume(bool summary);
  void stop();
  void pickAttachments();
  void applyStyle();
  [[nodiscard]] bool sendAllowed() const;
  [[nodiscard]] int availableHeight() const;
  [[nodiscard]] int regionHeight(int width) const;
  [[nodiscard]] int bottomHeight(int width) const;
  [[nodiscard]] std::vector<project::AssetDocument> liveAssets() const;
  [[nodiscard]] std::optional<std::string> projectId() const { return config_.projectState.activeProjectId; }
  [[nodiscard]] std::optional<std::string> draftKey() const;

  providers::ProviderContainer& container_;
  Config config_;
  std::shared_ptr<ComposerProjects> projects_;
  std::shared_ptr<const AgentPanelMediaViews> media_;
  std::shared_ptr<AgentConversationNavigation> navigation_;
  std::unique_ptr<detail::PanelModelChoice> choice_;
  ChatState chrome_;
  AgentModelState model_;
  providers::Subscription chat_;
  std::optional<ChatKey> watchedKey_;
  providers::ChangeNotifier::ListenerId composerListener_ = 0;
  providers::ChangeNotifier::ListenerId inputListener_ = 0;
  providers::ChangeNotifier::ListenerId projectsListener_ = 0;
  providers::ChangeNotifier::ListenerId navigationListener_ = 0;
  double reveal_ = 0;
  bool resizing_ = false;
  bool dragged_ = false;
  double dragStart_ = 0;
  bool reachable_ = true;
  bool nearEnd_ = false;
  bool followScheduled_ = false;
  bool validationScheduled_ = false;
  Recovery recoveryKind_ = Recovery::none;
  QString shownTitle_;
  std::vector<std::pair<QString, bool>> shownAttachments_;
  std::vector<std::pair<QPointer<QWidget>, Qt::FocusPolicy>> focusPolicies_;

  QVariantAnimation* animation_ = nullptr;
  QWidget* root_ = nullptr;
  QWidget* material_ = nullptr;
  QWidget* region_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* divider_ = nullptr;
  QAbstractButton* collapse_ = nullptr;
  QAbstractButton* dock_ = nullptr;
  ui::AppDropdownMenu* menu_ = nullptr;
  QAbstractButton* titleTrigger_ = nullptr;
  AgentMessageList* list_ = nullptr;
  QWidget* bottom_ = nullptr;
  detail::PanelLabel* error_ = nullptr;
  QAbstractButton* recovery_ = nullptr;
  QWidget* recoveryRow_ = nullptr;
  detail::PanelLabel* invalid_ = nullptr;
  QWidget* attachments_ = nullptr;
  std::vector<QWidget*> attachmentViews_;
  ComposerSuggestionSurface* surface_ = nullptr;
  QWidget* row_ = nullptr;
  QAbstractButton* attach_ = nullptr;
  FloatingAgentModelButton* modelButton_ = nullptr;
  QAbstractButton* send_ = nullptr;
  QAbstractButton* stop_ = nullptr;
  Strip* strip_ = nullptr;
  shared::WorkspaceResizeHandle* handle_ = nullptr;
};

}  // namespace velmor::features::assistant
