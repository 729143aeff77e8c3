#pragma once
// The two providers the root view keeps alive for the whole run without ever rebuilding on them:
// the MCP endpoint's connection and the update bridge. Declared without work: the agent
// integration and the updates plug their work into these builds.

#include <velmor_providers/providers.hpp>

#include <variant>

namespace velmor::app {

extern const providers::FutureProvider<std::monostate> applicationMcpConnectionProvider;
extern const providers::Provider<std::monostate> appUpdateLifecycleProvider;

}  // namespace velmor::app
