/*
 * Shows one notice card at a time over the content widget and keeps later notices in a bounded
 * queue. show() feeds the queue, and advance() moves its front into current_, rebuilds the card
 * and starts the countdown that ends in dismiss(). A card is never updated in place: its buttons
 * and hover events call back into the host, which replaces the whole card when the state changes.
 * Timer and clipboard callbacks check the shared alive_ flag before touching the host, and copy
 * answers also check currentSerial_.
 */
#include "velmor/shared/error_notification_host.hpp"

#include <stdexcept>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>

#include <velmor_ui/icons.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::shared {
namespace {

constexpr char32_t kFailureGlyph = 0xE4E2;
constexpr char32_t kMessageGlyph = 0xE2CE;
constexpr char32_t kCopyGlyph = 0xE1CA;
constexpr char32_t kCopiedGlyph = 0xE182;
constexpr char32_t kCloseGlyph = 0xE4F6;

QColor colorOf(ui::Argb argb) { return QColor::fromRgba(argb); }

// The answer goes through the executor instead of being called directly from writeText. It is true
// when the application had a clipboard object to take the text.
class SystemClipboard final : public NoticeClipboard {
 public:
  explicit SystemClipboard(async::Executor& executor) : executor_(executor) {}
  void writeText(const QString& text, std::function<void(bool)> done) override {
    bool ok = false;
    if (auto* clipboard = QGuiApplication::clipboard()) {
      clipboard->setText(text);
      ok = true;
    }
    executor_.post([done = std::move(done), ok] { done(ok); });
  }

