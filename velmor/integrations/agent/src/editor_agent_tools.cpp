#include <velmor/integrations/agent/editor_agent_tools.hpp>

#include <algorithm>
#include <map>

#include <velmor_agent/errors.hpp>
#include <velmor_agent/model/json.hpp>
#include <velmor_tools/command_decoder.hpp>
#include <velmor_tools/tool_definitions.hpp>

namespace velmor::integrations::agent {

namespace {

namespace va = velmor::agent;
using editor::CommandRejected;
using editor::CommandResult;
using editor::CommandStatus;
using editor::Json;
using Dispatcher = EditorAgentWorkspaces::Dispatcher;

constexpr const char* kWorkspacesDescription =
    "List workspace IDs and their supported tools. application manages projects; use a timeline workspace for "
    "timeline queries and clip edits. Every call requires an explicit workspaceId from this list.";

std::string agentToolName(std::string_view dotted) {
  std::string name(dotted);
  std::ranges::replace(name, '.', '_');
  return name;
}

bool offers(const tools::EditorToolDispatcher& dispatcher, std::string_view dotted) {
  const auto definitions = dispatcher.definitions();
  return std::ranges::any_of(definitions, [&](const tools::EditorToolDefinition* d) { return d->name() == dotted; });
}

Json idList(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const std::string& id : ids) list.push_back(id);
  return list;
}

struct Resolved {
  Dispatcher dispatcher;
  Json arguments;
};

// The dispatcher of the arguments' "workspaceId" and the arguments without it; CommandRejected
// "missingWorkspace" naming every id.
Resolved resolve(const EditorAgentWorkspaces& workspaces, const Json& arguments) {
  Dispatcher dispatcher;
  if (arguments.is_object()) {
    const auto id = arguments.find("workspaceId");
    if (id != arguments.end() && id->is_string()) dispatcher = workspaces.find(id->get<std::string>());
  }
  if (!dispatcher) {
    std::vector<std::string> ids;
    for (const auto& [id, unused] : workspaces.entries()) ids.push_back(id);
    throw CommandRejected("missingWorkspace", "Unknown workspaceId. Copy an exact ID from " +
                                                  va::compactJson(idList(ids)) +
                                                  ". Call velmor_workspaces for supported tools.");
  }
  Json rest = arguments;
  rest.erase("workspaceId");
  return {std::move(dispatcher), std::move(rest)};
}

// The operation id the editor journals an agent call under.
editor::CommandContext commandContext(const ToolContext& context) {
  va::CancellationToken token = context.cancellation;
  return editor::CommandContext{.operationId = va::compactJson(Json::array({"agent", context.operationId})),
                                .fingerprint = {},
                                .isCancelled = [token] { return token.isCancelled(); }};
}

struct ToolShared {
  std::shared_ptr<const EditorAgentWorkspaces> workspaces;
  EditorAfterSuccess afterSuccess;
  EditorBeforeCall beforeCall;
};

std::optional<std::string> validateEditorCall(const ToolShared& shared, const std::string& dotted,
                                              const Json& arguments) {
  try {
    Resolved resolved = resolve(*shared.workspaces, arguments);
    if (offers(*resolved.dispatcher, dotted)) {
      (void)tools::decodeEditorCommand(dotted, resolved.arguments);
      return std::nullopt;
    }
    std::vector<std::string> offering;
    for (const auto& [id, dispatcher] : shared.workspaces->entries()) {
      if (offers(*dispatcher, dotted)) offering.push_back(id);
    }
    return "This workspace does not support " + dotted + ". Use a workspaceId from " +
           va::compactJson(idList(offering)) + ". Call velmor_workspaces to inspect workspace tools.";
  } catch (const CommandRejected& refusal) {
    return refusal.message();
  } catch (...) {
    return "Invalid arguments";
  }
}

async::Task<ToolResult> executeEditorCall(std::shared_ptr<const ToolShared> shared, std::string dotted, ToolCall call,
                                          ToolContext context) {
  auto before = shared->beforeCall(context);
  co_await before;
  Resolved resolved = resolve(*shared->workspaces, *call.arguments());
  auto invoking = resolved.dispatcher->invoke(dotted, std::move(resolved.arguments), commandContext(context));
  const CommandResult result = co_await invoking;
  if (result.status() == CommandStatus::unknown) va::throwState(kReconcileFirst);
  if (result.status() == CommandStatus::succeeded) {
    auto after = shared->afterSuccess(call, context, result);
    co_await after;
  }
  co_return editorToolResult(result);
}

async::Task<velmor::agent::ToolRecovery> recoverEditorCall(std::shared_ptr<const ToolShared> shared, std::string dotted,
                                                           bool readOnly, ToolCall call, ToolContext context) {
  using velmor::agent::RecoveryStatus;
  auto before = shared->beforeCall(context);
  co_await before;
  Resolved resolved = resolve(*shared->workspaces, *call.arguments());
  const editor::CommandContext command = commandContext(context);
  if (readOnly) {
    auto invoking = resolved.dispatcher->invoke(dotted, std::move(resolved.arguments), command);
    const CommandResult result = co_await invoking;
    if (result.status() == CommandStatus::unknown) co_return velmor::agent::ToolRecovery{RecoveryStatus::unknown, {}};
    co_return velmor::agent::ToolRecovery{RecoveryStatus::completed, editorToolResult(result)};
  }
  tools::OperationReceipt receipt;
  try {
    auto recovering =
        resolved.dispatcher->recoverInvocation(std::move(resolved.arguments), dotted, command.operationId);
    receipt = co_await recovering;
  } catch (const CommandRejected&) {
    // Another request under the same operation id.
    co_return velmor::agent::ToolRecovery{RecoveryStatus::unknown, {}};
  }
  switch (receipt.state) {
    case tools::OperationState::notStarted:
      co_return velmor::agent::ToolRecovery{RecoveryStatus::notStarted, {}};
    case tools::OperationState::running:
      co_return velmor::agent::ToolRecovery{RecoveryStatus::running, {}};
    case tools::OperationState::completed:
      if (receipt.result && receipt.result->status() != CommandStatus::unknown) {
        co_return velmor::agent::ToolRecovery{RecoveryStatus::completed, editorToolResult(*receipt.result)};
      }
      break;
    case tools::OperationState::notRecorded:
      break;
  }
  co_return velmor::agent::ToolRecovery{RecoveryStatus::unknown, {}};
}

// {"targets": [{"workspaceId", "toolSetId"}], "toolSets": {id: sorted tool names}}.
async::Task<ToolResult> listWorkspaces(std::shared_ptr<const ToolShared> shared, ToolContext context) {
  auto before = shared->beforeCall(context);
  co_await before;
  Json targets = Json::array();
  Json toolSets = Json::object();
  std::map<std::string, std::string> setIds;  // JSON text of a sorted name list -> its id
  for (const auto& [id, dispatcher] : shared->workspaces->entries()) {
    std::vector<std::string> names;
    for (const tools::EditorToolDefinition* d : dispatcher->definitions()) names.push_back(agentToolName(d->name()));
    std::ranges::sort(names);
    const Json list = idList(names);
    const std::string key = va::compactJson(list);
    auto [found, added] = setIds.try_emplace(key, "tools" + std::to_string(setIds.size()));
    if (added) toolSets[found->second] = list;
    targets.push_back(Json{{"workspaceId", id}, {"toolSetId", found->second}});
  }
  co_return ToolResult(va::compactJson(Json{{"targets", std::move(targets)}, {"toolSets", std::move(toolSets)}}),
                       false);
}

// A listing changes nothing: recovering one lists again.
async::Task<velmor::agent::ToolRecovery> recoverListing(std::shared_ptr<const ToolShared> shared, ToolContext context) {
  auto listing = listWorkspaces(std::move(shared), std::move(context));
  ToolResult result = co_await listing;
  co_return velmor::agent::ToolRecovery{velmor::agent::RecoveryStatus::completed, std::move(result)};
}

AgentTool workspacesTool(std::shared_ptr<const ToolShared> shared) {
  return AgentTool(
      kWorkspacesToolName, kWorkspacesDescription,
      Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}},
      [shared](ToolCall, ToolContext context) { return listWorkspaces(shared, std::move(context)); },
      [](const Json& arguments) -> std::optional<std::string> {
        if (arguments.is_object() && arguments.empty()) return std::nullopt;
        return "No arguments expected";
      },
      [shared](ToolCall, ToolContext context) { return recoverListing(shared, std::move(context)); });
}

