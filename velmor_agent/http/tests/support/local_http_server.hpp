#pragma once
// A local HTTP/1.1 server for the model transport's tests: connections on 127.0.0.1, one at a time, served
// on its own thread. It records the request and replays a script: status, headers, a chunked
// body in pieces with delays, then a clean end, an early close, or a stall until the client goes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmor::agent::testing {

struct ScriptPiece {
  std::string bytes;
  std::chrono::milliseconds delayBefore{0};
};

enum class ScriptEnd { complete, earlyClose, stall };

struct ServerScript {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/event-stream"}};
  std::vector<ScriptPiece> body;
  ScriptEnd end = ScriptEnd::complete;
  // Sends the head, then holds back the body until the client goes.
  bool holdBody = false;
  // Reads the request and never answers.
  bool silent = false;
  // Frames the body by Content-Length (the pieces' total) instead of chunked coding.
  bool contentLength = false;
  // Runs on the server's thread before each piece goes, with its index: a test holds a piece
  // back until the client has shown what came before it, whatever the machine's load.
  std::function<void(std::size_t piece)> beforePiece;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  // Names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
};

class LocalHttpServer {
 public:
  explicit LocalHttpServer(ServerScript script);
  // One script per connection, in the order the connections come.
  explicit LocalHttpServer(std::vector<ServerScript> scripts);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The latest request; every request in order.
  [[nodiscard]] RecordedRequest request() const;
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // The client closed the connection while the server still held it.
  [[nodiscard]] bool sawClientClose() const noexcept { return clientClosed_.load(); }
  [[nodiscard]] bool answered() const noexcept { return answered_.load(); }
  [[nodiscard]] bool received() const noexcept { return received_.load(); }

 private:
  void serve(const ServerScript& script);
  bool sendAll(int fd, const std::string& bytes);
  void waitForClose(int fd);

  std::vector<ServerScript> scripts_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> clientClosed_{false};
  std::atomic<bool> answered_{false};
  std::atomic<bool> received_{false};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// A port on 127.0.0.1 with nobody listening.
std::uint16_t closedLoopbackPort();

}  // namespace velmor::agent::testing
