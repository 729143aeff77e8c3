/*
 * Accepts loopback connections on one thread and answers each on a thread of its own, reading one
 * request head, noting it and sending the file registered for its path. The file's settings decide
 * the framing, pace, cut and silence of the answer. The file table, the noted heads and the list
 * of threads are shared under one mutex, which is not held while sending. Loops that wait check
 * stopping_, so the destructor can join every thread.
 */
#include "http_test_server.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::integrations::runtime::testing {
namespace {

// send() may take only part of the data, so this goes on until all is written. MSG_NOSIGNAL turns
// a client that has hung up, as on a cancelled download, into a false result and not a SIGPIPE
// that would end the test process.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool sendAll(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

HttpTestServer::HttpTestServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname()
  // reads it back for url().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the test server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, as the loop uses the listening socket.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  // The order matters: the flag stops the loops, and joining the acceptor first means nobody can
  // add to connections_ while it is walked below.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  for (std::thread& connection : connections_) connection.join();
}

void HttpTestServer::serve(const std::string& path, ServedFile file) {
  std::lock_guard lock(mutex_);
  // Replaces the entry and not its content, so an answer under way keeps the file it started with.
  files_[path] = std::make_shared<const ServedFile>(std::move(file));
}

std::string HttpTestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // Wakes every 50 ms without a client to look at stopping_ again.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] {
      answer(connection);
      ::close(connection);
    });
  }
}

void HttpTestServer::answer(int connection) {
  std::string head;
  char buffer[4096];
  // A head may arrive in several parts, so it is gathered up to the blank line that ends it.
  while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // For "GET /a/1/b HTTP/1.1" start is 4 and the next space is at 10, which gives the six
  // characters "/a/1/b".
  const std::size_t start = head.find(' ') + 1;
  const std::string path = head.substr(start, head.find(' ', start) - start);
  std::shared_ptr<const ServedFile> served;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
    const auto found = files_.find(path);
    served = found != files_.end() ? found->second
                                   : std::make_shared<const ServedFile>(ServedFile{.body = "missing", .status = 404});
  }
  const ServedFile& file = *served;
  // Holds the connection open, since closing it would be an answer of a kind.
  if (file.silent) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  std::string response = "HTTP/1.1 " + std::to_string(file.status) + " " + reason(file.status) + "\r\n";
  // Content-Length gives the full body even when cutAfter will stop it early, so the client can
  // tell that bytes are missing.
  response +=
      file.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(file.body.size()) + "\r\n";
  response += "Connection: close\r\n\r\n";
  if (!sendAll(connection, response)) return;
  std::size_t sent = 0;
  while (sent < file.body.size() && !stopping_) {
    std::size_t size = std::min(file.piece, file.body.size() - sent);
    // With a body of 50,000, a piece of 65,536 and cutAfter 20,000, the first pass shrinks the
    // size to 20,000 and the second returns. The default cutAfter is the largest size and never
    // limits.
    if (sent < file.cutAfter) size = std::min(size, file.cutAfter - sent);
    if (sent >= file.cutAfter) return;
    if (file.chunked) {
      char length[32];
      // Chunk lengths are hexadecimal: 4096 goes out as 1000.
      std::snprintf(length, sizeof(length), "%zx\r\n", size);
      if (!sendAll(connection, length)) return;
    }
    if (!sendAll(connection, file.body.data() + sent, size)) return;
    if (file.chunked && !sendAll(connection, "\r\n")) return;
    sent += size;
    if (file.pause.count() > 0) std::this_thread::sleep_for(file.pause);
  }
  // The empty chunk marks a complete body, so it is sent only when all of it went out.
  if (file.chunked && sent >= file.body.size()) sendAll(connection, "0\r\n\r\n");
}

}  // namespace velmor::integrations::runtime::testing
