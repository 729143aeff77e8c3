/*
 * Plays scripted HTTP answers over real loopback sockets, so that a client meets exact bytes and
 * timing. The constructor opens the listening socket and then starts a thread that passes the
 * scripts one by one to serve, which takes one connection, reads and records its request and
 * writes the scripted answer. The test's thread follows progress through the request list, guarded
 * by the mutex, and the atomic flags. Socket waits are cut into 20 ms polls, so that stop_ is
 * noticed soon.
 */
#include "local_http_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::agent::testing {

namespace {

// The zeroed address asks for port 0, so the system picks a free one and getsockname tells which.
// The caller owns the returned descriptor.
int listenOnLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Waits up to `ms` for `fd` to be readable; false on the limit.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or an error also makes poll return above 0; the recv that follows then reports it.
  return ::poll(&p, 1, ms) > 0;
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

LocalHttpServer::LocalHttpServer(ServerScript script)
    : LocalHttpServer([&script] {
        // Built with push_back because a braced list would copy the script instead of moving it.
        std::vector<ServerScript> one;
        one.push_back(std::move(script));
        return one;
      }()) {}

LocalHttpServer::LocalHttpServer(std::vector<ServerScript> scripts) : scripts_(std::move(scripts)) {
  listener_ = listenOnLoopback(port_);
  // The socket already listens, so a client may connect before this thread first accepts; the
  // kernel queues the connection.
  thread_ = std::thread([this] {
    for (const ServerScript& script : scripts_) {
      if (stop_) break;
      serve(script);
    }
  });
}

LocalHttpServer::~LocalHttpServer() {
  // Set before the join, because a stalled connection may be waiting for nothing else. The
  // listener closes after the join, since the thread polls it until then.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

RecordedRequest LocalHttpServer::request() const {
  std::lock_guard lock(mutex_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LocalHttpServer::sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void LocalHttpServer::waitForClose(int fd) {
  char buffer[4096];
  while (!stop_) {
    if (!readable(fd, 20)) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Bytes that still arrive are dropped; an orderly close (0) or an error counts as the client
    // leaving. Ending through stop_ leaves the flag alone.
    if (n <= 0) {
      clientClosed_ = true;
      return;
    }
  }
}

void LocalHttpServer::serve(const ServerScript& script) {
  int fd = -1;
  while (!stop_ && fd < 0) {
    if (readable(listener_, 20)) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (fd < 0) return;
  std::string input;
  char buffer[65536];
  std::size_t headEnd = std::string::npos;
  while (!stop_ && headEnd == std::string::npos) {
    if (!readable(fd, 20)) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    // Such a connection uses up its script, yet no request is recorded for it.
    if (static_cast<unsigned char>(input.front()) == 0x16) {
      // A TLS handshake: answer in plain text, as a plain server would.
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(fd);
      return;
    }
    // Searches the whole input, so a blank line split between two reads is still found.
    headEnd = input.find("\r\n\r\n");
  }
  if (headEnd == std::string::npos) {
    ::close(fd);
    return;
  }
  RecordedRequest request;
  {
    const std::string head = input.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    // For "POST /v1/chat HTTP/1.1" the spaces are at 4 and 13, so this takes 13 - 4 - 1 = 8
    // characters from 5: "/v1/chat".
    request.path = first.substr(space + 1, first.rfind(' ') - space - 1);
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
      const std::size_t start = lineEnd + 2;
      // Moves on before the line is examined, so the continue below cannot loop on one line. The
      // last header yields npos, which ends the loop.
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[lower(line.substr(0, colon))] = value;
    }
  }
  std::size_t length = 0;
  if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
    length = std::stoul(found->second);
  }
  // The read that completed the head may already hold the start of the body; 4 skips the blank
  // line's bytes.
  request.body = input.substr(headEnd + 4);
  while (!stop_ && request.body.size() < length) {
    if (!readable(fd, 20)) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // Set after the request is stored, so a test that sees received() also finds the request.
  received_ = true;
  if (script.silent) {
    waitForClose(fd);
    ::close(fd);
    return;
  }

  std::string head = "HTTP/1.1 " + std::to_string(script.status) + " Status\r\n";
  for (const auto& [name, value] : script.headers) head += name + ": " + value + "\r\n";
  if (script.contentLength) {
    std::size_t total = 0;
    for (const ScriptPiece& piece : script.body) total += piece.bytes.size();
    head += "Content-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n";
  } else {
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  }
  bool open = sendAll(fd, head);
  // Marks the attempt to send the head, before any body byte goes out.
  answered_ = true;
  if (script.holdBody) {
    waitForClose(fd);
    ::close(fd);
    return;
  }
  for (const ScriptPiece& piece : script.body) {
    if (!open || stop_) break;
    if (piece.delayBefore.count() > 0) std::this_thread::sleep_for(piece.delayBefore);
    if (script.beforePiece) script.beforePiece(static_cast<std::size_t>(&piece - script.body.data()));
    // A chunk of size 0 would end a chunked body, so an empty piece sends nothing; its delay and
    // hook have still run.
    if (piece.bytes.empty()) continue;
    if (script.contentLength) {
      open = sendAll(fd, piece.bytes);
      continue;
    }
    char size[32];
    // Chunk sizes are hexadecimal: 26 bytes give "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.bytes.size());
    open = sendAll(fd, size + piece.bytes + "\r\n");
  }
  if (open && script.contentLength) {
    ::shutdown(fd, SHUT_WR);
    // Only the sending side is shut, so the client reads the end of the answer while the server
    // waits for it to close.
    waitForClose(fd);
  } else if (open) {
    // An earlyClose matches neither branch and goes straight to the close, leaving the chunked
    // body without its final chunk.
    if (script.end == ScriptEnd::complete) {
      sendAll(fd, "0\r\n\r\n");
      ::shutdown(fd, SHUT_WR);
      waitForClose(fd);
    } else if (script.end == ScriptEnd::stall) {
      waitForClose(fd);
    }
  } else {
    clientClosed_ = true;
  }
  ::close(fd);
}

std::uint16_t closedLoopbackPort() {
  std::uint16_t port = 0;
  const int fd = listenOnLoopback(port);
  ::close(fd);
  return port;
}

}  // namespace velmor::agent::testing
