/*
 * Shows menus as child widgets of a layer that covers the window, rather than as separate windows.
 * A trigger widget builds an anchored panel around its entries, sets the callbacks and opens it;
 * the panel measures its content, places itself against the anchor and reports opening and
 * closing. The layer closes panels on outside presses, and a separate helper decides whether the
 * trigger keeps focus after closing, based on whether keys or the pointer were used last. Panels
 * belong to the layer, not to their trigger, so the trigger widgets delete them themselves. The
 * popover size helpers at the end are plain arithmetic.
 */
#include <velmor_ui/menu.hpp>

#include <algorithm>
#include <set>

#include <QtCore/QMetaObject>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QStyleHints>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "widgets/qt_color.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui {
namespace {

constexpr const char* kLayerProperty = "velmorOverlayLayer";

using detail::qc;

// Runs after the current frame when the widget's window has a clock, else after the current event.
void afterFrame(QWidget* widget, std::function<void()> job) {
  // The job may run long after this call, so it is dropped without notice if the widget has been
  // destroyed by then.
  QPointer<QWidget> guard(widget);
  auto run = [guard, job = std::move(job)] {
    if (guard) job();
  };
  // FrameClock::of reports a missing clock by throwing, which here only selects the queued call
  // instead.
  try {
    FrameClock::of(widget).addPostFrameCallback(run);
  } catch (const std::logic_error&) {
    QMetaObject::invokeMethod(qApp, run, Qt::QueuedConnection);
  }
}

// Queued on the application object, so the job runs once control is back in the event loop, not
// inside the caller.
void microtask(std::function<void()> job) { QMetaObject::invokeMethod(qApp, std::move(job), Qt::QueuedConnection); }

// Held keys, as Qt reports only modifiers.
class KeyTracker final : public QObject {
 public:
  // A set, because one press can pass the application filter several times as it travels up the
  // parents, and auto-repeat sends more; each key still counts once.
  std::set<int> held;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (event->type() == QEvent::KeyPress) held.insert(key->key());
      // Auto-repeat can send release and press pairs while the key is still down, so only a real
      // release removes it.
      if (event->type() == QEvent::KeyRelease && !key->isAutoRepeat()) held.erase(key->key());
    }
    return false;
  }
};

KeyTracker*& tracker() {
  static KeyTracker* t = nullptr;
  return t;
}

bool isModifier(int key) {
  return key == Qt::Key_Alt || key == Qt::Key_Control || key == Qt::Key_Meta || key == Qt::Key_Shift ||
         key == Qt::Key_AltGr;
}

QWidget* firstFocusable(QWidget* root) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // isVisibleTo asks whether the widget would show if root did, so this also works before root
    // is on screen. Widgets that take focus by click only are passed over.
    if (w->isEnabled() && w->isVisibleTo(root) && (w->focusPolicy() & Qt::TabFocus)) return w;
  }
  return nullptr;
}

QWidget* buildColumn(const std::vector<QWidget*>& entries) {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The layout makes each entry a child of the column, which then owns it. Focus movement walks
  // children in this same order, so it matches the order on screen.
  for (QWidget* e : entries) layout->addWidget(e);
  return column;
}

// A menu's entries in a panel of limited height: they scroll, and as tall as they are otherwise.
class ScrollingColumn final : public QScrollArea {
 public:
  explicit ScrollingColumn(QWidget* column) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    column->setAutoFillBackground(false);
    setWidget(column);
  }
  // QScrollArea limits its own hint, so the column's full hint is returned instead. place() then
  // makes the panel as tall as the entries until the maximum height cuts in, and only then is
  // there something to scroll.
  [[nodiscard]] QSize sizeHint() const override { return widget()->sizeHint(); }
};

// Scrolls a menu's entry into view when it takes the focus.
void revealFocused(QWidget* entry) {
  // Walks up to the nearest scrolling column; in a menu that does not scroll the loop ends without
  // doing anything.
  for (QWidget* w = entry != nullptr ? entry->parentWidget() : nullptr; w != nullptr; w = w->parentWidget()) {
    if (auto* area = dynamic_cast<ScrollingColumn*>(w)) {
      area->ensureWidgetVisible(entry, 0, 0);
      return;
    }
  }
}

