// The composer's hot paths, each beside its anchor in the same run:
//  - a keystroke in a 20,000-character draft with 50 references (filter, layout, paint) against one
//    in a plain QTextEdit holding the same text;
//  - a keystroke that changes the suggestion query over 5,000 assets, to the painted menu, against a
//    QListView whose model is set to the same filtered rows and painted;
//  - the history's bytes after 20,000 typed characters against the text's own bytes.
#include <cstdlib>
#include <malloc.h>

#include <QtCore/QStringListModel>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QTextEdit>
#include <benchmark/benchmark.h>

#include <velmor/features/assistant/composer_suggestion_surface.hpp>

namespace composer_bench {
namespace {

using namespace velmor;
using namespace velmor::features::assistant;

// Shared by the benchmarks and their anchors, so that both sides of a comparison handle the same
// amount of text or rows.
constexpr int kDraftLength = 20'000;
constexpr int kReferences = 50;
constexpr int kAssets = 5'000;

QApplication& composerBenchApplication() {
  // QApplication keeps a reference to `argc` and uses `argv` for its whole life, so these are
  // static rather than locals that would vanish on return.
  static int argc = 1;
  static char name[] = "velmor_features_assistant_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Created on the first call and reused afterwards, since Qt allows one application object per
  // process. The platform has to be set before this line; the 0 passed to setenv keeps a value the
  // caller has already chosen.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Records the machine's one-minute load beside the timings, so a noisy run can be recognised. The
// counter is left out when no sample could be read.
void loadAverage(benchmark::State& state) {
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

// Words of plain text, without references.
QString plainDraft(int length) {
  QString text;
  while (text.size() < length) text += QStringLiteral("trim the clip on the beat ");
  // The phrase has 26 characters, so 20,000 takes 770 copies, or 20,020 characters, and the
  // surplus 20 are cut off.
  text.truncate(length);
  return text;
}

void BM_PlainTextEditKeystroke(benchmark::State& state) {
  composerBenchApplication();
  QTextEdit edit;
  edit.setPlainText(plainDraft(kDraftLength));
  edit.resize(600, 400);
  // Repainting a hidden widget does nothing, so the editor must be shown before the loop.
  edit.show();
  QTextCursor cursor = edit.textCursor();
  cursor.setPosition(kDraftLength / 2);
  edit.setTextCursor(cursor);
  // Typing and deleting take turns, so the draft never drifts more than one character from its
  // starting length however many iterations run.
  bool type = true;
  for (auto _ : state) {
    QTest::keyClick(&edit, type ? Qt::Key_A : Qt::Key_Backspace);
    type = !type;
    // `repaint` paints at once, whereas `update` would only queue the work and leave it outside
    // the measured time.
    edit.viewport()->repaint();
  }
  loadAverage(state);
}
BENCHMARK(BM_PlainTextEditKeystroke)->Unit(benchmark::kMicrosecond);

void BM_ComposerKeystroke(benchmark::State& state) {
  composerBenchApplication();
  // Leaves room for 50 references of 7 characters: 20,000 - 350 = 19,650 characters of plain text.
  ComposerDocumentController doc(plainDraft(kDraftLength - kReferences * 7));
  // Inserts from the back to the front, so the offsets still to come are not shifted by text
  // already added. They lie 393 apart: 19,257 for i = 49, then down to 0.
  for (int i = kReferences - 1; i >= 0; --i) {
    const int at = (kDraftLength - kReferences * 7) * i / kReferences;
    doc.insertReference(at, at,
                        {ComposerReferenceKind::media, QStringLiteral("p"), QString::number(i),
                         QStringLiteral("Clip%1").arg(i, 2, 10, QChar(u'0'))});
  }
  ComposerTextField field(&doc);
  field.resize(600, 400);
  field.show();
  QTextCursor cursor = field.textCursor();
  cursor.setPosition(static_cast<int>(doc.text().size()) / 2 + 3);
  field.setTextCursor(cursor);
  bool type = true;
  for (auto _ : state) {
    QTest::keyClick(&field, type ? Qt::Key_A : Qt::Key_Backspace);
    type = !type;
    field.viewport()->repaint();
  }
  // Read after the loop, so the report shows how many references and characters the draft really
  // held once the typing was over.
  state.counters["marks"] = static_cast<double>(doc.marks().size());
  state.counters["chars"] = static_cast<double>(doc.text().size());
  loadAverage(state);
}
BENCHMARK(BM_ComposerKeystroke)->Unit(benchmark::kMicrosecond);

QStringList assetNames() {
  QStringList names;
  // Padding to four digits gives names of equal length, from "Asset 0000.mp4" to "Asset 4999.mp4".
  for (int i = 0; i < kAssets; ++i) names << QStringLiteral("Asset %1.mp4").arg(i, 4, 10, QChar(u'0'));
  return names;
}

void BM_ListViewOfRows(benchmark::State& state) {
  composerBenchApplication();
  const QStringList names = assetNames();
  QStringListModel model;
  QListView view;
  view.setModel(&model);
  // Lets the view assume one size for its rows instead of measuring them one by one.
  view.setUniformItemSizes(true);
  view.resize(440, 320);
  view.show();
  bool type = true;
  for (auto _ : state) {
    // Both queries keep the full 5,000 rows, since "asset" contains an "s" and an empty query
    // matches everything. The anchor therefore does the same amount of work in either phase.
    const QString query = type ? QStringLiteral("s") : QString();
    type = !type;
    QStringList rows;
    for (const QString& name : names) {
      if (name.toLower().contains(query)) rows << name;
    }
    model.setStringList(rows);
    view.viewport()->repaint();
  }
  loadAverage(state);
}
BENCHMARK(BM_ListViewOfRows)->Unit(benchmark::kMicrosecond);

void BM_SuggestionMenuKeystroke(benchmark::State& state) {
  composerBenchApplication();
  std::vector<project::AssetDocument> assets;
  for (const QString& name : assetNames()) {
    assets.emplace_back(name.toStdString(), name.toStdString(), project::AssetStorage::external,
                        "file:///media/" + name.toStdString(), 1, project::Json{{"kind", "video"}});
  }
  // Declared before the window, so it is destroyed after it and the surface's pointer to it stays
  // valid until then.
  ComposerDocumentController doc(QStringLiteral("@"));
  QWidget window;
  window.resize(480, 480);
  auto* surface = new ComposerSuggestionSurface({.controller = &doc,
                                                 .menuWidth = 440,
                                                 .projectId = QStringLiteral("p"),
                                                 .assets = assets,
                                                 .timelines = {},
                                                 .onSend = {},
                                                 .fieldBuilder = {}},
                                                &window);
  surface->setGeometry(20, 400, 440, 60);
  window.show();
  // Moves the caret behind the "@", so the first key in the loop makes the text "@s" and Backspace
  // restores "@".
  QTest::keyClick(surface->field(), Qt::Key_End);
  bool type = true;
  for (auto _ : state) {
    QTest::keyClick(surface->field(), type ? Qt::Key_S : Qt::Key_Backspace);
    type = !type;
    // Repaints the list's parent, so the painted menu is part of the measured time.
    surface->list()->parentWidget()->repaint();
  }
  state.counters["rows"] = static_cast<double>(surface->rows().size());
  loadAverage(state);
}
BENCHMARK(BM_SuggestionMenuKeystroke)->Unit(benchmark::kMicrosecond);

void BM_HistoryAfterTyping(benchmark::State& state) {
  for (auto _ : state) {
    // Bytes in use according to glibc's allocator, taken before the controller exists. The later
    // difference therefore includes the controller and the typed text, not just the history.
    const std::size_t before = ::mallinfo2().uordblks;
    ComposerDocumentController doc;
    const QString typed = plainDraft(kDraftLength);
    // Replays typing by setting each prefix in turn, from 1 to 20,000 characters, with a collapsed
    // selection at its end.
    for (int i = 0; i < kDraftLength; ++i) {
      doc.setValue({typed.left(i + 1), ComposerSelection::collapsed(i + 1), {}});
    }
    const std::size_t after = ::mallinfo2().uordblks;
    // A QString stores 2 bytes per UTF-16 unit, so 20,000 characters make 40,000 bytes. A history
    // of 80,000 bytes would be reported as 2.
    const double textBytes = static_cast<double>(doc.text().size()) * 2;
    state.counters["historyBytes"] = static_cast<double>(doc.historyBytes());
    state.counters["historyPerText"] = static_cast<double>(doc.historyBytes()) / textBytes;
    state.counters["heapPerText"] = static_cast<double>(after - before) / textBytes;
  }
  loadAverage(state);
}
// One fixed iteration, because a single pass already replays the 20,000 steps and the counters are
// overwritten by each pass.
BENCHMARK(BM_HistoryAfterTyping)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace composer_bench
