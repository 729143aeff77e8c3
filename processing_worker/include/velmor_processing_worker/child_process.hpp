#pragma once
// A helper program started without a shell; its output is read line by line with a time limit
// per wait, so that the caller can look for a stop in between.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmor::processing_worker {

class ChildProcess {
 public:
  struct Options {
    int standardInput = -1;  // an fd to give as its input; /dev/null otherwise
    bool pipeOutput = true;  // false: its output goes to outputFd
    int outputFd = -1;
  };
  // Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::vector<std::string>& arguments, Options options);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  enum class Read { line, timeout, end };
  // The next line of its output (LF removed) within `wait`.
  Read readLine(std::string& line, std::chrono::milliseconds wait);
  void kill() noexcept;
  // Its exit code, -1 when a signal ended it.
  int wait() noexcept;

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// The two ends of a pipe whose descriptors close on exec.
struct Pipe {
  Pipe();
  ~Pipe();
  void closeRead() noexcept;
  void closeWrite() noexcept;
  int read = -1;
  int write = -1;
};

}  // namespace velmor::processing_worker
