/*
 * Draws a button whose colours, border and text style are resolved from its style and current
 * state, and supplies shared kit texts, a glyph font and accessibility tagging. Painting reaches
 * paintBody() either from the button's own paint event or from paintOn(), once the parent has
 * taken over through setPaintedByParent(); event() then passes repaint requests to the parent. The
 * accessibility setters store a role and a selected state as widget properties, which the
 * installed factory and its node read back.
 */
#include <velmor_ui/styled_button.hpp>

#include <algorithm>
#include <cmath>

#include <QtGui/QAccessible>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAccessibleWidget>

#include <velmor_ui/fonts.hpp>
#include <velmor_ui/kit_texts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui {
namespace {

constexpr const char* kRoleProperty = "velmorAccessibleRole";
constexpr const char* kSelectedProperty = "velmorAccessibleSelected";

KitTexts& texts() {
  static KitTexts t;
  return t;
}

// Widgets that carry a kit role or selected state answer through this node.
class KitAccessible final : public QAccessibleWidget {
 public:
  KitAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
  // The property is read at each query, so a changed selection needs no new node. A widget without
  // it keeps the plain widget state.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    const QVariant selected = widget()->property(kSelectedProperty);
    if (selected.isValid()) {
      s.selectable = true;
      s.selected = selected.toBool();
    }
    return s;
  }
};

// Returning null passes the object on, so Qt can find another interface for it. The role is fixed
// when the node is made, unlike the selected state.
QAccessibleInterface* kitFactory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (w == nullptr) return nullptr;
  const QVariant role = w->property(kRoleProperty);
  if (!role.isValid()) return nullptr;
  return new KitAccessible(w, static_cast<QAccessible::Role>(role.toInt()));
}

void installFactory() {
  static const bool done = [] {
    QAccessible::installFactory(kitFactory);
    return true;
  }();
  (void)done;
}

// The radius is limited to half the shorter side: 20 on a 100 by 30 box becomes 15. A circle
// ignores the radius and the square sides, and is an ellipse when the rectangle is not square.
QPainterPath shapePath(const QRectF& r, double radius, bool circle, bool squareLeft, bool squareRight) {
  QPainterPath path;
  if (circle) {
    path.addEllipse(r);
    return path;
  }
  radius = std::min({radius, r.width() / 2, r.height() / 2});
  if (radius <= 0 || (squareLeft && squareRight)) {
    path.addRect(r);
    return path;
  }
  path.addRoundedRect(r, radius, radius);
  // Uniting with a plain rectangle over the left half fills in its two rounded corners and leaves
  // the right ones.
  if (squareLeft)
    path = path.united([&] {
      QPainterPath p;
      p.addRect(QRectF(r.left(), r.top(), r.width() / 2, r.height()));
      return p;
    }());
  if (squareRight)
    path = path.united([&] {
      QPainterPath p;
      p.addRect(QRectF(r.center().x(), r.top(), r.width() / 2, r.height()));
      return p;
    }());
  return path;
}

}  // namespace

const KitTexts& kitTexts() noexcept { return texts(); }
// Assigns into the one shared object, so references handed out by kitTexts() stay valid and see
// the new texts.
void setKitTexts(KitTexts t) { texts() = std::move(t); }

QFont iconFont(const ThemeData& theme, double size) {
  QFont f(QString::fromStdString(theme.navigationGlyphs.family));
  f.setPixelSize(static_cast<int>(size));
  return f;
}

void setAccessibleRole(QWidget* widget, int role) {
  installFactory();
  widget->setProperty(kRoleProperty, role);
}

void setAccessibleSelected(QWidget* widget, bool selected) {
  installFactory();
  // The factory serves only widgets with a role, so a selected state alone would go unseen; the
  // grouping role fills in, and a role already set is kept.
  if (!widget->property(kRoleProperty).isValid()) widget->setProperty(kRoleProperty, int(QAccessible::Grouping));
  widget->setProperty(kSelectedProperty, selected);
}

AppStyledButton::AppStyledButton(Config config, QWidget* parent) : QAbstractButton(parent), config_(std::move(config)) {
  setEnabled(static_cast<bool>(config_.onPressed));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  if (!config_.key.empty()) setObjectName(QString::fromStdString(config_.key));
  if (!config_.tooltip.empty()) setToolTip(QString::fromStdString(config_.tooltip));
  // The first non-empty of semantic label, text and tooltip names the button, so one that shows
  // only a glyph can still be announced.
  const std::string& name = !config_.semanticLabel.empty() ? config_.semanticLabel
                            : !config_.text.empty()        ? config_.text
                                                           : config_.tooltip;
  setAccessibleName(QString::fromStdString(name));
  if (config_.selected) {
    setCheckable(true);
    setChecked(*config_.selected);
  }
  const ButtonStyle& s = config_.style;
  if (s.fixedSize) {
    setFixedSize(static_cast<int>(s.fixedSize->width), static_cast<int>(s.fixedSize->height));
  } else {
    if (s.minimumSize) setMinimumSize(static_cast<int>(s.minimumSize->width), static_cast<int>(s.minimumSize->height));
    if (s.maximumSize) {
      // Very large and infinite limits may not fit an int, so from 1e6 up they become Qt's own
      // maximum.
      auto cap = [](double v) { return v >= 1e6 ? QWIDGETSIZE_MAX : static_cast<int>(v); };
      setMaximumSize(cap(s.maximumSize->width), cap(s.maximumSize->height));
    }
  }
  if (config_.onPressed) connect(this, &QAbstractButton::clicked, this, [this] { config_.onPressed(); });
}

