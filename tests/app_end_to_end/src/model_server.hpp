#pragma once
// The assistant's model provider for the run: a loopback HTTP/1.1 server speaking the OpenAI Chat
// Completions stream as a real server does (server-sent events in chunked coding, tool-call
// arguments split over several events, "[DONE]"). It checks the key, and plays a person's request
// to trim the first clip: it searches for the timeline tools, lists the workspaces, asks for the
// timeline through the query tool then named in the request's "tools", calls the trim tool named
// there on the first clip, reads its result and answers.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <velmor_base/json.hpp>

namespace velmor::app_check {

struct ModelRequest {
  std::string method;
  std::string path;
  std::string authorization;
  nlohmann::json body;  // null when it was not JSON
};

class ModelServer {
 public:
  explicit ModelServer(std::string key);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<ModelRequest> requests() const;
  // The next chat stream is cut in the middle of an event, its connection closed.
  void cutNextStream() { cut_ = true; }
  static constexpr const char* kReply = "The first clip is now 2 seconds long.";

 private:
  void serve(int fd);
  std::string answer(const ModelRequest& request, bool& cut);
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string key_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<ModelRequest> requests_;
};

}  // namespace velmor::app_check
