#pragma once
// The one-line header above the sidebar's chat (`ChatHeader`, 36 high, 10 inset): the history
// trigger with the current title (it opens the history popover, 300 wide, at most 480 high), the
// new-conversation button and the conversation actions menu. While busy all three are off and an
// open popover closes. `ChatHistoryMenu` is the popover's searchable list: a search field when
// there is any entry, the heading, then the matching rows (case-insensitive, the query trimmed;
// rows are made only near the viewport), the message and the footer; 360 high with entries, a
// footer or a message, else 88. Both hold no conversation data: they show what their owner gives.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QLabel;
class QScrollArea;

namespace velmor::ui {
class AppPopover;
class AppTextField;
class TextEditingController;
}  // namespace velmor::ui

namespace velmor::features::projects {

// A menu entry of a conversation: an item, or a separator line.
struct ChatMenuEntry {
  std::string label{};
  std::function<void()> onPressed{};
  bool destructive = false;
  bool separator = false;
  std::string key{};
};
// The entries as menu widgets.
[[nodiscard]] std::vector<QWidget*> chatMenuWidgets(const std::vector<ChatMenuEntry>& entries);

struct ChatHistoryEntry {
  std::string id{};
  std::string title{};
  friend bool operator==(const ChatHistoryEntry&, const ChatHistoryEntry&) = default;
};

// The entries whose lower-case title contains the trimmed, lower-case query, in their order.
[[nodiscard]] std::vector<const ChatHistoryEntry*> matchingHistoryEntries(const std::vector<ChatHistoryEntry>& entries,
                                                                          std::string_view query);

class LazyRowColumn;

class ChatHistoryMenu final : public QWidget {
 public:
  static constexpr int kFullHeight = 360;
  static constexpr int kEmptyHeight = 88;

  struct Config {
    std::vector<ChatHistoryEntry> entries{};
    std::function<void(const std::string& id)> onSelect{};
    // A row for an entry id, with the press action of that entry.
    std::function<QWidget*(const std::string& id, std::function<void()> press)> rowBuilder{};
    std::function<QWidget*()> footer{};  // none: no footer
    std::optional<std::string> message{};
  };
  explicit ChatHistoryMenu(Config config, QWidget* parent = nullptr);
  ~ChatHistoryMenu() override;

  // A rebuild by the owner; without entries the query is reset.
  void setConfig(Config config);
  [[nodiscard]] const std::string& query() const noexcept { return query_; }
  [[nodiscard]] ui::AppTextField* searchField() const noexcept { return search_; }
  [[nodiscard]] int menuHeight() const noexcept;
  // The rows made now (near the viewport), in order.
  [[nodiscard]] std::vector<QWidget*> builtRows() const;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void refill();
  void place();

  Config config_;
  std::string query_;
  std::unique_ptr<ui::TextEditingController> controller_;
  ui::AppTextField* search_ = nullptr;
  QLabel* heading_ = nullptr;
  LazyRowColumn* list_ = nullptr;
};

class ChatHeader final : public QWidget {
 public:
  static constexpr int kHeight = 36;

  struct Config {
    std::string title{};
    // The history popover's content, given its close action.
    std::function<QWidget*(std::function<void()> close)> historyBuilder{};
    std::function<void()> onNewConversation{};
    std::vector<ChatMenuEntry> actions{};
    bool busy = false;
  };
  explicit ChatHeader(Config config, QWidget* parent = nullptr);
  ~ChatHeader() override;

  void setConfig(Config config);
  [[nodiscard]] const std::string& title() const noexcept { return config_.title; }
  [[nodiscard]] ui::AppPopover* history() const noexcept { return history_; }
  // Closes the history popover when it is open.
  void closeHistory();
  [[nodiscard]] QSize sizeHint() const override { return {240, kHeight}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void place();
  [[nodiscard]] QWidget* makeActions();

  Config config_;
  ui::AppPopover* history_ = nullptr;
  QWidget* newButton_ = nullptr;
  QWidget* actions_ = nullptr;
};

}  // namespace velmor::features::projects
