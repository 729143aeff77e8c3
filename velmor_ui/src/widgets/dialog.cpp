/*
 * Builds modal dialogs from a route, which covers an overlay layer, and a frame, which the route
 * centres, sizes and shades. The frame measures its parts for a width, and both its height and its
 * layout come from that measurement, so a shortage of height falls on the scrolling content. A
 * dialog ends through dismiss, reached from the barrier, Escape or the close button, and then
 * finish, which gives the focus back and frees the route. Option rows and a floating frame sized
 * around its child complete the set.
 */
#include <velmor_ui/dialog.hpp>

#include <algorithm>

#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>

#include "widgets/qt_color.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/kit_texts.hpp>
#include <velmor_ui/menu.hpp>

namespace velmor::ui {
namespace {

using detail::qc;

// A soft shadow as stacked rounded rectangles: `blur` wide, grown by `spread`, moved by (dx, dy).
void paintSoftShadow(QPainter& p, const QRectF& box, double radius, Argb color, double dx, double dy, double blur,
                     double spread) {
  // There is one layer for every 2 of blur, and each takes an equal share of the alpha, so the
  // colour builds up where layers overlap. A small blur still gets one layer, which keeps the
  // divisions below from hitting zero.
  const int steps = std::max(1, static_cast<int>(blur / 2));
  const QColor c = qc(atAlpha(color, (alphaOf(color) / 255.0) / steps));
  for (int k = 0; k < steps; ++k) {
    // The growth falls from spread + blur / 2 towards spread - blur / 2. With blur 8 and spread 0
    // the 4 layers grow by 4, 2, 0 and -2, so the rim is covered once and the middle four times.
    const double grow = spread + blur / 2 * (1.0 - 2.0 * k / steps);
    QPainterPath path;
    const QRectF r = box.translated(dx, dy).adjusted(-grow, -grow, grow, grow);
    if (r.width() <= 0 || r.height() <= 0) continue;
    const double rr = std::max(0.0, radius + grow);
    path.addRoundedRect(r, rr, rr);
    p.fillPath(path, c);
  }
}

// Hides the layer unless a child widget is still shown. The test is isHidden and not the number of
// children, because a finished route stays a child until deleteLater takes effect.
void hideLayerWhenEmpty(QWidget* layer) {
  for (QObject* child : layer->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w != nullptr && !w->isHidden()) return;
  }
  layer->hide();
}

// The actions: a row aligned to the end, 12 apart, wrapping onto lines 8 apart.
class ActionRow final : public QWidget {
 public:
  using QWidget::QWidget;
  std::vector<QWidget*> items;
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override { return arrange(width, false); }
  [[nodiscard]] QSize sizeHint() const override {
    int w = 0;
    int h = 0;
    for (QWidget* i : items) {
      w += i->sizeHint().width() + (w > 0 ? 12 : 0);
      h = std::max(h, i->sizeHint().height());
    }
    return {w, h};
  }

 protected:
  void resizeEvent(QResizeEvent*) override { arrange(width(), true); }

 private:
  // Splits the items into lines, then sets each line against the end edge. Measuring and placing
  // share this pass, so heightForWidth promises the height that resizeEvent uses.
  int arrange(int width, bool apply) const {
    std::vector<std::vector<QWidget*>> lines(1);
    int used = 0;
    for (QWidget* i : items) {
      const int w = i->sizeHint().width();
      // A line breaks only if it already holds something, so an item wider than the row is still
      // placed, alone. In a width of 200, items of 100, 80 and 90 give 100 + 12 + 80 = 192 on the
      // first line, and the 90 wraps.
      if (!lines.back().empty() && used + 12 + w > width) {
        lines.emplace_back();
        used = 0;
      }
      used += (lines.back().empty() ? 0 : 12) + w;
      lines.back().push_back(i);
    }
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    int y = 0;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      if (lines[l].empty()) continue;
      int lineW = 0;
      int lineH = 0;
      for (QWidget* i : lines[l]) {
        lineW += i->sizeHint().width() + (lineW > 0 ? 12 : 0);
        lineH = std::max(lineH, i->sizeHint().height());
      }
      // x is counted for left to right. Right to left mirrors it, so the line sits at the left
      // edge with its first item rightmost.
      int x = width - lineW;
      for (QWidget* i : lines[l]) {
        const QSize hint = i->sizeHint();
        if (apply)
          i->setGeometry(rtl ? width - x - hint.width() : x, y + (lineH - hint.height()) / 2, hint.width(),
                         hint.height());
        x += hint.width() + 12;
      }
      y += lineH + (l + 1 < lines.size() ? 8 : 0);
    }
    return y;
  }
};

