#pragma once
// What the command execution asks of a sequence's program preview: its state, and play, pause,
// seek and retry.

#include <cstdint>
#include <optional>

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

struct EditorPreviewState {
  bool available = false;
  bool ready = false;
  bool busy = false;
  bool playing = false;
  bool failed = false;
  bool hasUnavailableMedia = false;
  std::optional<CommandTime> position{};
  std::optional<CommandTime> duration{};
  std::optional<std::int64_t> presentedVideoFrameCount{};
  std::optional<std::int64_t> droppedVideoFrameCount{};
  std::optional<double> maximumVideoFrameGapMs{};
  std::optional<std::int64_t> maximumVideoFrameGapAfterFrame{};
};

class EditorPreviewControl {
 public:
  virtual ~EditorPreviewControl() = default;
  // An all-false state when the sequence has no active preview.
  [[nodiscard]] virtual std::optional<EditorPreviewState> queryPreview(const timeline::SequenceId&) const {
    return EditorPreviewState{};
  }
  // Seek requires the time. CommandRejected "invalidArguments", "previewBusy", "previewNotReady",
  // "invalidTime", "previewUnavailable".
  virtual async::Task<void> controlPreview(timeline::SequenceId, PreviewAction, std::optional<CommandTime>) {
    throw CommandRejected("previewUnavailable", "This sequence has no active preview");
    co_return;
  }
};

}  // namespace velmor::editor
