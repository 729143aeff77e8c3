/*
 * Puts a suggestion menu on a composer field and opens it while the document contains a trigger
 * query. A listener on the controller runs onDocumentChanged(), which finds the query, filters the
 * catalogue into options_, groups them into rows_ and shows or hides the menu. The field keeps the
 * focus and its keys are filtered here; Enter and a click in the list both end in select(), which
 * replaces the query with a reference. SuggestionList paints the surface's rows_, options_ and
 * highlighted_ directly, so rows_ has to be rebuilt whenever options_ changes.
 */
#include "velmor/features/assistant/composer_suggestion_surface.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant {
namespace {

constexpr int kFirstHeaderHeight = 28;
constexpr int kHeaderHeight = 36;
constexpr int kOptionHeight = 40;
constexpr int kEmptyHeight = 44;
constexpr int kMenuGap = 4;
constexpr double kScrollMillis = 120;

bool sameQuery(const std::optional<ComposerTriggerQuery>& a, const std::optional<ComposerTriggerQuery>& b) {
  // Two absent queries count as equal, so edits that neither open nor close a query leave
  // onDocumentChanged() with nothing to do.
  if (!a || !b) return !a && !b;
  return a->start == b->start && a->trigger == b->trigger && a->query == b->query;
}

ComposerOptionTexts optionTexts(const QWidget* widget) {
  // Without a localized context around the widget the English names are used.
  if (const auto* l10n = l10n::LocalizedContext::of(widget)) return {l10n->materials(), l10n->timelines()};
  return {QStringLiteral("Media"), QStringLiteral("Timelines")};
}

QString emptyText(const QWidget* widget) {
  if (const auto* l10n = l10n::LocalizedContext::of(widget)) return l10n->noAvailableOptions();
  return QStringLiteral("No options available");
}

int rowsHeight(const std::vector<SuggestionRow>& rows) {
  int total = 0;
  for (const SuggestionRow& row : rows) total += row.height;
  return total;
}

// The ease-out curve: the cubic Bezier with control points (0, 0) and (0.58, 1), solved for x.
double easeOut(double t) {
  // x grows with s, so halving the interval finds the s that belongs to t; 24 halvings narrow it
  // to less than a ten-millionth.
  double lo = 0, hi = 1;
  for (int i = 0; i < 24; ++i) {
    const double s = (lo + hi) / 2;
    const double x = 3 * (1 - s) * s * s * 0.58 + s * s * s;
    (x < t ? lo : hi) = s;
  }
  const double s = (lo + hi) / 2;
  // The same polynomial for y. The second control point has y = 1, so its factor does not show.
  return 3 * (1 - s) * s * s + s * s * s;
}

// The text shown while a query matches nothing.
class EmptySuggestions final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    p.setFont(ui::fontOf(t.textTheme.bodyMedium));
    p.setPen(ui::toQColor(t.scheme.onSurfaceVariantOr()));
    p.drawText(rect().adjusted(16, 0, -16, 0), Qt::AlignLeft | Qt::AlignVCenter, emptyText(this));
  }
};

}  // namespace

std::vector<SuggestionRow> suggestionRows(const std::vector<ComposerOption>& options) {
  std::vector<SuggestionRow> rows;
  // Two more than the options, for at most one heading in each of the two groups.
  rows.reserve(options.size() + 2);
  for (const ComposerOptionGroup group : {ComposerOptionGroup::media, ComposerOptionGroup::timeline}) {
    bool headed = false;
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (options[i].group != group) continue;
      if (!headed) {
        // A group gets its heading with its first option, so an empty group has none. For options
        // timeline, media, timeline the rows are heading 28, option 1, heading 36, options 0 and
        // 2, which with 40 per option makes 184.
        rows.push_back({true, group, -1, rows.empty() ? kFirstHeaderHeight : kHeaderHeight});
        headed = true;
      }
      // The index refers to the unsorted options, since grouping changes the order of the rows but
      // not of options_.
      rows.push_back({false, group, static_cast<int>(i), kOptionHeight});
    }
  }
  return rows;
}

ComposerSuggestionSurface::ComposerSuggestionSurface(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
  field_ = config_.fieldBuilder ? config_.fieldBuilder(this, config_.controller)
                                : new ComposerTextField(config_.controller, this);
  field_->setParent(this);
  field_->installEventFilter(this);
  if (config_.frameBuilder) {
    // The frame is given the finished field, so the field has to be built first. From here on the
    // frame, not the field, is stretched over the surface.
    frame_ = config_.frameBuilder(this, field_);
    frame_->setParent(this);
  }
  // Comes last because it examines the document at once and may already find a query.
  bind();
}

