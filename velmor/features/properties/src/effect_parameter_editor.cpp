/*
 * Builds the editors for the parameters of one effect layer or one stroke layer. `effectRows` and
 * `strokeRows` turn a configuration into a list of row specifications, with `LayerRows` filling in
 * the parts the fields share. `PlannedColumn` then compares the keys of that list with those on
 * show and either updates the rows in place or makes them all anew. The editors take this path at
 * construction, on a new configuration and on a language change. Edits leave through `onChange`
 * and `onType`; the code here does not write to the layer itself.
 */
#include <velmor/features/properties/effect_parameter_editor.hpp>

#include <cmath>
#include <variant>

#include "layer_editor_rows.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/effect_labels.hpp>
#include <velmor/features/properties/property_color_picker.hpp>
#include <velmor_native_bridge/model/automation.hpp>

namespace velmor::features::properties {

namespace detail {

namespace {

using RowSpec = std::variant<NumberRow::Config, ColorRow::Config, ModeRow::Config, CheckRow::Config>;

// Number and colour rows keep their key in the nested `input`, choice and check rows directly in
// the configuration.
std::string specKey(const RowSpec& spec) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, NumberRow::Config> || std::is_same_v<C, ColorRow::Config>) {
          return c.input.key;
        } else {
          return c.key;
        }
      },
      spec);
}

// What a field's typed values are keyed by: the panel's identity and the layer's.
PropertyOperationKey inputKey(const PropertyOperationKey& identity, const std::string& layerId,
                              std::optional<std::int64_t> type) {
  // The layer's id keeps the same field of two layers apart. With the effect type added, what was
  // typed for one type is not taken for a field of the same name after the type changes.
  PropertyOperationKey key = identity;
  key.fields.emplace_back(layerId);
  if (type) key.fields.emplace_back(*type);
  return key;
}

// The row parts an editor's fields share.
struct LayerRows {
  std::string prefix;           // "effect-<id>-" or "stroke-<id>-"
  std::string parameterPrefix;  // "effect.<id>." or "stroke.<id>."
  editor::ParameterValues values;
  bool enabled = true;  // editable and the layer enabled
  PropertyOperationKey key;
  std::shared_ptr<const PropertyKeyframeControls> controls;
  // Receives just the changed fields. A colour sends its three channels in one call, so choosing a
  // colour is one change and not three.
  std::function<async::Task<bool>(editor::ParameterValues)> onChange;

  // A field the layer lacks reads as `otherwise`, which is 0 for the rows built below.
  [[nodiscard]] double value(std::string_view field, double otherwise = 0) const {
    return fieldValue(values, field).value_or(otherwise);
  }

  // A percent field is stored as a fraction and shown times 100: 0.35 appears as 35 with the unit
  // "%". The submit function gets the same scale, because what is typed is in shown units.
  // `definition` describes the field to that function.
  NumberRow::Config number(const std::string& field, const QString& label, bool percent,
                           native_bridge::LayerParameterDefinition definition, bool structural) const {
    NumberRow::Config c;
    c.input.key = prefix + field;
    c.input.label = label.toStdString();
    const double scale = percent ? 100 : 1;
    if (percent) c.input.unit = "%";
    c.input.value = value(field) * scale;
    c.input.enabled = enabled;
    c.input.decimalPlaces = 2;
    c.input.operationKey = key;
    c.input.onSubmit = definedSubmit(definition, scale, field, onChange);
    // A structural field gets no keyframe controls; `keys` keeps its default.
    if (!structural)
      c.keys = LayerKeyControls{controls, {parameterPrefix + field}, label.toStdString(), prefix + field};
    return c;
  }

  // Joins three channel fields into one row. `channelPrefix` ends with a dot: "color." leads to
  // "color.r", "color.g" and "color.b".
  ColorRow::Config color(const std::string& channelPrefix, const QString& label) const {
    ColorRow::Config c;
    c.label = label;
    const std::string r = channelPrefix + "r", g = channelPrefix + "g", b = channelPrefix + "b";
    c.input.key = prefix + channelPrefix;
    c.input.text = hexColor(value(r), value(g), value(b));
    c.input.color = opaqueColor(value(r), value(g), value(b));
    c.input.enabled = enabled;
    c.input.operationKey = key;
    // Splits a packed colour into fractions: 0xFF8000 gives r = 255/255 = 1, g = 128/255, about
    // 0.502, and b = 0. Bits above the lowest 24 are masked away.
    c.input.onSubmit = [onChange = onChange, r, g, b](std::uint32_t rgb) {
      return onChange({{r, ((rgb >> 16) & 255) / 255.0}, {g, ((rgb >> 8) & 255) / 255.0}, {b, (rgb & 255) / 255.0}});
    };
    // One control stands for all three channel parameters, so the channels are keyed together.
    c.keys = LayerKeyControls{controls,
                              {parameterPrefix + r, parameterPrefix + g, parameterPrefix + b},
                              label.toStdString(),
                              prefix + channelPrefix};
    return c;
  }

