#pragma once
// What the timeline panel's tests share: the real projects over a real settings database and real
// project folders (the workspace tests' fixture, with the engine behind "velmor_runtime" when a
// test asks for it), the window plug-in in process (its view widget holds a root theme and a
// notice host), a manual frame clock, and the slots other screens fill recorded: the browser's
// selection clears, the processing dialogs opened, and a name dialog that answers what the test
// set.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include "native_test_host.hpp"
#include "workspace_test_support.hpp"
#include <velmor/features/timeline/timeline_panel_slots.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::timeline::testing {

namespace fs = std::filesystem;
using workspace::testing::kTicks;

// A cue of a caption track: its start on the timeline and its length, in seconds (25 fps), and its
// text (its id when empty).
struct CaptionCue {
  std::string id;
  velmor::timeline::RationalTime start;
  velmor::timeline::RationalTime duration;
  std::string text = {};
};
// "sequence-1": the video clip "a" (payload "p-a" of the asset "clip") of `primary` seconds and a
// caption track "track" connected above it at 0 holding the cues ("caption" payloads "cue-<id>").
[[nodiscard]] project::TimelineDocument captionTimeline(velmor::timeline::RationalTime primary,
                                                        const std::vector<CaptionCue>& cues);

// A named pipe in place of a media file: the engine's read of it waits until `release` opens and
// closes its other end.
struct HeldFile {
  explicit HeldFile(fs::path path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // Whether a reader was waiting.
  bool release();
  fs::path path;
};

// The slots of other screens, as the tests see them.
struct RecordedSlots {
  std::vector<std::string> clearedSelections;  // project ids
  std::vector<TranscriptionClipTarget> transcriptions;
  std::vector<BackgroundRemovalClipTarget> backgroundRemovals;
  std::vector<NameRequest> nameRequests;
  std::optional<std::string> nextName;
};

class TimelineFixture {
 public:
  // `theme` replaces the kit's desktop theme of the graphite palette (`dark` or light).
  explicit TimelineFixture(bool engine = false, std::vector<providers::Override> extra = {}, bool dark = false,
                           std::optional<ui::ThemeData> theme = std::nullopt);
  ~TimelineFixture();

  // Runs the executor and the Qt loop until `done`; false when `limit` passed first.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // A few turns of both.
  void settle();
  // One frame of the manual clock, then a few turns.
  void frame();
  template <class T>
  T run(async::Task<T> task) {
    auto future = async::SharedFuture<T>::from(std::move(task));
    if (!pump([&] { return future.isCompleted(); })) throw std::runtime_error("the task did not end in time");
    auto awaiter = future.operator co_await();
    return awaiter.await_resume();
  }

  [[nodiscard]] workspace::Projects& projects();
  [[nodiscard]] const workspace::ProjectState& state();
  // A project made from `document` in the scratch folder and opened: its id.
  std::string open(const std::string& name, project::TimelineDocument document);
  // A project of `count` empty timelines "timeline-1" … named `names` (else "Timeline <n>"),
  // opened on "timeline-1": its id.
  std::string openTimelines(const std::string& name, int count, std::vector<std::string> names = {});
  // A new project of one empty timeline "Timeline 1": its id.
  std::string create(const std::string& name = "Film");
  [[nodiscard]] std::string timelineId();
  // The open timeline's session, kept while the fixture lives.
  std::shared_ptr<workspace::EditorTimelineSession> session(const std::string& projectId,
                                                            const std::string& timelineId);

  // `view` in the window under the notice host, at `size`.
  void show(QWidget* view, QSize size = {960, 420});
  [[nodiscard]] QWidget* find(const QString& key) const;
  template <class W>
  [[nodiscard]] W* find(const QString& key) const {
    return dynamic_cast<W*>(find(key));
  }
  // The visible labels' and buttons' texts in the window.
  [[nodiscard]] QStringList texts() const;
  // A left click at `at` in `widget` with real events (press and release).
  void click(QWidget* widget, QPoint at = {-1, -1});
  [[nodiscard]] QString noticeText() const;

  native::testing::NativeTestHost native;
  workspace::testing::WorkspaceFixture base;
  std::shared_ptr<RecordedSlots> slots = std::make_shared<RecordedSlots>();
  std::unique_ptr<providers::ProviderContainer> container;
  std::unique_ptr<ui::ThemeScope> root;
  shared::ErrorNotificationHost* host = nullptr;

 private:
  std::vector<providers::Subscription> kept_;
};

}  // namespace velmor::features::timeline::testing