// The frame that casts the shadow: the dialog itself, or the dialog frame that a view wrapping
// it shows filling it (also through a wrapper of a wrapper, as a dialog that switches between
// two wrapped views is).
const AppDialog* frameOf(const QWidget* dialog) {
  if (dialog == nullptr) return nullptr;
  if (const auto* frame = dynamic_cast<const AppDialog*>(dialog)) return frame;
  if (const auto* frame = dynamic_cast<const AppDialog*>(
          dialog->findChild<QWidget*>(QStringLiteral("app-dialog-frame"), Qt::FindDirectChildrenOnly))) {
    return frame;
  }
  // Go down through the children that fill their parent. A frame among them ends the search;
  // otherwise the first filling child becomes the next level. Hidden children are passed over, so
  // of two switched views the shown one is followed.
  for (const QWidget* level = dialog; level != nullptr;) {
    const QWidget* next = nullptr;
    for (QObject* child : level->children()) {
      auto* widget = qobject_cast<QWidget*>(child);
      if (widget == nullptr || widget->isHidden() || widget->geometry() != level->rect()) continue;
      if (const auto* frame = dynamic_cast<const AppDialog*>(widget)) return frame;
      if (next == nullptr) next = widget;
    }
    level = next;
  }
  return nullptr;
}

}  // namespace

// --- route -----------------------------------------------------------------------------------------

namespace detail {

// The focus is noted here, before setDialog moves it, so that finish can give it back. The filter
// lets the route follow the layer's size.
DialogRoute::DialogRoute(QWidget* context) : QWidget(&OverlayLayer::of(context)) {
  returnFocus_ = QApplication::focusWidget();
  setFocusPolicy(Qt::StrongFocus);
  setGeometry(parentWidget()->rect());
  parentWidget()->installEventFilter(this);
}

// Takes the dialog as a child and shows it. Reparenting hides a widget in Qt, so the dialog needs
// its own show, and place runs before that so it first appears in its final position.
void DialogRoute::setDialog(QWidget* dialog) {
  dialog_ = dialog;
  if (dialog_ == nullptr) return;
  dialog_->setParent(this);
  QWidget* layer = parentWidget();
  layer->show();
  layer->raise();
  show();
  raise();
  place();
  dialog_->show();
  // Focus moves into the dialog: its first focusable control, else the route.
  QWidget* first = nullptr;
  // The close button is passed over, so the dialog opens on its content or an action. If nothing
  // else takes Tab focus, the route holds it and still receives Escape.
  for (QWidget* w : dialog_->findChildren<QWidget*>()) {
    if (w->isEnabled() && w->isVisibleTo(dialog_) && (w->focusPolicy() & Qt::TabFocus) &&
        w->objectName() != QStringLiteral("app-dialog-close-button")) {
      first = w;
      break;
    }
  }
  (first != nullptr ? first : this)->setFocus(Qt::PopupFocusReason);
}

// Starts with the widget itself and climbs its parents; the result is null when none of them is a
// route.
DialogRoute* DialogRoute::containing(const QWidget* widget) noexcept {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* r = dynamic_cast<const DialogRoute*>(w)) return const_cast<DialogRoute*>(r);
  }
  return nullptr;
}