// The definition's schema with "workspaceId" added last to its properties and its required list.
Json schemaWithWorkspace(const tools::EditorToolDefinition& definition) {
  Json schema = definition.inputSchema();
  const auto properties = schema.find("properties");
  const auto required = schema.find("required");
  if (properties == schema.end() || !properties->is_object() || required == schema.end() || !required->is_array()) {
    va::throwState("Tool schema lacks properties or required: " + std::string(definition.name()));
  }
  (*properties)["workspaceId"] = Json{{"type", "string"}};
  required->push_back("workspaceId");
  return schema;
}

AgentTool editorTool(std::shared_ptr<const ToolShared> shared, const tools::EditorToolDefinition& definition) {
  std::string dotted(definition.name());
  const bool readOnly = definition.readOnly();
  return AgentTool(
      agentToolName(dotted), definition.description(), schemaWithWorkspace(definition),
      [shared, dotted](ToolCall call, ToolContext context) {
        return executeEditorCall(shared, dotted, std::move(call), std::move(context));
      },
      [shared, dotted](const Json& arguments) { return validateEditorCall(*shared, dotted, arguments); },
      [shared, dotted, readOnly](ToolCall call, ToolContext context) {
        return recoverEditorCall(shared, dotted, readOnly, std::move(call), std::move(context));
      });
}

}  // namespace

