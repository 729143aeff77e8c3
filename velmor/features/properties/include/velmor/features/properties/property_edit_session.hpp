#pragma once
// What the inspector's edits read of the open timeline and of its preview, as two narrow
// interfaces: the application's timeline session and preview controller implement them, and the
// edit boundary and its tests need nothing more of either.

#include <optional>

#include <velmor_async/shared_future.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {
class EditorSession;
}  // namespace velmor::editor
namespace velmor::timeline_ui {
class TimelineViewController;
}  // namespace velmor::timeline_ui

namespace velmor::features::properties {

// The open timeline: its editing session, the sequence the editor shows, and each sequence's
// timeline view. Everything runs on the UI thread.
class PropertyEditSession {
 public:
  PropertyEditSession() = default;
  PropertyEditSession(const PropertyEditSession&) = delete;
  PropertyEditSession& operator=(const PropertyEditSession&) = delete;
  virtual ~PropertyEditSession() = default;

  [[nodiscard]] virtual editor::EditorSession& editorSession() = 0;
  // None while the editor shows no sequence.
  [[nodiscard]] virtual std::optional<timeline::SequenceId> activeSequenceId() const = 0;
  // The view controller of the sequence, made on first use and kept.
  [[nodiscard]] virtual timeline_ui::TimelineViewController& view(const timeline::SequenceId& sequence) = 0;
};

// The timeline's preview.
class PropertyEditPreview {
 public:
  PropertyEditPreview() = default;
  PropertyEditPreview(const PropertyEditPreview&) = delete;
  PropertyEditPreview& operator=(const PropertyEditPreview&) = delete;
  virtual ~PropertyEditPreview() = default;

  // Whether a transform gesture on the canvas holds a live edit.
  [[nodiscard]] virtual bool hasLiveTransformEdit() const = 0;
  // Completes once playback has paused, at once when nothing plays; fails when the pause fails
  // (the preview records that failure itself).
  [[nodiscard]] virtual async::SharedFuture<> pausePlayback() = 0;
};

}  // namespace velmor::features::properties
