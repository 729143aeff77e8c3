/*
 * Answers requests for a media file's assessment so that concurrent requests for the same
 * unchanged file share one run. A request resolves its path to an identity, then under the
 * registry's list lock takes a cached result, joins a running assessment or starts a detached
 * worker. The worker runs the supplied function, updates the pending list and the cache, and only
 * then stores the outcome its waiters poll for. Waiters are counted, and a worker whose count
 * reaches zero is asked to stop. A process-wide census counts the workers for shutdown; its mutex
 * may be taken while the list lock is held, so the reverse order would risk a deadlock.
 */
#include <velmor_media/backend_assessment.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include <velmor_media/media_service_error.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::media {
namespace {

using playback_contract::PoisoningLock;

// Longest sleep between two polls of a waiter's interruption check. Nothing signals the condition
// when a check turns true, so this bounds how late an interruption is noticed.
constexpr auto wait_slice = std::chrono::milliseconds(10);

MediaError unavailable() { return MediaError::invalid_decoded_media("Backend assessment unavailable"); }

using Outcome = std::variant<std::monostate, std::shared_ptr<const AssessedMedia>, MediaError>;

// One assessment in progress, shared by its worker and the requests waiting on it. An empty
// outcome (monostate) means "still running", so waiters finish normally only once a result or an
// error is stored.
struct PendingAssessment {
  PoisoningLock<Outcome> outcome;
  // Starts at 1 for the request that creates the assessment; that request must not call join, but
  // owes one leave like those that do.
  std::atomic<std::size_t> waiters{1};
  std::condition_variable done;

  // Raises the count only while it is above zero, so a given-up assessment is never joined.
  bool join() noexcept {
    // A plain increment could raise 0 back to 1 after the worker had already seen itself
    // abandoned, and the newcomer would receive an interruption it never asked for.
    auto count = waiters.load(std::memory_order_acquire);
    while (count > 0)
      if (waiters.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
    return false;
  }
  void leave() noexcept { waiters.fetch_sub(1, std::memory_order_acq_rel); }
  [[nodiscard]] bool abandoned() const noexcept { return waiters.load(std::memory_order_acquire) == 0; }

  void store(Outcome value) {
    // The guard ends before the notification, so a woken waiter can take the lock. With a broken
    // lock nothing is stored, but waiters still wake and find it broken.
    if (auto guard = outcome.lock()) **guard = std::move(value);
    done.notify_all();
  }
};

// The running workers of the process, so that engine shutdown can stop and await them.
struct WorkerCensus {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
  std::atomic<bool> stopping{false};

  // Never destroyed: detached workers may still signal it while the process exits.
  static WorkerCensus& instance() {
    static WorkerCensus* const census = new WorkerCensus;
    return *census;
  }
};

}  // namespace

class BackendAssessmentRegistry {
 public:
  BackendAssessmentRegistry(AssessmentFunction assess, std::size_t capacity)
      : assess_(std::move(assess)), capacity_(std::max<std::size_t>(capacity, 1)) {}

  struct CacheEntry {
    MediaSourceIdentity identity;
    std::shared_ptr<const AssessedMedia> media;
  };
  struct PendingEntry {
    MediaSourceIdentity identity;
    std::shared_ptr<PendingAssessment> pending;
  };
  struct Lists {
    std::deque<CacheEntry> cache;       // least recently used first
    std::vector<PendingEntry> pending;  // in starting order
  };

