#pragma once
// The MCP server over the editor tools: JSON-RPC 2.0 messages with the protocol version and the
// client capabilities in every request's params._meta, no initialisation handshake, one protocol
// version. One server serves every connection; each connection tracks its own requests in flight
// and applies their cancellations.
//
// Everything runs on one thread (the UI thread). The server must outlive its connections; a
// connection's state is shared with its running requests, so dropping the connection object does
// not cut them off (close it first to drop their answers).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_project/json.hpp>
#include <velmor_tools/dispatcher.hpp>

namespace velmor::mcp {

using Json = project::Json;

inline constexpr std::string_view kProtocolVersion = "2026-07-28";
inline constexpr std::string_view kServerName = "velmor";
inline constexpr std::string_view kServerVersion = "0.1.0";

// One tool dispatcher under a nonempty id.
struct McpWorkspace {
  std::string workspaceId;
  std::string title;
  std::shared_ptr<tools::EditorToolDispatcher> dispatcher;
};

// The current workspaces, asked at the start of every request.
using McpWorkspacesFunction = std::function<std::vector<McpWorkspace>()>;

class McpConnection;

class VelmorMcpServer {
 public:
  // timeline::ArgumentFailure "Duplicate workspace ID" when two initial workspaces share an id.
  VelmorMcpServer(McpWorkspacesFunction workspaces, std::vector<McpWorkspace> initial);
  VelmorMcpServer(const VelmorMcpServer&) = delete;
  VelmorMcpServer& operator=(const VelmorMcpServer&) = delete;

  [[nodiscard]] std::shared_ptr<McpConnection> connect();

  // Workspace id to workspace, in insertion order; a request keeps the map it started with.
  struct WorkspaceMap {
    std::vector<McpWorkspace> ordered;
    std::unordered_map<std::string, std::size_t> index;
    void put(McpWorkspace workspace);
    [[nodiscard]] const McpWorkspace* find(const std::string& id) const;
  };

 private:
  friend class McpConnection;
  // Rebuilds the map from the workspaces function; its failure passes.
  std::shared_ptr<const WorkspaceMap> refresh();

  // The MCP definitions of the tools offered, kept while the same tools are offered: the
  // catalogue never changes, so only the set of tools decides the list.
  const Json& toolList(const WorkspaceMap& workspaces);
  // The same list as the member text `"tools":[...]`, written once per list.
  const std::string& toolListText(const WorkspaceMap& workspaces);

  McpWorkspacesFunction workspaces_;
  std::shared_ptr<const WorkspaceMap> current_;
  std::optional<std::vector<const tools::EditorToolDefinition*>> listedTools_;
  Json toolList_;
  std::optional<std::string> toolListText_;
};

class McpConnection : public std::enable_shared_from_this<McpConnection> {
 public:
  static constexpr std::size_t kInFlightLimit = 32;

  explicit McpConnection(VelmorMcpServer& server);
  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;

  // Handles one message; the response to send, or nothing (a notification, a cancelled request,
  // a closed connection). Never fails: every failure is an error response.
  [[nodiscard]] async::Task<std::optional<Json>> handleJson(std::string text);
  // The same answer as compact JSON text, byte for byte what project::writeJson gives for
  // handleJson's answer; the long parts (the tool list, a tool's result) are written once and never
  // copied as values.
  [[nodiscard]] async::Task<std::optional<std::string>> handleText(std::string text);

  // Marks the connection closed and every active request cancelled.
  void close();
  [[nodiscard]] bool closed() const noexcept { return closed_; }
  [[nodiscard]] std::size_t activeRequests() const noexcept { return active_.size(); }

  struct Request {
    bool cancelled = false;
  };

 private:
  // An answer; when `lead` is set, the response's "result" starts with these members, already
  // written as text (without braces), and `message` holds the rest of it.
  struct Reply {
    Json message;
    std::string lead;
  };
  // `lead` is null for answers as values; otherwise a result may put its long members there.
  [[nodiscard]] async::Task<std::optional<Reply>> handle(std::string text, bool written);
  [[nodiscard]] async::Task<Json> dispatch(std::string method, const Json& params, std::shared_ptr<Request> request,
                                           std::string* lead);
  [[nodiscard]] async::Task<Json> call(std::string name, Json arguments, std::shared_ptr<Request> request,
                                       std::shared_ptr<const VelmorMcpServer::WorkspaceMap> workspaces,
                                       std::string* lead);

  VelmorMcpServer& server_;
  // Keyed by the id's type and value: the text "7" and the number 7 differ.
  std::unordered_map<std::string, std::shared_ptr<Request>> active_;
  bool closed_ = false;
};

// {"jsonrpc": "2.0", "id" (when known), "error": {"code", "message", "data" (when given)}}.
[[nodiscard]] Json protocolError(int code, std::string_view message, const Json* id = nullptr,
                                 const Json* data = nullptr);

}  // namespace velmor::mcp
