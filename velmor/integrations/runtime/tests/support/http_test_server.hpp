#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the download tests: each connection on a thread of its
// own, answering GET requests from a table of files, whole or chunked, at a pace, cut short, with
// another status, or not at all.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::integrations::runtime::testing {

struct ServedFile {
  std::string body;
  int status = 200;
  bool chunked = false;                      // Transfer-Encoding: chunked instead of Content-Length
  std::size_t piece = 64 * 1024;             // bytes written at a time
  std::chrono::milliseconds pause{0};        // between pieces
  std::size_t cutAfter = std::string::npos;  // close the connection after this many body bytes
  bool silent = false;                       // read the request and never answer
};

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  void serve(const std::string& path, ServedFile file);
  [[nodiscard]] std::string url(const std::string& path) const;
  // The request heads received so far, in order.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  void acceptLoop();
  void answer(int connection);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const ServedFile>> files_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace velmor::integrations::runtime::testing
