/*
 * Binds the media workflow interface to one session. The class keeps a reference to that session
 * and builds its caption and audio helpers on the same one, so all three work on shared state.
 * Some caption operations return directly, while work that may wait is returned as a task.
 */
#pragma once
// EditorSessionWorkflows: the media workflows a session serves itself when it is given none. The
// caption part runs the session's caption operations, vocal stems are imported through the
// session's media port, audio analysis loads waveforms through it, and outcome verification reads
// the session through its own commands.

#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/media_workflows.hpp>
#include <velmor_editor/workflows/audio_analysis.hpp>

namespace velmor::editor {

class EditorSessionWorkflows final : public EditorMediaWorkflows {
 public:
  // Members are initialised from the parameter, so their order does not matter here. No worker
  // thread starts yet, because the audio helper creates it on first use.
  explicit EditorSessionWorkflows(EditorSession& session) noexcept
      : session_(session), captions_(session), audio_(session) {}

  // Sequence and command arrive by value and by shared pointer because a coroutine can suspend
  // after the caller's own variables are gone; the plain calls below finish before they return and
  // can take references.
  async::Task<Json> exportCaptions(timeline::SequenceId sequence,
                                   std::shared_ptr<const ExportCaptions> command) override;
  async::Task<Json> importCaptions(timeline::SequenceId sequence,
                                   std::shared_ptr<const ImportCaptions> command) override;
  Json listCaptions(const timeline::SequenceId& sequence, const ListCaptions& command) override;
  Json queryCaption(const timeline::SequenceId& sequence, const std::string& captionId) override;
  void setCaption(const timeline::SequenceId& sequence, const SetCaption& command) override;
  void splitCaption(const timeline::SequenceId& sequence, const SplitCaption& command) override;
  void mergeCaptions(const timeline::SequenceId& sequence, const MergeCaptions& command) override;
  Json addCaptions(const timeline::SequenceId& sequence, const AddCaptions& command) override;
  Json createCaptionTrack(const timeline::SequenceId& sequence, const CreateCaptionTrack& command) override;

  async::Task<Json> applyTranscription(timeline::SequenceId sequence, std::shared_ptr<const ApplyTranscription> command,
                                       std::function<bool()> isCancelled) override;
  async::Task<Json> applySubtitleTranslation(timeline::SequenceId sequence,
                                             std::shared_ptr<const ApplySubtitleTranslation> command,
                                             std::function<bool()> isCancelled) override;
  async::Task<Json> applyVocalSeparation(timeline::SequenceId sequence,
                                         std::shared_ptr<const ApplyVocalSeparation> command,
                                         std::function<bool()> isCancelled) override;
  // The audio code polls isCancelled between its waits, so a request takes effect after the
  // current decoding or analysis step. An empty function counts as not cancelled.
  async::Task<Json> planBeatCuts(timeline::SequenceId sequence, std::shared_ptr<const PlanBeatCuts> command,
                                 std::function<bool()> isCancelled) override;
  async::Task<Json> analyzeAudio(timeline::SequenceId sequence, std::shared_ptr<const AnalyzeAudio> command,
                                 std::function<bool()> isCancelled) override;
  async::Task<Json> verifyOutcomes(timeline::SequenceId sequence, std::vector<EditorExpectation> expectations) override;

  // The reference points into this object and ends with it.
  [[nodiscard]] EditorCaptionEditing& captions() noexcept { return captions_; }

 private:
  // Not owned, and used by both helpers below, so the session must outlive this object.
  EditorSession& session_;
  EditorCaptionEditing captions_;
  EditorAudioAnalysis audio_;
};

}  // namespace velmor::editor
