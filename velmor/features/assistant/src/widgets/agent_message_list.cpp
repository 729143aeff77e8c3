/*
 * Shows a conversation as a scrolling column that creates widgets only for messages near the view.
 * Each entry starts with a height guessed from its text; relayout() measures the blocks in reach,
 * corrects the scroll position for changes above the view, and then places the blocks and the
 * reply region below them. Blocks that leave the range go to a pool and are refilled by
 * setMessage(). A block works out its layout once per width, and the list's height query and the
 * block's resize share that result. Docked and floating forms differ in widths, gaps and header.
 */
#include "velmor/features/assistant/agent_message_list.hpp"

#include <algorithm>
#include <cmath>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>

#include "agent_panel_parts.hpp"
#include <velmor/features/assistant/agent_message_codec.hpp>
#include <velmor/features/assistant/breakable_selectable_text.hpp>
#include <velmor_ui/colors.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant {
namespace {

using detail::kMaxColumn;
// Taken once from the width, so a centred docked column has at least 16 on each side where the
// view is wide enough; kFloatingPadding below is per side.
constexpr int kDockedInset = 32;
constexpr int kDockedPadding = 12;
constexpr int kFloatingPadding = 16;
constexpr int kUserGap = 56;
constexpr int kReplyGap = 48;
constexpr int kFloatingGap = 20;
constexpr int kHeaderGap = 4;
constexpr int kDividerGap = 16;
constexpr int kElapsedIconSize = 14;
constexpr int kElapsedIconGap = 4;
constexpr int kBubbleH = 14;
constexpr int kBubbleV = 10;
constexpr int kBubbleRadius = 20;
constexpr int kDockedChipGap = 8;
constexpr int kFloatingChipGap = 6;
constexpr int kNoteGap = 6;
constexpr std::int64_t kMaxSeconds = 86'400'000;

// Whole seconds, rounded up; never overflows.
std::int64_t ceilSeconds(std::int64_t milliseconds) {
  std::int64_t seconds = milliseconds / 1000;
  // Division truncates toward zero, so negative values are already rounded up: -1500 gives -1,
  // while 1001 gives 2. Adding 999 before dividing would overflow near the top of the range.
  if (milliseconds % 1000 > 0) ++seconds;
  return seconds;
}

ui::TextStyle elapsedStyle(const ui::ThemeData& t) { return t.textTheme.bodySmall.withSize(13, 1.3846); }

int lineHeightOf(const ui::TextStyle& style) {
  return static_cast<int>(std::ceil(style.size.value_or(14) * style.height.value_or(1.2)));
}

// The longest line of a text as drawn in one line.
// The widest line of a bubble's text, in the label's font: the lines are laid out with fractional
// advances, so the whole width is rounded up (a width rounded down wraps the last letter).
int naturalWidth(const QFont& font, const QString& text) {
  const QFontMetricsF fm(font);
  qreal widest = 0;
  for (const QStringView line : QStringView(text).split(u'\n'))
    widest = std::max(widest, fm.horizontalAdvance(line.toString()));
  // The extra pixel is slack on top of rounding up: a widest line of 101.2 gives 103, and an empty
  // text gives 1.
  return static_cast<int>(std::ceil(widest)) + 1;
}

}  // namespace

// The clamp shows at least one second, so 0 ms reads as 1 s. Minutes appear from 60 s on: 61,500
// ms rounds up to 62 s and becomes 1 minute 2 seconds.
QString agentElapsedLabel(const l10n::AppLocalizations& texts, std::int64_t milliseconds) {
  const std::int64_t seconds = std::clamp<std::int64_t>(ceilSeconds(milliseconds), 1, kMaxSeconds);
  const QString duration =
      seconds >= 60 ? texts.durationMinutesSeconds(seconds / 60, seconds % 60) : texts.durationSeconds(seconds);
  return texts.agentElapsedTime(duration);
}

// Has neither the lower bound nor the minutes of the docked label: 0 ms stays 0 s, and 61,500 ms
// is shown as 62 seconds.
QString floatingAgentElapsedLabel(const l10n::AppLocalizations& texts, std::int64_t milliseconds) {
  return texts.agentElapsedTime(texts.durationSeconds(ceilSeconds(milliseconds)));
}

// --- one block -----------------------------------------------------------------------------------