// The owner's callback runs first and may call finish itself, in which case the finish below
// returns at once. If it does not, the route is finished here.
void DialogRoute::dismiss() {
  if (finished_) return;
  if (onDismissed) {
    // Runs from a copy, because finish clears onDismissed and would destroy the function during
    // its own call.
    auto callback = onDismissed;  // the owner's close finishes the route
    callback();
  }
  finish();
}

// Takes effect once. The route hides before the layer is checked, or it would count as a shown
// child and keep an empty layer up. Deletion is deferred because the call can come from an event
// handler of the route or of a button inside it.
void DialogRoute::finish() {
  if (finished_) return;
  finished_ = true;
  hide();
  if (returnFocus_) returnFocus_->setFocus(Qt::PopupFocusReason);
  hideLayerWhenEmpty(parentWidget());
  onDismissed = nullptr;
  deleteLater();
}

// Centres the dialog and keeps 16 free on each side: in a route 400 wide, a dialog wanting 512
// gets 368 at x 16. The height is asked for at the reduced width, since narrower text wraps into
// more lines, and is then cut to the route's height less 32.
void DialogRoute::place() {
  if (dialog_ == nullptr) return;
  const double wanted = dynamic_cast<AppDialog*>(dialog_) != nullptr
                            ? static_cast<AppDialog*>(dialog_)->preferredWidth()
                            : dialog_->sizeHint().width();
  const int w = std::max(0, static_cast<int>(std::min(wanted, width() - 32.0)));
  const int natural = dialog_->hasHeightForWidth() ? dialog_->heightForWidth(w) : dialog_->sizeHint().height();
  const int h = std::max(0, std::min(natural, height() - 32));
  dialog_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

void DialogRoute::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const ThemeData& t = AppTheme::of(this);
  p.fillRect(rect(), qc(t.dialog ? t.dialog->barrier : atAlpha(kBlack, 0.5)));
  // A widget cannot paint outside its own rectangle, so the route paints the shadow around the
  // dialog. A dialog without a frame gets none.
  if (const AppDialog* d = frameOf(dialog_)) d->paintShadow(p, dialog_->geometry());
}

void DialogRoute::mousePressEvent(QMouseEvent* event) {
  // Only presses on the barrier reach the route itself.
  event->accept();
  dismiss();
}

void DialogRoute::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    dismiss();
    return;
  }
  QWidget::keyPressEvent(event);
}

void DialogRoute::resizeEvent(QResizeEvent*) { place(); }

bool DialogRoute::event(QEvent* event) {
  // Qt posts this to the parent when a child's size hint changes, so a dialog that grows or
  // shrinks is centred again.
  if (event->type() == QEvent::LayoutRequest) place();
  return QWidget::event(event);
}