void EditorAgentWorkspaces::set(const std::string& id, Dispatcher dispatcher) {
  const auto found = std::ranges::find(entries_, id, &std::pair<std::string, Dispatcher>::first);
  if (found != entries_.end()) {
    found->second = std::move(dispatcher);
  } else {
    entries_.emplace_back(id, std::move(dispatcher));
  }
}

Dispatcher EditorAgentWorkspaces::find(const std::string& id) const {
  const auto found = std::ranges::find(entries_, id, &std::pair<std::string, Dispatcher>::first);
  return found == entries_.end() ? nullptr : found->second;
}

std::vector<AgentTool> editorAgentTools(std::shared_ptr<const EditorAgentWorkspaces> workspaces,
                                        EditorAfterSuccess afterSuccess, EditorBeforeCall beforeCall) {
  auto shared = std::make_shared<const ToolShared>(
      ToolShared{std::move(workspaces), std::move(afterSuccess), std::move(beforeCall)});
  std::vector<AgentTool> list;
  list.push_back(workspacesTool(shared));
  // Each dispatcher offers a part of the catalog, so the catalog alone names every tool.
  for (const tools::EditorToolDefinition& definition : tools::editorToolDefinitions()) {
    list.push_back(editorTool(shared, definition));
  }
  return list;
}

Json detail::compactClip(const Json& clip) {
  if (!clip.is_object()) return clip;
  const auto parameters = clip.find("parameters");
  if (parameters == clip.end() || !parameters->is_array()) return clip;
  Json compact = clip;
  for (Json& parameter : compact["parameters"]) {
    if (!parameter.is_object()) continue;
    const auto drop = [&](const char* key, auto matches) {
      const auto found = parameter.find(key);
      if (found != parameter.end() && matches(*found)) parameter.erase(found);
    };
    drop("unit", [](const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); });
    drop("keyframes", [](const Json& v) { return v.is_array() && v.empty(); });
    drop("minimum", [](const Json& v) { return v.is_number() && v.get<double>() == -1'000'000.0; });
    drop("maximum", [](const Json& v) { return v.is_number() && v.get<double>() == 1'000'000.0; });
  }
  return compact;
}

ToolResult editorToolResult(const CommandResult& result) {
  Json json = result.toJson();
  Json& data = json["data"];
  if (data.is_object()) {
    if (const auto clips = data.find("clips"); clips != data.end() && clips->is_array()) {
      for (Json& clip : *clips) clip = detail::compactClip(clip);
    }
    if (const auto list = data.find("tools"); list != data.end() && list->is_array()) {
      for (Json& tool : *list) {
        if (tool.is_object())
          tool = Json{{"name", tool.value("name", Json())}, {"readOnly", tool.value("readOnly", Json())}};
      }
    }
  }
  return ToolResult(result.message(), result.status() != CommandStatus::succeeded, std::move(json));
}

}  // namespace velmor::integrations::agent
