/*
 * Builds the rows of a layer's editor and stacks them in a column, with helpers that turn typed
 * numbers and colour channels into stored values and text. There are no Qt layouts here: a row or
 * the column computes its height for a width, and its resize handler places the children by the
 * same sums, so the two must be changed together. When a child asks for a new layout, the
 * containers that place children of varying height put them anew and pass the request up. The rows
 * show what their config says and report edits through callbacks.
 */
#include "layer_editor_rows.hpp"

#include <algorithm>
#include <cmath>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "panel_support.hpp"
#include <velmor/features/properties/property_color_picker.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties::detail {

namespace {

// Room for the key button and the menu, each kKeyHeight wide.
constexpr int kKeyPairWidth = 48;
constexpr int kKeyHeight = 24;
constexpr int kRowGap = 4;
constexpr int kModeHeight = 24;
constexpr int kModeGap = 8;
constexpr char32_t kCheckGlyph = 0xE182;

QColor rowColor(ui::Argb c) { return QColor::fromRgba(c); }

// The heights and the placements both go through this function, which keeps them in step for
// widgets that wrap and widgets that do not.
int heightOf(const QWidget* w, int width) {
  return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
}

// The key button and the keyframe menu side by side, or nothing (a spacer).
// Made inside `parent`, so its buttons take the theme there.
QWidget* keyPair(QWidget* parent, const std::optional<LayerKeyControls>& keys) {
  auto* pair = new QWidget(parent);
  // The empty widget is still put into the slot, so a row without keys has the same field width as
  // its neighbours.
  if (!keys) return pair;
  QWidget* button = keys->controls->button(pair, keys->ids, keys->label, keys->key + "-key");
  QWidget* menu = keys->controls->menu(pair, keys->ids, keys->label, keys->key);
  button->setGeometry(0, 0, kKeyHeight, kKeyHeight);
  menu->setGeometry(kKeyHeight, 0, kKeyHeight, kKeyHeight);
  return pair;
}

}  // namespace

// The first entry with that name wins; a missing field gives nullopt, which differs from a stored
// 0.
std::optional<double> fieldValue(const editor::ParameterValues& values, std::string_view field) {
  for (const auto& [name, value] : values) {
    if (name == field) return value;
  }
  return std::nullopt;
}

// Makes the submit function of a field that shows its value multiplied by scale. With a scale of
// 100, a typed 50 is checked and sent as 0.5, so the definition's limits apply to the stored
// value. The scale must not be 0. The definition is captured by value because the returned
// function outlives this call.
std::function<async::Task<bool>(double)> definedSubmit(
    native_bridge::LayerParameterDefinition definition, double scale, std::string field,
    std::function<async::Task<bool>(editor::ParameterValues)> onChange) {
  return [definition, scale, field = std::move(field), onChange = std::move(onChange)](double typed) {
    const double value = typed / scale;
    // A refused value gives a finished answer of false and never reaches onChange. The coroutine
    // lambda captures nothing, which matters: the lambda object is gone at the end of this
    // statement, while its task may run later.
    if (!definition.accepts(value) || !onChange) return []() -> async::Task<bool> { co_return false; }();
    return onChange({{field, value}});
  };
}

// Gives six digits without a leading sign: (1, 0.5, 0) becomes 255, 128, 0 and so "FF8000".
// Channels outside 0 to 1 are clamped and non-finite ones count as 0.
std::string hexColor(double r, double g, double b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const double channel : {r, g, b}) {
    const double scaled = std::isfinite(channel) ? std::round(channel * 255) : 0;
    const int c = static_cast<int>(std::clamp(scaled, 0.0, 255.0));
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 15]);
  }
  return text;
}

// Rounds and clamps as hexColor does, so a swatch and its text agree: (1, 0.5, 0) gives
// 0xFFFF8000.
ui::Argb opaqueColor(double r, double g, double b) {
  const auto channel = [](double v) {
    return static_cast<ui::Argb>(std::clamp(std::isfinite(v) ? std::round(v * 255) : 0.0, 0.0, 255.0));
  };
  return 0xFF000000u | channel(r) << 16 | channel(g) << 8 | channel(b);
}

// --- number row ----------------------------------------------------------------------------------

