// The inspector's shared inputs: number and colour fields in their states, the colour picker, the
// keyframe menu and effect rows with their editor popover, in the light and the dark theme.
#include <QtGui/QEnterEvent>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include "timeline_view_fixture.hpp"
#include "tour.hpp"
#include <velmor/features/properties/property_color_input.hpp>
#include <velmor/features/properties/property_color_picker.hpp>
#include <velmor/features/properties/property_keyframe_controls.hpp>
#include <velmor/features/properties/property_layer_row.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace property_shots {
namespace {

using namespace velmor::ui;
using features::properties::PropertyClipAnimation;
using features::properties::PropertyColorInput;
using features::properties::PropertyKeyframeControls;
using features::properties::PropertyLayerRow;
using features::properties::PropertyNumberInput;

// Paints a region's background with the canvas or the surface colour of the theme around it. The
// theme is looked up on each paint, so the same class works in the window and inside the
// inspector's scope.
class Fill final : public QWidget {
 public:
  explicit Fill(QWidget* parent, bool canvas) : QWidget(parent), canvas_(canvas) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter(this).fillRect(rect(), QColor::fromRgba(canvas_ ? t.canvasColor : t.scheme.surface));
  }

 private:
  bool canvas_;
};

// Makes a shot's root. The fill is the first child, so siblings added later lie above it. There is
// no layout: the fill keeps exactly `size`, which has to match the size given in the Shot.
std::unique_ptr<ThemeScope> windowOf(Brightness b, TourContext& context, QSize size) {
  auto root = std::make_unique<ThemeScope>(
      AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)), *context.executor);
  (new Fill(root.get(), true))->setGeometry(QRect(QPoint(0, 0), size));
  return root;
}

// The inspector's region at `rect`, on its surface.
ThemeScope* inspectorAt(QWidget* parent, QRect rect) {
  auto* scope = new ThemeScope([](const ThemeData& t) { return AppTheme::propertiesPanelTheme(t); }, parent);
  // rect is in the parent's coordinates, the fill in the scope's own, so the fill starts at 0, 0
  // even when the region begins at x 400.
  scope->setGeometry(rect);
  (new Fill(scope, false))->setGeometry(QRect(QPoint(0, 0), rect.size()));
  return scope;
}

// Sections of titled groups, one below the other.
QWidget* column(QWidget* parent, const std::vector<QWidget*>& groups) {
  // The groups arrive without a parent. Each is wrapped in a section, and the layout gives the
  // sections to body, which then owns them. The stretch at the end keeps them at the top when body
  // is taller than its content.
  auto* body = new QWidget(parent);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 8, 0, 0);
  layout->setSpacing(0);
  for (QWidget* g : groups) layout->addWidget(new AppPropertySection({g, std::nullopt}));
  layout->addStretch(1);
  return body;
}

QWidget* group(const char* title, QWidget* content, std::vector<QWidget*> actions = {}) {
  return new AppPropertyGroup({title, nullptr, std::move(actions), false, content});
}

// The outcome of a submit with no edit behind it: true for accepted, false for refused. The
// fields' handlers return it, so typing in a shot changes no project.
async::Task<bool> answer(bool applied) { co_return applied; }

// Makes a field without a parent, so the caller has to place it in a group. `applied` is captured
// by value because the handler runs when a shot types into the field, after this function has
// returned.
PropertyNumberInput* number(const char* key, double value, const char* unit, bool applied = true) {
  PropertyNumberInput::Config c;
  c.key = key;
  c.value = value;
  c.unit = unit;
  c.decimalPlaces = 1;
  c.operationKey = {{std::string(key)}};
  c.onSubmit = [applied](double) { return answer(applied); };
  return new PropertyNumberInput(std::move(c));
}