// Moves focus to the next or previous focusable entry of the menu.
void moveFocus(AnchoredMenu* menu, bool forward) {
  std::vector<QWidget*> entries;
  for (QWidget* w : menu->content()->findChildren<QWidget*>()) {
    if (w->isEnabled() && w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) entries.push_back(w);
  }
  if (entries.empty()) return;
  auto it = std::find(entries.begin(), entries.end(), QApplication::focusWidget());
  // When focus is on none of the entries, either direction starts at the first one.
  if (it == entries.end()) {
    entries.front()->setFocus(Qt::OtherFocusReason);
    revealFocused(entries.front());
    return;
  }
  const auto index = static_cast<std::size_t>(it - entries.begin());
  // Movement stops at the ends and does not wrap. With 3 entries, going forward from index 2 gives
  // min(3, 2) = 2, and going back from 0 stays at 0. The empty list was ruled out above, so size()
  // - 1 cannot underflow.
  const std::size_t next = forward ? std::min(index + 1, entries.size() - 1) : (index == 0 ? 0 : index - 1);
  entries[next]->setFocus(Qt::OtherFocusReason);
  revealFocused(entries[next]);
}

}  // namespace

// Keeps one tracker for the whole application, and later calls return at once. OverlayLayer::of
// calls this when it first creates a layer, so presses made before then are not recorded.
void installKeyTracker() {
  if (tracker() != nullptr) return;
  tracker() = new KeyTracker;
  tracker()->setParent(qApp);
  qApp->installEventFilter(tracker());
}

// Tells whether a key that could have triggered something is down: Shift alone gives false, Shift
// with Down gives true. Without a tracker the answer is false.
bool anyNonModifierKeyHeld() noexcept {
  if (tracker() == nullptr) return false;
  return std::any_of(tracker()->held.begin(), tracker()->held.end(), [](int k) { return !isModifier(k); });
}

// --- overlay layer -------------------------------------------------------------------------------

OverlayLayer::OverlayLayer(QWidget* window) : QWidget(window) {
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
  // The layer spans the whole window, so it must not paint a background of its own over the
  // content below.
  setAttribute(Qt::WA_NoSystemBackground);
  setGeometry(window->rect());
  window->installEventFilter(this);
  // The window filter follows resizes, while the application filter sees presses aimed at other
  // widgets. A resize may arrive through both, which only sets the same geometry again.
  qApp->installEventFilter(this);
  hide();
}

// Returns the one layer of the widget's top-level window, creating it on first use. The window
// owns the layer as its child and keeps a pointer to it in a dynamic property.
OverlayLayer& OverlayLayer::of(QWidget* widget) {
  QWidget* window = widget->window();
  const QVariant v = window->property(kLayerProperty);
  // The pointer was stored as void* made from an OverlayLayer*, so it must be cast back to exactly
  // that type.
  if (v.isValid()) return *static_cast<OverlayLayer*>(v.value<void*>());
  auto* layer = new OverlayLayer(window);
  window->setProperty(kLayerProperty, QVariant::fromValue(static_cast<void*>(layer)));
  installKeyTracker();
  return *layer;
}

std::vector<AnchoredMenu*> OverlayLayer::openMenus() const {
  std::vector<AnchoredMenu*> menus;
  // Submenus are found here too: a submenu's widget parent is the layer, not the menu that opened
  // it.
  for (QObject* child : children()) {
    auto* menu = dynamic_cast<AnchoredMenu*>(child);
    if (menu != nullptr && menu->isOpen()) menus.push_back(menu);
  }
  return menus;
}

// The rectangles are in layer coordinates, which equal window coordinates because the layer fills
// the window from its origin.
std::vector<QRect> OverlayLayer::coveredRects() const {
  std::vector<QRect> rects;
  for (AnchoredMenu* m : openMenus()) rects.push_back(m->geometry());
  return rects;
}