// Keeps Tab inside the dialog. The result is true even when no other control is found, which tells
// Qt the key was handled, so the focus does not move to the window behind.
bool DialogRoute::focusNextPrevChild(bool next) {
  QWidget* current = QApplication::focusWidget();
  QWidget* w = current != nullptr ? current : this;
  // The window's focus chain, with everything outside this route skipped.
  for (int guard = 0; guard < 100000; ++guard) {
    w = next ? w->nextInFocusChain() : w->previousInFocusChain();
    if (w == nullptr || w == current) break;
    if (dialog_ != nullptr && dialog_->isAncestorOf(w) && w->isEnabled() && w->isVisible() &&
        (w->focusPolicy() & Qt::TabFocus)) {
      w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  return true;
}

bool DialogRoute::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

}  // namespace detail

// --- dialog ----------------------------------------------------------------------------------------

struct AppDialog::Heights {
  int title = 0;
  int description = 0;
  int content = 0;
  int actions = 0;
};

// Builds the parts once; their positions wait for resizeEvent. Labels, scroll view, actions and
// close button live under inner_ and so see the content theme, while the frame paints its own
// surface with the theme outside.
AppDialog::AppDialog(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setObjectName(QStringLiteral("app-dialog-frame"));
  setAccessibleRole(this, QAccessible::Dialog);
  setAccessibleName(QString::fromStdString(config_.title));
  const ThemeData& outer = AppTheme::of(parent);
  inner_ = new ThemeScope([](const ThemeData& t) { return AppTheme::dialogContentTheme(t); }, this);
  const ThemeData& t = inner_->theme();

  const TextStyle titleStyle = outer.dialog ? outer.dialog->titleStyle : outer.textTheme.headlineSmall;
  const TextStyle contentStyle = outer.dialog ? outer.dialog->contentStyle : outer.textTheme.bodyMedium;
  title_ = new QLabel(inner_);
  setAccessibleRole(title_, QAccessible::Heading);
  title_->setText(QString::fromStdString(config_.title));
  title_->setWordWrap(true);
  title_->setFont(fontOf(titleStyle));
  QPalette tp = title_->palette();
  tp.setColor(QPalette::WindowText, qc(titleStyle.color.value_or(t.scheme.onSurface)));
  title_->setPalette(tp);
  title_->setAccessibleName(QString::fromStdString(config_.title));
  if (config_.description) {
    description_ = new QLabel(QString::fromStdString(*config_.description), inner_);
    description_->setWordWrap(true);
    description_->setFont(fontOf(contentStyle));
    QPalette dp = description_->palette();
    dp.setColor(QPalette::WindowText, qc(t.scheme.onSurfaceVariantOr()));
    description_->setPalette(dp);
  }
  scroll_ = new QScrollArea(inner_);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setAutoFillBackground(false);
  if (config_.content) {
    body_ = config_.content(scroll_->viewport());
    if (body_ != nullptr) {
      // setWidget turns background filling on for the body, so it has to come before the line that
      // turns it off.
      scroll_->setWidget(body_);
      // The dialog's own surface shows through; the scroll view would fill the body.
      body_->setAutoFillBackground(false);
    }
  }
  if (!config_.actions.empty()) {
    actionScope_ = new ThemeScope([](const ThemeData& base) { return AppTheme::dialogActionTheme(base); }, inner_);
    auto* row = new ActionRow(actionScope_);
    const ThemeData& a = actionScope_->theme();
    for (const AppDialogAction& action : config_.actions) {
      AppStyledButton::Config c;
      const auto& style = action.kind == AppDialogAction::Kind::filled ? a.filledButton : a.textButton;
      if (style) c.style = *style;
      if (action.destructive) {
        c.style.foreground =
            StateValue<Argb>{{whenAll(State::disabled), atAlpha(a.scheme.error, 0.5)}, {otherwise, a.scheme.error}};
      }
      c.text = action.label;
      c.onPressed = action.onPressed;
      c.key = action.key;
      auto* b = new AppStyledButton(std::move(c), row);
      row->items.push_back(b);
      actionButtons_.push_back(b);
    }
    actions_ = row;
  }
  AppStyledButton::Config close;
  close.glyph = t.navigationGlyphs.close;
  close.key = "app-dialog-close-button";
  close.tooltip = config_.closeTooltip.value_or(kitTexts().close);
  close.style.foreground = StateValue<Argb>(atAlpha(t.scheme.onSurface, 0.7));
  close.style.overlay =
      StateValue<Argb>{{whenAny(State::hovered | State::focused | State::pressed), atAlpha(t.scheme.onSurface, 0.06)},
                       {otherwise, kTransparent}};
  close.style.minimumSize = Size{24, 24};
  close.style.fixedSize = Size{24, 24};
  close.style.padding = Insets::all(4);
  close.style.shrinkWrapTapTarget = true;
  close.style.shape = Shape{ShapeKind::roundedRectangle, 6, std::nullopt};
  close.style.iconSize = 16;
  // The route is looked up at the press, because the dialog may not be in one while it is built.
  // Outside a route the press does nothing.
  close.onPressed = [this] {
    if (auto* route = detail::DialogRoute::containing(this)) route->dismiss();
  };
  close_ = new AppStyledButton(std::move(close), inner_);
}

QWidget* AppDialog::titleLabel() const noexcept { return title_; }

double AppDialog::radius() const {
  const ThemeData& t = AppTheme::of(parentWidget());
  return t.dialog ? t.dialog->shape.radius : 20;
}

// The 40 is the padding of 20 on both sides. The title gives up 34 more for the close button: at
// width 400 it runs from 20 to 346, and the button starts at 360.
AppDialog::Heights AppDialog::measure(int width) const {
  Heights h;
  const int inner = std::max(0, width - 40);
  h.title = title_->heightForWidth(std::max(0, inner - 34));
  if (description_ != nullptr) h.description = description_->heightForWidth(inner);
  if (body_ != nullptr)
    h.content = body_->hasHeightForWidth() ? body_->heightForWidth(inner) : body_->sizeHint().height();
  if (actions_ != nullptr) h.actions = actions_->heightForWidth(inner);
  return h;
}

// Adds the gaps to the parts: title 24, description 20, content 100 and actions 36 give 20 + 24 +
// 4 + 20 + 12 + 100 + 12 + 36 + 20 = 248. resizeEvent steps through the same gaps, so a change
// here needs the same change there.
int AppDialog::heightForWidth(int width) const {
  const Heights h = measure(width);
  return 20 + h.title + (description_ != nullptr ? 4 + h.description : 0) + 12 + h.content +
         (actions_ != nullptr ? 12 + h.actions : 0) + 20;
}

QSize AppDialog::sizeHint() const {
  const int w = static_cast<int>(config_.width);
  return {w, heightForWidth(w)};
}

void AppDialog::resizeEvent(QResizeEvent*) {
  inner_->setGeometry(rect());
  const Heights h = measure(width());
  // The scroll view offers the body its natural height; what does not fit scrolls.
  if (body_ != nullptr) body_->setMinimumHeight(h.content);
  const int inner = std::max(0, width() - 40);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  int y = 20;
  title_->setGeometry(rtl ? 20 + 34 : 20, y, std::max(0, inner - 34), h.title);
  y += h.title;
  if (description_ != nullptr) {
    y += 4;
    description_->setGeometry(20, y, inner, h.description);
    y += h.description;
  }
  y += 12;
  const int below = (actions_ != nullptr ? 12 + h.actions : 0) + 20;
  // The content takes what the other parts leave. If the 248 from heightForWidth's example is cut
  // to 200, it gets 200 - 80 - 68 = 52, and the body, still 100 high, scrolls.
  const int contentH = std::max(0, height() - y - below);
  scroll_->setGeometry(20, y, inner, contentH);
  y += contentH;
  if (actions_ != nullptr) {
    y += 12;
    actionScope_->setGeometry(20, y, inner, h.actions);
    actions_->setGeometry(0, 0, inner, h.actions);
  }
  close_->setGeometry(rtl ? 16 : width() - 16 - 24, 16, 24, 24);
}

void AppDialog::changeEvent(QEvent* event) {
  // The inner scopes derive from the theme where the dialog is shown.
  if (event->type() == QEvent::ParentChange) {
    QEvent forward(QEvent::ParentChange);
    QApplication::sendEvent(inner_, &forward);
  }
  QWidget::changeEvent(event);
}

// Called with the route's painter, so frame is in the route's coordinates. Two shadows overlap: a
// wide one 10 down in 7 layers, growing from 4.5 to about -8.4, and a tight one 4 down in 3
// layers, from -1 to -5.
void AppDialog::paintShadow(QPainter& p, const QRect& frame) const {
  const ThemeData& t = AppTheme::of(parentWidget());
  const Argb shadow = atAlpha(t.scheme.shadow, 0.1);
  p.setRenderHint(QPainter::Antialiasing);
  paintSoftShadow(p, QRectF(frame), radius(), shadow, 0, 10, 15, -3);
  paintSoftShadow(p, QRectF(frame), radius(), shadow, 0, 4, 6, -4);
}

void AppDialog::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(parentWidget());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  const double r = radius();
  path.addRoundedRect(QRectF(rect()), r, r);
  p.fillPath(path, qc(t.dialog ? t.dialog->background : t.scheme.surfaceContainerOr()));
}

