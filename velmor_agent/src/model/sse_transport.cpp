/*
 * Posts a JSON body and turns the server-sent event reply into model events. Chunks are split into
 * lines, lines are checked as UTF-8 and gathered into event payloads, and the caller's decode
 * turns payloads into text deltas; its finish supplies the last event. runStream() surrounds one
 * exchange() with a deadline, a cancellation watcher and a stop hook, each of which aborts the
 * shared Request by force-closing its client. mapFailure() then replaces the resulting error with
 * one that tells the real cause.
 */
#include <velmor_agent/model/sse_transport.hpp>

#include <algorithm>
#include <cctype>

#include <velmor_agent/errors.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::agent {

namespace {

// Abort reasons of the transport's own making; mapped before they leave.
struct DeadlinePassed : std::runtime_error {
  DeadlinePassed() : std::runtime_error("Model request timed out") {}
};
struct ListenerGone : std::runtime_error {
  ListenerGone() : std::runtime_error("Model stream listener stopped") {}
};

struct Request {
  std::unique_ptr<ModelHttpClient> client;
  std::exception_ptr abortReason;
  ModelConnectionStage stage = ModelConnectionStage::connecting;

  // Keeps the first reason; the forced close breaks whatever the request waits on.
  void abort(std::exception_ptr reason) noexcept {
    // Stored before the close, so code woken by the close already finds the reason.
    if (!abortReason) abortReason = std::move(reason);
    client->forceClose();
  }
  void throwIfAborted() const {
    if (abortReason) std::rethrow_exception(abortReason);
  }
};

// Resumes when the first of two futures completes, whatever its outcome.
class FirstOf {
 public:
  FirstOf(async::SharedFuture<> a, async::SharedFuture<> b) : a_(std::move(a)), b_(std::move(b)) {}

  class Awaiter {
   public:
    Awaiter(const async::SharedFuture<>& a, const async::SharedFuture<>& b)
        : a_(a.operator co_await()), b_(b.operator co_await()) {}
    bool await_ready() const noexcept { return a_.await_ready() || b_.await_ready(); }
    // Both futures get the same handle, so the loser must be unlinked before it can resume the
    // coroutine a second time.
    void await_suspend(std::coroutine_handle<> waiting) noexcept {
      a_.await_suspend(waiting);
      b_.await_suspend(waiting);
    }
    void await_resume() const noexcept {}

   private:
    // The one that did not complete unlinks itself when the awaiter ends, right after resuming.
    async::SharedFuture<>::Awaiter a_;
    async::SharedFuture<>::Awaiter b_;
  };
  Awaiter operator co_await() const { return Awaiter(a_, b_); }

