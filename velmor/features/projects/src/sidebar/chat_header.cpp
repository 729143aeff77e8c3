/*
 * Shows a chat's title bar and the history menu that opens from it. ChatHeader places a title
 * button with a popover, a new-conversation button and a dropdown of actions, all built from one
 * stored config. The popover's content comes from the config's historyBuilder. ChatHistoryMenu
 * filters its entries by the search text and passes the matches to LazyRowColumn, which builds
 * rows through the config's rowBuilder as they come near the viewport. New data enters through
 * setConfig on either widget, while a language or palette change makes the header rebuild its
 * buttons.
 */
#include <velmor/features/projects/chat_header.hpp>

#include <map>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "../menu_items.hpp"
#include "../texts.hpp"
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/popover.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::projects {

namespace {

constexpr char32_t kCaretGlyph = 0xE136;   // caret-down
constexpr char32_t kNewGlyph = 0xE34C;     // note-pencil
constexpr char32_t kMoreGlyph = 0xE1FE;    // dots-three
constexpr char32_t kSearchGlyph = 0xE30C;  // magnifying-glass
constexpr int kInset = 10;
constexpr int kGap = 4;
constexpr int kButton = 26;
constexpr int kMenuInset = 8;

QLabel* smallText(const QString& text, QWidget* parent, const char* key) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(key));
  const ui::ThemeData& theme = ui::AppTheme::of(parent);
  label->setFont(ui::fontOf(theme.textTheme.labelSmall));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(theme.scheme.onSurfaceVariantOr()));
  label->setPalette(palette);
  return label;
}

// The history trigger: the title on one line, cut with an ellipsis, then a 14 caret.
class TitleButton final : public ui::AppStyledButton {
 public:
  using ui::AppStyledButton::AppStyledButton;
  // The painted title may be cut, so the tooltip and the accessible name carry it whole. The text
  // is drawn by hand in paintContent, hence the explicit update.
  void setTitle(const std::string& title, const QString& conversations) {
    title_ = QString::fromStdString(title);
    setToolTip(title_ + QLatin1Char('\n') + conversations);
    setAccessibleName(title_);
    update();
  }

 protected:
  void paintContent(QPainter& p, const QRect& area, ui::Argb foreground) override {
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    const QFont font = ui::fontOf(ui::AppSidebarTypography::style(
        theme, {.fontSize = 13, .height = 18.0 / 13, .weight = 400, .color = std::nullopt}));
    const QFontMetrics metrics(font);
    const int caret = 14;
    const QString& full = title_;
    // Room for the caret and its gap of 4 is taken off before the title is cut: an area 120 wide
    // leaves 102 for text. The lower bound of 0 keeps a very narrow button from passing a negative
    // width.
    const int room = std::max(0, area.width() - caret - 4);
    const QString text = metrics.elidedText(full, Qt::ElideRight, room);
    p.setPen(QColor::fromRgba(foreground));
    p.setFont(font);
    const int textWidth = metrics.horizontalAdvance(text);
    p.drawText(QRect(area.left(), area.top(), textWidth, area.height()), Qt::AlignVCenter | Qt::AlignLeft, text);
    p.setFont(ui::iconFont(theme, caret));
    // The caret follows the measured text instead of sitting at the right edge, so a short title
    // keeps it close: text 50 wide puts the caret 54 from the left of the area.
    p.drawText(QRect(area.left() + textWidth + 4, area.top(), caret, area.height()), Qt::AlignCenter,
               QString::fromUcs4(&kCaretGlyph, 1));
  }

 private:
  QString title_;
};

// The button comes back without a parent; the caller has to set one, as makeActions and rebuild
// do.
ui::AppStyledButton* iconButton(const ui::ThemeData& theme, const char* key, char32_t glyph, const QString& tooltip,
                                std::function<void()> onPressed) {
  ui::AppStyledButton::Config c;
  c.style = ui::AppTheme::projectTabActionStyle(theme, kButton);
  c.style.iconSize = 16;
  c.glyph = glyph;
  c.tooltip = tooltip.toStdString();
  c.key = key;
  c.onPressed = std::move(onPressed);
  return new ui::AppStyledButton(std::move(c));
}

}  // namespace

