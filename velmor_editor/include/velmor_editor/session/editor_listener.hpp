#pragma once
// The callback a session's listeners register: called after every change, removed by identity.
// Its own header, so that holders of a registration need not read the whole session.

#include <functional>
#include <memory>

namespace velmor::editor {

using EditorListener = std::shared_ptr<const std::function<void()>>;

}  // namespace velmor::editor
