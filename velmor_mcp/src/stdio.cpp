/*
 * Serves newline-delimited JSON-RPC messages from a stream of byte chunks to an output. Listener
 * callbacks queue chunks and wake readLoop, which cuts them into lines across chunk borders and
 * hands the valid ones to the connection. Answers run as detached tasks and may finish in any
 * order; each is appended to one chain of writes, so lines never mix. The loop waits for that
 * chain after each chunk, so a slow output slows reading. The first output failure closes the
 * connection and stops the loop, while the end of input lets queued chunks finish first.
 */
#include <velmor_mcp/stdio.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::mcp {

namespace {

constexpr const char* kOutputFailed = "MCP output stream failed";

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool validUtf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra = 0;
    unsigned min = 0;
    unsigned code = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end is refused before its bytes are read: a lone C3 has end - p =
    // 1 and extra = 1.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[k] & 0x3F);
    }
    // Overlong C0 80 decodes to 0, below min 0x80; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80
    // gives 0x110000.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

// One call's state, shared with its writes, its requests and the output's done signal.
struct Serving : std::enable_shared_from_this<Serving> {
  std::shared_ptr<McpConnection> connection;
  std::shared_ptr<McpOutput> output;
  async::SharedFuture<> writes = async::SharedFuture<>::ready();
  bool closed = false;
  std::exception_ptr outputFailure;
  bool stopped = false;

  // The input as the reading loop sees it.
  std::deque<std::string> chunks;
  bool inputEnded = false;
  std::exception_ptr inputFailure;
  std::optional<async::Completer<>> wake;

  // Several events may arrive before the loop resumes, and a completer can complete once, so later
  // ones find it completed and just leave their data.
  void notify() {
    if (wake && !wake->isCompleted()) wake->complete();
  }

  // Keeps the first failure. A null error means the output ended without one and is replaced,
  // because outputFailure must be non-null for the checks elsewhere to see it.
  void failed(std::exception_ptr error) {
    if (closed || outputFailure) return;
    outputFailure = error ? error : std::make_exception_ptr(timeline::StateFailure(kOutputFailed));
    connection->close();
    if (!stopped) {
      stopped = true;
      notify();
    }
  }

  void send(const Json& message) { sendText(project::writeJson(message)); }

  void sendText(std::string line) {
    if (closed || outputFailure) return;
    line.push_back('\n');
    writes = async::SharedFuture<>::from(write(shared_from_this(), writes, std::move(line)));
  }

  // Output errors are caught here and recorded, so the chain itself goes on: writes queued behind
  // a failed one wake, see outputFailure and return.
  static async::Task<void> write(std::shared_ptr<Serving> self, async::SharedFuture<> previous, std::string line) {
    co_await previous;
    if (self->outputFailure) co_return;
    try {
      self->output->write(line);
      async::Task<void> flushing = self->output->flush();
      co_await std::move(flushing);
    } catch (...) {
      self->failed(std::current_exception());
    }
  }

  static async::Task<void> answer(std::shared_ptr<Serving> self, async::Task<std::optional<std::string>> handling) {
    std::optional<std::string> response = co_await std::move(handling);
    if (response) self->sendText(std::move(*response));
  }

  void frame(std::string bytes) {
    if (!validUtf8(bytes)) {
      send(protocolError(-32700, "Invalid UTF-8"));
      return;
    }
    // Not awaited, so a long request does not hold up later frames, such as its own cancellation.
    answer(shared_from_this(), connection->handleText(std::move(bytes))).detach();
  }

  // A write can be chained while this waits, so the tail is looked at again. Answers still being
  // computed are not waited for.
  async::Task<void> drain() {
    while (!writes.isCompleted()) {
      const async::SharedFuture<> pending = writes;
      co_await pending;
    }
  }

  static async::Task<void> watch(std::shared_ptr<Serving> self, async::SharedFuture<> done) {
    try {
      co_await done;
      self->failed(nullptr);
    } catch (...) {
      self->failed(std::current_exception());
    }
  }
};

async::Task<void> readLoop(std::shared_ptr<Serving> s) {
  std::string buffer;
  bool overflow = false;
  while (true) {
    while (s->chunks.empty() && !s->inputEnded && !s->stopped) {
      s->wake.emplace();
      const async::SharedFuture<> woken = s->wake->future();
      co_await woken;
    }
    if (s->stopped) break;
    if (s->chunks.empty()) {
      if (s->inputFailure) std::rethrow_exception(s->inputFailure);
      break;
    }
    const std::string chunk = std::move(s->chunks.front());
    s->chunks.pop_front();
    std::size_t a = 0;
    // One step past the end stores the unfinished tail: "ab\ncd" frames "ab" at i = 2 and keeps
    // "cd" at i = 5.
    for (std::size_t i = 0; i <= chunk.size(); ++i) {
      const bool lineFeed = i < chunk.size() && chunk[i] == '\n';
      if (!lineFeed && i < chunk.size()) continue;
      if (!overflow) {
        // Checked before appending, so buffer never exceeds kFrameLimit; the rest of the line is
        // skipped up to its line feed.
        if (buffer.size() + (i - a) > kFrameLimit) {
          buffer = {};
          overflow = true;
        } else {
          buffer.append(chunk, a, i - a);
        }
      }
      if (lineFeed) {
        if (overflow) {
          s->send(Json{{"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Message exceeds frame limit"}}}});
        } else {
          s->frame(std::exchange(buffer, {}));
        }
        buffer.clear();
        overflow = false;
      }
      a = i + 1;
    }
    co_await s->drain();
    if (s->outputFailure) throw timeline::StateFailure(kOutputFailed);
  }
  if (!s->stopped && (!buffer.empty() || overflow)) s->send(protocolError(-32700, "Unterminated JSON-RPC frame"));
  co_await s->drain();
}

}  // namespace

async::Task<void> serveMcpStdio(VelmorMcpServer& server, async::Stream<std::string> input,
                                std::shared_ptr<McpOutput> output) {
  auto s = std::make_shared<Serving>();
  s->connection = server.connect();
  s->output = std::move(output);
  Serving::watch(s, s->output->done()).detach();
  std::weak_ptr<Serving> weak = s;
  async::StreamSubscription<std::string> subscription = input.listen(
      [weak](const std::string& chunk) {
        if (auto self = weak.lock()) {
          self->chunks.push_back(chunk);
          self->notify();
        }
      },
      [weak](std::exception_ptr error) {
        if (auto self = weak.lock()) {
          if (!self->inputFailure) self->inputFailure = std::move(error);
          self->inputEnded = true;
          self->notify();
        }
      },
      [weak] {
        if (auto self = weak.lock()) {
          self->inputEnded = true;
          self->notify();
        }
      });

  std::exception_ptr loopFailure;
  try {
    async::Task<void> reading = readLoop(s);
    co_await std::move(reading);
  } catch (...) {
    // Kept for later, since a handler cannot co_await and the clean-up below must.
    loopFailure = std::current_exception();
  }
  // Set before close(), so answers that finish from here on are dropped, while writes already
  // chained are still drained below.
  s->closed = true;
  s->connection->close();
  subscription.cancel();
  co_await s->drain();
  if (s->outputFailure) throw timeline::StateFailure(kOutputFailed);
  if (loopFailure) std::rethrow_exception(loopFailure);
}

}  // namespace velmor::mcp
