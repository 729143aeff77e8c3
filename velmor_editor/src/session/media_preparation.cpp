// Media preparation of the session.

#include <velmor_editor/session/editor_services.hpp>

namespace velmor::editor {

std::optional<std::int64_t> PreparedEditorMedia::audioTrackDurationMs(std::int64_t) const { return std::nullopt; }

}  // namespace velmor::editor
