#pragma once
// What the workspace's tests share: a project workspace on a virtual clock over a real messenger
// (with the engine itself behind "velmor_runtime" when a test asks for it), real project folders
// in a temporary folder, media made by the ffmpeg command, a timeline of clips, and a media source
// reader that hands out chosen chunks.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/project_workspace.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_test_folder/temporary_folder.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::native_bridge::testing {
class LoopbackRuntimePlugin;
}

namespace velmor::workspace::testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t kTicks = 1'411'200'000;
inline const SequenceId kMainSequence("sequence-1");

// A fresh folder under the temporary folder, removed with the object.
class ScratchFolder : public test_folder::TemporaryFolder {
 public:
  ScratchFolder() : TemporaryFolder("velmor-workspace-test") {}
};

// Runs a command line of the test's own making; throws when it fails.
void runShell(const std::string& command);
// The file `command` writes (given as its last argument), made once for the build's tests and
// copied to `file`: the tests ask for the same few files again and again.
void copyOfMade(const std::string& name, const std::string& command, const fs::path& file);
// A 1 s testsrc2 clip of 160×90 at 25 fps with a sine tone, or a still, made by ffmpeg.
void makeClip(const fs::path& file, bool withAudio = true);
void makeStill(const fs::path& file);

// "sequence-1" at 25 fps. Primary: "video" (2 s of payload "p-video", video) and "still" (2 s of
// "p-still", image); connected: "over" (1 s of "p-over", video) above "video" at 0.5 s, and "logo"
// (1 s of "p-logo", image) below "still" at 0.5 s. Videos show the asset "clip", images "picture".
[[nodiscard]] TimelineDocument clipsTimeline(std::string id = "timeline-1");
// A timeline of `sequences` sequences (ids "sequence-1" …), each an empty primary storyline.
[[nodiscard]] TimelineDocument emptyTimeline(std::string id, int sequences);

// Chunks it was given, in order, or a failure once they are used up.
class ChosenChunksReader final : public integrations::platform::MediaSourceReader {
 public:
  std::vector<integrations::platform::MediaChunk> chunks;
  // Thrown after the chunks instead of ending.
  std::optional<std::string> failAfter;
  std::vector<std::string> opened;
  int cancelled = 0;

  std::unique_ptr<integrations::platform::MediaSourceStream> openRead(const std::string& uri) override;
};

// The error's failure code, or none for another failure (or none).
[[nodiscard]] std::optional<errors::AppErrorCode> codeOf(const std::exception_ptr& error);
[[nodiscard]] std::string textOf(const std::exception_ptr& error);

struct WorkspaceFixture {
  explicit WorkspaceFixture(bool engine = false,
                            std::shared_ptr<integrations::platform::MediaSourceReader> reader = nullptr);
  ~WorkspaceFixture();

  // The task's value once it ended; its failure rethrown.
  template <class T>
  T run(async::Task<T> task) {
    if (!executor.runUntil([&] { return task.done(); }, std::chrono::seconds(60))) {
      throw std::runtime_error("the task did not end in time");
    }
    return task.result();
  }
  void await(const async::SharedFuture<>& future);
  // The failure the task ended with (null when it succeeded).
  template <class T>
  std::exception_ptr failure(async::Task<T> task) {
    try {
      (void)run(std::move(task));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // A project made in the scratch folder and closed again: its folder and id.
  struct MadeProject {
    fs::path path;
    std::string id;
  };
  MadeProject makeProject(const std::string& name, TimelineDocument document);
  MadeProject makeProject(const std::string& name) { return makeProject(name, clipsTimeline()); }
  // Opened in the workspace (it becomes active); its first timeline's session.
  std::shared_ptr<EditorTimelineSession> openSession(const MadeProject& project,
                                                     const std::string& timeline = "timeline-1");

  async::ManualExecutor executor;
  ui_engine::EngineMessenger* messenger;
  std::unique_ptr<native_bridge::testing::LoopbackRuntimePlugin> plugin;
  ScratchFolder folder;
  std::vector<native_bridge::DiagnosticEvent> events;
  std::unique_ptr<ProjectWorkspace> workspace;
};

}  // namespace velmor::workspace::testing
