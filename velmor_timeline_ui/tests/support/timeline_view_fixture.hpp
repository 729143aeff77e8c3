#pragma once
// A timeline view controller bound to a real editing session over a real project folder, as the
// application's timeline session binds it: commits, edit diagnostics, undo and redo go through the
// session, captions through its caption editing.

#include <memory>
#include <string>

#include "session_fixture.hpp"
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::timeline_ui::testing {

inline constexpr std::int64_t kSecond = 1'411'200'000;
inline constexpr std::int64_t kFrame = kSecond / 25;
inline const timeline::SequenceId kSequence("sequence-1");

// "sequence-1" at 25 fps. Primary: "a" (0-2 s), "b" (2-4 s, a transition "ab" before it), gap
// "gap" (4-5 s), "d" (5-9 s, retimed at half speed, keyframes of "canvas.opacity" at 0.5, 1 and
// 1.5 s of source, so at 6, 7 and 8 s); "c" connected above "a" at 0.5 s, "e" below "b" at 2.5 s,
// "f" below "d" at 7.5 s, "g" below "a" at 0.5 s (each 1 s long). Media of 10 s behind every content clip.
[[nodiscard]] project::TimelineDocument viewDocument();

class ViewFixture {
 public:
  explicit ViewFixture(project::TimelineDocument document = viewDocument(), bool bindHost = true);
  ~ViewFixture();

  [[nodiscard]] layout::TimelineLayoutEngine& engine() { return session().layout(kSequence); }
  [[nodiscard]] editor::EditorSession& session() { return *f.session; }
  [[nodiscard]] const timeline::TimelineQuery& query() { return engine().kernel().current()->sharedQuery(); }
  [[nodiscard]] ElementHandle handle(const std::string& id);
  [[nodiscard]] std::int64_t startOf(const std::string& id) { return query().absoluteStart(handle(id)); }
  [[nodiscard]] std::int64_t durationOf(const std::string& id) { return query().element(handle(id)).duration(); }
  [[nodiscard]] bool exists(const std::string& id) { return query().elementById(timeline::ElementId(id)).has_value(); }
  // The full layout of the current kernel version, solved afresh.
  [[nodiscard]] layout::LayoutVersion freshLayout();
  // Screen x of a tick in the standard viewport.
  [[nodiscard]] double xOf(std::int64_t tick) const { return view->camera().screenXForTick(tick, viewport); }
  [[nodiscard]] std::int64_t undoPosition() { return session().undoPosition(kSequence); }

  editor::testing::SessionFixture f;
  TimelineViewportRect viewport{1600, 400};
  std::unique_ptr<TimelineViewController> view;
  std::vector<std::string> editNames;
  std::vector<nlohmann::json> editContexts;
  int reportedFailures = 0;
  int notifications = 0;
  std::map<ElementHandle, timeline::ElementId> splits;
  // Runs inside the host's commit, before the action.
  std::function<void()> beforeCommit;
};

// How many connection ids the views' factories made.
extern int connectionIdsMade;

// The options the session passes, with its callbacks when bindHost.
[[nodiscard]] TimelineViewController::EditableOptions editableOptions(editor::EditorSession& session,
                                                                      TimelineCamera camera);

}  // namespace velmor::timeline_ui::testing