AgentMessageBlock::AgentMessageBlock(AgentMessageForm form, AssetLookup asset, AgentAttachmentCard::Previews previews,
                                     QWidget* parent)
    : QWidget(parent),
      form_(form),
      asset_(std::move(asset)),
      previews_(std::move(previews)),
      elapsed_(new detail::PanelLabel(QStringLiteral("agent-message-elapsed"), this)),
      icon_(new QLabel(this)),
      replyText_(new detail::PanelLabel(QStringLiteral("agent-message-text"), this)),
      interrupted_(new detail::PanelLabel(QStringLiteral("agent-message-interrupted"), this)) {
  setObjectName(QStringLiteral("agent-message"));
  elapsed_->setWordWrap(false);
  icon_->setText(ui::glyphText(detail::PanelGlyphs::elapsed));
  icon_->setAlignment(Qt::AlignCenter);
  replyText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  replyText_->setFocusPolicy(Qt::ClickFocus);
  // Must come after the labels exist, since it styles them all. userText_ is not among them;
  // setMessage() creates it with the first user message that has text.
  applyStyle();
}

// Blocks are reused for messages of either role, so every part is shown or hidden anew here. User
// text is decoded into plain text and attachments; a reply is taken as it is and has none.
void AgentMessageBlock::setMessage(const ChatMessage& message) {
  message_ = message;
  // heightFor() compares widths only, so a reused block of the same width would otherwise answer
  // with the height of its former message.
  placed_ = {};
  const l10n::AppLocalizations& texts = detail::panelTexts(this);
  if (message_.isUser) {
    const AgentComposerMessage decoded = AgentComposerMessage::decode(QString::fromStdString(message_.text));
    decoded_ = decoded.text;
    decodedAttachments_ = decoded.attachments;
  } else {
    decoded_ = QString::fromStdString(message_.text);
    decodedAttachments_.clear();
  }
  const bool hasElapsed = !message_.isUser && message_.elapsedMs.has_value();
  if (hasElapsed) {
    elapsed_->setText(form_ == AgentMessageForm::docked ? agentElapsedLabel(texts, *message_.elapsedMs)
                                                        : floatingAgentElapsedLabel(texts, *message_.elapsedMs));
  }
  elapsed_->setVisible(hasElapsed);
  icon_->setVisible(hasElapsed && form_ == AgentMessageForm::docked);
  if (message_.isUser && !decoded_.isEmpty()) {
    if (userText_ == nullptr) {
      userText_ =
          new BreakableSelectableText(decoded_, ui::AppTheme::chatMessageTextStyle(ui::AppTheme::of(this)), this);
      userText_->setObjectName(QStringLiteral("agent-message-text"));
    } else {
      userText_->setText(decoded_);
    }
  }
  if (userText_ != nullptr) userText_->setVisible(message_.isUser && !decoded_.isEmpty());
  replyText_->setVisible(!message_.isUser && !decoded_.isEmpty());
  if (!message_.isUser) replyText_->setText(decoded_);
  interrupted_->setText(texts.replyInterrupted());
  interrupted_->setVisible(message_.interrupted);
  makeAttachments();
  update();
}

// Deletes the old views and builds one per decoded attachment, in order, because resizeEvent()
// pairs views with rectangles by index. The docked form shows a card when the lookup finds the
// asset; in the other cases a chip with the stored name stands in.
void AgentMessageBlock::makeAttachments() {
  for (QWidget* view : attachments_) delete view;
  attachments_.clear();
  for (const AgentMediaAttachment& attachment : decodedAttachments_) {
    std::optional<project::AssetDocument> asset;
    if (form_ == AgentMessageForm::docked && asset_) asset = asset_(attachment.id);
    QWidget* view = nullptr;
    if (asset) {
      view = new AgentAttachmentCard(*asset, {}, previews_, this);
      view->setObjectName(QStringLiteral("agent-message-attachment-") + attachment.id);
    } else {
      view = new detail::AttachmentChip(attachment.name, {}, this);
      view->setObjectName(QStringLiteral("agent-message-attachment-chip-") + attachment.id);
    }
    // A child added to a parent that is already visible stays hidden until it is shown.
    view->show();
    attachments_.push_back(view);
  }
}

void AgentMessageBlock::refreshAttachments() {
  if (decodedAttachments_.empty()) return;
  makeAttachments();
  placed_ = {};
  // The size has not changed, so Qt sends no resize event; calling the handler directly places the
  // new views. It ignores its argument, which is why null will do.
  if (width() > 0) resizeEvent(nullptr);
}