NumberRow::NumberRow(Config config, QWidget* parent) : QWidget(parent) {
  input_ = new PropertyNumberInput(std::move(config.input), this);
  keys_ = new WidgetSlot(QSize(kKeyPairWidth, kKeyHeight), this);
  keys_->setChild(keyPair(keys_, config.keys));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The input widget stays and only takes a new config, while the key pair is built anew each time.
// Pointers to the old buttons must not be kept across this call.
void NumberRow::setConfig(Config config) {
  input_->setConfig(std::move(config.input));
  keys_->setChild(keyPair(keys_, config.keys));
  updateGeometry();
}

// At a width of 300 the field gets 300 - 48 - 4 = 248. If it is 40 tall there, the row is 44 with
// the gap below it; a lower field still leaves the 24 pixels the keys need.
int NumberRow::heightForWidth(int width) const {
  return std::max(kKeyHeight, heightOf(input_, std::max(0, width - kKeyPairWidth - kRowGap))) + kRowGap;
}

bool NumberRow::event(QEvent* event) {
  // A child's size has changed. Without a Qt layout the row must place its children itself; the
  // null event is fine because resizeEvent does not read it.
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    resizeEvent(nullptr);
  }
  const bool handled = QWidget::event(event);
  // A row made hidden (in a popover not yet open) places its keys again once its field has its
  // size: the field's box is known only then.
  if (event->type() == QEvent::Show) resizeEvent(nullptr);
  return handled;
}

void NumberRow::resizeEvent(QResizeEvent*) {
  const int fieldWidth = std::max(0, width() - kKeyPairWidth - kRowGap);
  const int fieldHeight = heightOf(input_, fieldWidth);
  input_->setGeometry(0, 0, fieldWidth, fieldHeight);
  // Level with the box, which stands below a label shown above it.
  const QRect box = input_->field()->boxRect();
  // The middle of the field stands in until the box has a valid rectangle. With a box centre at 30
  // the keys start at 30 - 12 = 18, and they are kept from rising above the row.
  const int centre = box.isValid() ? box.center().y() : fieldHeight / 2;
  keys_->move(width() - kKeyPairWidth, std::max(0, centre - kKeyHeight / 2));
}

// --- colour row ----------------------------------------------------------------------------------

namespace {
constexpr int kColorLabelHeight = 18;
}

ColorRow::ColorRow(Config config, QWidget* parent) : QWidget(parent), label_(std::move(config.label)) {
  input_ = new PropertyColorInput(std::move(config.input), this);
  keys_ = new WidgetSlot(QSize(kKeyPairWidth, kKeyHeight), this);
  keys_->setChild(keyPair(keys_, config.keys));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Only the label is painted by this widget itself, so only a changed label needs a repaint from
// here.
void ColorRow::setConfig(Config config) {
  if (config.label != label_) {
    label_ = std::move(config.label);
    update();
  }
  input_->setConfig(std::move(config.input));
  keys_->setChild(keyPair(keys_, config.keys));
  updateGeometry();
}

int ColorRow::heightForWidth(int width) const {
  return kColorLabelHeight + std::max(kKeyHeight, heightOf(input_, std::max(0, width - kKeyPairWidth - kRowGap))) +
         kRowGap;
}

bool ColorRow::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    resizeEvent(nullptr);
  }
  return QWidget::event(event);
}

// The top 18 pixels stay free for the label drawn in paintEvent; the field and the keys both start
// right below it.
void ColorRow::resizeEvent(QResizeEvent*) {
  const int fieldWidth = std::max(0, width() - kKeyPairWidth - kRowGap);
  input_->setGeometry(0, kColorLabelHeight, fieldWidth, heightOf(input_, fieldWidth));
  keys_->move(width() - kKeyPairWidth, kColorLabelHeight);
}

void ColorRow::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  const ui::TextStyle style = ui::AppTheme::propertyLabelStyle(t);
  QPainter p(this);
  p.setFont(ui::fontOf(style));
  p.setPen(rowColor(style.color.value_or(t.scheme.onSurfaceVariantOr())));
  p.drawText(QRect(0, 0, width(), kColorLabelHeight), Qt::AlignLeading | Qt::AlignVCenter, label_);
}

// --- mode row ------------------------------------------------------------------------------------

ModeRow::ModeRow(Config config, QWidget* parent) : QWidget(parent) {
  select_ = new ui::AppSelect<int>(selectConfig(config), this);
  select_->setObjectName(QString::fromStdString(config.key));
  // The select fills the upper 24 pixels; the 8 below it are the gap to the next row.
  setFixedHeight(kModeHeight + kModeGap);
}

