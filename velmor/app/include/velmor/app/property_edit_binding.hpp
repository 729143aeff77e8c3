#pragma once
// The inspector's edits over the application's timeline session and its program preview.

#include <memory>

#include <velmor/features/properties/property_edit_session.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_preview/preview_controller.hpp>

namespace velmor::app {

// Keeps the session while the inspector edits it.
class TimelinePropertySession final : public features::properties::PropertyEditSession {
 public:
  explicit TimelinePropertySession(std::shared_ptr<workspace::EditorTimelineSession> session)
      : session_(std::move(session)) {}
  editor::EditorSession& editorSession() override { return *session_; }
  std::optional<timeline::SequenceId> activeSequenceId() const override { return session_->activeSequenceId(); }
  timeline_ui::TimelineViewController& view(const timeline::SequenceId& sequence) override {
    return session_->view(sequence);
  }

 private:
  std::shared_ptr<workspace::EditorTimelineSession> session_;
};

// The program preview: a transform gesture on the canvas holds a live edit while its transform
// session has an active edit; the pause is the canvas's.
class ProgramPropertyPreview final : public features::properties::PropertyEditPreview {
 public:
  explicit ProgramPropertyPreview(std::shared_ptr<preview::PreviewController> preview) : preview_(std::move(preview)) {}
  bool hasLiveTransformEdit() const override { return preview_->transforms().active() != nullptr; }
  async::SharedFuture<> pausePlayback() override { return preview_->pauseForCanvas(); }

 private:
  std::shared_ptr<preview::PreviewController> preview_;
};

}  // namespace velmor::app
