// The preview canvas as the preview panel composes it: the picture box at the project's aspect
// ratio over a plain picture of an ffmpeg-made frame (drawn where each visible clip lies, as the
// engine would show it), with the transform overlay or the mask overlay over a started preview on
// the preview tests' scripted engine, in their states.
#include <stdexcept>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <support/media_fixtures.hpp>

#include "preview_fixture.hpp"
#include "tour.hpp"
#include <velmor_editor/commands/clip_mask.hpp>
#include <velmor_preview/mask_interaction_overlay.hpp>
#include <velmor_preview/preview_canvas.hpp>
#include <velmor_preview/preview_interaction_overlay.hpp>
#include <velmor_ui/palette.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace preview_canvas_shots {
namespace {

using editor::testing::curve;
using preview::testing::Clip;
using preview::testing::kSecond;
using preview::testing::kSequence;
using preview::testing::PreviewFixture;

// One frame of the test pattern, made once for the build by the ffmpeg command.
const QImage& testFrame() {
  // A function-local static, so the command's result is loaded on the first call and shared
  // afterwards. If the initialiser throws, the static stays uninitialised and the next call tries
  // again.
  static const QImage frame = [] {
    // The pattern lasts two seconds and the frame is taken at one second. The seek stands after
    // the input, so ffmpeg decodes up to that point and then writes a single frame.
    const auto& made = ffmpeg::testing::cached_ffmpeg_output(
        "tour_test_frame.png",
        {"-f", "lavfi", "-i", "testsrc2=size=960x540:rate=30:duration=2", "-ss", "1", "-frames:v", "1"});
    QImage image(QString::fromStdString(made.string()));
    // QImage reports an unreadable file by being null, not by throwing. The check turns that into
    // an error here, where otherwise the shots would show an empty picture.
    if (image.isNull()) throw std::runtime_error("ffmpeg made no frame");
    return image;
  }();
  return frame;
}

// The stand-in for the native picture: the frame drawn at each visible clip's place.
class FramePicture final : public QWidget {
 public:
  explicit FramePicture(preview::PreviewController& controller) : controller_(controller) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // One factor serves both axes, which holds as long as this widget has the canvas's aspect
    // ratio. On a canvas 1920 wide shown 960 pixels wide the factor is 0.5, and a corner at x =
    // 480 is drawn at 240.
    const double scale = width() / controller_.canvas().width;
    const QImage& frame = testFrame();
    // The corners run clockwise from the top left. They are matched by position with those of
    // geometry.corners(), so both lists must keep the same order or the frame would come out
    // flipped or twisted.
    const QPolygonF source(
        {QPointF(0, 0), QPointF(frame.width(), 0), QPointF(frame.width(), frame.height()), QPointF(0, frame.height())});
    for (const preview::PreviewVisual& visual : controller_.visuals()) {
      QPolygonF target;
      for (const preview::CanvasOffset& c : visual.geometry.corners()) target << QPointF(c.x, c.y) * scale;
      QTransform transform;
      // Maps the frame's rectangle onto the clip's four corners, which covers scaling, rotation
      // and free distortion alike. It returns false when no such mapping exists, for example for a
      // collapsed shape, and that clip is then not drawn.
      if (!QTransform::quadToQuad(source, target, transform)) continue;
      // Saving and restoring keeps one clip's transform from carrying over into the next.
      painter.save();
      painter.setTransform(transform);
      painter.drawImage(QPointF(0, 0), frame);
      painter.restore();
    }
  }

 private:
  // Held by reference, so the controller has to outlive this widget. The shot's destructor sees to
  // that.
  preview::PreviewController& controller_;
};

enum class Overlay { transform, mask };