// Keeps the order of the entries and returns widgets that have no parent yet. For a separator the
// other fields of the entry are ignored.
std::vector<QWidget*> chatMenuWidgets(const std::vector<ChatMenuEntry>& entries) {
  std::vector<QWidget*> widgets;
  for (const auto& entry : entries) {
    if (entry.separator) {
      widgets.push_back(new ui::AppMenuSeparator);
      continue;
    }
    auto* item = new ui::AppMenuItem(
        menuItemConfig({.label = entry.label, .onPressed = entry.onPressed, .destructive = entry.destructive}));
    if (!entry.key.empty()) item->setObjectName(QString::fromStdString(entry.key));
    widgets.push_back(item);
  }
  return widgets;
}

// The result points into entries, so it holds for as long as that vector is neither changed nor
// destroyed. Case and outer spaces of the query do not count: " Foo " finds "my food list", and a
// blank query matches every entry in its given order.
std::vector<const ChatHistoryEntry*> matchingHistoryEntries(const std::vector<ChatHistoryEntry>& entries,
                                                            std::string_view query) {
  const QString needle = QString::fromUtf8(query.data(), static_cast<qsizetype>(query.size())).trimmed().toLower();
  std::vector<const ChatHistoryEntry*> matching;
  matching.reserve(entries.size());
  for (const auto& entry : entries) {
    if (needle.isEmpty() || QString::fromStdString(entry.title).toLower().contains(needle)) matching.push_back(&entry);
  }
  return matching;
}

// A scrolling column: a leading widget, rows of one height made only near the viewport, then
// trailing widgets.
class LazyRowColumn final : public QScrollArea {
 public:
  using RowFactory = std::function<QWidget*(std::size_t index)>;

  explicit LazyRowColumn(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("project-chat-history-list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // layoutContent sizes the content itself, because its height must also cover rows that have
    // not been built; the scroll range follows from that size.
    setWidgetResizable(false);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    setWidget(content_);
    // The scroll area fills its widget's background: the rows show the menu's panel behind them.
    content_->setAutoFillBackground(false);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { fill(); });
  }

  // Takes over leading and the trailing widgets and deletes those of the call before, so the
  // caller must pass fresh ones each time. The factory is called before this returns if there are
  // rows.
  void reset(QWidget* leading, std::size_t rows, RowFactory factory, std::vector<QWidget*> trailing) {
    for (auto& [index, row] : rows_) delete row.data();
    rows_.clear();
    delete leading_;
    for (QWidget* w : trailing_) delete w;
    leading_ = leading;
    trailing_ = std::move(trailing);
    count_ = rows;
    factory_ = std::move(factory);
    // Zero means not measured yet. It is set before the scroll bar moves: a change of its value
    // calls fill at once, and fill then returns early instead of placing rows by the old offsets.
    rowHeight_ = 0;
    for (QWidget* w : all()) {
      w->setParent(content_);
      w->show();
    }
    verticalScrollBar()->setValue(0);
    layoutContent();
  }

  // From top to bottom, since the map is ordered by row index. Rows outside the built range are
  // missing from the result.
  [[nodiscard]] std::vector<QWidget*> builtRows() const {
    std::vector<QWidget*> built;
    for (const auto& [index, row] : rows_) {
      if (row != nullptr) built.push_back(row);
    }
    return built;
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    layoutContent();
  }