  // Set at construction and read by workers without the list lock. Workers for different files run
  // at the same time, so this function must tolerate concurrent calls.
  AssessmentFunction assess_;
  std::size_t capacity_;
  PoisoningLock<Lists> lists_;
};

namespace {

// Matches by address, not by identity: a new assessment can be pending beside an abandoned one for
// the same file, and the abandoned worker must remove only its own entry.
void remove_pending_assessment(std::vector<BackendAssessmentRegistry::PendingEntry>& pending,
                               const PendingAssessment* assessment) {
  std::erase_if(pending, [&](const auto& entry) { return entry.pending.get() == assessment; });
}

Outcome run_assessment(const MediaSourceIdentity& identity, PendingAssessment& pending,
                       const BackendAssessmentRegistry& registry) {
  auto& census = WorkerCensus::instance();
  const InterruptionCheck stop = [&pending, &census] {
    return pending.abandoned() || census.stopping.load(std::memory_order_acquire);
  };
  auto assessed = registry.assess_(identity.path, stop);
  if (!assessed) return std::move(assessed.error());
  // The function may return a full result without having polled the check recently, so the check
  // is repeated before the result counts.
  if (stop()) return MediaError::interrupted();
  // Reads the identity a second time: a file replaced or rewritten during the run yields an error,
  // not a result filed under the old identity.
  auto again = media_source_identity(identity.path);
  if (!again) return std::move(again.error());
  if (!(*again == identity)) return MediaError::invalid_decoded_media("Media changed during backend assessment");
  return std::shared_ptr<const AssessedMedia>(std::make_shared<AssessedMedia>(std::move(*assessed)));
}

// Removes the pending entry and adds the cache entry under one hold of the lock, so no request
// falls between the two and starts a duplicate. Errors are not cached; the next request tries
// again.
void publish(const MediaSourceIdentity& identity, PendingAssessment& pending, BackendAssessmentRegistry& registry,
             const Outcome& outcome) {
  auto lists = registry.lists_.lock();
  if (!lists) return;
  remove_pending_assessment((*lists)->pending, &pending);
  const auto* media = std::get_if<std::shared_ptr<const AssessedMedia>>(&outcome);
  if (media == nullptr || pending.abandoned()) return;
  auto& cache = (*lists)->cache;
  // Compares the path alone, so a result for an earlier state of the file (another size or time)
  // is dropped and each path keeps one entry.
  std::erase_if(cache, [&](const auto& entry) { return same_path_components(entry.identity.path, identity.path); });
  cache.push_back({identity, *media});
  while (cache.size() > registry.capacity_) cache.pop_front();
}

// The worker's body. Every way out stores an outcome and wakes all waiters, a fault included.
void assess_media_backend(const MediaSourceIdentity& identity, const std::shared_ptr<PendingAssessment>& pending,
                          const std::shared_ptr<BackendAssessmentRegistry>& registry) {
  // Must not stay empty, because waiters would read that as still running.
  Outcome outcome = unavailable();
  try {
    outcome = run_assessment(identity, *pending, *registry);
    publish(identity, *pending, *registry, outcome);
  } catch (...) {
    outcome = unavailable();
    try {
      // The fault may have come before publish removed the entry. Left behind, it would hand its
      // failure to later requests and use up a pending slot; removing an absent entry does
      // nothing.
      if (auto lists = registry->lists_.lock()) remove_pending_assessment((*lists)->pending, pending.get());
    } catch (...) {}
  }
  pending->store(std::move(outcome));
}

std::expected<std::shared_ptr<const AssessedMedia>, MediaError> await_outcome(PendingAssessment& pending,
                                                                              const InterruptionCheck& check) {
  auto guard = pending.outcome.lock();
  if (!guard) return std::unexpected(unavailable());
  while (true) {
    // Comes before the outcome, so an interrupted caller gets the interruption even when a result
    // is ready. The check runs under the outcome lock, so a slow one delays the worker's store.
    if (check()) return std::unexpected(MediaError::interrupted());
    if (const auto* media = std::get_if<std::shared_ptr<const AssessedMedia>>(&**guard)) return *media;
    if (const auto* error = std::get_if<MediaError>(&**guard)) return std::unexpected(*error);
    // Releases the lock while sleeping, so the worker can store. Timeouts and spurious wakes
    // simply go round the loop again.
    pending.done.wait_for(guard->native(), wait_slice);
    if (guard->broken()) return std::unexpected(unavailable());
  }
}

std::expected<void, MediaError> start_worker(MediaSourceIdentity identity, std::shared_ptr<PendingAssessment> pending,
                                             std::shared_ptr<BackendAssessmentRegistry> registry) {
  auto& census = WorkerCensus::instance();
  {
    std::lock_guard lock(census.mutex);
    // Shutdown sets this flag under the same mutex, so no worker can be added once shutdown has
    // begun counting down. Counting before the thread exists keeps a starting worker visible.
    if (census.stopping.load(std::memory_order_acquire))
      return std::unexpected(MediaError::invalid_decoded_media("Cannot start backend assessment"));
    ++census.running;
  }
  // Balances the increment once: the thread calls it at its end, or the handlers below do when no
  // thread could be created.
  const auto finished = [&census] {
    std::lock_guard lock(census.mutex);
    --census.running;
    census.idle.notify_all();
  };
  try {
    std::thread worker(
        [identity = std::move(identity), pending = std::move(pending), registry = std::move(registry), finished] {
          assess_media_backend(identity, pending, registry);
          finished();
        });
    // Needs the handle, so it comes before detach.
    pthread_setname_np(worker.native_handle(), "velmor-backend-");  // the OS name keeps 15 characters
    worker.detach();
    return {};
  } catch (const std::bad_alloc&) {
    finished();
    return std::unexpected(MediaError::invalid_decoded_media("Backend assessment memory exhausted"));
  } catch (const std::system_error& error) {
    finished();
    if (error.code() == std::errc::not_enough_memory)
      return std::unexpected(MediaError::invalid_decoded_media("Backend assessment memory exhausted"));
    return std::unexpected(MediaError::invalid_decoded_media("Cannot start backend assessment"));
  }
}

// The assessment to wait for: a joined or newly started one, or a cache hit.
using Found = std::variant<std::shared_ptr<const AssessedMedia>, std::shared_ptr<PendingAssessment>>;

// The list lock is held throughout, including the thread start, so a fast worker cannot publish
// before its pending entry is complete. Cache order example: with capacity 2 and A, B cached, a
// hit on A gives B, A; publishing C then evicts B.
std::expected<Found, MediaError> find_or_start(const AssessmentRegistryRef& registry, MediaSourceIdentity identity) {
  auto lists = registry->lists_.lock();
  if (!lists) return std::unexpected(unavailable());
  auto& cache = (*lists)->cache;
  const auto hit =
      std::find_if(cache.begin(), cache.end(), [&](const auto& entry) { return entry.identity == identity; });
  if (hit != cache.end()) {
    auto entry = std::move(*hit);
    cache.erase(hit);
    cache.push_back(std::move(entry));
    return Found(cache.back().media);
  }
  auto& pending = (*lists)->pending;
  // An entry whose join fails has been given up and is passed over, so a fresh assessment starts
  // beside it.
  for (const auto& entry : pending)
    if (entry.identity == identity && entry.pending->join()) return Found(entry.pending);
  // Abandoned assessments count here too until their workers remove them.
  if (pending.size() >= registry->capacity_)
    return std::unexpected(MediaError::invalid_decoded_media("Too many pending backend assessments"));
  auto assessment = std::make_shared<PendingAssessment>();
  pending.push_back({identity, assessment});
  if (auto started = start_worker(std::move(identity), assessment, registry); !started) {
    remove_pending_assessment(pending, assessment.get());
    return std::unexpected(std::move(started.error()));
  }
  return Found(std::move(assessment));
}

}  // namespace

// Ignores "." and empty elements, so "/a/./b/" equals "/a/b". Elements are compared by exact text,
// and ".." is not resolved.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto significant = [](const std::filesystem::path& element) {
    return !element.empty() && element.native() != ".";
  };
  auto i = a.begin();
  auto j = b.begin();
  while (true) {
    while (i != a.end() && !significant(*i)) ++i;
    while (j != b.end() && !significant(*j)) ++j;
    // Both must end together: "/a" and "/a/b" differ.
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (i->native() != j->native()) return false;
    ++i;
    ++j;
  }
}

