/*
 * Wraps the application's MCP connection in a future provider whose result carries no data.
 */
#include <velmor/app/app_lifecycle.hpp>

#include <velmor/integrations/mcp/mcp_endpoint.hpp>

namespace velmor::app {

const providers::FutureProvider<std::monostate> applicationMcpConnectionProvider{
    "applicationMcpConnectionProvider", integrations::mcp::applicationMcpConnection};

}  // namespace velmor::app