// The shared flag goes down first, so the menu's onClosed callback no longer touches the surface
// when the menu is deleted below.
ComposerSuggestionSurface::~ComposerSuggestionSurface() {
  *alive_ = false;
  unbind();
  // The ticker's callback captures this, so the clock must not keep it beyond the surface.
  if (scrollTicker_ != 0) ui::FrameClock::of(this).removeTicker(scrollTicker_);
  delete menu_.data();
}

void ComposerSuggestionSurface::setConfig(Config config) {
  const bool otherDocument = config.controller != config_.controller;
  // The listener has to come off while config_ still names the old controller.
  if (otherDocument) unbind();
  // The builders ran once in the constructor, so the old ones are kept and a new config cannot
  // exchange the field or the frame.
  config.fieldBuilder = config_.fieldBuilder;
  config.frameBuilder = config_.frameBuilder;
  config_ = std::move(config);
  // Assets, project or timelines may differ now; the next optionsFor() builds the catalogue again.
  catalogueStale_ = true;
  if (otherDocument) {
    field_->setController(config_.controller);
    bind();
  } else if (query_) {
    options_ = optionsFor(*query_);
    rows_ = suggestionRows(options_);
    // Fewer options may be left than before. The inner max keeps the upper bound at 0 when there
    // are none, as clamp needs bounds in order.
    highlighted_ = std::clamp(highlighted_, 0, std::max(0, static_cast<int>(options_.size()) - 1));
    showMenu();
  }
}

void ComposerSuggestionSurface::bind() {
  if (config_.controller == nullptr) return;
  listener_ = config_.controller->addListener([this] { onDocumentChanged(); });
  // A document that already contains a query is picked up without waiting for an edit.
  onDocumentChanged();
}

void ComposerSuggestionSurface::unbind() noexcept {
  // A listener_ of 0 means none is registered, so calling this twice removes nothing the second
  // time.
  if (config_.controller != nullptr && listener_ != 0) config_.controller->removeListener(listener_);
  listener_ = 0;
}

std::vector<ComposerOption> ComposerSuggestionSurface::optionsFor(const ComposerTriggerQuery& query) {
  // The catalogue depends on the trigger and the config but not on the typed text, so further
  // typing just filters it again.
  if (catalogueStale_ || catalogueTrigger_ != query.trigger) {
    catalogue_ = ComposerOptionCatalog::forTrigger(query.trigger, config_.assets, optionTexts(this), config_.projectId,
                                                   config_.timelines);
    catalogueTrigger_ = query.trigger;
    catalogueStale_ = false;
  }
  return filterComposerOptions(catalogue_, query.query);
}

void ComposerSuggestionSurface::onDocumentChanged() {
  const ComposerDocumentController& doc = *config_.controller;
  std::optional<ComposerTriggerQuery> found = findComposerTrigger(doc.value(), doc.marks());
  if (dismissed_ && found && sameQuery(found, dismissed_)) {
    found.reset();  // closed by the user: it stays closed while the query is the same
  } else {
    // Any other query, or none, ends the dismissal: with the query "a" dismissed, typing on to
    // "ab" opens the menu, and going back to "a" leaves it open.
    dismissed_.reset();
  }
  // Also ends the call for a dismissed query, as query_ is empty then too. An unchanged query
  // keeps its highlight.
  if (sameQuery(found, query_)) return;
  query_ = std::move(found);
  highlighted_ = 0;
  if (query_) {
    options_ = optionsFor(*query_);
    rows_ = suggestionRows(options_);
    showMenu();
  } else {
    options_.clear();
    rows_.clear();
    hideMenu();
  }
}

bool ComposerSuggestionSurface::menuOpen() const noexcept { return menu_ && menu_->isOpen(); }

