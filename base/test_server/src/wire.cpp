/*
 * Lets a client and a server on one machine find each other and exchange one request and one
 * reply. A key made from a process and a program file becomes a Unix socket name, so both sides
 * meet by computing the same key. The client then sends a single message holding a header,
 * NUL-ended strings and three descriptors, and gets back a small fixed-size reply. Messages travel
 * over seqpacket sockets, which keep their boundaries, so the code needs no length prefix and no
 * loop for partial reads. Failures come back as -1, false or an empty optional.
 */
#include "velmor_test_server/wire.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmor::test_server {
namespace {

constexpr std::uint32_t kRequestMagic = 0x56545331;  // "VTS1"
// A request larger than this is refused, and the case runs plain.
constexpr std::size_t kLargestRequest = 192 * 1024;

struct RequestHeader {
  std::uint32_t magic;
  std::uint32_t fileMask;
  std::uint32_t argumentCount;
  std::uint32_t environmentCount;
};

// The kind travels as a plain number so that receiveReply can check its range before casting it to
// the enum.
struct WireReply {
  std::uint32_t kind;
  std::int32_t waitStatus;
};

// The fields of /proc/<pid>/stat after the command name, which may hold spaces and parentheses.
std::optional<std::vector<std::string>> statFields(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The last parenthesis ends the command name even if the name holds one: "7 (a) b) S 1" gives
  // the fields S and 1.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Returns the exact length in use, because the kernel compares abstract names by length and
// trailing NULs would count as part of the name. Both ends must therefore compute it here.
socklen_t addressOf(const ServerKey& key, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string name = "velmor-test-server " + encodeKey(key);
  // A leading NUL puts the name in the abstract namespace.
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

void appendString(std::string& out, const std::string& value) {
  out.append(value);
  out.push_back('\0');
}

// A seqpacket socket at key's address, set up by step (connect, or bind and listen); -1 with the
// step's errno where either fails.
template <typename Step>
int socketAt(const ServerKey& key, Step step) {
  sockaddr_un address;
  const socklen_t length = addressOf(key, address);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!step(fd, reinterpret_cast<const sockaddr*>(&address), length)) {
    // close() may overwrite errno, and the caller needs the reason that step failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

// Pairs with the pid to identify a process, since a pid alone can be reused after its process
// ends.
std::optional<std::uint64_t> processStartTime(pid_t pid) {
  // Field 22 of stat, the 20th after the command name.
  const auto fields = statFields("/proc/" + std::to_string(pid) + "/stat");
  if (!fields || fields->size() < 20) return std::nullopt;
  return std::stoull((*fields)[19]);
}

int threadCount() {
  const auto fields = statFields("/proc/self/stat");
  // Index 0 is field 3 of stat, so the thread count, field 20, is at index 17. An unreadable stat
  // gives -1, which a caller must not take for a single thread.
  if (!fields || fields->size() < 18) return -1;
  return std::stoi((*fields)[17]);
}

// Replacing or rewriting the program changes its inode, times or size, and so the key and the
// socket address derived from it.
std::optional<ServerKey> keyOfFile(const char* path, pid_t run, std::uint64_t runStart) {
  struct stat file{};
  if (::stat(path, &file) != 0) return std::nullopt;
  ServerKey key;
  key.run = run;
  key.runStart = runStart;
  key.device = file.st_dev;
  key.inode = file.st_ino;
  key.modifiedSeconds = file.st_mtim.tv_sec;
  key.modifiedNanoseconds = file.st_mtim.tv_nsec;
  key.size = file.st_size;
  return key;
}

std::optional<ServerKey> keyOf(const char* program, pid_t run) {
  const auto start = processStartTime(run);
  if (!start) return std::nullopt;
  return keyOfFile(program, run, *start);
}

// The order and the separating spaces must match decodeKey. The text is also part of the socket
// name, so a change here moves the address.
std::string encodeKey(const ServerKey& key) {
  std::ostringstream out;
  out << key.run << ' ' << key.runStart << ' ' << key.device << ' ' << key.inode << ' ' << key.modifiedSeconds << ' '
      << key.modifiedNanoseconds << ' ' << key.size;
  return out.str();
}

std::optional<ServerKey> decodeKey(const std::string& text) {
  std::istringstream in(text);
  ServerKey key;
  // Fewer than seven readable numbers fail the whole chain, so a partly filled key is not
  // returned.
  if (!(in >> key.run >> key.runStart >> key.device >> key.inode >> key.modifiedSeconds >> key.modifiedNanoseconds >>
        key.size)) {
    return std::nullopt;
  }
  return key;
}

int connectTo(const ServerKey& key) {
  return socketAt(
      key, [](int fd, const sockaddr* address, socklen_t length) { return ::connect(fd, address, length) == 0; });
}

int listenOn(const ServerKey& key) {
  return socketAt(key, [](int fd, const sockaddr* address, socklen_t length) {
    // bind fails while another socket holds the name, which leaves one listener for a key. An
    // abstract name goes away with its socket, so there is no stale file to remove first.
    return ::bind(fd, address, length) == 0 && ::listen(fd, 256) == 0;
  });
}

bool sendRequest(int socket, const Request& request) {
  RequestHeader header{kRequestMagic, static_cast<std::uint32_t>(request.fileMask),
                       static_cast<std::uint32_t>(request.arguments.size()),
                       static_cast<std::uint32_t>(request.environment.size())};
  // The header is copied in the machine's own byte order, which suffices as a Unix socket stays on
  // one host. With directory "/w", one argument "p" and no environment, the body is 16 + 3 + 2 =
  // 21 bytes.
  std::string body(reinterpret_cast<const char*>(&header), sizeof header);
  appendString(body, request.workingDirectory);
  for (const auto& argument : request.arguments) appendString(body, argument);
  for (const auto& variable : request.environment) appendString(body, variable);
  if (body.size() > kLargestRequest) return false;

  iovec part{body.data(), body.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * 3);
  // The kernel gives the receiver duplicates, so the sender still owns its three descriptors and
  // closes them itself.
  std::memcpy(CMSG_DATA(rights), request.descriptors.data(), sizeof(int) * 3);
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process.
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(body.size());
}

std::optional<Request> receiveRequest(int socket) {
  std::vector<char> body(kLargestRequest + 1);
  iovec part{body.data(), body.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  do {
    // Descriptors arrive already close-on-exec, leaving no gap in which another thread's exec
    // could inherit them.
    received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  Request request;
  int given = 0;
  // Descriptors are collected before the message is checked: once received they are open in this
  // process, and refuse must be able to close them.
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    const auto count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
      // Alignment padding in the control buffer can leave room for a fourth descriptor, which
      // would leak if it were not closed.
      if (given < 3) {
        request.descriptors[given++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  const auto refuse = [&]() -> std::optional<Request> {
    for (int fd : request.descriptors) {
      if (fd >= 0) ::close(fd);
    }
    return std::nullopt;
  };
  // The cast to a signed type makes a failed receive (-1) compare as too short; unsigned, it would
  // pass as huge. A closed peer gives 0 and is refused too.
  if (received < static_cast<ssize_t>(sizeof(RequestHeader)) || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      given != 3) {
    return refuse();
  }
  RequestHeader header;
  std::memcpy(&header, body.data(), sizeof header);
  if (header.magic != kRequestMagic) return refuse();
  request.fileMask = static_cast<mode_t>(header.fileMask);
  // The strings, each ending in NUL: the working directory, the arguments, the environment.
  std::vector<std::string> strings;
  std::size_t at = sizeof header;
  const auto end = static_cast<std::size_t>(received);
  while (at < end) {
    // The search is bounded by the bytes received, so a last string without its NUL is refused
    // rather than read past the end.
    const auto* stop = static_cast<const char*>(std::memchr(body.data() + at, '\0', end - at));
    if (stop == nullptr) return refuse();
    strings.emplace_back(static_cast<const char*>(body.data() + at), stop);
    at = static_cast<std::size_t>(stop - body.data()) + 1;
  }
  // Widening to size_t keeps the sum from wrapping where size_t has 64 bits: counts of 4294967295
  // and 1 would otherwise add up to 1 and match a lone string. The slices below rely on this
  // equality.
  if (strings.size() != 1 + std::size_t{header.argumentCount} + header.environmentCount || header.argumentCount == 0) {
    return refuse();
  }
  request.workingDirectory = std::move(strings[0]);
  request.arguments.assign(strings.begin() + 1, strings.begin() + 1 + header.argumentCount);
  request.environment.assign(strings.begin() + 1 + header.argumentCount, strings.end());
  return request;
}

bool sendReply(int socket, Reply reply) {
  const WireReply wire{static_cast<std::uint32_t>(reply.kind), reply.waitStatus};
  ssize_t sent;
  do {
    sent = ::send(socket, &wire, sizeof wire, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof wire);
}

std::optional<Reply> receiveReply(int socket) {
  WireReply wire{};
  ssize_t received;
  do {
    received = ::recv(socket, &wire, sizeof wire, 0);
  } while (received < 0 && errno == EINTR);
  // A peer that closes without replying gives 0 bytes, which ends here as no reply.
  if (received != static_cast<ssize_t>(sizeof wire)) return std::nullopt;
  // A kind added to the enum beyond 3 is dropped here until this range grows with it.
  if (wire.kind < 1 || wire.kind > 3) return std::nullopt;
  return Reply{static_cast<ReplyKind>(wire.kind), wire.waitStatus};
}

}  // namespace velmor::test_server