 private:
  async::Executor& executor_;
};

// A glyph or text button drawn in the card's colours.
class NoticeButton final : public QAbstractButton {
 public:
  NoticeButton(QString label, bool glyph, QColor color, QWidget* parent)
      : QAbstractButton(parent), glyph_(glyph), color_(color) {
    setText(std::move(label));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
  }
  // Glyph buttons are 28 square; a text button adds 10 on each side, so a label 60 wide asks for
  // 80.
  [[nodiscard]] QSize sizeHint() const override {
    if (glyph_) return {28, 28};
    return {fontMetrics().horizontalAdvance(text()) + 20, 28};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || hasFocus()) {
      QColor hover = color_;
      hover.setAlphaF(0.12F);
      p.setPen(Qt::NoPen);
      p.setBrush(hover);
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    p.setPen(color_);
    if (glyph_) {
      p.setFont(ui::iconFont(ui::IconFace::regular, 18));
    } else {
      QFont f = font();
      f.setWeight(QFont::DemiBold);
      p.setFont(f);
    }
    p.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  bool glyph_;
  QColor color_;
};

// Everything shown is fixed in the constructor from the notice and the copied flag, so a change of
// either needs a new card. The host is also the parent widget, which is why a plain reference to
// it is enough.
class NoticeCard final : public QWidget {
 public:
  NoticeCard(ErrorNotificationHost& host, const ErrorNotification& notice, bool copied) : QWidget(&host), host_(host) {
    const ui::ThemeData& t = ui::AppTheme::of(&host);
    surface_ = colorOf(t.scheme.surfaceContainerHighOr());
    setObjectName(notice.isFailure ? QStringLiteral("global-error-notification")
                                   : QStringLiteral("global-message-notification"));
    setAccessibleName(notice.text);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    // The outer kShadow pixels on each side belong to the widget but lie outside the visible card;
    // they leave room for the shadow that paintEvent draws.
    row->setContentsMargins(kShadow + 16, kShadow + 10, kShadow + 8, kShadow + 10);
    row->setSpacing(0);
    auto* icon = new QLabel(ui::glyphText(notice.isFailure ? kFailureGlyph : kMessageGlyph), this);
    icon->setFont(ui::iconFont(ui::IconFace::regular, 20));
    icon->setFixedSize(20, 20);
    QPalette ip = icon->palette();
    ip.setColor(QPalette::WindowText, colorOf(notice.isFailure ? t.scheme.error : t.scheme.primary));
    icon->setPalette(ip);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addSpacing(8);

    auto* body = new QLabel(notice.text);
    body->setWordWrap(true);
    // Message text is shown literally, so characters that look like markup are not interpreted.
    body->setTextFormat(Qt::PlainText);
    QPalette bp = body->palette();
    bp.setColor(QPalette::WindowText, colorOf(t.scheme.onSurface));
    body->setPalette(bp);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("notice-body"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(body);
    scroll->setStyleSheet(QStringLiteral("background: transparent;"));
    scroll->viewport()->setAutoFillBackground(false);
    body->setAutoFillBackground(false);
    scroll->setMaximumHeight(180);
    body_ = body;
    scroll_ = scroll;
    row->addWidget(scroll, 1);

    const QColor iconColor = colorOf(t.scheme.onSurfaceVariantOr());
    if (notice.actionLabel) {
      auto* action = new NoticeButton(*notice.actionLabel, false, colorOf(t.scheme.primary), this);
      action->setObjectName(QStringLiteral("notice-action-button"));
      // This click replaces the card that owns the button while its signal is still being
      // delivered; it relies on rebuildCard deleting the old card later.
      QObject::connect(action, &QAbstractButton::clicked, this, [this] { host_.takeAction(); });
      row->addSpacing(8);
      row->addWidget(action, 0, Qt::AlignVCenter);
    }
    if (notice.isFailure) {
      auto* copy = new NoticeButton(ui::glyphText(copied ? kCopiedGlyph : kCopyGlyph), true, iconColor, this);
      copy->setObjectName(QStringLiteral("copy-error-button"));
      copy->setToolTip(QStringLiteral("Copy"));
      QObject::connect(copy, &QAbstractButton::clicked, this, [this] { host_.copyCurrent(); });
      row->addSpacing(4);
      row->addWidget(copy, 0, Qt::AlignVCenter);
    }
    auto* close = new NoticeButton(ui::glyphText(kCloseGlyph), true, iconColor, this);
    close->setObjectName(notice.isFailure ? QStringLiteral("close-error-button")
                                          : QStringLiteral("close-message-button"));
    close->setToolTip(QStringLiteral("Close"));
    QObject::connect(close, &QAbstractButton::clicked, this, [this] { host_.dismiss(); });
    row->addWidget(close, 0, Qt::AlignVCenter);
  }

  static constexpr int kShadow = 8;

  // The card's height at `width`, the body capped at 180.
  [[nodiscard]] int heightAt(int width) const {
    // The layout's hint less the scroll area's hint is the width taken by margins, icon and
    // buttons. With a width of 536, a layout hint of 300 and a scroll hint of 100, the body gets
    // 336. The floor of 40 keeps the wrapping width positive in a very narrow host.
    const int bodyWidth = std::max(40, width - layout()->sizeHint().width() + scroll_->sizeHint().width());
    const int bodyHeight = std::min(180, body_->heightForWidth(bodyWidth));
    // The row is at least as tall as a 28 pixel button, and the vertical margins add 36. A body of
    // 50 gives 86, one of 10 gives 64, and one of 400 is capped at 180 and gives 216, with the
    // rest reached by scrolling.
    return std::max(28, bodyHeight) + 2 * (kShadow + 10);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);
    // A soft shadow below the raised card.
    p.setPen(Qt::NoPen);
    // Four faint layers (8, 6, 4, 2) overlap, so the shadow darkens towards the card. The largest
    // reaches 4 to the sides, 2 up and 8 down, which just fits the kShadow margin at the bottom.
    for (int i = kShadow; i > 0; i -= 2) {
      p.setBrush(QColor(0, 0, 0, 6));
      p.drawRoundedRect(card.adjusted(-i / 2.0, -i / 4.0, i / 2.0, i), 12 + i / 2.0, 12 + i / 2.0);
    }
    p.setBrush(surface_);
    p.drawRoundedRect(card, 12, 12);
  }
  void enterEvent(QEnterEvent*) override { host_.cardHovered(true); }
  void leaveEvent(QEvent*) override { host_.cardHovered(false); }

