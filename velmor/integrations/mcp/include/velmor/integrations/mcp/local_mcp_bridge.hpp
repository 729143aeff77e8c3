#pragma once
// LocalMcpBridge: the MCP endpoint's listening socket on the IPv4 loopback address.
//
// At most 32 connections at a time; a further one is closed at once, before any byte is read or
// written. Each connection must send the token as its first line (at most 4096 bytes before the
// line feed, complete within the deadline of its acceptance, strict UTF-8, equal byte for byte,
// compared in constant time once the lengths agree); anything else closes it without a reply.
// After the token line the connection is served by the MCP server: the rest of that chunk first,
// then every later chunk. The token is never part of a text form, message or diagnostic.
//
// Everything runs on the UI thread's Qt event loop (the executor of the QtExecutor); the bridge
// outlives none of its sockets: `close` destroys them and waits for their serving to end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_mcp/mcp_server.hpp>

namespace velmor::integrations::mcp {

class LocalMcpBridge {
 public:
  static constexpr std::size_t kConnectionLimit = 32;
  static constexpr std::size_t kTokenLineLimit = 4096;
  static constexpr std::chrono::seconds kTokenDeadline{5};

  // Validates and binds 127.0.0.1:port (0 binds an ephemeral port, see `port`), then listens.
  // timeline::ArgumentFailure "MCP requires a valid port and a 32-1024 character token" unless
  // 0 <= port <= 65535 and the token is acceptable (nothing is bound); async_qt::IoException
  // (socket) with the platform's error when binding fails.
  [[nodiscard]] static std::shared_ptr<LocalMcpBridge> start(async::Executor& executor,
                                                             std::shared_ptr<velmor::mcp::VelmorMcpServer> server,
                                                             std::int64_t port, std::string token,
                                                             async::Executor::Duration tokenDeadline = kTokenDeadline);

  LocalMcpBridge(const LocalMcpBridge&) = delete;
  LocalMcpBridge& operator=(const LocalMcpBridge&) = delete;
  ~LocalMcpBridge();

  // The port listened on.
  [[nodiscard]] std::uint16_t port() const noexcept;
  // Sockets accepted and not yet finished, those still sending their token line included.
  [[nodiscard]] std::size_t connectionCount() const noexcept;
  [[nodiscard]] bool closed() const noexcept;

  // Stops listening, destroys every connection and waits until their serving has ended.
  // Idempotent: a later call waits for the same end.
  async::Task<void> close();

  // Shared with the accepting and serving tasks; defined with the implementation.
  struct State;

 private:
  explicit LocalMcpBridge(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmor::integrations::mcp
