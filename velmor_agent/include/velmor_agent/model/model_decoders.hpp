#pragma once
// The stream decoders of the three protocols, one per request: `add` takes one event's data and
// gives the text to stream now (empty for none); `finish`, after a clean end, gives the response.
// Every failure is a ModelProtocolException with one fixed sentence.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <velmor_agent/model/model_protocol.hpp>

namespace velmor::agent::detail {

class MessagesDecoder {
 public:
  std::string add(std::string_view payload);
  ModelResponse finish();

 private:
  std::map<std::int64_t, Json> blocks_;
  std::map<std::int64_t, std::string> argumentBuffers_;
  std::set<std::int64_t> openBlocks_;
  bool started_ = false;
  bool stopped_ = false;
  std::optional<std::string> stopReason_;
};

class ChatDecoder {
 public:
  std::string add(std::string_view payload);
  ModelResponse finish();

 private:
  struct Call {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::string text_;
  std::map<std::int64_t, Call> calls_;
  std::optional<std::string> finishReason_;
};

class ResponsesDecoder {
 public:
  std::string add(std::string_view payload);
  ModelResponse finish();

 private:
  void complete(const Json& event);
  std::optional<ModelResponse> completed_;
  std::map<std::int64_t, Json> items_;
  std::set<std::int64_t> doneItems_;
  std::string streamedText_;
  bool sawToolCall_ = false;
};

}  // namespace velmor::agent::detail
