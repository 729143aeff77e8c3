#pragma once
// What the model transport needs of an HTTP client, and nothing more: one POST with its headers
// (redirects never followed), the response's status and content type, the body as byte chunks,
// and a forced close. One client serves one request; the transport makes a new one each time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <velmor_async/task.hpp>

namespace velmor::agent {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct ModelHttpHead {
  int status = 0;
  // The Content-Type header as sent, none when absent.
  std::optional<std::string> contentType;
};

// How the client failed, in the transport's terms; the transport adds the stage.
enum class ModelHttpFailureKind : std::uint8_t { tls, socket, http };

class ModelHttpClientError : public std::runtime_error {
 public:
  ModelHttpClientError(ModelHttpFailureKind kind, std::optional<int> osErrorCode, const std::string& message)
      : std::runtime_error(message), kind_(kind), osErrorCode_(osErrorCode) {}
  [[nodiscard]] ModelHttpFailureKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::optional<int>& osErrorCode() const noexcept { return osErrorCode_; }

 private:
  ModelHttpFailureKind kind_;
  std::optional<int> osErrorCode_;
};

class ModelHttpClient {
 public:
  virtual ~ModelHttpClient() = default;
  // Sends the POST; resumes once the request is on its way (connected and written). Call once.
  virtual async::Task<> post(std::string url, HttpHeaders headers, std::string body) = 0;
  // Resumes once the response head has arrived.
  virtual async::Task<ModelHttpHead> head() = 0;
  // The next body chunk; none once the body has ended.
  virtual async::Task<std::optional<std::string>> read() = 0;
  // Breaks every pending operation at once (each fails); safe to repeat.
  virtual void forceClose() noexcept = 0;
};

using ModelHttpClientFactory = std::function<std::unique_ptr<ModelHttpClient>()>;

}  // namespace velmor::agent