 private:
  [[nodiscard]] std::vector<QWidget*> all() const {
    std::vector<QWidget*> list;
    if (leading_ != nullptr) list.push_back(leading_);
    list.insert(list.end(), trailing_.begin(), trailing_.end());
    return list;
  }
  // A row's height: its own size hint, or its tallest child's when it has none (a wrapper such as
  // a context-menu region).
  [[nodiscard]] static int naturalHeight(QWidget* row) {
    int h = row->sizeHint().height();
    if (h > 0) return h;
    for (QWidget* child : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      h = std::max(h, child->sizeHint().height());
    }
    // At least 1, because fill divides by the row height and 0 would read as not measured.
    return std::max(1, h);
  }
  // A word-wrapped label needs more height in a narrower column, so its height is asked for the
  // width it will get.
  [[nodiscard]] int heightOf(QWidget* w, int width) const {
    return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
  }
  // Stacks the leading widget, the space of all rows, built or not, and the trailing widgets. With
  // no leading widget and 200 rows of 28, the first trailing widget starts at 5600.
  void layoutContent() {
    const int w = viewport()->width();
    if (rowHeight_ == 0 && count_ > 0) {
      // Row 0 serves as the sample whose height is used for all rows. It is kept in rows_, so fill
      // does not have the factory make it a second time.
      QWidget* probe = factory_(0);
      rowHeight_ = naturalHeight(probe);
      rows_[0] = probe;
      probe->setParent(content_);
    }
    int y = 0;
    if (leading_ != nullptr) {
      const int h = heightOf(leading_, w);
      leading_->setGeometry(0, y, w, h);
      y += h;
    }
    rowsTop_ = y;
    y += static_cast<int>(count_) * rowHeight_;
    for (QWidget* tail : trailing_) {
      const int h = heightOf(tail, w);
      tail->setGeometry(0, y, w, h);
      y += h;
    }
    content_->resize(w, y);
    // Rows built earlier are moved too, as the width or the height of the leading widget may have
    // changed since.
    for (auto& [index, row] : rows_) {
      if (row != nullptr) row->setGeometry(0, rowsTop_ + static_cast<int>(index) * rowHeight_, w, rowHeight_);
    }
    fill();
  }
  // Makes the rows within a viewport of the visible ones and lets the others go.
  void fill() {
    // Nothing to show, or no height to divide by yet.
    if (count_ == 0 || rowHeight_ == 0) return;
    const int top = verticalScrollBar()->value();
    const int h = viewport()->height();
    // One viewport height is added above and below the visible part. Scrolled to 1000 in a
    // viewport of 300, with rows of 28 from 0, this gives rows 25 to 57. The bounds keep the range
    // inside the list near its ends.
    const int first = std::max(0, (top - h - rowsTop_) / rowHeight_);
    const int last = std::min(static_cast<int>(count_) - 1, (top + 2 * h - rowsTop_) / rowHeight_);
    for (auto it = rows_.begin(); it != rows_.end();) {
      const int index = static_cast<int>(it->first);
      if (index >= first && index <= last) {
        ++it;
        continue;
      }
      delete it->second.data();
      it = rows_.erase(it);
    }
    const int w = viewport()->width();
    for (int i = first; i <= last; ++i) {
      // Indexing adds an empty entry for a row not built yet. An entry whose widget was destroyed
      // elsewhere is empty as well and is filled again.
      auto& row = rows_[static_cast<std::size_t>(i)];
      if (row != nullptr) continue;
      row = factory_(static_cast<std::size_t>(i));
      row->setParent(content_);
      row->setGeometry(0, rowsTop_ + i * rowHeight_, w, rowHeight_);
      row->show();
    }
  }

  QWidget* content_;
  QWidget* leading_ = nullptr;
  std::vector<QWidget*> trailing_;
  std::size_t count_ = 0;
  RowFactory factory_;
  // The one height shared by all rows; 0 until layoutContent has measured row 0.
  int rowHeight_ = 0;
  // Where row 0 starts inside the content, which is the height of the leading widget.
  int rowsTop_ = 0;
  // The built rows by index. The guarded pointers turn null if a row is destroyed from outside, so
  // deleting through them stays harmless.
  std::map<std::size_t, QPointer<QWidget>> rows_;
};

// ---- the history menu ----

ChatHistoryMenu::ChatHistoryMenu(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), controller_(std::make_unique<ui::TextEditingController>()) {
  setObjectName(QStringLiteral("project-chat-history-menu"));
  // Needs controller_ to exist, since the search field is given a bare pointer to it.
  rebuild();
}

ChatHistoryMenu::~ChatHistoryMenu() = default;

void ChatHistoryMenu::setConfig(Config config) {
  config_ = std::move(config);
  // Without entries rebuild removes the search field. The query goes with it, or entries arriving
  // later would be filtered by text typed before.
  if (config_.entries.empty()) {
    query_.clear();
    controller_->setText({});
  }
  rebuild();
}

// The full height applies as soon as there is an entry, a footer or a message; an empty history
// with neither gets the small one.
int ChatHistoryMenu::menuHeight() const noexcept {
  const bool full = !config_.entries.empty() || config_.footer || config_.message;
  return full ? kFullHeight : kEmptyHeight;
}

QSize ChatHistoryMenu::sizeHint() const { return {300, menuHeight()}; }

std::vector<QWidget*> ChatHistoryMenu::builtRows() const { return list_->builtRows(); }

