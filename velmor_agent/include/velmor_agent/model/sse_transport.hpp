#pragma once
// The shared transport of the model adapters: one POST with a JSON body, the answer read as
// server-sent events, each event's data handed to the protocol's decoder as soon as its blank
// line arrives, and the decoder's final response as the last event.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <velmor_agent/model/model_event_stream.hpp>
#include <velmor_agent/model/model_http_client.hpp>
#include <velmor_agent/run/cancellation_token.hpp>

namespace velmor::agent {

struct ModelTransportSettings {
  ModelHttpClientFactory clientFactory;
  // The whole request, streamed answer included; not an idle timeout.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(180);
  std::size_t maxResponseBytes = 8'388'608;
};

// The text to stream now (empty for none) for one event's data.
using SseDecode = std::function<std::string(std::string_view payload)>;
using SseFinish = std::function<ModelResponse()>;

// Runs on the current executor (its timer carries the deadline).
[[nodiscard]] ModelEventStream streamModelSse(Json body, CancellationToken token, SseDecode decode,
                                              std::string endpoint, SseFinish finish, HttpHeaders headers,
                                              ModelTransportSettings settings);

namespace detail {

// Splits bytes into lines at "\n", "\r\n" or "\r". A "\r" at the end of a chunk ends its line at
// once; a "\n" that starts the next chunk is then taken as part of it.
class SseLineSplitter {
 public:
  // Calls `line` for every complete line of the chunk; stops early when it returns false.
  // Gives false when stopped.
  bool feed(std::string_view chunk, const std::function<bool(std::string_view)>& line);
  // The unterminated rest at the end of the body, if any.
  [[nodiscard]] bool hasRest() const noexcept { return !pending_.empty(); }
  [[nodiscard]] const std::string& rest() const noexcept { return pending_; }

 private:
  std::string pending_;
  bool skipLineFeed_ = false;
};

// Reads lines as server-sent events. `add` gives true when reading should stop ("[DONE]").
class SseEventReader {
 public:
  explicit SseEventReader(std::function<void(std::string payload)> dispatch) : dispatch_(std::move(dispatch)) {}
  // ModelProtocolException("Gateway reported a streaming error") for an "error" event with data;
  // AgentException(format) for a line that is not UTF-8.
  bool add(std::string_view line);
  [[nodiscard]] bool insideEvent() const noexcept { return !data_.empty(); }

 private:
  std::function<void(std::string)> dispatch_;
  std::string event_;
  std::vector<std::string> data_;
};

[[nodiscard]] bool validUtf8(std::string_view bytes) noexcept;

}  // namespace detail

}  // namespace velmor::agent