bool OverlayLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  if (event->type() == QEvent::MouseButtonPress) {
    // A press outside every open panel (and outside their anchors) closes the panels, newest first.
    auto* target = qobject_cast<QWidget*>(watched);
    // The application filter sees events of every window and of objects that are not widgets; only
    // presses within this layer's window matter here.
    if (target == nullptr || target->window() != window()) return false;
    const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
    for (AnchoredMenu* m : openMenus()) {
      // A press inside any open panel closes none of them. Panels are siblings, so without this a
      // press in a submenu would count as outside its parent menu and close it.
      if (QRect(m->mapToGlobal(QPoint(0, 0)), m->size()).contains(at)) return false;
    }
    for (AnchoredMenu* m : openMenus()) {
      QWidget* anchor = m->property("velmorAnchor").value<QWidget*>();
      // A press on a menu's own anchor spares that menu only; other open menus are still closed.
      if (anchor != nullptr && QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size()).contains(at)) continue;
      m->close();
    }
  }
  return false;
}

// --- anchored menu -------------------------------------------------------------------------------

AnchoredMenu::AnchoredMenu(QWidget* anchor, QWidget* content, Options options, AnchoredMenu* parentMenu)
    : QWidget(&OverlayLayer::of(anchor)),
      anchor_(anchor),
      content_(content),
      options_(std::move(options)),
      parentMenu_(parentMenu) {
  // Lets the layer's event filter find the anchor from the menu.
  setProperty("velmorAnchor", QVariant::fromValue(anchor));
  content_->setParent(this);
  hide();
}

AnchoredMenu::~AnchoredMenu() = default;

// Starts with the widget itself and climbs the parents, so a menu passed in is its own answer.
// Callers use it to find the menu an entry or nested trigger sits in; null means none.
AnchoredMenu* AnchoredMenu::containing(const QWidget* widget) noexcept {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* m = dynamic_cast<const AnchoredMenu*>(w)) return const_cast<AnchoredMenu*>(m);
  }
  return nullptr;
}

// Computes size first, then position, because the position depends on the final width and height.
// Sizes are capped at the layer, so the panel cannot grow larger than the window.
void AnchoredMenu::place() {
  auto* layer = parentWidget();
  // With drawPanel off the content draws its own card, so the style's padding is not added a
  // second time.
  const Insets pad = options_.drawPanel ? options_.style.padding : Insets{};
  const QSize hint = content_->sizeHint();
  // An explicit width wins. Otherwise the content decides, down to the style's minimum: a hint of
  // 150 with 4 of padding on each side gives 158, which a minimum of 200 raises to 200.
  double width =
      options_.width.value_or(std::max<double>(hint.width() + pad.left + pad.right, options_.style.minimumSize.width));
  width = std::min<double>(width, layer->width());
  double height = hint.height() + pad.top + pad.bottom;
  if (options_.maxHeight) height = std::min(height, *options_.maxHeight);
  height = std::min<double>(height, layer->height());
  const QPoint bottomStart = anchor_->mapTo(layer->window(), QPoint(0, anchor_->height()));
  const bool rtl = anchor_->layoutDirection() == Qt::RightToLeft;
  int x = bottomStart.x() + options_.offset.x();
  // For end alignment in a left-to-right layout, x starts at the anchor's right edge and the
  // caller's offset is expected to pull it back. Anchor left 400, anchor width 80 and offset -300
  // give 180, so a panel 300 wide ends at 480 like the anchor.
  if (options_.alignEnd != rtl) x = bottomStart.x() + anchor_->width() + options_.offset.x();
  if (rtl && !options_.alignEnd) x = bottomStart.x() + anchor_->width() - static_cast<int>(width);
  int y = bottomStart.y() + options_.offset.y();
  // Keep the panel inside the window: shift it left, and open above when below does not fit.
  x = std::clamp(x, 0, std::max(0, layer->width() - static_cast<int>(width)));
  // Example with a layer 600 high, an anchor from 500 to 530, offset 4 and a panel 200 high: y =
  // 534 would end at 734, so the panel moves to 500 - 4 - 200 = 296. If there is no room above
  // either, it starts at 0.
  if (y + height > layer->height()) {
    const int above =
        anchor_->mapTo(layer->window(), QPoint(0, 0)).y() - options_.offset.y() - static_cast<int>(height);
    y = std::max(0, above);
  }
  setGeometry(x, y, static_cast<int>(width), static_cast<int>(height));
  content_->setGeometry(static_cast<int>(pad.left), static_cast<int>(pad.top),
                        static_cast<int>(width - pad.left - pad.right),
                        static_cast<int>(height - pad.top - pad.bottom));
}

