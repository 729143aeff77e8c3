// The timeline view state over a real settings file on a virtual clock: the debounced write of the
// active sequence, the switch of sequences, unchanged states skipped, and saved states restored
// (clamped) or, when they do not read, default views.
#include <velmor/workspace/timeline_view_state.hpp>

#include "workspace_test_support.hpp"
#include <velmor/persistence/app_database.hpp>

namespace velmor::workspace {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using persistence::DatabaseTimelineViewSettingsRepository;

// The real repository, with every write that reached it in order.
class RecordingViewRepository final : public TimelineViewSettingsRepository {
 public:
  explicit RecordingViewRepository(persistence::AppDatabase& database) : real_(database) {}
  std::vector<std::pair<std::string, std::int64_t>> writes;  // sequence, playhead

  async::Task<TimelineViewState> load(std::string projectId, std::string timelineId) override {
    return real_.load(std::move(projectId), std::move(timelineId));
  }
  async::Task<void> save(std::string projectId, std::string timelineId, SequenceId sequenceId,
                         TimelineSequenceViewState state) override {
    // Noted before the real save starts, so an entry shows that a write was asked for, not that
    // the row is already stored. Tests read the table through rows() for that.
    writes.emplace_back(sequenceId.value(), state.playheadTick);
    return real_.save(std::move(projectId), std::move(timelineId), std::move(sequenceId), state);
  }

 private:
  DatabaseTimelineViewSettingsRepository real_;
};

// The members are initialized in this order, and each needs those above it: the database uses the
// fixture's executor and folder, and the session needs the project on disk. They are destroyed in
// reverse, so the session and the database go before the workspace and the executor.
struct ViewStateCase : ::testing::Test {
  WorkspaceFixture f;
  persistence::AppDatabase database{f.executor, persistence::appDatabaseFileOpener(f.folder / "settings")};
  std::shared_ptr<RecordingViewRepository> repository = std::make_shared<RecordingViewRepository>(database);
  WorkspaceFixture::MadeProject project = f.makeProject("Views", emptyTimeline("timeline-1", 2));
  std::shared_ptr<EditorTimelineSession> session = f.openSession(project);