PropertyNumberInput* scrubbed(const char* key, const char* prefix, double value) {
  PropertyNumberInput::Config c;
  c.key = key;
  c.prefix = prefix;
  c.inlineLabel = true;
  c.value = value;
  c.unit = "px";
  c.decimalPlaces = 0;
  c.operationKey = {{std::string(key)}};
  c.onScrubStart = [] { return true; };
  c.onSubmit = [](double) { return answer(true); };
  return new PropertyNumberInput(std::move(c));
}

PropertyColorInput* color(const char* key, std::uint32_t rgb, const char* text) {
  PropertyColorInput::Config c;
  c.key = key;
  c.text = text;
  // Sets the top byte to full alpha, as callers give only the colour: 0x2F80ED becomes 0xFF2F80ED.
  // The text is passed separately, so callers must keep the two alike.
  c.color = 0xFF000000u | rgb;
  c.operationKey = {{std::string(key)}};
  c.onSubmit = [](std::uint32_t) { return answer(true); };
  return new PropertyColorInput(std::move(c));
}

// A clip whose opacity has keys, kept alive with the shot's window.
struct AnimatedClip : QObject {
  timeline_ui::testing::ViewFixture fixture;
  [[nodiscard]] PropertyClipAnimation at(std::int64_t offset) {
    return PropertyClipAnimation(fixture.query().element(fixture.handle("d")), offset);
  }
};

// The clip is given to the root because the controls returned here are only a local of the
// building function, while the buttons they make stay in the window. With `keyed` the offset is 2
// seconds into the clip, otherwise half a second.
PropertyKeyframeControls keyControls(QWidget* root, bool keyed) {
  auto* clip = new AnimatedClip;
  clip->setParent(root);
  PropertyKeyframeControls::Config c;
  c.animation = clip->at(keyed ? 2 * timeline_ui::testing::kSecond : timeline_ui::testing::kSecond / 2);
  c.enabled = true;
  c.onKeyframes = [](auto, auto, auto) -> async::Task<void> { co_return; };
  c.onSeek = [](std::int64_t) -> async::Task<void> { co_return; };
  return PropertyKeyframeControls(std::move(c));
}

// Checks the type as well as the name: a widget of the right name but another type does not end
// the search. Hidden widgets count too. Returns nullptr when nothing fits, and the shots then go
// on without the action.
template <class T>
T* named(QWidget& view, const char* key) {
  for (QWidget* w : view.findChildren<QWidget*>()) {
    if (w->objectName() == key) {
      if (auto* found = dynamic_cast<T*>(w)) return found;
    }
  }
  return nullptr;
}