// The layer is shown first because a child cannot be visible in a hidden parent. onOpened runs
// last, with the panel on screen, so it must be set before this call.
void AnchoredMenu::open() {
  if (open_) return;
  open_ = true;
  auto* layer = parentWidget();
  layer->show();
  layer->raise();
  place();
  show();
  raise();
  if (onOpened) onOpened();
}

void AnchoredMenu::close() {
  if (!open_) return;
  // Cleared before anything else, so a close() called from within one of the steps below returns
  // at once and onClosed runs once per opening.
  open_ = false;
  // Read before hide(), since hiding a widget takes the focus away from what is inside it.
  const bool hadFocus = isAncestorOf(QApplication::focusWidget());
  hide();
  if (hadFocus && anchor_) anchor_->setFocus(Qt::PopupFocusReason);
  // The layer stays while anything else in it is shown (a dialog, another panel).
  auto* layer = parentWidget();
  const auto children = layer->children();
  if (std::none_of(children.begin(), children.end(), [](QObject* c) {
        auto* w = qobject_cast<QWidget*>(c);
        return w != nullptr && !w->isHidden();
      })) {
    layer->hide();
  }
  // Last, after focus and layer are settled, because the callback may run arbitrary code of the
  // owner.
  if (onClosed) onClosed();
}

void AnchoredMenu::closeChain() {
  // The parent is copied to a guarded local first: close() runs callbacks, and nothing of this
  // object is read after it. Menus close from the innermost outwards.
  QPointer<AnchoredMenu> parent = parentMenu_;
  close();
  if (parent) parent->closeChain();
}

void AnchoredMenu::paintEvent(QPaintEvent*) {
  if (!options_.drawPanel) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const MenuPanelStyle& s = options_.style;
  // The half-pixel inset puts a one-pixel border on pixel centres, so it is drawn sharp and stays
  // inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, s.radius, s.radius);
  p.fillPath(path, qc(s.background));
  p.setPen(QPen(qc(s.side.color), std::max(1.0, s.side.width)));
  p.drawPath(path);
}

// Receives keys that the focused entry ignored and that travelled up the parents, as AppMenuItem
// lets happen for keys other than Enter and Space.
void AnchoredMenu::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      close();
      return;
    case Qt::Key_Down:
      moveFocus(this, true);
      return;
    case Qt::Key_Up:
      moveFocus(this, false);
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void focusMenu(AnchoredMenu* menu) {
  QPointer<AnchoredMenu> guard(menu);
  afterFrame(menu, [guard] {
    // The menu may have been closed or deleted between the request and the end of the frame.
    if (!guard || !guard->isOpen()) return;
    if (QWidget* first = firstFocusable(guard->content())) {
      first->setFocus(Qt::OtherFocusReason);
    } else {
      // With no focusable entry the menu itself takes the focus, so that Escape still reaches
      // keyPressEvent.
      guard->setFocus(Qt::OtherFocusReason);
    }
  });
}

// --- trigger focus -------------------------------------------------------------------------------

MenuTriggerFocus::MenuTriggerFocus(QWidget* node, std::function<bool()> isOpen)
    : node_(node), isOpen_(std::move(isOpen)) {}

MenuTriggerFocus::~MenuTriggerFocus() { dispose(); }

void MenuTriggerFocus::onOpen() {
  // A menu opened by key is opened while that key is still down, so a held key marks keyboard use.
  // From here on the event filter keeps the mode up to date.
  keyboardMode_ = anyNonModifierKeyHeld();
  if (!listening_) {
    listening_ = true;
    qApp->installEventFilter(this);
  }
}

// Defers the decision until after the frame and one more trip through the event loop, when focus
// changes caused by closing have happened. The filter keeps listening until then, so a key or
// press in between still counts.
void MenuTriggerFocus::onClose() {
  std::weak_ptr<bool> disposed = disposed_;
  QPointer<MenuTriggerFocus> self(this);
  auto decide = [self, disposed] {
    auto d = disposed.lock();
    if (!self || !d || *d) return;
    // The menu was opened again in the meantime, so focus and listening stay as they are.
    if (self->isOpen_ && self->isOpen_()) return;
    self->stopListening();
    // close() hands focus back to the trigger. After pointer use it is dropped again, while a
    // keyboard user keeps their place.
    if (!self->keyboardMode_ && self->node_ && self->node_->hasFocus()) self->node_->clearFocus();
  };
  if (node_) {
    afterFrame(node_, [decide] { microtask(decide); });
  } else {
    microtask(decide);
  }
}

