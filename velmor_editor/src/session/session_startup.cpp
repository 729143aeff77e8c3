/*
 * Turns a failed startup's exception into a runtime error that carries its text and keeps the
 * original pointer.
 */
#include <velmor_editor/session/session_startup.hpp>

#include <string>
#include <utility>

#include <velmor_editor/session/diagnostics.hpp>

namespace velmor::editor {

// The base is initialised before error_, so errorText reads the pointer before it is moved away.
EditorSessionStartupException::EditorSessionStartupException(std::exception_ptr error)
    : std::runtime_error("Editor session startup failed: " + errorText(error)), error_(std::move(error)) {}

}  // namespace velmor::editor