void ChatHistoryMenu::rebuild() {
  const auto& texts = textsOf(this);
  const bool searchable = !config_.entries.empty();
  // The field is made or removed just when entries appear or run out. Between such changes it
  // stays, so a refresh does not take the typed text or the focus away.
  if (searchable && search_ == nullptr) {
    ui::AppTextField::Config field;
    field.controller = controller_.get();
    auto* icon = new QLabel;
    icon->setFont(ui::iconFont(ui::AppTheme::of(this), 14));
    icon->setText(QString::fromUcs4(&kSearchGlyph, 1));
    field.leading = icon;
    field.onChanged = [this](const std::string& text) {
      query_ = text;
      refill();
    };
    search_ = new ui::AppTextField(std::move(field), this);
    search_->setObjectName(QStringLiteral("project-chat-search"));
    if (QLineEdit* line = search_->lineEdit()) {
      line->setPlaceholderText(texts.searchOptions(texts.agentConversations()));
    }
    // Focusing the menu puts the cursor straight into the search input. The proxy is withdrawn
    // below before the field is deleted.
    setFocusProxy(search_->input());
    search_->show();
  } else if (!searchable && search_ != nullptr) {
    setFocusProxy(nullptr);
    delete search_;
    search_ = nullptr;
  }
  if (heading_ == nullptr) {
    heading_ = smallText(texts.agentConversations(), this, "project-chat-group");
    heading_->show();
  }
  if (list_ == nullptr) {
    list_ = new LazyRowColumn(this);
    list_->show();
  }
  refill();
  place();
}

// Fills the list anew from config_ and query_, after a new config as well as after a change of the
// search text.
void ChatHistoryMenu::refill() {
  const auto& texts = textsOf(this);
  // The row factory lives on in the list and has to be copyable, so it shares the matches. They
  // point into config_.entries, which is why a new config must be followed by a refill before
  // further rows are made.
  auto matching =
      std::make_shared<std::vector<const ChatHistoryEntry*>>(matchingHistoryEntries(config_.entries, query_));
  QWidget* leading = nullptr;
  if (matching->empty()) {
    // A query of nothing but spaces filters nothing, so it must not be reported as a search
    // without results.
    const bool searched = !QString::fromStdString(query_).trimmed().isEmpty();
    auto* label =
        smallText(searched ? texts.noMatchingOptions() : texts.agentNoConversations(), nullptr, "project-chat-empty");
    label->setContentsMargins(8, 6, 8, 6);
    leading = label;
  }
  std::vector<QWidget*> trailing;
  if (config_.message) {
    auto* message = smallText(QString::fromStdString(*config_.message), nullptr, "project-chat-message");
    message->setWordWrap(true);
    message->setContentsMargins(8, 6, 8, 6);
    trailing.push_back(message);
  }
  // Called on every refill, because reset deletes the footer made the time before.
  if (config_.footer) trailing.push_back(config_.footer());
  list_->reset(
      leading, matching->size(),
      [this, matching](std::size_t index) {
        // The id is copied, so a press still works after the entries were replaced. rowBuilder
        // must be set whenever there are entries, and must return a widget; onSelect may be empty.
        const std::string id = (*matching)[index]->id;
        return config_.rowBuilder(id, [this, id] {
          if (config_.onSelect) config_.onSelect(id);
        });
      },
      std::move(trailing));
}

// Places search, heading and list from the top down; the list gets what is left above the bottom
// inset. In a menu 300 wide the list is 284 wide, and the heading starts 8 further in.
void ChatHistoryMenu::place() {
  const int w = std::max(0, width() - 2 * kMenuInset);
  int y = kMenuInset;
  if (search_ != nullptr) {
    const int h = search_->sizeHint().height();
    search_->setGeometry(kMenuInset, y, w, h);
    y += h + 4;
  }
  const int headingHeight = heading_->sizeHint().height();
  heading_->setGeometry(kMenuInset + 8, y, std::max(0, w - 8), headingHeight);
  y += headingHeight + 4;
  list_->setGeometry(kMenuInset, y, w, std::max(0, height() - kMenuInset - y));
}

void ChatHistoryMenu::resizeEvent(QResizeEvent*) { place(); }

void ChatHistoryMenu::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange && heading_ != nullptr) {
    heading_->setText(textsOf(this).agentConversations());
  }
}

// ---- the header ----

ChatHeader::ChatHeader(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setObjectName(QStringLiteral("project-chat-header"));
  rebuild();
}

ChatHeader::~ChatHeader() = default;

