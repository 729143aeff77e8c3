/*
 * Presents rows as one choice control, either a trigger button with a dropdown menu or a
 * searchable combobox. rebuild() stores the configuration and then replaces or reconfigures the
 * child form, so that afterwards one of menu_ and combobox_ is set and the other is null; sizing
 * and resizing branch on that. The trigger and the menu callbacks read the configuration back
 * through the select. Painting the trigger notices a changed look and queues applyLook(), which
 * starts the animation whose callback updates the shadow and repaints the trigger.
 */
#include <velmor_ui/select.hpp>

#include <algorithm>
#include <cmath>

#include <QtCore/QMetaObject>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>

#include "select_parts.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui::detail {
namespace {

// The searchable form: the combobox, reconfigured by the select.
class SearchableSelect final : public ComboboxBase {
 public:
  using ComboboxBase::ComboboxBase;
  using ComboboxBase::reconfigure;
};

// The fields are filled by position, so this list has to follow the order in which
// ComboboxBase::Config declares them.
ComboboxBase::Config comboboxConfig(const SelectBase::Config& c) {
  return ComboboxBase::Config{c.rows, c.onChosen, c.label, c.emptyLabel, c.searchHint};
}

}  // namespace

// The select's trigger: the label, an 8-pixel gap and the caret.
class SelectTrigger final : public QAbstractButton {
 public:
  SelectTrigger(SelectBase* select, QWidget* parent) : QAbstractButton(parent), select_(select) {
    setFocusPolicy(Qt::StrongFocus);
  }
  // The counterpart of the room computed in paintEvent(): a filled, non-compact trigger with a
  // 50.2-pixel label asks for 51 + 8 + 16 + 2 * 12 = 99, and at 99 the paint leaves exactly 51 for
  // the text.
  [[nodiscard]] QSize sizeHint() const override {
    const ThemeData& t = AppTheme::of(this);
    const QFontMetrics fm(fontOf(textStyle(t)));
    const int h = triggerHeight(t, fm);
    const QFontMetricsF exact(fontOf(textStyle(t)));
    const int advance = static_cast<int>(std::ceil(exact.horizontalAdvance(select_->triggerText())));
    return {advance + 8 + 16 + 2 * horizontalPadding(t), h};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    const SelectBase::Config& c = select_->config_;
    const bool compact = AppTheme::isCompactInspector(t);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (c.filled) {
      const double radius = select_->look_->shown().radius;
      const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
      QPainterPath path;
      path.addRoundedRect(r, radius, radius);
      p.fillPath(path, QColor::fromRgba(t.input && t.input->fillColor ? *t.input->fillColor : kTransparent));
      const auto side = t.input && t.input->enabledBorder ? t.input->enabledBorder->side : std::nullopt;
      p.setPen(QPen(QColor::fromRgba(side ? side->color : t.scheme.outlineVariant), side ? side->width : 1));
      p.drawPath(path);
    }
    const int pad = horizontalPadding(t);
    const QFont font = fontOf(textStyle(t));
    const QFontMetrics fm(font);
    const QString label = select_->triggerText();
    // Filled, the label takes the free width and the caret sits at the far end; otherwise the
    // caret follows the label.
    const int room = std::max(0, width() - 2 * pad - 8 - 16);
    // The label's width rounded up: a rounded-down width would elide a label that fits.
    const int advance = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(label)));
    const int textWidth = c.filled ? room : std::min(room, advance);
    p.setFont(font);
    p.setPen(QColor::fromRgba(t.scheme.onSurface));
    const QRect text(pad, 0, textWidth, height());
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(label, Qt::ElideRight, text.width()));
    p.setFont(iconFont(IconFace::regular, 16));
    const Argb caret = t.scheme.onSurfaceVariantOr();
    p.setPen(QColor::fromRgba(compact ? caret : atAlpha(caret, 0.5)));
    // QRect::right() is left + width - 1, so the extra 1 gives the true edge before the 8-pixel
    // gap is added.
    p.drawText(QRect(text.right() + 1 + 8, (height() - 16) / 2, 16, 16), Qt::AlignCenter,
               glyphText(IconGlyph::caretDown));
    // A theme switch moves radius and shadow over 100 ms.
    if (select_->look_->target() != fieldLookFor(t, c.filled)) {
      // The comparison is with the target, not the shown look, so a running animation queues
      // nothing more. The call is queued because applyLook() changes the graphics effect and can
      // request a repaint, which does not belong inside a paint event.
      QPointer<SelectBase> select(select_);
      QMetaObject::invokeMethod(
          select_,
          [select] {
            if (select) select->applyLook();
          },
          Qt::QueuedConnection);
    }
  }

 private:
  [[nodiscard]] TextStyle textStyle(const ThemeData& t) const {
    return select_->config_.textStyle.value_or(t.textTheme.bodyMedium);
  }
  [[nodiscard]] int horizontalPadding(const ThemeData& t) const {
    if (!select_->config_.filled) return 4;
    return AppTheme::isCompactInspector(t) ? 8 : 12;
  }
  // A configured height wins outright; otherwise the result is the larger of the form's minimum
  // and the padded text height. On a desktop theme without a minHeight, a filled, non-compact
  // trigger with 17-pixel text compares 17 + 2 * 3 = 23 with 36 and gets 36.
  [[nodiscard]] int triggerHeight(const ThemeData& t, const QFontMetrics& fm) const {
    const SelectBase::Config& c = select_->config_;
    if (c.height) return static_cast<int>(std::lround(*c.height));
    const int vertical = c.filled && !AppTheme::isCompactInspector(t) ? 3 : 0;
    int minimum = 24;
    if (AppTheme::isDesktop(t)) {
      minimum = c.filled ? static_cast<int>(t.input && t.input->minHeight ? *t.input->minHeight : 36) : 28;
    }
    return std::max(minimum, fm.height() + 2 * vertical);
  }
  SelectBase* select_;
};