  // The stored number is the position in `labels`: with three labels, 2 selects the last. The
  // order of the labels is thus part of the data's meaning and must not be changed for looks.
  ModeRow::Config mode(const std::string& field, std::vector<QString> labels, const QString& title,
                       const QString& empty) const {
    ModeRow::Config c;
    c.key = prefix + field;
    c.value = static_cast<int>(std::lround(value(field)));
    for (std::size_t i = 0; i < labels.size(); ++i) c.options.emplace_back(static_cast<int>(i), labels[i]);
    c.label = title;
    c.emptyLabel = empty;
    // While the row is disabled `onChanged` stays empty, so a choice has nowhere to go.
    if (enabled) {
      c.onChanged = [onChange = onChange, field](int chosen) {
        onChange({{field, static_cast<double>(chosen)}}).detach();
      };
    }
    return c;
  }
};

}  // namespace

// A column that shows a list of row specifications, rebuilding only when their keys change.
class PlannedColumn final : public LayerEditorColumn {
 public:
  using LayerEditorColumn::LayerEditorColumn;
  // True when the rows were made anew.
  bool show(std::vector<RowSpec> specs) {
    // The variant's index is part of the key, as in "stroke-7-width#0" for a number row. Equal
    // lists therefore mean that row i has the class `rowAt<Row>(i)` asks for below. Order counts
    // too: the same rows in another order are made anew.
    std::vector<std::string> keys;
    for (const RowSpec& spec : specs) keys.push_back(specKey(spec) + "#" + std::to_string(spec.index()));
    // Equal keys keep the row widgets alive, so a change of value alone does not replace the field
    // being edited. An empty list on a new column also counts as equal and returns false.
    const bool rebuild = keys != keys_;
    if (rebuild) {
      // The old rows go first; otherwise new ones would be added behind them and the indices would
      // no longer match the specifications.
      clearRows();
      keys_ = std::move(keys);
    }
    // Maps each kind of configuration to its row class. `CheckRow` is the fallback of the chain,
    // so a new kind in `RowSpec` needs its own branch. The configurations are moved out here,
    // which is why the keys were read before.
    for (std::size_t i = 0; i < specs.size(); ++i) {
      std::visit(
          [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            using Row = std::conditional_t<
                std::is_same_v<C, NumberRow::Config>, NumberRow,
                std::conditional_t<std::is_same_v<C, ColorRow::Config>, ColorRow,
                                   std::conditional_t<std::is_same_v<C, ModeRow::Config>, ModeRow, CheckRow>>>;
            if (rebuild) {
              addRow(new Row(std::move(c), this));  // made in place: they take its theme
            } else {
              rowAt<Row>(i)->setConfig(std::move(c));
            }
          },
          specs[i]);
    }
    updateGeometry();
    // New or taller rows do not by themselves resize the column, so its rows are placed by a
    // direct call. The handler gets null here and must not read its event.
    resizeEvent(nullptr);
    return rebuild;
  }

 private:
  std::vector<std::string> keys_;
};

}  // namespace detail

