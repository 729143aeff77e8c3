/*
 * Shows the effect layers and the stroke layers of a clip, each as a list with a key button, an
 * add control and an editor per layer. A configuration set from outside goes through `apply`,
 * which reads the layers from the stack, makes one item per layer and hands actions and items to a
 * shared list view. Callbacks in the items hold copies of the configured functions and of the
 * layer, so replacing `config_` does not pull anything from under them. The two lists differ
 * mainly in adding: effects open a menu of types, strokes are added at once. Both take their
 * height from the inner view.
 */
#include <cmath>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "layer_editor_rows.hpp"
#include "layer_list_view.hpp"
#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/effect_labels.hpp>
#include <velmor/features/properties/effect_properties.hpp>
#include <velmor/features/properties/property_color_picker.hpp>
#include <velmor/features/properties/property_number_format.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties {

namespace {

constexpr char32_t kPlusGlyph = 0xE3D4;

// The stroke's colour at its opacity, in a rounded box.
class StrokeSwatch final : public QWidget {
 public:
  // Clamping here lets `paintEvent` use the opacity unchecked: 1.4 is kept as 1 and -0.2 as 0.
  StrokeSwatch(ui::Argb color, double opacity) : color_(color), opacity_(std::clamp(opacity, 0.0, 1.0)) {
    setFixedSize(16, 16);
    // Presses go to the widget beneath, so the swatch does not swallow a click meant for its row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  [[nodiscard]] QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    // The half-pixel inset puts the 1-pixel outline on pixel centres: it covers 0 to 16 and is not
    // cut off by the fixed 16 by 16 size.
    box.addRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
    // Filled before the outline is drawn, so the box stays visible even at opacity 0.
    p.fillPath(box, QColor::fromRgba(ui::atAlpha(color_, opacity_)));
    p.setPen(QPen(QColor::fromRgba(t.scheme.outlineVariant), 1));
    p.drawPath(box);
  }

 private:
  ui::Argb color_;
  double opacity_;
};

// `onPressed` may be empty: the stroke list passes an empty function when no stroke can be added.
QWidget* addButton(QWidget* context, const QString& tooltip, std::string key, std::function<void()> onPressed) {
  return detail::inspectorIconButton(context, kPlusGlyph, tooltip, std::move(key), std::move(onPressed));
}

}  // namespace

// --- effects -------------------------------------------------------------------------------------

EffectList::EffectList(Config config, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      view_(new detail::LayerListView("effect", detail::textsOf(parent).effects(), this)) {
  // The height follows from the width through `heightForWidth`, and the layout may not stretch the
  // list beyond it.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  apply();
}

void EffectList::setConfig(Config config) {
  config_ = std::move(config);
  apply();
}

PropertyLayerRow* EffectList::row(const std::string& id) const { return view_->row(id); }

// Runs at construction and after every `setConfig`. `stack` and `controls` are used without a
// check, so a configuration must carry both.
void EffectList::apply() {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  layers_ = config_.stack->layers();
  QWidget* key =
      config_.controls->button(view_, config_.stack->parameterIds(), detail::utf8(texts.effects()), "effects-key");
  // The add menu is kept while its enabling holds, so an update leaves an open menu open; its
  // entries are made at each opening from the stack shown then.
  const bool editable = config_.editable;
  if (addMenu_ == nullptr || addMenuEnabled_ != editable) {
    ui::AppDropdownMenu::Config menu;
    // The menu may ask for its entries long after this call. The guarded pointer yields no entries
    // once the list is gone, and otherwise the configuration is read as it is at that moment.
    menu.items = [self = QPointer<EffectList>(this)] {
      std::vector<QWidget*> items;
      if (!self) return items;
      const Config& c = self->config_;
      for (const editor::ClipEffectType type : editor::kClipEffectTypes) {
        ui::AppMenuItem::Config item;
        item.label = detail::utf8(EffectTypeLabel::label(self, type));
        // A type the stack cannot take stays in the menu, only without an action.
        if (c.editable && c.onAdd && c.stack->canAdd(type))
          item.onPressed = [onAdd = c.onAdd, type] { onAdd(type).detach(); };
        items.push_back(new ui::AppMenuItem(std::move(item)));
      }
      return items;
    };
    menu.builder = [this, tooltip = texts.addEffect()](QWidget* parent, std::function<void()> open) -> QWidget* {
      // Styled under the list's theme: the menu is not in the tree yet.
      QWidget* trigger = addButton(this, tooltip, "effect-add", std::move(open));
      trigger->setParent(parent);
      return trigger;
    };
    menu.enabled = editable;
    menu.minWidth = 160;
    addMenu_ = new ui::AppDropdownMenu(std::move(menu));
    addMenuEnabled_ = editable;
  }
  view_->setActions(key, addMenu_);

  detail::LayerListView::Config c;
  for (const editor::ClipEffectLayer& layer : layers_) {
    detail::LayerListView::Item item;
    item.id = layer.id;
    item.label = detail::utf8(EffectTypeLabel::label(this, layer.type));
    item.layerEnabled = layer.enabled;
    // Both editor callbacks copy the layer: they work on the values of this `apply`, while the
    // next one overwrites `layers_`.
    item.makeEditor = [makeConfig = config_.editor, layer](QWidget* parent) -> QWidget* {
      return new EffectParameterEditor(makeConfig(layer), parent);
    };
    item.updateEditor = [makeConfig = config_.editor, layer](QWidget* editor) {
      // The cast is unchecked. It relies on the view passing back only widgets that `makeEditor`
      // made.
      static_cast<EffectParameterEditor*>(editor)->setConfig(makeConfig(layer));
    };
    // The task is detached, so the list does not wait for the outcome; a failure comes back as
    // `error` in a later configuration.
    if (config_.onToggle) item.onToggle = [on = config_.onToggle, layer] { on(layer).detach(); };
    if (config_.onRemove) item.onRemove = [on = config_.onRemove, layer] { on(layer).detach(); };
    c.items.push_back(std::move(item));
  }
  c.editable = editable;
  if (config_.onReorder)
    c.onReorder = [on = config_.onReorder](std::vector<std::string> ids) { on(std::move(ids)).detach(); };
  c.error = config_.error.value_or(QString());
  view_->setConfig(std::move(c));
  // The number or height of the rows may have changed, so the parent's layout has to ask for the
  // height again.
  updateGeometry();
}

int EffectList::heightForWidth(int width) const { return view_->heightForWidth(width); }
void EffectList::resizeEvent(QResizeEvent*) { view_->setGeometry(rect()); }

// No layout is installed on this widget, so Qt sends it a layout request when the view's size
// needs change. It is passed upwards and the view is fitted again by hand.
bool EffectList::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    view_->setGeometry(rect());
  }
  return QWidget::event(event);
}