SelectBase::SelectBase(Config config, QWidget* parent) : QWidget(parent), effect_(new FieldEffect(this)) {
  // look_ has to exist before rebuild() runs, since that ends in applyLook(). The callback tests
  // menu_ because the combobox form has no trigger to repaint.
  look_ = std::make_unique<FieldLookAnimation>([this] {
    effect_->setShadow(fieldShadowColor(AppTheme::of(this)), look_->shown().shadowAlpha, look_->shown().radius);
    if (menu_ != nullptr) menu_->trigger()->update();
  });
  setGraphicsEffect(effect_);
  rebuild(std::move(config), true);
}

SelectBase::~SelectBase() = default;

// The first selected row wins when several are marked; with none, the control's own label stands
// in.
QString SelectBase::triggerText() const {
  for (const ChoiceRow& r : config_.rows) {
    if (r.selected) return QString::fromStdString(r.label);
  }
  return QString::fromStdString(config_.label);
}

double SelectBase::menuMinWidth() const noexcept { return config_.filled ? std::max(width(), 1) : kMenuMinWidth; }

double SelectBase::shownRadius() const noexcept { return look_->shown().radius; }
double SelectBase::shownShadowAlpha() const noexcept { return look_->shown().shadowAlpha; }

QSize SelectBase::sizeHint() const { return combobox_ != nullptr ? combobox_->sizeHint() : menu_->sizeHint(); }

void SelectBase::resizeEvent(QResizeEvent*) {
  if (combobox_ != nullptr) {
    combobox_->setGeometry(rect());
    return;
  }
  menu_->setGeometry(rect());
  // A filled select lays out at the width it is given, and its menu is at least as wide.
  menu_->setMinWidth(menuMinWidth());
}

// Can be called repeatedly: with an executor, the animation ignores a target it already has, so a
// second queued call does not restart it.
void SelectBase::applyLook() {
  const ThemeData& t = AppTheme::of(this);
  // The combobox draws its own look; the select's effect only dims it.
  const bool shadow = combobox_ == nullptr && config_.filled;
  look_->retarget(fieldLookFor(t, shadow), ThemeScope::executorOf(this));
  effect_->setOpacity(config_.onChosen ? 1.0 : 0.5);
  if (combobox_ != nullptr) effect_->setOpacity(1.0);  // the combobox dims itself
}

