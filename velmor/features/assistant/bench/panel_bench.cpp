// The docked assistant panel's paths, each beside its anchor in the same run:
//  - a page scroll through a conversation of 1,000 stored messages (the scroll, the layout of the
//    blocks it reaches and the paint of the list), against a QListView of the same texts with word
//    wrap scrolled by the same page;
//  - one streamed delta to painted pixels in the panel's reply region (the chat's new state, the
//    region's append and layout, the list's new height and the paint), against appending the same
//    piece to a bare QTextDocument, and for scale against appending it to a bare QTextEdit and
//    painting that. These rows are read by the main thread's processor time (the CPU column): the
//    region lays out at most once a frame, and the wait for that frame is idle time, not work;
//  - re-keying the panel from a draft to a stored 1,000-message conversation until its first page
//    is painted (the restore from disk included), against filling that QListView with the texts
//    until it is painted.
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QStringListModel>
#include <QtCore/QTimer>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTextEdit>
#include <benchmark/benchmark.h>

#include "agent_bench_ratios.hpp"
#include "support/conversation_test_support.hpp"
#include <velmor/features/assistant/agent_chat_panel.hpp>
#include <velmor/features/assistant/agent_message_list.hpp>
#include <velmor/features/assistant/agent_reply_region.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>

namespace panel_bench {
namespace {

using namespace velmor;
using namespace velmor::features::assistant;
namespace va = velmor::agent;
namespace support = velmor::features::assistant::testing;

constexpr int kMessages = 1'000;
constexpr int kDeltasPerReply = 2'000;
constexpr std::size_t kDeltaBytes = 50;
// Distinct stored conversations, so that each re-key restores from disk.
constexpr int kRekeys = 8;
const QSize kWindow(900, 760);

QApplication& panelBenchApplication() {
  static int argc = 1;
  static char name[] = "velmor_features_assistant_panel_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = [] {
    auto* created = new QApplication(argc, argv);
    // The application's own fonts, as the panels draw with them.
    velmor::ui::registerKitFonts();
    (void)velmor::ui::registerIconFonts();
    return created;
  }();
  return *app;
}

// Messages of one to a few lines, some with paragraphs, as a working conversation has.
std::string messageText(int i) {
  std::string text = (i % 2 == 0 ? "Please trim clip " : "Trimmed clip ") + std::to_string(i) + ".";
  const int words = 6 + (i * 37) % 90;
  for (int w = 0; w < words; ++w) text += (w % 11 == 10 && i % 3 == 0) ? "\n\nThen" : " word";
  return text;
}

std::vector<va::AgentMessage> history() {
  std::vector<va::AgentMessage> all;
  for (int i = 0; i < kMessages; ++i)
    all.emplace_back(i % 2 == 0 ? va::MessageRole::user : va::MessageRole::assistant, messageText(i));
  return all;
}

QStringList texts() {
  QStringList all;
  for (int i = 0; i < kMessages; ++i) all.push_back(QString::fromStdString(messageText(i)));
  return all;
}

// Quits a loop on the first paint of a widget once `ready` holds.
struct PaintWaiter final : QObject {
  std::function<bool()> ready;
  QEventLoop* loop = nullptr;
  bool painted = false;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && (!ready || ready())) {
      painted = true;
      if (loop != nullptr) loop->quit();
    }
    return false;
  }
  // Forgets the paints so far.
  void arm() { painted = false; }
  // Waits, idle, for a paint since `arm`; false after 10 seconds.
  bool wait() {
    if (painted) return true;
    QEventLoop waiting;
    loop = &waiting;
    QTimer::singleShot(std::chrono::seconds(10), &waiting, &QEventLoop::quit);
    waiting.exec();
    loop = nullptr;
    return painted;
  }
};

