#pragma once
// The two providers the root view keeps alive for the whole run without ever rebuilding on them:
// the MCP endpoint's connection (the agent integration's, which opens, rebinds and stops the
// loopback endpoint as the MCP settings change) and the update bridge, declared without work for
// the updates to plug theirs into.

#include <velmor_providers/providers.hpp>

#include <variant>

namespace velmor::app {

extern const providers::FutureProvider<std::monostate> applicationMcpConnectionProvider;
extern const providers::Provider<std::monostate> appUpdateLifecycleProvider;

}  // namespace velmor::app
