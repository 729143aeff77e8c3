/*
 * An editable combo box: a line edit and caret in a painted box, with a menu of rows that narrows
 * as the user types. Typing stores a query and refilters the menu, while a click, the caret or the
 * Down key opens it with an empty query and all rows. A choice goes out through onChosen, and the
 * shown label changes when reconfigure delivers new rows. Closing the menu runs restore, which
 * drops the typed text in favour of the selected label. Theme changes are noticed while the box
 * paints and applied later through the event loop.
 */
#include <velmor_ui/combobox.hpp>

#include <cmath>

#include <QtCore/QMetaObject>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>

#include "select_parts.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui::detail {
namespace {

// What the field's own palette and font were set from.
std::vector<Argb> lookKey(const ThemeData& t) {
  // The box compares this list with styledFor_ at each paint, so a colour applyLook takes from the
  // theme has to be in it for a change to be noticed. The font size is kept in sixteenths: 13.5
  // becomes 216.
  const TextStyle style = AppTheme::isDesktop(t) ? t.textTheme.bodyMedium : t.textTheme.bodyLarge;
  return {style.color.value_or(t.scheme.onSurface),
          AppTheme::inputHintStyle(t, style).color.value_or(t.scheme.onSurfaceVariantOr()),
          t.textSelection ? t.textSelection->selection : 0,
          t.scheme.onSurface,
          t.scheme.shadow,
          static_cast<Argb>(std::lround(style.size.value_or(0) * 16))};
}

// The caret after the field: 16-pixel glyph, 3 pixels of padding, no press overlay.
class ComboCaret final : public QAbstractButton {
 public:
  explicit ComboCaret(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(22, 22);
    setObjectName(QStringLiteral("comboboxCaret"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.setFont(iconFont(IconFace::regular, 16));
    const Argb caret = t.scheme.onSurfaceVariantOr();
    p.setPen(QColor::fromRgba(AppTheme::isCompactInspector(t) ? caret : atAlpha(caret, 0.5)));
    p.drawText(rect().adjusted(3, 3, -3, -3), Qt::AlignCenter, glyphText(IconGlyph::caretDown));
  }
};

}  // namespace

// The field box: fill, border and the text field with the caret. The shadow is the control's
// effect, drawn outside the box.
class ComboboxBox final : public QWidget {
 public:
  explicit ComboboxBox(ComboboxBase* owner) : QWidget(owner), owner_(owner) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    const double radius = owner_->look_->shown().radius;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool isCompact = AppTheme::isCompactInspector(t);
    // The half-pixel inset centres the one-pixel border on whole pixels. The compact look draws no
    // border and fills the full rectangle.
    const QRectF r = isCompact ? QRectF(rect()) : QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    p.fillPath(path, QColor::fromRgba(AppTheme::comboboxBackground(t)));
    if (!isCompact) {
      p.setPen(QPen(QColor::fromRgba(t.scheme.outlineVariant), 1));
      p.drawPath(path);
    }
    // A theme switch restyles the field; a density switch also moves radius and shadow over 100 ms.
    if (owner_->look_->target() != fieldLookFor(t, true) || owner_->styledFor_ != lookKey(t)) {
      // Restyling changes font, palette and geometry, which must not happen inside a paint, so it
      // is queued. applyLook then records the new key and target, which makes the next paint find
      // them equal and stops the cycle.
      QPointer<ComboboxBase> owner(owner_);
      QMetaObject::invokeMethod(
          owner_,
          [owner] {
            if (owner) owner->applyLook();
          },
          Qt::QueuedConnection);
    }
  }

