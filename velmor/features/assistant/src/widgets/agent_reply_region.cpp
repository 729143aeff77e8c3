/*
 * Shows a chat's reply while it is being written, with a status line below it. Showing the widget
 * reads the chat state once and then subscribes; apply() turns each state into target_, and
 * flush() inserts the part the document still lacks, at most once per timer interval while deltas
 * stream in. target_ is the wanted text, appended_ the number of its UTF-8 bytes already inserted,
 * and laidOutHeight_ the height last announced to the layout. Hiding closes the subscription, and
 * the read on the next show catches up.
 */
#include "velmor/features/assistant/agent_reply_region.hpp"

#include <chrono>
#include <cmath>
#include <memory>

#include <QtCore/QEvent>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTextEdit>

#include "agent_panel_parts.hpp"
#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant {
namespace {

constexpr int kStatusGap = 4;
constexpr std::chrono::milliseconds kFrame{16};
// Above this many characters a width other than the shown one is answered with the shown height.
constexpr int kMeasuredCopyLimit = 20'000;

// Without a localized context around the widget the English texts are used.
const l10n::AppLocalizations& textsOf(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

}  // namespace

QString agentReplyStatusText(const l10n::AppLocalizations& texts, bool stopping, AgentChatActivity activity) {
  // Stopping wins over the activity, which may still be reported while the stop is under way.
  if (stopping) return texts.stopping();
  switch (activity) {
    case AgentChatActivity::replying:
      return texts.replying();
    case AgentChatActivity::compacting:
      return texts.agentCompacting();
    case AgentChatActivity::editing:
      return texts.agentEditing();
    case AgentChatActivity::verifying:
      return texts.agentVerifying();
  }
  // Covers a value outside the enumerators. The switch has no default, so a compiler can warn when
  // an enumerator is added.
  return texts.replying();
}

AgentReplyRegion::AgentReplyRegion(providers::ProviderContainer& container, Key key, QWidget* parent)
    : QWidget(parent),
      container_(container),
      key_(std::move(key)),
      text_(new QTextEdit(this)),
      status_(new QLabel(this)) {
  text_->setReadOnly(true);
  // Selected with the pointer (copy and its menu work on that); no keyboard caret blinks in a
  // reply that is still being written.
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setFocusPolicy(Qt::ClickFocus);
  text_->setFrameShape(QFrame::NoFrame);
  text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Code alone writes the text, so an undo history would just grow with each delta.
  text_->setUndoRedoEnabled(false);
  // A fixed wrap width, set only when the region's width changes: a taller view lays out nothing.
  text_->setLineWrapMode(QTextEdit::FixedPixelWidth);
  // Without a margin the document's height is the height of the text itself, which textHeight()
  // relies on.
  text_->document()->setDocumentMargin(0);
  text_->viewport()->setAutoFillBackground(false);
  text_->setAutoFillBackground(false);
  text_->hide();
  flushTimer_.setSingleShot(true);
  flushTimer_.setInterval(kFrame);
  connect(&flushTimer_, &QTimer::timeout, this, [this] { flush(); });
  status_->setTextFormat(Qt::PlainText);
  status_->hide();
  // The style comes before the first read, because apply() measures with the fonts set here.
  // Listening waits for showEvent().
  applyStyle();
  readOnce();
}

AgentReplyRegion::~AgentReplyRegion() = default;

QTextDocument* AgentReplyRegion::document() const noexcept { return text_->document(); }

// isHidden() asks for the label's own flag; isVisible() would also be false while a parent is
// hidden.
QString AgentReplyRegion::statusText() const { return status_->isHidden() ? QString() : status_->text(); }

std::optional<ChatKey> AgentReplyRegion::chatKey() const {
  if (!key_.projectId) return std::nullopt;
  return ChatKey{*key_.projectId, key_.conversationId, key_.draftKey};
}

AgentReplyRegion::Selection AgentReplyRegion::select(const ChatState& state) {
  // The length stands in for the text, so a growing reply is noticed without copying or comparing
  // the string.
  return {state.busy, state.partialResponse.size(), state.stopping, state.activity};
}

void AgentReplyRegion::readOnce() {
  const std::optional<ChatKey> key = chatKey();
  if (!key) {
    apply(Selection{}, {}, true);
    return;
  }
  const ChatState& state = container_.read(chatControllerProvider(*key));
  apply(select(state), state.partialResponse, true);
}

void AgentReplyRegion::follow() {
  const std::optional<ChatKey> key = chatKey();
  // A subscription that is still active stays, so a repeated show event does not open a second
  // one.
  if (!key || watching_.active()) return;
  watching_ = container_.listenSelect(
      chatControllerProvider(*key), &AgentReplyRegion::select, [this, key = *key](const Selection& next) {
        // The selection carries just the length, so the text is read from the container when the
        // callback runs.
        apply(next, container_.read(chatControllerProvider(key)).partialResponse, false);
      });
}

void AgentReplyRegion::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  readOnce();
  follow();
}

void AgentReplyRegion::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  watching_.close();
}

