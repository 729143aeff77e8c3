#pragma once
// The failures raised by the runtime itself (as opposed to the failures of the work it runs, which
// pass through unchanged).

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmor::async {

enum class AsyncErrorCode : std::uint8_t {
  brokenPromise,  // the producer went away without a result (task frame or completer destroyed)
  closed,         // a queue, worker or executor no longer accepts work
  timeout,        // a deadline passed before the awaited result arrived
  overflow,       // a deadline does not fit the clock
  misuse,         // the API was used against its contract (a second await of one task, ...)
};

class AsyncException : public std::runtime_error {
 public:
  AsyncException(AsyncErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ~AsyncException() override;  // the key function: the vtable is compiled once, in velmor_async

  [[nodiscard]] AsyncErrorCode code() const noexcept { return code_; }

 private:
  AsyncErrorCode code_;
};

}  // namespace velmor::async
