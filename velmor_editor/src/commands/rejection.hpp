#pragma once
// The refusal a command step throws: a code of the rejection vocabulary and a text.

#include <velmor_editor/commands/result.hpp>

namespace velmor::editor::detail {

[[noreturn]] inline void reject(const char* code, const char* message) { throw CommandRejected(code, message); }

}  // namespace velmor::editor::detail
