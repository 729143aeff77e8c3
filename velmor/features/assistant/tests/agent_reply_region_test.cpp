// The reply region over real turns: it shows a running reply's streamed text and status, appends
// each delta to its document, stops following while hidden, and is the only view a delta repaints.
#include <velmor/features/assistant/agent_reply_region.hpp>

#include <QtCore/QEvent>
#include <QtGui/QTextDocument>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>

#include "support/conversation_test_support.hpp"
#include <velmor/l10n/app_localizations.hpp>

namespace velmor::features::assistant {
namespace {

using testing::ChatWorld;
using testing::Protocol;

// Names a draft: project "p1", no conversation id, draft id "d1". RegionWindow spells out the same
// three values for its region, so a change here has to be made there too or the region shows
// another chat.
const ChatKey kRegionDraft{"p1", std::nullopt, "d1"};

// Keeps the first pieces.size() body entries of a full reply and drops whatever ends it, then
// stalls. With {"Hel", "lo"} two entries stay, so the turn streams "Hello" and keeps running until
// a test stops it.
testing::ServerScript stalledAfter(std::vector<std::string> pieces) {
  testing::ServerScript script = testing::textReply(Protocol::chat, pieces);
  script.body.resize(pieces.size());
  script.end = testing::ScriptEnd::stall;
  return script;
}

// Counts the paint events of the widgets it watches.
struct PaintCounter final : QObject {
  std::map<QObject*, int> paints;
  // Returning false lets the event go on to the widget, which still paints as usual; true would
  // swallow the paint being counted.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints[watched];
    return false;
  }
};

// A stand-in for the panel's chrome: it repaints whenever the chat's chrome changes.
class ChromeView final : public QWidget {
 public:
  ChromeView(providers::ProviderContainer& container, QWidget* parent) : QWidget(parent) {
    // A bare QWidget has no size hint, so in a layout with a stretch it could end up with no
    // height. It would then get no paint events, and a count of 0 would prove nothing.
    setMinimumHeight(20);
    watching_ = container.listenSelect(chatControllerProvider(kRegionDraft), &chatChrome,
                                       [this](const ChatState&) { update(); });
  }

