#pragma once
// One MCP client served over a pair of byte streams: newline-delimited UTF-8 frames of at most
// 1,048,576 bytes in, one compact JSON line per response out, written one at a time. The
// connection lives as long as both streams: when the input ends or the output fails, its
// requests are cancelled and their answers dropped.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>
#include <velmor_mcp/mcp_server.hpp>

namespace velmor::mcp {

inline constexpr std::size_t kFrameLimit = 1'048'576;

// Where responses go: a socket, a pipe, or memory in tests.
class McpOutput {
 public:
  virtual ~McpOutput() = default;
  // Queues bytes; a failure throws or shows in `done`.
  virtual void write(std::string_view bytes) = 0;
  // Resumes once what was written has been handed on; fails when the sink failed.
  [[nodiscard]] virtual async::Task<void> flush() = 0;
  // Completes (or fails) once the sink has closed or failed: nothing more can be written.
  [[nodiscard]] virtual async::SharedFuture<> done() = 0;
};

// Completes when the input has ended and the pending writes are done; fails with
// timeline::StateFailure "MCP output stream failed" when the output failed or closed first, and
// with the input's own failure when the input fails.
[[nodiscard]] async::Task<void> serveMcpStdio(VelmorMcpServer& server, async::Stream<std::string> input,
                                              std::shared_ptr<McpOutput> output);

}  // namespace velmor::mcp