QString AgentMessageBlock::shownText() const { return decoded_; }
// isHidden() reports the block's own choice from setMessage(), whereas isVisible() would also be
// false while a parent is not shown. place() relies on the same distinction.
QString AgentMessageBlock::elapsedText() const { return elapsed_->isHidden() ? QString() : elapsed_->text(); }
bool AgentMessageBlock::showsInterrupted() const { return !interrupted_->isHidden(); }

int AgentMessageBlock::textWidthLimit(int width) const {
  const bool bubble = message_.isUser;
  return std::max(0, width - (bubble ? 2 * kBubbleH : 0));
}

// Stacks the parts from top to bottom and returns their rectangles without moving a widget, so the
// height can be known before the block is resized. y is the next free row throughout: header,
// divider, text or bubble, attachments, then the interrupted note.
AgentMessageBlock::Placement AgentMessageBlock::place(int width) const {
  Placement p;
  p.width = width;
  const bool docked = form_ == AgentMessageForm::docked;
  const int inner = textWidthLimit(width);
  int y = 0;
  if (!elapsed_->isHidden()) {
    const int h = lineHeightOf(elapsedStyle(ui::AppTheme::of(this)));
    const int w = elapsed_->sizeHint().width();
    p.elapsed = QRect(0, y, std::min(w, width), h);
    if (docked)
      p.icon = QRect(p.elapsed.right() + 1 + kElapsedIconGap, y + (h - kElapsedIconSize) / 2, kElapsedIconSize,
                     kElapsedIconSize);
    y += h + (docked ? kHeaderGap : 0);
  }
  if (docked && !message_.isUser) {
    p.divider = QRect(0, y, width, 1);
    y += 1 + kDividerGap;
  }
  QWidget* text = message_.isUser ? static_cast<QWidget*>(userText_) : replyText_;
  if (text != nullptr && !text->isHidden() && !decoded_.isEmpty()) {
    int textWidth = inner;
    // A bubble shrinks to its text. With width 400 and a natural width of 100, the text starts at
    // 400 - 14 - 100 = 286 and the bubble reaches from 272 to the right edge; longer text wraps at
    // 372.
    if (message_.isUser)
      textWidth = std::min(inner, naturalWidth(userText_->label()->font(), breakLongAsciiRuns(decoded_)));
    const int h = text->heightForWidth(textWidth);
    const int top = y + (message_.isUser ? kBubbleV : 0);
    const int left = message_.isUser ? width - kBubbleH - textWidth : 0;
    p.text = QRect(left, top, textWidth, h);
    if (message_.isUser) p.bubble = p.text.adjusted(-kBubbleH, -kBubbleV, kBubbleH, kBubbleV);
    // QRect::bottom() is the last row inside the rectangle, so the next free row is one further.
    y = (message_.isUser ? p.bubble.bottom() : p.text.bottom()) + 1;
  }
  if (!attachments_.empty()) {
    std::vector<QSize> sizes;
    for (const QWidget* view : attachments_) sizes.push_back(view->sizeHint());
    int h = 0;
    const int gap = docked ? kDockedChipGap : kFloatingChipGap;
    // The rectangles start at row zero and are shifted below the text afterwards. The gap is added
    // only if something stands above, so a message with attachments alone starts at the top.
    const std::vector<QRect> rects = detail::flowRects(sizes, width, gap, message_.isUser, h);
    if (y > 0) y += gap;
    for (const QRect& r : rects) p.attachments.push_back(r.translated(0, y));
    y += h;
  }
  if (!interrupted_->isHidden()) {
    if (y > 0) y += kNoteGap;
    const int h = interrupted_->heightForWidth(width);
    p.interrupted = QRect(0, y, width, h);
    y += h;
  }
  p.height = y;
  return p;
}

// Keeps the placement, so the resize that follows at the same width does not lay out the text
// again.
int AgentMessageBlock::heightFor(int width) {
  if (placed_.width != width) placed_ = place(width);
  return placed_.height;
}

