#pragma once
// The model requests' HTTP client on QtNetwork: a new QNetworkAccessManager per request (no
// connection is reused), redirects never followed, the body streamed chunk by chunk, and abort()
// as the forced close. Use it on the thread of a running QtExecutor.

#include <velmor_agent/model/model_http_client.hpp>

namespace velmor::agent {

[[nodiscard]] std::unique_ptr<ModelHttpClient> makeQtModelHttpClient();

// A factory for ModelTransportSettings::clientFactory.
[[nodiscard]] ModelHttpClientFactory qtModelHttpClientFactory();

}  // namespace velmor::agent
