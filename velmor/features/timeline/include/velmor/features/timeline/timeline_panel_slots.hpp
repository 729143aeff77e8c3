#pragma once
// What the timeline panel asks of screens built elsewhere: the name dialog of the projects
// navigation, the media browser's selection, and the two processing dialogs of a clip. Each is a
// provider (of a shared value, compared by identity) the application overrides with the real
// one; the default does nothing (a name dialog that answers none, a selection that has nothing to
// clear, dialogs that do not open).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

class QWidget;

namespace velmor::features::timeline {

struct NameRequest {
  std::string title;
  std::string hint;
  std::string initialValue;
  std::string confirmLabel;
};
// Answers the trimmed name, or none when cancelled. `context` is the widget the dialog opens over.
using AskName = std::function<async::Task<std::optional<std::string>>(QWidget* context, NameRequest request)>;
extern const providers::Provider<std::shared_ptr<const AskName>> askNameProvider;

// The media browser of a project: clears its selected asset (its listeners hear of it only when
// an asset was selected).
struct MediaBrowserSelection {
  std::function<void(const std::string& projectId)> clear;
};
extern const providers::Provider<std::shared_ptr<const MediaBrowserSelection>> mediaBrowserSelectionProvider;

struct TranscriptionClipTarget {
  workspace::SequenceId sequence;
  std::string clipId;
  std::string mediaId;
  std::string name;
  std::int64_t audioStream = 0;
  friend bool operator==(const TranscriptionClipTarget&, const TranscriptionClipTarget&) = default;
};

struct BackgroundRemovalClipTarget {
  workspace::SequenceId sequence;
  std::string clipId;
  std::string mediaId;
  std::string name;
  friend bool operator==(const BackgroundRemovalClipTarget&, const BackgroundRemovalClipTarget&) = default;
};

// The processing dialogs of one clip, shown over `context`; they start the task and show its
// failures themselves.
struct ClipProcessingDialogs {
  std::function<void(QWidget* context, std::shared_ptr<workspace::EditorTimelineSession> session,
                     TranscriptionClipTarget target)>
      transcription;
  std::function<void(QWidget* context, std::shared_ptr<workspace::EditorTimelineSession> session,
                     BackgroundRemovalClipTarget target)>
      backgroundRemoval;
};
extern const providers::Provider<std::shared_ptr<const ClipProcessingDialogs>> clipProcessingDialogsProvider;

}  // namespace velmor::features::timeline