bool MenuTriggerFocus::eventFilter(QObject*, QEvent* event) {
  if (event->type() == QEvent::KeyPress) keyboardMode_ = true;
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::TouchBegin) keyboardMode_ = false;
  return false;
}

void MenuTriggerFocus::stopListening() {
  if (!listening_) return;
  listening_ = false;
  qApp->removeEventFilter(this);
}

// May be called more than once. Setting the shared flag also cancels a decision still pending from
// onClose().
void MenuTriggerFocus::dispose() {
  if (*disposed_) return;
  *disposed_ = true;
  stopListening();
}

// --- entries -------------------------------------------------------------------------------------

AppMenuItem::AppMenuItem(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  // An entry without an action is a disabled one: it takes no focus, and keyboard movement skips
  // it.
  const bool enabled = static_cast<bool>(config_.onPressed);
  setEnabled(enabled);
  setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
  setAccessibleName(QString::fromStdString(config_.label));
}

States AppMenuItem::states() const {
  States s;
  if (!isEnabled()) s = s | State::disabled;
  if (pointerInside_) s = s | State::hovered;
  if (hasFocus()) s = s | State::focused;
  if (pressed_) s = s | State::pressed;
  if (config_.selected.value_or(false)) s = s | State::selected;
  return s;
}

namespace {
ButtonStyle entryStyle(const ThemeData& t, const AppMenuItem::Config& c) {
  // A description takes precedence over a trailing check. With a trailing check and no
  // description, the destructive flag has no effect.
  if (c.description) return AppMenuStyle::descriptionItem(t, c.destructive);
  if (c.trailingCheck) return AppMenuStyle::item(t, false);
  return AppMenuStyle::item(t, c.destructive);
}
}  // namespace

QSize AppMenuItem::sizeHint() const {
  const ThemeData& t = AppTheme::of(this);
  const ButtonStyle s = entryStyle(t, config_);
  const QFontMetrics fm(fontOf(*s.textStyle->resolve({})));
  int text = fm.horizontalAdvance(QString::fromStdString(config_.label));
  if (config_.description) {
    const QFontMetrics small(fontOf(t.textTheme.bodySmall.withSize(12, 16.0 / 12)));
    text = std::max(text, small.horizontalAdvance(QString::fromStdString(*config_.description)));
  }
  int w = text + static_cast<int>(s.padding->left * 2);
  if (config_.icon) w += 14 + 8;
  // Tests whether selected has a value, not whether it is true, so a checkable entry keeps its
  // width when toggled. A label 100 wide, padding 8, an icon and a check give 100 + 16 + 22 + 24 =
  // 162.
  if (config_.selected || config_.trailingCheck) w += 16 + 8;
  return {w, static_cast<int>(s.minimumSize->height)};
}

// Leaves the text area between the icon and check columns. At width 200 with padding 8, an icon
// and a plain check, both sides take 8 + 22 = 30 and the label gets 140.
QRect AppMenuItem::labelRect() const {
  const ButtonStyle s = entryStyle(AppTheme::of(this), config_);
  int left = static_cast<int>(s.padding->left);
  if (config_.icon) left += 14 + 8;
  int right = static_cast<int>(s.padding->right);
  if (config_.trailingCheck)
    right += 16 + 8;
  else if (config_.selected)
    right += 14 + 8;
  return QRect(left, 0, width() - left - right, height());
}

