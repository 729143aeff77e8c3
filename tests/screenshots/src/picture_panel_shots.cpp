// The inspector's picture panel over a real editing session: the picture category with strokes,
// effects and keys, mixed corners, a rotation scrub under way, the animation category's keyframe
// strip, the distortion section, and the effect and stroke editors in their popovers.
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include "timeline_view_fixture.hpp"
#include "tour.hpp"
#include <velmor/features/properties/distortion_properties.hpp>
#include <velmor/features/properties/effect_properties.hpp>
#include <velmor/features/properties/picture_properties.hpp>
#include <velmor/features/properties/property_layer_row.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace picture_panel_shots {
namespace {

using namespace velmor::ui;
namespace props = velmor::features::properties;
using editor::ClipEffectType;
using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;

// The timeline of the timeline view tests, open for the inspector; lives as the shot's last child.
class ShotSession final : public QObject, public props::PropertyEditSession {
 public:
  // Names the object for lookups, though sessionOf() goes by type instead. The parent may be null
  // at first, because the builders attach the session to the window after the panel exists.
  explicit ShotSession(QObject* parent) : QObject(parent) { setObjectName("shot-session"); }
  editor::EditorSession& editorSession() override { return fixture.session(); }
  std::optional<timeline::SequenceId> activeSequenceId() const override { return kSequence; }
  timeline_ui::TimelineViewController& view(const timeline::SequenceId&) override { return *fixture.view; }
  [[nodiscard]] timeline::ElementRecord record(const std::string& clip) {
    return fixture.query().element(fixture.handle(clip));
  }
  // Alternates between the executor and the Qt event loop, since a task on one side can leave work
  // for the other. Four rounds is a fixed bound: the loop does not test whether anything is left,
  // so a longer chain of follow-up work would need more rounds.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      fixture.f.executor.runUntilIdle();
      QApplication::processEvents();
    }
  }
  editor::EditorPropertyCommands commands() { return editor::EditorPropertyCommands(fixture.session()); }

  // Has to stay above `container`. Members are initialised in declaration order and the
  // container's initialiser takes the fixture's executor. Destruction runs the other way, so the
  // container goes before the executor it was given.
  timeline_ui::testing::ViewFixture fixture;
  std::unique_ptr<providers::ProviderContainer> container =
      std::make_unique<providers::ProviderContainer>(fixture.f.executor);
};

// Fills itself with the theme's surface colour, which it looks up at each paint rather than
// storing. It lies behind the panel as an opaque ground.
class Surface final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), QColor::fromRgba(AppTheme::of(this).scheme.surface));
  }
};

// A window under the desktop (or the touch) theme with the inspector's region on its right `width`
// pixels.
struct ShotWindow {
  std::unique_ptr<ThemeScope> root;
  ThemeScope* region = nullptr;
};

// Builds two nested theme scopes. The root carries the whole window's theme, and the region
// derives the properties panel's theme from it through a function. The root owns the region, so
// the caller has to keep `root` alive for as long as it uses `region`, which is a plain pointer.
ShotWindow shotWindow(Brightness b, TourContext& context, QSize size, int width, bool desktop = true) {
  ShotWindow w;
  ThemeData theme = AppTheme::forPalette(AppPalette::graphite, b);
  if (desktop) theme = AppTheme::desktopWorkspaceTheme(std::move(theme));
  w.root = std::make_unique<ThemeScope>(std::move(theme), *context.executor);
  w.region = new ThemeScope([](const ThemeData& t) { return AppTheme::propertiesPanelTheme(t); }, w.root.get());
  // Pins the region to the right edge over the full height. For a 720 pixel window and a width of
  // 320 it starts at x = 400; when both widths are equal it starts at 0 and covers the window. The
  // Surface is the region's first child, so panels added later are stacked above it.
  w.region->setGeometry(size.width() - width, 0, width, size.height());
  (new Surface(w.region))->setGeometry(0, 0, width, size.height());
  return w;
}

// Looks through the direct children only, so a builder must parent its session to the root widget
// itself. The state steps use the result without a null check and rely on this. The class declares
// no Q_OBJECT, which is why the search uses dynamic_cast and not Qt's own type lookup.
ShotSession* sessionOf(QWidget& view) {
  for (QObject* child : view.children()) {
    if (auto* s = dynamic_cast<ShotSession*>(child)) return s;
  }
  return nullptr;
}

