// Framing on memory streams: frame limits, frames split and joined across chunks, line endings,
// bad UTF-8, unterminated input, and the connection's life tied to both streams.
#include <velmor_mcp/stdio.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/memory_output.hpp"
#include "support/test_hosts.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::mcp::stdio_test {
namespace {

using testing::MemoryOutput;
using testing::SlowHost;

// Drives serveMcpStdio over an in-memory input stream and a MemoryOutput, with a manual executor
// so that time and scheduling move only when a test says so. Chunks go in through a
// StreamController, the server answers with lines in the output, and summaries reduces those lines
// to ids or whole error texts for comparison. The framing tests go through serve, which ends the
// input itself. The lifetime tests hold the stream and the task directly, because they end one
// side while a call may still be running.
const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// kMeta is a bare member without outer braces, so it can stand alone in params here and be
// followed by further members in the slow calls below.
std::string discover(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"server/discover","params":{)" + kMeta + "}}";
}
// A discover request padded with white space to exactly `size` bytes.
std::string padded(int id, std::size_t size) {
  std::string frame = discover(id);
  // The spaces go between the two closing braces, where JSON allows white space, so the frame
  // stays valid at any length. size must be at least the unpadded length, or the unsigned
  // subtraction wraps.
  frame.insert(frame.size() - 1, size - frame.size(), ' ');
  return frame;
}

// Error responses without an id are compared as whole lines, so these texts must match the
// server's output exactly, member order included.
const std::string kFrameLimitError =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Message exceeds frame limit"}})";
const std::string kInvalidJson = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Invalid JSON"}})";
const std::string kInvalidUtf8 = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Invalid UTF-8"}})";
const std::string kUnterminated =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Unterminated JSON-RPC frame"}})";

class McpStdioFraming : public ::testing::Test {
 protected:
  McpStdioFraming() {
    slow = std::make_shared<SlowHost>();
    server.emplace(
        [this] {
          // Each dispatcher built here wraps the fixture's own SlowHost, which lets a test read
          // started and sawCancelled from the host that took the call.
          return std::vector<McpWorkspace>{{"slow", "slow", std::make_shared<tools::EditorToolDispatcher>(slow)}};
        },
        std::vector<McpWorkspace>{});
  }

  // Serves the chunks, then ends the input; answers each response line's id (or "-" without).
  std::vector<std::string> serve(const std::vector<std::string>& chunks) {
    async::StreamController<std::string> input;
    async::Task<void> serving = serveMcpStdio(*server, input.stream(), output);
    for (const std::string& chunk : chunks) {
      input.add(chunk);
      // Running to idle after each chunk makes the server take it in before the next arrives;
      // otherwise the split cases would not exercise a partly received frame.
      executor.runUntilIdle();
    }
    input.close();
    EXPECT_TRUE(executor.runUntil([&] { return serving.done(); }));
    // Rethrows a failure of the serving task, so a framing error that ended the call would fail
    // the test here.
    serving.result();
    return summaries();
  }
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (const std::string& line : output->lines()) {
      const Json response = project::readJson(line);
      // Lines keep the order in which they were written, not that of the requests. An integer id 1
      // becomes "1".
      out.push_back(response.contains("id") ? response["id"].dump() : line);
    }
    return out;
  }

  async::ManualExecutor executor;
  std::shared_ptr<SlowHost> slow;
  std::optional<VelmorMcpServer> server;
  std::shared_ptr<MemoryOutput> output = std::make_shared<MemoryOutput>();
};

TEST_F(McpStdioFraming, FramesUpToTheLimitAreServedAndLargerOnesRefusedWithoutLosingTheNext) {
  const std::string atLimit = padded(1, kFrameLimit);
  const std::string overLimit = padded(2, kFrameLimit + 1);
  // The oversized frame arrives in pieces, so the limit is checked as bytes come.
  EXPECT_EQ(
      serve({atLimit + "\n", overLimit.substr(0, 700'000), overLimit.substr(700'000) + "\n" + discover(3) + "\n"}),
      (std::vector<std::string>{"1", kFrameLimitError, "3"}));
}

