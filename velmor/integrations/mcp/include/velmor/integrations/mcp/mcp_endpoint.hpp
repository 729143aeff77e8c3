#pragma once
// The road from the MCP settings to a served endpoint: the configuration (port and token, port 0
// meaning off), the owner that opens, stops, releases and closes bridges one after another, and
// the connection provider the root view keeps for the life of the application. UI thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <velmor/integrations/mcp/local_mcp_bridge.hpp>
#include <velmor_async/serial_queue.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::mcp {

// Value equality over both fields; the text form names the port only.
struct EditorMcpConfiguration {
  std::int64_t port = 0;
  std::string token;

  friend bool operator==(const EditorMcpConfiguration&, const EditorMcpConfiguration&) = default;
  [[nodiscard]] std::string toString() const;
  [[nodiscard]] std::size_t hash() const noexcept;
};

// Runs open, stop, release and close one at a time in call order, so that at most one bridge is
// bound and a release never closes a newer bridge. Each operation's failure reaches its caller
// only; the queue goes on.
class EditorMcpEndpoint : public std::enable_shared_from_this<EditorMcpEndpoint> {
 public:
  explicit EditorMcpEndpoint(async::Executor& executor,
                             async::Executor::Duration tokenDeadline = LocalMcpBridge::kTokenDeadline)
      : executor_(executor), tokenDeadline_(tokenDeadline), queue_(executor) {}

  // Closes the current bridge, then starts one. timeline::StateFailure "MCP endpoint owner is
  // closed" after `close`; the bridge's failures (then no bridge remains).
  async::Task<std::shared_ptr<LocalMcpBridge>> open(std::shared_ptr<velmor::mcp::VelmorMcpServer> server,
                                                    std::int64_t port, std::string token);
  async::Task<void> stop();
  // Marks the owner closed at once, then closes the current bridge in turn.
  async::Task<void> close();
  // Closes the bridge only while it is still the current one.
  async::Task<void> release(std::shared_ptr<LocalMcpBridge> bridge);

  [[nodiscard]] const std::shared_ptr<LocalMcpBridge>& bridge() const noexcept { return bridge_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }

 private:
  async::Task<void> closeBridge();
  static async::Task<std::shared_ptr<LocalMcpBridge>> openNow(std::shared_ptr<EditorMcpEndpoint> self,
                                                              std::shared_ptr<velmor::mcp::VelmorMcpServer> server,
                                                              std::int64_t port, std::string token);
  static async::Task<void> releaseNow(std::shared_ptr<EditorMcpEndpoint> self, std::shared_ptr<LocalMcpBridge> bridge);

  async::Executor& executor_;
  async::Executor::Duration tokenDeadline_;
  async::SerialQueue queue_;
  std::shared_ptr<LocalMcpBridge> bridge_;
  bool closed_ = false;
};

// Kept alive; follows `mcpSettingsProvider`: port and token "" while the settings are not loaded
// (or failed), the port only while enabled.
extern const providers::Provider<EditorMcpConfiguration> editorMcpConfigurationProvider;

namespace detail {
// Kept alive; one endpoint, closed when the provider is disposed.
extern const providers::Provider<std::shared_ptr<EditorMcpEndpoint>> editorMcpEndpointProvider;
}  // namespace detail

// The body of the application's MCP connection provider: with port 0 it stops the endpoint; else
// it opens a bridge over the application tool access's server on the configured port and token
// and releases it when the run is disposed (a change of the configuration). A failure of `open`
// is the run's failure.
async::Task<std::monostate> applicationMcpConnection(providers::Ref& ref);

}  // namespace velmor::integrations::mcp
