// The panels' shared parts: every chat error's sentence, the draft taken as one message, the
// composer's styles, and the floating presentation that tells its dependants only of its flag.
#include <velmor/features/assistant/chat_panel_parts.hpp>

#include <QtWidgets/QWidget>
#include <gtest/gtest.h>

#include "support/assistant_test_support.hpp"
#include <velmor/l10n/app_localizations.hpp>

namespace velmor::features::assistant {
namespace {

// The loop checks just the pairs written in this table, so a new AgentChatError value needs a row
// of its own here before its sentence is covered.
TEST(ChatPanelPartsTest, EveryChatErrorHasItsSentence) {
  const std::pair<AgentChatError, const char*> table[] = {
      {AgentChatError::configurationReadFailed,
       "Could not read the Agent configuration. Check settings and try again."},
      {AgentChatError::configurationRequired, "Configure and enable Agent in Settings first."},
      {AgentChatError::sessionRestoreFailed, "Could not restore the Agent session. Try again later."},
      {AgentChatError::contextBudget,
       "Input budget is too small for the system instructions, tools and message. Increase the context window or "
       "reduce maximum output tokens."},
      {AgentChatError::authentication, "Authentication failed. Check the Provider API key and permissions."},
      {AgentChatError::connection,
       "Could not connect to the model service, or the request timed out. Check the Base URL and network."},
      {AgentChatError::protocol,
       "The service response does not match the selected API type, or the response stream is incomplete."},
      {AgentChatError::replyFailed, "Response failed. Check the connection or try again later."},
      {AgentChatError::turnLimit,
       "This task reached its execution limit. Edits have been saved. Send “Continue” to resume."},
      {AgentChatError::recoveryRequired,
       "The previous operation is unconfirmed. Continue to check saved receipts; unconfirmed edits will not be "
       "repeated."},
      {AgentChatError::interrupted, "This task was interrupted. Continue from its saved progress."},
      {AgentChatError::exportReplyFailed,
       "Video exported successfully. The summary reply failed. Retry the summary without repeating edits or export."},
      {AgentChatError::requestFailed,
       "Could not complete the conversation. Check the service configuration or try again later."},
  };
  // A widget without a parent has no ancestor that could supply localizations, so the lookup falls
  // back to the English sentences that the table holds.
  const QWidget outsideEveryScope;
  for (const auto& [error, text] : table) {
    // One assertion serves all the rows, so the trace is what names the error in a failure.
    SCOPED_TRACE(std::string(name(error)));
    // The literals are UTF-8 and the turn-limit sentence has curly quotes, so a Latin-1 conversion
    // would garble the expected text.
    EXPECT_EQ(agentChatErrorMessage(&outsideEveryScope, error), QString::fromUtf8(text));
  }
  // This overload takes the localizations directly instead of finding them through a widget.
  // Comparing for inequality shows that German differs from the fallback without tying the test to
  // the German wording.
  const l10n::AppLocalizations& de = l10n::lookupAppLocalizations(l10n::AppLocale("de"));
  EXPECT_NE(agentChatErrorMessage(de, AgentChatError::requestFailed),
            agentChatErrorMessage(&outsideEveryScope, AgentChatError::requestFailed))
      << "localised";
}

// takeAgentDraft returns the message and empties both of its sources: the document, whose clearing
// is an ordinary history entry, and the composer's attachments, which lie outside that history.
TEST(ChatPanelPartsTest, TakingTheDraftEncodesWhatItHoldsAndUndoBringsOnlyTheTextBack) {
  AgentComposerController composer({});
  ComposerDocumentController plain(QStringLiteral("Trim the intro"));
  EXPECT_EQ(takeAgentDraft(plain, composer), QStringLiteral("Trim the intro"));
  EXPECT_EQ(plain.text(), QString());
  plain.undoDocument();
  EXPECT_EQ(plain.text(), QStringLiteral("Trim the intro")) << "the clearing is in the history";

  // Offset 4 lies between the two spaces. A space already follows it, so the insertion adds none
  // and the draft reads "Use @Beach here".
  ComposerDocumentController referenced(QStringLiteral("Use  here"));
  referenced.insertReference(
      4, 4, {ComposerReferenceKind::media, QStringLiteral("p1"), QStringLiteral("m1"), QStringLiteral("Beach")});
  composer.attach(testing::asset("m2", "Song.wav", "audio"));
  const QString encoded = takeAgentDraft(referenced, composer);
  // A reference or an attachment calls for the encoded form; the plain draft above came back as
  // bare text.
  EXPECT_TRUE(encoded.startsWith(AgentComposerMessage::prefix));
  const AgentComposerMessage decoded = AgentComposerMessage::decode(encoded);
  EXPECT_EQ(decoded.references().size(), 1u);
  ASSERT_EQ(decoded.attachments.size(), 1u);
  EXPECT_EQ(decoded.attachments[0].name, QStringLiteral("Song.wav"));
  EXPECT_TRUE(referenced.text().isEmpty());
  EXPECT_TRUE(composer.attachments().empty());
  referenced.undoDocument();
  EXPECT_EQ(referenced.marks().size(), 1u) << "the reference comes back with the text";
  EXPECT_TRUE(composer.attachments().empty()) << "attachments do not";
}

TEST(ChatPanelPartsTest, TheComposerStylesMeasureTheirControls) {
  ui::ThemeData theme;
  // Both disabled colours below are this colour with its alpha scaled, so it is set to a known
  // value first.
  theme.scheme.onSurface = 0xFF202020;
  const ComposerSendButtonStyle send = AppComposerStyle::composerSendButtonStyle(theme);
  EXPECT_EQ(send.size, 28);
  EXPECT_EQ(send.enabledBackground, 0xFFFFFFFFu);
  EXPECT_EQ(send.enabledIcon, 0xFF000000u);
  EXPECT_EQ(send.disabledBackground, ui::alphaScaled(0xFF202020, 0.12));
  EXPECT_EQ(send.disabledIcon, ui::alphaScaled(0xFF202020, 0.38));
  const ComposerInputDecoration input = AppComposerStyle::inputDecoration(theme);
  EXPECT_EQ(input.minimumHeight, 62);
  EXPECT_EQ(input.contentPadding, (ui::Insets{12, 14, 12, 4}));
  EXPECT_EQ(AppComposerStyle::controlIcon().size, 28);
  EXPECT_EQ(AppComposerStyle::controlIcon().iconSize, 16);
  EXPECT_EQ(AppComposerStyle::controlButton(theme).minimumHeight, 28);
}

TEST(ChatPanelPartsTest, ThePresentationNotifiesOnlyWhenItsFlagChanges) {
  QWidget page;
  auto* panel = new QWidget(&page);
  auto* presentation = new AgentPanelPresentation(&page, {.conversationOpen = false});
  // The search starts at the given widget and goes up through its parents: the panel finds the
  // presentation through its parent page, and the page finds its own.
  EXPECT_EQ(AgentPanelPresentation::of(panel), presentation);
  EXPECT_EQ(AgentPanelPresentation::of(&page), presentation);
  int rebuilds = 0;
  // The callback is registered under the panel, which ties the registration to that widget's
  // lifetime.
  presentation->depend(panel, [&] { ++rebuilds; });
  int docks = 0;
  // The new action takes effect although no dependant is told. A dependant must therefore call
  // through the presentation, as dock() does below, and not keep a copy of an action.
  presentation->update({.conversationOpen = false, .onDock = [&] { ++docks; }});
  EXPECT_EQ(rebuilds, 0) << "new actions, same flag";
  presentation->dock();
  EXPECT_EQ(docks, 1);
  presentation->update({.conversationOpen = true});
  EXPECT_EQ(rebuilds, 1);
  // The next update turns the flag from true to false, which would raise the count to 2 if the
  // callback were still registered.
  delete panel;
  presentation->update({.conversationOpen = false});
  EXPECT_EQ(rebuilds, 1) << "a destroyed dependant is forgotten";
  const QWidget elsewhere;
  EXPECT_EQ(AgentPanelPresentation::of(&elsewhere), nullptr);
}

}  // namespace
}  // namespace velmor::features::assistant