void AppMenuItem::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  const ButtonStyle s = entryStyle(t, config_);
  const States st = states();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), s.shape->radius, s.shape->radius);
  p.fillPath(path, qc(*s.background->resolve(st)));
  const Argb fg = *s.foreground->resolve(st);
  p.setPen(qc(fg));
  const QRect label = labelRect();
  if (config_.description) {
    const QFont titleFont = fontOf(*s.textStyle->resolve(st));
    TextStyle d = t.textTheme.bodySmall.withSize(12, 16.0 / 12);
    const QFont descFont = fontOf(d);
    // The title sits at the bottom of the upper half and the description at the top of the lower
    // half, so the two lines meet in the middle at any height.
    const int half = height() / 2;
    p.setFont(titleFont);
    p.drawText(
        QRect(label.left(), 0, label.width(), half), Qt::AlignLeft | Qt::AlignBottom,
        QFontMetrics(titleFont).elidedText(QString::fromStdString(config_.label), Qt::ElideRight, label.width()));
    p.setFont(descFont);
    p.drawText(
        QRect(label.left(), half, label.width(), half), Qt::AlignLeft | Qt::AlignTop,
        QFontMetrics(descFont).elidedText(QString::fromStdString(*config_.description), Qt::ElideRight, label.width()));
  } else {
    const QFont font = fontOf(*s.textStyle->resolve(st));
    p.setFont(font);
    p.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(font).elidedText(QString::fromStdString(config_.label), Qt::ElideRight, label.width()));
  }
  if (config_.selected.value_or(false)) {
    QFont icons(QStringLiteral("PhosphorRegular"));
    icons.setPixelSize(config_.trailingCheck ? 16 : 14);
    p.setFont(icons);
    const int box = config_.trailingCheck ? 16 : 14;
    // The box ends where the right padding begins: width 200, padding 8 and box 14 put it from 178
    // to 192.
    p.drawText(QRect(width() - static_cast<int>(s.padding->right) - box, (height() - box) / 2, box, box),
               Qt::AlignCenter, QString::fromUcs4(&AppMenuStyle::kCheckGlyph, 1));
  }
}

void AppMenuItem::enterEvent(QEnterEvent* event) {
  pointerInside_ = true;
  if (config_.requestFocusOnHover && isEnabled()) setFocus(Qt::MouseFocusReason);
  // pointerInside_ drives painting, while hovered_ remembers that no key has been used here since
  // the pointer came in.
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void AppMenuItem::leaveEvent(QEvent* event) {
  pointerInside_ = false;
  // Focus is dropped only if hovered_ still holds. A key pressed on this entry clears it, so a
  // pointer drifting away does not take focus from a keyboard user.
  if (hovered_ && hasFocus()) clearFocus();
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void AppMenuItem::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_ = true;
    update();
  }
}

void AppMenuItem::mouseReleaseEvent(QMouseEvent* event) {
  const bool was = pressed_;
  pressed_ = false;
  update();
  // Releasing outside the entry cancels the click. Releasing another button while the left one is
  // down cancels it too, because pressed_ is already cleared.
  if (was && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) activate();
}

void AppMenuItem::keyPressEvent(QKeyEvent* event) {
  hovered_ = false;
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    activate();
    return;
  }
  event->ignore();
}

void AppMenuItem::activate() {
  if (!config_.onPressed) return;
  // The action is copied because closing runs callbacks that may destroy this entry; nothing of it
  // is touched afterwards. Closing comes first, so focus returned to the anchor does not override
  // focus the action sets.
  auto action = config_.onPressed;
  if (AnchoredMenu* menu = AnchoredMenu::containing(this)) {
    // This entry's own menu closes in both cases; the flag decides whether its parent menus close
    // as well.
    if (config_.closeOnActivate) {
      menu->closeChain();
    } else {
      menu->close();
    }
  }
  action();
}

AppMenuLabel::AppMenuLabel(std::string label, QWidget* parent) : QWidget(parent), label_(std::move(label)) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize AppMenuLabel::sizeHint() const {
  const QFontMetrics fm(fontOf(AppTheme::of(this).textTheme.labelMedium));
  // The extra 12 and 8 match the margins of 6 and 4 per side that paintEvent() leaves around the
  // text.
  return {fm.horizontalAdvance(QString::fromStdString(label_)) + 12, fm.height() + 8};
}

void AppMenuLabel::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  QPainter p(this);
  p.setFont(fontOf(t.textTheme.labelMedium));
  p.setPen(qc(t.scheme.onSurfaceVariantOr()));
  p.drawText(rect().adjusted(6, 4, -6, -4), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(label_));
}