namespace {

using detail::LayerRows;
using detail::PlannedColumn;
using detail::RowSpec;

// The fields left out while an effect's `progressive` value is 0.
bool isProgressiveField(std::string_view field) {
  return field == "blurEnd" || field == "start.x" || field == "start.y" || field == "end.x" || field == "end.y";
}

// The order of the rows is type, modes, numbers, colours, check box. Which of them appear depends
// on the layer's values and its type, so a new mode can change the set and make the column
// rebuild.
std::vector<RowSpec> effectRows(const QWidget* context, const EffectParameterEditor::Config& c) {
  const l10n::AppLocalizations& t = detail::textsOf(context);
  const editor::ClipEffectLayer& layer = c.layer;
  // The values follow the member order of `LayerRows`. Both prefixes are strings, so swapping them
  // would still compile: layer 7 needs "effect-7-" for row keys and "effect.7." for parameter ids.
  LayerRows rows{"effect-" + layer.id + "-",
                 "effect." + layer.id + ".",
                 layer.values,
                 c.editable && layer.enabled,
                 detail::inputKey(c.identity, layer.id, static_cast<std::int64_t>(layer.type)),
                 c.controls,
                 c.onChange};
  std::vector<RowSpec> specs;
  detail::ModeRow::Config type;
  type.key = rows.prefix + "type";
  type.value = static_cast<int>(layer.type);
  for (const editor::ClipEffectType candidate : editor::kClipEffectTypes) {
    // Without a stack every type is offered; with one, those it accepts for this layer.
    if (c.stack && !c.stack->canAdd(candidate, layer.id)) continue;
    type.options.emplace_back(static_cast<int>(candidate), EffectTypeLabel::label(context, candidate));
  }
  type.label = type.emptyLabel = t.effects();
  // Tests `editable` and not `rows.enabled`, so the type can be changed while the layer is
  // switched off.
  if (c.editable && c.onType) {
    type.onChanged = [onType = c.onType](int chosen) { onType(static_cast<editor::ClipEffectType>(chosen)).detach(); };
  }
  specs.emplace_back(std::move(type));
  // Absent and 0 differ: without the field the effect gets no such row, while 0 is the first
  // choice of a row that is shown.
  const std::optional<double> progressive = detail::fieldValue(layer.values, "progressive");
  const std::optional<double> noise = detail::fieldValue(layer.values, "noiseMode");
  if (progressive) {
    specs.emplace_back(
        rows.mode("progressive", {t.effectUniform(), t.effectProgressive()}, t.shadowBlur(), t.effects()));
  }
  if (noise) {
    specs.emplace_back(
        rows.mode("noiseMode", {t.effectMono(), t.effectDuo(), t.effectMulti()}, t.effectNoiseMode(), t.effects()));
  }
  // False also when there is no `progressive` field, so nothing is hidden for such effects.
  const bool uniform = progressive && std::lround(*progressive) == 0;
  const std::vector<std::string>& structural = native_bridge::EffectParameterTarget::structural();
  // The defaults of the type decide which number rows appear and in what order. The values shown
  // come from the layer, not from the defaults.
  for (const auto& [field, defaultValue] : editor::clipEffectDefaults(layer.type)) {
    // These fields have rows of their own. The prefix test covers the channels of both "color."
    // and "color2.".
    if (field.starts_with("color") || field == "progressive" || field == "noiseMode" || field == "clipToShape")
      continue;
    if (uniform && isProgressiveField(field)) continue;
    const bool isStructural = std::find(structural.begin(), structural.end(), field) != structural.end();
    specs.emplace_back(rows.number(field, effectFieldLabel(context, field), isPercentEffectField(field),
                                   native_bridge::EffectParameterTarget::definition(field), isStructural));
  }
  // Follows the label order above: 0 shows the first colour, 1 both colours and 2 neither. An
  // effect without a noise mode counts as 0, so its colour row depends only on whether it has
  // "color.r".
  const long noiseMode = noise ? std::lround(*noise) : 0;
  if (detail::fieldValue(layer.values, "color.r") && noiseMode != 2)
    specs.emplace_back(rows.color("color.", t.color()));
  if (noiseMode == 1) specs.emplace_back(rows.color("color2.", t.effectSecondColor()));
  if (const std::optional<double> clip = detail::fieldValue(layer.values, "clipToShape")) {
    detail::CheckRow::Config check;
    check.key = rows.prefix + "clipToShape";
    check.title = t.effectClipToShape();
    // Stored as a number: a value that rounds to 1 is checked, any other is not.
    check.checked = std::lround(*clip) == 1;
    if (rows.enabled) {
      check.onChanged = [onChange = c.onChange](bool on) { onChange({{"clipToShape", on ? 1.0 : 0.0}}).detach(); };
    }
    specs.emplace_back(std::move(check));
  }
  return specs;
}

// Unlike the effects, the basic rows do not depend on which values the layer holds; a missing one
// is shown as 0. The input key carries the layer's id alone, as a stroke has no type.
std::vector<RowSpec> strokeRows(const QWidget* context, const StrokeParameterEditor::Config& c) {
  const l10n::AppLocalizations& t = detail::textsOf(context);
  const editor::ClipStrokeLayer& layer = c.layer;
  LayerRows rows{"stroke-" + layer.id + "-",
                 "stroke." + layer.id + ".",
                 layer.values,
                 c.editable && layer.enabled,
                 detail::inputKey(c.identity, layer.id, std::nullopt),
                 c.controls,
                 c.onChange};
  using native_bridge::StrokeParameterTarget;
  std::vector<RowSpec> specs;
  specs.emplace_back(rows.color("color.", t.color()));
  specs.emplace_back(
      rows.number("opacity", t.shadowOpacity(), true, StrokeParameterTarget::definition("opacity"), false));
  specs.emplace_back(rows.number("width", t.strokeWidth(), false, StrokeParameterTarget::definition("width"), false));
  specs.emplace_back(
      rows.mode("alignment", {t.strokeInside(), t.strokeCenter(), t.strokeOutside()}, t.alignment(), t.strokes()));
  specs.emplace_back(rows.mode("style", {t.strokeSolid(), t.strokeDashed()}, t.strokeStyle(), t.strokes()));
  // Switching to dashed adds two keys to the list, so the column is rebuilt. Both dash fields are
  // passed as structural and get no keyframe controls.
  if (layer.style() == editor::ClipStrokeStyle::dashed) {
    specs.emplace_back(
        rows.number("dashLength", t.strokeDashLength(), false, StrokeParameterTarget::definition("dashLength"), true));
    specs.emplace_back(
        rows.number("dashGap", t.strokeDashGap(), false, StrokeParameterTarget::definition("dashGap"), true));
  }
  return specs;
}

int columnHeight(const QWidget* column, int width) { return column->heightForWidth(width); }

}  // namespace