void AgentMessageBlock::resizeEvent(QResizeEvent*) {
  if (placed_.width != width()) placed_ = place(width());
  elapsed_->setGeometry(placed_.elapsed);
  icon_->setGeometry(placed_.icon);
  if (userText_ != nullptr) userText_->setGeometry(placed_.text);
  replyText_->setGeometry(placed_.text);
  interrupted_->setGeometry(placed_.interrupted);
  // Bounded by both lists, since the views and the kept placement are rebuilt at different
  // moments.
  for (std::size_t i = 0; i < attachments_.size() && i < placed_.attachments.size(); ++i)
    attachments_[i]->setGeometry(placed_.attachments[i]);
  bubble_ = placed_.bubble;
  divider_ = placed_.divider;
}

// A parent paints before its children, so the bubble lies behind userText_. Its rectangle and the
// divider's come from the last resizeEvent().
void AgentMessageBlock::paintEvent(QPaintEvent*) {
  if (bubble_.isEmpty() && divider_.isEmpty()) return;
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  if (!divider_.isEmpty()) p.fillRect(divider_, ui::toQColor(t.divider ? t.divider->color : t.dividerColor));
  if (!bubble_.isEmpty()) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(bubble_), kBubbleRadius, kBubbleRadius);
    p.fillPath(path, ui::toQColor(ui::alphaScaled(t.scheme.onSurface, 0.08)));
  }
}

void AgentMessageBlock::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange ||
      detail::themeChanged(event, this, styled_))
    applyStyle();
}

// Records the theme stamp first, so that changeEvent() can tell a later theme change from other
// events. Fonts affect heights, hence the placement is dropped at the end.
void AgentMessageBlock::applyStyle() {
  styled_ = detail::themeStamp(this);
  const ui::ThemeData& t = ui::AppTheme::of(this);
  if (userText_ != nullptr) userText_->setStyle(ui::AppTheme::chatMessageTextStyle(t));
  // The constructor creates these labels as PanelLabel, which makes the casts here valid; a
  // different label class there would break them.
  static_cast<detail::PanelLabel*>(elapsed_)->setStyle(elapsedStyle(t), t.scheme.onSurface, 0.5);
  icon_->setFont(ui::iconFont(ui::IconFace::regular, kElapsedIconSize));
  QPalette palette = icon_->palette();
  palette.setColor(QPalette::WindowText, ui::toQColor(ui::alphaScaled(t.scheme.onSurface, 0.5)));
  icon_->setPalette(palette);
  const ui::TextStyle message = ui::AppTheme::chatMessageTextStyle(t);
  auto* reply = static_cast<detail::PanelLabel*>(replyText_);
  reply->setStyle(message, message.color.value_or(t.scheme.onSurface));
  QPalette selection = reply->palette();
  selection.setColor(QPalette::Highlight, ui::toQColor(ui::alphaScaled(t.scheme.primary, 0.3)));
  selection.setColor(QPalette::HighlightedText, ui::toQColor(message.color.value_or(t.scheme.onSurface)));
  reply->setPalette(selection);
  static_cast<detail::PanelLabel*>(interrupted_)->setStyle(t.textTheme.bodySmall, t.scheme.onSurfaceVariantOr());
  placed_ = {};
}

// --- the list ------------------------------------------------------------------------------------

AgentMessageList::AgentMessageList(Config config, QWidget* parent)
    : QAbstractScrollArea(parent), config_(std::move(config)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Hidden, but still in use: the vertical bar's value and range are the scroll state that the
  // whole layout reads.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(20);
  reply_ = new AgentReplyRegion(*config_.container, config_.reply, viewport());
  reply_->setObjectName(QStringLiteral("agent-reply-region"));
  const ui::TextStyle message = ui::AppTheme::chatMessageTextStyle(ui::AppTheme::of(parent));
  const QFontMetricsF fm(ui::fontOf(message));
  // At least 1, because estimate() divides by it.
  charWidth_ = std::max(1.0, fm.averageCharWidth());
  lineHeight_ = static_cast<int>(std::ceil(fm.lineSpacing()));
}

AgentMessageList::~AgentMessageList() = default;

int AgentMessageList::columnWidth() const {
  const int available = viewport()->width();
  if (config_.form == AgentMessageForm::docked) return std::clamp(available - kDockedInset, 0, kMaxColumn);
  return std::max(0, available - 2 * kFloatingPadding);
}

int AgentMessageList::topPadding() const {
  return config_.form == AgentMessageForm::docked ? kDockedPadding : kFloatingPadding;
}

