#include <velmor/app/app_lifecycle.hpp>

#include <velmor/integrations/mcp/mcp_endpoint.hpp>

namespace velmor::app {

const providers::FutureProvider<std::monostate> applicationMcpConnectionProvider{
    "applicationMcpConnectionProvider", integrations::mcp::applicationMcpConnection};

const providers::Provider<std::monostate> appUpdateLifecycleProvider{"appUpdateLifecycleProvider",
                                                                     [](providers::Ref&) { return std::monostate{}; }};

}  // namespace velmor::app
