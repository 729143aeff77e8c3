#pragma once
// The assistant docked in the workspace: one conversation (or the draft of a new one) of the
// active project. The messages fill the panel; over their lower edge lies the footer with the last
// turn's error and its recovery action, the note that the conversation's model is unavailable, and
// the composer card (pending attachments, the text field, the attach button, the model picker and
// the send or stop button).
//
// The panel sees its chat through `chatChrome`: streamed text repaints only the reply region. It
// writes to the chat only through send, stop and the model choice; the draft belongs to the
// composer store. The footer is measured after layout and moves the list's bottom padding only
// when its height changed by more than half a pixel. While the list is within 80 pixels of its end
// it follows new content. Every after-frame step checks that the panel still exists.
// UI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_model_choice.hpp>
#include <velmor/features/assistant/chat_controller.hpp>
#include <velmor/features/assistant/composer_document.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/colors.hpp>

class QAbstractButton;
class QBoxLayout;
class QLabel;
class QScrollArea;
class QScrollBar;

namespace velmor::features::assistant {

class AgentMessageList;
class AgentModelPicker;
class ComposerSuggestionSurface;
class ComposerTextField;
struct AgentPanelMediaViews;
namespace detail {
class ListEdgeFade;
class MirrorScrollBar;
class PanelLabel;
class PanelModelChoice;
}  // namespace detail

class AgentChatPanel final : public QWidget {
 public:
  using ConversationCallback = ChatController::ConversationCallback;
  // Below this distance from its end the list follows new content.
  static constexpr int kFollowDistance = 80;

  struct Config {
    std::optional<std::string> projectId{};
    std::optional<std::string> timelineId{};
    std::shared_ptr<ComposerDocumentController> input{};
    std::shared_ptr<AgentComposerController> composer{};
    std::optional<std::string> conversationId{};
    // Given only while no conversation is selected.
    std::optional<std::string> draftKey{};
    ConversationCallback onCreated{};
    ConversationCallback onConversationUpdated{};
    // The composer card's colour; none: the theme's composer surface.
    std::optional<ui::Argb> composerColor{};
  };

  AgentChatPanel(providers::ProviderContainer& container, Config config, QWidget* parent = nullptr);
  ~AgentChatPanel() override;

  // A rebuild by the surface: another conversation, project or draft shows that chat and moves
  // the composer listener; the input stays the one taken first.
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }

  // Sends the draft when everything allows it; the Enter key and the send button run it.
  void send();
  // The footer's laid-out height; a change beyond 0.5 moves the list's padding, and the list to its
  // end while it follows.
  void footerMeasured(double height);

  [[nodiscard]] std::optional<ChatKey> chatKey() const;
  [[nodiscard]] const ChatState& chatView() const noexcept { return chrome_; }
  [[nodiscard]] const AgentModelState& modelState() const noexcept { return model_; }
  [[nodiscard]] const std::shared_ptr<ComposerDocumentController>& input() const noexcept { return input_; }
  [[nodiscard]] const std::shared_ptr<AgentComposerController>& composer() const noexcept { return composer_; }
  [[nodiscard]] bool choosingModel() const;
  [[nodiscard]] bool importingAttachments() const;
  [[nodiscard]] bool followingBottom() const noexcept { return followBottom_; }
  [[nodiscard]] double footerHeight() const noexcept { return footerHeight_; }
  [[nodiscard]] bool inputOverflows() const noexcept { return inputOverflows_; }
  [[nodiscard]] int contentWidth() const;