// --- option row ----------------------------------------------------------------------------------

AppDialogOption::AppDialogOption(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setAccessibleName(QString::fromStdString(config_.label));
  setFixedHeight(32);
}

QSize AppDialogOption::sizeHint() const {
  const QFontMetrics fm(fontOf(AppTheme::of(this).textTheme.bodyMedium));
  return {fm.horizontalAdvance(QString::fromStdString(config_.label)) + 16, 32};
}

void AppDialogOption::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovered_ || hasFocus()) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    p.fillPath(path, qc(AppTheme::itemHoverColor(t, false)));
  }
  const QFont font = fontOf(t.textTheme.bodyMedium);
  p.setFont(font);
  p.setPen(qc(t.scheme.onSurface));
  const QRect text = rect().adjusted(8, 0, -8, 0);
  p.drawText(text, Qt::AlignLeading | Qt::AlignVCenter,
             QFontMetrics(font).elidedText(QString::fromStdString(config_.label), Qt::ElideRight, text.width()));
}

void AppDialogOption::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void AppDialogOption::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

// The tap happens on release and only inside the row, so moving off before letting go cancels it.
void AppDialogOption::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && config_.onTap)
    config_.onTap();
}

void AppDialogOption::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
      config_.onTap) {
    config_.onTap();
    return;
  }
  QWidget::keyPressEvent(event);
}

