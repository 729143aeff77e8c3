/*
 * Queues read and flush steps, hands them out in first-in order, and counts the requests. Each
 * ReaderScript method takes the object's mutex, so one thread may add steps while another consumes
 * them. Two process-wide slots, under a mutex of their own, hold the script for new readers and
 * the one for synchronous readers; setting a slot replaces its previous script.
 */
#include <velmor_media_foundation/reader_script.hpp>

namespace velmor::mf {

void ReaderScript::add_read(const ReadStep& step, std::size_t times) {
  std::lock_guard lock(mutex_);
  reads_.insert(reads_.end(), times, step);
}

void ReaderScript::add_flush(const FlushStep& step) {
  std::lock_guard lock(mutex_);
  flushes_.push_back(step);
}

std::optional<ReadStep> ReaderScript::next_read() {
  std::lock_guard lock(mutex_);
  // Counted before the empty check, so calls that find no step are included.
  ++read_calls_;
  if (reads_.empty()) return std::nullopt;
  ReadStep step = std::move(reads_.front());
  reads_.pop_front();
  return step;
}

std::optional<FlushStep> ReaderScript::next_flush() {
  std::lock_guard lock(mutex_);
  ++flush_calls_;
  if (flushes_.empty()) return std::nullopt;
  FlushStep step = flushes_.front();
  flushes_.pop_front();
  return step;
}

void ReaderScript::delivered(const std::shared_ptr<Sample>& sample) {
  if (sample == nullptr) return;
  std::lock_guard lock(mutex_);
  // Stored as a weak reference, so the record does not keep the sample alive.
  delivered_.push_back(sample);
}

std::uint64_t ReaderScript::read_calls() const {
  std::lock_guard lock(mutex_);
  return read_calls_;
}

std::uint64_t ReaderScript::flush_calls() const {
  std::lock_guard lock(mutex_);
  return flush_calls_;
}

std::vector<std::weak_ptr<Sample>> ReaderScript::delivered_samples() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

namespace {
struct ScriptHook {
  std::mutex mutex;
  std::shared_ptr<ReaderScript> script;
  std::shared_ptr<ReaderScript> synchronous;
};
ScriptHook& script_hook() {
  // Allocated once and not freed, so the hook stays usable while other static objects are
  // destroyed.
  static auto* hook = new ScriptHook;
  return *hook;
}
}  // namespace

void script_new_readers(std::shared_ptr<ReaderScript> script) {
  auto& hook = script_hook();
  std::lock_guard lock(hook.mutex);
  hook.script = std::move(script);
}

std::shared_ptr<ReaderScript> scripted_readers() {
  auto& hook = script_hook();
  std::lock_guard lock(hook.mutex);
  return hook.script;
}

void script_new_synchronous_readers(std::shared_ptr<ReaderScript> script) {
  auto& hook = script_hook();
  std::lock_guard lock(hook.mutex);
  hook.synchronous = std::move(script);
}

std::shared_ptr<ReaderScript> scripted_synchronous_readers() {
  auto& hook = script_hook();
  std::lock_guard lock(hook.mutex);
  return hook.synchronous;
}

}  // namespace velmor::mf
