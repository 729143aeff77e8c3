// Each row runs its subject and its anchor in turn within one loop and reports their ratio:
// - selecting a clip with 8 strokes and 21 effects until its picture panel is laid out and
//   painted, against a QFormLayout of as many QLineEdits and QToolButtons, laid out and painted;
// - one pointer move of a rotation scrub until the fields are painted, against setText on the
//   same number of QLineEdits and their repaint;
// - the keyframe strip with 37 tracks of 64 keys painted, against a QPainter fill of its area.
// The panel runs over a real editing session (the timeline view tests' fixture). The load average
// is printed with each row: the machine is shared.
#include <chrono>
#include <cstdlib>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>
#include <benchmark/benchmark.h>

#include "qt_bench.hpp"
#include "timeline_view_fixture.hpp"
#include <velmor/features/properties/keyframe_timeline.hpp>
#include <velmor/features/properties/picture_properties.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::properties {
namespace {

using Clock = std::chrono::steady_clock;
using editor::ClipEffectType;
using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;
using ui::bench::alternateRows;

std::unique_ptr<ui::ThemeScope> benchWindow(async::Executor& executor, QSize size) {
  return ui::bench::benchWindow(ui::bench::lightPropertiesTheme(), executor, size, ui::bench::WindowShown::yes);
}

class BenchSession final : public PropertyEditSession {
 public:
  editor::EditorSession& editorSession() override { return fixture.session(); }
  std::optional<timeline::SequenceId> activeSequenceId() const override { return kSequence; }
  timeline_ui::TimelineViewController& view(const timeline::SequenceId&) override { return *fixture.view; }
  timeline::ElementRecord record() { return fixture.query().element(fixture.handle("a")); }
  timeline_ui::testing::ViewFixture fixture;
};

// Clip "a" with the most layers a clip takes: 8 strokes and 21 effects, keys on its position.
void dressWithAllLayers(BenchSession& s) {
  editor::EditorPropertyCommands c(s.fixture.session());
  for (int i = 0; i < 8; ++i) c.addStroke("a", kSequence, kSecond, "stroke" + std::to_string(i));
  std::vector<ClipEffectType> types(8, ClipEffectType::dropShadow);
  types.insert(types.end(), 8, ClipEffectType::innerShadow);
  for (const ClipEffectType t : {ClipEffectType::layerBlur, ClipEffectType::glass, ClipEffectType::noise,
                                 ClipEffectType::noise, ClipEffectType::texture}) {
    types.push_back(t);
  }
  for (std::size_t i = 0; i < types.size(); ++i)
    c.addEffect("a", kSequence, kSecond, "fx" + std::to_string(i), types[i]);
  for (const std::int64_t at : {kSecond / 4, kSecond / 2, kSecond}) {
    c.editKeyframeChannel("a", {"canvas.position.x", "canvas.position.y"}, kSequence, at, editor::KeyframeAction::set,
                          std::nullopt);
  }
}

void paintInto(QWidget* w, QImage& image) {
  image.fill(Qt::white);
  w->render(&image);
}

void BM_ClipSelectedToPaintedPanel(benchmark::State& state) {
  BenchSession session;
  session.fixture.view->seekTo(kSecond);
  dressWithAllLayers(session);
  providers::ProviderContainer container(session.fixture.f.executor);
  auto window = benchWindow(session.fixture.f.executor, {340, 2400});
  QImage image(340, 2400, QImage::Format_ARGB32_Premultiplied);
  const timeline::ElementRecord record = session.record();
  // As many fields and buttons: ten numbers, the distortion's eight, and each layer row's parts.
  const int fields = 18 + 29;
  const int buttons = 4 + 3 + 29 * 4;
  alternateRows(
      state,
      [&] {
        auto* panel = new PictureProperties({"project-1", "timeline-1", &session, &container, kSequence, record, false},
                                            window.get());
        panel->resize(340, panel->heightForWidth(340));
        panel->show();
        paintInto(window.get(), image);
        delete panel;
        session.fixture.f.executor.runUntilIdle();
      },
      [&] {
        auto* form = new QWidget(window.get());
        auto* layout = new QFormLayout(form);
        for (int i = 0; i < fields; ++i) layout->addRow(QStringLiteral("Field"), new QLineEdit(QStringLiteral("12.5")));
        for (int i = 0; i < buttons; ++i) layout->addRow(new QToolButton);
        form->resize(340, form->sizeHint().height());
        form->show();
        paintInto(window.get(), image);
        delete form;
      });
}
BENCHMARK(BM_ClipSelectedToPaintedPanel)->Unit(benchmark::kMillisecond);

void BM_ScrubMoveToPaintedFields(benchmark::State& state) {
  BenchSession session;
  session.fixture.view->seekTo(kSecond);
  providers::ProviderContainer container(session.fixture.f.executor);
  auto window = benchWindow(session.fixture.f.executor, {340, 1200});
  auto* panel = new PictureProperties(
      {"project-1", "timeline-1", &session, &container, kSequence, session.record(), false}, window.get());
  panel->resize(340, panel->heightForWidth(340));
  QImage image(340, 1200, QImage::Format_ARGB32_Premultiplied);
  std::vector<QLineEdit*> edits;
  auto* plain = new QWidget(window.get());
  auto* layout = new QFormLayout(plain);
  for (int i = 0; i < 18; ++i) {
    edits.push_back(new QLineEdit);
    layout->addRow(QStringLiteral("Field"), edits.back());
  }
  plain->resize(340, plain->sizeHint().height());
  ui::AppScrubLabel* label = panel->findChild<PropertyNumberInput*>("picture-rotation")->scrubLabel();
  const QPoint at = label->rect().center();
  QTest::mousePress(label, Qt::LeftButton, {}, at);
  QTest::mouseMove(label, at + QPoint(3, 0));
  int dx = 4;
  alternateRows(
      state,
      [&] {
        QTest::mouseMove(label, at + QPoint(dx % 200, 0));
        session.fixture.f.executor.runUntilIdle();
        paintInto(panel, image);
        ++dx;
      },
      [&] {
        for (QLineEdit* e : edits) e->setText(QString::number(dx));
        paintInto(plain, image);
      });
  QTest::mouseRelease(label, Qt::LeftButton, {}, at);
}
BENCHMARK(BM_ScrubMoveToPaintedFields)->Unit(benchmark::kMicrosecond);

class FilledArea final : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0xEE, 0xEE, 0xEE)); }
};

