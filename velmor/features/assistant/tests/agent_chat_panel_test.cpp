// The docked assistant panel over real turns, a real settings database and real stored
// conversations: what it lets the user send, the footer's errors and their recovery, the model
// that became unavailable, how stored messages show, and how the list follows the end.
#include <velmor/features/assistant/agent_chat_panel.hpp>

#include <algorithm>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

#include "support/conversation_test_support.hpp"
#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_message_codec.hpp>
#include <velmor/features/assistant/agent_message_list.hpp>
#include <velmor/features/assistant/chat_panel_parts.hpp>
#include <velmor/features/assistant/composer_suggestion_surface.hpp>
#include <velmor/features/assistant/composer_text_field.hpp>
#include <velmor/integrations/agent/agent_runtime_factory.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/l10n/app_localizations.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant {
namespace {

namespace va = velmor::agent;
using Json = nlohmann::ordered_json;
using testing::ChatWorld;
using testing::Protocol;

// Expected label and error texts are built from these English strings, so the comparisons below
// hold for the "en" locale alone.
const l10n::AppLocalizations& english() { return l10n::lookupAppLocalizations(l10n::AppLocale("en")); }

// Both labels round up to whole seconds, as 59'001 ms giving 60 shows. The docked label also has a
// floor of one second and splits off minutes, while the floating one shows 0 as "0s" and keeps
// counting in seconds.
TEST(AgentElapsedLabelTest, TheDockedAndFloatingPanelsRoundAndFormatTheirOwnWay) {
  struct Case {
    std::int64_t ms;
    const char* docked;
    const char* floating;
  };
  // The last case traced: 125'500 ms rounds up to 126 s, which the docked label splits into 2 * 60
  // + 6, "2m 6s", and the floating label leaves as "126s".
  for (const Case& c : {Case{0, "Took 1s", "Took 0s"}, Case{1, "Took 1s", "Took 1s"}, Case{1'500, "Took 2s", "Took 2s"},
                        Case{59'001, "Took 1m 0s", "Took 60s"}, Case{61'000, "Took 1m 1s", "Took 61s"},
                        Case{125'500, "Took 2m 6s", "Took 126s"}}) {
    EXPECT_EQ(agentElapsedLabel(english(), c.ms).toStdString(), c.docked) << c.ms;
    EXPECT_EQ(floatingAgentElapsedLabel(english(), c.ms).toStdString(), c.floating) << c.ms;
  }
}

// A stored conversation of the project "p1" with this history, made through the repository.
std::string storedConversation(ChatWorld& c, std::vector<va::AgentMessage> history,
                               va::RunStatus status = va::RunStatus::completed, std::string provider = "prov") {
  // The metadata record has to come first: its id is the one the snapshot below is saved under,
  // and a panel opened with that id needs both.
  const ConversationMetadata begun = c.w.finish(c.w.repository->begin("p1", "Stored", provider, "m1", "t1"));
  const auto store = c.w.repository->store(begun);
  // The second argument of save is the revision being replaced. This session has no snapshot yet,
  // so it is nullopt; the later saves that rewrite a session pass the old revision instead.
  c.w.finish(store->save(
      va::SessionSnapshot(va::SnapshotFields{
          .id = begun.id, .runId = "run-1", .status = status, .system = "rules", .history = std::move(history)}),
      std::nullopt));
  return begun.id;
}

// Even indexes are the user's messages and odd ones the assistant's. The index ends the text, so a
// test can tell which message a block shows: message 998 of a thousand ends in "998".
std::vector<va::AgentMessage> alternating(int count, const std::string& text) {
  std::vector<va::AgentMessage> history;
  for (int i = 0; i < count; ++i) {
    history.emplace_back(i % 2 == 0 ? va::MessageRole::user : va::MessageRole::assistant,
                         text + " " + std::to_string(i));
  }
  return history;
}

// One panel in its own window over a shared ChatWorld. Without a conversation id it is a draft
// under the key "d1", with an id it opens the stored conversation. The constructor returns after
// settle(), so a test can read the runtime and the chat straight away.
struct DockedPanel {
  explicit DockedPanel(ChatWorld& world, std::optional<std::string> conversationId = std::nullopt,
                       std::optional<std::string> timelineId = std::string("t1"))
      : c(world), store(world.container.read(agentComposerStoreProvider)) {
    window.resize(420, 640);
    AgentChatPanel::Config config;
    config.projectId = "p1";
    config.timelineId = std::move(timelineId);
    config.conversationId = conversationId;
    // A draft has no conversation id to be filed under, so it gets a key. The composer below falls
    // back to the same "d1", which keeps the panel and its composer on one draft.
    if (!conversationId) config.draftKey = "d1";
    config.input = store->input(config.projectId, conversationId);
    config.composer = store->composer(config.projectId, conversationId.value_or("d1"));
    config.onCreated = [this](const ConversationMetadata& m) { created.push_back(m); };
    config.onConversationUpdated = [this](const ConversationMetadata& m) { updated.push_back(m); };
    // The window becomes the panel's Qt parent and deletes it, so the panel must still be a child
    // of a living widget when the window goes.
    panel = new AgentChatPanel(world.container, std::move(config), &window);
    panel->resize(window.size());
    window.show();
    settle();
  }
  // The runtime, the stored chat and the after-frame work have come through.
  void settle() {
    (void)c.w.pump([&] {
      // A panel with a conversation id is ready once its chat has a conversation, a draft panel
      // while its chat has none. Comparing the two has_value() results covers both cases.
      const auto& runtime = c.container.read(integrations::agent::agentRuntimeProvider);
      return !runtime.isLoading &&
             c.state(*panel->chatKey()).conversation.has_value() == panel->config().conversationId.has_value();
    });
    // The second pass picks up work that the first one left queued, such as layout or scrolling
    // put off until after the frame.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  // Real key events go through the field's own key handling, which setting the text directly would
  // skip.
  void type(const QString& text) {
    panel->field()->setFocus();
    QTest::keyClicks(panel->field(), text);
  }
  void click(QAbstractButton* button) {
    // ASSERT_NE returns from this helper and not from the test, so a missing button records a
    // failure here and the test carries on without the click.
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  }
  // The key and the state are looked up at each call, so the result follows whatever chat the
  // panel is on at that moment.
  [[nodiscard]] const ChatState& chat() { return c.state(*panel->chatKey()); }
  // May be null: the list builds blocks near the viewport and not for the whole history. Tests
  // wait or assert before they use the result.
  [[nodiscard]] AgentMessageBlock* block(std::size_t i) { return panel->messageList()->block(i); }

  ChatWorld& c;
  // Declared before the window, so it is destroyed after it: the input and composer that the panel
  // was given come from this store.
  std::shared_ptr<AgentComposerStore> store;
  QWidget window;
  // Not owned here; the parent widget deletes it.
  AgentChatPanel* panel = nullptr;
  // Filled by onCreated, so its size tells how often a draft turned into a conversation.
  std::vector<ConversationMetadata> created;
  std::vector<ConversationMetadata> updated;
};

TEST(AgentChatPanelTest, EnterSendsTheDraftAndTheReplyShowsWithItsDuration) {
  // One scripted reply in two pieces, which the panel has to join into a single message, "Cut
  // made.".
  ChatWorld c({testing::textReply(Protocol::chat, {"Cut ", "made."})});
  DockedPanel view(c);
  EXPECT_FALSE(view.panel->conversation()->isVisible()) << "no messages, no list";
  ASSERT_TRUE(view.panel->modelState().available);
  view.type(QStringLiteral("Trim the intro"));
  EXPECT_TRUE(view.panel->sendButton()->isEnabled());
  QTest::keyClick(view.panel->field(), Qt::Key_Return);
  EXPECT_EQ(view.panel->field()->toPlainText(), QString()) << "the draft is taken";
  // Two messages are the user's and the reply. Waiting for busy to clear as well makes sure the
  // reply is finished and not still streaming.
  ASSERT_TRUE(c.w.pump([&] { return !view.chat().busy && view.chat().messages.size() == 2; }));
  // The list builds its blocks after the chat state has changed, so the block needs a wait of its
  // own.
  ASSERT_TRUE(c.w.pump([&] { return view.block(1) != nullptr; }));
  EXPECT_TRUE(view.panel->conversation()->isVisible());
  EXPECT_EQ(view.block(0)->shownText(), "Trim the intro");
  EXPECT_EQ(view.block(1)->shownText(), "Cut made.");
  // The prefix alone is compared, because the number of seconds is not fixed by this test.
  EXPECT_TRUE(view.block(1)->elapsedText().startsWith("Took ")) << view.block(1)->elapsedText().toStdString();
  EXPECT_EQ(view.created.size(), 1u) << "the draft became a conversation";
  // With the turn over, the stop button has given its place back to the send button.
  EXPECT_FALSE(view.panel->stopButton()->isVisible());
  EXPECT_TRUE(view.panel->sendButton()->isVisible());
}

TEST(AgentChatPanelTest, SendingNeedsTextOrAnAttachmentATimelineAndValidReferences) {
  ChatWorld c({});
  AssistantProjectState state = ChatWorld::projectState();
  state.assets = {testing::asset("m1", "Beach.mp4", "video")};
  c.projects->setState(state);
  DockedPanel view(c);
  QAbstractButton* send = view.panel->sendButton();
  // Spaces are typed and left in the field, so the later step shows that an attachment is enough
  // even beside blank text.
  view.type(QStringLiteral("   "));
  EXPECT_FALSE(send->isEnabled()) << "spaces alone";
  // Calling send() directly goes around the disabled button: the panel itself has to refuse, and
  // must neither add a message nor clear the field.
  view.panel->send();
  EXPECT_TRUE(view.chat().messages.empty());
  EXPECT_EQ(view.panel->field()->toPlainText(), QStringLiteral("   ")) << "nothing taken";

  view.panel->composer()->attach(state.assets.front());
  EXPECT_TRUE(send->isEnabled()) << "an attachment alone";
  ASSERT_NE(view.panel->attachmentStrip()->findChild<QWidget*>(QStringLiteral("agent-attachment-m1")), nullptr);

  // A reference to a timeline the project does not have blocks the send until it exists.
  ComposerDocumentController& input = *view.panel->input();
  // The project "p1" is the right one, but it has no timeline "t9", so the reference is invalid
  // although it is well formed.
  input.insertReference(
      0, 0, {ComposerReferenceKind::timeline, QStringLiteral("p1"), QStringLiteral("t9"), QStringLiteral("Old cut")});
  ASSERT_TRUE(c.w.pump([&] { return view.panel->invalidReferenceNote()->isVisible(); }));
  EXPECT_EQ(view.panel->invalidReferenceNote()->text().toStdString(),
            "A reference is no longer valid. Return to its project or remove it.");
  EXPECT_FALSE(send->isEnabled());
  // Nothing in the input changes here. Adding "t9" to the project's state is enough, so the panel
  // must check its references again whenever that state changes.
  state.timelines.push_back({"t9", "Old cut", 1, false});
  c.projects->setState(state);
  ASSERT_TRUE(c.w.pump([&] { return !view.panel->invalidReferenceNote()->isVisible(); }));
  EXPECT_TRUE(send->isEnabled());

  // Without an open timeline nothing can be sent.
  DockedPanel noTimeline(c, std::nullopt, std::nullopt);
  // Both an attachment and text are given, which leaves the missing timeline as the one reason for
  // the disabled button.
  noTimeline.panel->composer()->attach(state.assets.front());
  noTimeline.type(QStringLiteral("Go"));
  EXPECT_FALSE(noTimeline.panel->sendButton()->isEnabled());
  EXPECT_TRUE(noTimeline.panel->attachButton()->isEnabled()) << "attaching needs only the project";
}

TEST(AgentChatPanelTest, AFailedExportReplyOffersRetrySummaryWhichRunsASummaryTurn) {
  ChatWorld c({testing::textReply(Protocol::chat, {"Saved to /movies/cut.mp4"})});
  // A successful tool result: the outer object is the tool's answer, the nested data holds the
  // operation's status and the destination. The run ended after this, with no assistant text.
  const Json exported{{"text", "Exported"},
                      {"isError", false},
                      {"data", {{"status", "succeeded"}, {"data", {{"destination", "/movies/cut.mp4"}}}}}};
  // The export itself succeeded and the run is still marked failed. That pair is what turns the
  // footer's offer into a summary instead of a resumed task. The tool message answers the call
  // through the shared id "c1".
  const std::string id = storedConversation(
      c,
      {va::AgentMessage(va::MessageRole::user, "Export it"),
       va::AgentMessage(va::MessageFields{.role = va::MessageRole::assistant,
                                          .calls = {va::ToolCall("c1", "project_export", Json::object())}}),
       va::AgentMessage(va::MessageFields{
           .role = va::MessageRole::tool, .text = exported.dump(), .callId = "c1", .resultId = "op-1"})},
      va::RunStatus::failed);
  {
    // The recovery button is shown but disabled, so the user can see what is on offer before a
    // timeline is open. The panel lives in its own block and is gone before the next one opens the
    // same conversation.
    DockedPanel withoutTimeline(c, id, std::nullopt);
    ASSERT_TRUE(c.w.pump([&] { return withoutTimeline.panel->recoveryButton() != nullptr; }));
    EXPECT_FALSE(withoutTimeline.panel->recoveryButton()->isEnabled()) << "no timeline to run against";
  }
  DockedPanel view(c, id);
  ASSERT_TRUE(c.w.pump([&] { return view.panel->recoveryButton() != nullptr; }));
  EXPECT_EQ(view.panel->recoveryButton()->objectName(), "agent-retry-summary");
  EXPECT_TRUE(view.panel->errorLabel()->isVisible());
  view.click(view.panel->recoveryButton());
  // The chat is idle with an error before the click, so waiting for the error to clear as well
  // keeps the wait from ending on the old state.
  ASSERT_TRUE(c.w.pump([&] { return !view.chat().busy && !view.chat().error; }));
  EXPECT_EQ(view.chat().messages.back().text, "Saved to /movies/cut.mp4");
  // The reply text alone would not tell a summary from an ordinary turn; the instructions in the
  // request body do.
  EXPECT_NE(c.w.server.request().body.find(agentSummaryOnlyInstructions()), std::string::npos) << "a summary turn";
  // The button is removed after recovery and not merely disabled.
  EXPECT_EQ(view.panel->recoveryButton(), nullptr);
  EXPECT_FALSE(view.panel->errorLabel()->isVisible());
}

TEST(AgentChatPanelTest, AnInterruptedRunOffersContinueTaskWhichResumesWithoutANewBubble) {
  // A single reply is scripted, and the first turn uses it. The resumed task must therefore finish
  // from what is stored.
  ChatWorld c({testing::textReply(Protocol::chat, {"First"})});
  ConversationMetadata metadata;
  {
    DockedPanel first(c);
    first.type(QStringLiteral("Start"));
    first.click(first.panel->sendButton());
    ASSERT_TRUE(c.w.pump([&] { return !first.chat().busy && first.chat().conversation.has_value(); }));
    // Copied out, because the panel and its view of the chat end with this block.
    metadata = *first.chat().conversation;
  }
  // Left running, as after a crash.
  const std::string id = metadata.id;
  const va::SessionSnapshot snapshot = *c.w.stored(id);
  // The stored session is rewritten with the status "running" and the next revision, naming the
  // revision it replaces. Nothing else in it changes, so the history still ends with the answer
  // "First".
  c.w.finish(c.w.repository->store(metadata)->save(
      snapshot.update(va::SnapshotChanges()
                          .set("revision", snapshot.revision() + 1)
                          .set("status", std::string(va::name(va::RunStatus::running)))),
      snapshot.revision()));
  DockedPanel view(c, id);
  ASSERT_TRUE(c.w.pump([&] { return view.panel->recoveryButton() != nullptr; }));
  EXPECT_EQ(view.panel->recoveryButton()->objectName(), "agent-resume-task");
  const std::size_t users = 1;
  ASSERT_EQ(std::ranges::count_if(view.chat().messages, [](const ChatMessage& m) { return m.isUser; }), users);
  // The button sends no text. The count of user messages, taken before and after, shows that
  // resuming leaves the visible conversation as it was.
  view.click(view.panel->recoveryButton());
  ASSERT_TRUE(c.w.pump([&] { return !view.chat().busy && !view.chat().error; }));
  EXPECT_EQ(std::ranges::count_if(view.chat().messages, [](const ChatMessage& m) { return m.isUser; }), users)
      << "continuing adds no bubble";
  EXPECT_EQ(view.chat().messages.back().text, "First");
  EXPECT_EQ(view.panel->recoveryButton(), nullptr);
}

// The footer of each kind of error, over the chat set to it.
TEST(AgentChatPanelTest, EachErrorShowsItsTextAndOnlyTheRecoveryItNeeds) {
  struct Case {
    AgentChatError error;
    const char* recovery;  // the button's key, or empty
  };
  ChatWorld c({});
  DockedPanel view(c);
  // The tests below set the state on the controller itself, so an error can be shown without a
  // turn that fails in that way.
  ChatController& chat = c.container.notifier(chatControllerProvider(*view.panel->chatKey()));
  for (const Case& k :
       {Case{AgentChatError::turnLimit, "agent-resume-task"},
        Case{AgentChatError::recoveryRequired, "agent-resume-task"},
        Case{AgentChatError::exportReplyFailed, "agent-retry-summary"}, Case{AgentChatError::replyFailed, ""}}) {
    // One user message and one error. The checks follow without processing events, so the footer
    // has to be up to date when setState returns.
    chat.setState({.messages = {{"Go", true, false, std::nullopt}}, .error = k.error});
    EXPECT_TRUE(view.panel->errorLabel()->isVisible()) << name(k.error);
    EXPECT_EQ(view.panel->errorLabel()->text(), agentChatErrorMessage(english(), k.error));
    QAbstractButton* button = view.panel->recoveryButton();
    // A missing button becomes the empty string, so the row with "" asserts that no recovery is
    // offered.
    EXPECT_EQ(button ? button->objectName().toStdString() : std::string(), k.recovery) << name(k.error);
  }
  // An error can still be set while a turn runs. The button stays in place but must not start a
  // second turn.
  chat.setState({.messages = {{"Go", true, false, std::nullopt}}, .busy = true, .error = AgentChatError::turnLimit});
  ASSERT_NE(view.panel->recoveryButton(), nullptr);
  EXPECT_FALSE(view.panel->recoveryButton()->isEnabled()) << "not while busy";
  // "Continue task" resumes: the controller adds no bubble for it.
  chat.setState({.messages = {{"Go", true, false, std::nullopt}}, .error = AgentChatError::turnLimit});
  view.click(view.panel->recoveryButton());
  EXPECT_TRUE(view.chat().busy);
  EXPECT_EQ(view.chat().messages.size(), 1u);
  // Waits for the resumed turn to end so that it does not run on into the destruction of the panel
  // and the world. Its result is not checked.
  ASSERT_TRUE(c.w.pump([&] { return !view.chat().busy; }));
}

TEST(AgentChatPanelTest, AConversationWhoseProviderWasDisabledCannotSend) {
  ChatWorld c({});
  // Stored under the provider "prov", the one disabled next; the panel is opened after that.
  const std::string id = storedConversation(c, alternating(2, "Hello"));
  (void)c.settings.run(c.settings.service.setProviderEnabled(c.settings.stored(), "prov", false));
  DockedPanel view(c, id);
  ASSERT_TRUE(c.w.pump([&] { return view.panel->chatView().conversation.has_value(); }));
  QCoreApplication::processEvents();
  // The panel stays with the conversation's own model and reports it as unavailable; it does not
  // quietly move the conversation to another one.
  EXPECT_TRUE(view.panel->modelState().conversationBound);
  EXPECT_FALSE(view.panel->modelState().available);
  EXPECT_TRUE(view.panel->unavailableNote()->isVisible());
  EXPECT_EQ(view.panel->unavailableNote()->text().toStdString(),
            "The model for this conversation is unavailable. Select another model to start a new conversation.");
  view.type(QStringLiteral("Still there?"));
  EXPECT_FALSE(view.panel->sendButton()->isEnabled());
  // The disabled button is bypassed once more. The chat keeps its two stored messages, so send()
  // made the same check.
  view.panel->send();
  EXPECT_EQ(view.chat().messages.size(), 2u);
}

// A bubble is as wide as its text's widest line: text that fits the column stays on one line
// (the label's own layout may need a pixel more than the measured advance).
TEST(AgentChatPanelTest, ABubbleWhoseTextFitsTheColumnKeepsItOnOneLine) {
  ChatWorld c({});
  DockedPanel view(c);
  ChatController& chat = c.container.notifier(chatControllerProvider(*view.panel->chatKey()));
  // The first text is a single short word and sets the height of one line; the longer ones are
  // measured against it.
  const std::vector<std::string> texts = {"Go", "Move the logo up", "Make the title fade out a little earlier",
                                          "Cut the silences from the interview", "Fade in the music over two seconds"};
  ChatState state;
  // The flag true marks a user's message, the kind that is drawn as a bubble.
  for (const std::string& text : texts) state.messages.push_back({text, true, false, std::nullopt});
  chat.setState(state);
  QCoreApplication::processEvents();
  ASSERT_NE(view.block(0), nullptr);
  const int oneLine = view.block(0)->bubbleRect().height();
  for (std::size_t i = 1; i < texts.size(); ++i) {
    ASSERT_NE(view.block(i), nullptr) << texts[i];
    // Narrower than the column and as tall as "Go": together these mean that the bubble hugs its
    // text and the text did not wrap.
    EXPECT_LT(view.block(i)->bubbleRect().width(), view.panel->messageList()->columnWidth()) << texts[i];
    EXPECT_EQ(view.block(i)->bubbleRect().height(), oneLine) << texts[i];
  }
}

// A panel built apart and placed under a dark scope, which then turns light: the streamed reply
// and the user's bubble take each theme's message colour (they keep colours of their own).
TEST(AgentChatPanelTest, ItsTextColoursFollowTheScopeItIsPlacedUnderAndItsThemeSwitches) {
  ChatWorld c({});
  DockedPanel view(c);
  ChatController& chat = c.container.notifier(chatControllerProvider(*view.panel->chatKey()));
  // Busy with a partial response puts the streamed reply region on screen next to a finished user
  // bubble, so both kinds of text can be read at once.
  chat.setState({.messages = {{"Go", true, false, std::nullopt}}, .partialResponse = "Working", .busy = true});
  QCoreApplication::processEvents();
  const ui::ThemeData dark = ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::dark);
  const ui::ThemeData light = ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light);
  // Takes the colour of the message style, or the scheme's onSurface when the style names none.
  const auto messageColour = [](const ui::ThemeData& t) {
    const ui::TextStyle style = ui::AppTheme::chatMessageTextStyle(t);
    return ui::toQColor(style.color.value_or(t.scheme.onSurface));
  };
  // Were the two colours equal, the checks below would pass without any theme change reaching the
  // text.
  ASSERT_NE(messageColour(dark), messageColour(light));
  ui::ThemeScope scope(dark, c.w.f.executor);
  scope.resize(view.window.size());
  // Becoming a child of the scope is what exposes the panel to the dark theme; it was built under
  // a plain window.
  view.panel->setParent(&scope);
  scope.show();
  QCoreApplication::processEvents();
  const auto shown = [&] {
    const QColor reply = view.panel->messageList()->replyRegion()->textView()->palette().color(QPalette::Text);
    // The bubble's label shows "Go" with a break opportunity inside.
    QColor bubble;
    // text() returns a copy, so removing the break character does not touch the label. If no label
    // matches, the colour stays invalid and the comparison fails.
    for (const QLabel* label : view.panel->messageList()->findChildren<QLabel*>()) {
      if (label->text().remove(QChar(0x200B)) == QStringLiteral("Go"))
        bubble = label->palette().color(QPalette::WindowText);
    }
    return std::pair(reply, bubble);
  };
  EXPECT_EQ(shown(), std::pair(messageColour(dark), messageColour(dark)));
  // No events are processed before the next check, so the new colours must be in the palettes when
  // setTheme returns.
  scope.setTheme(light, false);
  EXPECT_EQ(shown(), std::pair(messageColour(light), messageColour(light)));
  // The scope was declared after the view and is destroyed first. Moving the panel back keeps the
  // scope from deleting it while the view still holds the pointer.
  view.panel->setParent(&view.window);
}

TEST(AgentChatPanelTest, StoredUserMessagesShowDecodedTextPlainTextOrChipsForMissingAssets) {
  ChatWorld c({});
  AssistantProjectState state = ChatWorld::projectState();
  state.assets = {testing::asset("m1", "Beach.mp4", "video")};
  c.projects->setState(state);
  // It has the prefix of an encoded message but broken JSON behind it, so decoding is tried and
  // fails. The user then sees the whole raw string, prefix included.
  const QString broken = AgentComposerMessage::prefix + QStringLiteral("{\"not\": composer");
  // Two attachments, of which the project knows "m1" and not "gone". The text is separate from
  // them and is shown alone, without the encoding.
  const QString attached = AgentComposerMessage::encodeDocument(
      {ComposerText{QStringLiteral("Use these")}},
      {{QStringLiteral("m1"), QStringLiteral("Beach.mp4"), QStringLiteral("video")},
       {QStringLiteral("gone"), QStringLiteral("Lost.mov"), QStringLiteral("video")}});
  const std::string id = storedConversation(c, {va::AgentMessage(va::MessageRole::user, broken.toStdString()),
                                                va::AgentMessage(va::MessageRole::assistant, "Which one?"),
                                                va::AgentMessage(va::MessageRole::user, attached.toStdString())});
  DockedPanel view(c, id);
  ASSERT_TRUE(c.w.pump([&] { return view.block(2) != nullptr; }));
  EXPECT_EQ(view.block(0)->shownText(), broken) << "a form that does not decode shows as it is";
  EXPECT_EQ(view.block(2)->shownText(), "Use these");
  const std::vector<QWidget*>& views = view.block(2)->attachmentViews();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]->objectName(), "agent-message-attachment-m1") << "the asset's card";
  EXPECT_EQ(views[1]->objectName(), "agent-message-attachment-chip-gone") << "a chip for the missing asset";
  // The project has no such asset, so this name can come from the stored message alone.
  EXPECT_EQ(views[1]->accessibleName(), "Lost.mov");
}

TEST(AgentChatPanelTest, TheListFollowsTheEndUnlessScrolledUpByEightyOrMore) {
  ChatWorld c({});
  const std::string id = storedConversation(c, alternating(40, "A line of the conversation that wraps"));
  DockedPanel view(c, id);
  AgentMessageList* list = view.panel->messageList();
  // Both conditions are needed: an empty list is at its end too.
  ASSERT_TRUE(c.w.pump([&] { return list->messageCount() == 40 && list->distanceToEnd() == 0; }))
      << "a new panel starts at the end";
  QScrollBar* bar = view.panel->conversationScrollBar();
  EXPECT_TRUE(bar->isVisible()) << "its own bar, mirrored";
  EXPECT_EQ(bar->maximum(), list->verticalScrollBar()->maximum());

  struct Case {
    int up;
    bool follows;
  };
  // The two sides of the limit: a distance of 79 still counts as following, 80 no longer does.
  for (const Case& k : {Case{79, true}, Case{80, false}}) {
    list->jumpToEnd();
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() - k.up);
    EXPECT_EQ(view.panel->followingBottom(), k.follows) << k.up << " distance " << list->distanceToEnd();
    const int value = list->verticalScrollBar()->value();
    // A taller footer adds padding below the last message, which lengthens the scroll range by 12
    // without moving the position.
    view.panel->footerMeasured(view.panel->footerHeight() + 12);  // content below grows
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    if (k.follows) {
      EXPECT_EQ(list->distanceToEnd(), 0) << k.up;
    } else {
      // The value and not the distance is compared: the distance grows with the padding, while the
      // position must stay put.
      EXPECT_EQ(list->verticalScrollBar()->value(), value) << "left where the user put it";
    }
  }

