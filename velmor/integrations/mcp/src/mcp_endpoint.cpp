/*
 * Keeps the running MCP bridge in line with the settings. The configuration provider turns
 * settings into a port and token, and applicationMcpConnection opens or stops the bridge through
 * the one shared EditorMcpEndpoint. The endpoint owns at most one bridge and passes open, stop,
 * close and release through queue_. A bridge that outlives its connection run is handed back with
 * release, which leaves a newer bridge untouched.
 */
#include <velmor/integrations/mcp/mcp_endpoint.hpp>

#include <functional>

#include <velmor/integrations/mcp/mcp_settings.hpp>
#include <velmor/integrations/mcp/tool_registry.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::integrations::mcp {

// Leaves the token out, so a printed configuration does not reveal it.
std::string EditorMcpConfiguration::toString() const {
  return "EditorMcpConfiguration(port: " + std::to_string(port) + ")";
}

std::size_t EditorMcpConfiguration::hash() const noexcept {
  return std::hash<std::int64_t>{}(port) * 31 + std::hash<std::string>{}(token);
}

async::Task<void> EditorMcpEndpoint::closeBridge() {
  // bridge_ is emptied before the wait, so another call made meanwhile finds nothing to close.
  if (const std::shared_ptr<LocalMcpBridge> current = std::exchange(bridge_, nullptr)) {
    async::Task<void> closing = current->close();
    co_await std::move(closing);
  }
}

async::Task<std::shared_ptr<LocalMcpBridge>> EditorMcpEndpoint::open(
    std::shared_ptr<velmor::mcp::VelmorMcpServer> server, std::int64_t port, std::string token) {
  // The queued step holds the endpoint alive until it has run.
  return queue_.run([self = shared_from_this(), server = std::move(server), port,
                     token = std::move(token)]() mutable -> async::Task<std::shared_ptr<LocalMcpBridge>> {
    return openNow(std::move(self), std::move(server), port, std::move(token));
  });
}

async::Task<std::shared_ptr<LocalMcpBridge>> EditorMcpEndpoint::openNow(
    std::shared_ptr<EditorMcpEndpoint> self, std::shared_ptr<velmor::mcp::VelmorMcpServer> server, std::int64_t port,
    std::string token) {
  // Tested when the step runs, not when open is called, so a request still queued when close is
  // called fails too.
  if (self->closed_) throw timeline::StateFailure("MCP endpoint owner is closed");
  async::Task<void> closing = self->closeBridge();
  // The old bridge has to let go of its port first, or reopening on the same port would fail. If
  // the start then throws, the endpoint is left without a bridge.
  co_await std::move(closing);
  self->bridge_ =
      LocalMcpBridge::start(self->executor_, std::move(server), port, std::move(token), self->tokenDeadline_);
  co_return self->bridge_;
}

async::Task<void> EditorMcpEndpoint::stop() {
  return queue_.run([self = shared_from_this()] { return self->closeBridge(); });
}

async::Task<void> EditorMcpEndpoint::close() {
  // Set at once rather than in the queued step, so that opens already waiting are refused.
  closed_ = true;
  return queue_.run([self = shared_from_this()] { return self->closeBridge(); });
}

async::Task<void> EditorMcpEndpoint::release(std::shared_ptr<LocalMcpBridge> bridge) {
  return queue_.run([self = shared_from_this(), bridge = std::move(bridge)]() mutable {
    return releaseNow(std::move(self), std::move(bridge));
  });
}

async::Task<void> EditorMcpEndpoint::releaseNow(std::shared_ptr<EditorMcpEndpoint> self,
                                                std::shared_ptr<LocalMcpBridge> bridge) {
  // A bridge that was replaced was closed by its replacement's open.
  if (self->bridge_ != bridge) co_return;
  async::Task<void> closing = self->closeBridge();
  co_await std::move(closing);
}

// Settings without a value, or with an error, give a default configuration. Disabled settings keep
// their token but give port 0, which applicationMcpConnection takes as off: port 8123 yields 8123
// when enabled and 0 when not.
const providers::Provider<EditorMcpConfiguration> editorMcpConfigurationProvider{
    "editorMcpConfigurationProvider", [](providers::Ref& ref) {
      const providers::AsyncValue<McpSettingsValue>& settings = ref.watch(mcpSettingsProvider);
      if (!settings.value || settings.hasError()) return EditorMcpConfiguration{};
      return EditorMcpConfiguration{settings.value->enabled ? settings.value->port : 0, settings.value->token};
    }};

namespace detail {
const providers::Provider<std::shared_ptr<EditorMcpEndpoint>> editorMcpEndpointProvider{
    "editorMcpEndpointProvider", [](providers::Ref& ref) {
      auto endpoint = std::make_shared<EditorMcpEndpoint>(ref.container().executor());
      // The callback holds the endpoint, keeping it available until close has been called.
      ref.onDispose([endpoint] { endpoint->close().detach(); });
      return endpoint;
    }};
}  // namespace detail

namespace {

// Set by the run's disposal; the bridge it opened, once known.
struct ConnectionRun {
  bool disposed = false;
  std::shared_ptr<LocalMcpBridge> bridge;
};

}  // namespace

// Waits for the bridge to open and makes sure it is released however disposal falls. If the run is
// disposed of during the wait, the callback finds no bridge and the code after the wait releases
// it; if later, the callback does so itself.
async::Task<std::monostate> applicationMcpConnection(providers::Ref& ref) {
  // Every use of `ref` comes before the first wait: the build's reference lasts only that long.
  const EditorMcpConfiguration configuration = ref.watch(editorMcpConfigurationProvider);
  const std::shared_ptr<EditorMcpEndpoint> endpoint = ref.watch(detail::editorMcpEndpointProvider);
  if (configuration.port == 0) {
    async::Task<void> stopping = endpoint->stop();
    co_await std::move(stopping);
    co_return std::monostate{};
  }
  const std::shared_ptr<EditorToolAccess> access = ref.watch(applicationToolAccessProvider);
  auto run = std::make_shared<ConnectionRun>();
  // Registered before the opening starts, so a disposal during the wait is noticed.
  ref.onDispose([run, endpoint] {
    run->disposed = true;
    if (run->bridge) endpoint->release(run->bridge).detach();
  });
  std::shared_ptr<velmor::mcp::VelmorMcpServer> server = access->server();
  async::Task<std::shared_ptr<LocalMcpBridge>> opening =
      endpoint->open(std::move(server), configuration.port, configuration.token);
  std::shared_ptr<LocalMcpBridge> bridge = co_await std::move(opening);
  if (run->disposed) {
    async::Task<void> releasing = endpoint->release(std::move(bridge));
    co_await std::move(releasing);
  } else {
    run->bridge = std::move(bridge);
  }
  co_return std::monostate{};
}

}  // namespace velmor::integrations::mcp
