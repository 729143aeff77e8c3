/*
 * Shows the MCP service settings as a switch, a port input and a token copy button, and saves the
 * first two. The settings provider and the state of the "mcp" operation both trigger rebuild(),
 * which replaces the content with widgets built anew from the container. A flip of the switch goes
 * through toggle(), which checks the port and starts a save; the progress or failure of that save
 * comes back as another rebuild. What must outlast a rebuild, such as the typed port and the last
 * validation error, therefore sits in members and not in widgets.
 */
#include <velmor/features/settings/mcp_settings_panel.hpp>

#include <charconv>

#include <QtCore/QEvent>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "settings_tabs.hpp"
#include "settings_widgets.hpp"
#include <velmor/features/settings/settings_content.hpp>
#include <velmor/integrations/mcp/mcp_settings.hpp>
#include <velmor/settings/settings_operation.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::settings {
namespace {

using integrations::mcp::mcpSettingsProvider;
using integrations::mcp::McpSettingsValue;
using velmor::settings::settingsOperationProvider;
using velmor::settings::SettingsOperationState;

constexpr char32_t kCopyGlyph = 0xE1CA;
constexpr int kPortWidth = 144;
const char* const kMcpOperation = "mcp";

// Accepts the text only if all of it is one decimal integer: "8080" gives 8080, while "80a", "
// 80", an empty text and a number beyond 64 bits give none. The range is not checked here, so "-5"
// and "70000" parse and are left to toggle().
std::optional<std::int64_t> parsePort(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

QWidget* horizontalField(const QString& label, std::optional<QString> description, QWidget* control, QWidget* parent) {
  ui::AppField::Config config;
  config.label = label.toStdString();
  if (description) config.description = description->toStdString();
  config.child = control;
  config.orientation = ui::AppFieldOrientation::horizontal;
  return new ui::AppField(std::move(config), parent);
}

// `child` at the end of its row.
QWidget* atEnd(QWidget* child, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  child->setParent(row);
  layout->addWidget(child);
  return row;
}

}  // namespace

McpSettingsPanel::McpSettingsPanel(providers::ProviderContainer& container, QWidget* parent)
    : QWidget(parent), container_(container), port_(std::make_unique<ui::TextEditingController>()) {
  setObjectName(QStringLiteral("mcp-settings-panel"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  watches_.push_back(container_.listen(mcpSettingsProvider, [this](const auto*, const auto&) { rebuild(); }));
  watches_.push_back(
      container_.listen(settingsOperationProvider(kMcpOperation),
                        [this](const SettingsOperationState*, const SettingsOperationState&) { rebuild(); }));
  // Runs for changes by the user and for those by setText() in build(), which is why build()
  // clears the flag after filling the input.
  port_->addListener([this] { portEdited_ = true; });
  rebuild();
}

McpSettingsPanel::~McpSettingsPanel() = default;

QWidget* McpSettingsPanel::build() {
  const auto& settings = container_.read(mcpSettingsProvider);
  const SettingsOperationState& operation = container_.read(settingsOperationProvider(kMcpOperation));
  const l10n::AppLocalizations& t = detail::textsOf(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  // A value kept from before a reload or a failed load does not count: the switch then shows off,
  // and the port and token rows are left out.
  const bool loaded = settings.value.has_value() && !settings.isLoading && !settings.hasError();
  const bool enabled = loaded && settings.value->enabled;
  std::vector<QWidget*> rows;

  ui::AppSwitch::Config service{enabled, {}, t.mcpService().toStdString()};
  // The callback is left out while a load or a save runs, so the switch cannot start a second save
  // on top of the first.
  if (loaded && !operation.isLoading) service.onChanged = [this](bool on) { toggle(on); };
  auto* toggleSwitch = new ui::AppSwitch(std::move(service), this);
  toggleSwitch->setObjectName(QStringLiteral("mcp-service"));
  const QString description = settings.isLoading ? t.loadingSettings() : enabled ? t.waitingForProject() : t.disabled();
  rows.push_back(horizontalField(t.mcpService(), description, atEnd(toggleSwitch, this), this));

  if (loaded) {
    // The input follows the stored port until the user types. setText() sets portEdited_ through
    // the listener; without the reset, the first build would count as an edit and later changes of
    // the stored port would not show.
    if (!portEdited_) {
      port_->setText(std::to_string(settings.value->port));
      portEdited_ = false;
    }
    ui::AppTextField::Config port;
    // The panel owns the controller, so the typed port survives when a rebuild replaces this
    // input.
    port.controller = port_.get();
    port.label = "127.0.0.1 : ";
    port.keyboardType = ui::TextInputType::number;
    // The port can be edited only with the service off, as toggle() sends it only when turning the
    // service on.
    port.enabled = !enabled && !operation.isLoading;
    auto* input = new ui::AppTextField(std::move(port), this);
    input->setObjectName(QStringLiteral("mcp-port"));
    input->setFixedWidth(kPortWidth);
    rows.push_back(horizontalField(t.listenPort(), std::nullopt, atEnd(input, this), this));
    auto* copy = detail::iconButton(kCopyGlyph, "mcp-copy-token", t.copyAccessToken(), [this] { copyToken(); }, this);
    rows.push_back(horizontalField(t.accessToken(), std::nullopt, atEnd(copy, this), this));
  }
  if (settings.hasError() && !settings.isLoading) {
    rows.push_back(detail::textButton(
        t.loadMcpFailed(), "mcp-load-retry", [this] { container_.invalidate(mcpSettingsProvider); }, this));
  }
  // A refused port goes before a failed save: toggle() sets error_ without starting an operation,
  // so the operation may still hold the error of an earlier save.
  std::optional<QString> error = error_;
  if (!error && operation.hasError()) error = t.saveMcpFailed();
  if (error) {
    auto* text = detail::themedText(*error, theme.textTheme.bodySmall, detail::TextTone::error, this);
    text->setObjectName(QStringLiteral("mcp-error"));
    text->setWordWrap(true);
    rows.push_back(text);
  }
  return detail::scrollingTab(new SettingsPageSection({QStringLiteral("MCP"), std::move(rows), nullptr}, this), this);
}

void McpSettingsPanel::rebuild() { detail::replaceContent(this, content_, build()); }

// Uses the typed port if there was an edit, else the stored one. Turning on needs a port from 1 to
// 65535, so 0 and 70000 are refused and nothing is saved. Turning off works whatever the input
// holds and passes no port.
void McpSettingsPanel::toggle(bool on) {
  const auto& settings = container_.read(mcpSettingsProvider);
  if (!settings.value) return;
  const std::string text = portEdited_ ? port_->text() : std::to_string(settings.value->port);
  const std::optional<std::int64_t> port = parsePort(text);
  if (on && !(port && *port >= 1 && *port <= 65535)) {
    error_ = detail::textsOf(this).invalidPort();
    // The stored settings are unchanged, so this also puts the switch back to its stored position.
    rebuild();
    return;
  }
  error_.reset();
  rebuild();
  // The action holds the container and copies of its arguments instead of `this`, because the
  // detached task may end after the panel is gone. The container must live until then.
  providers::ProviderContainer* container = &container_;
  const std::optional<std::int64_t> given = on ? port : std::nullopt;
  auto action = [container, on, given]() -> async::Task<void> {
    return container->notifier(mcpSettingsProvider).saveSettings(on, given);
  };
  container_.notifier(settingsOperationProvider(kMcpOperation)).run(action).detach();
}

void McpSettingsPanel::copyToken() {
  const auto& settings = container_.read(mcpSettingsProvider);
  if (!settings.value) return;
  QGuiApplication::clipboard()->setText(QString::fromStdString(settings.value->token));
  // The token is on the clipboard by now; without a host above the panel only the confirmation is
  // dropped.
  if (auto* host = shared::ErrorNotificationHost::maybeOf(this)) {
    host->showMessage(detail::textsOf(this).accessTokenCopied());
  }
}

void McpSettingsPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange && content_ != nullptr) rebuild();
}

}  // namespace velmor::features::settings