// Selection is taken from the configuration and not from isChecked(), and hover from the enter and
// leave handlers below. Several flags can hold at once, so a style's resolvers have to cope with
// combinations.
States AppStyledButton::states() const {
  States s;
  if (!isEnabled()) s = s | State::disabled;
  if (hovered_) s = s | State::hovered;
  if (hasFocus()) s = s | State::focused;
  if (isDown()) s = s | State::pressed;
  if (config_.selected.value_or(false)) s = s | State::selected;
  return s;
}

std::optional<Argb> AppStyledButton::resolvedBackground() const {
  if (!config_.style.background) return std::nullopt;
  return config_.style.background->resolve(states());
}

std::optional<Argb> AppStyledButton::resolvedOverlay() const {
  if (!config_.style.overlay) return std::nullopt;
  return config_.style.overlay->resolve(states());
}

// The style may have no foreground, or none for the current state; both fall back to the theme's
// onSurface, at 0.38 alpha when disabled.
Argb AppStyledButton::resolvedForeground() const {
  if (config_.style.foreground) {
    if (auto c = config_.style.foreground->resolve(states())) return *c;
  }
  const ThemeData& t = AppTheme::of(this);
  return isEnabled() ? t.scheme.onSurface : atAlpha(t.scheme.onSurface, 0.38);
}

QSize AppStyledButton::sizeHint() const {
  const ButtonStyle& s = config_.style;
  if (s.fixedSize) return {static_cast<int>(s.fixedSize->width), static_cast<int>(s.fixedSize->height)};
  const Insets pad = s.padding.value_or(Insets{});
  int w = 0;
  int h = 0;
  if (config_.glyph) {
    w = h = static_cast<int>(s.iconSize.value_or(16));
  } else {
    const ThemeData& t = AppTheme::of(this);
    const TextStyle text =
        s.textStyle ? s.textStyle->resolve(states()).value_or(t.textTheme.labelLarge) : t.textTheme.labelLarge;
    // Whole pixels that hold the fractional advance, or the label would be cut by its own width.
    const QFontMetricsF fm(fontOf(text));
    w = static_cast<int>(std::ceil(fm.horizontalAdvance(QString::fromStdString(config_.text))));
    h = static_cast<int>(std::ceil(fm.height()));
  }
  w += static_cast<int>(pad.left + pad.right);
  h += static_cast<int>(pad.top + pad.bottom);
  // Limits apply after padding, the maximum last, so it wins over a larger minimum. A 50.3-pixel
  // label with 12 on each side needs 51 + 24 = 75 and grows to 88 under a minimum of 88.
  if (s.minimumSize) {
    w = std::max(w, static_cast<int>(s.minimumSize->width));
    h = std::max(h, static_cast<int>(s.minimumSize->height));
  }
  if (s.maximumSize) {
    w = std::min(w, static_cast<int>(std::min(s.maximumSize->width, 1e6)));
    h = std::min(h, static_cast<int>(std::min(s.maximumSize->height, 1e6)));
  }
  return {w, h};
}

// Disabling updates stops the button's own paint events, so from here on the parent must call
// paintOn() in its painting or nothing appears.
void AppStyledButton::setPaintedByParent() {
  paintedByParent_ = true;
  setUpdatesEnabled(false);
}

// Expects a painter in the parent's coordinates; the translation moves the origin to the button,
// as paintBody() draws from 0,0.
void AppStyledButton::paintOn(QPainter& painter) {
  painter.save();
  painter.translate(pos());
  painter.setClipRect(rect());
  paintBody(painter);
  painter.restore();
}

bool AppStyledButton::event(QEvent* event) {
  // A deferred delete ends the button: nothing of it may be read after.
  if (event->type() == QEvent::DeferredDelete) return QAbstractButton::event(event);
  // The base class goes first, so that hover, press and focus are up to date when the parent
  // repaints.
  const bool handled = QAbstractButton::event(event);
  if (paintedByParent_ && parentWidget() != nullptr) {
    switch (event->type()) {
      case QEvent::Enter:
      case QEvent::Leave:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseMove:
      case QEvent::FocusIn:
      case QEvent::FocusOut:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::EnabledChange:
        // update() on the button itself has no effect while its updates are disabled, so the
        // parent is asked to redraw that area.
        parentWidget()->update(geometry());
        break;
      default:
        break;
    }
  }
  return handled;
}

void AppStyledButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintBody(p);
}

void AppStyledButton::paintBody(QPainter& p) {
  const ButtonStyle& s = config_.style;
  const auto bg = resolvedBackground();
  const auto ov = resolvedOverlay();
  BorderSide side{kTransparent, 0};
  if (s.side) {
    side = *s.side;
  } else if (s.shape && s.shape->side) {
    side = *s.shape->side;
  }
  const bool fill = bg && alphaOf(*bg) != 0;
  const bool tint = ov && alphaOf(*ov) != 0;
  const bool edge = side.width > 0 && alphaOf(side.color) != 0;
  // A button at rest in a toolbar paints only its glyph: no shape to build.
  if (fill || tint || edge) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const bool circle = s.shape && s.shape->kind == ShapeKind::circle;
    const double radius = s.shape ? s.shape->radius : 0;
    // Start and end follow the reading direction: squareStart flattens the left corners in a
    // left-to-right layout and the right ones in a right-to-left layout.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const bool squareLeft = rtl ? config_.squareEnd : config_.squareStart;
    const bool squareRight = rtl ? config_.squareStart : config_.squareEnd;
    const QPainterPath path = shapePath(QRectF(rect()), radius, circle, squareLeft, squareRight);
    if (fill) p.fillPath(path, QColor::fromRgba(*bg));
    if (tint) p.fillPath(path, QColor::fromRgba(*ov));
    // A pen is centred on its path, so the path moves in by half the width to keep the border
    // inside the button: width 2 and radius 6 give an inset of 1 and a radius of 5.
    if (edge) {
      p.setPen(QPen(QColor::fromRgba(side.color), side.width));
      const double inset = side.width / 2;
      p.drawPath(shapePath(QRectF(rect()).adjusted(inset, inset, -inset, -inset), std::max(0.0, radius - inset), circle,
                           squareLeft, squareRight));
    }
    p.restore();
  }
  const Insets pad = s.padding.value_or(Insets{});
  const QRect area = rect().adjusted(static_cast<int>(pad.left), static_cast<int>(pad.top),
                                     -static_cast<int>(pad.right), -static_cast<int>(pad.bottom));
  paintContent(p, area, resolvedForeground());
}

void AppStyledButton::paintContent(QPainter& p, const QRect& area, Argb foreground) {
  const ThemeData& t = AppTheme::of(this);
  p.setPen(QColor::fromRgba(foreground));
  if (config_.glyph) {
    const qreal ratio = p.device() != nullptr ? p.device()->devicePixelRatio() : 1.0;
    const QSize pixels = (QSizeF(area.size()) * ratio).toSize();
    // The glyph is drawn into a pixmap and reused until colour, font family or device size
    // changes. A 24 by 24 area at a ratio of 1.5 needs 36 by 36 pixels.
    if (glyphPixmap_.isNull() || glyphColor_ != foreground || glyphFamily_ != t.navigationGlyphs.family ||
        glyphPixmap_.size() != pixels) {
      glyphColor_ = foreground;
      glyphFamily_ = t.navigationGlyphs.family;
      glyphPixmap_ = QPixmap(pixels.expandedTo(QSize(1, 1)));
      // With the ratio set, the drawing below works in logical units and still fills the device
      // pixels.
      glyphPixmap_.setDevicePixelRatio(ratio);
      glyphPixmap_.fill(Qt::transparent);
      QPainter g(&glyphPixmap_);
      g.setPen(QColor::fromRgba(foreground));
      g.setFont(iconFont(t, config_.style.iconSize.value_or(16)));
      g.drawText(QRect(QPoint(0, 0), area.size()), Qt::AlignCenter, QString::fromUcs4(&*config_.glyph, 1));
    }
    p.drawPixmap(area.topLeft(), glyphPixmap_);
    return;
  }
  // The same choice of style as in sizeHint(), so the text is measured and drawn in one font; an
  // area narrower than the text elides it.
  const TextStyle text = config_.style.textStyle
                             ? config_.style.textStyle->resolve(states()).value_or(t.textTheme.labelLarge)
                             : t.textTheme.labelLarge;
  const QFont font = fontOf(text);
  p.setFont(font);
  p.drawText(area, Qt::AlignCenter,
             QFontMetrics(font).elidedText(QString::fromStdString(config_.text), Qt::ElideRight, area.width()));
}

void AppStyledButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void AppStyledButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace velmor::ui