TEST_F(McpStdioFraming, FramesAreCutOnlyAtLineFeeds) {
  const std::string a = discover(1);
  const std::string b = discover(2);
  std::vector<std::string> bytewise;
  for (char c : a) bytewise.emplace_back(1, c);
  // C0 AF is an overlong form and ED A0 80 encodes the surrogate D800, both invalid in UTF-8. An
  // unfinished frame at the end of input is reported as unterminated even when it is also over the
  // limit.
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  } cases[] = {
      {"one byte a chunk",
       [&] {
         auto chunks = bytewise;
         chunks.push_back("\n");
         return chunks;
       }(),
       {"1"}},
      {"split right before the line feed", {a, "\n"}, {"1"}},
      {"two frames in one chunk", {a + "\n" + b + "\n"}, {"1", "2"}},
      {"carriage return and line feed", {a + "\r\n" + b + "\r\n"}, {"1", "2"}},
      {"empty line", {"\n" + a + "\n"}, {kInvalidJson, "1"}},
      {"bad UTF-8 between good frames", {a + "\n{\"x\":\"\xC0\xAF\"}\n" + b + "\n"}, {"1", kInvalidUtf8, "2"}},
      {"a lone surrogate", {"\"\xED\xA0\x80\"\n"}, {kInvalidUtf8}},
      {"bytes after the last line feed", {a + "\n" + "{\"jsonrpc\""}, {"1", kUnterminated}},
      {"an oversized frame without its line feed",
       {a + "\n" + std::string(kFrameLimit + 1, ' ')},
       {"1", kUnterminated}},
      {"input ending right after a line feed", {a + "\n"}, {"1"}},
  };
  for (const auto& c : cases) {
    // The output keeps all it was given, so without a new one each case would also see the lines
    // of the cases before it.
    output = std::make_shared<MemoryOutput>();
    EXPECT_EQ(serve(c.chunks), c.expected) << c.name;
  }
}

TEST_F(McpStdioFraming, InputEndingUnderASlowRequestCancelsItAndSendsNothingForIt) {
  const std::string slowCall = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{)" + kMeta +
                               R"(,"name":"timeline.query","arguments":{"workspaceId":"slow"}}})";
  async::StreamController<std::string> input;
  async::Task<void> serving = serveMcpStdio(*server, input.stream(), output);
  // The slow call comes first, so the answer to id 1 also shows that a waiting call does not hold
  // up the next frame.
  input.add(slowCall + "\n" + discover(1) + "\n");
  executor.runUntilIdle();
  EXPECT_EQ(slow->started, 1);
  input.close();
  // SlowHost looks for cancellation only between 5 ms delays, so the clock moves 10 ms to let it
  // wake and notice.
  executor.advance(SlowHost::kPoll * 2);
  ASSERT_TRUE(executor.runUntil([&] { return serving.done(); }));
  serving.result();
  EXPECT_TRUE(slow->sawCancelled);
  // The host still returns a rejected result once cancelled; a response sent for it would show up
  // here as "7".
  EXPECT_EQ(summaries(), (std::vector<std::string>{"1"}));
}

TEST_F(McpStdioFraming, AClosedOutputEndsTheCallAndDropsLaterResponses) {
  const std::string slowCall = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{)" + kMeta +
                               R"(,"name":"timeline.query","arguments":{"workspaceId":"slow"}}})";
  async::StreamController<std::string> input;
  async::Task<void> serving = serveMcpStdio(*server, input.stream(), output);
  input.add(discover(1) + "\n" + slowCall + "\n");
  executor.runUntilIdle();
  // The input stays open, so the closed output alone has to end the call. MemoryOutput keeps its
  // earlier lines, which is why the answer to id 1 can still be read.
  output->close();
  executor.advance(SlowHost::kPoll * 2);
  ASSERT_TRUE(executor.runUntil([&] { return serving.done(); }));
  try {
    serving.result();
    FAIL() << "serving did not fail";
  } catch (const timeline::StateFailure& e) {
    EXPECT_EQ(e.message(), "MCP output stream failed");
  }
  EXPECT_TRUE(slow->sawCancelled);
  EXPECT_EQ(summaries(), (std::vector<std::string>{"1"}));
  EXPECT_FALSE(input.hasListener()) << "the input subscription is cancelled";
}

TEST_F(McpStdioFraming, AFailingInputEndsTheCallWithItsOwnError) {
  async::StreamController<std::string> input;
  async::Task<void> serving = serveMcpStdio(*server, input.stream(), output);
  input.add(discover(1) + "\n");
  // The error is queued before the executor runs, so the frame ahead of it must still be answered.
  // The stream is never closed; the error itself ends serving.
  input.addError(std::make_exception_ptr(std::runtime_error("reset by peer")));
  ASSERT_TRUE(executor.runUntil([&] { return serving.done(); }));
  EXPECT_THROW(
      {
        try {
          serving.result();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "reset by peer");
          // Rethrown because EXPECT_THROW checks only the type, while the message is checked in
          // this handler.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(summaries(), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace velmor::mcp::stdio_test
