#pragma once
// The messages of one conversation and, after them, the streaming reply: in the docked panel a
// column at most 768 wide, centred, with a header over each reply; in the floating panel blocks at
// most 768 wide on the side of their author.
//
// Only the blocks near the viewport exist as widgets (a pool keeps the ones scrolled away for
// reuse); the others have a height estimated from their text until they are laid out once at the
// current width. A block measured above the viewport moves the view by its difference, so what the
// user sees stays in place; a jump to the end measures the blocks it lands on before it settles.
// The list draws no scroll bar of its own: its vertical bar holds the range, and the panels show
// a bar that mirrors it. UI thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QtWidgets/QAbstractScrollArea>

#include <velmor/features/assistant/agent_attachments.hpp>
#include <velmor/features/assistant/agent_reply_region.hpp>
#include <velmor/features/assistant/chat_controller.hpp>
#include <velmor_providers/providers.hpp>

class QLabel;

namespace velmor::l10n {
class AppLocalizations;
}

namespace velmor::features::assistant {

class BreakableSelectableText;

// The docked panel's duration of a reply: whole seconds rounded up, at least 1, from a minute on
// as minutes and seconds ("Took 1m 0s").
[[nodiscard]] QString agentElapsedLabel(const l10n::AppLocalizations& texts, std::int64_t milliseconds);
// The floating panel's: whole seconds rounded up, never in minutes, without a lower bound.
[[nodiscard]] QString floatingAgentElapsedLabel(const l10n::AppLocalizations& texts, std::int64_t milliseconds);

enum class AgentMessageForm : std::uint8_t { docked, floating };

// One message: the reply's duration (and in the docked form a divider), the text (the user's in a
// bubble, as the decoded composer message), its attachments and the interrupted note.
class AgentMessageBlock final : public QWidget {
 public:
  using AssetLookup = std::function<std::optional<project::AssetDocument>(const QString& mediaId)>;
  AgentMessageBlock(AgentMessageForm form, AssetLookup asset, AgentAttachmentCard::Previews previews, QWidget* parent);

  void setMessage(const ChatMessage& message);
  [[nodiscard]] const ChatMessage& message() const noexcept { return message_; }
  // The height at `width` (the column's); the layout of the last width is kept.
  [[nodiscard]] int heightFor(int width);
  // The attachments are shown again from the current assets.
  void refreshAttachments();

  // What the block shows, for tests and accessibility.
  [[nodiscard]] QString shownText() const;
  [[nodiscard]] QString elapsedText() const;
  [[nodiscard]] bool showsInterrupted() const;
  [[nodiscard]] const std::vector<QWidget*>& attachmentViews() const noexcept { return attachments_; }
  [[nodiscard]] QRect bubbleRect() const noexcept { return bubble_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Placement {
    int width = -1;
    int height = 0;
    QRect elapsed, icon, divider, text, bubble, interrupted;
    std::vector<QRect> attachments;
  };
  [[nodiscard]] Placement place(int width) const;
  void applyStyle();
  void makeAttachments();
  [[nodiscard]] int textWidthLimit(int width) const;

  AgentMessageForm form_;
  AssetLookup asset_;
  AgentAttachmentCard::Previews previews_;
  ChatMessage message_;
  QString decoded_;
  std::vector<AgentMediaAttachment> decodedAttachments_;
  QLabel* elapsed_;
  QLabel* icon_;
  BreakableSelectableText* userText_ = nullptr;
  QLabel* replyText_;
  QLabel* interrupted_;
  std::vector<QWidget*> attachments_;
  Placement placed_;
  std::uint64_t styled_ = 0;  // the theme stamp of the last style
  QRect bubble_;
  QRect divider_;
};

class AgentMessageList final : public QAbstractScrollArea {
 public:
  struct Config {
    AgentMessageForm form = AgentMessageForm::docked;
    providers::ProviderContainer* container = nullptr;
    AgentReplyRegion::Key reply;
    AgentMessageBlock::AssetLookup asset;
    AgentAttachmentCard::Previews previews;
  };
  // Blocks this far beyond the viewport exist as well.
  static constexpr int kOverscan = 240;

  explicit AgentMessageList(Config config, QWidget* parent = nullptr);
  ~AgentMessageList() override;

  // Appends when the messages extend the shown ones, else shows them afresh.
  void setMessages(const std::vector<ChatMessage>& messages);
  [[nodiscard]] std::size_t messageCount() const noexcept { return entries_.size(); }
  // Room below the last block (the docked panel's footer and 24).
  void setBottomPadding(int padding);
  [[nodiscard]] int bottomPadding() const noexcept { return bottomPadding_; }
  // The assets changed: the attachments of the blocks that exist are shown again.
  void refreshAttachments();

  // Jumps without animation to the end, measuring what it lands on.
  void jumpToEnd();
  [[nodiscard]] int distanceToEnd() const;
  [[nodiscard]] int contentHeight() const;
  [[nodiscard]] int columnWidth() const;
  [[nodiscard]] AgentReplyRegion* replyRegion() const noexcept { return reply_; }
  // The indexes of the messages that exist as blocks, ascending, and the block of one (or null).
  [[nodiscard]] std::vector<std::size_t> materialized() const;
  [[nodiscard]] AgentMessageBlock* block(std::size_t index) const;
  // Where a message lies in the content (its top), and whether its height was measured.
  [[nodiscard]] int blockTop(std::size_t index);
  [[nodiscard]] bool measured(std::size_t index) const;

  // Told after every change of the content's height.
  std::function<void()> onContentChanged;

 protected:
  void scrollContentsBy(int dx, int dy) override;
  void resizeEvent(QResizeEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Entry {
    ChatMessage message;
    int height = 0;
    int measuredWidth = -1;
  };
  void relayout();
  // One pass: makes and measures the blocks in view; gives the change of height above `value`.
  bool measureVisible(int width, int value, int& above);
  void ensureTops();
  void updateRange();
  void place(int width);
  void releaseOutside(std::size_t first, std::size_t last);
  AgentMessageBlock* acquire(std::size_t index);
  void reestimate(int width);
  [[nodiscard]] int estimate(const ChatMessage& message, int width) const;
  [[nodiscard]] int gapAfter(const ChatMessage& message) const;
  [[nodiscard]] int topPadding() const;
  [[nodiscard]] int bottomExtent() const;
  [[nodiscard]] int blockX(const ChatMessage& message, int width, int blockWidth) const;

  Config config_;
  std::vector<Entry> entries_;
  std::vector<int> tops_;  // of each block, then of the reply region
  bool topsDirty_ = true;
  std::map<std::size_t, AgentMessageBlock*> shown_;
  std::vector<AgentMessageBlock*> pool_;
  AgentReplyRegion* reply_;
  int replyHeight_ = 0;
  int bottomPadding_ = 0;
  int estimatedWidth_ = -1;
  double charWidth_ = 7;
  int lineHeight_ = 21;
  bool laying_ = false;
  bool relayoutAgain_ = false;
  bool pinToEnd_ = false;
};

}  // namespace velmor::features::assistant