// bottomPadding_ counts only in the docked form; in the floating form a new padding runs a layout
// but adds no height.
int AgentMessageList::bottomExtent() const {
  return config_.form == AgentMessageForm::docked ? kDockedPadding + bottomPadding_ : kFloatingPadding;
}

int AgentMessageList::gapAfter(const ChatMessage& message) const {
  if (config_.form == AgentMessageForm::floating) return kFloatingGap;
  return message.isUser ? kUserGap : kReplyGap;
}

// Docked blocks span the centred column, and the bubble is aligned inside them. Floating blocks
// may be narrower than the column, so a user's block is pushed to its right edge.
int AgentMessageList::blockX(const ChatMessage& message, int width, int blockWidth) const {
  if (config_.form == AgentMessageForm::docked) return (viewport()->width() - width) / 2;
  return message.isUser ? kFloatingPadding + width - blockWidth : kFloatingPadding;
}

// A cheap guess made without a widget, used for scrolling until the block is measured. With 40
// characters to a line, a run of 100 counts as 1 + 100 / 40 = 3 lines; an empty text counts as
// one.
int AgentMessageList::estimate(const ChatMessage& message, int width) const {
  const int blockWidth = config_.form == AgentMessageForm::floating ? std::min(width, kMaxColumn) : width;
  const int textWidth = std::max(1, blockWidth - (message.isUser ? 2 * kBubbleH : 0));
  const int perLine = std::max(1, static_cast<int>(textWidth / charWidth_));
  int lines = 0;
  std::size_t run = 0;
  for (const char c : message.text) {
    if (c == '\n') {
      lines += 1 + static_cast<int>(run / static_cast<std::size_t>(perLine));
      run = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++run;
    }
  }
  lines += 1 + static_cast<int>(run / static_cast<std::size_t>(perLine));
  int height = lines * lineHeight_;
  if (message.isUser) height += 2 * kBubbleV;
  if (!message.isUser && config_.form == AgentMessageForm::docked) height += 1 + kDividerGap;
  if (message.elapsedMs) height += 18 + kHeaderGap;
  return height;
}

void AgentMessageList::reestimate(int width) {
  estimatedWidth_ = width;
  for (Entry& entry : entries_) {
    // Heights measured at this very width are exact and stay; the others are guessed again.
    if (entry.measuredWidth != width) entry.height = estimate(entry.message, width);
  }
  topsDirty_ = true;
}

void AgentMessageList::setMessages(const std::vector<ChatMessage>& messages) {
  // True if the current entries are a prefix of the new messages. The size test comes first, as
  // std::equal would otherwise read past the end of the shorter list. Going from three messages to
  // five with the same first three appends two and leaves the shown blocks alone; a change in an
  // earlier message rebuilds all entries.
  const bool extends = messages.size() >= entries_.size() &&
                       std::equal(entries_.begin(), entries_.end(), messages.begin(),
                                  [](const Entry& e, const ChatMessage& m) { return e.message == m; });
  if (extends && messages.size() == entries_.size()) return;
  if (!extends) {
    for (auto& [index, block] : shown_) {
      block->hide();
      pool_.push_back(block);
    }
    shown_.clear();
    entries_.clear();
  }
  const int width = columnWidth();
  for (std::size_t i = entries_.size(); i < messages.size(); ++i) {
    // A measured width of -1 matches no column width, since those are never negative, so the entry
    // is measured when it first comes into reach.
    entries_.push_back({messages[i], estimate(messages[i], width), -1});
  }
  topsDirty_ = true;
  relayout();
}

void AgentMessageList::setBottomPadding(int padding) {
  if (padding == bottomPadding_) return;
  bottomPadding_ = padding;
  relayout();
}

void AgentMessageList::refreshAttachments() {
  for (auto& [index, block] : shown_) {
    block->refreshAttachments();
    // Forces a new measurement but keeps the old height, so that measureVisible() can work out by
    // how much the block grew or shrank.
    entries_[index].measuredWidth = -1;
  }
  relayout();
}

// tops_ has one element more than there are entries; the last is where the reply region starts.
// Docked, a user message of height 100 followed by a reply of height 200 gives 12, then 12 + 100 +
// 56 = 168, then 168 + 200 + 48 = 416.
void AgentMessageList::ensureTops() {
  if (!topsDirty_ && tops_.size() == entries_.size() + 1) return;
  tops_.resize(entries_.size() + 1);
  int y = topPadding();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    tops_[i] = y;
    y += entries_[i].height + gapAfter(entries_[i].message);
  }
  tops_[entries_.size()] = y;
  topsDirty_ = false;
}