// --- floating window frame ---------------------------------------------------------------------

AppFloatingDialog::AppFloatingDialog(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  const Argb fixed = config_.color;
  const bool composer = config_.composerColor;
  // The mapping captures copies of the two settings and does not reach back into config_. It
  // overrides both canvas and surface, so content that paints with either matches the frame.
  scope_ = new ThemeScope(
      [fixed, composer](const ThemeData& t) {
        const Argb color = composer ? surfacesOf(t).composer : fixed;
        ThemeData copy = t;
        copy.canvasColor = color;
        copy.scheme.surface = color;
        return copy;
      },
      this);
  if (config_.child) child_ = config_.child(scope_);
  // A child that changes its height reaches whoever places the window.
  scope_->installEventFilter(this);
}

void AppFloatingDialog::setMaximumWindowHeight(int height) {
  if (child_ != nullptr) child_->setMaximumHeight(std::max(0, height));
}

bool AppFloatingDialog::hasHeightForWidth() const { return child_ != nullptr && child_->hasHeightForWidth(); }

// The child is measured without the side margins, then the top and bottom margins are added back.
int AppFloatingDialog::heightForWidth(int width) const {
  if (!hasHeightForWidth()) return QWidget::heightForWidth(width);
  return child_->heightForWidth(width - kShadowLeft - kShadowRight) + kShadowTop + kShadowBottom;
}

bool AppFloatingDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scope_ && event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::eventFilter(watched, event);
}

void AppFloatingDialog::resizeEvent(QResizeEvent*) {
  // Room for the elevation shadow around the frame.
  const QRect frame = rect().adjusted(kShadowLeft, kShadowTop, -kShadowRight, -kShadowBottom);
  scope_->setGeometry(frame);
  if (child_ != nullptr) child_->setGeometry(scope_->rect());
  // The child is a plain rectangle, so the mask cuts its corners to the frame's curve. A mask has
  // hard edges; paintEvent fills the same curve underneath with antialiasing.
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, frame.width(), frame.height()), config_.radius, config_.radius);
  scope_->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void AppFloatingDialog::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = QRectF(rect()).adjusted(kShadowLeft, kShadowTop, -kShadowRight, -kShadowBottom);
  // A blur of 8 moved 4 down reaches 8 below the frame, so a bottom margin smaller than that would
  // cut the shadow off.
  paintSoftShadow(p, frame, config_.radius, atAlpha(t.scheme.shadow, 0.2), 0, 4, 8, 0);
  QPainterPath path;
  path.addRoundedRect(frame, config_.radius, config_.radius);
  p.fillPath(path, qc(config_.composerColor ? surfacesOf(t).composer : config_.color));
}

}  // namespace velmor::ui