 private:
  ComboboxBase* owner_;
};

ComboboxBase::ComboboxBase(Config config, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      box_(new ComboboxBox(this)),
      field_(new QLineEdit(box_)),
      caret_(new ComboCaret(box_)),
      effect_(new FieldEffect(this)) {
  look_ = std::make_unique<FieldLookAnimation>([this] {
    effect_->setShadow(fieldShadowColor(AppTheme::of(this)), look_->shown().shadowAlpha, look_->shown().radius);
    box_->update();
  });
  setGraphicsEffect(effect_);
  // As wide as a layout offers; 240 where nothing bounds it.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  field_->setObjectName(QStringLiteral("comboboxField"));
  field_->setFrame(false);
  field_->setMinimumHeight(22);
  field_->setTextMargins(0, 1, 0, 1);
  field_->setAttribute(Qt::WA_MacShowFocusRect, false);
  field_->installEventFilter(this);
  caret_->installEventFilter(this);
  setFocusProxy(field_);
  box_->setFocusProxy(field_);
  auto* row = new QHBoxLayout(box_);
  row->setSpacing(0);
  row->addWidget(field_, 1);
  row->addWidget(caret_, 0, Qt::AlignVCenter);
  // textEdited fires for user edits and not for setText, so restoring the label in code neither
  // filters nor opens the menu.
  QObject::connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Typing filters at once and opens the menu, keeping what was typed.
    query_ = text;
    if (!isOpen()) {
      openMenu();
    } else {
      refilter();
    }
  });
  QObject::connect(caret_, &QAbstractButton::clicked, this, [this] {
    if (!config_.onChosen) return;
    if (isOpen()) {
      closeMenu();
    } else {
      open();
    }
  });
  prepareRows();
  field_->setText(selectedLabel());
  applyLook();
}

ComboboxBase::~ComboboxBase() {
  mounted_ = false;
  // The menu is parented to an overlay layer rather than to this control, so it has to be deleted
  // here. onClosed is cleared first, or closing could call restore on an object being destroyed.
  if (menu_) {
    menu_->onClosed = nullptr;
    delete menu_.data();
  }
}

bool ComboboxBase::isOpen() const noexcept { return menu_ && menu_->isOpen(); }

QString ComboboxBase::selectedLabel() const {
  for (const ChoiceRow& r : config_.rows) {
    if (r.selected) return QString::fromStdString(r.label);
  }
  return {};
}

std::vector<std::size_t> ComboboxBase::filtered() const {
  std::vector<std::size_t> out;
  // An empty query keeps all rows; otherwise any substring counts. The results are indices into
  // config_.rows, in row order, which holds as long as prepareRows has run for the current rows.
  const QString q = query_.toLower();
  for (std::size_t i = 0; i < lowered_.size(); ++i) {
    if (q.isEmpty() || lowered_[i].contains(q)) out.push_back(i);
  }
  return out;
}

void ComboboxBase::prepareRows() {
  // Matching a joined text cannot cross from one term into the next: the separator never occurs
  // in a typed query.
  lowered_.clear();
  lowered_.reserve(config_.rows.size());
  for (const ChoiceRow& r : config_.rows) {
    // A row "Blue" with the terms "Navy" and "Sky" is stored as blue, navy and sky with null
    // characters between them, so "av" matches and "en" does not.
    QString all = QString::fromStdString(r.label).toLower();
    for (const std::string& term : r.searchTerms) {
      all += QChar(0);
      all += QString::fromStdString(term).toLower();
    }
    lowered_.push_back(std::move(all));
  }
}

QSize ComboboxBase::sizeHint() const {
  const ThemeData& t = AppTheme::of(this);
  int height = 24;
  if (AppTheme::isDesktop(t)) height = static_cast<int>(t.input && t.input->minHeight ? *t.input->minHeight : 36);
  return {kUnboundedWidth, height};
}

void ComboboxBase::resizeEvent(QResizeEvent*) { box_->setGeometry(rect()); }

