#pragma once
// Audio analysis and beat-cut planning: two read-only commands over an audio-bearing clip. The
// analysis loads the clip's waveform through the project's media port and runs
// `native_bridge::AudioFeatures::analyze` on a background worker with its own copy of it; a plan
// lists tool actions for the caller to run one at a time and a contract that beat verification
// later checks. Both refuse (CommandRejected "staleVersion") when the session's version moved while
// they waited, so a result always describes the timeline it read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_native_bridge/analysis/audio_features.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>

namespace velmor::editor {

class EditorSession;

// One analysed clip: its element as read, the features, the medium, its absolute start in sequence
// ticks and the audio track.
struct AudioAnalysisRecord {
  timeline::ElementRecord element;
  native_bridge::AudioFeatures features;
  std::string mediaId;
  std::int64_t absoluteStart = 0;
  std::int64_t audioTrackIndex = 0;
};

class EditorAudioAnalysis {
 public:
  // The worker starts with the first analysis, on the calling executor.
  explicit EditorAudioAnalysis(EditorSession& session) noexcept : session_(session) {}

  async::Task<Json> analyzeAudio(timeline::SequenceId sequence, std::shared_ptr<const AnalyzeAudio> command,
                                 std::function<bool()> isCancelled);
  async::Task<Json> planBeatCuts(timeline::SequenceId sequence, std::shared_ptr<const PlanBeatCuts> command,
                                 std::function<bool()> isCancelled);

  // The fitClips plan over the query read after planning: every primary shot trimmed to end on
  // the next beat.
  [[nodiscard]] Json _planBeatSequence(const timeline::SequenceId& sequence, const PlanBeatCuts& command,
                                       const Json& query, const std::vector<std::int64_t>& cuts,
                                       const native_bridge::AudioFeatures& features, double maxSnapErrorSeconds) const;

 private:
  async::Task<AudioAnalysisRecord> _audioFeatures(timeline::SequenceId sequence, std::string clipId,
                                                  std::function<bool()> isCancelled, double startSeconds,
                                                  double durationSeconds);
  async::Task<native_bridge::AudioFeatures> analyzeOnWorker(
      std::shared_ptr<const native_bridge::MediaWaveform> waveform, double startSeconds, double durationSeconds);

  EditorSession& session_;
  std::unique_ptr<async::Worker> worker_;
};

// The features part of the analysis response, its frames, onsets and beats paged alike.
// std::invalid_argument "Invalid page" for an offset below 0 or a limit outside 1 … 200.
[[nodiscard]] Json audioFeaturesPage(const native_bridge::AudioFeatures& features, std::int64_t offset,
                                     std::int64_t limit);

}  // namespace velmor::editor
