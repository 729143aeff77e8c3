#pragma once
// The back end's road from one edit to a composed frame, driven headless as the application will
// drive it: a project folder with its database, an editing session over one sequence, the editor's
// execution binding, and the engine library loaded by path. The runtime session stands in for the
// runtime channel and the preview bridge: it calls the engine's C interface on a worker thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../../velmor_execution/tests/support/loopback_runtime_session.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::end_to_end {

using execution::test::EngineFunctions;
using project::Json;
using timeline::ElementId;
using timeline::SequenceId;

inline constexpr std::int64_t kTicksPerSecond = 1'411'200'000;
inline constexpr int kRate = 30;
inline constexpr int kWidth = 640;
inline constexpr int kHeight = 360;
inline const SequenceId kSequence{"sequence-1"};

// A check that did not hold; the driver reports it and exits non-zero.
class CheckFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
void check(bool condition, const std::string& what);

// The media the road imports, made by the ffmpeg command once and kept in the build folder.
struct RoadMedia {
  std::filesystem::path h264;       // 1920×1080 H.264 + AAC 48 kHz stereo, 30 fps, 2 s
  std::filesystem::path hevc4k;     // 3840×2160 HEVC Main 10, 30 fps, 0.5 s
  std::filesystem::path still;      // 640×360 PNG
  std::filesystem::path sine;       // WAV, 1 kHz sine, 48 kHz stereo, 3 s
  std::filesystem::path truncated;  // a small H.264 MP4 cut at 60 %
};
[[nodiscard]] const RoadMedia& roadMedia();

// A composed picture: B8G8R8A8 rows without padding.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
};
// PSNR of the colour channels, in dB (infinity for equal pictures).
[[nodiscard]] double psnr(const Frame& a, const Frame& b);
// Frame `index` of the file decoded by the ffmpeg command and scaled to width × height as the
// canvas scales (halveFirst: for a source six times the output size).
[[nodiscard]] Frame ffmpegFrame(const std::filesystem::path& file, int index, bool halveFirst = false,
                                int width = kWidth, int height = kHeight);
// The pictures (of one size) as BT.709 4:2:0 movie frames hold them, read back as ffmpegFrame reads
// a movie; `scratch` holds them meanwhile.
[[nodiscard]] std::vector<Frame> through420(const std::vector<Frame>& frames, const std::filesystem::path& scratch);
// PSNR of BT.709 luma, in dB.
[[nodiscard]] double lumaPsnr(const Frame& a, const Frame& b);
// The mean of every colour byte.
[[nodiscard]] double meanLevel(const Frame& frame);

// The exchange form of a sequence as one JSON value of its records, and back.
[[nodiscard]] Json encodeSequence(const timeline::TimelineDto& dto);
[[nodiscard]] timeline::TimelineDto decodeSequence(const Json& value);

struct RoadOptions {
  // Create a new project with one empty sequence (else open the existing one).
  bool create = false;
  // Bind the engine library at this path (empty: editing and saving only).
  std::string engineLibrary;
  // The first timeline of a new project (default: one empty sequence with the road's settings).
  std::optional<project::TimelineDocument> document = std::nullopt;
};

// The road's project settings: its render size, and the clip opacity bound to the layer opacity.
[[nodiscard]] Json roadSettings();

class Road {
 public:
  Road(std::filesystem::path folder, RoadOptions options);
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  template <class T>
  T run(async::Task<T> task) {
    if (!executor.runUntil([&] { return task.done(); }, std::chrono::seconds(60))) {
      throw std::runtime_error("task did not finish in time");
    }
    return task.result();
  }
  void await(const async::SharedFuture<>& future);

  // The file imported into the project as an asset; its id.
  std::string importMedia(const std::filesystem::path& file, const std::string& name);
  // The editor's insert command: the asset (prepared through the project's media port) at
  // `index` of the primary storyline for `duration`, as clip `clipId`.
  void insertClip(const std::string& clipId, const std::string& assetId, std::int64_t index,
                  timeline::RationalTime duration);
  // The asset dropped on the sequence, as the media browser's drag does: appended to the primary
  // storyline when side is absent, else connected on that side at `start` ticks.
  ElementId insert(const std::string& assetId, const std::string& type, timeline::RationalTime duration, bool hasAudio,
                   std::optional<timeline::ConnectionSide> side = std::nullopt, std::int64_t start = 0);
  void edit(const editor::EditCommand& command);
  // A generated clip ("title" or "caption" with its payload data) appended to the primary
  // storyline: the payload document and the clip in one commit.
  ElementId appendGenerated(const std::string& type, const Json& data, timeline::RationalTime duration);
  void setSpeed(const std::string& clip, double speed);
  // Linear opacity keys at source times of the clip.
  void opacityKeys(const std::string& clip, const std::vector<std::pair<timeline::RationalTime, double>>& keys);

