#pragma once
// The two providers the root view keeps alive for the whole run without ever rebuilding on them:
// the MCP endpoint's connection (the agent integration's, which opens, rebinds and stops the
// loopback endpoint as the MCP settings change) and the update lifecycle (which sends "ready" to
// the update plug-in).

#include <variant>

#include <velmor/integrations/platform/app_updates.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::app {

extern const providers::FutureProvider<std::monostate> applicationMcpConnectionProvider;
using integrations::platform::appUpdateLifecycleProvider;

}  // namespace velmor::app
