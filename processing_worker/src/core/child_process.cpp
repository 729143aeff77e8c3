/*
 * Starts a program with posix_spawn, hands its output back line by line and reaps it. The
 * constructor wires up the child's input and output and keeps just the read end of the output
 * pipe. readLine() fills a buffer from that end and cuts lines from it until the pipe closes.
 * kill() and wait() share the stored exit status, which is set once the child is reaped, and the
 * destructor uses both on a child not yet waited for.
 */
#include <velmor_processing_worker/child_process.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmor::processing_worker {

// Close-on-exec keeps these ends out of spawned children; a child holding the write end of its own
// input would never see that input end. The copies made by dup2 stay open.
Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create a pipe");
  read = fds[0];
  write = fds[1];
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void Pipe::closeRead() noexcept {
  if (read >= 0) ::close(read);
  read = -1;
}

void Pipe::closeWrite() noexcept {
  if (write >= 0) ::close(write);
  write = -1;
}

// posix_spawn does not search PATH, so the first argument must be a path to the program.
ChildProcess::ChildProcess(const std::vector<std::string>& arguments, Options options) {
  if (arguments.empty()) throw std::runtime_error("No program to start");
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::optional<Pipe> output;
  if (options.pipeOutput) output.emplace();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.standardInput >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.standardInput, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The child never writes to the worker's own event stream.
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, output->write, 1);
  } else if (options.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored SIGPIPE would be inherited by the child; the default is restored so that it ends
  // when its reader has gone.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int error = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("Cannot start " + arguments.front() + ": " + std::strerror(error));
  }
  if (output) {
    // While this copy of the write end is open, the read end cannot report the end of the output.
    output->closeWrite();
    output_ = output->read;
    // The descriptor now belongs to output_; -1 stops the Pipe from closing it.
    output->read = -1;
  }
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill();
    wait();
  }
  if (output_ >= 0) ::close(output_);
}

ChildProcess::Read ChildProcess::readLine(std::string& line, std::chrono::milliseconds wait) {
  // One deadline for the whole call, so interrupted polls and partial lines do not extend the
  // wait.
  const auto giveUp = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Looked up before the time check, so a buffered line is returned even with a wait of zero.
    // "a\nbc" yields "a" and keeps "bc".
    const std::size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      line.assign(buffer_, 0, lf);
      buffer_.erase(0, lf + 1);
      return Read::line;
    }
    if (output_ < 0) return Read::end;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::timeout;
    pollfd watched{output_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Read::timeout;
    char chunk[4'096];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(output_);
      output_ = -1;
      // Text after the last LF still counts as a line; the next call then returns end.
      if (!buffer_.empty()) {
        line = std::move(buffer_);
        buffer_.clear();
        return Read::line;
      }
      return Read::end;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void ChildProcess::kill() noexcept {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

int ChildProcess::wait() noexcept {
  // A child can be reaped only once; later calls return the stored status.
  if (!status_) {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return *status_;
}

}  // namespace velmor::processing_worker
