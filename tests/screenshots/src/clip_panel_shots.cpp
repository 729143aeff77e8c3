// The inspector's colour, mask, audio and speed categories of a clip: the colour row beside the
// preview on the scripted engine (probed and not yet), the mask panel with two masks in both
// themes, and the audio and speed sections over a real editing session in their states.
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include "clip_session_fixture.hpp"
#include "preview_fixture.hpp"
#include "tour.hpp"
#include <velmor/features/properties/audio_properties.hpp>
#include <velmor/features/properties/color_interpretation_properties.hpp>
#include <velmor/features/properties/editor_preview_provider.hpp>
#include <velmor/features/properties/mask_properties.hpp>
#include <velmor/features/properties/speed_properties.hpp>
#include <velmor_editor/session/clip_speed.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace clip_panel_shots {
namespace {

using namespace velmor::ui;
namespace props = velmor::features::properties;
using props::testing::kClipSecond;
using props::testing::kClipSequence;

// Serves as the window width of each shot here and as the width a panel's height is worked out
// for, so a panel reaches both side edges of its picture.
constexpr int kWidth = 340;

// Built from the inside out: the graphite palette at the given brightness, the desktop workspace
// theme over it, and the panel theme last, since that step takes the finished workspace theme as
// its input.
ThemeData inspectorTheme(Brightness b) {
  return AppTheme::propertiesPanelTheme(AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)));
}

// The inspector's surface behind a panel.
class PanelShot : public ThemeScope {
 public:
  // This executor serves the theme scope alone. The fixtures in the subclasses run their work on
  // executors of their own, which is why settle() is left to them.
  PanelShot(Brightness b, async::Executor& executor) : ThemeScope(inspectorTheme(b), executor) {}
  // Runs the pending work of the subclass's fixture. The fixture is a member of the subclass, so
  // settle() must not be called from this class's constructor or destructor.
  virtual void settle() = 0;
  // The panel as the inspector's scroll area gives it: its height for the width, below 8 px.
  void place(QWidget* panel) {
    // Kept so that shown() can place the same panel again and the subclass destructors can delete
    // it.
    panel_ = panel;
    settle();
    // The height is asked for after a first settle, when the panel has taken in its data, and a
    // second settle handles what the new geometry sets off. A panel taller than the space left is
    // cut at the bottom: a shot 110 px high shows 102 px of it.
    panel->setGeometry(0, 8, kWidth, panel->heightForWidth(kWidth));
    settle();
  }
  // Shown: laid out again at its height for the width.
  static void shown(QWidget& view) {
    // The tour hands over a plain widget. One of another type, or a shot whose builder never
    // called place(), is left as it is.
    auto* shot = dynamic_cast<PanelShot*>(&view);
    if (shot == nullptr || shot->panel_ == nullptr) return;
    // Nothing holds the focus: the first field of a panel would show its caret.
    if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
    // Goes through the whole of place() once more, so the height also takes in what changed after
    // the builder returned.
    shot->place(shot->panel_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), QColor::fromRgba(AppTheme::of(this).scheme.surface));
  }
  QWidget* panel_ = nullptr;
};

// The colour or mask category of clip "v" beside the preview on the scripted engine.
class PreviewPanelShot final : public PanelShot {
 public:
  // Without a detected colour space no probe result is entered for the asset, and with start false
  // the fixture is never started. The seek and the settle run in both cases.
  PreviewPanelShot(Brightness b, async::Executor& executor, std::optional<std::string> detected, bool start)
      : PanelShot(b, executor), fixture_(std::vector<preview::testing::Clip>{{"v", "asset-v", 10}}) {
    // Entered before start(), so that the answer is there when the started fixture first asks for
    // it.
    if (detected) fixture_.engine->probes["asset-v"]["videoColorSpaces"] = native_bridge::WireMap::array({*detected});
    if (start) fixture_.start();
    fixture_.view->seekTo(preview::testing::kSecond);
    settle();
  }
  ~PreviewPanelShot() override {
    // Deleted by hand because the panel holds pointers into the fixture and the container. As a
    // plain child it would go in the QWidget destructor, after both members are gone. The settle
    // that follows runs the remaining work while the fixture still exists.
    delete panel_;
    settle();
  }
  void settle() override {
    // Executor work can post Qt events and those can queue executor work again, so the two are
    // drained in turns. The fixed count ends the loop even if each round queues more.
    for (int i = 0; i < 4; ++i) {
      fixture_.runUntilIdle();
      QApplication::processEvents();
    }
  }
  preview::testing::PreviewFixture& fixture() { return fixture_; }
  providers::ProviderContainer& container() { return container_; }