// Updates the buttons in place and replaces the actions menu just when it turns enabled or
// disabled, as that is fixed when it is made. Other changes of the actions need no new menu,
// because its items are read from config_ on request.
void ChatHeader::setConfig(Config config) {
  const bool menuEnabled = !config_.busy && !config_.actions.empty();
  config_ = std::move(config);
  // Holds because the popover's builder in rebuild makes a TitleButton as the trigger.
  auto* title = static_cast<TitleButton*>(history_->trigger());
  title->setTitle(config_.title, textsOf(this).agentConversations());
  title->setEnabled(!config_.busy);
  history_->setEnabledPopover(!config_.busy);
  newButton_->setEnabled(!config_.busy);
  if (menuEnabled != (!config_.busy && !config_.actions.empty())) {
    delete actions_;
    actions_ = makeActions();
    place();
  }
}

// toggle would open a closed popover, hence the check.
void ChatHeader::closeHistory() {
  if (history_ != nullptr && history_->isOpen()) history_->toggle();
}

// The caller deletes the previous menu first and calls place afterwards, since the new one has no
// geometry yet.
QWidget* ChatHeader::makeActions() {
  ui::AppDropdownMenu::Config menu;
  menu.minWidth = 160;
  menu.enabled = !config_.busy && !config_.actions.empty();
  menu.items = [this] { return config_.busy ? std::vector<QWidget*>() : chatMenuWidgets(config_.actions); };
  menu.builder = [this](QWidget* parent, std::function<void()> toggle) -> QWidget* {
    QWidget* button = iconButton(ui::AppTheme::of(this), "project-chat-more", kMoreGlyph,
                                 textsOf(this).agentConversationActions(), std::move(toggle));
    button->setParent(parent);
    return button;
  };
  auto* actions = new ui::AppDropdownMenu(std::move(menu), this);
  actions->show();
  return actions;
}

void ChatHeader::rebuild() {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const auto& texts = textsOf(this);
  delete history_;
  delete newButton_;
  delete actions_;
  ui::AppPopover::Config popover;
  popover.width = 300;
  popover.maxHeight = 480;
  popover.enabled = !config_.busy;
  popover.builder = [this](QWidget* parent, std::function<void()> toggle) -> QWidget* {
    ui::AppStyledButton::Config c;
    c.style = ui::AppTheme::toolbarButtonStyle(ui::AppTheme::of(this));
    c.style.minimumSize = ui::Size{0, kButton};
    c.style.maximumSize = ui::Size{ui::Size::unbounded, kButton};
    c.style.padding = ui::Insets::symmetric(6, 0);
    c.key = "project-chat-history";
    c.onPressed = std::move(toggle);
    auto* button = new TitleButton(std::move(c), parent);
    button->setTitle(config_.title, textsOf(this).agentConversations());
    button->setEnabled(!config_.busy);
    return button;
  };
  popover.content = [this]() -> QWidget* {
    return config_.historyBuilder ? config_.historyBuilder([this] { closeHistory(); }) : new QWidget;
  };
  history_ = new ui::AppPopover(std::move(popover), this);
  history_->trigger()->setParent(history_);
  newButton_ = iconButton(theme, "project-chat-new", kNewGlyph, texts.agentNewConversation(), [this] {
    if (!config_.busy && config_.onNewConversation) config_.onNewConversation();
  });
  newButton_->setParent(this);
  newButton_->setEnabled(!config_.busy);
  actions_ = makeActions();
  for (QWidget* w : {static_cast<QWidget*>(history_), newButton_}) w->show();
  place();
}

// Works from the right edge inwards and leaves the rest to the title. At a width of 300 the
// actions start at 264, the new button at 234, and the title takes 220 from 10 on.
void ChatHeader::place() {
  const int y = (kHeight - kButton) / 2;
  int end = width() - kInset;
  end -= kButton;
  actions_->setGeometry(end, y, kButton, kButton);
  end -= kGap + kButton;
  newButton_->setGeometry(end, y, kButton, kButton);
  end -= kGap;
  history_->setGeometry(kInset, y, std::max(0, end - kInset), kButton);
}

void ChatHeader::resizeEvent(QResizeEvent*) { place(); }

void ChatHeader::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The buttons take their colours and texts when built.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    // Queued, because rebuild deletes child widgets that may still be handling the same change.
    // With the header as context, the call is dropped if the header is destroyed first.
    QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
  }
}

}  // namespace velmor::features::projects