// Clip "a" with two strokes, two effects and keys on its position and scale.
void dressClip(ShotSession& s) {
  auto c = s.commands();
  // Each stroke is added under an id first, and the setStroke() that follows addresses it by that
  // same id, so the pairs have to stay in this order.
  c.addStroke("a", kSequence, kSecond, "outline");
  c.setStroke("a", kSequence, kSecond, "outline", {{"width", 4}, {"color.r", 1}, {"color.g", 0.35}, {"color.b", 0.2}});
  c.addStroke("a", kSequence, kSecond, "halo");
  c.setStroke("a", kSequence, kSecond, "halo", {{"width", 2.5}, {"opacity", 0.333}, {"color.b", 1}});
  c.addEffect("a", kSequence, kSecond, "shadow", ClipEffectType::dropShadow);
  c.addEffect("a", kSequence, kSecond, "blur", ClipEffectType::layerBlur);
  // The function receives the clip's current transform and returns the changed copy, so fields not
  // named here keep their values. This edit is made at half a second, while the strokes and
  // effects above are added at one second.
  c.setTransform([](const editor::ClipTransform& t) { return t.copyWith({.x = 0.1, .rotation = 12}); }, "a", kSequence,
                 kSecond / 2);
  // X and Y go in as one group, so a single call sets the key on both channels. The position gets
  // keys at 0.5 s and 1 s and the scale gets one at 1 s. The builders seek to 1 s, which puts the
  // playhead on the later position key and on the scale key.
  c.editKeyframeChannel("a", {"canvas.position.x", "canvas.position.y"}, kSequence, kSecond / 2,
                        editor::KeyframeAction::set, std::nullopt);
  c.editKeyframeChannel("a", {"canvas.position.x", "canvas.position.y"}, kSequence, kSecond,
                        editor::KeyframeAction::set, std::nullopt);
  c.editKeyframeChannel("a", {"canvas.scale.x", "canvas.scale.y"}, kSequence, kSecond, editor::KeyframeAction::set,
                        std::nullopt);
}

using Dress = std::function<void(ShotSession&)>;

// The picture panel of clip "a" at 1 s in an inspector as wide as the shot, on the desktop theme
// unless told otherwise.
Shot pictureShot(std::string name, Brightness b, bool animation, QSize size, Dress dress,
                 std::function<void(QWidget&, ShotSession&)> state = {}, bool desktop = true) {
  // The first function builds the widget and the second brings it into the state to be shown. Both
  // are stored in the returned Shot and run after this call has ended, so they capture by value.
  return Shot{
      std::move(name), size,
      [b, animation, size, dress, desktop](TourContext& context) -> std::unique_ptr<QWidget> {
        ShotWindow w = shotWindow(b, context, size, size.width(), desktop);
        // Created without a parent on purpose; it joins the window further down, once the panel is
        // in place.
        auto* session = new ShotSession(nullptr);
        session->fixture.view->seekTo(kSecond);
        // Dressing comes before the panel is built because record("a") is read for the panel's
        // arguments. Edits made here are therefore already in the record the panel starts from. An
        // empty `dress` leaves the clip as the fixture made it.
        if (dress) dress(*session);
        auto* panel = new props::PictureProperties(
            {"project-1", "timeline-1", session, session->container.get(), kSequence, session->record("a"), animation},
            w.region);
        panel->setGeometry(0, 8, size.width(), size.height() - 8);
        // Attached last. Qt deletes children in the order in which they were added, so the region
        // and its panel are destroyed before the session they point to. Parenting the session
        // earlier would turn that order round.
        session->setParent(w.root.get());
        return std::move(w.root);
      },
      [state](QWidget& view) {
        ShotSession* session = sessionOf(view);
        // The first settling lets the panel take in the session before its height is measured. The
        // one after the resize finishes the new layout, so `state` acts on widgets at their final
        // places, and the last one carries out what `state` set off.
        session->settle();
        // As the inspector's scroll area gives it: its height for the width.
        if (auto* panel = view.findChild<props::PictureProperties*>("picture-properties")) {
          // Replaces the provisional height from the builder with the one the panel asks for at
          // its current width. It may differ from the height of the shot.
          panel->resize(panel->width(), panel->heightForWidth(panel->width()));
        }
        session->settle();
        if (state) state(view, *session);
        session->settle();
      }};
}

// Searches the whole widget tree by object name and type, and gives null if no such input exists.
// Callers have to check for that.
props::PropertyNumberInput* inputNamed(QWidget& view, const char* key) {
  return view.findChild<props::PropertyNumberInput*>(key);
}