 private:
  ErrorNotificationHost& host_;
  QColor surface_;
  QLabel* body_ = nullptr;
  QScrollArea* scroll_ = nullptr;
};

}  // namespace

// Details are appended after a blank line only when they add something: missing, empty or
// identical details leave the bare text.
QString ErrorNotification::copyText() const {
  if (details && !details->isEmpty() && *details != text) return text + QStringLiteral("\n\n") + *details;
  return text;
}

// The callback is not compared, since std::function has no equality between two functions. Notices
// that differ only in onAction therefore count as the same.
bool ErrorNotification::sameNotice(const ErrorNotification& other) const {
  return text == other.text && details == other.details && isFailure == other.isFailure &&
         actionLabel == other.actionLabel;
}

std::shared_ptr<NoticeClipboard> systemNoticeClipboard(async::Executor& executor) {
  return std::make_shared<SystemClipboard>(executor);
}

// A null clipboard selects the system one. The content becomes a child of the host and is sized to
// fill it in resizeEvent.
ErrorNotificationHost::ErrorNotificationHost(QWidget* content, async::Executor& executor,
                                             std::shared_ptr<NoticeClipboard> clipboard, QWidget* parent)
    : QWidget(parent),
      executor_(executor),
      clipboard_(clipboard ? std::move(clipboard) : systemNoticeClipboard(executor)),
      content_(content) {
  setObjectName(QStringLiteral("error-notification-host"));
  if (content_) content_->setParent(this);
}

ErrorNotificationHost::~ErrorNotificationHost() {
  *alive_ = false;
  stopCountdown();
}

// The search starts at the widget itself, so a host passed in finds itself.
ErrorNotificationHost* ErrorNotificationHost::maybeOf(const QWidget* widget) noexcept {
  for (auto* w = const_cast<QWidget*>(widget); w != nullptr; w = w->parentWidget()) {
    if (auto* host = dynamic_cast<ErrorNotificationHost*>(w)) return host;
  }
  return nullptr;
}

ErrorNotificationHost& ErrorNotificationHost::of(const QWidget* widget) {
  if (auto* host = maybeOf(widget)) return *host;
  throw std::logic_error("no ErrorNotificationHost above this widget");
}

// Only the newest notice is compared: the back of the queue, or the shown one when nothing waits.
// With A shown, a second A is dropped; with A shown and B waiting, another A is queued.
void ErrorNotificationHost::show(ErrorNotification notification) {
  const ErrorNotification* last = !queue_.empty() ? &queue_.back() : current();
  if (last != nullptr && last->sameNotice(notification)) return;
  queue_.push_back(std::move(notification));
  // The shown notice is not in the queue, so on overflow the oldest waiting notice is lost and the
  // card on screen stays.
  if (queue_.size() > kMaxQueuedNotices) queue_.pop_front();
  if (!current_) advance();
}

// The message is what the card shows; the code, the HTTP status and the detail, one per line and
// the last two only if present, go into the details and so appear only in the copied text.
void ErrorNotificationHost::showFailure(const errors::AppFailure& failure, const QString& message) {
  QStringList lines{QStringLiteral("code: ") +
                    QString::fromUtf8(errors::name(failure.code()).data(),
                                      static_cast<qsizetype>(errors::name(failure.code()).size()))};
  if (failure.httpStatus()) lines << QStringLiteral("HTTP: ") + QString::number(*failure.httpStatus());
  if (failure.detail()) lines << QString::fromStdString(*failure.detail());
  ErrorNotification notice;
  notice.text = message;
  notice.details = lines.join(QLatin1Char('\n'));
  notice.isFailure = true;
  show(std::move(notice));
}

void ErrorNotificationHost::showMessage(QString text, std::optional<QString> actionLabel,
                                        std::function<void()> onAction) {
  // A label without a callback would give a button that does nothing, so it is refused before
  // anything is queued.
  if (actionLabel && !onAction) throw std::invalid_argument("a notice action needs a callback");
  ErrorNotification notice;
  notice.text = std::move(text);
  notice.actionLabel = std::move(actionLabel);
  notice.onAction = std::move(onAction);
  show(std::move(notice));
}

void ErrorNotificationHost::dismiss() {
  stopCountdown();
  advance();
}

// Takes the next notice, or clears the card when none waits. The per-card state is reset before
// rebuildCard and startCountdown, because both read it: a leftover hovered_ would keep the new
// notice from ever starting its countdown here.
void ErrorNotificationHost::advance() {
  if (queue_.empty()) {
    current_.reset();
  } else {
    current_ = std::move(queue_.front());
    queue_.pop_front();
  }
  // A new serial makes a clipboard answer for the previous card recognisable as late.
  ++currentSerial_;
  copied_ = false;
  hovered_ = false;
  rebuildCard();
  startCountdown();
}

// Always begins with the full time for the kind of notice, after cancelling a running timer, so
// there is at most one. Without a notice, or under a resting pointer, no timer is started.
void ErrorNotificationHost::startCountdown() {
  stopCountdown();
  if (!current_ || hovered_) return;
  const auto time = current_->isFailure ? kFailureTime : kMessageTime;
  std::weak_ptr<bool> alive = alive_;
  timer_ = executor_.scheduleAfter(time, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    // The timer has fired, so its id is cleared first; otherwise dismiss() would cancel an id that
    // is no longer pending.
    timer_ = 0;
    dismiss();
  });
}

