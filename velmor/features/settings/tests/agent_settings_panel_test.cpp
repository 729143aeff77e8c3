/*
 * Checks the agent settings from two sides: the rules of the form as plain function calls, and the
 * panel as a shown widget driven by clicks and keys. AgentPanelFixture wraps the database
 * repository in a RefusingAgentRepository, so a test can make saves fail by setting a flag and
 * then look at the stored state, the page texts or the message in the host. Animations are stepped
 * by hand, so a page change stays unfinished until a test advances it, mostly with finishFade().
 * The panel tests need a Secret Service and skip without one; they call open() before they use the
 * panel.
 */
#include <velmor/features/settings/agent_settings_panel.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "support/settings_page_fixture.hpp"
#include <velmor/features/settings/agent_provider_form.hpp>
#include <velmor/integrations/agent/agent_prompt_policy.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::settings {
namespace {

using integrations::agent::AgentModelSettings;
using integrations::agent::AgentPromptPolicy;
using testing::SettingsPageFixture;
using testing::spinSettingsUntil;
namespace form = provider_form;

const l10n::AppLocalizations& english() { return l10n::lookupAppLocalizations(l10n::AppLocale("en")); }

// Gives accepted input a printable value, so good and bad cases can share one table.
std::string message(const std::optional<QString>& text) { return text ? text->toStdString() : "none"; }

// ---- the rules of the form ----

TEST(ProviderFormRules, TheTokenBudgetOfAModel) {
  // The size is asked from the policy instead of being written as a number, so the windows
  // computed below stay right when the instructions change.
  const std::int64_t instructions = AgentPromptPolicy::instructionTokens();
  ASSERT_GT(instructions, 0);
  // Without a maximum output, a window of 8192 is expected to be split into 4096 tokens for the
  // output and 4096 for the input.
  const AgentModelSettings standard{"m", 8192, std::nullopt};
  EXPECT_EQ(standard.effectiveMaxOutputTokens(), 4096);
  EXPECT_EQ(standard.effectiveMaxInputTokens(), 4096);
  // A window whose input budget is one token short of the instructions, with and without a
  // maximum output.
  const std::int64_t halfShort = 2 * instructions - 2;
  // Assumes a default output of half the window, at most 4096. With 1000 instruction tokens the
  // window is 1998 and its half, 999, is one short. With 5000, half of 9998 would exceed that
  // limit, so the window is 9095, which leaves 4999 after an output of 4096.
  const std::string shortWindow = std::to_string(halfShort < 8192 ? halfShort : instructions + 4095);
  const std::string belowContext = "Must be below context.";
  const std::string tooSmall = english().agentContextBudgetTooSmall().toStdString();
  struct Case {
    std::string context, output, expected;
  };
  // An output equal to the window is already refused. The window of instructions + 100 with an
  // output of 101 leaves one token less than the instructions need, this time with an explicit
  // maximum. Without a context there is nothing to compare with, so an output alone passes.
  for (const Case& c :
       {Case{"8192", "", "none"}, Case{"8192", "8192", belowContext}, Case{"8192", "9000", belowContext},
        Case{shortWindow, "", tooSmall}, Case{std::to_string(instructions + 100), "101", tooSmall},
        Case{"", "", "none"}, Case{"", "4096", "none"}}) {
    EXPECT_EQ(message(form::tokenBudget(c.context, c.output, english())), c.expected) << c.context << "/" << c.output;
  }
}

TEST(ProviderFormRules, BaseUrlsKeysIntegersAndIds) {
  const std::string invalid = "Enter an HTTP(S) base URL without credentials, query, or fragment.";
  const std::string insecure = "Use HTTPS; plain HTTP is allowed only for localhost.";
  for (const auto& [url, expected] :
       std::vector<std::pair<std::string, std::string>>{{" https://api.example.com/v1 ", "none"},
                                                        {"https://api.example.com/v1?x=1", invalid},
                                                        {"https://api.example.com/v1#part", invalid},
                                                        {"https://user@api.example.com/v1", invalid},
                                                        {"ftp://api.example.com/v1", invalid},
                                                        {"api.example.com/v1", invalid},
                                                        {"", invalid},
                                                        {"http://example.com/v1", insecure},
                                                        {"http://127.0.0.1:8080/v1", "none"},
                                                        {"http://localhost:11434/v1", "none"},
                                                        {"http://[::1]:8080/v1", "none"}}) {
    EXPECT_EQ(message(form::baseUrl(url, english())), expected) << url;
  }
  // The two keys differ only in the line break, so it alone causes the refusal.
  EXPECT_EQ(message(form::apiKey("sk-a\nb", english())), "The API key must be one line.");
  EXPECT_EQ(message(form::apiKey("sk-ab", english())), "none");
  // Zero is not positive, and "1.5" must be refused rather than cut to 1.
  for (const char* bad : {"0", "-3", "x", "1.5"}) {
    EXPECT_EQ(message(form::optionalPositiveInteger(bad, english())), "Use a positive integer.") << bad;
  }
  // Blanks alone count as no value: fine for an optional number, an error for a required field.
  EXPECT_EQ(message(form::optionalPositiveInteger(" ", english())), "none");
  EXPECT_EQ(message(form::required("  ", english())), "This field is required.");
  // IDs are compared without the blanks around them, so " a" and "a" clash.
  EXPECT_FALSE(form::uniqueIds({" a", "a"}));
  EXPECT_TRUE(form::uniqueIds({"a", "b"}));
}

// ---- the panel ----

// The database's agent repository; its saves fail while `refuse` is set.
class RefusingAgentRepository final : public persistence::AgentSettingsRepository {
 public:
  explicit RefusingAgentRepository(std::shared_ptr<persistence::AgentSettingsRepository> inner)
      : inner_(std::move(inner)) {}
  async::Task<integrations::agent::AgentSettingsState> load() override {
    // The task is held in a local variable and so lives in the coroutine's frame until it has
    // finished; save() does the same.
    auto loading = inner_->load();
    co_return co_await loading;
  }
  async::Task<void> save(integrations::agent::AgentSettingsState state) override {
    // Thrown before the inner save begins, so the database keeps what it had.
    if (refuse) throw std::runtime_error("The settings database is read-only");
    auto saving = inner_->save(std::move(state));
    co_await saving;
  }
  // Off at first, so that addProvider() can store its provider; a test sets it only after that
  // setup.
  bool refuse = false;