void ComposerSuggestionSurface::showMenu() {
  // A hidden surface has no place to hang the menu on. query_ stays set, and showEvent() opens the
  // menu later.
  if (!isVisible()) return;
  if (!menu_) {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    menuContent_ = new QWidget;
    // No part of the menu takes the focus, so typing goes on in the field while the menu is open.
    menuContent_->setFocusPolicy(Qt::NoFocus);
    scroll_ = new QScrollArea(menuContent_);
    scroll_->setObjectName(QStringLiteral("agent-composer-suggestion-list"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A thin bar inside the rounded panel, clear of its corners.
    const QColor thumb = ui::toQColor(ui::alphaScaled(t.scheme.onSurface, 0.28));
    scroll_->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical{background:transparent;width:8px;margin:16px 2px 16px 0px}"
                       "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:24px}"
                       "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0px}"
                       "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent}")
            .arg(thumb.name(QColor::HexArgb)));
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    list_ = new SuggestionList(this);
    // The list's width follows the viewport, while placeMenu() fixes its height to the sum of the
    // rows.
    scroll_->setWidgetResizable(true);
    scroll_->setWidget(list_);
    list_->setAutoFillBackground(false);  // the panel's own surface shows through
    empty_ = new EmptySuggestions(menuContent_);
    ui::AnchoredMenu::Options options;
    options.width = config_.menuWidth;
    options.style = ui::AppMenuStyle::panel(t, 0);
    options.style.background = ui::AppTheme::popoverBackground(t);
    options.style.side = {t.scheme.outlineVariant, 0.5};
    options.style.radius = 20;
    options.style.padding = {};
    menu_ = new ui::AnchoredMenu(this, menuContent_, options, nullptr);
    menu_->setObjectName(QStringLiteral("agent-composer-suggestions"));
    menu_->setFocusPolicy(Qt::NoFocus);
    // alive is a copy of the shared pointer, because this can be called while the surface is being
    // destroyed. closingMenu_ tells a close by hideMenu() from one the user caused; the latter
    // suppresses the query.
    menu_->onClosed = [this, alive = alive_] {
      // The layer closed it for a press outside the field and the menu.
      if (*alive && !closingMenu_ && query_) dismiss(true);
    };
  }
  scroll_->setVisible(!options_.empty());
  empty_->setVisible(options_.empty());
  if (!menu_->isOpen()) menu_->open();
  placeMenu();
  // An animation still running would move the bar away from the top on its next frame, so it is
  // stopped before the reset.
  if (scrollTicker_ != 0) {
    ui::FrameClock::of(this).removeTicker(scrollTicker_);
    scrollTicker_ = 0;
  }
  scroll_->verticalScrollBar()->setValue(0);
  list_->update();
}

void ComposerSuggestionSurface::hideMenu() {
  if (!menuOpen()) return;
  // hideEvent() gets here with query_ still set. Without the flag onClosed would take this for a
  // dismissal, and the menu would not return on the next show.
  closingMenu_ = true;
  menu_->close();
  closingMenu_ = false;
}

void ComposerSuggestionSurface::placeMenu() {
  if (!menuOpen()) return;
  QWidget* window = this->window();
  const QPoint at = mapTo(window, QPoint(0, 0));
  const int windowHeight = window->height();
  // The room above the surface, less 16. A surface that has no height yet is treated as if it lay
  // in the middle of the window.
  const int top = isVisible() && height() > 0 ? at.y() - 16 : windowHeight / 2;
  below_ = top < 100;
  // In a window 800 high, a surface at y 60 gives top 44, so the menu goes below with 800 - 44 -
  // 120 = 636, cut to 320. At y 500 top is 484 and the menu goes above, again with 320 at most.
  const int maxHeight = std::clamp(below_ ? windowHeight - top - 120 : top, 72, 320);
  const int content = options_.empty() ? kEmptyHeight : rowsHeight(rows_) + 2 * kListInset;
  const int height = std::min(content, maxHeight);
  const int width = static_cast<int>(std::lround(config_.menuWidth));
  // Follows the surface's left edge but is pulled back to end within the window. In a window
  // narrower than the menu the inner max makes x 0 and keeps the bounds in order.
  const int x = std::clamp(at.x(), 0, std::max(0, window->width() - width));
  // Above the surface y depends on the menu's height, so its lower edge stays at the same gap
  // while the list grows or shrinks.
  const int y = below_ ? at.y() + this->height() + kMenuGap : at.y() - kMenuGap - height;
  menu_->setGeometry(x, y, width, height);
  menuContent_->setGeometry(0, 0, width, height);
  scroll_->setGeometry(0, 0, width, height);
  empty_->setGeometry(0, 0, width, height);
  // The list keeps the full height of its rows even when the menu is cut to maxHeight; the
  // difference is what can be scrolled.
  list_->setFixedHeight(rowsHeight(rows_) + 2 * kListInset);
}

