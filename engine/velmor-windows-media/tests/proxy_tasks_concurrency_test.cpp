/*
 * Exercises the background proxy queue with real worker threads while the test decides when each
 * transcode may go on. A test starts tasks through the fixture, waits until the workers report at
 * the gate, inspects snapshots and queue state, then opens or cancels jobs by file name or ID.
 * Holding jobs at the gate makes the running and queued states stable enough to assert on. Changes
 * that a worker makes later are awaited with eventually, since the calls that cause them may
 * return first.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/scripted_sources.hpp"
#include <velmor_media/proxies.hpp>

namespace velmor::media {
namespace {

using testing::scripted_track;
using testing::scripted_video;
using testing::ScriptedSources;
using windows_media_foundation::TrackKind;
using windows_media_foundation::TranscodeError;
using State = MediaTaskState;

// Waits for events the workers cause, not for the design's timers; gives up after 20 s.
template <class Predicate>
bool eventually(Predicate&& done) {
  // A steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the deadline, so it is tried at least once and one that already
  // holds costs no sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A transcoder that holds every job at a gate until the test opens it for that destination's
// file name (or the job is cancelled), then writes a stand-in proxy, which the registry describes
// as planned (so no decoder runs here); a cancelled job goes on to the real transcoder, which
// answers "media transcode was cancelled".
class Gate {
 public:
  // The returned function keeps a pointer to this Gate, so the Gate must outlive every job that
  // runs through it.
  ProxyTranscoder transcoder() {
    return [this](std::string_view source, std::string_view destination, bool hevc, std::uint32_t width,
                  std::uint32_t height, bool audio,
                  const TranscodeJob& job) -> std::expected<std::filesystem::path, TranscodeError> {
      // Jobs are keyed by file name without the folder, so names must be unique within one Gate.
      const auto name = std::filesystem::path(destination).filename().native();
      {
        std::unique_lock lock(mutex_);
        // Recorded before the wait, which lets a test take entered() as proof that the worker has
        // a slot and is now held.
        entered_.insert(name);
        changed_.notify_all();
        // A cancel does not signal changed_, so the wait is cut into 1 ms steps to notice it. The
        // name may also be open already, in which case there is no wait.
        while (!open_.contains(name) && !windows_media_foundation::is_transcode_cancelled(job)) {
          changed_.wait_for(lock, std::chrono::milliseconds(1));
        }
        // Leaves as an exception instead of a TranscodeError, to show what the worker does with a
        // fault it was not told about. Unwinding releases the lock, so other jobs are not blocked.
        if (faulty_.contains(name)) throw std::runtime_error("injected worker fault");
      }
      // Tested again outside the lock, so the real transcoder does not run with the mutex held and
      // hold up the other jobs.
      if (windows_media_foundation::is_transcode_cancelled(job)) {
        return windows_media_foundation::run_proxy_transcode(source, destination, hevc, width, height, audio, job);
      }
      windows_media_foundation::raise_transcode_progress(job, 0.5);
      // The temporary stream is closed by the end of this line, so the file is complete before its
      // path is returned.
      std::ofstream(std::filesystem::path(destination)) << "proxy";
      return std::filesystem::path(destination);
    };
  }
  // May be called before the job arrives, since the name stays in the set. The fault is added
  // under the same lock, so a worker cannot see the name open without also seeing its fault.
  void open(const std::string& name, bool fault = false) {
    std::lock_guard lock(mutex_);
    open_.insert(name);
    if (fault) faulty_.insert(name);
    changed_.notify_all();
  }
  // Names are not removed, so this stays true after the job has ended.
  bool entered(const std::string& name) {
    std::lock_guard lock(mutex_);
    return entered_.contains(name);
  }

 private:
  // Guards the three sets below, which the test thread and the workers share.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> open_, entered_, faulty_;
};

// Gives each test its own sources, gate, context and one source of 1920 by 1080 with audio. Its
// helpers reduce the nested results of the queue's calls to values that a test can compare.
class ProxyTasks : public ::testing::Test {
 protected:
  ProxyTasks() : source(sources.add({scripted_video(1, 1920, 1080), scripted_track(TrackKind::Audio, 2)})) {}

  MediaResult<std::string> start(const std::string& name, double scale = 0.5) {
    // Matches what the default scale plans: 1920 by 1080 at 0.5 is 960 by 540, with one audio
    // track.
    MediaSummary proxy{.source = sources.folder() / name,
                       .container = "mp4",
                       .tracks = {scripted_video(0, 960, 540), scripted_track(TrackKind::Audio, 1)},
                       .duration = 5'000'000,
                       .is_playable = true,
                       .is_protected = false};
    // Registered before the task is queued, because a worker may finish and look up the written
    // proxy at once.
    sources.describe(sources.folder() / name, std::move(proxy));
    TranscodeRequest request;
    request.source = source;
    request.destination = (sources.folder() / name).native();
    request.profile.scale = scale;
    return run_proxy_task_queue(context, request);
  }
  // Separates two answers: an error fails the test, while an ID without a record is a normal empty
  // result.
  std::optional<MediaTaskSnapshot> snapshot(const std::string& id) {
    auto found = media_task_snapshot(context, id);
    EXPECT_TRUE(found) << found.error().message;
    return found ? *found : std::nullopt;
  }
  std::optional<State> state(const std::string& id) {
    auto found = snapshot(id);
    return found ? std::optional(found->state) : std::nullopt;
  }
  // An ID without a record counts as finished too, so callers check the end state separately.
  bool finished(const std::string& id) {
    const auto s = state(id);
    return !s || (*s != State::queued && *s != State::running);
  }
  // Returns a copy made under the lock, so running and pending belong to the same moment and the
  // workers are not held up while the test compares them.
  ProxyQueueState queue() {
    auto locked = context.proxy_queue->state.lock();
    return **locked;
  }

  // Members are built in this order, and it matters: context needs sources and gate, and the
  // constructor fills source by calling sources.add.
  ScriptedSources sources;
  Gate gate;
  ProxyContext context = sources.context(gate.transcoder());
  std::string source;
};

TEST_F(ProxyTasks, TwoRunInStartOrderAndTheThirdWaitsForASlot) {
  ASSERT_FALSE(start("refused.mp4", 1.5));  // a refused request uses no number
  const auto first = start("p0.mp4");
  const auto second = start("p1.mp4");
  const auto third = start("p2.mp4");
  ASSERT_EQ(first, "windows-proxy-0");
  ASSERT_EQ(second, "windows-proxy-1");
  ASSERT_EQ(third, "windows-proxy-2");
  // Both must be inside the transcoder before the states are read, as starting a task does not
  // wait for its worker.
  ASSERT_TRUE(eventually([&] { return gate.entered("p0.mp4") && gate.entered("p1.mp4"); }));
  EXPECT_EQ(state(*first), State::running);
  EXPECT_EQ(state(*second), State::running);
  EXPECT_EQ(state(*third), State::queued);
  EXPECT_EQ(queue().running, 2U);
  EXPECT_EQ(queue().pending, std::deque<std::string>{*third});
  // The third name is expected as well, so a task has its worker thread even while it waits for a
  // slot.
  const auto names = detail::proxy_worker_names();
  for (const auto* id : {&*first, &*second, &*third}) {
    EXPECT_NE(std::find(names.begin(), names.end(), "velmor-" + *id), names.end()) << *id;
  }

  gate.open("p1.mp4");
  ASSERT_TRUE(eventually([&] { return gate.entered("p2.mp4"); }));
  // A separate wait, because the slot is passed on before the finished task's record is updated;
  // p2 at the gate does not yet mean that p1 reads as completed.
  ASSERT_TRUE(eventually([&] { return finished(*second); }));
  const auto done = snapshot(*second);
  EXPECT_EQ(done->state, State::completed);
  EXPECT_EQ(done->progress, 1.0);
  EXPECT_TRUE(std::filesystem::exists(sources.folder() / "p1.mp4"));
  // The running ones show the transcoder's live progress.
  EXPECT_EQ(snapshot(*third)->progress, 0.0);

  // Cancelling a finished task changes nothing.
  EXPECT_TRUE(cancel_media_task(context, *second));
  EXPECT_EQ(snapshot(*second)->state, State::completed);
  EXPECT_EQ(snapshot(*second)->progress, 1.0);
  // A running one ends cancelled and leaves no file.
  ASSERT_TRUE(cancel_media_task(context, *first));
  ASSERT_TRUE(eventually([&] { return finished(*first); }));
  EXPECT_EQ(state(*first), State::cancelled);
  EXPECT_FALSE(std::filesystem::exists(sources.folder() / "p0.mp4"));
  gate.open("p2.mp4");
  ASSERT_TRUE(eventually([&] { return finished(*third); }));
  EXPECT_EQ(state(*third), State::completed);
  // Needs no wait: the slot is given back before the record ends, so a finished last task implies
  // a count of zero.
  EXPECT_EQ(queue().running, 0U);
}

TEST_F(ProxyTasks, UnknownIDsHaveNoSnapshotAndCannotBeCancelled) {
  EXPECT_EQ(snapshot("windows-proxy-7"), std::nullopt);
  const auto cancelled = cancel_media_task(context, "windows-proxy-7");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "unknown media task ID");
  EXPECT_EQ(cancelled.error().kind, MediaServiceErrorKind::invalidArgument);
}

TEST_F(ProxyTasks, TheQueueHoldsTwoRunningAnd128WaitingAndAQueuedCancelEndsAtZero) {
  std::vector<std::string> ids;
  // Two running and 128 waiting fill the queue exactly. No gate is opened, so none of them can
  // leave before the next start.
  for (int i = 0; i < 130; ++i) {
    auto id = start("q" + std::to_string(i) + ".mp4");
    ASSERT_TRUE(id) << i << ": " << id.error().message;
    ids.push_back(*id);
  }
  const auto full = start("q130.mp4");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "background proxy task queue is full");
  EXPECT_EQ(full.error().kind, MediaServiceErrorKind::resourceExhausted);
  EXPECT_TRUE(full.error().retryable);
  EXPECT_EQ(full.error().detail, "maximumConcurrentTasks=2;maximumPendingTasks=128");

  // A queued task cancelled leaves the running ones alone and keeps progress 0.
  ASSERT_TRUE(eventually([&] { return gate.entered("q0.mp4") && gate.entered("q1.mp4"); }));
  // The first waiting task. Cancelling it also frees the place that the later start needs.
  ASSERT_TRUE(cancel_media_task(context, ids[2]));
  ASSERT_TRUE(eventually([&] { return finished(ids[2]); }));
  EXPECT_EQ(snapshot(ids[2])->state, State::cancelled);
  EXPECT_EQ(snapshot(ids[2])->progress, 0.0);
  EXPECT_EQ(state(ids[0]), State::running);
  EXPECT_EQ(state(ids[1]), State::running);

  // The refused start used number 130.
  const auto next = start("q131.mp4");
  // A start refused for a full queue uses up its number, unlike a request refused by the rules,
  // which does not.
  ASSERT_EQ(next, "windows-proxy-131");
  ids.push_back(*next);
  // Includes the task cancelled earlier; a second cancel must succeed as well.
  for (const auto& id : ids) ASSERT_TRUE(cancel_media_task(context, id));
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return finished(id); })) << id;
  EXPECT_EQ(queue().running, 0U);
  EXPECT_TRUE(queue().pending.empty());
}

TEST_F(ProxyTasks, AFaultyWorkerFreesItsSlotAndFailsItsTask) {
  // Opened before the start, so these jobs throw as soon as they arrive.
  gate.open("f0.mp4", true);
  gate.open("f1.mp4", true);
  gate.open("f2.mp4");
  const auto a = start("f0.mp4");
  const auto b = start("f1.mp4");
  const auto c = start("f2.mp4");
  ASSERT_TRUE(a && b && c);
  // With two slots and two faulty tasks ahead of it, c can complete only if a throwing worker
  // gives its slot back.
  ASSERT_TRUE(eventually([&] { return finished(*c); }));
  EXPECT_EQ(state(*c), State::completed);
  // c needs only one freed slot, so the other faulty task may still be ending.
  for (const auto* id : {&*a, &*b}) {
    ASSERT_TRUE(eventually([&] { return finished(*id); })) << *id;
    const auto failed = snapshot(*id);
    EXPECT_EQ(failed->state, State::failed);
    EXPECT_EQ(failed->failure, MediaTaskFailure::failed);
  }
}

TEST_F(ProxyTasks, OnlyThe256MostRecentlyFinishedAreKept) {
  // Jobs that fail at once: the written proxy is refused by the transcoder's own size check.
  ScriptedSources wide;
  // Built without the gate, so these jobs are not held and run to their own end.
  const auto context_wide = wide.context();
  const auto big = wide.add({scripted_video(1, 16384, 1024)});
  std::vector<std::string> ids;
  // One more than the 256 records that are kept, so exactly one has to go.
  for (int i = 0; i < 257; ++i) {
    TranscodeRequest request;
    request.source = big;
    request.destination = (wide.folder() / ("w" + std::to_string(i) + ".mp4")).native();
    request.profile.scale = 1.0;
    ASSERT_TRUE(eventually([&] {
      auto q = context_wide.proxy_queue->state.lock();
      // 130 is the two running plus 128 waiting. Staying below it keeps the next start from being
      // refused as full.
      return (*q)->pending.size() + (*q)->running < 130;
    }));
    auto id = run_proxy_task_queue(context_wide, request);
    ASSERT_TRUE(id) << id.error().message;
    ids.push_back(*id);
  }
  const auto gone = [&](const std::string& id) {
    auto found = media_task_snapshot(context_wide, id);
    return found && !*found;
  };
  const auto failed = [&](const std::string& id) {
    auto found = media_task_snapshot(context_wide, id);
    return found && *found && (*found)->state == State::failed;
  };
  // Both answers count as ended, because a record may already have been dropped when its turn
  // comes.
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return gone(id) || failed(id); })) << id;
  // Two run at once and a freed slot admits the next task before its predecessor's record ends,
  // so which task finished first is not fixed: exactly one is dropped, the rest are kept.
  EXPECT_EQ(std::ranges::count_if(ids, gone), 1);
  for (const auto& id : ids) {
    // A dropped ID has an empty snapshot, which must not be dereferenced below.
    if (gone(id)) continue;
    EXPECT_EQ((*media_task_snapshot(context_wide, id))->failure, MediaTaskFailure::invalidArgument) << id;
  }
}

// Run as a process of its own (as CTest runs each test): no worker starts after the shutdown.
TEST_F(ProxyTasks, ShutdownCancelsAndJoinsEveryLiveWorker) {
  const auto running = start("s0.mp4");
  const auto second = start("s1.mp4");
  const auto queued = start("s2.mp4");
  ASSERT_TRUE(running && second && queued);
  ASSERT_TRUE(eventually([&] { return gate.entered("s0.mp4") && gate.entered("s1.mp4"); }));
  // The gate stays shut, so the workers can leave only because the shutdown cancels their jobs.
  EXPECT_TRUE(shutdown_proxy_tasks());
  EXPECT_TRUE(detail::proxy_worker_names().empty());
  // Read without waiting: once the workers are joined, the end states must already be recorded.
  for (const auto* id : {&*running, &*second, &*queued}) EXPECT_EQ(state(*id), State::cancelled) << *id;
  for (const auto* name : {"s0.mp4", "s1.mp4", "s2.mp4"})
    EXPECT_FALSE(std::filesystem::exists(sources.folder() / name));

  const auto refused = start("s3.mp4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot start the proxy worker");
  EXPECT_EQ(refused.error().kind, MediaServiceErrorKind::unavailable);
  EXPECT_TRUE(refused.error().retryable);
  // The failed start must take back both its record and its place in the queue.
  EXPECT_EQ(snapshot("windows-proxy-3"), std::nullopt);
  EXPECT_TRUE(queue().pending.empty());
}

}  // namespace
}  // namespace velmor::media