// Shared by the constructor and setConfig, so a new option of the row has to be carried over in
// this one place.
ui::AppSelect<int>::Config ModeRow::selectConfig(const Config& config) {
  ui::AppSelect<int>::Config c;
  c.value = config.value;
  for (const auto& [value, label] : config.options) c.options.emplace_back(value, label.toStdString());
  c.onChanged = config.onChanged;
  c.label = config.label.toStdString();
  c.emptyLabel = config.emptyLabel.toStdString();
  c.filled = true;
  c.height = kModeHeight;
  return c;
}

void ModeRow::setConfig(Config config) {
  select_->setObjectName(QString::fromStdString(config.key));
  select_->setConfig(selectConfig(config));
}

void ModeRow::resizeEvent(QResizeEvent*) { select_->setGeometry(0, 0, width(), kModeHeight); }

// --- check row -----------------------------------------------------------------------------------

CheckRow::CheckRow(Config config, QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setConfig(std::move(config));
}

// A missing onChanged makes the row read-only: it is disabled and painted faded.
void CheckRow::setConfig(Config config) {
  config_ = std::move(config);
  setObjectName(QString::fromStdString(config_.key));
  setEnabled(static_cast<bool>(config_.onChanged));
  setAccessibleName(config_.title);
  update();
}

// Reports the wanted state but does not store it. The tick changes only when the owner answers
// with a setConfig, so an owner that refuses leaves the row as it was.
void CheckRow::toggle() {
  if (config_.onChanged) config_.onChanged(!config_.checked);
}

// Acts on release, and only inside the row, so dragging off the row before letting go cancels the
// click.
void CheckRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) toggle();
}

void CheckRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) {
    toggle();
    return;
  }
  QWidget::keyPressEvent(event);
}

void CheckRow::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool on = isEnabled();
  const QRectF box(1, (height() - 16) / 2.0, 16, 16);
  QPainterPath path;
  // Moved in by half a pixel so that the one-pixel outline falls on whole pixels instead of being
  // smeared over two.
  path.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
  const ui::Argb ink = on ? t.scheme.primary : ui::atAlpha(t.scheme.onSurface, 0.38);
  if (config_.checked) {
    p.fillPath(path, rowColor(ink));
    p.setFont(ui::iconFont(ui::IconFace::regular, 12));
    p.setPen(rowColor(on ? t.scheme.onPrimary : t.scheme.surface));
    p.drawText(box, Qt::AlignCenter, ui::glyphText(kCheckGlyph));
  } else {
    p.setPen(QPen(rowColor(on ? t.scheme.outline : ui::atAlpha(t.scheme.onSurface, 0.38)), 1));
    p.drawPath(path);
  }
  if (hasFocus()) {
    p.setPen(QPen(rowColor(t.scheme.primary), 1));
    p.drawRoundedRect(box.adjusted(-2, -2, 2, 2), 4, 4);
  }
  const ui::TextStyle style = t.textTheme.bodyMedium;
  p.setFont(ui::fontOf(style));
  p.setPen(rowColor(on ? style.color.value_or(t.scheme.onSurface) : ui::atAlpha(t.scheme.onSurface, 0.38)));
  p.drawText(QRectF(26, 0, width() - 26, height()), Qt::AlignLeading | Qt::AlignVCenter, config_.title);
}

// --- column --------------------------------------------------------------------------------------

LayerEditorColumn::LayerEditorColumn(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The rows are destroyed at once, not when control returns to the event loop. A call from one of a
// row's own handlers would come back into a deleted object.
void LayerEditorColumn::clearRows() {
  for (QWidget* row : rows_) delete row;
  rows_.clear();
}

// The column owns the row from here on. setParent hides a widget, so show has to follow it. The
// order of the calls is the order from top to bottom.
void LayerEditorColumn::addRow(QWidget* row) {
  row->setParent(this);
  row->show();
  rows_.push_back(row);
}

// Adds no spacing of its own: the gaps are part of the rows' heights. Without rows the height is
// 0.
int LayerEditorColumn::heightForWidth(int width) const {
  int h = 0;
  for (const QWidget* row : rows_) h += heightOf(row, width);
  return h;
}

bool LayerEditorColumn::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    resizeEvent(nullptr);
  }
  return QWidget::event(event);
}

// Gives the rows the full width and the heights heightForWidth summed, so together they fill
// exactly the height the column asked for.
void LayerEditorColumn::resizeEvent(QResizeEvent*) {
  int y = 0;
  for (QWidget* row : rows_) {
    const int h = heightOf(row, width());
    row->setGeometry(0, y, width(), h);
    y += h;
  }
}

}  // namespace velmor::features::properties::detail