// One shot's world: the preview on the scripted engine and the composed canvas.
class PreviewCanvasShot final : public ui::ThemeScope {
 public:
  PreviewCanvasShot(ui::Brightness brightness, async::Executor& executor, Overlay overlay)
      : ui::ThemeScope(
            ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, brightness)),
            executor),
        fixture_(std::vector<Clip>{{"v", "asset-v", 10}}) {
    // The preview is started, moved to one second and settled before the canvas is built, so the
    // picture and the overlay find a running controller with its visuals in place.
    fixture_.start();
    fixture_.view->seekTo(kSecond);
    settle();
    auto* picture = new FramePicture(*fixture_.preview);
    canvas_ = new preview::PreviewCanvas(
        16.0 / 9, Qt::black, picture,
        [this, overlay](QWidget* parent) -> preview::PreviewOverlay* {
          if (overlay == Overlay::mask) return new preview::MaskInteractionOverlay(*fixture_.preview, false, parent);
          return new preview::PreviewInteractionOverlay(*fixture_.preview, {}, parent);
        },
        this);
  }
  ~PreviewCanvasShot() override {
    // The canvas must go first. It is a child of this widget, and children are deleted in the base
    // class's destructor, which runs after the member `fixture_` is gone. Its picture and overlay
    // would then refer to a destroyed controller. The settling afterwards runs remaining work
    // while the fixture still exists.
    delete canvas_;
    settle();
  }

  void settle() {
    for (int i = 0; i < 3; ++i) {
      fixture_.runUntilIdle();
      QApplication::processEvents();
    }
  }
  // Writes to element "v", the one clip given to the fixture, and settles so that the controller's
  // visuals reflect the curves when the call returns.
  void publish(std::vector<timeline::ParameterCurveDto> curves) {
    fixture_.session().publishParameters(kSequence, timeline::ElementId("v"), curves);
    settle();
  }
  void press(QPointF at) {
    QTest::mousePress(canvas_->overlay(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
    settle();
  }
  // The event is built by hand to report the left button as held and no button as the cause, which
  // is how Qt describes a move during a drag. It also keeps fractions of a pixel, which press()
  // rounds away. This class has no release, so a drag once begun stays open for the picture.
  void move(QPointF to) {
    QMouseEvent event(QEvent::MouseMove, to, canvas_->overlay()->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(canvas_->overlay(), &event);
    settle();
  }
  // Overlay point of a canvas point.
  [[nodiscard]] QPointF at(double x, double y) const {
    // Canvas points are given on a canvas 1920 wide. With a picture box 960 wide at (20, 30), the
    // point (964, 537) becomes (502, 298.5).
    const QRectF box = canvas_->pictureRect();
    return box.topLeft() + QPointF(x, y) * (box.width() / 1920);
  }
  preview::PreviewController& controller() { return *fixture_.preview; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    ui::ThemeScope::resizeEvent(event);
    // Uses `canvas_` without a check, so the widget may be resized only after the constructor has
    // set it.
    canvas_->setGeometry(rect());
  }

 private:
  PreviewFixture fixture_;
  preview::PreviewCanvas* canvas_ = nullptr;
};

// One row of the table below: the overlay is chosen while the shot is being built, and `state`
// runs later on the settled widget.
struct CanvasState {
  std::string name;
  Overlay overlay = Overlay::transform;
  std::function<void(PreviewCanvasShot&)> state;
};

std::vector<CanvasState> canvasStates() {
  const timeline::ElementId v("v");
  return {
      {"preview-canvas", Overlay::transform, [](PreviewCanvasShot&) {}},
      {"preview-selection", Overlay::transform,
       [v](PreviewCanvasShot& s) {
         // Positions are fractions of the canvas measured from its centre, so -0.1 moves the clip
         // 192 units to the left on a canvas 1920 wide.
         s.publish({curve("canvas.scale.x", 0.6), curve("canvas.scale.y", 0.6), curve("canvas.position.x", -0.1)});
         s.controller().selectVisual(v);
       }},
      {"preview-rotated", Overlay::transform,
       [v](PreviewCanvasShot& s) {
         s.publish({curve("canvas.scale.x", 0.55), curve("canvas.scale.y", 0.55), curve("canvas.rotation", 12.5)});
         s.controller().selectVisual(v);
         // The corners are read next, so the published scale and rotation must have reached the
         // visuals by now.
         s.settle();
         // A rotation drag from just outside the top-right corner, held.
         const auto corners = s.controller().visuals().at(0).geometry.corners();
         // The offset is added after the conversion by at(), so it is in overlay pixels and does
         // not shrink with the picture. It puts the press about 17 pixels from the corner.
         const QPointF ring = s.at(corners[1].x, corners[1].y) + QPointF(14, -10);
         s.press(ring);
         s.move(ring + QPointF(6, 8));
         s.move(ring + QPointF(10, 26));
       }},
      {"preview-snap-guides", Overlay::transform,
       [v](PreviewCanvasShot& s) {
         s.publish({curve("canvas.scale.x", 0.45), curve("canvas.scale.y", 0.45), curve("canvas.position.x", 0.2),
                    curve("canvas.position.y", 0.15)});
         s.controller().selectVisual(v);
         s.settle();
         // Dragged back to within a few pixels of the centre: held on both centre lines.
         const QPointF from = s.at(960 + 0.2 * 1920, 540 - 0.15 * 1080);
         s.press(from);
         s.move(from - QPointF(40, -20));
         // Since the press was on the clip's centre, the pointer's place is also where the centre
         // would go: 4 units right of the middle and 3 above it. That is near enough for both
         // guides to show.
         s.move(s.at(964, 537));
       }},
      {"preview-distortion", Overlay::transform,
       [v](PreviewCanvasShot& s) {
         // Three of the eight corner offsets are set; the bottom-right corner moves in x alone.
         s.publish({curve("canvas.scale.x", 0.6), curve("canvas.scale.y", 0.6), curve("canvas.distort.topLeft.x", 0.08),
                    curve("canvas.distort.topLeft.y", 0.06), curve("canvas.distort.bottomRight.x", -0.05)});
         s.controller().setDistortionEditing(v);
       }},
      {"preview-mask-ellipse", Overlay::mask,
       [v](PreviewCanvasShot& s) {
         s.controller().setMaskEditing(v, &s);
         // A mask has to exist before applyMask() can reshape it, hence the add and the settling
         // first. Fields left out of the initialiser, such as `y` and `rotation` here, take the
         // defaults of ClipMask and not the values of the mask just added.
         s.controller().addMask(editor::ClipMaskShape::ellipse);
         s.settle();
         s.controller().applyMask(
             editor::ClipMask{.shape = editor::ClipMaskShape::ellipse, .x = 0.45, .width = 0.5, .height = 0.4});
       }},
      {"preview-mask-rotated", Overlay::mask,
       [v](PreviewCanvasShot& s) {
         s.controller().setMaskEditing(v, &s);
         s.controller().addMask(editor::ClipMaskShape::rectangle);
         s.settle();
         // The shape is not named, so it comes from the default of ClipMask and not from the
         // addMask() call above.
         s.controller().applyMask(editor::ClipMask{.x = 0.55, .y = 0.45, .width = 0.4, .height = 0.3, .rotation = 30});
       }},
  };
}

}  // namespace
}  // namespace preview_canvas_shots

void addPreviewCanvasShots(std::vector<Shot>& shots) {
  using namespace preview_canvas_shots;
  // Seven states in two brightnesses give fourteen shots. The table is a temporary that ends with
  // the loop, so the functions below each keep their own copy of the state.
  for (const CanvasState& state : canvasStates()) {
    for (const ui::Brightness b : {ui::Brightness::dark, ui::Brightness::light}) {
      const std::string suffix = b == ui::Brightness::dark ? "-dark" : "-light";
      shots.push_back({state.name + suffix, QSize(1000, 600),
                       [state, b](TourContext& context) -> std::unique_ptr<QWidget> {
                         return std::make_unique<PreviewCanvasShot>(b, *context.executor, state.overlay);
                       },
                       [state](QWidget& widget) {
                         // The cast needs no check because the builder just above creates exactly
                         // this type.
                         auto& shot = static_cast<PreviewCanvasShot&>(widget);
                         shot.settle();
                         state.state(shot);
                         shot.settle();
                       }});
    }
  }
}

}  // namespace velmor::screenshots
