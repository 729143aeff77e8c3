#pragma once
// The part of an assistant reply that is still streaming, with a status line saying what the
// assistant does ("Responding…", "Editing…", "Checking results…", "Organizing context…", or
// "Stopping…" once a stop was asked for, whatever the activity). It is the only view that follows
// the streamed text and the activity: the panels select `chatChrome` of their chat, so a delta
// repaints this region alone.
//
// Streamed text is appended to the region's document, never set whole again, at most once a frame
// (the deltas of one frame together); a new reply starts the document afresh. A hidden region stops following its chat
// and reads the current state once shown again. UI thread only.

#include <cstdint>
#include <optional>
#include <string>

#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include <velmor/features/assistant/chat_controller.hpp>
#include <velmor_providers/providers.hpp>

class QLabel;
class QTextDocument;
class QTextEdit;

namespace velmor::l10n {
class AppLocalizations;
}

namespace velmor::features::assistant {

// The localised status line of a streaming reply.
[[nodiscard]] QString agentReplyStatusText(const l10n::AppLocalizations& texts, bool stopping,
                                           AgentChatActivity activity);

class AgentReplyRegion final : public QWidget {
 public:
  struct Key {
    std::optional<std::string> projectId;
    std::optional<std::string> conversationId;
    std::optional<std::string> draftKey;
  };

  AgentReplyRegion(providers::ProviderContainer& container, Key key, QWidget* parent = nullptr);
  ~AgentReplyRegion() override;

  [[nodiscard]] QTextDocument* document() const noexcept;
  [[nodiscard]] QTextEdit* textView() const noexcept { return text_; }
  [[nodiscard]] QString statusText() const;
  // Whether the region shows anything (a turn runs).
  [[nodiscard]] bool showsReply() const noexcept { return shown_.busy; }
  [[nodiscard]] bool following() const noexcept { return watching_.active(); }

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::uint64_t styled_ = 0;  // the theme stamp of the last style
  struct Selection {
    bool busy = false;
    // The text itself is read from the chat when this changes: no copy of it per delta.
    std::size_t partialLength = 0;
    bool stopping = false;
    AgentChatActivity activity = AgentChatActivity::replying;
    friend bool operator==(const Selection&, const Selection&) = default;
  };
  [[nodiscard]] static Selection select(const ChatState& state);
  [[nodiscard]] std::optional<ChatKey> chatKey() const;
  void readOnce();
  void follow();
  void apply(const Selection& next, const std::string& partialResponse, bool immediate);
  void flush();
  void applyStyle();
  void fitText();
  [[nodiscard]] int textHeight(int width) const;

  providers::ProviderContainer& container_;
  Key key_;
  QTextEdit* text_;
  QLabel* status_;
  Selection shown_;
  // The text to show, and how much of it the document holds.
  std::string target_;
  std::size_t appended_ = 0;
  int wrapWidth_ = -1;
  int laidOutHeight_ = 0;
  QTimer flushTimer_;
  providers::Subscription watching_;
};

}  // namespace velmor::features::assistant
