/*
 * Turns a ModelRequest into a streamed HTTP call in one of three model protocols. The constructors
 * check the settings through composeModelEndpoint and keep the finished endpoint. stream picks the
 * headers and gives lazyStream a closure over body; when the stream runs, that closure builds the
 * request JSON and decodeStream sends it with a fresh decoder for the reply. Events, errors and
 * stops pass through lazyStream between the inner stream and the listener.
 */
#include <velmor_agent/model/model_adapter.hpp>

#include <algorithm>
#include <cctype>

#include <velmor_agent/errors.hpp>
#include <velmor_agent/model/model_decoders.hpp>

namespace velmor::agent {

namespace {

// Shared by the checks on the shape of the base URL; plain HTTP to another host has its own
// message.
constexpr const char* badUrl = "Expected an HTTP base URL without credentials, query or fragment";

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads dot-separated decimal groups off the front of host. Four groups starting with 127 pass,
// while 127.1 ends with parts at 2 and fails.
bool isLoopbackV4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < host.size() && std::isdigit(static_cast<unsigned char>(host[digits]))) {
      value = value * 10 + (host[digits] - '0');
      // A fourth digit ends the parse, which also keeps value far from overflow.
      if (++digits > 3) return false;
    }
    // No digits covers an empty host, a leading or trailing dot and two dots in a row.
    if (digits == 0 || value > 255) return false;
    if (first < 0) first = value;
    ++parts;
    host.remove_prefix(digits);
    if (host.empty()) break;
    if (host.front() != '.') return false;
    host.remove_prefix(1);
  }
  return parts == 4 && first == 127;
}

// Compares exactly, so the caller lowers the host first and leaves the brackets on an IPv6
// address.
bool isLoopback(const std::string& host) { return host == "localhost" || host == "[::1]" || isLoopbackV4(host); }

// True for an empty string as well, so an empty model name is refused like a blank one.
bool allSpace(const std::string& text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

// The role's messages as Anthropic content blocks, merged into the previous entry of the same role.
Json anthropicMessages(const std::vector<AgentMessage>& messages) {
  Json out = Json::array();
  for (const AgentMessage& message : messages) {
    // Roles other than assistant go out as user, tool results included.
    const char* role = message.role() == MessageRole::assistant ? "assistant" : "user";
    Json blocks = Json::array();
    if (message.role() == MessageRole::tool) {
      blocks.push_back(Json{{"type", "tool_result"},
                            {"tool_use_id", message.callId().value_or("")},
                            {"content", message.text()},
                            {"is_error", message.isError()}});
    } else {
      // Blocks saved from an earlier Anthropic reply go back as they were, including kinds such as
      // thinking that text and calls cannot express. Without them the message is rebuilt from its
      // text and calls.
      std::optional<ProtocolHistory> history;
      if (message.role() == MessageRole::assistant) {
        history = ProtocolHistory::fromProviderData(ModelProtocol::anthropicMessages, *message.providerData());
      }
      if (history) {
        for (const FrozenJson& item : history->items()) blocks.push_back(*item);
      } else {
        if (!message.text().empty()) blocks.push_back(Json{{"type", "text"}, {"text", message.text()}});
        for (const ToolCall& call : message.calls()) {
          blocks.push_back(
              Json{{"type", "tool_use"}, {"id", call.id()}, {"name", call.name()}, {"input", *call.arguments()}});
        }
      }
    }
    // A message with neither text nor calls would give an entry with empty content, so it is left
    // out.
    if (blocks.empty()) continue;
    // Two tool results in a row thus become one user entry holding two tool_result blocks.
    if (!out.empty() && out.back()["role"] == role) {
      for (Json& block : blocks) out.back()["content"].push_back(std::move(block));
    } else {
      out.push_back(Json{{"role", role}, {"content", std::move(blocks)}});
    }
  }
  return out;
}

// Builds a flat list without merging: a message can give a text item followed by one function_call
// item per call. An assistant message with saved Responses history contributes those items
// instead.
Json responsesInput(const std::vector<AgentMessage>& messages) {
  Json out = Json::array();
  for (const AgentMessage& message : messages) {
    if (message.role() == MessageRole::assistant) {
      if (auto history = ProtocolHistory::fromProviderData(ModelProtocol::openAiResponses, *message.providerData())) {
        for (const FrozenJson& item : history->items()) out.push_back(*item);
        continue;
      }
    }
    if (message.role() == MessageRole::tool) {
      out.push_back(Json{
          {"type", "function_call_output"}, {"call_id", message.callId().value_or("")}, {"output", message.text()}});
    } else if (!message.text().empty()) {
      out.push_back(Json{{"role", std::string(name(message.role()))}, {"content", message.text()}});
    }
    for (const ToolCall& call : message.calls()) {
      // Arguments travel as JSON text here, whereas the Anthropic body takes the object itself.
      out.push_back(Json{{"type", "function_call"},
                         {"call_id", call.id()},
                         {"name", call.name()},
                         {"arguments", compactJson(*call.arguments())}});
    }
  }
  return out;
}

// Both callbacks share one decoder, so finish sees what add collected. Each call makes a new one,
// since a decoder holds the state of a single reply.
template <class Decoder>
ModelEventStream decodeStream(Json body, CancellationToken token, std::string endpoint, HttpHeaders headers,
                              ModelTransportSettings transport) {
  auto decoder = std::make_shared<Decoder>();
  return streamModelSse(
      std::move(body), std::move(token), [decoder](std::string_view payload) { return decoder->add(payload); },
      std::move(endpoint), [decoder] { return decoder->finish(); }, std::move(headers), std::move(transport));
}

// The body is built inside the stream, so that its failure comes out of the stream.
template <class Decoder, class Build>
ModelEventStream lazyStream(Build build, CancellationToken token, std::string endpoint, HttpHeaders headers,
                            ModelTransportSettings transport) {
  // Held through a shared pointer that the coroutine takes as a parameter, so these values live
  // until the run ends.
  struct Args {
    Build build;
    CancellationToken token;
    std::string endpoint;
    HttpHeaders headers;
    ModelTransportSettings transport;
  };
  auto args = std::make_shared<Args>(
      Args{std::move(build), std::move(token), std::move(endpoint), std::move(headers), std::move(transport)});
  return ModelEventStream([args](ModelEventSink sink) -> async::Task<> {
    // This coroutine lambda captures nothing and takes its data as parameters. Parameters are
    // moved into the coroutine frame, while captures would be gone once the temporary lambda is
    // destroyed.
    return [](std::shared_ptr<Args> a, ModelEventSink out) -> async::Task<> {
      ModelEventStream inner = decodeStream<Decoder>(a->build(), a->token, a->endpoint, a->headers, a->transport);
      async::Completer<> finished;
      std::exception_ptr failure;
      // The callbacks refer to locals of this coroutine, which stay alive while it waits on
      // finished. An error is only stored here and rethrown after the wait, so it leaves through
      // this stream's own task.
      ModelEventSubscription subscription = inner.listen(
          [&out](const ModelEvent& event) { out.emit(event); },
          [&failure](std::exception_ptr error) { failure = std::move(error); }, [&finished] { finished.complete(); });
      // A stop cancels the inner subscription and also ends the wait below. The check avoids
      // completing twice when the inner stream is already done.
      out.onStop([&subscription, &finished] {
        subscription.cancel();
        if (!finished.isCompleted()) finished.complete();
      });
      co_await finished.future();
      if (failure) std::rethrow_exception(failure);
    }(args, std::move(sink));
  });
}

}  // namespace