void ComboboxBase::applyLook() {
  const ThemeData& t = AppTheme::of(this);
  const bool isCompact = AppTheme::isCompactInspector(t);
  const bool isDesktop = AppTheme::isDesktop(t);
  box_->layout()->setContentsMargins(isCompact ? 8 : 12, 0, isCompact ? 0 : 4, 0);
  const TextStyle style = isDesktop ? t.textTheme.bodyMedium : t.textTheme.bodyLarge;
  field_->setFont(fontOf(style));
  QPalette palette = field_->palette();
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Text, QColor::fromRgba(style.color.value_or(t.scheme.onSurface)));
  palette.setColor(QPalette::PlaceholderText,
                   QColor::fromRgba(AppTheme::inputHintStyle(t, style).color.value_or(t.scheme.onSurfaceVariantOr())));
  if (t.textSelection) {
    palette.setColor(QPalette::Highlight, QColor::fromRgba(t.textSelection->selection));
    palette.setColor(QPalette::HighlightedText, QColor::fromRgba(t.scheme.onSurface));
  }
  field_->setPalette(palette);
  field_->setPlaceholderText(QString::fromStdString(config_.hintText));
  field_->setEnabled(static_cast<bool>(config_.onChosen));
  field_->setAccessibleName(QString::fromStdString(config_.label));
  setAccessibleName(QString::fromStdString(config_.label));
  effect_->setOpacity(config_.onChosen ? 1.0 : 0.5);
  styledFor_ = lookKey(t);
  // The arguments to fieldLookFor must be the same as in the box's paint check. If they differed,
  // each paint could queue another restyle.
  look_->retarget(fieldLookFor(t, true), ThemeScope::executorOf(this));
  updateGeometry();
}

void ComboboxBase::reconfigure(Config config, bool valueChanged) {
  const bool wasOpen = isOpen();
  config_ = std::move(config);
  prepareRows();
  entriesStale_ = true;
  if (!config_.onChosen && wasOpen) closeMenu();
  // While the menu is open and the value has not changed, the field may hold typed text, which is
  // left alone.
  if (valueChanged || !isOpen()) field_->setText(selectedLabel());
  if (isOpen()) {
    // The rows may have changed, so an open menu is rebuilt and not just refiltered. query_
    // survives this, and the new menu opens with the same filter.
    ensureMenu(true);
    refilter();
    menu_->open();
  }
  applyLook();
}

void ComboboxBase::buildEntries() {
  auto make = [this](std::size_t i) -> QWidget* {
    const ChoiceRow& row = config_.rows[i];
    AppMenuItem::Config item;
    item.label = row.label;
    if (config_.onChosen && row.enabled) {
      // The entry remembers a row index, not the row, so it is valid only for the rows it was
      // built from. That is why reconfigure marks the entries stale.
      item.onPressed = [this, i] {
        // A copy: the handler may reconfigure this control, replacing the one stored.
        const auto chosen = config_.onChosen;
        chosen(i);
      };
    }
    item.selected = row.selected;
    item.trailingCheck = true;
    item.requestFocusOnHover = false;
    item.closeOnActivate = true;
    return new AppMenuItem(std::move(item));
  };
  const ThemeData& t = AppTheme::of(this);
  const MenuPanelStyle style = AppMenuStyle::panel(t, width());
  // The panel's vertical padding is taken off, so that list and padding together stay within
  // kMenuMaxHeight.
  list_ = new SelectMenuList(config_.rows.size(), make, widestRow(config_.rows, t),
                             kMenuMaxHeight - style.padding.top - style.padding.bottom,
                             new AppMenuLabel(config_.emptyLabel));
  entriesStale_ = false;
}

void ComboboxBase::ensureMenu(bool rebuild) {
  // A closed menu is reused unless something it was built on has changed: the rows, the overlay
  // layer it sits in or the control's width, which is kept as a property on the menu.
  const bool windowMoved = menu_ && menu_->parentWidget() != &OverlayLayer::of(box_);
  const bool widthChanged = menu_ && menu_->property("velmorMinWidth").toInt() != width();
  if (menu_ && !rebuild && !entriesStale_ && !windowMoved && !widthChanged) return;
  if (menu_) {
    // Closed quietly and deleted after the event: one of its entries may be running now.
    AnchoredMenu* old = menu_.data();
    // With the handler still set, closing would run restore, which resets the field and clears the
    // query in the middle of typing.
    old->onClosed = nullptr;
    old->close();
    old->deleteLater();
    list_ = nullptr;
  }
  buildEntries();
  AnchoredMenu::Options options;
  options.style = AppMenuStyle::panel(AppTheme::of(this), width());
  options.style.maximumSize = Size{Size::unbounded, kMenuMaxHeight};
  options.maxHeight = kMenuMaxHeight;
  options.offset = QPoint(0, 4);
  menu_ = new AnchoredMenu(box_, list_, options, AnchoredMenu::containing(this));
  menu_->setProperty("velmorMinWidth", width());
  menu_->onClosed = [this] { restore(); };
}

