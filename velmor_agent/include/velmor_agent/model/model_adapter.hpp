#pragma once
// The model adapters: one per provider protocol, each an immutable configuration (endpoint, model,
// API key, transport settings) that may serve any number of requests, also at once. The API key is
// sent only in its credential header and never appears in a message or a report.

#include <string>

#include <velmor_agent/model/model_event_stream.hpp>
#include <velmor_agent/model/sse_transport.hpp>

namespace velmor::agent {

class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;
  // The adapter must outlive the stream. Nothing happens until the stream is listened to; every failure, a body that
  // cannot be built included, comes out of the stream.
  [[nodiscard]] virtual ModelEventStream stream(ModelRequest request, CancellationToken token) const = 0;
};

// The validated configuration shared by the three adapters.
struct ModelEndpointConfig {
  std::string endpoint;
  std::string model;
  std::string apiKey;
};

// The endpoint is the base URL with its path replaced by the base path without trailing "/",
// then "/" and `pathPart`. AgentException(argument): "Expected an HTTP base URL without
// credentials, query or fragment" for anything but http or https with a host and without user
// information, query or fragment; "Plain HTTP is allowed only for loopback hosts" for http to any
// host but localhost, 127.0.0.0/8 and [::1] (the key would travel in clear); `invalidMessage` for
// a blank model or a key with a line break.
[[nodiscard]] ModelEndpointConfig composeModelEndpoint(const std::string& apiKey, const std::string& baseUrl,
                                                       const std::string& model, std::string_view pathPart,
                                                       const std::string& invalidMessage);

class SseProtocolAdapter : public ModelAdapter {
 public:
  [[nodiscard]] const std::string& endpoint() const noexcept { return config_.endpoint; }
  [[nodiscard]] const std::string& model() const noexcept { return config_.model; }
  [[nodiscard]] const ModelTransportSettings& transport() const noexcept { return transport_; }

  // The provider's JSON body of a request.
  [[nodiscard]] virtual Json body(const ModelRequest& request) const = 0;

 protected:
  SseProtocolAdapter(const std::string& apiKey, const std::string& baseUrl, const std::string& model,
                     std::string_view pathPart, ModelTransportSettings transport);
  [[nodiscard]] const std::string& apiKey() const noexcept { return config_.apiKey; }

 private:
  ModelEndpointConfig config_;
  ModelTransportSettings transport_;
};

class AnthropicMessagesAdapter final : public SseProtocolAdapter {
 public:
  AnthropicMessagesAdapter(const std::string& apiKey, const std::string& baseUrl, const std::string& model,
                           std::string_view pathPart = "messages", ModelTransportSettings transport = {})
      : SseProtocolAdapter(apiKey, baseUrl, model, pathPart, std::move(transport)) {}
  [[nodiscard]] Json body(const ModelRequest& request) const override;
  [[nodiscard]] ModelEventStream stream(ModelRequest request, CancellationToken token) const override;
};

class OpenAiResponsesAdapter final : public SseProtocolAdapter {
 public:
  OpenAiResponsesAdapter(const std::string& apiKey, const std::string& baseUrl, const std::string& model,
                         std::string_view pathPart = "responses", ModelTransportSettings transport = {})
      : SseProtocolAdapter(apiKey, baseUrl, model, pathPart, std::move(transport)) {}
  [[nodiscard]] Json body(const ModelRequest& request) const override;
  [[nodiscard]] ModelEventStream stream(ModelRequest request, CancellationToken token) const override;
};

class OpenAiChatAdapter final : public ModelAdapter {
 public:
  // Endpoint path "/chat/completions"; a blank model or a key with a line break is refused with
  // "Model is required and the API key must be valid".
  OpenAiChatAdapter(const std::string& apiKey, const std::string& baseUrl, const std::string& model,
                    ModelTransportSettings transport = {});
  [[nodiscard]] const std::string& endpoint() const noexcept { return config_.endpoint; }
  [[nodiscard]] const std::string& model() const noexcept { return config_.model; }
  [[nodiscard]] Json body(const ModelRequest& request) const;
  [[nodiscard]] ModelEventStream stream(ModelRequest request, CancellationToken token) const override;

 private:
  ModelEndpointConfig config_;
  ModelTransportSettings transport_;
};

}  // namespace velmor::agent
