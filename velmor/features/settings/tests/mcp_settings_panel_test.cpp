/*
 * Exercises the MCP panel inside the full settings content, from typed port and switch click to
 * the saved value. HeldMcpRepository sits between the provider and the database repository,
 * counting saves and holding them on request, so a test can look at the panel in the middle of a
 * save. The fixture reads results at three levels: the widgets, the provider state, and the
 * database through a second repository. The tests are skipped where no Secret Service is
 * available, since the repository works with the credential store.
 */
#include <velmor/features/settings/mcp_settings_panel.hpp>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "support/gated_repository.hpp"
#include "support/settings_page_fixture.hpp"
#include <velmor/features/settings/settings_content.hpp>
#include <velmor/integrations/mcp/mcp_settings.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::settings {
namespace {

using persistence::McpSettingsValue;
using testing::SettingsPageFixture;
using testing::spinSettingsUntil;

// The database's MCP repository, its saves held while `gate` is set.
class HeldMcpRepository final : public persistence::McpSettingsRepository {
 public:
  explicit HeldMcpRepository(std::shared_ptr<persistence::McpSettingsRepository> inner) : inner_(std::move(inner)) {}
  async::Task<std::optional<McpSettingsValue>> load() override {
    auto loading = inner_->load();
    co_return co_await loading;
  }
  async::Task<void> save(McpSettingsValue value) override {
    // Counted before the gate, so a test can see that a save has begun while it is still held.
    // `value` is taken by copy and lives in the coroutine across the wait.
    ++saves;
    if (gate) {
      auto waiting = gate->future();
      co_await waiting;
    }
    auto saving = inner_->save(std::move(value));
    co_await saving;
  }
  // Empty lets saves through at once. A test fills it to hold the next save and opens it to let
  // that save reach the database.
  std::optional<testing::SettingGate> gate;
  int saves = 0;

 private:
  std::shared_ptr<persistence::McpSettingsRepository> inner_;
};

const QString kInvalidPort = QStringLiteral("Port must be between 1 and 65535");

struct McpPanelFixture {
  // `secrets` is declared ahead of `f`, so the service is looked up before the container is built.
  // `repository` stays null until the page makes the provider run this override, so tests may use
  // it only after `open`.
  McpPanelFixture()
      : secrets(testing::settingsSecretService()),
        f({persistence::mcpSettingsRepositoryProvider.overrideWith([this](providers::Ref& ref) {
          repository = std::make_shared<HeldMcpRepository>(std::make_shared<persistence::DatabaseMcpSettingsRepository>(
              *ref.watch(persistence::appDatabaseProvider), ref.watch(persistence::credentialStoreProvider)));
          return std::shared_ptr<persistence::McpSettingsRepository>(repository);
        })}) {}

