/*
 * Passes sequence-level work on to whatever carries it out: captions_ for captions, transcription
 * and subtitle translation, audio_ for analysis and beat cuts, and functions that are handed
 * session_ for vocal separation and outcome verification. Nothing is checked or changed at this
 * level, so results and exceptions come from the callee as they are. Methods that return a Task
 * take the sequence id by value, while the others borrow their arguments and are finished when
 * they return.
 */
#include <velmor_editor/session/session_workflows.hpp>

#include <velmor_editor/workflows/outcome_verification.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>

namespace velmor::editor {

// A plain function, not a coroutine: it hands back the callee's own task. The id and the command
// are moved on, so nothing at this level holds them once the call returns.
async::Task<Json> EditorSessionWorkflows::exportCaptions(timeline::SequenceId sequence,
                                                         std::shared_ptr<const ExportCaptions> command) {
  return captions_.exportCaptions(std::move(sequence), std::move(command));
}

async::Task<Json> EditorSessionWorkflows::importCaptions(timeline::SequenceId sequence,
                                                         std::shared_ptr<const ImportCaptions> command) {
  return captions_.importCaptions(std::move(sequence), std::move(command));
}

// Runs to its end before returning, so the borrowed id and command need to live only for the call.
Json EditorSessionWorkflows::listCaptions(const timeline::SequenceId& sequence, const ListCaptions& command) {
  return captions_.listCaptions(sequence, command);
}

Json EditorSessionWorkflows::queryCaption(const timeline::SequenceId& sequence, const std::string& captionId) {
  return captions_.queryCaption(sequence, captionId);
}

// With no return value, a failure can reach the caller only as an exception; the same holds for
// splitting and merging.
void EditorSessionWorkflows::setCaption(const timeline::SequenceId& sequence, const SetCaption& command) {
  captions_.setCaption(sequence, command);
}

void EditorSessionWorkflows::splitCaption(const timeline::SequenceId& sequence, const SplitCaption& command) {
  captions_.splitCaption(sequence, command);
}

void EditorSessionWorkflows::mergeCaptions(const timeline::SequenceId& sequence, const MergeCaptions& command) {
  captions_.mergeCaptions(sequence, command);
}

// Unlike setting, splitting and merging, adding captions gives the caller a Json result, as
// creating a track does.
Json EditorSessionWorkflows::addCaptions(const timeline::SequenceId& sequence, const AddCaptions& command) {
  return captions_.addCaptions(sequence, command);
}

Json EditorSessionWorkflows::createCaptionTrack(const timeline::SequenceId& sequence,
                                                const CreateCaptionTrack& command) {
  return captions_.createCaptionTrack(sequence, command);
}

// The cancel callback is moved on and never called at this level, so how soon a cancel takes
// effect is up to the callee.
async::Task<Json> EditorSessionWorkflows::applyTranscription(timeline::SequenceId sequence,
                                                             std::shared_ptr<const ApplyTranscription> command,
                                                             std::function<bool()> isCancelled) {
  return captions_.applyTranscription(std::move(sequence), std::move(command), std::move(isCancelled));
}

async::Task<Json> EditorSessionWorkflows::applySubtitleTranslation(
    timeline::SequenceId sequence, std::shared_ptr<const ApplySubtitleTranslation> command,
    std::function<bool()> isCancelled) {
  return captions_.applySubtitleTranslation(std::move(sequence), std::move(command), std::move(isCancelled));
}

// No member service stands behind this one: the editing function receives session_ as an argument,
// so this class keeps no state for it.
async::Task<Json> EditorSessionWorkflows::applyVocalSeparation(timeline::SequenceId sequence,
                                                               std::shared_ptr<const ApplyVocalSeparation> command,
                                                               std::function<bool()> isCancelled) {
  return EditorVocalSeparationEditing::applyVocalSeparation(session_, std::move(sequence), std::move(command),
                                                            std::move(isCancelled));
}

async::Task<Json> EditorSessionWorkflows::planBeatCuts(timeline::SequenceId sequence,
                                                       std::shared_ptr<const PlanBeatCuts> command,
                                                       std::function<bool()> isCancelled) {
  return audio_.planBeatCuts(std::move(sequence), std::move(command), std::move(isCancelled));
}

async::Task<Json> EditorSessionWorkflows::analyzeAudio(timeline::SequenceId sequence,
                                                       std::shared_ptr<const AnalyzeAudio> command,
                                                       std::function<bool()> isCancelled) {
  return audio_.analyzeAudio(std::move(sequence), std::move(command), std::move(isCancelled));
}

// Takes no cancel callback, so a caller cannot ask for an early stop through this method.
async::Task<Json> EditorSessionWorkflows::verifyOutcomes(timeline::SequenceId sequence,
                                                         std::vector<EditorExpectation> expectations) {
  return verifyCurrentEditorOutcomes(session_, std::move(sequence), std::move(expectations));
}

}  // namespace velmor::editor
