/*
 * Answers a chat client over a loopback socket with a scripted conversation. A background thread
 * takes connections one at a time, reads a request, records it, has the reply chosen, sends it and
 * closes the connection. The server keeps no place in the conversation: it counts the tool results
 * in the request itself, and takes the ids and tool names for the next call from that same
 * request. The owner's thread shares the recorded requests, under a mutex, and two atomic flags,
 * one to stop and one to cut a stream.
 */
#include "model_server.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::app_check {

namespace {

using nlohmann::json;

// send() may take fewer bytes than offered, so the rest is offered again. MSG_NOSIGNAL turns a
// client that has gone away into a false return; without it SIGPIPE would end the whole process.
bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The size line is in hexadecimal: 26 bytes go out under "1a". An empty piece would read as the
// final chunk and end the body early, so callers must pass at least one byte.
std::string chunk(const std::string& piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

std::string event(const json& delta, const char* finish = nullptr) {
  json choice{{"index", 0}, {"delta", delta}, {"finish_reason", finish ? json(finish) : json(nullptr)}};
  json body{{"id", "chatcmpl-velmor"},
            {"object", "chat.completion.chunk"},
            {"model", "velmor-test-model"},
            {"choices", json::array({choice})}};
  return "data: " + body.dump() + "\n\n";
}

// The function named in the request's tools whose name ends in `suffix` after a separator.
std::string toolNamed(const json& body, const std::string& suffix) {
  // The first match wins. The name must be longer than the suffix and hold "timeline" somewhere;
  // with no match the result is an empty string.
  for (const json& tool : body.value("tools", json::array())) {
    const std::string name = tool.value("function", json::object()).value("name", "");
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        name.find("timeline") != std::string::npos) {
      return name;
    }
  }
  return {};
}

// A tool call streamed as a real server does: the name first, the arguments in three pieces.
std::vector<std::string> toolCallEvents(const std::string& id, const std::string& name, const json& arguments) {
  const std::string text = arguments.dump();
  std::vector<std::string> events{event({{"role", "assistant"}, {"content", nullptr}})};
  events.push_back(event(
      {{"tool_calls",
        json::array(
            {{{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", ""}}}}})}}));
  // The last piece takes the remainder: 20 bytes split as 6, 6 and 8. The arguments "{}" give a
  // third of 0, so two empty pieces come before the whole text.
  const std::size_t third = text.size() / 3;
  for (const std::string& piece : {text.substr(0, third), text.substr(third, third), text.substr(2 * third)}) {
    events.push_back(event({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", piece}}}}})}}));
  }
  events.push_back(event(json::object(), "tool_calls"));
  return events;
}

std::vector<std::string> textEvents(const std::string& text) {
  std::vector<std::string> events{event({{"role", "assistant"}, {"content", ""}})};
  // The 37 bytes of kReply become pieces of 12, 12, 12 and 1. The cut is by bytes, so the text
  // must stay ASCII: half a multi-byte character would make dump() throw.
  for (std::size_t at = 0; at < text.size(); at += 12) events.push_back(event({{"content", text.substr(at, 12)}}));
  events.push_back(event(json::object(), "stop"));
  return events;
}

// The workspace of the timeline in velmor_workspaces' result: the target whose tool set holds
// timeline_query (the result's text is itself JSON).
std::string timelineWorkspace(const std::string& result) {
  std::string found;
  const std::function<void(const json&)> visit = [&](const json& node) {
    if (node.is_object() && node.contains("targets") && node.contains("toolSets")) {
      for (const json& target : node["targets"]) {
        // A target refers to its tool set by id; an unknown id gives an empty list, and the target
        // is passed over.
        const json& tools = node["toolSets"].value(target.value("toolSetId", ""), json::array());
        for (const json& tool : tools) {
          if (tool == "timeline_query" && found.empty()) found = target.value("workspaceId", "");
        }
      }
    } else if (node.is_object()) {
      for (const auto& item : node.items()) visit(item.value());
    } else if (node.is_string() && found.empty()) {
      // Parsing without exceptions turns ordinary text into a discarded value, which is not
      // structured, so just strings holding an object or array are followed further.
      const json inner = json::parse(node.get<std::string>(), nullptr, false);
      if (inner.is_structured()) visit(inner);
    }
  };
  const json parsed = json::parse(result, nullptr, false);
  if (!parsed.is_discarded()) visit(parsed);
  return found;
}

// Whether the request's function `name` has the parameter `parameter`.
bool takes(const json& body, const std::string& name, const std::string& parameter) {
  for (const json& tool : body.value("tools", json::array())) {
    const json& function = tool.value("function", json::object());
    if (function.value("name", "") != name) continue;
    return function.value("parameters", json::object()).value("properties", json::object()).contains(parameter);
  }
  return false;
}

// The messages since the person's last one that carry tool results.
std::vector<std::string> toolResults(const json& body) {
  // Clearing at every user message makes the count start again with each turn: user, tool, tool,
  // user, tool gives one result.
  std::vector<std::string> results;
  for (const json& message : body.value("messages", json::array())) {
    const std::string role = message.value("role", "");
    if (role == "user") results.clear();
    if (role == "tool")
      results.push_back(message.value("content", json("")).is_string() ? message.value("content", std::string())
                                                                       : message.at("content").dump());
  }
  return results;
}

}  // namespace

// Port 0 in the zeroed address lets the system pick a free port, and getsockname() reads back
// which one. The thread starts last, once the listener and port are set.
ModelServer::ModelServer(std::string key) : key_(std::move(key)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the model server cannot listen on the loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd wait{listener_, POLLIN, 0};
      // The 100 ms timeout lets the loop look at stop_ again even when no client connects.
      if (::poll(&wait, 1, 100) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  });
}

// The thread must be joined before the listener is closed, since it still polls and accepts on
// that descriptor.
ModelServer::~ModelServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<ModelRequest> ModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ModelServer::serve(int fd) {
  // One request a connection: the head, then a Content-Length body.
  std::string data;
  char buffer[65536];
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  // With the head ending at byte 100 and a length of 50, reading goes on until 154 bytes are in,
  // the 4 being the blank line. Without a Content-Length the head alone is enough. A client silent
  // for 10 seconds is dropped unrecorded.
  while (headEnd == std::string::npos || data.size() < headEnd + 4 + length) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 10000) <= 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      static const std::regex contentLength("\r\ncontent-length: *([0-9]+)", std::regex::icase);
      std::smatch m;
      const std::string head = data.substr(0, headEnd);
      if (std::regex_search(head, m, contentLength)) length = std::stoul(m[1]);
    }
  }
  ModelRequest request;
  const std::string head = data.substr(0, headEnd);
  request.method = head.substr(0, head.find(' '));
  // The path lies between the first two spaces: in "GET /v1/models HTTP/1.1" they are at 3 and 14,
  // giving 10 characters from 4.
  request.path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
  static const std::regex authorization("\r\nauthorization: *([^\r]*)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(head, m, authorization)) request.authorization = m[1];
  request.body = json::parse(data.substr(headEnd + 4, length), nullptr, false);
  if (request.body.is_discarded()) request.body = nullptr;
  {
    // Recorded before the reply is sent, so a client that has its answer can already be found in
    // requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  bool cut = false;
  const std::string reply = answer(request, cut);
  // What was asked and answered, for a look after a failed run.
  if (const char* log = std::getenv("VELMOR_APP_CHECK_MODEL_LOG")) {
    std::ofstream(log, std::ios::app) << request.method << ' ' << request.path << '\n'
                                      << request.body.dump() << '\n'
                                      << reply << "\n----\n";
  }
  sendAll(fd, reply);
  if (cut) ::shutdown(fd, SHUT_RDWR);
}

std::string ModelServer::answer(const ModelRequest& request, bool& cut) {
  const auto plain = [](int status, const json& body) {
    const std::string text = body.dump();
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\n\r\n" + text;
  };
  // The key is checked before the path, so a wrong key gets 401 whatever was asked for.
  if (request.authorization != "Bearer " + key_) {
    return plain(401, {{"error", {{"message", "Incorrect API key provided."}, {"type", "invalid_request_error"}}}});
  }
  if (request.method == "GET" && request.path.ends_with("/models")) {
    return plain(200,
                 {{"object", "list"}, {"data", json::array({{{"id", "velmor-test-model"}, {"object", "model"}}})}});
  }
  if (request.method != "POST" || !request.path.ends_with("/chat/completions") || !request.body.is_object()) {
    return plain(404, {{"error", {{"message", "not found"}}}});
  }
  // The editor's tools are loaded by search: find them, the timeline's workspace, its first clip, trim
  // it, then answer.
  const std::vector<std::string> results = toolResults(request.body);
  std::vector<std::string> events;
  // The number of results is the step: none yet means search, and four or more means the closing
  // text.
  if (results.empty()) {
    events = toolCallEvents("call_search", "tool_search", {{"query", "timeline_query timeline_trim"}});
  } else if (results.size() == 1) {
    events = toolCallEvents("call_workspaces", "velmor_workspaces", json::object());
  } else if (results.size() == 2) {
    events = toolCallEvents("call_query", toolNamed(request.body, "query"),
                            {{"workspaceId", timelineWorkspace(results[1])}});
  } else if (results.size() == 3) {
    static const std::regex firstClip(R"re("primaryClipIds"\s*:\s*\[\s*"([^"]+)")re");
    std::smatch m;
    const std::string clip = std::regex_search(results[2], m, firstClip) ? m[1].str() : "unknown";
    // 2/1 agrees with the 2 seconds that kReply announces.
    json arguments{{"workspaceId", timelineWorkspace(results[1])},
                   {"clipId", clip},
                   {"duration", {{"numerator", "2"}, {"denominator", 1}}}};
    if (takes(request.body, toolNamed(request.body, "trim"), "operationId"))
      arguments["operationId"] = "assistant-trim-1";
    events = toolCallEvents("call_trim", toolNamed(request.body, "trim"), arguments);
  } else {
    events = textEvents(kReply);
  }
  events.push_back("data: [DONE]\n\n");
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // exchange() reads and clears the flag in one step, so one request for a cut affects one stream.
  // Replies returned above, such as the model list, do not use it up.
  if (cut_.exchange(false)) {
    cut = true;
    const std::string& partial = events.at(1);
    // Half an event goes out as a well-formed chunk, but the closing zero chunk is left off, so
    // the client can tell the body is incomplete.
    return reply + chunk(events[0]) + chunk(partial.substr(0, partial.size() / 2));
  }
  // Each event in its own chunk, one of them split across two.
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The first 7 bytes are "data: {", so a client has to join chunks before it can parse this
    // event.
    if (i == 1 && events[i].size() > 8) {
      reply += chunk(events[i].substr(0, 7)) + chunk(events[i].substr(7));
    } else {
      reply += chunk(events[i]);
    }
  }
  return reply + "0\r\n\r\n";
}

}  // namespace velmor::app_check