 private:
  async::SharedFuture<> a_;
  async::SharedFuture<> b_;
};

async::Task<> watchCancellation(CancellationToken token, async::SharedFuture<> done, std::shared_ptr<Request> request) {
  co_await FirstOf(token.whenCancelled(), done);
  // Once done is completed the exchange is over, and a late cancellation must not abort it.
  if (token.isCancelled() && !done.isCompleted()) request->abort(std::make_exception_ptr(AgentCancelled()));
}

std::exception_ptr mapFailure(std::exception_ptr failure, const CancellationToken& token, const Request& request) {
  // Cancellation outranks any other failure, including an abort reason recorded earlier.
  if (token.isCancelled()) return std::make_exception_ptr(AgentCancelled());
  // A forced close makes the client fail with an error of its own; the stored reason is the cause,
  // so it takes over.
  if (request.abortReason) failure = request.abortReason;
  try {
    std::rethrow_exception(failure);
  } catch (const DeadlinePassed&) {
    return std::make_exception_ptr(ModelConnectionException(ModelConnectionKind::timeout, request.stage));
  } catch (const ModelHttpClientError& error) {
    switch (error.kind()) {
      case ModelHttpFailureKind::tls:
        return std::make_exception_ptr(ModelConnectionException(ModelConnectionKind::tls, request.stage));
      case ModelHttpFailureKind::socket:
        return std::make_exception_ptr(
            ModelConnectionException(ModelConnectionKind::socket, request.stage, error.osErrorCode()));
      case ModelHttpFailureKind::http:
        break;
    }
    return std::make_exception_ptr(ModelConnectionException(ModelConnectionKind::http, request.stage));
  } catch (...) {
    // Protocol errors and ListenerGone pass through unchanged. drive() discards the latter,
    // because the subscription is already stopped.
    return failure;
  }
}

bool isEventStream(const std::optional<std::string>& contentType) {
  if (!contentType) return false;
  std::string_view type = *contentType;
  // Parameters after the semicolon are cut off, so "Text/Event-Stream; charset=utf-8" is accepted.
  // Without a semicolon the whole text is kept.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view expected = "text/event-stream";
  // Only the received side is lowered, so the expected text must stay in lower case.
  return std::ranges::equal(type, expected,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

struct StreamArguments {
  Json body;
  CancellationToken token;
  SseDecode decode;
  std::string endpoint;
  SseFinish finish;
  HttpHeaders headers;
  ModelTransportSettings settings;
};

// The references stay valid across suspensions because runStream() owns the objects and awaits
// this coroutine.
async::Task<> exchange(const StreamArguments& a, Request& request, const ModelEventSink& sink) {
  const auto checkCancelled = [&] {
    if (a.token.isCancelled()) throw AgentCancelled();
  };
  HttpHeaders headers{{"content-type", "application/json; charset=utf-8"}, {"accept", "text/event-stream"}};
  // The caller's headers are appended, not merged, so a repeated name is sent on as a second
  // entry.
  headers.insert(headers.end(), a.headers.begin(), a.headers.end());

  // The stage is set before each wait, so a failure names the step that was under way.
  request.stage = ModelConnectionStage::connecting;
  co_await request.client->post(a.endpoint, std::move(headers), compactJson(a.body));
  request.throwIfAborted();
  checkCancelled();

  request.stage = ModelConnectionStage::sending;
  const ModelHttpHead head = co_await request.client->head();
  request.throwIfAborted();

  request.stage = ModelConnectionStage::receiving;
  if (head.status != 200) throw ModelHttpException(head.status);
  if (!isEventStream(head.contentType)) throw ModelProtocolException("Expected text/event-stream");

  detail::SseEventReader reader([&](std::string payload) {
    std::string text = a.decode(payload);
    if (!text.empty()) {
      sink.emit(TextDelta{std::move(text)});
      // The listener may cancel inside emit(), which aborts the request through the stop hook;
      // this stops further payloads from being decoded.
      request.throwIfAborted();
    }
  });
  const auto onLine = [&](std::string_view line) {
    checkCancelled();
    // Checked per line, not per chunk, because a chunk may end in the middle of a character.
    if (!detail::validUtf8(line)) throwFormat("Model response is not valid UTF-8");
    // The reader returns true at the end marker, while the splitter expects false to stop.
    return !reader.add(line);
  };
  detail::SseLineSplitter splitter;
  std::size_t received = 0;
  bool reading = true;
  while (reading) {
    std::optional<std::string> chunk = co_await request.client->read();
    request.throwIfAborted();
    if (!chunk) {
      // The body may end without a line break, so the remaining text is handled as a last line.
      if (splitter.hasRest()) onLine(splitter.rest());
      break;
    }
    // Subtracting avoids overflow in the sum, and received never passes the limit. With a limit of
    // 10 and 8 received, a chunk of 2 passes and a chunk of 3 throws.
    if (chunk->size() > a.settings.maxResponseBytes - received) {
      throw ModelProtocolException("Response limit exceeded");
    }
    received += chunk->size();
    reading = splitter.feed(*chunk, onLine);
  }
  checkCancelled();
  // A body may end without the [DONE] marker, but not with an event still open.
  if (reader.insideEvent()) throw ModelProtocolException("Stream ended inside an SSE event");
  sink.emit(a.finish());
}

async::Task<> runStream(std::shared_ptr<const StreamArguments> a, ModelEventSink sink) {
  a->token.throwIfCancelled();
  if (!a->settings.clientFactory) throwState("No HTTP client for model requests");
  async::Executor* executor = async::Executor::current();
  if (executor == nullptr) throwState("Model requests need an executor");

  auto request = std::make_shared<Request>();
  request->client = a->settings.clientFactory();
  const async::TimerId deadline = executor->scheduleAfter(
      a->settings.requestTimeout, [request] { request->abort(std::make_exception_ptr(DeadlinePassed())); });
  async::Completer<> done;
  async::Task<> watcher = watchCancellation(a->token, done.future(), request);
  sink.onStop([request] { request->abort(std::make_exception_ptr(ListenerGone())); });

  // The failure is kept for later because co_await is not allowed inside a catch block, and the
  // watcher has to be awaited before rethrowing.
  std::exception_ptr failure;
  try {
    co_await exchange(*a, *request, sink);
  } catch (...) {
    failure = mapFailure(std::current_exception(), a->token, *request);
  }
  executor->cancelTimer(deadline);
  request->client->forceClose();
  // Releases the watcher; without it, the await below would last until the token was cancelled.
  done.complete();
  co_await watcher;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Nothing is sent here. The request starts when the stream is listened to, and the shared
// arguments live as long as the producer or a running request needs them.
ModelEventStream streamModelSse(Json body, CancellationToken token, SseDecode decode, std::string endpoint,
                                SseFinish finish, HttpHeaders headers, ModelTransportSettings settings) {
  auto arguments = std::make_shared<const StreamArguments>(
      StreamArguments{std::move(body), std::move(token), std::move(decode), std::move(endpoint), std::move(finish),
                      std::move(headers), std::move(settings)});
  return ModelEventStream([arguments](ModelEventSink sink) { return runStream(arguments, std::move(sink)); });
}

namespace detail {

// Accepts LF, CR and CRLF as line ends. It returns false as soon as the callback does, leaving the
// rest of the chunk unread.
bool SseLineSplitter::feed(std::string_view chunk, const std::function<bool(std::string_view)>& line) {
  std::size_t i = 0;
  // Handles a CRLF split between chunks: "a\r" yields "a" at once, and the "\n" opening the next
  // chunk is skipped instead of producing an empty line, which would end the event early.
  if (skipLineFeed_ && !chunk.empty()) {
    if (chunk.front() == '\n') i = 1;
    skipLineFeed_ = false;
  }
  std::size_t start = i;
  for (; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c != '\n' && c != '\r') continue;
    const std::size_t end = i;
    if (c == '\r') {
      if (i + 1 < chunk.size()) {
        if (chunk[i + 1] == '\n') ++i;
      } else {
        skipLineFeed_ = true;
      }
    }
    bool go;
    // A line lying whole within the chunk is passed on without copying. Otherwise the saved start
    // is joined first: "da" followed by "ta: x\n" gives "data: x".
    if (pending_.empty()) {
      go = line(chunk.substr(start, end - start));
    } else {
      pending_.append(chunk.substr(start, end - start));
      go = line(pending_);
      pending_.clear();
    }
    start = i + 1;
    if (!go) return false;
  }
  pending_.append(chunk.substr(start));
  return true;
}

// Collects fields until an empty line ends the event: "data: a", "data: b" and "" dispatch "a\nb".
// Returns true just for the [DONE] payload, which is not dispatched.
bool SseEventReader::add(std::string_view line) {
  if (line.empty()) {
    const bool isError = event_ == "error";
    // Cleared even when there is no data, so the name does not carry over to the next event.
    event_.clear();
    if (data_.empty()) return false;
    if (isError) throw ModelProtocolException("Gateway reported a streaming error");
    std::string payload = std::move(data_.front());
    for (std::size_t i = 1; i < data_.size(); ++i) {
      payload += '\n';
      payload += data_[i];
    }
    data_.clear();
    if (payload == "[DONE]") return true;
    dispatch_(std::move(payload));
    return false;
  }
  if (line.starts_with("data:")) {
    line.remove_prefix(5);
    // One space at most is removed, so "data:  x" keeps its second space.
    if (line.starts_with(' ')) line.remove_prefix(1);
    data_.emplace_back(line);
  } else if (line.starts_with("event:")) {
    line.remove_prefix(6);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    event_.assign(line);
  }
  // Other lines, such as comments and id fields, are ignored.
  return false;
}

bool validUtf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    // Bounds for the second byte, narrowed below for some lead bytes to refuse overlong forms,
    // surrogates and values above U+10FFFF. E0 80 80 fails because E0 needs at least A0, and ED A0
    // 80 fails because ED allows at most 9F.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read; a sequence cut off at the end is invalid.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace detail

}  // namespace velmor::agent
