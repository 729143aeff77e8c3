#pragma once
// What the acceptance tools and the completion check share: the query tools they read through,
// one view of a query result, and the paged read of one caption track.

#include <map>
#include <string>
#include <vector>

#include <velmor/integrations/agent/editor_acceptance.hpp>
#include <velmor_editor/commands/result.hpp>

namespace velmor::integrations::agent {

struct EditorAcceptance::State {
  std::map<std::string, velmor::agent::AgentTool, std::less<>> tools;
};

namespace detail {

using editor::Json;

// One successful query: its data (inside the tool's answer, shared rather than copied) and the
// version the data belongs to.
struct AcceptanceView {
  velmor::agent::FrozenJson answer;
  std::string version;
  [[nodiscard]] const Json& data() const { return answer->at("data"); }
};

inline constexpr std::int64_t kCuePageSize = 100;
inline constexpr std::size_t kCueLimit = 20000;

// AgentCancelled before and after; AgentException(state) "Query unavailable" (no such tool, or it
// refuses the arguments) or "Invalid current state" (an error, or no text "version" and map "data").
[[nodiscard]] async::Task<AcceptanceView> readView(std::shared_ptr<const EditorAcceptance::State> state,
                                                   std::string toolName, Json arguments,
                                                   velmor::agent::ToolContext context);

// Every cue of one role at one version, pages of 100 from offset 0. AgentException(state) "State
// changed during verification", "Caption verification limit" (past 20,000), "Invalid cursor" (a
// cursor that does not advance or follows an empty page), "Incomplete caption read".
[[nodiscard]] async::Task<std::vector<Json>> readCues(std::shared_ptr<const EditorAcceptance::State> state,
                                                      std::string workspaceId, std::string roleId,
                                                      velmor::agent::ToolContext context, std::string version);

}  // namespace detail

}  // namespace velmor::integrations::agent
