// Formatting accessors against QString::arg on the same template, and a locale switch of a window of
// 1,000 retranslating labels against a plain setText loop over the same labels.
#include <memory>
#include <vector>

#include <QtCore/QEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>
#include <benchmark/benchmark.h>

#include <velmor/l10n/l10n.hpp>

namespace l10n_bench {
namespace {

using namespace velmor::l10n;

// Called before the timed loops, so the cost of looking up the locale stays out of the accessor
// figures.
const AppLocalizations& en() { return lookupAppLocalizations(AppLocale("en")); }

void BM_ToggleKeyframeAccessor(benchmark::State& state) {
  const QString action = QStringLiteral("Add");
  const QString property = QStringLiteral("Opacity");
  const AppLocalizations& l10n = en();
  // DoNotOptimize makes the result count as used. Without it the compiler could drop the
  // formatting and the loop would time nothing.
  for (auto _ : state) benchmark::DoNotOptimize(l10n.toggleKeyframe(action, property));
}
BENCHMARK(BM_ToggleKeyframeAccessor);

void BM_ToggleKeyframeArg(benchmark::State& state) {
  const QString action = QStringLiteral("Add");
  const QString property = QStringLiteral("Opacity");
  // The two-string overload fills both markers in one pass, giving "Add Opacity keyframe".
  // QStringLiteral keeps its characters in static storage, so building the template allocates
  // nothing.
  for (auto _ : state) benchmark::DoNotOptimize(QStringLiteral("%1 %2 keyframe").arg(action, property));
}
BENCHMARK(BM_ToggleKeyframeArg);

void BM_DurationMinutesSecondsAccessor(benchmark::State& state) {
  const AppLocalizations& l10n = en();
  qint64 minutes = 12;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l10n.durationMinutesSeconds(minutes, 34));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DurationMinutesSecondsAccessor);

void BM_DurationMinutesSecondsArg(benchmark::State& state) {
  qint64 minutes = 12;
  for (auto _ : state) {
    // Chained calls scan twice: the first turns "%1m %2s" into "12m %2s", the second reads that
    // new string again and gives "12m 34s".
    benchmark::DoNotOptimize(QStringLiteral("%1m %2s").arg(minutes).arg(qint64{34}));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DurationMinutesSecondsArg);

// The multi-argument form, which scans the template once.
void BM_DurationMinutesSecondsArgMulti(benchmark::State& state) {
  qint64 minutes = 12;
  for (auto _ : state) {
    // This overload takes strings only, so both numbers are converted first. The figure includes
    // those two temporary strings.
    benchmark::DoNotOptimize(QStringLiteral("%1m %2s").arg(QString::number(minutes), QString::number(qint64{34})));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DurationMinutesSecondsArgMulti);

// Widgets need a QApplication, so both label benchmarks call this before building a Window.
// QApplication keeps references to argc and argv, which is why they are static.
QApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_l10n_bench";
  static char* argv[] = {name, nullptr};
  // Must run before the constructor, which picks the platform plugin. A value already set in the
  // environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static auto* app = new QApplication(argc, argv);
  return *app;
}

class RetranslatingLabel final : public QLabel {
 public:
  explicit RetranslatingLabel(QWidget* parent) : QLabel(parent) {}

 protected:
  void changeEvent(QEvent* event) override {
    // The label has no text when it is built. It looks its text up again on each language change,
    // and that lookup is part of what the locale switch measures.
    if (event->type() == QEvent::LanguageChange) setText(LocalizedContext::l10n(this).undo());
    QLabel::changeEvent(event);
  }
};

// The labels are children of widget, which deletes them; the vector only points at them.
struct Window {
  QWidget widget;
  LocalizationScope* scope = nullptr;
  std::vector<QLabel*> labels;

  Window() {
    scope = new LocalizationScope(&widget, AppLocale("en"));
    auto* layout = new QVBoxLayout(&widget);
    for (int i = 0; i < 1000; ++i) {
      labels.push_back(new RetranslatingLabel(&widget));
      layout->addWidget(labels.back());
    }
  }
};

void BM_LocaleSwitch1000Labels(benchmark::State& state) {
  (void)application();
  Window window;
  // The window starts in "en" and the first switch goes to "de", so each iteration changes the
  // locale.
  const AppLocale locales[] = {AppLocale("de"), AppLocale("en")};
  int i = 0;
  for (auto _ : state) window.scope->setLocale(locales[i++ % 2]);
}
BENCHMARK(BM_LocaleSwitch1000Labels)->Unit(benchmark::kMillisecond);

void BM_SetTextLoop1000Labels(benchmark::State& state) {
  (void)application();
  Window window;
  // Both texts are fetched before timing, which leaves only the setText calls in the baseline.
  // They alternate because QLabel returns early when given the text it already shows.
  const QString texts[] = {lookupAppLocalizations(AppLocale("de")).undo(), en().undo()};
  int i = 0;
  for (auto _ : state) {
    const QString& text = texts[i++ % 2];
    for (QLabel* label : window.labels) label->setText(text);
  }
}
BENCHMARK(BM_SetTextLoop1000Labels)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace l10n_bench