// Being const it cannot rebuild tops_, so it sums the heights itself while they are stale. Both
// ways give the same result.
int AgentMessageList::contentHeight() const {
  int y = topPadding();
  if (!topsDirty_ && tops_.size() == entries_.size() + 1) {
    y = tops_.back();
  } else {
    for (const Entry& e : entries_) y += e.height + gapAfter(e.message);
  }
  return y + replyHeight_ + bottomExtent();
}

int AgentMessageList::blockTop(std::size_t index) {
  ensureTops();
  return tops_.at(index);
}

bool AgentMessageList::measured(std::size_t index) const { return entries_.at(index).measuredWidth == columnWidth(); }

int AgentMessageList::distanceToEnd() const {
  const QScrollBar* bar = verticalScrollBar();
  return bar->maximum() - bar->value();
}

void AgentMessageList::updateRange() {
  QScrollBar* bar = verticalScrollBar();
  const int page = viewport()->height();
  bar->setPageStep(std::max(1, page));
  // Shrinking the range can move the value, which calls scrollContentsBy() and so relayout(); the
  // laying_ guard turns that into a request for another pass.
  bar->setRange(0, std::max(0, contentHeight() - page));
}

// Returns the block already showing this entry, else refills one from the pool, and creates a
// widget only when the pool is empty. The viewport is the parent, so it owns the blocks in both
// places.
AgentMessageBlock* AgentMessageList::acquire(std::size_t index) {
  if (const auto found = shown_.find(index); found != shown_.end()) return found->second;
  AgentMessageBlock* block = nullptr;
  if (!pool_.empty()) {
    block = pool_.back();
    pool_.pop_back();
  } else {
    block = new AgentMessageBlock(config_.form, config_.asset, config_.previews, viewport());
  }
  block->setMessage(entries_[index].message);
  block->show();
  shown_.emplace(index, block);
  return block;
}

// Both bounds are inclusive. Blocks are hidden and pooled rather than deleted.
void AgentMessageList::releaseOutside(std::size_t first, std::size_t last) {
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (it->first >= first && it->first <= last) {
      ++it;
      continue;
    }
    it->second->hide();
    pool_.push_back(it->second);
    it = shown_.erase(it);
  }
}

// Fills the range around the view with blocks and measures those not yet measured at this width.
// It returns whether a height changed and adds to above the shift needed to keep the visible
// content still.
bool AgentMessageList::measureVisible(int width, int value, int& above) {
  ensureTops();
  bool changed = false;
  if (entries_.empty()) {
    // No index is both at least 1 and at most 0, so this empty range releases every block.
    releaseOutside(1, 0);
    return false;
  }
  const int from = value - kOverscan;
  const int to = value + viewport()->height() + kOverscan;
  const auto firstIt = std::upper_bound(tops_.begin(), tops_.end() - 1, from);
  // upper_bound finds the first block starting after from, so the one before it is the block that
  // covers from. With tops 12 and 168 and from = 200 that is index 1; when from lies above the
  // first top, index 0 is used. The final element of tops_ is left out of the search because it
  // belongs to the reply.
  std::size_t first = firstIt == tops_.begin() ? 0 : static_cast<std::size_t>(firstIt - tops_.begin()) - 1;
  std::size_t last = first;
  while (last + 1 < entries_.size() && tops_[last + 1] < to) ++last;
  for (std::size_t i = first; i <= last; ++i) {
    Entry& entry = entries_[i];
    AgentMessageBlock* block = acquire(i);
    if (entry.measuredWidth == width) continue;
    const int blockWidth = config_.form == AgentMessageForm::floating ? std::min(width, kMaxColumn) : width;
    const int height = block->heightFor(blockWidth);
    // Set before the comparison, so a guess that happened to be right also counts as measured.
    entry.measuredWidth = width;
    if (height == entry.height) continue;
    // A block wholly above the view moves the view with it.
    if (tops_[i] + entry.height <= value) above += height - entry.height;
    // Replaced only after the test above, which needs the old height: tops_ and value both still
    // describe the old layout. A block at 100 with height 50 ends above a value of 200, so growing
    // to 80 adds 30 to above.
    entry.height = height;
    changed = true;
  }
  releaseOutside(first, last);
  if (changed) topsDirty_ = true;
  return changed;
}