EffectParameterEditor::EffectParameterEditor(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), column_(new PlannedColumn(this)) {
  setObjectName(QString::fromStdString("effect-editor-body-" + config_.layer.id));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  apply();
}

void EffectParameterEditor::setConfig(Config config) {
  config_ = std::move(config);
  apply();
}

// The cast holds because the constructor makes the column as a `PlannedColumn`. `rebuilds_` counts
// calls that made the rows anew, not updates in place.
void EffectParameterEditor::apply() {
  if (static_cast<PlannedColumn*>(column_)->show(effectRows(this, config_))) ++rebuilds_;
  updateGeometry();
}

int EffectParameterEditor::heightForWidth(int width) const { return columnHeight(column_, width); }
// The height is worked out for the same width the hint names, so the two agree.
QSize EffectParameterEditor::sizeHint() const { return {228, heightForWidth(228)}; }
void EffectParameterEditor::resizeEvent(QResizeEvent*) { column_->setGeometry(rect()); }

// The labels are fixed in the specifications, so a language change has to build them again. The
// keys contain no translated text, so the rows are relabelled in place rather than remade.
bool EffectParameterEditor::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  if (event->type() == QEvent::LanguageChange) apply();
  return QWidget::event(event);
}

StrokeParameterEditor::StrokeParameterEditor(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), column_(new PlannedColumn(this)) {
  setObjectName(QString::fromStdString("stroke-editor-body-" + config_.layer.id));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  apply();
}

void StrokeParameterEditor::setConfig(Config config) {
  config_ = std::move(config);
  apply();
}

// Same path as the effect editor's; only the function that lists the rows differs.
void StrokeParameterEditor::apply() {
  if (static_cast<PlannedColumn*>(column_)->show(strokeRows(this, config_))) ++rebuilds_;
  updateGeometry();
}

int StrokeParameterEditor::heightForWidth(int width) const { return columnHeight(column_, width); }
QSize StrokeParameterEditor::sizeHint() const { return {228, heightForWidth(228)}; }
void StrokeParameterEditor::resizeEvent(QResizeEvent*) { column_->setGeometry(rect()); }

// A layout request from the column is only passed upwards, as `resizeEvent` fits the column to the
// editor.
bool StrokeParameterEditor::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  if (event->type() == QEvent::LanguageChange) apply();
  return QWidget::event(event);
}

}  // namespace velmor::features::properties
