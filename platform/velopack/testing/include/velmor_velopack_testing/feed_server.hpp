#pragma once
// A loopback HTTP/1.1 server for the updater's tests and benchmarks: 127.0.0.1 on a free port,
// one thread per connection, every answer closing its connection. A GET of a served path answers
// 200 with its body (a text, or a file sent with sendfile); a stalled path reads the request and
// answers nothing until `releaseStalls` or the server stops; any other path answers 404.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmor::velopack::testing {

class FeedServer {
 public:
  FeedServer();
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "") const;

  void serve(const std::string& path, std::string body);
  void serveFile(const std::string& path, const std::filesystem::path& file);
  void stall(const std::string& path);
  void releaseStalls();
  // GETs of `path` received, and answers to them fully sent (or given up on).
  [[nodiscard]] int requests(const std::string& path) const;
  [[nodiscard]] int answered(const std::string& path) const;

 private:
  struct Route {
    std::string body;
    std::filesystem::path file;
    bool stalled = false;
  };
  void acceptLoop();
  void answer(int connection);
  void reply(int connection, const std::string& path, const Route* route);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stalling_ = true;
  std::atomic<bool> stopping_{false};
  std::map<std::string, Route> routes_;
  std::map<std::string, int> requests_;
  std::map<std::string, int> answered_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace velmor::velopack::testing