  // The wheel scrolls the list though it draws no bar of its own.
  list->jumpToEnd();
  const int end = list->verticalScrollBar()->value();
  // An angle delta of 120 is one notch of an ordinary wheel, and a positive one scrolls towards
  // the start.
  QWheelEvent wheel(QPointF(100, 100), list->viewport()->mapToGlobal(QPointF(100, 100)), {}, QPoint(0, 120),
                    Qt::NoButton, {}, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(list->viewport(), &wheel);
  EXPECT_LT(list->verticalScrollBar()->value(), end);
  EXPECT_TRUE(view.panel->followingBottom()) << "one notch is less than 80";
  // The second notch passes the limit. If both move the list equally, one notch lies between 40
  // and 79 pixels, and the two checks depend on that.
  QCoreApplication::sendEvent(list->viewport(), &wheel);
  EXPECT_FALSE(view.panel->followingBottom());
}

TEST(AgentChatPanelTest, OfAThousandMessagesOnlyTheBlocksNearTheViewportExist) {
  ChatWorld c({});
  const std::string id = storedConversation(c, alternating(1000, "A line of the conversation that wraps"));
  DockedPanel view(c, id);
  AgentMessageList* list = view.panel->messageList();
  ASSERT_TRUE(c.w.pump([&] { return list->messageCount() == 1000 && list->distanceToEnd() == 0; }));
  // The blocks in view and its overscan exist, each placed below the one before it.
  const auto check = [&](std::size_t present, std::size_t absent) {
    // Takes one index that must be built and one that must not, then walks the built ones: they
    // have to be consecutive and must not overlap.
    const std::vector<std::size_t> built = list->materialized();
    EXPECT_LT(built.size(), 60U);
    EXPECT_NE(std::find(built.begin(), built.end(), present), built.end()) << present;
    EXPECT_EQ(std::find(built.begin(), built.end(), absent), built.end()) << absent;
    for (std::size_t k = 1; k < built.size(); ++k) {
      ASSERT_EQ(built[k], built[k - 1] + 1) << "one run of blocks";
      // QRect::bottom() is the last pixel row inside the block, so a next block that starts
      // directly below passes.
      EXPECT_LE(list->block(built[k - 1])->geometry().bottom(), list->block(built[k])->y()) << built[k];
    }
  };
  check(999, 0);
  list->verticalScrollBar()->setValue(0);
  QCoreApplication::processEvents();
  check(0, 999);
  EXPECT_EQ(list->block(0)->y(), list->blockTop(0)) << "the first block at the top of the view";

  // In the middle, where the heights around were estimates, the wheel moves the blocks by its notch.
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
  QCoreApplication::processEvents();
  const std::vector<std::size_t> middle = list->materialized();
  ASSERT_FALSE(middle.empty());
  // A block from the middle of the built run is the one most likely to still exist after a notch
  // in either direction.
  const std::size_t seen = middle[middle.size() / 2];
  const int seenAt = list->block(seen)->y();
  QWheelEvent wheel(QPointF(100, 100), list->viewport()->mapToGlobal(QPointF(100, 100)), {}, QPoint(0, 120),
                    Qt::NoButton, {}, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(list->viewport(), &wheel);
  QCoreApplication::processEvents();
  ASSERT_NE(list->block(seen), nullptr);
  // Its index stays the same while its y grows. A wrong correction of estimated heights would show
  // up here as a jump the other way.
  EXPECT_GT(list->block(seen)->y(), seenAt) << "the content moved down";
  check(seen, 999);

  // Back at the end, a block taken again from the pool shows its own message.
  list->jumpToEnd();
  QCoreApplication::processEvents();
  ASSERT_NE(list->block(998), nullptr);
  // Blocks are reused, so the text is checked as well as the presence: stale content from the
  // middle or the top would end in another number.
  EXPECT_EQ(list->block(998)->shownText(), QStringLiteral("A line of the conversation that wraps 998"));
}

TEST(AgentChatPanelTest, TheFooterMovesTheListsPaddingOnlyBeyondHalfAPixel) {
  ChatWorld c({});
  const std::string id = storedConversation(c, alternating(40, "Line"));
  DockedPanel view(c, id);
  AgentMessageList* list = view.panel->messageList();
  // The padding checks need a settled start, so this waits until the measured footer height equals
  // the footer's real height.
  ASSERT_TRUE(c.w.pump(
      [&] { return view.panel->footerHeight() == view.panel->footer()->height() && list->distanceToEnd() == 0; }));
  const double height = view.panel->footerHeight();
  // Fractional heights are rounded up before the fixed gap of 24 is added, so the last message
  // never slides under the footer.
  EXPECT_EQ(list->bottomPadding(), static_cast<int>(std::ceil(height)) + 24);
  const int padding = list->bottomPadding();

  // A change of 0.4 is dropped entirely: neither the remembered height nor the padding moves,
  // which keeps tiny layout differences from shifting the list.
  view.panel->footerMeasured(height + 0.4);
  EXPECT_EQ(view.panel->footerHeight(), height);
  EXPECT_EQ(list->bottomPadding(), padding);

  // A footer 12 higher moves the padding, and the following list to its new end.
  const int maximum = list->verticalScrollBar()->maximum();
  view.panel->footerMeasured(height + 12);
  EXPECT_EQ(list->bottomPadding(), padding + 12);
  // The padding and the scroll range change at once. The position follows after events are
  // processed, which is why the distance is checked last.
  EXPECT_EQ(list->verticalScrollBar()->maximum(), maximum + 12);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(list->distanceToEnd(), 0) << "moved to its new end";
}

}  // namespace
}  // namespace velmor::features::assistant
