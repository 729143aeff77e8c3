/*
 * Opens a card with arbitrary content next to a trigger, reusing the anchored menu and trigger
 * focus helper of the menu code. Each opening builds fresh content, wraps it in a panel that
 * paints its own card, works out size and offset from the window and configuration, and hands the
 * result to a new menu. Opening and closing come back through the menu's callbacks, which update
 * the focus helper before telling the owner.
 */
#include <velmor_ui/popover.hpp>

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QVBoxLayout>

#include <velmor_ui/view_context.hpp>

namespace velmor::ui {
namespace {

// The card: fill, hairline and the two soft shadows; the content sits inside its padding.
class PopoverPanel final : public QWidget {
 public:
  PopoverPanel(QWidget* content, Argb background, Argb border, Argb shadow, double radius, Insets padding)
      : background_(background), border_(border), shadow_(shadow), radius_(radius) {
    auto* layout = new QVBoxLayout(this);
    // Room for the shadows below the card.
    layout->setContentsMargins(static_cast<int>(padding.left), static_cast<int>(padding.top),
                               static_cast<int>(padding.right), static_cast<int>(padding.bottom));
    layout->addWidget(content);
    // The panel itself takes focus on opening, and keys it does not handle go up to the menu
    // around it, which closes on Escape.
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    for (const auto& [dy, grow] : {std::pair{4.0, -1.0}, std::pair{2.0, -2.0}}) {
      QPainterPath shade;
      shade.addRoundedRect(card.adjusted(-grow, dy - grow, grow, dy + grow), radius_, radius_);
      p.fillPath(shade, QColor::fromRgba(atAlpha(shadow_, 0.1)));
    }
    QPainterPath path;
    path.addRoundedRect(card, radius_, radius_);
    p.fillPath(path, QColor::fromRgba(background_));
    p.setPen(QPen(QColor::fromRgba(border_), 1));
    p.drawPath(path);
  }

 private:
  Argb background_, border_, shadow_;
  double radius_;
};

}  // namespace

AppPopover::AppPopover(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  // The toggle is passed even when disabled, because enabled can change later and toggle() checks
  // it on each call.
  trigger_ = config_.builder(this, [this] { toggle(); });
  triggerFocus_ = std::make_unique<MenuTriggerFocus>(trigger_, [this] { return isOpen(); });
}

AppPopover::~AppPopover() {
  triggerFocus_->dispose();
  delete menu_.data();
}

void AppPopover::setEnabledPopover(bool enabled) {
  config_.enabled = enabled;
  // Closing goes through the menu, so onOpenChanged(false) is still reported.
  if (!enabled && isOpen()) menu_->close();
}

void AppPopover::toggle() {
  if (!config_.enabled) return;
  if (isOpen()) {
    menu_->close();
    return;
  }
  delete menu_.data();
  const ThemeData& t = AppTheme::of(this);
  QWidget* window = this->window();
  const double width = popoverPanelWidth(config_.width, window->width());
  // A fixed maximum skips the window-based limit here; place() still caps the panel at the layer's
  // height.
  const double maxContent =
      config_.fixedMaxHeight ? config_.maxHeight : popoverContentMaxHeight(config_.maxHeight, window->height());
  QWidget* content = config_.content();
  content->setMaximumHeight(static_cast<int>(maxContent));
  auto* panel = new PopoverPanel(content, config_.backgroundColor.value_or(AppTheme::popoverBackground(t)),
                                 t.scheme.outlineVariant, t.scheme.shadow, config_.radius, config_.padding);
  AnchoredMenu::Options options;
  // Without this the menu would paint a second frame and add its own padding around the card.
  options.drawPanel = false;
  options.width = width;
  options.alignEnd = config_.alignEnd;
  // place() starts end-aligned panels at the anchor's right edge, so a shift of -width lines up
  // the right edges: 480 - 300 = 180 for a panel 300 wide.
  options.offset = QPoint(config_.alignEnd ? static_cast<int>(popoverEndOffset(width, layoutDirection())) : 0, 4);
  // Right to left, place() already starts at the anchor's left edge, which is the end side, so no
  // shift is needed.
  if (config_.alignEnd && layoutDirection() == Qt::RightToLeft) options.offset.setX(0);
  if (config_.offset) options.offset = *config_.offset;
  // The menu's limit covers the whole panel, so the padding is added back: content of 404 with 16
  // above and below allows 436.
  options.maxHeight = maxContent + config_.padding.top + config_.padding.bottom;
  menu_ = new AnchoredMenu(trigger_, panel, options, AnchoredMenu::containing(this));
  menu_->onOpened = [this, panel] {
    triggerFocus_->onOpen();
    panel->setFocus(Qt::PopupFocusReason);
    if (config_.onOpenChanged) config_.onOpenChanged(true);
  };
  menu_->onClosed = [this] {
    triggerFocus_->onClose();
    if (config_.onOpenChanged) config_.onOpenChanged(false);
  };
  menu_->open();
}

}  // namespace velmor::ui
