/*
 * Keeps an error's code, message and optional backend; the base is initialised first, so its text
 * is composed before the strings are moved.
 */
#include <velmor_native_bridge/errors/processing_exception.hpp>

#include <utility>

namespace velmor::native_bridge {

ProcessingException::ProcessingException(std::string code, std::string message, std::optional<std::string> backend)
    : std::runtime_error("ProcessingException(" + code + "): " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      backend_(std::move(backend)) {}

}  // namespace velmor::native_bridge