 private:
  std::shared_ptr<persistence::AgentSettingsRepository> inner_;
};

struct AgentPanelFixture {
  AgentPanelFixture()
      : secrets(testing::settingsSecretService()),
        f({persistence::agentSettingsRepositoryProvider.overrideWith([this](providers::Ref& ref) {
            // The typed pointer is kept next to the one given to the container, so that a test
            // sets refuse on the very object that the container hands out.
            repository = std::make_shared<RefusingAgentRepository>(
                std::make_shared<persistence::DatabaseAgentSettingsRepository>(
                    *ref.watch(persistence::appDatabaseProvider)));
            return std::shared_ptr<persistence::AgentSettingsRepository>(repository);
          })},
          false, true, /*manualAnimations=*/true) {}

  // An ASSERT inside this helper leaves only the helper, so tests have to wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void open() {
    panel = new AgentSettingsPanel(*f.container, f.root.get());
    f.show(panel, {1000, 720});
    ASSERT_TRUE(spinSettingsUntil([&] { return enabled("agent-add-provider"); }));
  }
  // A provider stored through the agent settings, as another session would have left it.
  std::string addProvider(std::string name, std::optional<std::string> key = std::nullopt) {
    integrations::agent::AgentProviderInput input{key,
                                                  integrations::agent::AgentApiType::anthropicMessages,
                                                  "https://api.example.com/v1",
                                                  std::nullopt,
                                                  {{"model-a", 200000, 8192}},
                                                  std::move(name)};
    auto& settings = f.container->notifier(integrations::agent::agentSettingsProvider);
    testing::awaitSettings(settings.upsertProvider(input));
    // Relies on a new provider being appended: once the save has been awaited, the last entry is
    // the one just added.
    return f.container->read(integrations::agent::agentSettingsProvider).value->providers.back().id;
  }
  // False for a missing widget as well as for a disabled one.
  [[nodiscard]] bool enabled(const QString& key) const {
    auto* widget = f.find(key);
    return widget != nullptr && widget->isEnabled();
  }
  // Runs the fade to its end (both halves).
  void finishFade() {
    // At most 40 steps of 16 ms, 640 ms in all. The limit keeps a page change that never ends from
    // hanging the test; the next check of the caller has to notice it.
    for (int i = 0; i < 40 && panel->pageChanging(); ++i) {
      f.animations.advance(std::chrono::milliseconds(16));
      testing::settleSettings();
    }
  }
  QLineEdit* line(const QString& key) const {
    auto* field = f.find<ui::AppTextField>(key);
    return field != nullptr ? field->lineEdit() : nullptr;
  }
  // Replaces the text through real input events: a click for the focus, select all and Backspace
  // to clear, then key by key. An empty text just clears the field.
  void type(const QString& key, const QString& text) {
    QLineEdit* edit = line(key);
    ASSERT_NE(edit, nullptr) << key.toStdString();
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
  }
  // A field that is not found also gives no error, so an expected nullopt says something only
  // about a field known to be on the page.
  std::optional<std::string> errorOf(const QString& key) const {
    auto* field = f.find<ui::AppTextField>(key);
    return field != nullptr ? field->errorText() : std::nullopt;
  }