void ComposerSuggestionSurface::select(const ComposerOption& option) {
  if (!query_) return;
  // Both are copied first: dismiss() resets query_, and inserting changes the document, whose
  // listener may replace options_, where option can live.
  const ComposerTriggerQuery query = *query_;
  const ComposerReference reference = option.reference;
  // Not suppressed, because the query is used up and the same text typed later should open the
  // menu again.
  dismiss(false);
  config_.controller->insertReference(query.start, query.end, reference);
  field_->setFocus(Qt::OtherFocusReason);
}

void ComposerSuggestionSurface::selectCurrent() {
  if (!query_ || options_.empty()) return;
  const int index = std::clamp(highlighted_, 0, static_cast<int>(options_.size()) - 1);
  select(options_[static_cast<std::size_t>(index)]);
}

void ComposerSuggestionSurface::move(int delta) {
  if (!query_ || options_.empty()) return;
  const int count = static_cast<int>(options_.size());
  // The remainder keeps the sign in C++, hence the added count: with 3 options, -1 from 0 gives
  // (-1 % 3 + 3) % 3 = 2, and +1 from 2 gives 0.
  highlighted_ = ((highlighted_ + delta) % count + count) % count;
  if (list_ != nullptr) list_->update();
  scrollHighlightIntoView();
}

void ComposerSuggestionSurface::dismiss(bool suppress) {
  // Taken before query_ is cleared; onDocumentChanged() compares with it. options_ and rows_ keep
  // their content here, so the selecting and moving methods test query_ first.
  if (suppress) dismissed_ = query_;
  query_.reset();
  hideMenu();
}

int ComposerSuggestionSurface::scrollTarget() const noexcept {
  if (scroll_ == nullptr) return 0;
  // During an animation the bar's value is still on its way, so the place where it will end is
  // reported.
  return scrollTicker_ != 0 ? scrollTo_ : scroll_->verticalScrollBar()->value();
}

void ComposerSuggestionSurface::scrollHighlightIntoView() {
  if (scroll_ == nullptr || !query_) return;
  // Adds up the rows before the highlighted one, headings included, to get its upper edge in the
  // list's coordinates.
  int top = kListInset;
  for (const SuggestionRow& row : rows_) {
    if (!row.header && row.optionIndex == highlighted_) break;
    top += row.height;
  }
  QScrollBar* bar = scroll_->verticalScrollBar();
  const int visible = scroll_->viewport()->height();
  int target = bar->value();
  // Scrolls just when the row sticks out, and leaves 4 pixels beyond it. With the row at 200, the
  // bar at 0 and 180 visible, 240 exceeds 180 and the target is 200 + 40 - 180 + 4 = 64.
  if (top < bar->value()) {
    target = top - 4;
  } else if (top + kOptionHeight > bar->value() + visible) {
    target = top + kOptionHeight - visible + 4;
  }
  // Near either end the extra 4 pixels could lead past the bar's range, and the test below would
  // then see a movement that cannot happen.
  target = std::clamp(target, bar->minimum(), bar->maximum());
  if (target == bar->value()) return;
  ui::FrameClock* clock = nullptr;
  try {
    clock = &ui::FrameClock::of(this);
  } catch (const std::logic_error&) {
    bar->setValue(target);  // no frames to animate on
    return;
  }
  // A new target replaces the unfinished animation and starts from where the bar is now, so the
  // list does not jump.
  if (scrollTicker_ != 0) clock->removeTicker(scrollTicker_);
  scrollFrom_ = bar->value();
  scrollTo_ = target;
  // The first tick sets the start time, so a late first frame does not swallow part of the
  // movement.
  scrollStart_.reset();
  scrollTicker_ = clock->addTicker([this, clock](std::chrono::steady_clock::time_point now) {
    if (!scrollStart_) scrollStart_ = now;
    const double t =
        std::min(1.0, std::chrono::duration<double, std::milli>(now - *scrollStart_).count() / kScrollMillis);
    scroll_->verticalScrollBar()->setValue(scrollFrom_ +
                                           static_cast<int>(std::lround((scrollTo_ - scrollFrom_) * easeOut(t))));
    if (t >= 1.0) {
      clock->removeTicker(scrollTicker_);
      // Zero stands for no animation, which scrollTarget(), showMenu() and the destructor test
      // for.
      scrollTicker_ = 0;
    }
  });
  clock->scheduleFrame();
}

