/*
 * Restores the saved view of a timeline (active sequence, and the camera and playhead of each
 * sequence) into an editor session, then saves later changes. `prepare` or `attach` loads the
 * state unless the session's marks say it is already prepared. An attached binding listens to the
 * session and its views: a view change restarts a debounce, a switch of the active sequence saves
 * at once. Saves wait for one another in a single chain, and `close` returns the end of that
 * chain.
 */
#include <velmor/workspace/timeline_view_state.hpp>

#include <utility>
#include <vector>

#include <velmor/workspace/editor_timeline_session.hpp>

namespace velmor::workspace {
namespace {

// The saved state, or the empty state when it cannot be read.
async::Task<TimelineViewState> loadOrEmpty(std::shared_ptr<TimelineViewSettingsRepository> repository,
                                           std::string projectId, std::string timelineId) {
  // `load` is called inside the try as well, so a throw from the call itself also gives the empty
  // state.
  try {
    auto loading = repository->load(std::move(projectId), std::move(timelineId));
    co_return co_await std::move(loading);
  } catch (...) {
    co_return TimelineViewState{};
  }
}

void restoreInto(EditorTimelineSession& session, const TimelineViewState& state) {
  // A saved sequence the document no longer has is passed over, since `selectSequence` throws for
  // an unknown id.
  if (state.activeSequenceId && session.hasSequence(*state.activeSequenceId)) {
    session.selectSequence(*state.activeSequenceId);
  }
  for (const timeline::TimelineDto& sequence : session.document().sequences()) {
    const auto saved = state.sequences.find(sequence.id());
    if (saved == state.sequences.end()) continue;
    // The view keeps this camera at its next preparation; a negative playhead or origin becomes 0.
    session.view(sequence.id()).restoreViewState(saved->second.camera, saved->second.playheadTick);
  }
}

async::Task<void> prepareSession(std::shared_ptr<TimelineViewSettingsRepository> repository,
                                 std::shared_ptr<EditorTimelineSession> session, std::string projectId,
                                 std::string timelineId) {
  auto loading = loadOrEmpty(std::move(repository), std::move(projectId), std::move(timelineId));
  const TimelineViewState state = co_await std::move(loading);
  EditorTimelineSession::ViewStateMarks& marks = session->viewStateMarks();
  try {
    restoreInto(*session, state);
  } catch (...) {
    // Clearing the future lets a later `prepare` start anew; `initialized` stays false.
    marks.preparing = {};
    throw;
  }
  marks.initialized = true;
  marks.preparing = {};
}

}  // namespace

struct TimelineViewStateBinding::State : std::enable_shared_from_this<State> {
  State(std::string project, std::string timeline, std::shared_ptr<EditorTimelineSession> s,
        std::shared_ptr<TimelineViewSettingsRepository> r)
      : projectId(std::move(project)),
        timelineId(std::move(timeline)),
        session(std::move(s)),
        repository(std::move(r)),
        debounce(session->executor(), kSaveDebounce,
                 [this] {
                   if (pending) enqueue(*pending);
                 }),
        chain(async::SharedFuture<>::ready()) {}

  // Puts the save off until the active sequence's view has been still for `kSaveDebounce`.
  void schedule(const SequenceId& sequence) {
    if (closed || session->activeSequenceId() != sequence) return;
    pending = sequence;
    debounce.restart();
  }

  void sessionChanged() {
    if (closed || session->activeSequenceId() == observedActive) return;
    // Going from A to B drops A's waiting timer, as A is saved right here, and then B, so the last
    // save names the sequence now active.
    const std::optional<SequenceId> previous = std::exchange(observedActive, session->activeSequenceId());
    debounce.cancel();
    if (previous) enqueue(*previous);
    if (observedActive) enqueue(*observedActive);
  }

  void enqueue(const SequenceId& sequence) {
    // The new save waits for the old tail and becomes the tail itself, so saves do not overlap and
    // run in the order they were queued. Its coroutine holds this state, which therefore outlives
    // the binding until the save ends.
    chain = async::SharedFuture<>::from(saveAfter(shared_from_this(), chain, sequence));
  }

  static async::Task<void> saveAfter(std::shared_ptr<State> self, async::SharedFuture<> previous, SequenceId sequence) {
    co_await previous;
    // Read after the wait, so a queued save writes the view as it is now, not as it was when
    // queued.
    const TimelineViewController& view = self->session->view(sequence);
    const TimelineSequenceViewState value{view.playheadTick(), view.camera()};
    const auto written = self->lastWritten.find(sequence);
    // Equal values alone are not enough: after saves of A, B and A again with nothing moved, A's
    // value matches but `lastWrittenActive` is B, so A is written once more.
    if (self->lastWrittenActive == sequence && written != self->lastWritten.end() && written->second == value) {
      co_return;
    }
    try {
      auto saving = self->repository->save(self->projectId, self->timelineId, sequence, value);
      co_await std::move(saving);
    } catch (...) {
      co_return;  // the next save of this sequence writes again
    }
    self->lastWritten.insert_or_assign(sequence, value);
    self->lastWrittenActive = sequence;
  }