  // Declared before f and therefore set first: the Secret Service is asked for before the page
  // fixture is built.
  bool secrets;
  SettingsPageFixture f;
  std::shared_ptr<RefusingAgentRepository> repository;
  AgentSettingsPanel* panel = nullptr;
};

TEST(AgentSettingsPanel, EditPressedTwiceDuringTheFadeOpensTheEditorOnceAndClicksWaitForIt) {
  AgentPanelFixture a;
  if (!a.secrets) GTEST_SKIP() << "no Secret Service on this machine";
  ASSERT_NO_FATAL_FAILURE(a.open());
  const std::string id = a.addProvider("Studio models");
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.find(QString::fromStdString("agent-provider-" + id)) != nullptr; }));
  const QString edit = QString::fromStdString("agent-provider-edit-" + id);
  ASSERT_TRUE(a.f.click(edit));
  EXPECT_TRUE(a.panel->pageChanging());
  // 70 ms falls inside the fade, which the opacity strictly between 0 and 1 confirms, so the next
  // clicks arrive during the page change.
  a.f.animations.advance(std::chrono::milliseconds(70));
  testing::settleSettings();
  EXPECT_GT(a.panel->fadeOpacity(), 0.0);
  EXPECT_LT(a.panel->fadeOpacity(), 1.0);
  // Here the clicks only have to land. Whether they were ignored shows after the fade: had the add
  // button acted, the name field would not hold the name of the stored provider.
  EXPECT_TRUE(a.f.click(edit));
  EXPECT_TRUE(a.f.click("agent-add-provider")) << "ignored while the page changes";
  a.finishFade();
  ASSERT_TRUE(a.panel->editorShown());
  EXPECT_DOUBLE_EQ(a.panel->fadeOpacity(), 1.0);
  ASSERT_NE(a.line("agent-provider-name"), nullptr);
  EXPECT_EQ(a.line("agent-provider-name")->text(), QStringLiteral("Studio models")) << "the edited provider";
  EXPECT_TRUE(a.line("agent-provider-api-key")->text().isEmpty());

  ASSERT_TRUE(a.f.click("agent-provider-back"));
  a.finishFade();
  EXPECT_FALSE(a.panel->editorShown());
  EXPECT_NE(a.f.find(QString::fromStdString("agent-provider-" + id)), nullptr);
}