AppMenuSeparator::AppMenuSeparator(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AppMenuSeparator::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  QPainter p(this);
  p.fillRect(QRect(8, 4, width() - 16, 1), qc(t.divider ? t.divider->color : t.dividerColor));
}

// --- drop-down menu ------------------------------------------------------------------------------

AppDropdownMenu::AppDropdownMenu(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  std::function<void()> toggleAction;
  // When disabled, the builder gets an empty function, so it can tell that the trigger has no
  // action.
  if (config_.enabled) toggleAction = [this] { toggle(); };
  trigger_ = config_.builder(this, toggleAction);
  trigger_->installEventFilter(this);
  triggerFocus_ = std::make_unique<MenuTriggerFocus>(trigger_, [this] { return isOpen(); });
}

AppDropdownMenu::~AppDropdownMenu() {
  triggerFocus_->dispose();
  // The menu lives in the window's layer and would outlive this widget, with callbacks that still
  // point to it, so it is deleted here. Deleting null does nothing.
  delete menu_.data();
}

QSize AppDropdownMenu::sizeHint() const { return trigger_->sizeHint(); }

void AppDropdownMenu::resizeEvent(QResizeEvent*) { trigger_->setGeometry(rect()); }

bool AppDropdownMenu::eventFilter(QObject* watched, QEvent* event) {
  if (watched == trigger_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down) {
    if (config_.enabled) toggle();
    // Down on the trigger is consumed even when the menu is disabled.
    return true;
  }
  return false;
}

void AppDropdownMenu::toggle() {
  if (!config_.enabled) return;
  if (isOpen()) {
    menu_->close();
    return;
  }
  // A closed menu is kept until the next opening and replaced here. items() is called each time,
  // so the entries reflect the state at that moment.
  delete menu_.data();
  const ThemeData& t = AppTheme::of(this);
  AnchoredMenu::Options options;
  options.style = config_.style.value_or(AppMenuStyle::panel(t, config_.minWidth));
  if (config_.maxHeight) options.maxHeight = config_.maxHeight;
  options.offset = QPoint(0, 4);
  AnchoredMenu* parentMenu = AnchoredMenu::containing(this);
  QWidget* column = buildColumn(config_.items());
  // Taller than its panel may be, the column scrolls inside it.
  QWidget* content = config_.maxHeight ? new ScrollingColumn(column) : column;
  menu_ = new AnchoredMenu(trigger_, content, options, parentMenu);
  QPointer<AnchoredMenu> menu = menu_;
  menu_->onOpened = [this, menu] {
    // Held keys are read before focus moves into the menu.
    triggerFocus_->onOpen();
    focusMenu(menu);
  };
  menu_->onClosed = [this] { triggerFocus_->onClose(); };
  menu_->open();
}

// --- context menu --------------------------------------------------------------------------------

bool showNativeContextMenu(const std::vector<QWidget*>&, QPoint) { return false; }

AppContextMenu::AppContextMenu(Entries menuBuilder, QWidget* child, QWidget* parent)
    : QWidget(parent), menuBuilder_(std::move(menuBuilder)), child_(child), anchor_(new QWidget(this)) {
  child_->setParent(this);
  anchor_->setAttribute(Qt::WA_TransparentForMouseEvents);
  anchor_->setGeometry(0, 0, 1, 1);
  setFocusPolicy(Qt::ClickFocus);
}

AppContextMenu::~AppContextMenu() {
  if (longPress_ != 0) {
    // Cancels a long press still waiting to fire.
    if (auto* e = ThemeScope::executorOf(this)) e->cancelTimer(longPress_);
  }
  delete menu_.data();
}

void AppContextMenu::resizeEvent(QResizeEvent*) { child_->setGeometry(rect()); }

bool AppContextMenu::event(QEvent* event) {
  if (event->type() == QEvent::ContextMenu) {
    auto* e = static_cast<QContextMenuEvent*>(event);
    if (e->reason() == QContextMenuEvent::Keyboard) openAt(QPoint(0, 0), true);
    return true;  // the mouse path opens on release
  }
  return QWidget::event(event);
}

