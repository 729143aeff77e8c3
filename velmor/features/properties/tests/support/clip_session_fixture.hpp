#pragma once
// A clip's timeline as the application opens it for the inspector: a real project folder with its
// assets and timeline, the store's save session and the editor timeline session over them (with
// the view controller of its sequence), on a manual executor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "project_test_support.hpp"
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_project/project_file/project_file.hpp>

namespace velmor::features::properties::testing {

inline constexpr std::int64_t kClipSecond = 1'411'200'000;
inline const velmor::timeline::SequenceId kClipSequence("sequence-1");
inline const velmor::timeline::SequenceId kSecondSequence("sequence-2");

// "sequence-1": "av" (4 s of a video with sound), the gap "gap", the compound clip "compound"
// holding "inner", "silent" (a video whose sound is not bound) and "still" (an image);
// "sequence-2" at 30 fps: "b".
[[nodiscard]] project::TimelineDocument shellDocument();

class ClipSessionFixture {
 public:
  // "sequence-1" at 25 fps, on its primary storyline one after another: "av" (4 s of a video with
  // sound), "silent" (2 s of a video whose sound is not bound), "segmented" (4 s of the video with
  // sound in two speed segments, 2 s at 1× then 2 s at 2×), "detached" (2 s whose sound was
  // detached) and "still" (2 s of an image); `extra` clips of 1 s of the video follow them.
  explicit ClipSessionFixture(int extra = 0);
  // Any timeline document "timeline-1" of the project, over the same two assets ("clip", "picture").
  explicit ClipSessionFixture(const project::TimelineDocument& document);
  ~ClipSessionFixture();

  template <class T>
  T run(async::Task<T> task) {
    return project::testing::finish(executor, std::move(task));
  }
  [[nodiscard]] timeline_ui::TimelineViewController& view() { return session->view(kClipSequence); }
  // The clip's record in the version the view shows, and its start.
  [[nodiscard]] const velmor::timeline::ElementRecord& record(const std::string& clip);
  [[nodiscard]] std::int64_t start(const std::string& clip);
  [[nodiscard]] std::int64_t undoPosition() const { return session->undoPosition(kClipSequence); }
  // The failure events the session reported.
  [[nodiscard]] std::vector<velmor::editor::DiagnosticEvent> failures() const;

  async::ManualExecutor executor;
  project::testing::TemporaryFolder folder;
  std::unique_ptr<project::ProjectFile> project;
  std::unique_ptr<project::TimelineSaveSession> saveSession;
  std::unique_ptr<workspace::EditorTimelineSession> session;
  std::vector<velmor::editor::DiagnosticEvent> events;
};

}  // namespace velmor::features::properties::testing