// Turns content positions into viewport positions by subtracting the scroll value. Geometry is set
// only when it differs, which spares the blocks needless events.
void AgentMessageList::place(int width) {
  ensureTops();
  const int value = verticalScrollBar()->value();
  for (const auto& [index, block] : shown_) {
    const Entry& entry = entries_[index];
    const int blockWidth = config_.form == AgentMessageForm::floating ? std::min(width, kMaxColumn) : width;
    const QRect target(blockX(entry.message, width, blockWidth), tops_[index] - value, blockWidth, entry.height);
    if (block->geometry() != target) block->setGeometry(target);
  }
  const int x = config_.form == AgentMessageForm::docked ? (viewport()->width() - width) / 2 : kFloatingPadding;
  const QRect reply(x, tops_.back() - value, width, replyHeight_);
  if (reply_->geometry() != reply) reply_->setGeometry(reply);
}

// The one place where heights, range, scroll value and positions are brought into line. Measuring
// can change the range, and moving the bar can bring other blocks into reach, so it repeats until
// nothing changes, four passes at most.
void AgentMessageList::relayout() {
  if (laying_) {
    // Reached when work inside the loop triggers a layout, for example through setValue().
    // Recursing would change shown_ and tops_ under the outer call, so it only asks for another
    // pass.
    relayoutAgain_ = true;
    return;
  }
  laying_ = true;
  const int width = columnWidth();
  const int before = contentHeight();
  if (width != estimatedWidth_) reestimate(width);
  if (reply_->width() != width) reply_->resize(width, reply_->height());
  for (int pass = 0; pass < 4; ++pass) {
    relayoutAgain_ = false;
    int above = 0;
    QScrollBar* bar = verticalScrollBar();
    const bool changed = measureVisible(width, bar->value(), above);
    const int reply = reply_->heightForWidth(width);
    const bool replyChanged = reply != replyHeight_;
    replyHeight_ = reply;
    updateRange();
    // Pinning wins over the correction for blocks above, since the end is the fixed point then.
    if (pinToEnd_) {
      bar->setValue(bar->maximum());
    } else if (above != 0) {
      bar->setValue(bar->value() + above);
    }
    // A pinned layout runs at least twice: the first pass moves the bar to the end, and only the
    // second measures the blocks that this brought into reach.
    if (!changed && !replyChanged && !relayoutAgain_ && !(pinToEnd_ && pass == 0)) break;
  }
  place(width);
  laying_ = false;
  // Called after laying_ is cleared, so the callback may itself change the list and get a full
  // layout.
  if (contentHeight() != before && onContentChanged) onContentChanged();
}

// The pin holds for this one layout only; content added later does not follow the end by itself.
void AgentMessageList::jumpToEnd() {
  pinToEnd_ = true;
  relayout();
  pinToEnd_ = false;
}

std::vector<std::size_t> AgentMessageList::materialized() const {
  std::vector<std::size_t> indexes;
  for (const auto& [index, block] : shown_) indexes.push_back(index);
  return indexes;
}

// Null if the entry has no widget at the moment. The pointer is good for immediate use only,
// because scrolling may hand the same block to another message.
AgentMessageBlock* AgentMessageList::block(std::size_t index) const {
  const auto found = shown_.find(index);
  return found != shown_.end() ? found->second : nullptr;
}

// The deltas are ignored: relayout() derives every position from the bar's value, and scrolling
// may also need new blocks.
void AgentMessageList::scrollContentsBy(int, int) { relayout(); }

void AgentMessageList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

bool AgentMessageList::viewportEvent(QEvent* event) {
  // Qt posts this to the viewport when a child calls updateGeometry(), as the viewport has no
  // layout of its own. It is how a child's change of size reaches the list.
  if (event->type() == QEvent::LayoutRequest) {
    relayout();
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

// Refreshes only the metrics behind estimate(); the blocks restyle themselves in their own
// changeEvent().
void AgentMessageList::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() != QEvent::ParentChange && event->type() != QEvent::StyleChange) return;
  const QFontMetricsF fm(ui::fontOf(ui::AppTheme::chatMessageTextStyle(ui::AppTheme::of(this))));
  charWidth_ = std::max(1.0, fm.averageCharWidth());
  lineHeight_ = static_cast<int>(std::ceil(fm.lineSpacing()));
}

}  // namespace velmor::features::assistant