// --- strokes -------------------------------------------------------------------------------------

std::string StrokeList::rowLabel(const editor::ClipStrokeLayer& layer) {
  // Gives a text such as "3 · 80%". A whole width is shown without decimals, 2.5 with one; an
  // opacity of 0.8 becomes 80. A missing width or opacity counts as 1.
  const double width = detail::fieldValue(layer.values, "width").value_or(1);
  const double opacity = detail::fieldValue(layer.values, "opacity").value_or(1);
  const std::string shownWidth = width == std::round(width) ? formatFixed(width, 0) : formatFixed(width, 1);
  return shownWidth + " \u00B7 " + formatFixed(std::round(opacity * 100), 0) + "%";
}

StrokeList::StrokeList(Config config, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      view_(new detail::LayerListView("stroke", detail::textsOf(parent).strokes(), this)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  apply();
}

void StrokeList::setConfig(Config config) {
  config_ = std::move(config);
  apply();
}

PropertyLayerRow* StrokeList::row(const std::string& id) const { return view_->row(id); }

void StrokeList::apply() {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  layers_ = config_.stack->layers();
  QWidget* key =
      config_.controls->button(view_, config_.stack->parameterIds(), detail::utf8(texts.strokes()), "strokes-key");
  std::function<void()> add;
  // At the maximum number of strokes, or while editing is off, `add` stays empty and the button
  // has no action.
  if (config_.editable && config_.onAdd && layers_.size() < editor::kMaximumStrokes) {
    add = [on = config_.onAdd] { on().detach(); };
  }
  // Made anew at every call, unlike the effects' menu: there is no open menu that an update could
  // close.
  view_->setActions(key, addButton(view_, texts.addStroke(), "stroke-add", std::move(add)));

  detail::LayerListView::Config c;
  for (const editor::ClipStrokeLayer& layer : layers_) {
    detail::LayerListView::Item item;
    item.id = layer.id;
    item.label = rowLabel(layer);
    item.layerEnabled = layer.enabled;
    item.title = detail::utf8(texts.stroke());
    // A missing channel counts as 0 but a missing opacity as 1, so an incomplete layer still gets
    // a visible swatch.
    const auto channel = [&](const char* field) { return detail::fieldValue(layer.values, field).value_or(0); };
    const ui::Argb color = detail::opaqueColor(channel("color.r"), channel("color.g"), channel("color.b"));
    const double opacity = detail::fieldValue(layer.values, "opacity").value_or(1);
    item.makeIcon = [color, opacity]() -> QWidget* { return new StrokeSwatch(color, opacity); };
    item.makeEditor = [makeConfig = config_.editor, layer](QWidget* parent) -> QWidget* {
      return new StrokeParameterEditor(makeConfig(layer), parent);
    };
    item.updateEditor = [makeConfig = config_.editor, layer](QWidget* editor) {
      static_cast<StrokeParameterEditor*>(editor)->setConfig(makeConfig(layer));
    };
    // The callback receives the layer as shown; the panel derives the state to switch to from its
    // `enabled`.
    if (config_.onToggle) item.onToggle = [on = config_.onToggle, layer] { on(layer).detach(); };
    if (config_.onRemove) item.onRemove = [on = config_.onRemove, layer] { on(layer).detach(); };
    c.items.push_back(std::move(item));
  }
  c.editable = config_.editable;
  if (config_.onReorder)
    c.onReorder = [on = config_.onReorder](std::vector<std::string> ids) { on(std::move(ids)).detach(); };
  c.error = config_.error.value_or(QString());
  view_->setConfig(std::move(c));
  updateGeometry();
}

int StrokeList::heightForWidth(int width) const { return view_->heightForWidth(width); }
void StrokeList::resizeEvent(QResizeEvent*) { view_->setGeometry(rect()); }

// Relays the view's size changes in the same way as the effect list.
bool StrokeList::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    view_->setGeometry(rect());
  }
  return QWidget::event(event);
}

}  // namespace velmor::features::properties