 private:
  providers::Subscription watching_;
};

// The window owns the chrome and the region as child widgets, so the two raw pointers are valid
// just as long as it lives. Both children use the world's container, which is why a test declares
// its ChatWorld first and destroys it last.
struct RegionWindow {
  explicit RegionWindow(ChatWorld& c) {
    window.resize(360, 240);
    auto* layout = new QVBoxLayout(&window);
    chrome = new ChromeView(c.container, &window);
    region = new AgentReplyRegion(c.container, {"p1", std::nullopt, "d1"}, &window);
    layout->addWidget(chrome);
    layout->addWidget(region);
    layout->addStretch();
    // The region follows the chat only while it is visible, so the window has to be shown before a
    // turn starts.
    window.show();
  }
  QWidget window;
  ChromeView* chrome;
  AgentReplyRegion* region;
};

TEST(AgentReplyRegionTest, ShowsTheRunningReplyAndItsStatusAndIsEmptyOtherwise) {
  ChatWorld c({stalledAfter({"Hel", "lo"})});
  ChatController& chat = c.watch(kRegionDraft);
  RegionWindow view(c);
  EXPECT_FALSE(view.region->showsReply());
  EXPECT_EQ(view.region->heightForWidth(300), 0);

  // Counts the characters taken out of the document. Setting the whole text again on the step from
  // "Hel" to "Hello" would remove the old text first and raise the count; a plain append of "lo"
  // leaves it at 0.
  int removed = 0;
  QObject::connect(view.region->document(), &QTextDocument::contentsChange,
                   [&](int, int charsRemoved, int) { removed += charsRemoved; });
  auto sending = chat.send("Go", {}, "t1");
  ASSERT_TRUE(c.w.pump([&] { return view.region->document()->toPlainText() == "Hello"; }));
  EXPECT_EQ(removed, 0) << "each delta is appended";
  EXPECT_EQ(view.region->statusText(), "Responding…");
  EXPECT_GT(view.region->heightForWidth(300), 0);
  EXPECT_TRUE(view.region->textView()->textInteractionFlags() & Qt::TextSelectableByMouse);

  auto stopping = chat.stop();
  // Read before the loop is pumped again, so stop() must mark the chat as stopping, and the region
  // must pick that up, before the call returns.
  EXPECT_EQ(view.region->statusText(), "Stopping…");
  c.w.finish(std::move(sending));
  EXPECT_FALSE(view.region->showsReply());
  EXPECT_EQ(view.region->statusText(), "");
  EXPECT_EQ(view.region->heightForWidth(300), 0);
}

TEST(AgentReplyRegionTest, AHiddenRegionStopsFollowingAndReadsTheStateWhenShown) {
  ChatWorld c({stalledAfter({"Hel", "lo"})});
  ChatController& chat = c.watch(kRegionDraft);
  RegionWindow view(c);
  view.region->hide();
  EXPECT_FALSE(view.region->following());
  auto sending = chat.send("Go", {}, "t1");
  // Waits on the chat's state, not on the region's document, because a hidden region's document
  // stays empty and the wait would time out.
  ASSERT_TRUE(c.w.pump([&] { return c.state(kRegionDraft).partialResponse == "Hello"; }));
  EXPECT_EQ(view.region->document()->toPlainText(), "") << "not followed while hidden";
  view.region->show();
  EXPECT_TRUE(view.region->following());
  // No pump stands between show() and this line: the region has to take over the current text
  // while it is being shown, not at the next delta.
  EXPECT_EQ(view.region->document()->toPlainText(), "Hello");
  EXPECT_EQ(view.region->statusText(), "Responding…");
  auto stopping = chat.stop();
  c.w.finish(std::move(sending));
}

TEST(AgentReplyRegionTest, AThousandDeltasRepaintTheRegionAlone) {
  std::vector<std::string> pieces(1000, "word ");
  testing::ServerScript script = stalledAfter(pieces);
  for (auto& piece : script.body) piece.delayBefore = std::chrono::milliseconds(0);
  // Holds back the second piece for 300 ms. In that gap the conversation is published, the 50 ms
  // pump below lets the chrome finish its repaint and the counter is installed, so what it counts
  // comes from the deltas alone.
  script.body[1].delayBefore = std::chrono::milliseconds(300);
  ChatWorld c({script});
  ChatController& chat = c.watch(kRegionDraft);
  RegionWindow view(c);
  auto sending = chat.send("Go", {}, "t1");
  // The publication of the new conversation is a change of the chrome; the deltas after it are not.
  ASSERT_TRUE(
      c.w.pump([&] { return c.state(kRegionDraft).conversation && !c.state(kRegionDraft).conversation->pending; }));
  // The condition is never true, so the pump runs for its full 50 ms and delivers the paints that
  // are still waiting.
  c.w.pump([] { return false; }, std::chrono::milliseconds(50));
  PaintCounter counter;
  view.chrome->installEventFilter(&counter);
  view.region->installEventFilter(&counter);
  // A QTextEdit draws its text on its viewport, a widget of its own, so the repaints caused by the
  // stream are counted there.
  view.region->textView()->viewport()->installEventFilter(&counter);
  // 1000 pieces of the 5 characters "word " make 5000.
  ASSERT_TRUE(c.w.pump([&] { return c.state(kRegionDraft).partialResponse.size() == 5000; }));
  c.w.pump([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(view.region->document()->toPlainText().size(), 5000);
  EXPECT_EQ(counter.paints[view.chrome], 0) << "the chrome does not follow the stream";
  EXPECT_GT(counter.paints[view.region->textView()->viewport()], 0);
  auto stopping = chat.stop();
  c.w.finish(std::move(sending));
}

TEST(AgentReplyRegionTest, StoppingBeatsEveryActivity) {
  const l10n::AppLocalizations& en = l10n::lookupAppLocalizations(l10n::AppLocale("en"));
  const std::pair<AgentChatActivity, const char*> cases[] = {{AgentChatActivity::replying, "Responding…"},
                                                             {AgentChatActivity::compacting, "Organizing context…"},
                                                             {AgentChatActivity::editing, "Editing…"},
                                                             {AgentChatActivity::verifying, "Checking results…"}};
  // Each activity is tried twice: with the stopping flag off its own text shows, with it on the
  // text is "Stopping…" whatever the activity.
  for (const auto& [activity, text] : cases) {
    EXPECT_EQ(agentReplyStatusText(en, false, activity), QString::fromUtf8(text));
    EXPECT_EQ(agentReplyStatusText(en, true, activity), QStringLiteral("Stopping…"));
  }
}

TEST(AgentReplyRegionTest, TheChromeOfAStateLeavesOutWhatStreams) {
  ChatState state{.messages = {{"Hi", true, false, std::nullopt}},
                  .partialResponse = "Hel",
                  .activity = AgentChatActivity::editing,
                  .busy = true};
  // The chrome is the state with its streamed parts set back to their defaults: "Hel" becomes ""
  // and editing becomes replying. Two states that differ in these alone therefore compare equal,
  // and ChromeView is not told of a change.
  const ChatState chrome = chatChrome(state);
  EXPECT_EQ(chrome.partialResponse, "");
  EXPECT_EQ(chrome.activity, AgentChatActivity::replying);
  state.partialResponse = "Hello";
  state.activity = AgentChatActivity::verifying;
  EXPECT_EQ(chatChrome(state), chrome) << "streaming changes leave the chrome equal";
  EXPECT_EQ(std::hash<ChatState>{}(chatChrome(state)), std::hash<ChatState>{}(chrome));
  // The stopping flag belongs to the chrome, so setting it must make the two differ again.
  state.stopping = true;
  EXPECT_NE(chatChrome(state), chrome);
}

}  // namespace
}  // namespace velmor::features::assistant