  [[nodiscard]] QWidget* conversation() const noexcept { return conversation_; }
  [[nodiscard]] AgentMessageList* messageList() const noexcept { return list_; }
  [[nodiscard]] QScrollBar* conversationScrollBar() const noexcept;
  [[nodiscard]] QScrollBar* inputScrollBar() const noexcept;
  [[nodiscard]] QWidget* edgeFade() const noexcept;
  [[nodiscard]] QWidget* footer() const noexcept;
  [[nodiscard]] QWidget* composerCard() const noexcept;
  [[nodiscard]] QWidget* attachmentStrip() const noexcept;
  [[nodiscard]] ComposerSuggestionSurface* composerSurface() const noexcept { return surface_; }
  [[nodiscard]] ComposerTextField* field() const noexcept;
  [[nodiscard]] QAbstractButton* sendButton() const noexcept { return send_; }
  [[nodiscard]] QAbstractButton* stopButton() const noexcept { return stop_; }
  [[nodiscard]] QAbstractButton* attachButton() const noexcept { return attach_; }
  // "Continue task" or "Retry summary", as the error asks; null otherwise.
  [[nodiscard]] QAbstractButton* recoveryButton() const noexcept { return recovery_; }
  [[nodiscard]] QLabel* errorLabel() const noexcept;
  [[nodiscard]] QLabel* unavailableNote() const noexcept;
  [[nodiscard]] QLabel* invalidReferenceNote() const noexcept;
  [[nodiscard]] AgentModelPicker* modelPicker() const noexcept { return picker_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Footer;
  class Card;
  enum class Recovery : std::uint8_t { none, resume, summary };
  void build();
  void buildConversation();
  void buildFooter();
  QWidget* buildCard(QWidget* parent, ComposerTextField* field);
  void buildRoot();
  void bindComposer();
  void unbindComposer() noexcept;
  void watchChat();
  void projectsChanged();
  void refresh();
  void refreshFooter();
  void refreshSurface();
  void refreshComposer();
  void refreshAttachments();
  void layoutBody();
  void scheduleFooterMeasure();
  void scheduleValidation();
  void validate();
  void checkInputOverflow();
  void followAfterFrame();
  void resume(bool summary);
  void stop();
  void pickAttachments();
  void chooseModel(const std::string& providerId, const std::string& modelId);
  void applyStyle();
  [[nodiscard]] bool sendAllowed() const;
  [[nodiscard]] int clearance() const;

  providers::ProviderContainer& container_;
  Config config_;
  std::shared_ptr<ComposerDocumentController> input_;
  std::shared_ptr<AgentComposerController> composer_;
  std::shared_ptr<ComposerProjects> projects_;
  std::shared_ptr<const AgentPanelMediaViews> media_;
  // Shared with the message blocks, which look their assets up live.
  std::shared_ptr<std::optional<AssistantProjectState>> state_;
  std::unique_ptr<detail::PanelModelChoice> choice_;
  ChatState chrome_;
  AgentModelState model_;
  providers::Subscription chat_;
  providers::ChangeNotifier::ListenerId composerListener_ = 0;
  providers::ChangeNotifier::ListenerId inputListener_ = 0;
  providers::ChangeNotifier::ListenerId projectsListener_ = 0;
  double footerHeight_ = 0;
  bool footerMeasureScheduled_ = false;
  bool validationScheduled_ = false;
  bool followScheduled_ = false;
  bool inputOverflows_ = false;
  bool followBottom_ = true;
  Recovery recoveryKind_ = Recovery::none;
  std::vector<std::pair<QString, bool>> shownAttachments_;
  std::uint64_t styled_ = 0;  // the theme stamp of the last style

  QWidget* root_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* conversation_ = nullptr;
  AgentMessageList* list_ = nullptr;
  detail::ListEdgeFade* fade_ = nullptr;
  detail::MirrorScrollBar* bar_ = nullptr;
  Footer* footer_ = nullptr;
  detail::PanelLabel* error_ = nullptr;
  QBoxLayout* recoveryRow_ = nullptr;
  QAbstractButton* recovery_ = nullptr;
  detail::PanelLabel* unavailable_ = nullptr;
  ComposerSuggestionSurface* surface_ = nullptr;
  Card* card_ = nullptr;
  QScrollArea* attachments_ = nullptr;
  detail::PanelLabel* invalid_ = nullptr;
  QAbstractButton* attach_ = nullptr;
  AgentModelPicker* picker_ = nullptr;
  QAbstractButton* send_ = nullptr;
  QAbstractButton* stop_ = nullptr;
  detail::MirrorScrollBar* inputBar_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::features::assistant