 private:
  preview::testing::PreviewFixture fixture_;
  // Must stay declared after the fixture, whose executor and preview it takes. The project and
  // timeline ids of the key have to match those the colour and mask panels are built with, or the
  // override is not the one they find. The empty deleter leaves the preview to the fixture, which
  // owns it.
  providers::ProviderContainer container_{
      fixture_.executor(),
      {props::editorPreviewProvider(props::EditorPreviewKey{"project-1", "timeline-1"})
           .overrideWithValue(props::EditorPreview(fixture_.preview.get(), [](preview::PreviewController*) {}))}};
};

// The audio or speed section of a clip over a real editing session, the playhead at 1 s.
class SessionPanelShot final : public PanelShot {
 public:
  SessionPanelShot(Brightness b, async::Executor& executor) : PanelShot(b, executor) {
    fixture_.view().seekTo(kClipSecond);
  }
  ~SessionPanelShot() override {
    // The panel goes before the fixture, as it was built with a pointer to the fixture's session.
    delete panel_;
    settle();
  }
  void settle() override {
    for (int i = 0; i < 4; ++i) {
      fixture_.executor.runUntilIdle();
      QApplication::processEvents();
    }
  }
  props::testing::ClipSessionFixture& fixture() { return fixture_; }
  // A new command object for each call, all of them on the fixture's one session.
  editor::EditorPropertyCommands commands() { return editor::EditorPropertyCommands(*fixture_.session); }

 private:
  props::testing::ClipSessionFixture fixture_;
};

// One flag drives both halves of the state: loaded gives a started fixture with a detected
// "displayP3", not loaded gives neither.
Shot colorShot(std::string name, bool loaded) {
  return Shot{
      std::move(name),
      {kWidth, 110},
      [loaded](TourContext& context) -> std::unique_ptr<QWidget> {
        auto shot =
            std::make_unique<PreviewPanelShot>(Brightness::light, *context.executor,
                                               loaded ? std::optional<std::string>("displayP3") : std::nullopt, loaded);
        shot->place(new props::ColorInterpretationProperties(
            {"project-1", "timeline-1", &shot->fixture().session(), &shot->container(), "asset-v", 0}, shot.get()));
        return shot;
      },
      PanelShot::shown};
}

Shot maskShot(std::string name, Brightness b) {
  return Shot{std::move(name),
              {kWidth, 700},
              [b](TourContext& context) -> std::unique_ptr<QWidget> {
                auto shot = std::make_unique<PreviewPanelShot>(b, *context.executor, std::nullopt, true);
                auto* panel = new props::MaskProperties(
                    {"project-1", "timeline-1", &shot->container(), timeline::ElementId("v")}, shot.get());
                // The panel exists before the first mask, and each edit is settled before the
                // next, so the edits reach it one by one as in use. It gets its geometry only at
                // the end.
                shot->settle();
                preview::PreviewController& p = *shot->fixture().preview;
                p.addMask(editor::ClipMaskShape::rectangle);
                shot->settle();
                p.addMask(editor::ClipMaskShape::ellipse);
                shot->settle();
                p.applyMask(editor::ClipMask{.shape = editor::ClipMaskShape::ellipse,
                                             .x = 0.42,
                                             .y = 0.55,
                                             .width = 0.36,
                                             .height = 0.48,
                                             .rotation = 12.5,
                                             .feather = 0.15});
                shot->settle();
                // Needs a selected mask, as the id is dereferenced unchecked. The masks added and
                // settled above provide it.
                p.configureMask(*p.selectedMaskId(), std::nullopt, editor::ClipMaskMode::subtract);
                shot->settle();
                // No settle of its own: place() begins with one.
                p.toggleMaskKeys({"center.x", "center.y"});
                shot->place(panel);
                return shot;
              },
              PanelShot::shown};
}

