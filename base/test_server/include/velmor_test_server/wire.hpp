#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// What a test program's launcher and the program's fork server say to each other over a Unix
// socket of the abstract namespace (nothing on disk to go stale). A server is keyed by the run that
// started it (the launcher's parent, by pid and start time: two CTest runs never share one) and by
// the program file (device, inode, modification time and size: a rebuilt program gets a server of
// its own).
namespace velmor::test_server {

// Set only in the environment of a program started as a server: the fields of a ServerKey and the
// descriptor of the pipe on which it says that it listens.
inline constexpr const char* kServeVariable = "VELMOR_TEST_SERVE";

struct ServerKey {
  pid_t run = 0;
  std::uint64_t runStart = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t size = 0;

  bool operator==(const ServerKey&) const = default;
};

// The key of `program` started under `run`; nullopt when either cannot be read.
std::optional<ServerKey> keyOf(const char* program, pid_t run);
// The key of the file a process runs (a path such as /proc/self/exe).
std::optional<ServerKey> keyOfFile(const char* path, pid_t run, std::uint64_t runStart);
std::string encodeKey(const ServerKey& key);
std::optional<ServerKey> decodeKey(const std::string& text);

// A process's start time (clock ticks since boot), which with its pid names it for good.
std::optional<std::uint64_t> processStartTime(pid_t pid);
// The calling process's threads.
int threadCount();

// A connected or listening SOCK_SEQPACKET socket (close-on-exec), or -1 with errno set.
int connectTo(const ServerKey& key);
int listenOn(const ServerKey& key);

// A case to run: what the launcher's process would have given the program.
struct Request {
  std::string workingDirectory;
  mode_t fileMask = 022;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::array<int, 3> descriptors{-1, -1, -1};  // standard input, output and error
};

enum class ReplyKind : std::uint32_t {
  kRunPlain = 1,  // the server cannot fork: the launcher runs the program itself
  kStarted = 2,   // the case runs; a kFinished follows
  kFinished = 3,  // the case's wait status
};

struct Reply {
  ReplyKind kind = ReplyKind::kRunPlain;
  int waitStatus = 0;
};

// Each is one message; false or nullopt when the peer is gone or the message is malformed.
bool sendRequest(int socket, const Request& request);
std::optional<Request> receiveRequest(int socket);
bool sendReply(int socket, Reply reply);
std::optional<Reply> receiveReply(int socket);

}  // namespace velmor::test_server
