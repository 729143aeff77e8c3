// The three request lanes and the completions they hand back to the platform thread.
#include <chrono>
#include <thread>

#include "runtime_bridge.hpp"

namespace velmor_native_bridge {

RuntimeBridge::LaneQueue& RuntimeBridge::LaneOf(Lane lane) {
  switch (lane) {
    case Lane::background:
      return backgroundLane_;
    case Lane::skim:
      return skimLane_;
    case Lane::normal:
      break;
  }
  return normalLane_;
}

void RuntimeBridge::EnqueueJob(Job job, bool background, bool skim) {
  auto& lane = LaneOf(skim ? Lane::skim : background ? Lane::background : Lane::normal);
  {
    std::lock_guard lock(mutex_);
    lane.jobs.push_back(std::move(job));
  }
  // Only the lane's own worker has anything to do: waking the other two would cost two switches.
  lane.wake.notify_one();
}

void RuntimeBridge::WorkerLoop(Lane lane) {
  auto& [queue, wake] = LaneOf(lane);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake.wait(lock, [&] { return stopping_ || !queue.empty(); });
    if (queue.empty()) return;  // stopping, and every job of the lane has run
    auto job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

std::string RuntimeBridge::RunEngineRequest(std::uint64_t handle, const std::string& request) const {
  char* reply = engine_.sessionRequest(handle, request.c_str());
  if (reply == nullptr) return std::string(kNoNativeResponse);
  std::string text(reply);
  engine_.stringFree(reply);
  return text;
}

void RuntimeBridge::PostCompletion(Completion completion) {
  {
    std::lock_guard lock(mutex_);
    completions_.push_back(std::move(completion));
  }
  // A lost message would leave the completion to the next preview tick; retrying keeps the answer
  // prompt. Once teardown has begun, its own last drain answers it.
  while (posting_.load() &&
         !win32::PostMessageW(rootWindow_, kCompletionsMessage, 0, reinterpret_cast<win32::LPARAM>(this))) {
    if (!win32::IsWindow(rootWindow_)) return;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void RuntimeBridge::DrainCompletions() {
  std::deque<Completion> local;
  {
    std::lock_guard lock(mutex_);
    local.swap(completions_);
  }
  for (auto& completion : local) completion();
  local.clear();
  std::vector<std::shared_ptr<Session>> sessions;
  for (const auto& entry : sessions_) sessions.push_back(entry.second);
  for (const auto& session : sessions) {
    // A frame message on its way presents this session's newest frame with its generation.
    if (session->frameWake != nullptr && session->frameWake->posted.load()) continue;
    PumpSession(*session);
  }
}

}  // namespace velmor_native_bridge