// Builds a new menu at the given point and opens it after the frame. The entries from the builder
// belong to this method until the column, or the deletion on the native path, takes them.
void AppContextMenu::openAt(QPoint position, bool keyboard) {
  if (opening_) return;
  opening_ = true;
  // Clears the flag on every way out, including the early return. The flag stops a nested call,
  // for instance one made from within the builder.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{opening_};
  setFocus(Qt::OtherFocusReason);
  std::vector<QWidget*> entries = menuBuilder_();
  if (showNativeContextMenu(entries, mapToGlobal(position))) {
    qDeleteAll(entries);
    return;
  }
  if (isOpen()) menu_->close();
  delete menu_.data();
  openedByKeyboard_ = keyboard;
  // place() hangs the panel below the anchor, so its height of 1 and the offset of -1 cancel out:
  // a press at y = 100 opens at 100 + 1 - 1 = 100.
  anchor_->move(position);
  AnchoredMenu::Options options;
  options.style = AppMenuStyle::panel(AppTheme::of(this));
  options.offset = QPoint(0, 0);
  // The anchor is 1 by 1; the menu hangs from its top-left, not below it.
  options.offset = QPoint(0, -1);
  menu_ = new AnchoredMenu(anchor_, buildColumn(entries), options, AnchoredMenu::containing(this));
  QPointer<AnchoredMenu> menu = menu_;
  menu_->onOpened = [this, menu] {
    // Opened by pointer, the menu leaves the focus on this widget, whose keyPressEvent() can move
    // it in later.
    if (openedByKeyboard_) focusMenu(menu);
  };
  QPointer<AppContextMenu> self(this);
  afterFrame(this, [self, menu] {
    if (self && menu) menu->open();
  });
  FrameClock* clock = nullptr;
  try {
    clock = &FrameClock::of(this);
  } catch (const std::logic_error&) {}
  // Requests a frame, so the opening queued above does not depend on something else causing one.
  if (clock != nullptr) clock->scheduleFrame();
}

void AppContextMenu::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Menu || (event->key() == Qt::Key_F10 && (event->modifiers() & Qt::ShiftModifier))) {
    openAt(QPoint(0, 0), true);
    return;
  }
  // The first Down after opening by pointer switches to keyboard use and moves focus into the
  // menu.
  if (event->key() == Qt::Key_Down && isOpen() && !openedByKeyboard_) {
    openedByKeyboard_ = true;
    focusMenu(menu_);
    return;
  }
  event->ignore();
}

void AppContextMenu::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  auto* executor = ThemeScope::executorOf(this);
  if (executor == nullptr) return;
  const QPoint at = event->position().toPoint();
  QPointer<AppContextMenu> self(this);
  const auto hold = std::chrono::milliseconds(QGuiApplication::styleHints()->mousePressAndHoldInterval());
  // The position is copied, as the event is gone when the timer fires. The callback resets the id
  // to 0, which means no timer is pending, so the later release cancels nothing.
  longPress_ = executor->scheduleAfter(hold, [self, at] {
    if (!self) return;
    self->longPress_ = 0;
    self->openAt(at, false);
  });
}

void AppContextMenu::mouseReleaseEvent(QMouseEvent* event) {
  if (longPress_ != 0) {
    if (auto* e = ThemeScope::executorOf(this)) e->cancelTimer(longPress_);
    longPress_ = 0;
  }
  if (event->button() == Qt::RightButton) openAt(event->position().toPoint(), false);
}

// --- popover geometry ----------------------------------------------------------------------------

double popoverPanelWidth(double width, double windowWidth) noexcept {
  // Leaves 32 of the window free in total: a width of 400 in a window of 360 becomes 328. Windows
  // narrower than 32 give 0, not a negative width.
  return std::min(width, std::max(windowWidth - 32, 0.0));
}

double popoverContentMaxHeight(double maxHeight, double windowHeight) noexcept {
  // A maximum of 500 in a window 500 high becomes 404; a window 80 high gives 0.
  return std::max(std::min(maxHeight, windowHeight - 96), 0.0);
}

double popoverEndOffset(double panelWidth, Qt::LayoutDirection direction) noexcept {
  // For a panel 300 wide this is -300 left to right and 300 right to left.
  return direction == Qt::RightToLeft ? panelWidth : -panelWidth;
}

}  // namespace velmor::ui
