/*
 * Puts a real preview canvas with a transform or mask overlay into a window and drives it with
 * synthetic mouse and key events over a scripted session. The constructor starts the session
 * before it builds the widgets, because the overlay refers to the preview controller. Input
 * helpers end in settle(), so a test sees the state after the executor's jobs and Qt's events have
 * run. Results are read as the running edit, as pixels from grab() or as the committed transform
 * from stored().
 */
#include "overlay_fixture.hpp"

#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>

#include "preview_application.hpp"
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::preview::testing {

// Reuses a running QApplication, since Qt allows only one per process. argc and argv are static
// because the application keeps referring to them.
QApplication& viewsApplication() {
  if (auto* running = qobject_cast<QApplication*>(QCoreApplication::instance())) return *running;
  static QApplication* application = [] {
    pinPreviewFonts();
    static int argc = 1;
    static char name[] = "velmor_preview_views_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

// The comma operator makes the application exist before f is built. The canvas is a plain pointer
// owned by its parent window, and the overlay's error handler captures this fixture, so the window
// must go first.
OverlayFixture::OverlayFixture(std::vector<Clip> clips, OverlayKind kind, int width, int height)
    : f((viewsApplication(), std::move(clips))) {
  f.start();
  window = std::make_unique<QWidget>();
  window->resize(width, height);
  auto* picture = new QLabel();
  picture->setStyleSheet(QStringLiteral("background: #203040"));
  canvas = new PreviewCanvas(
      16.0 / 9, QColor(0, 0, 0), picture,
      [this, kind](QWidget* parent) -> PreviewOverlay* {
        if (kind == OverlayKind::transform) {
          return new PreviewInteractionOverlay(
              *f.preview, [this](std::exception_ptr error) { failures.push_back(error); }, parent);
        }
        return new MaskInteractionOverlay(*f.preview, kind == OverlayKind::obscure, parent);
      },
      window.get());
  canvas->setGeometry(0, 0, width, height);
  window->show();
  QApplication::processEvents();
}

OverlayFixture::~OverlayFixture() {
  // Deletes the canvas and overlay while the preview they refer to still exists; what they leave
  // queued is then run.
  window.reset();
  QApplication::processEvents();
  f.runUntilIdle();
}

void OverlayFixture::publish(const std::string& clip, std::vector<timeline::ParameterCurveDto> curves) {
  f.session().publishParameters(kSequence, ElementId(clip), curves);
  settle();
}

void OverlayFixture::settle() {
  // An executor job can post a widget event and the other way round, so one pass is not enough.
  // Three rounds are a fixed limit, not a wait for a condition.
  for (int i = 0; i < 3; ++i) {
    f.runUntilIdle();
    QApplication::processEvents();
  }
}

void OverlayFixture::press(QPointF at, Qt::KeyboardModifiers modifiers) {
  // Presses and releases are rounded to whole pixels, while move() passes fractions on.
  QTest::mousePress(canvas->overlay(), Qt::LeftButton, modifiers, at.toPoint());
  settle();
}

void OverlayFixture::move(QPointF to, Qt::KeyboardModifiers modifiers) {
  // QTest's mouseMove carries no buttons: the event says what is held.
  QMouseEvent event(QEvent::MouseMove, to, canvas->overlay()->mapToGlobal(to), Qt::NoButton,
                    QApplication::mouseButtons() | Qt::LeftButton, modifiers);
  QApplication::sendEvent(canvas->overlay(), &event);
  settle();
}

void OverlayFixture::release(QPointF at, Qt::KeyboardModifiers modifiers) {
  QTest::mouseRelease(canvas->overlay(), Qt::LeftButton, modifiers, at.toPoint());
  settle();
}

void OverlayFixture::drag(QPointF from, QPointF to, Qt::KeyboardModifiers modifiers) {
  press(from, modifiers);
  // The stop halfway gives the drag two moves, one to begin it and one to reach the end.
  move((from + to) / 2, modifiers);
  move(to, modifiers);
  release(to, modifiers);
}

void OverlayFixture::key(Qt::Key key, bool down) {
  if (down) {
    QTest::keyPress(canvas->overlay(), key);
  } else {
    QTest::keyRelease(canvas->overlay(), key);
  }
  settle();
}

QImage OverlayFixture::grab() {
  QImage image(canvas->overlay()->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // DrawChildren alone leaves out the window background, so pixels the overlay does not paint stay
  // transparent.
  canvas->overlay()->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

PreviewVisual OverlayFixture::visualOf(const std::string& clip) {
  for (const PreviewVisual& v : f.preview->visuals()) {
    if (v.elementId.value() == clip) return v;
  }
  throw std::runtime_error("no visual of " + clip);
}

ClipTransform OverlayFixture::stored(const std::string& clip) {
  const editor::EditorSession& s = f.session();
  const timeline::TimelineQuery& q = s.timeline(kSequence).current()->sharedQuery();
  // Reads the committed timeline, so a drag still running does not show. The lookup is
  // dereferenced unchecked: the clip must exist.
  return ClipTransform::fromRecord(q.element(*q.elementById(ElementId(clip))));
}

}  // namespace velmor::preview::testing