void BM_StripWithManyKeysPainted(benchmark::State& state) {
  BenchSession session;
  editor::EditorPropertyCommands c(session.fixture.session());
  dressWithAllLayers(session);
  // 64 keys on every channel and layer: 37 tracks.
  std::vector<std::string> ids;
  for (const std::string_view id : editor::clipTransformParameterIds()) ids.emplace_back(id);
  const editor::ClipEffectStack effects(session.record(), kSecond);
  for (const std::string& id : effects.parameterIds()) ids.push_back(id);
  const editor::ClipStrokeStack strokes(session.record(), kSecond);
  for (const std::string& id : strokes.parameterIds()) ids.push_back(id);
  // One keyframe edit takes at most 64 parameters.
  for (int k = 0; k < 64; ++k) {
    for (std::size_t from = 0; from < ids.size(); from += 48) {
      const std::vector<std::string> part(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + 48)));
      c.editKeyframeChannel("a", part, kSequence, k * (2 * kSecond / 64), editor::KeyframeAction::set, std::nullopt);
    }
  }
  auto window = benchWindow(session.fixture.f.executor, {360, 1300});
  const timeline::TimelineQuery& query = session.fixture.query();
  const timeline::ElementHandle handle = session.fixture.handle("a");
  const std::int64_t frame = session.fixture.view->frameTicks();
  auto* strip = new detail::KeyframeTimeline(
      {{editor::ClipAnimation::at(query, handle, kSecond, frame), 0, kSecond, frame}, true, {}}, window.get());
  strip->resize(360, strip->heightForWidth(360));
  auto* fill = new FilledArea;
  fill->setParent(window.get());
  fill->resize(strip->size());
  state.counters["tracks"] = static_cast<double>(strip->tracks().size());
  QImage image(strip->size(), QImage::Format_ARGB32_Premultiplied);
  alternateRows(state, [&] { paintInto(strip, image); }, [&] { paintInto(fill, image); });
}
BENCHMARK(BM_StripWithManyKeysPainted)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmor::features::properties

BENCHMARK_MAIN();
