/*
 * Serves canned answers over loopback sockets. The accept thread hands each connection to a thread
 * of its own, which reads one request, looks up its route under the mutex and replies with the
 * mutex released. The same mutex guards the routes, the counters and the stall flag; a condition
 * variable holds stalled requests and a pipe wakes the accept thread for shutdown.
 */
#include <velmor_velopack_testing/feed_server.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::velopack::testing {
namespace {

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a client that hung up into an error return; otherwise SIGPIPE could end
    // the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sendFile(int fd, const std::filesystem::path& path) {
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  struct stat info{};
  ::fstat(file, &info);
  off_t offset = 0;
  bool ok = true;
  while (offset < info.st_size) {
    // sendfile advances offset itself, so a partial send resumes where it stopped.
    const ssize_t n = ::sendfile(fd, file, &offset, static_cast<std::size_t>(info.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
  }
  ::close(file);
  return ok;
}

// The path of a request's first line "GET <path> HTTP/1.1", read up to the blank line.
std::string requestPath(int fd) {
  std::string head;
  char buffer[2048];
  // The size limit ends the loop for a client that never sends the blank line.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (!head.starts_with("GET ")) return {};
  // The search starts after "GET ": for "GET /feed HTTP/1.1" the next space is at 9, so 5
  // characters from 4 give "/feed". A query string stays part of the path.
  const std::size_t end = head.find(' ', 4);
  return end == std::string::npos ? std::string() : head.substr(4, end - 4);
}

}  // namespace

FeedServer::FeedServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Listening
  // begins before the thread starts, so clients can connect as soon as the constructor returns.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("the feed server cannot listen");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FeedServer::~FeedServer() {
  // The order matters: the flag and the release let stalled threads finish, and the pipe wakes the
  // accept loop from its poll. The acceptor is joined first because it is what adds to
  // connections_.
  stopping_ = true;
  releaseStalls();
  (void)::write(wake_[1], "x", 1);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FeedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FeedServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{std::move(body), {}, false};
}

void FeedServer::serveFile(const std::string& path, const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{{}, file, false};
}

void FeedServer::stall(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{{}, {}, true};
  // Arms stalling again for every stalled path, even after an earlier releaseStalls.
  stalling_ = true;
}

void FeedServer::releaseStalls() {
  {
    // Changing the flag under the mutex keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard lock(mutex_);
    stalling_ = false;
  }
  released_.notify_all();
}

int FeedServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(path);
  return found == requests_.end() ? 0 : found->second;
}

int FeedServer::answered(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = answered_.find(path);
  return found == answered_.end() ? 0 : found->second;
}

void FeedServer::acceptLoop() {
  while (!stopping_) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, connection] { answer(connection); });
  }
}

void FeedServer::answer(int connection) {
  const std::string path = requestPath(connection);
  std::unique_lock lock(mutex_);
  ++requests_[path];
  const auto found = routes_.find(path);
  // A copy, so the reply can run unlocked while a test replaces the route.
  Route route = found == routes_.end() ? Route{} : found->second;
  const bool known = found != routes_.end();
  if (route.stalled) released_.wait(lock, [&] { return !stalling_ || stopping_; });
  lock.unlock();
  // A released stall gets no reply at all: the client just sees the connection close.
  if (!route.stalled) reply(connection, path, known ? &route : nullptr);
  ::close(connection);
  lock.lock();
  // Counted after the close, so a test that sees the count knows the connection is finished.
  ++answered_[path];
}

void FeedServer::reply(int connection, const std::string&, const Route* route) {
  if (route == nullptr) {
    sendAll(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::uintmax_t size = route->body.size();
  // The length goes out in the header before any content, so the file must not change while it is
  // being served.
  if (!route->file.empty()) size = std::filesystem::file_size(route->file);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                           "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  if (!sendAll(connection, head)) return;
  if (route->file.empty()) {
    sendAll(connection, route->body);
  } else {
    sendFile(connection, route->file);
  }
}

}  // namespace velmor::velopack::testing
