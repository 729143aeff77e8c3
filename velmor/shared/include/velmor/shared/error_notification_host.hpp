#pragma once
// The one place that shows transient notices: failures (8 s) and messages (4 s), one at a time in
// the order handed in, in a card raised above the application's content.
//
// The queue is bounded: a notice equal to the last queued one (or to the one on screen when none
// waits) is not queued again, and at most `kMaxQueuedNotices` wait, the oldest dropped first.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <velmor/errors/app_failure.hpp>
#include <velmor_async/executor.hpp>

class QLabel;
class QAbstractButton;

namespace velmor::shared {

struct ErrorNotification {
  QString text;                    // the body
  std::optional<QString> details;  // appended to the copied text, never shown
  bool isFailure = false;
  std::optional<QString> actionLabel;
  std::function<void()> onAction;

  // The body, and after a blank line the details when they are present, not empty and differ.
  [[nodiscard]] QString copyText() const;
  // The action callback is not compared.
  [[nodiscard]] bool sameNotice(const ErrorNotification& other) const;
};

// Plain-text clipboard; `done(ok)` runs once the write has finished, never inside `writeText`.
class NoticeClipboard {
 public:
  virtual ~NoticeClipboard() = default;
  virtual void writeText(const QString& text, std::function<void(bool ok)> done) = 0;
};

// The system clipboard; the write completes on the executor's next turn.
[[nodiscard]] std::shared_ptr<NoticeClipboard> systemNoticeClipboard(async::Executor& executor);

class ErrorNotificationHost final : public QWidget {
 public:
  static constexpr std::size_t kMaxQueuedNotices = 32;
  static constexpr std::chrono::seconds kFailureTime{8};
  static constexpr std::chrono::seconds kMessageTime{4};

  // `content` becomes the host's child, filling it; the card lies above it.
  ErrorNotificationHost(QWidget* content, async::Executor& executor, std::shared_ptr<NoticeClipboard> clipboard = {},
                        QWidget* parent = nullptr);
  ~ErrorNotificationHost() override;

  // The nearest host among `widget` and its parents, or null.
  [[nodiscard]] static ErrorNotificationHost* maybeOf(const QWidget* widget) noexcept;
  // The same; throws std::logic_error when there is none.
  [[nodiscard]] static ErrorNotificationHost& of(const QWidget* widget);

  using QWidget::show;
  void show(ErrorNotification notification);
  // `message` is the failure's localised sentence.
  void showFailure(const errors::AppFailure& failure, const QString& message);
  void showMessage(QString text, std::optional<QString> actionLabel = std::nullopt,
                   std::function<void()> onAction = {});
  void dismiss();

  [[nodiscard]] const ErrorNotification* current() const noexcept { return current_ ? &*current_ : nullptr; }
  [[nodiscard]] std::size_t queuedCount() const noexcept { return queue_.size(); }
  [[nodiscard]] bool copied() const noexcept { return copied_; }
  [[nodiscard]] bool countdownRunning() const noexcept { return timer_ != 0; }
  [[nodiscard]] QWidget* card() const noexcept { return card_; }
  QWidget* content() const noexcept { return content_; }

  // The card's pointer; public for the card itself.
  void cardHovered(bool hovered);
  void copyCurrent();
  void takeAction();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void advance();
  void startCountdown();
  void stopCountdown() noexcept;
  void rebuildCard();
  void placeCard();

  async::Executor& executor_;
  std::shared_ptr<NoticeClipboard> clipboard_;
  QWidget* content_;
  QWidget* card_ = nullptr;
  std::deque<ErrorNotification> queue_;
  std::optional<ErrorNotification> current_;
  std::uint64_t currentSerial_ = 0;
  async::TimerId timer_ = 0;
  bool copied_ = false;
  bool hovered_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::shared