// Splits the URL by hand into scheme, authority and path, checks them, and joins them again with
// pathPart. The scheme is lowered, while authority and path keep their case.
ModelEndpointConfig composeModelEndpoint(const std::string& apiKey, const std::string& baseUrl,
                                         const std::string& model, std::string_view pathPart,
                                         const std::string& invalidMessage) {
  const std::size_t schemeEnd = baseUrl.find("://");
  if (schemeEnd == std::string::npos) throwArgument(badUrl, "baseUrl");
  const std::string scheme = lowered(std::string_view(baseUrl).substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") throwArgument(badUrl, "baseUrl");
  const std::string_view rest = std::string_view(baseUrl).substr(schemeEnd + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) throwArgument(badUrl, "baseUrl");
  // Without a slash find gives npos, and min turns that into the full length, leaving an empty
  // path.
  const std::size_t authorityEnd = std::min(rest.find('/'), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (authority.find('@') != std::string_view::npos) throwArgument(badUrl, "baseUrl");
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host holds colons itself, so the port is looked for only after the closing bracket:
  // [::1]:8080 splits into [::1] and :8080.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) throwArgument(badUrl, "baseUrl");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) throwArgument(badUrl, "baseUrl");
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty() || host == "[]") throwArgument(badUrl, "baseUrl");
  if (!port.empty()) {
    // port still starts with its colon here, and a colon with no digits after it is refused.
    port.remove_prefix(1);
    if (port.empty() || !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c) != 0; })) {
      throwArgument(badUrl, "baseUrl");
    }
  }
  // Over plain HTTP the key and the messages would travel unencrypted, so the host must be this
  // machine.
  if (scheme == "http" && !isLoopback(lowered(host))) {
    throwArgument("Plain HTTP is allowed only for loopback hosts", "baseUrl");
  }
  // The key ends up in a header line, which a line break would split. An empty key passes, and
  // stream then sends no key header.
  if (allSpace(model) || apiKey.find_first_of("\r\n") != std::string::npos) throwArgument(invalidMessage);

  // Trailing slashes go, so a path of /v1// with a pathPart of chat/completions gives
  // /v1/chat/completions.
  std::string_view path = rest.substr(authorityEnd);
  while (path.ends_with('/')) path.remove_suffix(1);
  ModelEndpointConfig config;
  config.endpoint = scheme + "://" + std::string(authority) + std::string(path) + "/" + std::string(pathPart);
  config.model = model;
  config.apiKey = apiKey;
  return config;
}