// Leaves query_ as it is, because the typing path relies on it. The rows are filtered before the
// menu opens, so it comes up at the filtered content.
void ComboboxBase::openMenu() {
  if (!config_.onChosen || isOpen()) return;
  ensureMenu(false);
  refilter();
  menu_->open();
}

void ComboboxBase::closeMenu() {
  if (isOpen()) menu_->close();
}

void ComboboxBase::open() {
  if (!config_.onChosen || isOpen()) return;
  // Without this an earlier query could hide rows. The text is then selected as a whole, so the
  // first key typed replaces the current label.
  query_.clear();
  field_->setFocus(Qt::OtherFocusReason);
  field_->setSelection(0, static_cast<int>(field_->text().size()));
  openMenu();
}

void ComboboxBase::restore() {
  field_->setText(selectedLabel());
  if (mounted_) query_.clear();
  // Keyboard focus comes back to the field when it was in the menu.
  if (mounted_ && QApplication::focusWidget() == nullptr) field_->setFocus(Qt::PopupFocusReason);
}

void ComboboxBase::refilter() {
  if (list_ == nullptr) return;
  const std::vector<std::size_t> matches = filtered();
  // The flags follow the current rows, so list_ must have been built from the same ones; openMenu
  // and reconfigure call ensureMenu first for that reason.
  std::vector<bool> visible(config_.rows.size(), false);
  for (const std::size_t i : matches) visible[i] = true;
  list_->showOnly(visible);
  if (isOpen()) refitMenu(*menu_, *box_, AppMenuStyle::panel(AppTheme::of(this), width()), kMenuMaxHeight);
}

void ComboboxBase::chooseFirstEnabled() {
  // The matches are collected before closeMenu, whose restore clears the query. If rows 1 and 4
  // match and 1 is disabled, 4 is chosen; with no enabled match the menu stays open.
  for (const std::size_t i : filtered()) {
    if (!config_.rows[i].enabled) continue;
    closeMenu();
    const auto chosen = config_.onChosen;  // the handler may reconfigure this control
    chosen(i);
    return;
  }
}

bool ComboboxBase::handleKey(QKeyEvent* event) {
  if (!config_.onChosen || event->isAutoRepeat()) return false;
  switch (event->key()) {
    case Qt::Key_Escape:
      // With the menu closed, Escape and Enter are not consumed, so the surrounding window can
      // still act on them.
      if (!isOpen()) return false;
      closeMenu();
      return true;
    case Qt::Key_Down:
      // The first press opens the menu and leaves focus in the field; a second moves it to the
      // first focusable entry.
      if (!isOpen()) {
        open();
        return true;
      }
      if (QWidget* first = list_ != nullptr ? list_->firstFocusable() : nullptr) first->setFocus(Qt::TabFocusReason);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!isOpen()) return false;
      chooseFirstEnabled();
      return true;
    default:
      return false;
  }
}

bool ComboboxBase::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && (watched == field_ || watched == caret_)) {
    return handleKey(static_cast<QKeyEvent*>(event));
  }
  if (watched == field_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    // After the field has placed its cursor, so the whole-text selection stands.
    QPointer<ComboboxBase> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) self->open();
        },
        Qt::QueuedConnection);
  }
  // Other events, the mouse release included, still reach the watched widget.
  return false;
}

}  // namespace velmor::ui::detail
