#pragma once
// The media workflows the command execution calls: caption editing, applying a finished task's
// output, audio analysis with beat-cut planning, and outcome verification. They are built over the
// session by the layer above it and handed in with the session's services; each answers its JSON
// object and refuses with CommandRejected (its own codes and messages).
//
// Edits inside them go through the session's commit in the calling task, so they count for the
// calling command's edit scope.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

class EditorMediaWorkflows {
 public:
  virtual ~EditorMediaWorkflows() = default;

  // Caption editing.
  virtual async::Task<Json> exportCaptions(timeline::SequenceId sequence,
                                           std::shared_ptr<const ExportCaptions> command) = 0;
  virtual async::Task<Json> importCaptions(timeline::SequenceId sequence,
                                           std::shared_ptr<const ImportCaptions> command) = 0;
  virtual Json listCaptions(const timeline::SequenceId& sequence, const ListCaptions& command) = 0;
  // CommandRejected "missingCaption".
  virtual Json queryCaption(const timeline::SequenceId& sequence, const std::string& captionId) = 0;
  virtual void setCaption(const timeline::SequenceId& sequence, const SetCaption& command) = 0;
  virtual void splitCaption(const timeline::SequenceId& sequence, const SplitCaption& command) = 0;
  virtual void mergeCaptions(const timeline::SequenceId& sequence, const MergeCaptions& command) = 0;
  virtual Json addCaptions(const timeline::SequenceId& sequence, const AddCaptions& command) = 0;
  virtual Json createCaptionTrack(const timeline::SequenceId& sequence, const CreateCaptionTrack& command) = 0;

  // A finished task's output placed in the sequence.
  virtual async::Task<Json> applyTranscription(timeline::SequenceId sequence,
                                               std::shared_ptr<const ApplyTranscription> command,
                                               std::function<bool()> isCancelled) = 0;
  virtual async::Task<Json> applySubtitleTranslation(timeline::SequenceId sequence,
                                                     std::shared_ptr<const ApplySubtitleTranslation> command,
                                                     std::function<bool()> isCancelled) = 0;
  virtual async::Task<Json> applyVocalSeparation(timeline::SequenceId sequence,
                                                 std::shared_ptr<const ApplyVocalSeparation> command,
                                                 std::function<bool()> isCancelled) = 0;

  // Audio analysis.
  virtual async::Task<Json> planBeatCuts(timeline::SequenceId sequence, std::shared_ptr<const PlanBeatCuts> command,
                                         std::function<bool()> isCancelled) = 0;
  virtual async::Task<Json> analyzeAudio(timeline::SequenceId sequence, std::shared_ptr<const AnalyzeAudio> command,
                                         std::function<bool()> isCancelled) = 0;

  // Checks each expectation against the current state. CommandRejected "staleVersion"; reading
  // an expectation's members may fail with EditorFormatException or a JSON type error.
  virtual async::Task<Json> verifyOutcomes(timeline::SequenceId sequence,
                                           std::vector<EditorExpectation> expectations) = 0;
};

}  // namespace velmor::editor