// True means the key is used up and does not reach the field.
bool ComposerSuggestionSurface::handleKey(QKeyEvent* event) {
  const auto mods = event->modifiers() & ~Qt::KeypadModifier;
  const int key = event->key();
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && mods == Qt::NoModifier) {
    // Tested ahead of the two branches below, so an Enter that belongs to a composition neither
    // selects nor sends.
    if (field_->composing() || config_.controller->value().composingActive()) return true;  // the input method's
    // With a query that matches nothing selectCurrent() returns at once, and Enter is still used
    // up, so the message is not sent.
    if (query_) {
      selectCurrent();  // never sends while the menu is open
    } else if (config_.onSend) {
      config_.onSend();
    }
    return true;
  }
  if (query_ && mods == Qt::NoModifier) {
    if (key == Qt::Key_Down) return move(1), true;
    if (key == Qt::Key_Up) return move(-1), true;
    if (key == Qt::Key_Escape) return dismiss(true), true;
  }
  // Takes Z with Meta, and Shift for redo. With other modifiers it returns false, and the field
  // handles the key.
  if (key == Qt::Key_Z && (mods == Qt::MetaModifier || mods == (Qt::MetaModifier | Qt::ShiftModifier))) {
    if (mods & Qt::ShiftModifier) {
      config_.controller->redoDocument();
    } else {
      config_.controller->undoDocument();
    }
    return true;
  }
  return false;
}

bool ComposerSuggestionSurface::eventFilter(QObject* watched, QEvent* event) {
  if (watched != field_) return false;
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Accepting the override keeps an application shortcut from taking the key, which then arrives
    // as a KeyPress. Arrows and Escape are claimed just while a query is open, so they keep their
    // other uses the rest of the time.
    const bool ours =
        key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
        (query_ && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down || key->key() == Qt::Key_Escape));
    if (ours) event->accept();
    return false;
  }
  if (event->type() == QEvent::KeyPress) return handleKey(static_cast<QKeyEvent*>(event));
  return false;
}

void ComposerSuggestionSurface::resizeEvent(QResizeEvent*) {
  (frame_ != nullptr ? frame_ : static_cast<QWidget*>(field_))->setGeometry(rect());
  // The menu hangs on the surface's edge, so a field that grows by a line has to move it.
  placeMenu();
}

bool ComposerSuggestionSurface::event(QEvent* event) {
  // The frame's new size reaches whoever lays the surface out.
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::event(event);
}

void ComposerSuggestionSurface::showEvent(QShowEvent*) {
  if (query_) showMenu();
}

// query_ is left alone, so the menu comes back when the surface is shown again.
void ComposerSuggestionSurface::hideEvent(QHideEvent*) { hideMenu(); }

// The frame answers for the size when there is one, as it is the widget that resizeEvent()
// stretches over the surface.
QSize ComposerSuggestionSurface::sizeHint() const { return (frame_ != nullptr ? frame_ : field_)->sizeHint(); }
QSize ComposerSuggestionSurface::minimumSizeHint() const {
  return (frame_ != nullptr ? frame_ : field_)->minimumSizeHint();
}
bool ComposerSuggestionSurface::hasHeightForWidth() const {
  return (frame_ != nullptr ? frame_ : field_)->hasHeightForWidth();
}
int ComposerSuggestionSurface::heightForWidth(int width) const {
  return (frame_ != nullptr ? frame_ : field_)->heightForWidth(width);
}

// --- the list ------------------------------------------------------------------------------------

SuggestionList::SuggestionList(ComposerSuggestionSurface* surface, QWidget* parent)
    : QWidget(parent), surface_(surface) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QSize SuggestionList::sizeHint() const {
  return {static_cast<int>(surface_->config_.menuWidth),
          rowsHeight(surface_->rows_) + 2 * ComposerSuggestionSurface::kListInset};
}

int SuggestionList::rowAt(int y) const {
  int top = ComposerSuggestionSurface::kListInset;
  const auto& rows = surface_->rows_;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The range excludes its end, so a pixel on the border of two rows belongs to the lower one.
    // The insets above and below the rows give -1.
    if (y >= top && y < top + rows[i].height) return static_cast<int>(i);
    top += rows[i].height;
  }
  return -1;
}