// A world with stored conversations of 1,000 messages and a docked panel on the draft.
struct PanelBench {
  PanelBench() : world({}) {
    for (int i = 0; i < kRekeys; ++i) {
      const ConversationMetadata begun =
          world.w.finish(world.w.repository->begin("p1", "Long " + std::to_string(i), "prov", "m1", "t1"));
      const auto store = world.w.repository->store(begun);
      world.w.finish(
          store->save(va::SessionSnapshot(va::SnapshotFields{.id = begun.id, .history = history()}), std::nullopt));
      conversations.push_back(begun.id);
    }
    store = world.container.read(agentComposerStoreProvider);
    window.resize(kWindow);
    panel = new AgentChatPanel(world.container, config(std::nullopt), &window);
    panel->resize(kWindow);
    window.show();
    (void)world.w.pump([&] { return !world.container.read(integrations::agent::agentRuntimeProvider).isLoading; });
  }
  AgentChatPanel::Config config(const std::optional<std::string>& conversationId) {
    AgentChatPanel::Config c;
    c.projectId = "p1";
    c.timelineId = "t1";
    c.conversationId = conversationId;
    if (!conversationId) c.draftKey = "bench";
    c.input = store->input(c.projectId, conversationId);
    c.composer = store->composer(c.projectId, conversationId.value_or("bench"));
    return c;
  }
  // Shows a conversation (or the draft) and waits until its list holds `count` messages.
  bool show(const std::optional<std::string>& conversationId, std::size_t count) {
    panel->setConfig(config(conversationId));
    return world.w.pump([&] { return panel->messageList()->messageCount() == count; }, std::chrono::seconds(30));
  }

  support::ChatWorld world;
  std::vector<std::string> conversations;
  std::shared_ptr<AgentComposerStore> store;
  QWidget window;
  AgentChatPanel* panel = nullptr;
};

PanelBench& bench() {
  static auto* b = new PanelBench();
  return *b;
}

// --- page scroll --------------------------------------------------------------------------------

void BM_PageScrollThousandMessages(benchmark::State& state) {
  (void)panelBenchApplication();
  PanelBench& b = bench();
  if (!b.show(b.conversations.front(), kMessages)) return state.SkipWithError("the conversation did not show");
  AgentMessageList* list = b.panel->messageList();
  QScrollBar* bar = list->verticalScrollBar();
  bar->setValue(0);
  QCoreApplication::processEvents();
  for (auto _ : state) {
    // Down a page, back to the top past the end; the blocks below are laid out once on the way.
    bar->setValue(bar->value() >= bar->maximum() ? 0 : bar->value() + bar->pageStep());
    list->viewport()->repaint();
  }
  state.counters["pages"] = static_cast<double>(bar->maximum()) / bar->pageStep();
  (void)b.show(std::nullopt, 0);
}
BENCHMARK(BM_PageScrollThousandMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnchorListViewPageScroll(benchmark::State& state) {
  (void)panelBenchApplication();
  QStringListModel model(texts());
  QListView view;
  view.setWordWrap(true);
  view.setResizeMode(QListView::Adjust);
  view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view.setModel(&model);
  view.resize(kWindow);
  view.show();
  QCoreApplication::processEvents();
  QScrollBar* bar = view.verticalScrollBar();
  for (auto _ : state) {
    bar->setValue(bar->value() >= bar->maximum() ? 0 : bar->value() + bar->pageStep());
    view.viewport()->repaint();
  }
}
BENCHMARK(BM_AnchorListViewPageScroll)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- streamed delta -----------------------------------------------------------------------------

std::string piece(int i) {
  std::string text = "delta " + std::to_string(i) + " ";
  text.resize(kDeltaBytes, i % 9 == 8 ? '\n' : 'x');
  text.back() = ' ';
  return text;
}

void BM_StreamedDeltaToPaintedPixels(benchmark::State& state) {
  (void)panelBenchApplication();
  PanelBench& b = bench();
  (void)b.show(std::nullopt, 0);
  ChatController& chat = b.world.watch(*b.panel->chatKey());
  AgentReplyRegion* region = b.panel->messageList()->replyRegion();
  ChatState streaming{.messages = {{"Go", true, false, std::nullopt}}, .busy = true};
  chat.setState(streaming);
  QCoreApplication::processEvents();
  PaintWaiter waiter;
  waiter.ready = [&] {
    return region->document()->characterCount() >= static_cast<int>(streaming.partialResponse.size());
  };
  region->textView()->viewport()->installEventFilter(&waiter);
  int delta = 0;
  bool painted = true;
  for (auto _ : state) {
    if (delta == kDeltasPerReply) {
      state.PauseTiming();
      streaming.partialResponse.clear();
      chat.setState(streaming);
      QCoreApplication::processEvents();
      delta = 0;
      state.ResumeTiming();
    }
    streaming.partialResponse += piece(delta++);
    waiter.arm();
    chat.setState(streaming);
    if (!waiter.wait()) {
      painted = false;
      break;
    }
  }
  region->textView()->viewport()->removeEventFilter(&waiter);
  chat.setState({});
  if (!painted) state.SkipWithError("the delta was not painted");
}
BENCHMARK(BM_StreamedDeltaToPaintedPixels)->Unit(benchmark::kMicrosecond);

void BM_AnchorAppendToDocument(benchmark::State& state) {
  (void)panelBenchApplication();
  auto document = std::make_unique<QTextDocument>();
  int delta = 0;
  for (auto _ : state) {
    if (delta == kDeltasPerReply) {
      state.PauseTiming();
      document = std::make_unique<QTextDocument>();
      delta = 0;
      state.ResumeTiming();
    }
    QTextCursor end(document.get());
    end.movePosition(QTextCursor::End);
    end.insertText(QString::fromStdString(piece(delta++)));
    benchmark::DoNotOptimize(document->characterCount());
  }
}
BENCHMARK(BM_AnchorAppendToDocument)->Unit(benchmark::kMicrosecond);

void BM_AnchorAppendAndPaintTextEdit(benchmark::State& state) {
  (void)panelBenchApplication();
  auto edit = std::make_unique<QTextEdit>();
  edit->resize(768, 600);
  edit->show();
  int delta = 0;
  for (auto _ : state) {
    if (delta == kDeltasPerReply) {
      state.PauseTiming();
      edit->clear();
      delta = 0;
      state.ResumeTiming();
    }
    QTextCursor end(edit->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString::fromStdString(piece(delta++)));
    edit->viewport()->repaint();
  }
}
BENCHMARK(BM_AnchorAppendAndPaintTextEdit)->Unit(benchmark::kMicrosecond);

// --- re-key -------------------------------------------------------------------------------------

void BM_RekeyToThousandMessages(benchmark::State& state) {
  (void)panelBenchApplication();
  PanelBench& b = bench();
  PaintWaiter waiter;
  waiter.ready = [&] { return b.panel->messageList()->messageCount() == kMessages; };
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!b.show(std::nullopt, 0)) return state.SkipWithError("the draft did not show");
    QCoreApplication::processEvents();
    const std::string conversation = b.conversations.at(next++ % b.conversations.size());
    state.ResumeTiming();
    b.panel->setConfig(b.config(conversation));
    // Another chat has its own list, made by `setConfig`; nothing is painted before it returns.
    b.panel->messageList()->viewport()->installEventFilter(&waiter);
    waiter.arm();
    bool painted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!painted && std::chrono::steady_clock::now() < deadline) {
      (void)b.world.w.pump([&] { return b.panel->messageList()->messageCount() == kMessages; },
                           std::chrono::seconds(30));
      painted = waiter.wait();
    }
    if (!painted) return state.SkipWithError("the conversation was not painted");
  }
}
BENCHMARK(BM_RekeyToThousandMessages)->Unit(benchmark::kMillisecond)->Iterations(kRekeys)->UseRealTime();