  // Waits for the binding to acknowledge a revision newer than the last one seen; throws the
  // binding's error when it fails.
  std::int64_t sync();
  // Seeks the engine session to frame `index`, waits for the new frame generation, takes a lease
  // on it and reads the picture back through the engine's frame render of the applied plan.
  Frame frameAt(std::int64_t index);
  // The seek, the wait for the new generation and the lease, without reading pixels back.
  void presentFrame(std::int64_t index);
  // The same picture without seeking the live session.
  Frame renderFrame(std::int64_t index);
  // One request to the engine session; its reply object.
  [[nodiscard]] Json request(const std::string& method, Json parameters = Json::object());

  // Advances the virtual clock by the save debounce and waits until the save has finished.
  void settleSave();
  [[nodiscard]] const timeline::TimelineKernel& kernel() const;
  [[nodiscard]] std::int64_t primaryEnd() const;
  // The applied plan's wire form with the revision left out.
  [[nodiscard]] std::string planBytes() const;
  [[nodiscard]] Json planMap() const;
  void close();
  // Closes everything and opens the project folder again, bound to the engine library when given.
  void reopen(const std::string& engineLibrary);

  async::ManualExecutor executor;
  std::filesystem::path folder;
  std::unique_ptr<project::ProjectFile> project;
  std::unique_ptr<project::TimelineSaveSession> saveSession;
  // The project's media port: the project's assets, probed by the engine on its own thread.
  std::unique_ptr<editor::EditorMediaService> media;
  std::unique_ptr<editor::EditorSession> session;
  std::unique_ptr<execution::test::LoopbackRuntimeSession> runtime;
  std::unique_ptr<execution::EditorExecution> binding;
  std::vector<std::string> diagnostics;

 private:
  void open(RoadOptions options);
  // The change as the layout's interval edit of the published layout, committed as one edit.
  void publishIntervalEdit(
      const std::function<void(timeline::TimelineTransaction&, const timeline::TimelineQuery&)>& change);
  void bindEngine();
  async::SharedFuture<execution::EditorExecutionMedia> prepareMedia() const;

  std::map<std::string, std::string> assetUris_;
  std::optional<EngineFunctions> engine_;
  std::unique_ptr<async::Worker> probeWorker_;
  std::optional<std::int64_t> lastRevision_;
  std::uint64_t lastGeneration_ = 0;
};

// `stored` with its first sequence's primary storyline holding `clips` clips of `seconds` each
// (ids "clip-0", "clip-1", ...), every one the first `seconds` of `payload`, and no other element;
// its ids, format and revision kept, its payloads replaced by `payload`, its settings by
// `settings` when given.
[[nodiscard]] project::TimelineDocument withClips(const project::TimelineDocument& stored, int clips,
                                                  std::int64_t seconds, project::PayloadDocument payload,
                                                  std::optional<Json> settings = std::nullopt);

// A new project in `folder` whose one sequence holds `clips` clips of `seconds` each of `media`
// (with its sound when `audio`), opened again bound to the engine library and synchronised.
[[nodiscard]] std::unique_ptr<Road> roadOfClips(const std::filesystem::path& folder, int clips, std::int64_t seconds,
                                                const Json& settings, const std::filesystem::path& media,
                                                bool audio = true);

// Imports the project's timeline again with a cross dissolve of `frames` frames ending at the cut
// between two adjacent primary clips: the right clip starts `frames` early over the left one's end
// (the storyline shortens by as much). The kernel takes transitions only from imported timelines.
// No session may be open.
void importDissolve(const std::filesystem::path& folder, const std::string& left, const std::string& right, int frames);

// The exception's text, with a runtime error's code in front.
[[nodiscard]] std::string failureText(const std::exception_ptr& error);

}  // namespace velmor::end_to_end
