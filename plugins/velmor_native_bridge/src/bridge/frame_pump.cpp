// Frame wake threads, the frame pump and the preview timer's snapshots.
#include <chrono>
#include <system_error>
#include <thread>

#include "runtime_bridge.hpp"

namespace velmor_native_bridge {
namespace {

// The test in `ScheduleSnapshot` is `<=`, so a gap of 31,999,999 ns is refused and one of
// 32,000,000 ns, a full 32 ms, passes.
constexpr std::int64_t kSnapshotSpacingNs = 31'999'999;
constexpr std::uint32_t kFrameWaitMs = 100;

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Handed to the thread by value, so the loop does not reach into the `Session`; the shared pointer
// keeps the flags alive while the thread still runs.
struct WaitArguments {
  std::shared_ptr<FrameWake> wake;
  std::uint64_t handle;
  win32::HWND root;
  win32::LPARAM bridge;
  FrameWaitFunction frameWait;
};

// Waits for a generation newer than `last` and turns it into a window message, so presenting stays
// on the thread that handles the window's messages. `stop` is read between waits, so a join may
// have to sit out the wait in progress. A negative wait result ends the thread.
void FrameWakeLoop(WaitArguments args) {
  std::uint64_t last = 0;
  while (!args.wake->stop.load()) {
    std::uint64_t generation = 0;
    const auto r = args.frameWait(args.handle, last, kFrameWaitMs, &generation);
    if (r < 0) return;
    if (r == 0) continue;
    // Stored before the exchange on `posted`: when a message is already outstanding, its handler
    // clears `posted` first and loads the generation afterwards, so it sees this value or a newer
    // one.
    args.wake->generation = generation;
    args.wake->signalled += 1;
    // One frame message per session is outstanding; later generations fold into it.
    if (args.wake->posted.exchange(true)) {
      last = generation;
      continue;
    }
    if (win32::PostMessageW(args.root, kFrameReadyMessage, static_cast<win32::WPARAM>(args.handle), args.bridge)) {
      last = generation;
      continue;
    }
    // Keep `last`, so the next wait returns at once and the post is tried again.
    args.wake->posted = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void RuntimeBridge::StartFrameWake(Session& session) {
  if (frameWait_ == nullptr) return;
  session.frameWake = std::make_shared<FrameWake>();
  try {
    session.wakeThread = std::thread(FrameWakeLoop, WaitArguments{session.frameWake, session.handle, rootWindow_,
                                                                  reinterpret_cast<win32::LPARAM>(this), frameWait_});
  } catch (const std::system_error&) {
    session.frameWake.reset();  // served by the timer's polling instead
  }
}

// Both posted messages carry the bridge's address in `lParam`, so one meant for another bridge on
// the same window is left alone. Returning 0 marks a message as handled; an empty result passes it
// on.
std::optional<win32::LRESULT> RuntimeBridge::WindowProcDelegate(win32::HWND, win32::UINT message, win32::WPARAM wParam,
                                                                win32::LPARAM lParam) {
  const auto self = reinterpret_cast<win32::LPARAM>(this);
  if (message == kCompletionsMessage && lParam == self) {
    DrainCompletions();
    return 0;
  }
  if (message == win32::WM_TIMER && timerId_ != 0 && wParam == timerId_) {
    OnPreviewTimer();
    return 0;
  }
  if (message == kFrameReadyMessage && lParam == self) {
    // The message carries the handle and not a pointer, because the session may have been closed
    // while the message was queued.
    const auto found = sessions_.find(static_cast<std::uint64_t>(wParam));
    if (found != sessions_.end() && found->second->frameWake != nullptr) {
      auto session = found->second;
      // Cleared before the pump, so a generation that arrives during it posts a message of its own
      // instead of being folded into this one.
      session->frameWake->posted = false;
      PumpSession(*session);
    }
    return 0;
  }
  return std::nullopt;
}

void RuntimeBridge::OnPreviewTimer() {
  // A completion whose message was lost is answered here at the latest.
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    waiting = !completions_.empty();
  }
  if (waiting) DrainCompletions();
  std::vector<std::shared_ptr<Session>> sessions;
  // A copy of the pointers, so a change to `sessions_` during the loop cannot break the iteration.
  for (const auto& entry : sessions_) sessions.push_back(entry.second);
  for (const auto& session : sessions) {
    if (session->frameWake == nullptr) PumpSession(*session);
    ScheduleSnapshot(session);
  }
}

// Keeps at most one snapshot per session in progress: `snapshotPending` is set here and cleared in
// `DeliverSnapshot`. The spacing counts from queueing, not from the reply.
void RuntimeBridge::ScheduleSnapshot(const std::shared_ptr<Session>& session) {
  if (session->eventSink == nullptr || session->snapshotPending || session->closed) return;
  const auto now = steadyNanoseconds();
  if (now - session->lastSnapshotTime <= kSnapshotSpacingNs) return;
  session->lastSnapshotTime = now;
  session->snapshotPending = true;
  EnqueueJob([this, session] { RequestSnapshot(session); }, false, false);
}

// Owns the lease from the acquire on: a repeated frame is released here, any other is given to
// `PresentFrame`, which takes it even when it throws.
void RuntimeBridge::PumpSession(Session& session) {
  if (session.closed || session.renderer == nullptr) return;
  auto* lease = engine_.frameAcquire(session.handle);
  if (lease == nullptr) return;
  const auto generation = session.frameWake != nullptr ? session.frameWake->generation.load() : 0;
  // Handle and generation must both match, since a texture can come round again with new content:
  // handle 7 at generation 5 is presented after handle 7 at generation 4. Without a wake thread
  // there is no generation to compare, so each acquired lease is presented.
  if (session.frameWake != nullptr && lease->shared_handle == session.lastFrameHandle &&
      generation == session.lastFrameGeneration) {
    engine_.frameRelease(lease);
    return;
  }
  session.lastFrameHandle = lease->shared_handle;
  session.lastFrameGeneration = generation;
  try {
    session.renderer->PresentFrame(lease);
    ++session.presentedCount;
  } catch (const std::exception& failure) {
    // Kept as well as sent, because there may be no listener; `PreviewUpdate` reports the stored
    // text in its next answer.
    session.failureText = failure.what();
    if (session.eventSink != nullptr) session.eventSink->Error("previewFailed", session.failureText);
  }
}

void RuntimeBridge::RequestSnapshot(const std::shared_ptr<Session>& session) {
  auto reply = RunEngineRequest(session->handle, std::string(kSnapshotRequest));
  PostCompletion([this, session, reply = std::move(reply)] { DeliverSnapshot(session, reply); });
}

void RuntimeBridge::DeliverSnapshot(const std::shared_ptr<Session>& session, const std::string& reply) {
  // Cleared ahead of the early return, or an unchanged reply would block later snapshots.
  session->snapshotPending = false;
  if (session->closed || session->eventSink == nullptr || reply == session->lastSnapshotText) return;
  session->lastSnapshotText = reply;
  session->eventSink->Success(reply);
}

}  // namespace velmor_native_bridge