void BM_AnchorListViewFill(benchmark::State& state) {
  (void)panelBenchApplication();
  const QStringList all = texts();
  QListView view;
  view.setWordWrap(true);
  view.setResizeMode(QListView::Adjust);
  view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view.resize(kWindow);
  view.show();
  QCoreApplication::processEvents();
  PaintWaiter waiter;
  view.viewport()->installEventFilter(&waiter);
  for (auto _ : state) {
    state.PauseTiming();
    auto model = std::make_unique<QStringListModel>();
    view.setModel(model.get());
    QCoreApplication::processEvents();
    state.ResumeTiming();
    waiter.arm();
    model->setStringList(all);
    if (!waiter.wait()) return state.SkipWithError("the list was not painted");
    state.PauseTiming();
    view.setModel(nullptr);
    model.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AnchorListViewFill)->Unit(benchmark::kMillisecond)->Iterations(kRekeys)->UseRealTime();

}  // namespace
}  // namespace panel_bench

int main(int argc, char** argv) {
  // The delta rows are compared by their processor time, which the ratio lines (real time) leave out.
  return velmor::integrations::agent::bench::runWithAgentRatios(
      argc, argv,
      {{"BM_PageScrollThousandMessages/real_time", "BM_AnchorListViewPageScroll/real_time", "<= 2x, inside 16.7 ms"},
       {"BM_RekeyToThousandMessages/iterations:8/real_time", "BM_AnchorListViewFill/iterations:8/real_time", "<= 2x"}});
}