TEST(AgentSettingsPanel, TheOnlyModelCannotBeDeletedAndTheFormRefusesBadFields) {
  AgentPanelFixture a;
  if (!a.secrets) GTEST_SKIP() << "no Secret Service on this machine";
  ASSERT_NO_FATAL_FAILURE(a.open());
  ASSERT_TRUE(a.f.click("agent-add-provider"));
  a.finishFade();
  ASSERT_TRUE(a.panel->editorShown());
  // A new form starts with a single model, number 0. Adding a second one makes both deletable, not
  // just the new one.
  EXPECT_FALSE(a.enabled("agent-model-delete-0"));
  EXPECT_TRUE(a.f.texts().contains(QStringLiteral("Optional for endpoints that do not require authentication.")));
  ASSERT_TRUE(a.f.click("agent-add-model"));
  testing::settleSettings();
  EXPECT_TRUE(a.enabled("agent-model-delete-0"));
  EXPECT_TRUE(a.enabled("agent-model-delete-1"));

  // Enters three faults at once: plain HTTP to a remote host, an output equal to the context, and
  // two IDs that differ only by a blank. The first save may report just the first two, as the IDs
  // are compared only when the single fields are in order.
  a.type("agent-provider-name", "Local");
  a.type("agent-provider-base-url", "http://example.com/v1");
  a.type("agent-model-id-0", " a");
  a.type("agent-model-id-1", "a");
  a.type("agent-model-context-0", "8192");
  a.type("agent-model-output-0", "8192");
  ASSERT_TRUE(a.f.click("agent-save-provider"));
  EXPECT_EQ(a.errorOf("agent-provider-base-url"), "Use HTTPS; plain HTTP is allowed only for localhost.");
  EXPECT_EQ(a.errorOf("agent-model-output-0"), "Must be below context.");
  EXPECT_FALSE(a.f.texts().contains(QStringLiteral("Model IDs must be unique."))) << "fields first";

  // Mends the two field errors and leaves the IDs alone, so the next save gets as far as comparing
  // them.
  a.type("agent-provider-base-url", "http://127.0.0.1:8080/v1");
  a.type("agent-model-output-0", "");
  ASSERT_TRUE(a.f.click("agent-save-provider"));
  EXPECT_EQ(a.errorOf("agent-provider-base-url"), std::nullopt);
  EXPECT_EQ(a.errorOf("agent-model-output-0"), std::nullopt);
  EXPECT_TRUE(a.f.texts().contains(QStringLiteral("Model IDs must be unique.")));

  a.type("agent-model-id-1", "b");
  ASSERT_TRUE(a.f.click("agent-save-provider"));
  // The save is asynchronous and the page changes only after it. Without this wait finishFade()
  // could find no change under way and return at once, with the editor still open.
  ASSERT_TRUE(spinSettingsUntil([&] { return a.panel->pageChanging(); }));
  a.finishFade();
  EXPECT_FALSE(a.panel->editorShown());
  const auto& stored = a.f.container->read(integrations::agent::agentSettingsProvider).value->providers;
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].baseUrl, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(stored[0].models.size(), 2U);
  // Typed as " a" and stored without the blank.
  EXPECT_EQ(stored[0].models[0].id, "a");
}