// The path comes last because walking it costs more than the number comparisons. A missing time
// equals only another missing time.
bool operator==(const MediaSourceIdentity& a, const MediaSourceIdentity& b) {
  return a.size == b.size && a.volume_serial_number == b.volume_serial_number && a.file_index == b.file_index &&
         a.modified == b.modified && a.created == b.created && same_path_components(a.path, b.path);
}

// Counts 100-ns ticks since 1601 and drops the remainder: 1 s and 250 ns after 1970 gives
// 116,444,736,000,000,000 + 10,000,000 + 2. The 128-bit arithmetic lets out-of-range times be
// clamped instead of overflowing.
std::int64_t file_time_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
  constexpr __int128 epoch_difference = 11'644'473'600;  // seconds from 1601 to 1970
  const __int128 ticks = (static_cast<__int128>(seconds) + epoch_difference) * 10'000'000 + nanoseconds / 100;
  if (ticks > INT64_MAX) return INT64_MAX;
  if (ticks < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(ticks);
}

// Resolves symbolic links first, so different routes to one file share an identity. Missing files
// and anything but a regular file are reported as unavailable.
std::expected<MediaSourceIdentity, MediaError> media_source_identity(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(MediaError::source_unavailable(path.native()));
  std::filesystem::path canonical = strip_verbatim_prefix(resolved.get());
  struct statx info{};
  if (::statx(AT_FDCWD, canonical.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0 || !S_ISREG(info.stx_mode))
    return std::unexpected(MediaError::source_unavailable(canonical.native()));
  auto file = windows_media_foundation::read_file_identity(canonical);
  if (!file) return std::unexpected(std::move(file.error()));
  MediaSourceIdentity identity{.path = std::move(canonical),
                               .volume_serial_number = file->volume_serial_number,
                               .file_index = file->file_index,
                               .size = info.stx_size,
                               .modified = std::nullopt,
                               .created = std::nullopt};
  // The mask tells which times the file system supplied; one it lacks stays empty instead of
  // becoming a false date.
  if ((info.stx_mask & STATX_MTIME) != 0)
    identity.modified = file_time_from_unix(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
  if ((info.stx_mask & STATX_BTIME) != 0)
    identity.created = file_time_from_unix(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
  return identity;
}

std::expected<void, MediaError> check_interrupted(const InterruptionCheck& check) {
  if (check()) return std::unexpected(MediaError::interrupted());
  return {};
}

AssessmentRegistryRef new_backend_assessment_registry(AssessmentFunction assess, std::size_t capacity) {
  return std::make_shared<BackendAssessmentRegistry>(std::move(assess), capacity);
}

std::expected<std::shared_ptr<const AssessedMedia>, MediaError> request_backend_assessment(
    const AssessmentRegistryRef& registry, const std::filesystem::path& path, const InterruptionCheck& check) {
  if (auto checked = check_interrupted(check); !checked) return std::unexpected(std::move(checked.error()));
  auto identity = media_source_identity(path);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto found = find_or_start(registry, std::move(*identity));
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto* media = std::get_if<std::shared_ptr<const AssessedMedia>>(&*found)) return std::move(*media);
  const auto pending = std::get<std::shared_ptr<PendingAssessment>>(std::move(*found));
  auto result = await_outcome(*pending, check);
  // Gives back the count taken by creating or joining, whatever the result. Without it the worker
  // would never see itself abandoned; a cache hit returns earlier because it took no count.
  pending->leave();
  return result;
}

std::expected<MediaSummary, MediaError> lookup_backend_assessment(const AssessmentRegistryRef& registry,
                                                                  const std::filesystem::path& path,
                                                                  const InterruptionCheck& check) {
  auto media = request_backend_assessment(registry, path, check);
  if (!media) return std::unexpected(std::move(media.error()));
  return (*media)->summary;
}

// Returns false if workers still run at the deadline. The stop flag is not cleared afterwards, so
// later requests can still hit the cache or join a pending run but cannot start a worker.
bool shutdown_backend_assessments(std::chrono::milliseconds deadline) {
  auto& census = WorkerCensus::instance();
  std::unique_lock lock(census.mutex);
  census.stopping.store(true, std::memory_order_release);
  return census.idle.wait_for(lock, deadline, [&] { return census.running == 0; });
}

}  // namespace velmor::media