// Replaces the field's text as a user would: focus, select everything, type. Without `enter` the
// text is left unsubmitted in the focused field. A field that is not found is passed over
// silently.
void typeAndEnter(QWidget& view, const char* key, const char* text, bool enter) {
  auto* input = named<PropertyNumberInput>(view, key);
  if (input == nullptr) return;
  input->lineEdit()->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(input->lineEdit(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(input->lineEdit(), text);
  if (enter) QTest::keyClick(input->lineEdit(), Qt::Key_Return);
}

void addInputShots(std::vector<Shot>& shots, Brightness b, const std::string& suffix) {
  shots.push_back(Shot{
      "property-inputs-" + suffix, QSize(320, 580),
      [b](TourContext& context) -> std::unique_ptr<QWidget> {
        auto root = windowOf(b, context, {320, 580});
        ThemeScope* region = inspectorAt(root.get(), QRect(0, 0, 320, 580));
        const PropertyKeyframeControls keys = keyControls(root.get(), true);
        auto* position = new AppPropertyRow({{scrubbed("picture-x", "X", 12), scrubbed("picture-y", "Y", -40)}});
        auto* disabled = number("picture-blur", 4, "px");
        // number has no parameter for this, so the finished field's config is copied, changed and
        // set again; the rest stays as number made it.
        PropertyNumberInput::Config off = disabled->config();
        off.enabled = false;
        disabled->setConfig(off);
        auto* body = column(
            region,
            {group("Position", position, {keys.button(region, {"canvas.opacity"}, "Position", "picture-position-key")}),
             group("Rotation", number("picture-rotation", 0, "°")),
             group("Opacity", number("picture-opacity", 100, "%")),
             group("Corner radius", number("picture-radius", 8, "px", false)), group("Blur", disabled),
             group("Stroke color", color("stroke-color", 0xFF5A36, "FF5A36"))});
        body->setGeometry(0, 0, 320, 580);
        return root;
      },
      [](QWidget& view) {
        // Keyboard focus needs an active window; without one the fields would not count as
        // focused.
        QApplication::setActiveWindow(&view);
        // This field's handler accepts whatever it is given, so the state shown for "abc" comes
        // from the field itself, which finds no number in it.
        typeAndEnter(view, "picture-opacity", "abc", true);
        // A readable number, but this field was made with `applied` false, so its handler refuses
        // it.
        typeAndEnter(view, "picture-radius", "-5", true);
        // Has to come last: it is left without Enter, and moving the focus to another field
        // afterwards would end the open edit.
        typeAndEnter(view, "picture-rotation", "128.5", false);
      }});
}

void addPickerShot(std::vector<Shot>& shots, Brightness b, const std::string& suffix) {
  shots.push_back(Shot{"property-color-picker" + suffix, QSize(320, 420),
                       [b](TourContext& context) -> std::unique_ptr<QWidget> {
                         auto root = windowOf(b, context, {320, 420});
                         ThemeScope* region = inspectorAt(root.get(), QRect(0, 0, 320, 420));
                         auto* body =
                             column(region, {group("Stroke color", color("stroke-color", 0x2F80ED, "2F80ED"))});
                         body->setGeometry(0, 0, 320, 420);
                         return root;
                       },
                       [](QWidget& view) {
                         auto* input = named<PropertyColorInput>(view, "stroke-color");
                         // The picker opens from the swatch, not from the text field; the shot's
                         // 420 pixels of height leave room for it.
                         if (input != nullptr) QTest::mouseClick(input->swatch(), Qt::LeftButton);
                       }});
}

void addKeyframeMenuShot(std::vector<Shot>& shots, Brightness b, const std::string& suffix) {
  shots.push_back(Shot{"property-keyframe-menu" + suffix, QSize(320, 380),
                       [b](TourContext& context) -> std::unique_ptr<QWidget> {
                         auto root = windowOf(b, context, {320, 380});
                         ThemeScope* region = inspectorAt(root.get(), QRect(0, 0, 320, 380));
                         const PropertyKeyframeControls keys = keyControls(root.get(), true);
                         const std::vector<std::string> ids{"canvas.opacity"};
                         // The button gets its whole key, the menu only a stem: the second step
                         // looks for "effect-opacity-menu", so the two strings have to change
                         // together.
                         std::vector<QWidget*> actions{keys.button(region, ids, "Opacity", "effect-opacity-key"),
                                                       keys.menu(region, ids, "Opacity", "effect-opacity")};
                         auto* body = column(region, {group("Opacity", number("effect-opacity", 64, "%"), actions)});
                         body->setGeometry(0, 0, 320, 380);
                         return root;
                       },
                       [](QWidget& view) {
                         if (auto* menu = named<QWidget>(view, "effect-opacity-menu"))
                           QTest::mouseClick(menu, Qt::LeftButton);
                       }});
}

// An effect list: three rows, the last switched off.
std::vector<PropertyLayerRow*> effectRows(QWidget* parent, int width) {
  std::vector<PropertyLayerRow*> rows;
  const std::tuple<const char*, const char*, bool> layers[] = {
      {"blur", "Gaussian blur", true}, {"vignette", "Vignette", true}, {"glow", "Glow", false}};
  int index = 0;
  for (const auto& [id, label, on] : layers) {
    PropertyLayerRow::Config c;
    // The layer's id and kind reappear in the names the shots search for, such as
    // "effect-settings-blur".
    c.layerId = id;
    c.kind = "effect";
    c.label = label;
    c.menuTooltip = "Effects";
    c.index = index;
    c.layerEnabled = on;
    c.menuItems = [] { return std::vector<QWidget*>{}; };
    c.onToggle = [] {};
    c.onRemove = [] {};
    // Each row gets an editor of its own, since a widget can have only one parent. The three share
    // field names such as effect-radius, so a lookup by name could not tell them apart.
    auto* editor = new QWidget;
    auto* layout = new QVBoxLayout(editor);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new AppPropertySection({group("Radius", number("effect-radius", 12, "px")), std::nullopt}));
    layout->addWidget(new AppPropertySection({group("Strength", number("effect-strength", 65, "%")), std::nullopt}));
    layout->addWidget(new AppPropertySection({group("Tint", color("effect-tint", 0xE8B04B, "E8B04B")), std::nullopt}));
    c.editor = editor;
    auto* row = new PropertyLayerRow(std::move(c), parent);
    const int left = static_cast<int>(AppTheme::propertySectionPadding(AppTheme::of(parent)).left);
    // Placed by hand, without a layout: rows start at the theme's section padding, end 8 pixels
    // before the right edge and stand 4 pixels apart. The first is at y 12, the second at 16 plus
    // one row height.
    row->setGeometry(left, 12 + index * (PropertyLayerRow::kHeight + 4), width - left - 8, PropertyLayerRow::kHeight);
    rows.push_back(row);
    ++index;
  }
  return rows;
}

void addLayerRowShots(std::vector<Shot>& shots, Brightness b, const std::string& suffix) {
  shots.push_back(Shot{"property-layer-row-hover" + suffix, QSize(320, 130),
                       [b](TourContext& context) -> std::unique_ptr<QWidget> {
                         auto root = windowOf(b, context, {320, 130});
                         ThemeScope* region = inspectorAt(root.get(), QRect(0, 0, 320, 130));
                         (void)effectRows(region, 320);
                         return root;
                       },
                       [](QWidget& view) {
                         if (auto* row = named<QWidget>(view, "effect-settings-vignette")) {
                           // Goes up two levels from the settings button to the widget that reacts
                           // to hovering. This relies on the row's inner nesting; one more wrapper
                           // around the button would send the event to the wrong widget.
                           QWidget* target = row->parentWidget()->parentWidget();
                           const QPointF at(30, 10);
                           // Made by hand and sent directly, so the shot does not depend on where
                           // the real pointer is. The local point serves as the scene point as
                           // well.
                           QEnterEvent enter(at, at, target->mapToGlobal(at));
                           QApplication::sendEvent(target, &enter);
                         }
                       }});
  shots.push_back(Shot{"property-layer-row-popover" + suffix, QSize(720, 420),
                       [b](TourContext& context) -> std::unique_ptr<QWidget> {
                         auto root = windowOf(b, context, {720, 420});
                         // The inspector sits at the right, from x 400 to 720, which leaves 400
                         // pixels beside it for the editor popover.
                         ThemeScope* region = inspectorAt(root.get(), QRect(400, 0, 320, 420));
                         (void)effectRows(region, 320);
                         return root;
                       },
                       [](QWidget& view) {
                         QApplication::setActiveWindow(&view);
                         if (auto* settings = named<QWidget>(view, "effect-settings-blur")) {
                           QTest::mouseClick(settings, Qt::LeftButton);
                         }
                       }});
}

}  // namespace
}  // namespace property_shots

void addPropertyShots(std::vector<Shot>& shots) {
  using namespace property_shots;
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const bool dark = b == Brightness::dark;
    addInputShots(shots, b, dark ? "dark" : "light");
    // Two naming schemes meet here: the input shots name the theme in both cases,
    // property-inputs-light and property-inputs-dark, while the others add "-dark" for the dark
    // theme and keep the bare name for the light one.
    const std::string suffix = dark ? "-dark" : "";
    addPickerShot(shots, b, suffix);
    addKeyframeMenuShot(shots, b, suffix);
    addLayerRowShots(shots, b, suffix);
  }
}

}  // namespace velmor::screenshots
