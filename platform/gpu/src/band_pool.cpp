/*
 * Splits a count of rows into bands and runs a callback on them across process-wide worker
 * threads, returning once the bands are done. The calling thread publishes one job under mutex_,
 * takes bands beside the workers from a shared atomic counter, then waits until no band is left
 * and no worker still holds the job. submit_ admits one pooled job at a time; a call that finds it
 * held by another thread runs its rows itself.
 */
#include <velmor_gpu/band_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace velmor::gpu {
namespace {

// The cores this process may run on: under an affinity mask (taskset, a CPU-limited container) more
// workers than that only take turns on the same cores.
std::uint32_t usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::uint32_t>(CPU_COUNT(&set));
  // This may return 0 when the count is unknown, hence the clamp to 1 in the constructor.
  return std::thread::hardware_concurrency();
}

class BandPool {
 public:
  BandPool() : threads_(std::max(1U, usable_cores())) {}

  // Waits for a running job, then joins the workers; the next pooled run starts the new number. A
  // count of 0 becomes 1.
  void set_threads(std::uint32_t count) {
    std::lock_guard busy(submit_);
    stop_workers();
    threads_ = std::max(1U, count);
  }
  [[nodiscard]] std::uint32_t threads() const noexcept { return threads_.load(std::memory_order_relaxed); }

  void run(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& band) {
    if (rows == 0) return;
    std::unique_lock busy(submit_, std::try_to_lock);
    auto count = threads();
    if (!busy.owns_lock() || count == 1 || rows < 2) {
      band(0, rows);
      return;
    }
    // The caller works too, so 8 threads need 7 workers.
    start_workers(count - 1);
    // More bands than threads, so an unlucky band costs less; each band a whole number of rows.
    Job job{&band, rows, std::min(rows, count * 4)};
    job.remaining.store(job.bands, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      current_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    work(job);
    std::unique_lock lock(mutex_);
    // The job lives on this stack, so both conditions are needed: when remaining reaches 0 a
    // worker may still touch job.next. Clearing current_ under the same lock keeps late wakers off
    // it.
    done_.wait(lock, [&] { return job.remaining.load(std::memory_order_acquire) == 0 && users_ == 0; });
    current_ = nullptr;
  }

  ~BandPool() = delete;  // lives for the process: kernels may run during static teardown

 private:
  struct Job {
    const std::function<void(std::uint32_t, std::uint32_t)>* band;
    std::uint32_t rows;
    std::uint32_t bands;
    std::atomic<std::uint32_t> next{0};
    std::atomic<std::uint32_t> remaining{0};
  };

  void work(Job& job) {
    for (;;) {
      auto index = job.next.fetch_add(1, std::memory_order_relaxed);
      if (index >= job.bands) return;
      // The 64-bit products cannot overflow, and each end equals the next begin: 1080 rows in 32
      // bands give 0-33, 33-67, 67-101.
      auto begin = static_cast<std::uint32_t>(std::uint64_t{job.rows} * index / job.bands);
      auto end = static_cast<std::uint32_t>(std::uint64_t{job.rows} * (index + 1) / job.bands);
      (*job.band)(begin, end);
      if (job.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Taking mutex_ keeps this notify from falling between the waiter's check and its sleep.
        std::lock_guard lock(mutex_);
        done_.notify_all();
      }
    }
  }

  void worker_loop() {
    // Linux accepts at most 15 characters here, which this name fills.
    pthread_setname_np(pthread_self(), "velmor-gpu-band");
    std::uint64_t seen = 0;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = current_;
        // The job ended before this worker woke, or the worker is new and its seen starts at 0.
        if (job == nullptr) continue;
        ++users_;
      }
      work(*job);
      std::lock_guard lock(mutex_);
      if (--users_ == 0) done_.notify_all();
    }
  }

  void start_workers(std::uint32_t count) {
    if (workers_.size() == count) return;
    stop_workers();
    for (std::uint32_t i = 0; i < count; ++i) workers_.emplace_back([this] { worker_loop(); });
  }

  void stop_workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

  std::mutex submit_;  // one job at a time
  std::atomic<std::uint32_t> threads_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job* current_ = nullptr;
  std::uint32_t users_ = 0;  // workers inside the current job
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
};

BandPool& pool() {
  static auto* instance = new BandPool;
  return *instance;
}

}  // namespace

void run_bands(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& band) {
  pool().run(rows, band);
}

void set_band_threads(std::uint32_t count) { pool().set_threads(count); }
std::uint32_t band_threads() noexcept { return pool().threads(); }

}  // namespace velmor::gpu