void AgentReplyRegion::apply(const Selection& next, const std::string& partialResponse, bool immediate) {
  const bool layoutChanged = next.busy != shown_.busy;
  shown_ = next;
  static const std::string none;
  // Once the chat is no longer busy its partial text counts as empty, and the prefix test below
  // then clears what was shown.
  const std::string& text = next.busy ? partialResponse : none;
  // Holds as long as the new text extends the old one: from "Hel" to "Hello" the document stays
  // and flush() adds "lo", while "Hi" after "Hel" clears it. An empty target_ is a prefix of
  // anything.
  if (!text.starts_with(target_)) {
    // A new reply (or none): the document starts afresh.
    text_->document()->clear();
    // Goes back together with the document; otherwise flush() would skip the beginning of the new
    // text.
    appended_ = 0;
    immediate = true;
  }
  target_ = text;
  status_->setVisible(next.busy);
  status_->setText(agentReplyStatusText(textsOf(this), next.stopping, next.activity));
  // A running timer is not restarted, so a steady stream of deltas cannot keep putting the layout
  // off.
  if (immediate || target_.empty()) {
    flush();
  } else if (!flushTimer_.isActive()) {
    // Deltas that arrive within one frame are laid out together.
    flushTimer_.start();
  }
  // The height switches between zero and the full region with busy, so the layout is told now
  // instead of at the timer's flush.
  if (layoutChanged) {
    laidOutHeight_ = heightForWidth(width());
    updateGeometry();
  }
}

void AgentReplyRegion::flush() {
  flushTimer_.stop();
  if (target_.size() > appended_) {
    QTextCursor end(text_->document());
    end.movePosition(QTextCursor::End);
    // The slice starts where the last flush ended: with 12 bytes in target_ and 9 appended, the
    // last 3 are decoded and inserted. The local cursor leaves the view's own cursor and selection
    // in place.
    end.insertText(QString::fromUtf8(target_.data() + appended_, static_cast<qsizetype>(target_.size() - appended_)));
    appended_ = target_.size();
  }
  text_->setVisible(appended_ > 0);
  // Comes before the measuring, because it brings wrapWidth_ up to the present width and
  // heightForWidth() can then read the shown document without a clone.
  fitText();
  // A longer reply needs more room: whoever lays the region out hears of it.
  const int height = heightForWidth(width());
  if (height != laidOutHeight_) {
    laidOutHeight_ = height;
    updateGeometry();
  }
}

void AgentReplyRegion::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    status_->setText(agentReplyStatusText(textsOf(this), shown_.stopping, shown_.activity));
  } else if (event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange ||
             detail::themeChanged(event, this, styled_)) {
    applyStyle();
  }
}

void AgentReplyRegion::applyStyle() {
  // Remembers which theme this style was made from; changeEvent() hands the stamp to
  // themeChanged().
  styled_ = detail::themeStamp(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const ui::TextStyle message = ui::AppTheme::chatMessageTextStyle(theme);
  text_->setFont(ui::fontOf(message));
  QPalette palette = text_->palette();
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Text, ui::toQColor(message.color.value_or(theme.scheme.onSurface)));
  palette.setColor(QPalette::Highlight, ui::toQColor(ui::alphaScaled(theme.scheme.primary, 0.3)));
  palette.setColor(QPalette::HighlightedText, ui::toQColor(message.color.value_or(theme.scheme.onSurface)));
  text_->setPalette(palette);
  const ui::TextStyle small = theme.textTheme.bodySmall.withColor(theme.scheme.onSurfaceVariantOr());
  status_->setFont(ui::fontOf(small));
  QPalette statusPalette = status_->palette();
  statusPalette.setColor(QPalette::WindowText, ui::toQColor(*small.color));
  status_->setPalette(statusPalette);
}

int AgentReplyRegion::heightForWidth(int width) const {
  // An idle region takes no room at all. While busy, a status line of 16 below a text of 60 gives
  // 60 + 4 + 16 = 80, and 16 alone before the first text.
  if (!shown_.busy) return 0;
  int height = status_->sizeHint().height();
  if (appended_ > 0) height += textHeight(width) + kStatusGap;
  return height;
}

int AgentReplyRegion::textHeight(int width) const {
  const QTextDocument* doc = text_->document();
  // At the wrapped width the document already knows its height. For a long text at another width
  // the same figure serves as an estimate, since a clone and its layout cost more the longer the
  // text is.
  if (width == wrapWidth_ || doc->characterCount() > kMeasuredCopyLimit) {
    return static_cast<int>(std::ceil(doc->size().height()));
  }
  // Another width: measured on a copy, so the shown layout stays as it is.
  std::unique_ptr<QTextDocument> copy(doc->clone());
  copy->setTextWidth(width);
  return static_cast<int>(std::ceil(copy->size().height()));
}

QSize AgentReplyRegion::sizeHint() const { return {240, heightForWidth(width() > 0 ? width() : 240)}; }

void AgentReplyRegion::resizeEvent(QResizeEvent*) { fitText(); }

void AgentReplyRegion::fitText() {
  const int width = this->width();
  if (width != wrapWidth_) {
    // Updated before textHeight() is called below, which compares its argument with this member.
    wrapWidth_ = width;
    text_->setLineWrapColumnOrWidth(width);
  }
  int top = 0;
  if (appended_ > 0) {
    const QRect area(0, 0, width, textHeight(width));
    if (text_->geometry() != area) text_->setGeometry(area);
    top = area.height() + kStatusGap;
  }
  status_->setGeometry(0, top, width, status_->sizeHint().height());
}

}  // namespace velmor::features::assistant