// The keys come in the order of rows_, which lets rowRect() use one index for both.
std::vector<QString> SuggestionList::rowKeys() const {
  std::vector<QString> keys;
  for (const SuggestionRow& row : surface_->rows_) {
    if (row.header) {
      keys.push_back(QStringLiteral("agent-suggestion-group-") + composerOptionGroupName(row.group));
    } else {
      const ComposerReference& r = surface_->options_[static_cast<std::size_t>(row.optionIndex)].reference;
      keys.push_back(QStringLiteral("agent-suggestion-%1-%2").arg(composerReferenceKindName(r.kind), r.id));
    }
  }
  return keys;
}

// The rectangle is in the list's coordinates, without the scroll offset. An unknown key gives an
// empty one.
QRect SuggestionList::rowRect(const QString& key) const {
  const auto keys = rowKeys();
  int top = ComposerSuggestionSurface::kListInset;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int h = surface_->rows_[i].height;
    if (keys[i] == key)
      return {ComposerSuggestionSurface::kListInset, top, width() - 2 * ComposerSuggestionSurface::kListInset, h};
    top += h;
  }
  return {};
}

void SuggestionList::paintEvent(QPaintEvent* event) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFont header = ui::fontOf(t.textTheme.bodySmall);
  const QFont title = ui::fontOf(t.textTheme.bodyMedium);
  const QFont icon = ui::iconFont(ui::IconFace::regular, 15);
  const ComposerOptionTexts texts = optionTexts(this);
  const int inset = ComposerSuggestionSurface::kListInset;
  const int width = this->width() - 2 * inset;
  int top = inset;
  for (std::size_t i = 0; i < surface_->rows_.size(); ++i) {
    const SuggestionRow& row = surface_->rows_[i];
    const QRect r(inset, top, width, row.height);
    // Advanced before the tests below, so a row that is skipped still moves the next one down.
    top += row.height;
    if (r.bottom() < event->rect().top()) continue;
    if (r.top() > event->rect().bottom()) break;
    if (row.header) {
      // The first heading is lower than the others, and the smaller space above leaves both the
      // same room for text: 28 - 4 - 5 and 36 - 12 - 5 are both 19.
      const int above = i == 0 ? 4 : 12;
      p.setFont(header);
      p.setPen(ui::toQColor(t.scheme.onSurfaceVariantOr()));
      p.drawText(r.adjusted(10, above, -10, -5), Qt::AlignLeft | Qt::AlignVCenter,
                 row.group == ComposerOptionGroup::media ? texts.materials : texts.timelines);
      continue;
    }
    const ComposerOption& option = surface_->options_[static_cast<std::size_t>(row.optionIndex)];
    if (row.optionIndex == surface_->highlighted_) {
      QPainterPath path;
      path.addRoundedRect(QRectF(r), 12, 12);
      p.fillPath(path, ui::toQColor(ui::alphaScaled(t.scheme.onSurface, 0.10)));
    }
    p.setFont(icon);
    p.setPen(ui::toQColor(t.scheme.onSurfaceVariantOr()));
    p.drawText(QRect(r.left() + 10, r.top(), 16, r.height()), Qt::AlignCenter, ui::glyphText(option.icon));
    p.setFont(title);
    p.setPen(ui::toQColor(t.scheme.onSurface));
    // The title starts after 10 of margin, 16 of icon and 10 of gap, and is cut with an ellipsis
    // 10 before the right edge.
    const QRect text = r.adjusted(36, 0, -10, 0);
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
               p.fontMetrics().elidedText(option.title, Qt::ElideRight, text.width()));
  }
}

void SuggestionList::mousePressEvent(QMouseEvent* event) {
  pressed_ = rowAt(event->position().toPoint().y());
  event->accept();
}

void SuggestionList::mouseReleaseEvent(QMouseEvent* event) {
  const int row = rowAt(event->position().toPoint().y());
  // Clears the press as it reads it, so a later release cannot be paired with an old press.
  const int pressed = std::exchange(pressed_, -1);
  // A click counts when press and release hit the same option. Headings, the insets and a release
  // on another row do nothing.
  if (row < 0 || row != pressed || surface_->rows_[static_cast<std::size_t>(row)].header) return;
  const int index = surface_->rows_[static_cast<std::size_t>(row)].optionIndex;
  surface_->select(surface_->options_[static_cast<std::size_t>(index)]);
}

}  // namespace velmor::features::assistant
