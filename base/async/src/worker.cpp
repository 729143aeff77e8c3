/*
 * Runs queued jobs one by one on a named thread. enqueue() feeds the inbox, runInbox() drains it,
 * and stop() ends the loop and joins.
 */
#include <velmor_async/worker.hpp>

#include <pthread.h>

namespace velmor::async {

Worker::Worker(Executor& executor, std::string name) : executor_(&executor), name_(std::move(name)) {
  executor.attach(*this);
  thread_ = std::thread([this] { runInbox(); });
  // Linux allows 15 characters plus the terminator: "velmor-project-database" becomes
  // "velmor-project-".
  const std::string osName = name_.substr(0, 15);
  pthread_setname_np(thread_.native_handle(), osName.c_str());
}

Worker::~Worker() {
  stop();
  if (executor_ != nullptr) executor_->detach(*this);
}

bool Worker::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    inbox_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void Worker::runInbox() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !inbox_.empty(); });
      // Testing the inbox, not stopping_, lets jobs queued before stop() still run.
      if (inbox_.empty()) return;
      job = std::move(inbox_.front());
      inbox_.pop_front();
    }
    job();
  }
}

void Worker::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // The destructor stops again after an explicit stop(), hence the check.
  if (thread_.joinable()) thread_.join();
}

void Worker::release() noexcept {
  stop();
  executor_ = nullptr;
}

}  // namespace velmor::async
