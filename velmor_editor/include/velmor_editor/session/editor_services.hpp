#pragma once
// The ports an editor session works through that live outside it: the open project's media
// (import, query, rename, remove, prepare), and the runtime's export and probing. The workspace
// and the runtime integration implement them; a session may be made without either.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_editor/session/processing_services.hpp>
#include <velmor_native_bridge/capabilities/media_queries.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_native_bridge/model/media_info.hpp>
#include <velmor_native_bridge/model/render_plan.hpp>
#include <velmor_project/json.hpp>
#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::editor {

enum class EditorMediaKind : std::uint8_t { video, audio, image };

struct EditorMediaAsset {
  std::string mediaId;
  std::string name;
  project::Json metadata = project::Json::object();
};

// One project medium made ready for insertion: 5 s for still images, else the probed duration
// truncated to whole ticks; video when the probe found a video track, else audio.
struct PreparedEditorMedia {
  EditorMediaAsset asset;
  std::string sourceUri;
  timeline::RationalTime duration;
  EditorMediaKind kind = EditorMediaKind::video;
  bool hasAudio = false;
  // In track order; empty for images.
  std::vector<native_bridge::MediaTrackTiming> audioTrackTimings;

  // ceil(duration * 1000) of the audio track, saturating; none for an index outside the tracks
  // or a track without positive duration.
  [[nodiscard]] std::optional<std::int64_t> audioTrackDurationMs(std::int64_t trackIndex) const;
};

struct EditorMediaImportResult {
  // Every visible medium of the project after the import, id and name.
  std::vector<EditorMediaAsset> media;
  std::int64_t added = 0;
  std::int64_t duplicates = 0;
};

// The open project's media port.
class EditorMediaService {
 public:
  virtual ~EditorMediaService() = default;
  virtual async::Task<PreparedEditorMedia> prepare(std::string mediaId) = 0;
  virtual async::Task<EditorMediaImportResult> importFile(std::string path, std::function<bool()> isCancelled) = 0;
  virtual async::Task<std::vector<EditorMediaAsset>> query() = 0;
  // Whether the project's media changed.
  virtual async::Task<bool> remove(std::string mediaId) = 0;
  virtual async::Task<bool> rename(std::string mediaId, std::string name) = 0;
  // A file a task generated, imported under the display name with the recovery key "generated:"
  // and its absolute path (the asset id is the key's SHA-256): a repeated import gives the stored
  // asset without copying, or fails with ProjectFileException conflict "Previously imported
  // artifact is missing or changed" when its copy no longer matches. CommandRejected "closed"
  // "Media project has changed" once the project is no longer open.
  virtual async::Task<PreparedEditorMedia> importGenerated(std::string path, std::string displayName) = 0;
  // The waveform of the asset's audio track at that index: one level of up to 32,768 buckets over
  // the whole track (`editorWaveformRequest`). CommandRejected "missingMedia" "Audio asset is
  // unavailable" without such an asset; runtime failures pass through.
  virtual async::Task<native_bridge::MediaWaveform> waveform(std::string mediaId, std::int64_t audioTrackIndex) = 0;
};

// What the media port asks the runtime for an asset's waveform: the audio track by index, 32,768
// base buckets and 1 level.
[[nodiscard]] native_bridge::WaveformRequest editorWaveformRequest(native_bridge::MediaReference media,
                                                                   std::int64_t audioTrackIndex);

struct RuntimeExportCapabilities {
  bool imageProbe = false;
  bool toneMapping = false;
};

// Export and probing over the native runtime.
class RuntimeEditorExport {
 public:
  virtual ~RuntimeEditorExport() = default;
  virtual async::Task<RuntimeExportCapabilities> capabilities() = 0;
  // None when the medium cannot be read.
  virtual async::Task<std::optional<native_bridge::MediaInfo>> probe(native_bridge::MediaReference media) = 0;
  // The destination URI once the movie is in place.
  virtual async::Task<std::string> exportPlan(native_bridge::ExecutionPlan plan, std::string destinationUri) = 0;
  virtual async::Task<std::string> exportRecoverable(native_bridge::ExecutionPlan plan, std::string destinationUri,
                                                     std::string operationId) = 0;
  // The destination when this operation's export was published there; none without a receipt.
  // CommandRejected "operationIdConflict", "exportArtifactChanged".
  virtual async::Task<std::optional<std::string>> recoverExport(std::string destinationUri,
                                                                std::string operationId) = 0;
};

class EditorMediaWorkflows;
}  // namespace velmor::editor

namespace velmor::native_bridge {
class VelmorRuntime;
}  // namespace velmor::native_bridge

namespace velmor::editor {

// What a session is made with besides its document: each may be absent.
struct EditorSessionServices {
  EditorMediaService* media = nullptr;
  RuntimeEditorExport* exports = nullptr;
  // Construction fails with ArgumentFailure "<Transcription|Translation|Vocal separation> backend
  // and model must be configured together" for a pair given by half.
  EditorProcessingBackends processing{};
  // Caption editing, audio analysis and outcome verification (session/media_workflows.hpp); the
  // session serves them itself when none is given.
  EditorMediaWorkflows* workflows = nullptr;
  // The media runtime that reads and writes caption files.
  native_bridge::VelmorRuntime* runtime = nullptr;
};

}  // namespace velmor::editor