  // Returns once the switch can be used, which means that the first load is over. A failed
  // assertion leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void open() {
    content = new SettingsContent(*f.container, {.initialTab = kMcpTab}, f.root.get());
    f.show(content, {1280, 720});
    ASSERT_TRUE(spinSettingsUntil([&] { return switchEnabled(); }));
  }
  [[nodiscard]] ui::AppSwitch* service() const { return f.find<ui::AppSwitch>("mcp-service"); }
  [[nodiscard]] bool switchEnabled() const { return service() != nullptr && service()->control()->isEnabled(); }
  [[nodiscard]] QLineEdit* port() const {
    auto* field = f.find<ui::AppTextField>("mcp-port");
    return field != nullptr ? field->lineEdit() : nullptr;
  }
  // Selects and deletes the old text before typing, so an empty `text` leaves the field empty,
  // which is one of the refused inputs.
  void typePort(const QString& text) {
    QLineEdit* line = port();
    ASSERT_NE(line, nullptr);
    QTest::mouseClick(line, Qt::LeftButton);
    QTest::keyClick(line, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(line, Qt::Key_Backspace);
    QTest::keyClicks(line, text);
  }
  void flip() { QTest::mouseClick(service()->control(), Qt::LeftButton); }
  // Gives the provider's value, not the database's, and a default-built one while nothing is
  // loaded.
  [[nodiscard]] McpSettingsValue stored() {
    return f.container->read(integrations::mcp::mcpSettingsProvider).value.value_or(McpSettingsValue{});
  }
  [[nodiscard]] std::optional<McpSettingsValue> onDisk() {
    // A second repository on the same database and credential store, which bypasses the held one
    // and the provider's state.
    persistence::DatabaseMcpSettingsRepository disk(*f.container->read(persistence::appDatabaseProvider),
                                                    f.container->read(persistence::credentialStoreProvider));
    return testing::awaitSettings(disk.load());
  }

  bool secrets;
  SettingsPageFixture f;
  std::shared_ptr<HeldMcpRepository> repository;
  SettingsContent* content = nullptr;
};

TEST(McpSettingsPanel, SwitchingOnSavesTheTypedPortAndOffKeepsTheStoredOne) {
  McpPanelFixture m;
  if (!m.secrets) GTEST_SKIP() << "no Secret Service on this machine";
  ASSERT_NO_FATAL_FAILURE(m.open());
  EXPECT_EQ(m.port()->text(), QStringLiteral("47831"));
  EXPECT_TRUE(m.f.texts().contains(QStringLiteral("Disabled")));
  m.typePort(QStringLiteral("8080"));
  // Typing has saved nothing so far; the switch takes the port from the field.
  m.flip();
  ASSERT_TRUE(spinSettingsUntil([&] { return m.stored().enabled; }));
  EXPECT_EQ(m.stored().port, 8080);
  EXPECT_EQ(m.onDisk()->port, 8080);
  ASSERT_TRUE(m.f.waitForText(QStringLiteral("Waiting for a project to open")));
  // The switch is usable again after the save, so the port being disabled now comes from the
  // endpoint being on, not from saving.
  ASSERT_TRUE(spinSettingsUntil([&] { return m.switchEnabled(); }));
  EXPECT_FALSE(m.port()->isEnabled()) << "read-only while the endpoint is on";

  m.flip();
  ASSERT_TRUE(spinSettingsUntil([&] { return !m.stored().enabled; }));
  EXPECT_EQ(m.stored().port, 8080);
  EXPECT_FALSE(m.onDisk()->enabled);
}

TEST(McpSettingsPanel, APortOutsideTheRangeIsRefusedUntilAValidTry) {
  McpPanelFixture m;
  if (!m.secrets) GTEST_SKIP() << "no Secret Service on this machine";
  ASSERT_NO_FATAL_FAILURE(m.open());
  const int defaults = m.repository->saves;  // the first run stores its defaults
  // The nearest values outside both ends of the range, then an empty field and text that is no
  // number.
  for (const char* typed : {"0", "65536", "", "abc"}) {
    m.typePort(QString::fromLatin1(typed));
    m.flip();
    ASSERT_TRUE(m.f.waitForText(kInvalidPort)) << typed;
    EXPECT_FALSE(m.service()->control()->isChecked()) << typed;
    // An unchanged count shows that the port is refused before the repository is reached, not by a
    // failing save.
    EXPECT_EQ(m.repository->saves, defaults) << typed;
  }
  m.typePort(QStringLiteral("9000"));
  m.flip();
  // A valid try must also clear the message left by the refused ones.
  ASSERT_TRUE(m.f.waitForNoText(kInvalidPort));
  ASSERT_TRUE(spinSettingsUntil([&] { return m.stored().enabled && m.stored().port == 9000; }));
}

TEST(McpSettingsPanel, SavingDisablesTheSwitchAndThePortAndTypedTextSurvivesATabSwitch) {
  McpPanelFixture m;
  if (!m.secrets) GTEST_SKIP() << "no Secret Service on this machine";
  ASSERT_NO_FATAL_FAILURE(m.open());
  m.typePort(QStringLiteral("9001"));
  // The numbers are tab ids, not places in the sidebar: 0 is General and 2 is MCP, though MCP is
  // listed last.
  ASSERT_TRUE(m.f.click("settings-navigation-0"));
  ASSERT_TRUE(m.f.click("settings-navigation-2"));
  EXPECT_EQ(m.port()->text(), QStringLiteral("9001"));

  const int defaults = m.repository->saves;
  // Set after `defaults` is read and before the click, so precisely this save is held and counted.
  m.repository->gate.emplace();
  m.flip();
  ASSERT_TRUE(spinSettingsUntil([&] { return m.repository->saves == defaults + 1; }));
  // The count rises inside the repository; the widgets need a moment more to show the busy state.
  testing::settleSettings();
  EXPECT_FALSE(m.switchEnabled());
  EXPECT_FALSE(m.port()->isEnabled());
  m.repository->gate->open();
  ASSERT_TRUE(spinSettingsUntil([&] { return m.switchEnabled(); }));
  EXPECT_EQ(m.stored().port, 9001);
}

TEST(McpSettingsPanel, CopyPutsExactlyTheTokenOnTheClipboardAndNeverShowsIt) {
  McpPanelFixture m;
  if (!m.secrets) GTEST_SKIP() << "no Secret Service on this machine";
  ASSERT_NO_FATAL_FAILURE(m.open());
  const QString token = QString::fromStdString(m.stored().token);
  // `stored` falls back to a default value when nothing is loaded, so the length is checked before
  // the token is used in comparisons.
  ASSERT_EQ(token.size(), 44);
  ASSERT_TRUE(m.f.click("mcp-copy-token"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), token);
  ASSERT_NE(m.f.host->current(), nullptr);
  EXPECT_EQ(m.f.host->current()->text, QStringLiteral("Access token copied"));
  // Searches the texts for the token as a part of a longer string too, and the next line does the
  // same for the tooltips of the widgets below the root.
  for (const QString& shown : m.f.texts()) EXPECT_FALSE(shown.contains(token));
  for (QWidget* widget : m.f.root->findChildren<QWidget*>()) EXPECT_FALSE(widget->toolTip().contains(token));
}

}  // namespace
}  // namespace velmor::features::settings