  void stopListening() noexcept {
    debounce.cancel();
    if (sessionListener) session->removeListener(sessionListener);
    sessionListener = nullptr;
    for (const auto& [sequence, id] : viewListeners) {
      if (session->hasView(sequence)) session->view(sequence).removeListener(id);
    }
    viewListeners.clear();
  }

  std::string projectId;
  std::string timelineId;
  std::shared_ptr<EditorTimelineSession> session;
  std::shared_ptr<TimelineViewSettingsRepository> repository;
  std::map<SequenceId, providers::ChangeNotifier::ListenerId> viewListeners;
  std::map<SequenceId, TimelineSequenceViewState> lastWritten;
  std::optional<SequenceId> lastWrittenActive;
  std::optional<SequenceId> observedActive;
  std::optional<SequenceId> pending;
  editor::EditorListener sessionListener;
  async::RestartableTimer debounce;
  async::SharedFuture<> chain;
  async::SharedFuture<> closing;
  bool closed = false;
};

async::SharedFuture<> TimelineViewStateBinding::prepare(std::string projectId,
                                                        std::shared_ptr<TimelineViewSettingsRepository> repository,
                                                        std::shared_ptr<EditorTimelineSession> session,
                                                        std::string timelineId) {
  EditorTimelineSession::ViewStateMarks& marks = session->viewStateMarks();
  if (marks.initialized) return async::SharedFuture<>::ready();
  if (marks.preparing.valid()) return marks.preparing;
  // `session` is copied, not moved, so `marks` stays valid below.
  auto task = prepareSession(std::move(repository), session, std::move(projectId), std::move(timelineId));
  // A load that ended at once has already finished (or failed) the preparation.
  if (task.done()) return async::SharedFuture<>::from(std::move(task));
  marks.preparing = async::SharedFuture<>::from(std::move(task));
  return marks.preparing;
}

bool TimelineViewStateBinding::isPrepared(EditorTimelineSession& session) noexcept {
  return session.viewStateMarks().initialized;
}

async::Task<std::unique_ptr<TimelineViewStateBinding>> TimelineViewStateBinding::attach(
    std::string projectId, std::shared_ptr<TimelineViewSettingsRepository> repository,
    std::shared_ptr<EditorTimelineSession> session, std::string timelineId) {
  TimelineViewState loaded;
  if (!isPrepared(*session)) {
    auto loading = loadOrEmpty(repository, projectId, timelineId);
    loaded = co_await std::move(loading);
    restoreInto(*session, loaded);
  }
  auto state = std::make_shared<State>(std::move(projectId), std::move(timelineId), session, std::move(repository));
  // For a session prepared earlier `loaded` is empty, so the first save of a sequence writes even
  // an unchanged view.
  state->lastWritten = loaded.sequences;
  state->lastWrittenActive = loaded.activeSequenceId;
  // The views hold the callbacks below and the state holds the session with its views; a strong
  // pointer would make a cycle. They are added after the restore, so restoring schedules no save.
  std::weak_ptr<State> weak = state;
  for (const timeline::TimelineDto& sequence : session->document().sequences()) {
    const SequenceId id = sequence.id();
    state->viewListeners[id] = session->view(id).addListener([weak, id] {
      if (const auto self = weak.lock()) self->schedule(id);
    });
  }
  session->viewStateMarks().initialized = true;
  state->observedActive = session->activeSequenceId();
  state->sessionListener = std::make_shared<const std::function<void()>>([weak] {
    if (const auto self = weak.lock()) self->sessionChanged();
  });
  session->addListener(state->sessionListener);
  co_return std::unique_ptr<TimelineViewStateBinding>(new TimelineViewStateBinding(std::move(state)));
}

// Without `close` a waiting debounce is dropped, but saves already queued run on.
TimelineViewStateBinding::~TimelineViewStateBinding() {
  if (!state_->closed) {
    state_->closed = true;
    state_->stopListening();
  }
}

async::SharedFuture<> TimelineViewStateBinding::close() {
  if (state_->closing.valid()) return state_->closing;
  state_->closed = true;
  state_->stopListening();
  // Queued directly, since `schedule` does nothing once `closed` is set. This covers a change
  // whose debounce was just cancelled; an unchanged view is skipped by `saveAfter`.
  if (const auto active = state_->session->activeSequenceId()) state_->enqueue(*active);
  state_->closing = state_->chain;
  return state_->closing;
}

}  // namespace velmor::workspace
