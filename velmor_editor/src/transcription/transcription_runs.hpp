#pragma once
// The state behind EditorTranscriptions: both task tables, the reader of published output, and the
// runs of the tasks. A run holds the service's liveness flag and ends quietly when the service is
// gone.

#include <memory>

#include "session/long_task.hpp"
#include <velmor_async/worker.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/processing_services.hpp>

namespace velmor::editor::detail {

// The recognition window in ms of the audio track, and the seek into the media file.
struct RecognitionWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t seek = 0;
};

// ProcessingException "noAudio" "Clip does not overlap the selected audio track" when the range
// leaves nothing of the track.
[[nodiscard]] RecognitionWindow recognitionWindow(const std::optional<std::pair<std::int64_t, std::int64_t>>& range,
                                                  const native_bridge::MediaTime& trackStart,
                                                  std::int64_t trackDurationMs);

// The clip's moving source interval. CommandRejected "missingClip", "sourceMismatch", "noAudio".
[[nodiscard]] std::pair<std::int64_t, std::int64_t> clipSourceRange(EditorSession& session,
                                                                    const timeline::SequenceId& sequence,
                                                                    const StartTranscription& command);

class TranscriptionRuns {
 public:
  explicit TranscriptionRuns(EditorTranscriptions& service) : service_(service) {}
  ~TranscriptionRuns() { *alive_ = false; }

  [[nodiscard]] EditorSession& session() const noexcept { return service_.session_; }
  [[nodiscard]] bool anyUnfinished() const { return transcriptions.anyUnfinished() || translations.anyUnfinished(); }
  // cancel when asked, interrupt once the service or the session closes, else none.
  [[nodiscard]] native_bridge::ProcessingTaskSignal signalOf(bool cancelRequested) const;
  // Records the task; a failed write is stored on it and reported under `operation`.
  async::Task<void> save(std::string taskId, project::Json record);
  // The reader of published output, made on first use.
  async::Worker& artifacts();
  void notify();
  // The session's open check: CommandRejected "closed" "Project session is closing or closed".
  void checkSessionOpen() const;

  // Launches the run inside the task's diagnostic context.
  void launch(std::shared_ptr<EditorTranscriptionTask> task, async::Task<PreparedEditorMedia> preparation);
  void launch(std::shared_ptr<EditorSubtitleTranslationTask> task);

  async::Task<void> restoreTranscription(const project::Json& record);
  async::Task<void> restoreTranslation(const project::Json& record);

  TaskTable<EditorTranscriptionTask> transcriptions;
  TaskTable<EditorSubtitleTranslationTask> translations;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 private:
  async::Task<void> runSteps(std::shared_ptr<EditorTranscriptionTask> task,
                             async::Task<PreparedEditorMedia> preparation);
  async::Task<std::string> transcriptionDestination(std::shared_ptr<EditorTranscriptionTask> task,
                                                    std::string sourceUri, RecognitionWindow window,
                                                    std::int64_t trackDurationMs);
  async::Task<native_bridge::AudioTranscriptionResult> recognise(std::shared_ptr<EditorTranscriptionTask> task,
                                                                 native_bridge::AudioTranscriptionRequest request);
  void acceptCue(EditorTranscriptionTask& task, const native_bridge::TranscriptionCue& cue);
  async::Task<void> translationSteps(std::shared_ptr<EditorSubtitleTranslationTask> task);

  EditorTranscriptions& service_;
  std::unique_ptr<async::Worker> artifacts_;
};

}  // namespace velmor::editor::detail