using SessionDress = std::function<void(SessionPanelShot&)>;

Shot audioShot(std::string name, std::string clip, bool hasAudio, SessionDress dress = {}) {
  return Shot{
      std::move(name),
      {kWidth, 110},
      [clip, hasAudio, dress](TourContext& context) -> std::unique_ptr<QWidget> {
        auto shot = std::make_unique<SessionPanelShot>(Brightness::light, *context.executor);
        // An empty function would throw when called, and shots without edits pass none.
        if (dress) dress(*shot);
        // The clip's record is read after the dressing, so it already carries the edits made
        // there.
        shot->place(new props::AudioProperties(
            {shot->fixture().session.get(), kClipSequence, shot->fixture().record(clip), hasAudio}, shot.get()));
        return shot;
      },
      PanelShot::shown};
}

// Unlike the audio section, this one gets the clip's id and no record, so it looks the clip up in
// the session itself.
Shot speedShot(std::string name, std::string clip, SessionDress dress = {}) {
  return Shot{std::move(name),
              {kWidth, 240},
              [clip, dress](TourContext& context) -> std::unique_ptr<QWidget> {
                auto shot = std::make_unique<SessionPanelShot>(Brightness::light, *context.executor);
                if (dress) dress(*shot);
                shot->place(new props::SpeedProperties(
                    {shot->fixture().session.get(), kClipSequence, timeline::ElementId(clip)}, shot.get()));
                return shot;
              },
              PanelShot::shown};
}

}  // namespace
}  // namespace clip_panel_shots

void addClipPanelShots(std::vector<Shot>& shots) {
  using namespace clip_panel_shots;
  shots.push_back(colorShot("inspector-color-loaded", true));
  shots.push_back(colorShot("inspector-color-not-loaded", false));
  shots.push_back(maskShot("inspector-mask-light", Brightness::light));
  shots.push_back(maskShot("inspector-mask-dark", Brightness::dark));
  shots.push_back(audioShot("inspector-audio-normal", "av", true, [](SessionPanelShot& s) {
    // Both edits are made at one second, where the shot's constructor has put the playhead.
    s.commands().setAudio("av", false, kClipSequence, -6.5, kClipSecond);
    s.commands().editKeyframeChannel("av", {"velmor.audio.gainDb"}, kClipSequence, kClipSecond);
  }));
  shots.push_back(audioShot("inspector-audio-muted", "av", true, [](SessionPanelShot& s) {
    s.commands().setAudio("av", true, kClipSequence, -3, kClipSecond);
  }));
  shots.push_back(audioShot("inspector-audio-detached", "detached", true));
  shots.push_back(audioShot("inspector-audio-unbound", "silent", false));
  shots.push_back(speedShot("inspector-speed-uniform", "av", [](SessionPanelShot& s) {
    editor::EditorClipSpeed(*s.fixture().session).setClipSpeed(kClipSequence, timeline::ElementId("av"), 1.5);
  }));
  shots.push_back(speedShot("inspector-speed-segmented", "segmented", [](SessionPanelShot& s) {
    s.fixture().session->setCustomSpeedEnabled(kClipSequence, timeline::ElementId("segmented"), true);
    // Counted from the clip's own start, as it need not begin at zero. This replaces the seek made
    // in the constructor.
    s.fixture().view().seekTo(s.fixture().start("segmented") + kClipSecond);
  }));
  shots.push_back(speedShot("inspector-speed-unavailable", "still"));
}

}  // namespace velmor::screenshots