// The endpoint is composed in the initializer, so bad settings throw from the constructor and not
// from a later stream call.
SseProtocolAdapter::SseProtocolAdapter(const std::string& apiKey, const std::string& baseUrl, const std::string& model,
                                       std::string_view pathPart, ModelTransportSettings transport)
    : config_(composeModelEndpoint(apiKey, baseUrl, model, pathPart, "Invalid model transport configuration")),
      transport_(std::move(transport)) {}

Json AnthropicMessagesAdapter::body(const ModelRequest& request) const {
  Json messages = anthropicMessages(request.messages);
  Json body = Json::object();
  body["model"] = model();
  body["stream"] = true;
  body["max_tokens"] = request.maxOutputTokens;
  if (!request.system.empty()) body["system"] = request.system;
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const AgentTool& tool : request.tools) {
      tools.push_back(
          Json{{"name", tool.name()}, {"description", tool.description()}, {"input_schema", *tool.inputSchema()}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

ModelEventStream AnthropicMessagesAdapter::stream(ModelRequest request, CancellationToken token) const {
  HttpHeaders headers{{"anthropic-version", "2023-06-01"}};
  if (!apiKey().empty()) headers.emplace_back("x-api-key", apiKey());
  // The closure captures this, so the adapter must still exist when the stream runs and builds the
  // body. The request itself is owned by the closure.
  return lazyStream<detail::MessagesDecoder>([this, request = std::move(request)] { return body(request); },
                                             std::move(token), endpoint(), std::move(headers), transport());
}

Json OpenAiResponsesAdapter::body(const ModelRequest& request) const {
  Json body = Json::object();
  body["model"] = model();
  body["stream"] = true;
  // With store off there is no kept reply to refer back to, so reasoning is asked for in encrypted
  // form and goes back through the saved history in responsesInput.
  body["store"] = false;
  body["include"] = Json::array({"reasoning.encrypted_content"});
  body["max_output_tokens"] = request.maxOutputTokens;
  if (!request.system.empty()) body["instructions"] = request.system;
  body["input"] = responsesInput(request.messages);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const AgentTool& tool : request.tools) {
      // Tool fields sit at the top level here, while the Chat body nests them under function.
      tools.push_back(Json{{"type", "function"},
                           {"name", tool.name()},
                           {"description", tool.description()},
                           {"parameters", modelToolSchema(*tool.inputSchema())},
                           {"strict", false}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

ModelEventStream OpenAiResponsesAdapter::stream(ModelRequest request, CancellationToken token) const {
  HttpHeaders headers;
  if (!apiKey().empty()) headers.emplace_back("authorization", "Bearer " + apiKey());
  return lazyStream<detail::ResponsesDecoder>([this, request = std::move(request)] { return body(request); },
                                              std::move(token), endpoint(), std::move(headers), transport());
}

OpenAiChatAdapter::OpenAiChatAdapter(const std::string& apiKey, const std::string& baseUrl, const std::string& model,
                                     ModelTransportSettings transport)
    : config_(composeModelEndpoint(apiKey, baseUrl, model, "chat/completions",
                                   "Model is required and the API key must be valid")),
      transport_(std::move(transport)) {}

// Writes one entry per message, in order, with the system text first. Text is written even when
// empty, and saved protocol history is not used.
Json OpenAiChatAdapter::body(const ModelRequest& request) const {
  Json messages = Json::array();
  if (!request.system.empty()) messages.push_back(Json{{"role", "system"}, {"content", request.system}});
  for (const AgentMessage& message : request.messages) {
    Json entry = Json::object();
    entry["role"] = std::string(name(message.role()));
    entry["content"] = message.text();
    if (message.callId()) entry["tool_call_id"] = *message.callId();
    if (!message.calls().empty()) {
      Json calls = Json::array();
      for (const ToolCall& call : message.calls()) {
        calls.push_back(Json{{"id", call.id()},
                             {"type", "function"},
                             {"function", Json{{"name", call.name()}, {"arguments", compactJson(*call.arguments())}}}});
      }
      entry["tool_calls"] = std::move(calls);
    }
    messages.push_back(std::move(entry));
  }
  Json body = Json::object();
  body["model"] = config_.model;
  body["stream"] = true;
  body["max_completion_tokens"] = request.maxOutputTokens;
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const AgentTool& tool : request.tools) {
      tools.push_back(Json{{"type", "function"},
                           {"function", Json{{"name", tool.name()},
                                             {"description", tool.description()},
                                             {"parameters", modelToolSchema(*tool.inputSchema())}}}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

ModelEventStream OpenAiChatAdapter::stream(ModelRequest request, CancellationToken token) const {
  HttpHeaders headers;
  if (!config_.apiKey.empty()) headers.emplace_back("authorization", "Bearer " + config_.apiKey);
  return lazyStream<detail::ChatDecoder>([this, request = std::move(request)] { return body(request); },
                                         std::move(token), config_.endpoint, std::move(headers), transport_);
}

}  // namespace velmor::agent
