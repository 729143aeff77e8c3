#pragma once
// The MCP tab: the endpoint's switch, its loopback port and a button that copies its access
// token (which is never shown). It watches the MCP settings and the settings operation "mcp".
// - The switch (key "mcp-service") is disabled until the settings load and while "mcp" runs.
//   Switching on takes the typed port (else the stored one) and refuses one outside 1..65535
//   with "Port must be between 1 and 65535", saving nothing; switching off keeps the stored port.
// - The port field (key "mcp-port") keeps what was typed; it is read-only while the endpoint is
//   on or a save runs.
// - The copy button (key "mcp-copy-token") puts the token on the clipboard and tells so.
// - A failed load shows only the switch and a retry button (key "mcp-load-retry").

#include <memory>
#include <optional>

#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>

namespace velmor::ui {
class TextEditingController;
}

namespace velmor::features::settings {

class McpSettingsPanel final : public QWidget {
 public:
  explicit McpSettingsPanel(providers::ProviderContainer& container, QWidget* parent = nullptr);
  ~McpSettingsPanel() override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void toggle(bool on);
  void copyToken();
  [[nodiscard]] QWidget* build();

  providers::ProviderContainer& container_;
  std::vector<providers::Subscription> watches_;
  std::unique_ptr<ui::TextEditingController> port_;
  bool portEdited_ = false;
  std::optional<QString> error_;
  QWidget* content_ = nullptr;
};

}  // namespace velmor::features::settings
