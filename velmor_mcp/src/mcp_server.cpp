/*
 * Turns one JSON-RPC message into at most one answer. A message is parsed and checked, recorded in
 * the connection's active requests, dispatched by method against a freshly built workspace map,
 * and for tools/call handed to the chosen workspace's dispatcher. Bad protocol use is thrown as
 * RpcError and becomes a JSON-RPC error, while CommandRejected becomes a tool result with isError
 * set. Long result members can travel beside the value as ready text, which handleText splices
 * into the final line. The tool list is cached on the server and shared by its connections.
 */
#include <velmor_mcp/mcp_server.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include "json_text.hpp"
#include <velmor_editor/commands/result.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_tools/fingerprint.hpp>
#include <velmor_tools/tool_names.hpp>

namespace velmor::mcp {

namespace {

using editor::CommandRejected;
using editor::CommandResult;
using editor::CommandStatus;
using tools::EditorToolDefinition;

// Levels are counted from params, which is level 0: a value 64 levels below it passes, one at
// level 65 is refused.
constexpr int kMaxDepth = 64;

// A protocol failure inside request handling.
struct RpcError {
  // Sent unchanged as error.code; handle catches this type and adds the request's id.
  int code;
  std::string message;
  // Filled in by the protocol version refusal alone, where it tells the client which version is
  // supported and which it asked for.
  std::optional<Json> data{};
};

// Being noreturn lets callers use a pointer or iterator straight after the check that refuses it,
// and lets dispatch end on a refusal without a co_return.
[[noreturn]] void refuse(int code, std::string message) { throw RpcError{code, std::move(message)}; }

Json identifier() { return Json{{"type", "string"}, {"minLength", 1}}; }

// Makes every given property required and forbids others. An empty object gives a schema that
// accepts only {}.
Json objectSchema(Json properties) {
  Json required = Json::array();
  // The keys must be collected before `properties` is moved into the schema below.
  for (const auto& item : properties.items()) required.push_back(item.key());
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// An empty object with room for `members`. Growing one past its room copies every value already in
// it (its entries have constant keys, so they cannot be moved), which for a long result is most of
// the cost of answering.
Json objectWithRoom(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

// Every result carries its completion and the server's name (two more members: give it room).
Json decorate(Json result) {
  // These two are appended last, so in both answer forms they follow the members the caller has
  // set.
  result["resultType"] = "complete";
  result["_meta"] = Json{{"io.modelcontextprotocol/serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
  return result;
}

// Appends `written` as a JSON string. It is writeJson's own output, so it holds no control
// characters and is valid UTF-8: only quotes and backslashes need escaping.
void appendQuoted(std::string& out, std::string_view written) {
  out += '"';
  // `from` marks the start of the run not yet copied. At a quote or backslash the run before it is
  // copied and a backslash added; the character itself then opens the next run. So {"a":1} becomes
  // "{\"a\":1}" with its outer quotes.
  std::size_t from = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] != '"' && written[i] != '\\') continue;
    out.append(written, from, i - from);
    out += '\\';
    from = i;
  }
  out.append(written, from);
  out += '"';
}

// With `lead`, "content" and "structuredContent" go there as text, written once.
Json toolResult(const CommandResult& result, std::string* lead) {
  // The result goes out twice, as a value and as the same JSON inside a text item, so it is
  // serialised once here and both forms are made from that.
  Json structured = result.toJson();
  std::string written = project::writeJson(structured);
  // Every status other than succeeded counts as an error for the client, rejections included.
  const bool isError = result.status() != CommandStatus::succeeded;
  if (lead != nullptr) {
    std::string text;
    // Room for the escaped copy and the plain copy together, plus the fixed text around them.
    text.reserve(2 * written.size() + 80);
    // The lead must keep the member order of the value form below, content and then
    // structuredContent before isError, or handleText would no longer give the same bytes as
    // handleJson.
    text += R"("content":[{"type":"text","text":)";
    appendQuoted(text, written);
    text += R"(}],"structuredContent":)";
    text += written;
    *lead = std::move(text);
    // Room for isError and the two members decorate adds.
    Json out = objectWithRoom(3);
    out["isError"] = isError;
    return decorate(std::move(out));
  }
  // Room for the three members set here and the two from decorate.
  Json out = objectWithRoom(5);
  out["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(written)}}});
  out["structuredContent"] = std::move(structured);
  out["isError"] = isError;
  return decorate(std::move(out));
}

// Gives a thrown CommandRejected the shape of an ordinary rejected result, so toolResult can
// report it like any other outcome.
CommandResult refusal(std::string code, const std::string& message) {
  return CommandResult(CommandStatus::rejected, message, {.code = std::move(code)});
}

// Whether the tool may run without asking the user. "caption.export" writes a file at a path the
// caller names, so hosts must not take it as harmless even though it changes nothing authored.
bool readOnlyHint(const EditorToolDefinition& definition) {
  return definition.readOnly() && definition.operation() != editor::EditorOperation::exportCaptions;
}

// Extends the tool's own input schema with the arguments this server takes for itself: workspaceId
// for every tool, operationId for those that are not read-only. McpConnection::call removes both
// again before invoking, so the two places must change together.
Json definition(const EditorToolDefinition& d) {
  Json schema = d.inputSchema();
  Json& properties = schema["properties"];
  properties["workspaceId"] = identifier();
  if (!d.readOnly()) {
    properties["operationId"] = Json{{"type", "string"},
                                     {"minLength", 1},
                                     {"description",
                                      "Stable ID for this business operation. Reuse only for the same request; not the "
                                      "JSON-RPC ID."}};
  }
  // Fetched only after the last use of `properties`: adding a missing "required" to the schema can
  // move its members and leave that reference dangling.
  Json& required = schema["required"];
  // A schema without "required" yields null here, which has to become an array before names are
  // appended.
  if (!required.is_array()) required = Json::array();
  required.push_back("workspaceId");
  if (!d.readOnly()) required.push_back("operationId");
  return Json{{"name", d.name()},
              {"description", d.description()},
              {"inputSchema", std::move(schema)},
              {"annotations", {{"readOnlyHint", readOnlyHint(d)}}}};
}

// Orders the map in offeredTools, so the resulting list depends on the names and not on the order
// of the workspaces. Reordering workspaces that share the same definitions therefore leaves the
// cached list valid.
struct Utf16Order {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return tools::utf16Less(a, b); }
};

// The editor tools the workspaces offer, by name in code-unit order (a name seen again keeps the
// later definition, which is the same catalogue entry).
std::vector<const EditorToolDefinition*> offeredTools(const VelmorMcpServer::WorkspaceMap& workspaces) {
  std::map<std::string_view, const EditorToolDefinition*, Utf16Order> byName;
  for (const McpWorkspace& workspace : workspaces.ordered) {
    for (const EditorToolDefinition* d : workspace.dispatcher->definitions()) byName[d->name()] = d;
  }
  std::vector<const EditorToolDefinition*> list;
  list.reserve(byName.size());
  for (const auto& [name, d] : byName) list.push_back(d);
  return list;
}

// Puts the server's own two tools first. They belong to no dispatcher, so offers and
// McpConnection::call recognise them by the same literal names.
Json definitions(const std::vector<const EditorToolDefinition*>& tools) {
  Json list = Json::array();
  list.push_back(Json{{"name", "velmor.workspaces"},
                      {"description", "List editing workspaces available to this server."},
                      {"inputSchema", objectSchema(Json::object())},
                      {"annotations", {{"readOnlyHint", true}}}});
  list.push_back(Json{{"name", "velmor.operation"},
                      {"description",
                       "Look up an operation receipt in this process. notRecorded is not proof that it never ran "
                       "elsewhere."},
                      {"inputSchema", objectSchema(Json{{"workspaceId", identifier()}, {"operationId", identifier()}})},
                      {"annotations", {{"readOnlyHint", true}}}});
  for (const EditorToolDefinition* d : tools) list.push_back(definition(*d));
  return list;
}

// True when at least one workspace has the tool. The workspace a call selects may still lack it,
// which call reports separately as "unsupported".
bool offers(const VelmorMcpServer::WorkspaceMap& workspaces, const std::string& name) {
  if (name == "velmor.workspaces" || name == "velmor.operation") return true;
  return std::any_of(workspaces.ordered.begin(), workspaces.ordered.end(), [&](const McpWorkspace& w) {
    const auto list = w.dispatcher->definitions();
    return std::any_of(list.begin(), list.end(), [&](const EditorToolDefinition* d) { return d->name() == name; });
  });
}

// Refuses parameters outside the method's list. Each list has to name "_meta", because handle
// demands it in every request.
void allow(const Json& params, std::initializer_list<std::string_view> keys) {
  for (const auto& item : params.items()) {
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) refuse(-32602, "Unexpected method parameter");
  }
}

// Throws CommandRejected rather than RpcError, so a missing, empty or non-string argument reaches
// the client as a failed tool result, not as a protocol error.
std::string text(const Json& arguments, const std::string& key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw CommandRejected("invalidArguments", key + " must be a nonempty string");
  }
  return it->get<std::string>();
}

// Writing the pair as a JSON array keeps it unambiguous whatever characters the ids hold: "a" and
// "b" give ["a","b"]. Edits and receipt lookups must both build their key here, or
// velmor.operation would not find what an edit recorded.
std::string operationKey(const std::string& workspaceId, const std::string& operationId) {
  return project::writeJson(Json::array({workspaceId, operationId}));
}

// The member of an object, or null (also when the value is no object).
const Json* member(const Json& object, const char* key) {
  // The pointer refers into `object`, so it is good only while that value lives unchanged.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool integerId(const Json& id) { return id.is_number_integer() || id.is_number_unsigned(); }

// The active-request key: the id's type and value.
std::string idKey(const Json& id) {
  // The prefix keeps the two kinds apart: the text "7" becomes s7 and the number 7 becomes n7.
  if (id.is_string()) return "s" + id.get<std::string>();
  return "n" + id.dump();
}

Json success(const Json& id, Json result) {
  Json out = objectWithRoom(3);
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

}  // namespace

// Without an id the member is left out, not written as null; that is the case for messages whose
// id could not be read or accepted.
Json protocolError(int code, std::string_view message, const Json* id, const Json* data) {
  Json error{{"code", code}, {"message", message}};
  if (data != nullptr) error["data"] = *data;
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  if (id != nullptr) out["id"] = *id;
  out["error"] = std::move(error);
  return out;
}

void VelmorMcpServer::WorkspaceMap::put(McpWorkspace workspace) {
  // The new position is taken before the push, so it is the index the workspace will have. A
  // repeated id keeps its first position but takes the later workspace: a, b, a gives the second
  // a, then b.
  const auto [it, added] = index.emplace(workspace.workspaceId, ordered.size());
  if (added) {
    ordered.push_back(std::move(workspace));
  } else {
    ordered[it->second] = std::move(workspace);
  }
}

// The pointer leads into `ordered` and would be invalidated by a later put; requests avoid this by
// using a map that is const once built.
const McpWorkspace* VelmorMcpServer::WorkspaceMap::find(const std::string& id) const {
  const auto it = index.find(id);
  return it == index.end() ? nullptr : &ordered[it->second];
}

VelmorMcpServer::VelmorMcpServer(McpWorkspacesFunction workspaces, std::vector<McpWorkspace> initial)
    : workspaces_(std::move(workspaces)) {
  auto map = std::make_shared<WorkspaceMap>();
  for (McpWorkspace& workspace : initial) {
    // Checked before put, which would silently replace the earlier workspace.
    if (map->find(workspace.workspaceId) != nullptr) throw timeline::ArgumentFailure("Duplicate workspace ID");
    map->put(std::move(workspace));
  }
  current_ = std::move(map);
}

std::shared_ptr<McpConnection> VelmorMcpServer::connect() { return std::make_shared<McpConnection>(*this); }

// Builds a new map instead of altering the old one, because requests waiting on a tool still hold
// theirs. Unlike the constructor, it accepts a repeated id and keeps the last workspace given.
std::shared_ptr<const VelmorMcpServer::WorkspaceMap> VelmorMcpServer::refresh() {
  auto map = std::make_shared<WorkspaceMap>();
  for (McpWorkspace& workspace : workspaces_()) map->put(std::move(workspace));
  current_ = map;
  return map;
}

const Json& VelmorMcpServer::toolList(const WorkspaceMap& workspaces) {
  std::vector<const EditorToolDefinition*> tools = offeredTools(workspaces);
  // Compares the definitions by address, so the same tools must come back as the same objects for
  // the cache to hold.
  if (!listedTools_ || tools != *listedTools_) {
    // Built before the key below is stored: if this throws, the old list, its text and its key
    // still belong together.
    toolList_ = definitions(tools);
    toolListText_.reset();
    listedTools_ = std::move(tools);
  }
  return toolList_;
}

const std::string& VelmorMcpServer::toolListText(const WorkspaceMap& workspaces) {
  // Must run first, since it drops the cached text when the tools have changed.
  const Json& list = toolList(workspaces);
  if (!toolListText_) toolListText_ = R"("tools":)" + project::writeJson(list);
  return *toolListText_;
}

McpConnection::McpConnection(VelmorMcpServer& server) : server_(server) {}

void McpConnection::close() {
  closed_ = true;
  // Entries stay in the map; each request removes its own when it finishes. Until then a running
  // tool can see the flag through isCancelled.
  for (auto& [key, request] : active_) request->cancelled = true;
}

async::Task<std::optional<Json>> McpConnection::handleJson(std::string text) {
  async::Task<std::optional<Reply>> handling = handle(std::move(text), false);
  std::optional<Reply> reply = co_await std::move(handling);
  if (!reply) co_return std::nullopt;
  co_return std::move(reply->message);
}

async::Task<std::optional<std::string>> McpConnection::handleText(std::string text) {
  async::Task<std::optional<Reply>> handling = handle(std::move(text), true);
  std::optional<Reply> reply = co_await std::move(handling);
  if (!reply) co_return std::nullopt;
  // No lead means the message is already whole, as for errors and server/discover.
  if (reply->lead.empty()) co_return project::writeJson(reply->message);
  // {"jsonrpc":"2.0","id":…,"result":{<lead>,<the rest of the result>}}
  const std::string id = project::writeJson(reply->message["id"]);
  const std::string rest = project::writeJson(reply->message["result"]);
  std::string line;
  line.reserve(id.size() + reply->lead.size() + rest.size() + 40);
  line += R"({"jsonrpc":"2.0","id":)";
  line += id;
  line += R"(,"result":{)";
  line += reply->lead;
  // `rest` is an object in text form. Copying from index 1 skips its opening brace and brings its
  // closing one, so lead "tools":[] and rest {"ttlMs":0} join as "tools":[],"ttlMs":0}. An empty
  // rest, {}, is two characters long and needs only the closing brace.
  if (rest.size() > 2) {
    line += ',';
    line.append(rest, 1);
  } else {
    line += '}';
  }
  line += '}';
  co_return line;
}

// Runs the whole life of one message. Failures before the request has a usable id are answered
// without one; later ones carry it.
async::Task<std::optional<McpConnection::Reply>> McpConnection::handle(std::string text, bool written) {
  if (closed_) co_return std::nullopt;
  // Keeps the connection alive while the request waits on a tool, even if its owner drops it. This
  // requires the connection to be owned by a shared_ptr, as connect() provides.
  const std::shared_ptr<McpConnection> self = shared_from_this();
  std::optional<Json> parsed = detail::parseMessage(text);
  text = {};
  if (!parsed) co_return Reply{protocolError(-32700, "Invalid JSON"), {}};
  const Json& message = *parsed;
  const auto method = message.is_object() ? message.find("method") : Json::const_iterator{};
  // The order of these tests matters: `method` may be compared with end() only for an object, and
  // the const lookup of "jsonrpc" is valid only once the key is known to exist. A batch array is
  // refused here too.
  if (!message.is_object() || !message.contains("jsonrpc") || message["jsonrpc"] != "2.0" || method == message.end() ||
      !method->is_string() || message.contains("result") || message.contains("error")) {
    co_return Reply{protocolError(-32600, "Expected one JSON-RPC request or notification"), {}};
  }
  const std::string methodName = method->get<std::string>();
  const auto params = message.find("params");

  if (!message.contains("id")) {
    if (methodName == "notifications/cancelled" && params != message.end() && params->is_object()) {
      const auto requestId = params->find("requestId");
      if (requestId != params->end() && (requestId->is_string() || integerId(*requestId))) {
        const auto it = active_.find(idKey(*requestId));
        // Only the flag is set. The entry stays until the request finishes, so its id remains
        // taken and it still counts towards the limit.
        if (it != active_.end()) it->second->cancelled = true;
      }
    }
    // A message without an id gets no answer, whether or not its method is known.
    co_return std::nullopt;
  }
  const Json id = message["id"];
  if (!id.is_string() && !integerId(id)) {
    co_return Reply{protocolError(-32600, "Request ID must be a string or integer"), {}};
  }
  const std::string key = idKey(id);
  // Answered before anything is recorded, so the running request with this id is left untouched.
  if (active_.contains(key)) co_return Reply{protocolError(-32600, "Request ID is already active", &id), {}};

  auto request = std::make_shared<Request>();
  bool recorded = false;
  std::optional<Json> response;
  std::string lead;
  try {
    // Tested before the params, so a client attempting a handshake is pointed to server/discover
    // instead of being told about missing metadata.
    if (methodName == "initialize") refuse(-32601, "Use server/discover with per-request metadata");
    if (params == message.end() || !params->is_object()) refuse(-32602, "Request params are required");
    if (!detail::finiteAndShallow(*params, kMaxDepth)) refuse(-32602, "Invalid or excessively nested JSON");
    const Json* meta = member(*params, "_meta");
    const Json* version = meta != nullptr ? member(*meta, "io.modelcontextprotocol/protocolVersion") : nullptr;
    const Json* capabilities = meta != nullptr ? member(*meta, "io.modelcontextprotocol/clientCapabilities") : nullptr;
    if (version == nullptr || !version->is_string() || capabilities == nullptr || !capabilities->is_object()) {
      refuse(-32602, "Every request requires protocolVersion and clientCapabilities in params._meta");
    }
    if (version->get_ref<const std::string&>() != kProtocolVersion) {
      throw RpcError{-32022, "Unsupported protocol version",
                     Json{{"supported", Json::array({kProtocolVersion})}, {"requested", *version}}};
    }
    // With 32 requests active the next is refused. It was never added, so `recorded` stays false
    // and the cleanup below skips it.
    if (active_.size() >= kInFlightLimit) refuse(1001, "Too many in-flight requests");
    active_.emplace(key, request);
    recorded = true;
    // `params` and `lead` are passed by reference and pointer into this coroutine's frame, which
    // outlives the awaited dispatch.
    async::Task<Json> dispatching = dispatch(methodName, *params, request, written ? &lead : nullptr);
    response = success(id, co_await std::move(dispatching));
  } catch (const RpcError& e) {
    // A lead already written belongs to a result that will not be sent; left in place, handleText
    // would splice it into a response that has an error instead.
    lead.clear();
    response = protocolError(e.code, e.message, &id, e.data ? &*e.data : nullptr);
  } catch (...) {
    lead.clear();
    response = protocolError(-32603, "Internal server error", &id);
  }
  if (recorded) {
    const auto it = active_.find(key);
    if (it != active_.end() && it->second == request) active_.erase(it);
  }
  // Cancelling drops the answer even when the tool has already finished its work.
  if (request->cancelled || closed_) co_return std::nullopt;
  co_return Reply{std::move(*response), std::move(lead)};
}

async::Task<Json> McpConnection::dispatch(std::string method, const Json& params, std::shared_ptr<Request> request,
                                          std::string* lead) {
  // Done for every method, so a failure to list the workspaces fails the request whatever it asked
  // for.
  std::shared_ptr<const VelmorMcpServer::WorkspaceMap> workspaces = server_.refresh();
  if (method == "server/discover") {
    allow(params, {"_meta"});
    co_return decorate(Json{
        {"supportedVersions", Json::array({kProtocolVersion})},
        {"capabilities", {{"tools", Json::object()}}},
        {"ttlMs", 0},
        {"cacheScope", "private"},
        {"instructions",
         "Call velmor.workspaces to select an explicit workspaceId. Use a stable operationId for edits and exports. A "
         "committed edit with failed preview must not be repeated. Operation receipts are process-local; reconcile "
         "unknown outcomes before replaying."}});
  }
  if (method == "tools/list") {
    allow(params, {"_meta", "cursor"});
    // The list always goes out as one page, so no cursor was ever handed out and even an empty one
    // is refused.
    if (params.contains("cursor")) refuse(-32602, "No continuation cursor is valid for this single-page catalog");
    // Built member by member: an initializer list would copy the long tool list again.
    Json result = objectWithRoom(5);
    if (lead != nullptr) {
      *lead = server_.toolListText(*workspaces);
    } else {
      result["tools"] = server_.toolList(*workspaces);
    }
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
    co_return decorate(std::move(result));
  }
  if (method == "tools/call") {
    allow(params, {"_meta", "name", "arguments"});
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      refuse(-32602, "Tool name is required");
    }
    const auto arguments = params.find("arguments");
    if (arguments != params.end() && !arguments->is_object()) refuse(-32602, "Tool arguments must be an object");
    const std::string toolName = name->get<std::string>();
    // A name that no workspace offers is a protocol error. A known tool missing from the selected
    // workspace gets past this and is rejected in call.
    if (!offers(*workspaces, toolName)) refuse(-32602, "Unknown tool");
    Json args = arguments == params.end() ? Json::object() : *arguments;
    try {
      async::Task<Json> calling = call(toolName, std::move(args), std::move(request), std::move(workspaces), lead);
      co_return co_await std::move(calling);
    } catch (const CommandRejected& refused) {
      // Overwrites `lead` when there is one, so the rejection is reported in the same form as a
      // success.
      co_return toolResult(refusal(refused.code(), refused.message()), lead);
    }
  }
  refuse(-32601, "Method not supported by this tools-only server");
}

async::Task<Json> McpConnection::call(std::string name, Json arguments, std::shared_ptr<Request> request,
                                      std::shared_ptr<const VelmorMcpServer::WorkspaceMap> workspaces,
                                      std::string* lead) {
  // Handled before workspaceId is read, since this is the tool that tells a client which ids
  // exist.
  if (name == "velmor.workspaces") {
    if (!arguments.empty()) throw CommandRejected("invalidArguments", "This tool takes no arguments");
    Json list = Json::array();
    for (const McpWorkspace& w : workspaces->ordered) {
      Json names = Json::array();
      for (const EditorToolDefinition* d : w.dispatcher->definitions()) names.push_back(d->name());
      list.push_back(Json{{"workspaceId", w.workspaceId}, {"title", w.title}, {"tools", std::move(names)}});
    }
    co_return toolResult(CommandResult(CommandStatus::succeeded, "Available workspaces",
                                       {.data = Json{{"workspaces", std::move(list)}}}),
                         lead);
  }
  const std::string workspaceId = text(arguments, "workspaceId");
  // Points into the map that the `workspaces` parameter keeps alive for the whole call, even if
  // another request refreshes the server's map meanwhile.
  const McpWorkspace* workspace = workspaces->find(workspaceId);
  if (workspace == nullptr) throw CommandRejected("unknownWorkspace", "Workspace is unavailable");
  if (name == "velmor.operation") {
    for (const auto& item : arguments.items()) {
      if (item.key() != "workspaceId" && item.key() != "operationId") {
        throw CommandRejected("invalidArguments", "Unexpected argument");
      }
    }
    const tools::OperationReceipt receipt =
        workspace->dispatcher->lookup(operationKey(workspaceId, text(arguments, "operationId")));
    Json data{{"state", tools::name(receipt.state)}};
    // The stored result is added only when the receipt has one; otherwise the state stands alone.
    if (receipt.result) data["result"] = receipt.result->toJson();
    co_return toolResult(CommandResult(CommandStatus::succeeded, "Operation receipt", {.data = std::move(data)}), lead);
  }
  const auto offered = workspace->dispatcher->definitions();
  const auto found =
      std::find_if(offered.begin(), offered.end(), [&](const EditorToolDefinition* d) { return d->name() == name; });
  if (found == offered.end()) throw CommandRejected("unsupported", "Tool is unavailable in this workspace");
  // Read-only calls all share this fixed id, as they have no operation of their own to look up
  // later.
  std::string operationId = "mcp-read";
  if ((*found)->readOnly()) {
    // Refused rather than ignored, in line with the published schema, which adds operationId only
    // for tools that are not read-only.
    if (arguments.contains("operationId")) {
      throw CommandRejected("invalidArguments", "Read-only tools do not take an operationId");
    }
  } else {
    operationId = operationKey(workspaceId, text(arguments, "operationId"));
  }
  // Both have been read by now and are this server's additions, so the dispatcher receives just
  // the tool's own arguments.
  arguments.erase("workspaceId");
  arguments.erase("operationId");
  const std::shared_ptr<tools::EditorToolDispatcher> dispatcher = workspace->dispatcher;
  // The cancellation callback shares ownership of the request and reads its flag at each call, so
  // a cancellation or close that arrives while the tool runs becomes visible to it.
  async::Task<CommandResult> invoking = dispatcher->invoke(
      std::move(name), std::move(arguments),
      editor::CommandContext{.operationId = std::move(operationId), .fingerprint = {}, .isCancelled = [request] {
                               return request->cancelled;
                             }});
  const CommandResult result = co_await std::move(invoking);
  co_return toolResult(result, lead);
}

}  // namespace velmor::mcp