  void sql(const std::string& statement) {
    auto call = database.run([statement](const sqlite::Database& db) { db.execute(statement); });
    // The call is moved into the coroutine's parameter, so it lives in the coroutine frame and not
    // in a capture of a temporary lambda.
    f.run([](decltype(call) c) -> async::Task<void> { co_await c; }(std::move(call)));
  }
  // "sequence:active:playhead" of every stored row of the timeline.
  std::vector<std::string> rows() {
    // The query has no project filter: after a test writes states for two projects, the rows of
    // both would appear here. Sorting by sequence id makes the result independent of the order of
    // writing.
    auto call = database.run([](const sqlite::Database& db) {
      std::vector<std::string> out;
      auto statement = db.prepare(
          "SELECT sequence_id, active, playhead_tick FROM timeline_view_configurations ORDER BY sequence_id");
      while (statement.step()) {
        out.push_back(std::get<std::string>(statement.column(0)) + ":" +
                      std::to_string(std::get<std::int64_t>(statement.column(1))) + ":" +
                      std::to_string(std::get<std::int64_t>(statement.column(2))));
      }
      return out;
    });
    return f.run(
        [](decltype(call) c) -> async::Task<std::vector<std::string>> { co_return co_await c; }(std::move(call)));
  }
  std::unique_ptr<TimelineViewStateBinding> attach() {
    return f.run(TimelineViewStateBinding::attach(project.id, repository, session, "timeline-1"));
  }
  // Numbers count from 1, like the ids of emptyTimeline.
  TimelineViewController& view(int sequence) {
    return session->view(SequenceId("sequence-" + std::to_string(sequence)));
  }
};

TEST_F(ViewStateCase, PlayheadMovesWithinTheDebounceWriteOneRowHalfASecondAfterTheLast) {
  const auto binding = attach();
  // Ten moves, each followed by 40 ms, so every move comes well within the half second of the one
  // before and must put the write off again.
  for (int i = 1; i <= 10; ++i) {
    view(1).seekTo(i * kTicks);
    f.executor.advance(40ms);
  }
  // The last move is already 40 ms old: 40 + 459 = 499 ms writes nothing, and 1 ms more reaches
  // the 500 ms.
  f.executor.advance(459ms);
  EXPECT_TRUE(repository->writes.empty());
  f.executor.advance(1ms);
  // The timer only starts the save, so the executor runs on until the write has reached the
  // repository.
  f.executor.runUntil([&] { return !repository->writes.empty(); });
  EXPECT_EQ(repository->writes, (std::vector<std::pair<std::string, std::int64_t>>{{"sequence-1", 10 * kTicks}}));
  EXPECT_EQ(rows(), std::vector<std::string>{"sequence-1:1:" + std::to_string(10 * kTicks)});

  view(2).seekTo(kTicks);
  f.executor.advance(600ms);
  EXPECT_EQ(repository->writes.size(), 1U) << "another sequence's view is not saved by itself";
  // Closing would write a change still waiting. The state of sequence 1 is unchanged since its
  // write, so the count must stay at 1.
  f.await(binding->close());
  EXPECT_EQ(repository->writes.size(), 1U) << "the active sequence's state is the one last written";
}

TEST_F(ViewStateCase, SwitchingTheSequenceWritesTheOldOneThenTheNewOneMarkedActive) {
  const auto binding = attach();
  // Both views move while sequence 1 is active. The switch has to write 3 for the old sequence,
  // and the close 5 for the new one, although no debounce time is advanced here.
  view(1).seekTo(3 * kTicks);
  view(2).seekTo(5 * kTicks);
  session->selectSequence(SequenceId("sequence-2"));
  f.await(binding->close());
  EXPECT_EQ(repository->writes, (std::vector<std::pair<std::string, std::int64_t>>{{"sequence-1", 3 * kTicks},
                                                                                   {"sequence-2", 5 * kTicks}}));
  // The active mark has to move with the switch: 0 for sequence 1 and 1 for sequence 2, never two
  // active rows.
  EXPECT_EQ(rows(), (std::vector<std::string>{"sequence-1:0:" + std::to_string(3 * kTicks),
                                              "sequence-2:1:" + std::to_string(5 * kTicks)}));
  view(2).seekTo(7 * kTicks);
  f.executor.advance(1s);
  EXPECT_EQ(repository->writes.size(), 2U) << "a closed binding writes nothing";
}

TEST_F(ViewStateCase, ATimelineWithoutSequencesGetsNoViewsAndWritesNothing) {
  const auto bare = f.makeProject("Bare", emptyTimeline("timeline-1", 0));
  const auto empty = f.openSession(bare);
  const auto binding = f.run(TimelineViewStateBinding::attach(bare.id, repository, empty, "timeline-1"));
  // A notification normally leads the binding to look at the active sequence; here there is none,
  // and it has to cope with that. The second then covers the debounce time.
  empty->notifyListeners();
  f.executor.advance(1s);
  f.await(binding->close());
  EXPECT_TRUE(repository->writes.empty());
  EXPECT_TRUE(TimelineViewStateBinding::isPrepared(*empty));
}

TEST_F(ViewStateCase, SavedStatesRestoreWithNegativeTicksAsZeroAndUnreadableOnesGiveDefaultViews) {
  // The values go in by column position. The playhead -5 and the -3 after it are expected back as
  // 0, and the expected camera holds no 0.25 either, while 1e-6 and 7 come back unchanged.
  sql("INSERT INTO timeline_view_configurations VALUES ('" + project.id +
      "', 'timeline-1', 'sequence-2', 1, -5, -3, 0.25, 1e-6, 7)");
  // The timeline has only two sequences, so this row names one that does not exist. It must not
  // keep the state of sequence 2 from being restored.
  sql("INSERT INTO timeline_view_configurations VALUES ('" + project.id +
      "', 'timeline-1', 'sequence-9', 0, 10, 10, 0, 1e-6, 0)");
  // Started but not yet awaited, so the second call below comes while the first is still under way
  // and must also return a usable future.
  const async::SharedFuture<> preparing =
      TimelineViewStateBinding::prepare(project.id, repository, session, "timeline-1");
  EXPECT_TRUE(TimelineViewStateBinding::prepare(project.id, repository, session, "timeline-1").valid());
  f.await(preparing);
  EXPECT_TRUE(TimelineViewStateBinding::isPrepared(*session));
  EXPECT_EQ(session->activeSequenceId(), SequenceId("sequence-2"));
  EXPECT_EQ(view(2).playheadTick(), 0);
  EXPECT_EQ(view(2).camera(), timeline::layout::TimelineCamera(0, 1e-6, 0, 7));

  // A camera the view refuses: the timeline opens with default views and no failure.
  const auto other = f.makeProject("Broken", emptyTimeline("timeline-1", 1));
  const auto broken = f.openSession(other);
  // The scale, 1e-6 in the row above, is 0 here. The playhead 99 is valid by itself, yet the check
  // below expects 0: a state with a refused camera is dropped whole, not in part.
  sql("INSERT INTO timeline_view_configurations VALUES ('" + other.id +
      "', 'timeline-1', 'sequence-1', 1, 99, 0, 0, 0, 0)");
  f.await(TimelineViewStateBinding::prepare(other.id, repository, broken, "timeline-1"));
  const TimelineViewController& fresh = broken->view(SequenceId("sequence-1"));
  EXPECT_EQ(fresh.playheadTick(), 0);
  EXPECT_DOUBLE_EQ(fresh.camera().pixelsPerTick(), timeline::layout::TimelineCamera::kDefaultPixelsPerTick);
}

}  // namespace
}  // namespace velmor::workspace
