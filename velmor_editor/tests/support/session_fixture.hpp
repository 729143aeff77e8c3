#pragma once
// An editing session over a real project folder: the project store's database, its save session
// and its job queue, driven on a manual executor with a virtual clock.

#include <memory>
#include <string>
#include <vector>

#include "editor_fixture.hpp"
#include "project_test_support.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_project/project_file/project_file.hpp>

namespace velmor::editor::testing {

// A session that records its hooks.
class RecordingSession : public EditorSession {
 public:
  using EditorSession::EditorSession;
  int layoutsPublished = 0;
  int propertyChanges = 0;
  std::vector<timeline::ElementId> insertedClips;

 protected:
  void didPublishLayout(const SequenceId&, const LayoutApplyResult&) override { ++layoutsPublished; }
  void didChangeProjectProperties() override { ++propertyChanges; }
  void didInsertClip(const SequenceId&, const timeline::ElementId& clip) override { insertedClips.push_back(clip); }
};

class SessionFixture {
 public:
  explicit SessionFixture(project::TimelineDocument document = editorDocument());
  ~SessionFixture();

  // Opens the stored timeline again (save session and editing session).
  void open();
  // Closes the session (when open) and the project, then reopens the project folder.
  void reopenProject();

  template <class T>
  T run(async::Task<T> task) {
    return project::testing::finish(executor, std::move(task));
  }
  void await(const async::SharedFuture<>& future);
  // Lets the database worker answer every save in flight.
  void settle();

  // One kernel edit through a prepared layout preview: clip's "canvas.opacity" becomes value.
  void setOpacity(const std::string& clip, double value, const SequenceId& sequence = SequenceId("sequence-1"));
  [[nodiscard]] double opacity(const std::string& clip, const SequenceId& sequence = SequenceId("sequence-1"));
  [[nodiscard]] std::int64_t storedRevision();

  async::ManualExecutor executor;
  project::testing::TemporaryFolder folder;
  std::unique_ptr<project::ProjectFile> project;
  std::unique_ptr<project::TimelineSaveSession> saveSession;
  std::unique_ptr<RecordingSession> session;
  std::vector<DiagnosticEvent> events;
  int notifications = 0;
  EditorListener listener;
};

}  // namespace velmor::editor::testing