// Enters a value as a user would: focus, select everything, type, confirm. Ctrl+A makes the text
// replace the old value; without it the characters would be inserted into what is already there.
// Return ends the entry. An unknown key leaves the view untouched.
void typeInto(QWidget& view, const char* key, const char* text) {
  auto* input = inputNamed(view, key);
  if (input == nullptr) return;
  input->lineEdit()->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(input->lineEdit(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(input->lineEdit(), text);
  QTest::keyClick(input->lineEdit(), Qt::Key_Return);
}

// The effects (or strokes) panel of clip "a" with one layer's popover open.
template <class Panel>
Shot editorShot(std::string name, Brightness b, Dress dress, std::string rowId,
                std::function<void(QWidget&, ShotSession&)> state = {}) {
  // Wider than the 320 pixel panel on purpose: the region starts at x = 400, which leaves the
  // window's left part free beside the panel for the popover.
  const QSize size(720, 560);
  return Shot{std::move(name), size,
              [b, size, dress](TourContext& context) -> std::unique_ptr<QWidget> {
                ShotWindow w = shotWindow(b, context, size, 320);
                auto* session = new ShotSession(nullptr);
                session->fixture.view->seekTo(kSecond);
                // Called without a test for emptiness, unlike in pictureShot(), so an editor shot
                // must be given a dress function. That function also has to create the layer that
                // `rowId` names.
                dress(*session);
                auto* panel = new Panel(
                    {"project-1", "timeline-1", session, nullptr, kSequence, timeline::ElementId("a")}, w.region);
                panel->setGeometry(0, 8, 320, 400);
                // As in pictureShot(), the session joins the window after the panel so that it is
                // destroyed after it.
                session->setParent(w.root.get());
                return std::move(w.root);
              },
              [rowId, state](QWidget& view) {
                ShotSession* session = sessionOf(view);
                session->settle();
                // Qt gives keyboard focus only to widgets in the active window, so the window is
                // made active before the popover opens.
                QApplication::setActiveWindow(&view);
                // The row is looked up by object name as a plain widget and then cast. If the name
                // is missing or belongs to another type, nothing opens and the shot is taken with
                // the panel alone.
                if (auto* row = dynamic_cast<props::PropertyLayerRow*>(
                        view.findChild<QWidget*>(QString::fromStdString(rowId)))) {
                  row->togglePopover();
                }
                session->settle();
                if (state) state(view, *session);
                session->settle();
              }};
}

// Returns a function that adds one effect under the id "fx", which the row name "effect-layer-fx"
// in the shots below refers to. With no values given, the set call is skipped and the effect keeps
// the settings it was added with. `values` is held by copy because the function runs later.
Dress oneEffect(ClipEffectType type, editor::ParameterValues values = {}) {
  return [type, values](ShotSession& s) {
    s.commands().addEffect("a", kSequence, kSecond, "fx", type);
    if (!values.empty()) s.commands().setEffect("a", kSequence, kSecond, "fx", values);
  };
}

void addShotsFor(std::vector<Shot>& shots, Brightness b) {
  const bool dark = b == Brightness::dark;
  // Two naming schemes are in use. `suffix` marks both brightnesses, while `d` below leaves the
  // light shot without a mark: "inspector-picture-light" but plain "inspector-picture-corners".
  // Names within one scheme stay distinct between the two calls.
  const std::string suffix = dark ? "-dark" : "-light";
  shots.push_back(pictureShot("inspector-picture" + suffix, b, false, {360, 1140}, dressClip));
  const std::string d = dark ? "-dark" : "";
  // One corner differs from the other three (20 against 10), so no single radius describes the
  // clip and the panel has to show the mixed case.
  shots.push_back(pictureShot("inspector-picture-corners" + d, b, false, {360, 1000}, [](ShotSession& s) {
    s.commands().setTransform(
        [](const editor::ClipTransform& t) {
          return t.copyWith({.cornerRadius = 10,
                             .topLeftRadius = 10,
                             .topRightRadius = 10,
                             .bottomRightRadius = 20,
                             .bottomLeftRadius = 10});
        },
        "a", kSequence, kSecond);
  }));
  shots.push_back(pictureShot(
      "inspector-picture-scrub" + d, b, false, {360, 640},
      [](ShotSession& s) {
        s.commands().setTransform([](const editor::ClipTransform& t) { return t.copyWith({.rotation = 170}); }, "a",
                                  kSequence, kSecond);
      },
      [](QWidget& view, ShotSession&) {
        auto* input = inputNamed(view, "picture-rotation");
        // Without the input or its scrub label there is nothing to drag, and the shot shows the
        // panel at rest.
        if (input == nullptr || input->scrubLabel() == nullptr) return;
        QWidget* label = input->scrubLabel();
        const QPoint at = label->rect().center();
        // There is no release after this press, so the scrub is still going on when the picture is
        // taken. The pointer then travels 20 pixels to the right in two moves of 10.
        QTest::mousePress(label, Qt::LeftButton, {}, at);
        QTest::mouseMove(label, at + QPoint(10, 0));
        QTest::mouseMove(label, at + QPoint(20, 0));
      }));
  // Uses the same dressing as the first shot with the animation flag set, so the keys from
  // dressClip() are what the strip has to show.
  shots.push_back(pictureShot("inspector-animation-strip" + d, b, true, {360, 1560}, dressClip));
  // The touch arrangement: plain sections; X and Y, W and H side by side at 360 pixels, one above
  // the other and the alignment groups stacked at 220.
  shots.push_back(pictureShot("inspector-picture-touch" + suffix, b, false, {360, 1240}, dressClip, {}, false));
  // Same content as the shot before it with 140 pixels less width. The height goes up from 1240 to
  // 1500 because the stacked fields take more rows.
  shots.push_back(pictureShot("inspector-picture-touch-narrow" + suffix, b, false, {220, 1500}, dressClip, {}, false));
  // Put together by hand because the other two helpers do not fit: pictureShot() creates a
  // PictureProperties panel, and editorShot() opens a layer's popover.
  shots.push_back(Shot{"inspector-distortion-editing" + d,
                       {360, 520},
                       [b](TourContext& context) -> std::unique_ptr<QWidget> {
                         ShotWindow w = shotWindow(b, context, {360, 600}, 360);
                         auto* session = new ShotSession(nullptr);
                         session->fixture.view->seekTo(kSecond);
                         auto* panel = new props::DistortionProperties(
                             {"project-1", "timeline-1", session, nullptr, kSequence, timeline::ElementId("a")},
                             w.region);
                         panel->setGeometry(0, 8, 360, 590);
                         session->setParent(w.root.get());
                         return std::move(w.root);
                       },
                       [](QWidget& view) {
                         ShotSession* session = sessionOf(view);
                         session->settle();
                         // Must come before the typing, since typeInto() asks for focus and Qt
                         // grants that only inside the active window.
                         QApplication::setActiveWindow(&view);
                         // Each entry is settled before the next one, so that the panel has taken
                         // up the edit by the time another field is typed into. The last entry
                         // goes to the first field again and replaces 96 with 2880.
                         typeInto(view, "distortion-topLeft-x", "96");
                         session->settle();
                         typeInto(view, "distortion-bottomRight-y", "-54");
                         session->settle();
                         typeInto(view, "distortion-topLeft-x", "2880");
                         session->settle();
                       }});
  shots.push_back(editorShot<props::EffectProperties>("effect-editor-shadow" + d, b,
                                                      oneEffect(ClipEffectType::dropShadow), "effect-layer-fx"));
  // Parameters are passed as numbers, so a switch such as this one is turned on with 1.
  shots.push_back(editorShot<props::EffectProperties>("effect-editor-blur-progressive" + d, b,
                                                      oneEffect(ClipEffectType::layerBlur, {{"progressive", 1}}),
                                                      "effect-layer-fx"));
  shots.push_back(editorShot<props::EffectProperties>(
      "effect-editor-noise-duo" + d, b, oneEffect(ClipEffectType::noise, {{"noiseMode", 1}}), "effect-layer-fx"));
  shots.push_back(editorShot<props::EffectProperties>("effect-editor-texture" + d, b,
                                                      oneEffect(ClipEffectType::texture), "effect-layer-fx"));
  // The stroke's id "line" and the row name "stroke-layer-line" belong together. If only one of
  // them is changed, the row is not found and the popover stays shut.
  shots.push_back(editorShot<props::StrokeProperties>(
      "stroke-editor-dashed" + d, b,
      [](ShotSession& s) {
        s.commands().addStroke("a", kSequence, kSecond, "line");
        s.commands().setStroke("a", kSequence, kSecond, "line", {{"style", 1}, {"width", 3}});
      },
      "stroke-layer-line"));
}

}  // namespace
}  // namespace picture_panel_shots

void addPicturePanelShots(std::vector<Shot>& shots) {
  using namespace picture_panel_shots;
  for (const Brightness b : {Brightness::light, Brightness::dark}) addShotsFor(shots, b);
}

}  // namespace velmor::screenshots
