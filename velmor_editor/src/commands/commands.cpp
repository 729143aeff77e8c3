/*
 * Builds command objects for preview control, source preview and outcome checks. The preview
 * constructors derive the operation for their base class from the action through operationOf, then
 * keep the action and its arguments. The outcome command checks the number of expectations before
 * it stores frozen versions of them.
 */
#include <velmor_editor/commands/commands.hpp>

namespace velmor::editor {

namespace {
// The rejection text below repeats this number and has to change with it.
constexpr std::size_t kMaximumExpectations = 200;
}

// Retry leaves the switch by break, so the function has a result on each path; a value outside the
// enum would also become retryPreview.
EditorOperation operationOf(PreviewAction action) noexcept {
  switch (action) {
    case PreviewAction::play:
      return EditorOperation::playPreview;
    case PreviewAction::pause:
      return EditorOperation::pausePreview;
    case PreviewAction::seek:
      return EditorOperation::seekPreview;
    case PreviewAction::retry:
      break;
  }
  return EditorOperation::retryPreview;
}

// Follows the same pattern, with seekSource as the result after the switch.
EditorOperation operationOf(SourcePreviewAction action) noexcept {
  switch (action) {
    case SourcePreviewAction::query:
      return EditorOperation::querySource;
    case SourcePreviewAction::open:
      return EditorOperation::openSource;
    case SourcePreviewAction::close:
      return EditorOperation::closeSource;
    case SourcePreviewAction::play:
      return EditorOperation::playSource;
    case SourcePreviewAction::pause:
      return EditorOperation::pauseSource;
    case SourcePreviewAction::seek:
      break;
  }
  return EditorOperation::seekSource;
}

ControlPreview::ControlPreview(PreviewAction action, std::optional<CommandTime> at,
                               std::optional<std::string> expectedVersion)
    : EditorCommand(operationOf(action), std::move(expectedVersion)), action_(action), at_(at) {}

// An empty list is refused and exactly 200 entries pass. The size is checked before anything is
// reserved or frozen, and the stored expectations keep their order.
VerifyEditorOutcomes::VerifyEditorOutcomes(const std::vector<Json>& expectations)
    : EditorCommand(EditorOperation::verifyOutcomes, std::nullopt) {
  if (expectations.empty() || expectations.size() > kMaximumExpectations) {
    throw CommandRejected("invalidArguments", "Expected between 1 and 200 outcome expectations");
  }
  expectations_.reserve(expectations.size());
  for (const Json& e : expectations) expectations_.push_back(freezeJson(e));
}

SourcePreviewCommand::SourcePreviewCommand(std::string projectId, std::string timelineId, SourcePreviewAction action,
                                           std::optional<std::string> mediaId, std::optional<CommandTime> at)
    : ApplicationCommand(operationOf(action)),
      projectId_(std::move(projectId)),
      timelineId_(std::move(timelineId)),
      action_(action),
      mediaId_(std::move(mediaId)),
      at_(at) {}

}  // namespace velmor::editor