// Zero stands for no timer, which makes repeated calls harmless.
void ErrorNotificationHost::stopCountdown() noexcept {
  if (timer_ != 0) executor_.cancelTimer(timer_);
  timer_ = 0;
}

// Hovering holds the notice, and leaving starts the whole time again, not the remainder. Repeated
// events with the same state are ignored so that they don't restart the countdown.
void ErrorNotificationHost::cardHovered(bool hovered) {
  if (!current_ || hovered == hovered_) return;
  hovered_ = hovered;
  if (hovered_) {
    stopCountdown();
  } else {
    startCountdown();
  }
}

// The answer may come after the card has changed, so the serial taken here must still match before
// the copied mark is set.
void ErrorNotificationHost::copyCurrent() {
  if (!current_) return;
  const auto serial = currentSerial_;
  std::weak_ptr<bool> alive = alive_;
  clipboard_->writeText(current_->copyText(), [this, alive, serial](bool ok) {
    if (alive.expired() || !*alive.lock()) return;
    if (serial != currentSerial_ || !current_) return;  // the card has moved on
    if (!ok) {
      // A failed copy leaves the card up without a timer; a later hover that ends starts the
      // countdown again.
      stopCountdown();
      return;
    }
    copied_ = true;
    rebuildCard();
    // While the pointer is still on the card this starts nothing; the countdown then begins when
    // the pointer leaves.
    startCountdown();
  });
}

void ErrorNotificationHost::takeAction() {
  if (!current_) return;
  // The callback is copied out first because dismiss() replaces current_. It runs last, when the
  // host is already on the next notice, so the action may itself call show().
  auto action = current_->onAction;
  dismiss();
  if (action) action();
}

// Called from the card's own button clicks as well, so the old card is hidden at once but deleted
// only when control is back in the event loop. Deleting it here would destroy the button that is
// still emitting.
void ErrorNotificationHost::rebuildCard() {
  if (card_ != nullptr) {
    card_->hide();
    card_->deleteLater();
    card_ = nullptr;
  }
  if (!current_) return;
  card_ = new NoticeCard(*this, *current_, copied_);
  placeCard();
  card_->show();
  card_->raise();
  // A card rebuilt under a resting pointer keeps the pointer's state.
  if (hovered_) card_->setAttribute(Qt::WA_UnderMouse, true);
}

// The visible card is at most 520 wide with 12 free on each side, and the shadow margin is added
// around it. A host 1000 wide gives a widget of 536 at x 232, so the card shows at 240; a host 300
// wide gives 292 at x 4, so the card shows at 12. Subtracting the margin from 48 puts the visible
// top edge at 48.
void ErrorNotificationHost::placeCard() {
  if (card_ == nullptr) return;
  constexpr int margin = NoticeCard::kShadow;
  const int width = std::min(520, std::max(0, this->width() - 24)) + 2 * margin;
  const int height = static_cast<NoticeCard*>(card_)->heightAt(width);
  card_->setGeometry((this->width() - width) / 2, 48 - margin, width, height);
}

void ErrorNotificationHost::resizeEvent(QResizeEvent*) {
  if (content_) content_->setGeometry(rect());
  // A new width can change the line wrapping, so the height is worked out again along with the
  // position.
  placeCard();
}

}  // namespace velmor::shared
