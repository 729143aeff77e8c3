#pragma once
// The failure that kept a timeline's editing session from opening, raised by the preview panel's
// start-up after it has reported the cause.

#include <exception>
#include <stdexcept>

namespace velmor::editor {

class EditorSessionStartupException : public std::runtime_error {
 public:
  // "Editor session startup failed: " and the text of the cause.
  explicit EditorSessionStartupException(std::exception_ptr error);
  [[nodiscard]] const std::exception_ptr& error() const noexcept { return error_; }

 private:
  std::exception_ptr error_;
};

}  // namespace velmor::editor