TEST(AgentSettingsPanel, AnEmptyKeyKeepsTheStoredOneAndARefusedSaveKeepsTheEditor) {
  AgentPanelFixture a;
  if (!a.secrets) GTEST_SKIP() << "no Secret Service on this machine";
  ASSERT_NO_FATAL_FAILURE(a.open());
  const std::string id = a.addProvider("Keyed", "sk-stored");
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.find(QString::fromStdString("agent-provider-edit-" + id)); }));
  ASSERT_TRUE(a.f.click(QString::fromStdString("agent-provider-edit-" + id)));
  a.finishFade();
  EXPECT_TRUE(a.f.texts().contains(QStringLiteral("Leave blank to keep the saved key.")));

  // Set only now, after the provider and its key were stored, so that just the save from the
  // editor fails.
  a.repository->refuse = true;
  a.type("agent-provider-name", "Renamed");
  ASSERT_TRUE(a.f.click("agent-save-provider"));
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.host->current() != nullptr; }));
  EXPECT_EQ(a.f.host->current()->text, QStringLiteral("Could not save Agent settings."));
  EXPECT_TRUE(a.panel->editorShown());
  EXPECT_EQ(a.line("agent-provider-name")->text(), QStringLiteral("Renamed")) << "the fields stay";

  a.repository->refuse = false;
  // Nothing is typed again, so this save succeeds only with the values the editor kept after the
  // refusal.
  ASSERT_TRUE(a.f.click("agent-save-provider"));
  ASSERT_TRUE(spinSettingsUntil([&] { return a.panel->pageChanging(); }));
  a.finishFade();
  const auto& provider = a.f.container->read(integrations::agent::agentSettingsProvider).value->providers.at(0);
  EXPECT_EQ(provider.name, "Renamed");
  ASSERT_TRUE(provider.credentialId.has_value());
  const auto store = a.f.container->read(persistence::credentialStoreProvider);
  // The key field was left blank in both saves. The provider carries only a credential ID, so the
  // key has to be read back from the credential store.
  EXPECT_EQ(testing::awaitSettings(store->read(*provider.credentialId)), "sk-stored");
}

}  // namespace
}  // namespace velmor::features::settings

namespace velmor::features::settings {
namespace {

TEST(AgentSettingsPanel, TheSwitchOfAProviderStoresItsFlagAndARefusalPutsItBack) {
  AgentPanelFixture a;
  if (!a.secrets) GTEST_SKIP() << "no Secret Service on this machine";
  ASSERT_NO_FATAL_FAILURE(a.open());
  const std::string id = a.addProvider("Switchable");
  const QString key = QString::fromStdString("agent-provider-enabled-" + id);
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.find<ui::AppSwitch>(key) != nullptr; }));
  // Reads the container anew on each call, so the waits below see the flag change.
  auto stored = [&] {
    return a.f.container->read(integrations::agent::agentSettingsProvider).value->providers.at(0).enabled;
  };
  QTest::mouseClick(a.f.find<ui::AppSwitch>(key)->control(), Qt::LeftButton);
  // Relies on a new provider being enabled: this press turns it off, and the refused one below
  // tries to turn it on again.
  ASSERT_TRUE(spinSettingsUntil([&] { return !stored(); }));

  a.repository->refuse = true;
  // The switch is looked up by its key each time, since a pointer kept from before the save may
  // belong to a widget that has been replaced.
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.find<ui::AppSwitch>(key) != nullptr; }));
  QTest::mouseClick(a.f.find<ui::AppSwitch>(key)->control(), Qt::LeftButton);
  ASSERT_TRUE(spinSettingsUntil([&] { return a.f.host->current() != nullptr; }));
  EXPECT_EQ(a.f.host->current()->text, QStringLiteral("Could not save Agent settings."));
  EXPECT_FALSE(stored());
  // The message and the switch need not change at the same moment, so the position is waited for
  // and not checked once.
  ASSERT_TRUE(spinSettingsUntil([&] {
    auto* toggle = a.f.find<ui::AppSwitch>(key);
    return toggle != nullptr && !toggle->control()->isChecked();
  })) << "the switch shows the stored flag again";
}

}  // namespace
}  // namespace velmor::features::settings
