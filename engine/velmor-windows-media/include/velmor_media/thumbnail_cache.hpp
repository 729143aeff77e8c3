#pragma once
// The thumbnail caches: one memory cache per media-services context, and one disk cache folder
// shared by every context, process and run.
//
// Memory cache: entries by key under one lock, at most 4,096 entries and 64 MiB of keys plus
// pictures; a picture over 16 MiB is never kept. Eviction removes the least recently inserted or
// hit entry, by a linear scan per evicted entry. A broken lock (a holder failed) bypasses the
// cache: lookups miss, insertions and write counts are skipped.
//
// Disk cache: one "<16 hex>.thumb" file per key, named by SipHash-1-3 of the key; a 44-byte header
// (magic "QVRTHM01", key length, width, height, time, payload length, checksum), the key, the
// picture. Files appear complete by rename; any file that fails a check is deleted and missed.
// Every 64th write attempt of a context (the 1st, 65th, ...) starts the pruning thread
// "velmor-thumbnail-cache" (one per process at a time), which deletes the oldest entries until
// the folder holds at most 512 MiB and removes temporary files older than an hour. No failure of
// either cache reaches a caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <velmor_media/media_records.hpp>
#include <velmor_playback_contract/poisoning_lock.hpp>

namespace velmor::media {

inline constexpr std::uint64_t kThumbnailPayloadLimit = 16'777'216;
inline constexpr std::uint64_t kThumbnailMemoryByteLimit = 67'108'864;
inline constexpr std::size_t kThumbnailMemoryEntryLimit = 4'096;
inline constexpr std::uint64_t kThumbnailDiskByteLimit = 536'870'912;
inline constexpr std::size_t kThumbnailEntryHeaderSize = 44;

struct ThumbnailCacheEntry {
  std::optional<MediaRational> actual_time;
  std::vector<std::uint8_t> data;
  MediaRational requested_time;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ThumbnailFormat format = ThumbnailFormat::jpeg;
  std::uint64_t last_use = 0;
};

namespace detail {
// Hashes keys with SipHash-1-3 under keys drawn once per process.
struct SeededKeyHash {
  [[nodiscard]] std::size_t operator()(const std::string& key) const noexcept;
};
struct ThumbnailMemoryState {
  std::unordered_map<std::string, ThumbnailCacheEntry, SeededKeyHash> entries;
  std::uint64_t total_bytes = 0;
  std::uint64_t use_counter = 0;
  std::uint64_t write_counter = 0;
};
}  // namespace detail

class ThumbnailMemoryCache {
 public:
  [[nodiscard]] const playback_contract::PoisoningLock<detail::ThumbnailMemoryState>& state() const noexcept {
    return state_;
  }

 private:
  playback_contract::PoisoningLock<detail::ThumbnailMemoryState> state_;
};

[[nodiscard]] std::optional<ThumbnailCacheEntry> lookup_thumbnail_memory_cache(const ThumbnailMemoryCache& cache,
                                                                               const std::string& key);
void update_thumbnail_memory_cache(const ThumbnailMemoryCache& cache, const std::string& key,
                                   ThumbnailCacheEntry entry);
// Raises the write counter; its new value, or none when the lock is broken.
[[nodiscard]] std::optional<std::uint64_t> count_thumbnail_write(const ThumbnailMemoryCache& cache);

// $LOCALAPPDATA when set, else ${XDG_CACHE_HOME:-$HOME/.cache}, joined with
// "Velmor/Cache/Thumbnails-v1"; none when neither is known.
[[nodiscard]] std::optional<std::filesystem::path> thumbnail_cache_directory();

// The resolved path's bytes, a 0 byte, then "v5|" and the file's size, last-write seconds and
// nanoseconds, creation time, selection, time, bounds, format and quality bits, "|"-separated.
// None when the file's metadata cannot be read or it was last written before 1970.
[[nodiscard]] std::optional<std::string> thumbnail_cache_key(const std::filesystem::path& resolved,
                                                             const ThumbnailParameters& request, MediaRational time);
// The key's text form of a selection; Index 0 is written as Default.
[[nodiscard]] std::string thumbnail_selection_key_text(const WireSelection& selection);
// "Some(<seconds>[.<digits>]s)" or "None" for a time in 100-ns units since 1601.
[[nodiscard]] std::string thumbnail_creation_key_text(std::optional<std::int64_t> created);

[[nodiscard]] std::filesystem::path thumbnail_cache_path(const std::filesystem::path& directory,
                                                         const std::string& key);
[[nodiscard]] std::uint64_t thumbnail_cache_checksum(const std::vector<std::uint8_t>& payload, std::uint32_t width,
                                                     std::uint32_t height, std::uint64_t time_value,
                                                     std::uint32_t time_timescale);

struct ThumbnailDiskEntry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  MediaRational actual_time;
  std::vector<std::uint8_t> payload;
};

// A valid entry, or none after deleting the file.
[[nodiscard]] std::optional<ThumbnailDiskEntry> read_thumbnail_cache_entry(const std::filesystem::path& directory,
                                                                           const std::string& key);
// Memory first, always; then the disk when a folder is known (see thumbnail_cache_directory),
// the thumbnail has an actual time and its picture is within 16 MiB.
void write_thumbnail_cache_entry(const ThumbnailMemoryCache& cache, const std::string& key,
                                 const ThumbnailResult& thumbnail);
// The pruning run itself, on the caller's thread; `now` decides which temporary files are stale.
void prune_thumbnail_cache(const std::filesystem::path& directory,
                           std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());
// Whether a pruning thread of this process is running.
[[nodiscard]] bool thumbnail_pruning_running() noexcept;

}  // namespace velmor::media
