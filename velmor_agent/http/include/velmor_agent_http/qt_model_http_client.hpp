#pragma once
// The model requests' HTTP client on QtNetwork: one HTTP/1.1 exchange on a new QSslSocket per
// request (plain or TLS, nothing reused), redirects never followed, the body streamed chunk by
// chunk as it arrives, and abort() as the forced close. Written over the socket rather than
// QNetworkAccessManager because QNAM holds back the head of a 401 or 407 answer until its whole
// body has arrived (it may want to retry with credentials), so a server that holds back the body
// would keep the request waiting for its deadline. Use it on the thread of a running QtExecutor.

#include <velmor_agent/model/model_http_client.hpp>

namespace velmor::agent {

[[nodiscard]] std::unique_ptr<ModelHttpClient> makeQtModelHttpClient();

// A factory for ModelTransportSettings::clientFactory.
[[nodiscard]] ModelHttpClientFactory qtModelHttpClientFactory();

}  // namespace velmor::agent