// valueChanged only reaches a combobox that is kept; a menu form is always replaced, along with
// its trigger. config_ is stored first because the new form is built from it.
void SelectBase::rebuild(Config config, bool valueChanged) {
  const bool wasSearchable = combobox_ != nullptr;
  config_ = std::move(config);
  // The old form goes after the current event: a rebuild may come from inside one of its entries.
  const auto retire = [](QWidget* old) {
    if (old == nullptr) return;
    // An open menu is closed before its dropdown goes, as its entries were built from the previous
    // rows and refer to them by index.
    if (auto* dropdown = dynamic_cast<AppDropdownMenu*>(old); dropdown != nullptr && dropdown->isOpen()) {
      dropdown->menu()->close();
    }
    old->hide();
    old->deleteLater();
  };
  if (config_.searchable) {
    retire(menu_);
    menu_ = nullptr;
    if (wasSearchable) {
      static_cast<SearchableSelect*>(combobox_)->reconfigure(comboboxConfig(config_), valueChanged);
    } else {
      combobox_ = new SearchableSelect(comboboxConfig(config_), this);
      setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      combobox_->setGeometry(rect());
      combobox_->show();
    }
    applyLook();
    return;
  }
  retire(combobox_);
  combobox_ = nullptr;
  retire(menu_);
  AppDropdownMenu::Config menu;
  menu.enabled = static_cast<bool>(config_.onChosen);
  menu.maxHeight = kMenuMaxHeight;
  menu.minWidth = kMenuMinWidth;
  // Works on config_ as it is at the time of the call. Without rows the menu holds just the
  // emptyLabel text.
  menu.items = [this] {
    if (config_.rows.empty()) return std::vector<QWidget*>{new AppMenuLabel(config_.emptyLabel)};
    const ThemeData& t = AppTheme::of(this);
    // The list keeps this factory and calls it when a row is needed, so it captures an index
    // rather than a row, and config_.rows must still hold that index then.
    auto make = [this](std::size_t i) -> QWidget* {
      const ChoiceRow& row = config_.rows[i];
      AppMenuItem::Config item;
      item.label = row.label;
      if (config_.onChosen && row.enabled) {
        item.onPressed = [this, i] {
          // A copy: the handler may rebuild this select, replacing the one stored.
          const auto chosen = config_.onChosen;
          chosen(i);
        };
      }
      item.selected = row.selected;
      item.trailingCheck = true;
      item.closeOnActivate = config_.closeOnActivate;
      return new AppMenuItem(std::move(item));
    };
    // The padding lies outside the list, so it is taken off: with 4 above and below, a 320-pixel
    // menu leaves the list 312.
    const Insets pad = AppMenuStyle::panel(t).padding;
    // Long option lists scroll inside the menu's 320 pixels.
    return std::vector<QWidget*>{new SelectMenuList(config_.rows.size(), make, widestRow(config_.rows, t),
                                                    kMenuMaxHeight - pad.top - pad.bottom)};
  };
  menu.builder = [this](QWidget* parent, std::function<void()> toggle) {
    auto* trigger = new SelectTrigger(this, parent);
    trigger->setAccessibleName(QString::fromStdString(config_.label));
    if (toggle) QObject::connect(trigger, &QAbstractButton::clicked, trigger, toggle);
    return trigger;
  };
  // Filled, the select stretches to the width a layout offers; otherwise it keeps to its content.
  setSizePolicy(config_.filled ? QSizePolicy::Expanding : QSizePolicy::Maximum, QSizePolicy::Fixed);
  menu_ = new AppDropdownMenu(std::move(menu), this);
  menu_->setGeometry(rect());
  menu_->setMinWidth(menuMinWidth());
  // menu_ must already be the new dropdown here, because the look callback may repaint its
  // trigger.
  applyLook();
  menu_->show();
}

}  // namespace velmor::ui::detail
