/*
 * Keeps encoded thumbnails on disk, one file per key, next to an in-memory cache. The key text
 * carries the source path, its size and times, and the request; a hash of it names the file.
 * Reading checks an entry from its header to its checksum and deletes the file when a check fails.
 * Writing fills the memory cache first, then builds a temporary file and renames it into place.
 * Some counted writes start a detached thread that deletes old entries, and while the shared
 * atomic flag is set start_pruning launches no second pass.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include <fmt/format.h>

#include "../detail/debug_text.hpp"
#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/siphash.hpp>
#include <velmor_media/thumbnail_cache.hpp>

namespace velmor::media {
namespace fs = std::filesystem;
namespace {

constexpr char kMagic[8] = {'Q', 'V', 'R', 'T', 'H', 'M', '0', '1'};
constexpr std::int64_t kUnixEpochIn1601 = 116'444'736'000'000'000;
constexpr std::int64_t kFileTimeUnitsPerSecond = 10'000'000;  // a Windows file time counts 100 ns
constexpr std::uint64_t kPruneEvery = 64;
constexpr auto kStaleTemporary = std::chrono::seconds(3600);

std::atomic<bool> pruning{false};

// Stores the low `bytes` bytes, lowest first, whatever the host's byte order: 0x0102 in 4 bytes
// becomes 02 01 00 00. Higher bits are dropped, so the value must fit its field.
void put_le(std::uint8_t* out, std::uint64_t value, std::size_t bytes) noexcept {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, std::size_t bytes) noexcept {
  std::uint64_t value = 0;
  // The cast precedes the shift because a byte would promote to int, too narrow for the 56-bit
  // shift of an 8-byte field.
  for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

// Seconds and nanoseconds since 1970 of a time in 100-ns units since 1601; none before 1970.
std::optional<std::pair<std::uint64_t, std::uint32_t>> unix_parts(std::int64_t file_time) noexcept {
  if (file_time < kUnixEpochIn1601) return std::nullopt;
  const std::int64_t since = file_time - kUnixEpochIn1601;
  // 15'000'000 units after 1970 give 1 s and a remainder of 5'000'000, which is 500'000'000 ns.
  // The remainder stays below 10'000'000, so the product fits 32 bits.
  return std::pair{static_cast<std::uint64_t>(since / kFileTimeUnitsPerSecond),
                   static_cast<std::uint32_t>(since % kFileTimeUnitsPerSecond) * 100U};
}

// Reads exactly `size` bytes.
bool read_exact(std::ifstream& in, void* out, std::size_t size) {
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

// Returns an entry only if the size, magic, lengths, key, time and checksum all hold. The fixed
// fields end at byte 44; the key and then the payload follow the header. Offsets and widths must
// match write_entry_file.
std::optional<ThumbnailDiskEntry> read_valid_entry(const fs::path& path, const std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  // Bounds the file before anything is read from it.
  if (error || size > key.size() + kThumbnailEntryHeaderSize + kThumbnailPayloadLimit) return std::nullopt;
  std::array<std::uint8_t, kThumbnailEntryHeaderSize> header{};
  if (!read_exact(in, header.data(), header.size())) return std::nullopt;
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  const std::uint64_t key_length = get_le(&header[8], 4);
  const auto width = static_cast<std::uint32_t>(get_le(&header[12], 4));
  const auto height = static_cast<std::uint32_t>(get_le(&header[16], 4));
  const std::uint64_t time_value = get_le(&header[20], 8);
  const auto timescale = static_cast<std::uint32_t>(get_le(&header[28], 4));
  const std::uint64_t payload_length = get_le(&header[32], 4);
  const std::uint64_t checksum = get_le(&header[36], 8);
  // The lengths come from the file, so they are checked before they size a buffer or a read.
  if (key_length != key.size() || width == 0 || height == 0 || payload_length == 0 ||
      payload_length > kThumbnailPayloadLimit) {
    return std::nullopt;
  }
  std::string stored_key(key.size(), '\0');
  // The file name is only a 64-bit hash, so two keys can share one file. Comparing the full key
  // keeps one source's picture from being returned for another.
  if (!read_exact(in, stored_key.data(), stored_key.size()) || stored_key != key) return std::nullopt;
  auto time = reduced_media_rational(time_value, timescale);
  if (!time) return std::nullopt;
  ThumbnailDiskEntry entry{.width = width, .height = height, .actual_time = *time, .payload = {}};
  entry.payload.resize(payload_length);
  if (!read_exact(in, entry.payload.data(), entry.payload.size())) return std::nullopt;
  // The sum is taken over the time as reduced_media_rational returned it, so a stored fraction
  // which that call alters fails here.
  if (thumbnail_cache_checksum(entry.payload, width, height, time->value(), time->timescale()) != checksum) {
    return std::nullopt;
  }
  return entry;
}

bool write_entry_file(const fs::path& temporary, const std::string& key, const ThumbnailResult& thumbnail) {
  // O_EXCL makes the call fail when the name exists, so two writers never fill the same file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The caller must have checked that the actual time is present.
  const MediaRational time = *thumbnail.actual_time;
  std::vector<std::uint8_t> bytes(kThumbnailEntryHeaderSize + key.size() + thumbnail.data.size());
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  put_le(&bytes[8], key.size(), 4);
  put_le(&bytes[12], thumbnail.width, 4);
  put_le(&bytes[16], thumbnail.height, 4);
  put_le(&bytes[20], time.value(), 8);
  put_le(&bytes[28], time.timescale(), 4);
  put_le(&bytes[32], thumbnail.data.size(), 4);
  put_le(&bytes[36],
         thumbnail_cache_checksum(thumbnail.data, thumbnail.width, thumbnail.height, time.value(), time.timescale()),
         8);
  std::memcpy(&bytes[kThumbnailEntryHeaderSize], key.data(), key.size());
  std::memcpy(&bytes[kThumbnailEntryHeaderSize + key.size()], thumbnail.data.data(), thumbnail.data.size());
  std::size_t written = 0;
  // One write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
  // or a zero count leaves `written` short, and the function returns false.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  const bool closed = ::close(fd) == 0;
  return written == bytes.size() && closed;
}

// Swaps the extension for process id and clock, as in 00000000000000ab.thumb to
// 00000000000000ab.1234-1700000000000000000.tmp. The name stays in the same directory, so the
// later rename does not cross file systems, and it ends in .tmp, which pruning looks for.
fs::path temporary_path(const fs::path& final_path) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  fs::path temporary = final_path;
  temporary.replace_extension(fmt::format("{}-{}.tmp", ::getpid(), nanoseconds));
  return temporary;
}

void start_pruning(const fs::path& directory) {
  // The exchange tests and sets the flag in one step, so of two callers at once only one goes on.
  // prune_thumbnail_cache clears it at its end.
  if (pruning.exchange(true, std::memory_order_acq_rel)) return;
  try {
    // The thread outlives this call, so it captures its own copy of the path.
    std::thread([directory] {
      pthread_setname_np(pthread_self(), "velmor-thumbnai");  // the OS name keeps 15 characters
      prune_thumbnail_cache(directory);
    }).detach();
  } catch (...) {
    // With no thread running, nothing else would clear the flag, and later passes would be
    // blocked.
    pruning.store(false, std::memory_order_release);
  }
}

}  // namespace

// Tries LOCALAPPDATA, then XDG_CACHE_HOME, then HOME; a HOME of /home/a gives
// /home/a/.cache/Velmor/Cache/Thumbnails-v1. With no result, writes reach the memory cache alone.
std::optional<fs::path> thumbnail_cache_directory() {
  const fs::path relative = "Velmor/Cache/Thumbnails-v1";
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr) return fs::path(local) / relative;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') return fs::path(xdg) / relative;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".cache" / relative;
  }
  return std::nullopt;
}

// Index 0 is keyed as "Default" because select_video_ordinal resolves both it and the default
// selection to ordinal 0.
std::string thumbnail_selection_key_text(const WireSelection& selection) {
  const auto* index = std::get_if<WireSelection::Index>(&selection.kind);
  return index != nullptr && index->value == 0 ? "Default" : detail::selection_debug_text(selection);
}

// 1 s and 500'000'000 ns become "Some(1.5s)", whole seconds "Some(1s)", and a missing or pre-1970
// time "None". Trimming zeros ends because an all-zero fraction has already returned.
std::string thumbnail_creation_key_text(std::optional<std::int64_t> created) {
  const auto parts = created ? unix_parts(*created) : std::nullopt;
  if (!parts) return "None";
  if (parts->second == 0) return fmt::format("Some({}s)", parts->first);
  std::string digits = fmt::format("{:09}", parts->second);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("Some({}.{}s)", parts->first, digits);
}

std::optional<std::string> thumbnail_cache_key(const fs::path& resolved, const ThumbnailParameters& request,
                                               MediaRational time) {
  struct statx info{};
  // Without a modification time a changed source could not be told from the old one, so no key is
  // made.
  if (::statx(AT_FDCWD, resolved.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0 ||
      (info.stx_mask & STATX_MTIME) == 0) {
    return std::nullopt;
  }
  const auto modified = unix_parts(file_time_from_unix(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec));
  if (!modified) return std::nullopt;
  std::optional<std::int64_t> created;
  // Not every file system records a creation time; the key then holds "None" in its place.
  if ((info.stx_mask & STATX_BTIME) != 0) created = file_time_from_unix(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
  std::string key = resolved.string();
  // A path cannot contain a zero byte, so this marks without doubt where the path ends.
  key.push_back('\0');
  // Size and times are part of the key, so an edited source gets a new key and its old entry is no
  // longer looked up. The quality goes in as raw bits, which avoids rounding in the text. Changing
  // this layout orphans the entries already stored.
  key += fmt::format("v5|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", info.stx_size, modified->first, modified->second,
                     thumbnail_creation_key_text(created), thumbnail_selection_key_text(request.track_selection),
                     time.value(), time.timescale(), request.maximum_width, request.maximum_height,
                     request.format == ThumbnailFormat::png ? "Png" : "Jpeg",
                     std::bit_cast<std::uint64_t>(request.quality));
  return key;
}

fs::path thumbnail_cache_path(const fs::path& directory, const std::string& key) {
  SipHasher13 hasher(0, 0);
  hasher.update_le(key.size(), 8);
  hasher.update(key);
  return directory / fmt::format("{:016x}.thumb", hasher.finish());
}

// Covers the picture's size, time and payload but not the key, which the reader compares directly.
// Changing the order or a width makes stored entries fail their check.
std::uint64_t thumbnail_cache_checksum(const std::vector<std::uint8_t>& payload, std::uint32_t width,
                                       std::uint32_t height, std::uint64_t time_value, std::uint32_t time_timescale) {
  SipHasher13 hasher(0, 0);
  hasher.update_le(width, 4);
  hasher.update_le(height, 4);
  hasher.update_le(time_value, 8);
  hasher.update_le(time_timescale, 4);
  hasher.update_le(payload.size(), 8);
  hasher.update(payload);
  return hasher.finish();
}

std::optional<ThumbnailDiskEntry> read_thumbnail_cache_entry(const fs::path& directory, const std::string& key) {
  const fs::path path = thumbnail_cache_path(directory, key);
  auto entry = read_valid_entry(path, key);
  if (!entry) {
    std::error_code ignored;
    // Removing a file that does not exist is harmless here, so a plain miss takes the same path as
    // a damaged entry.
    fs::remove(path, ignored);
  }
  return entry;
}

void write_thumbnail_cache_entry(const ThumbnailMemoryCache& cache, const std::string& key,
                                 const ThumbnailResult& thumbnail) {
  const auto directory = thumbnail_cache_directory();
  // Done before the disk conditions, so the thumbnail is cached in memory even when nothing can be
  // stored on disk.
  update_thumbnail_memory_cache(cache, key,
                                ThumbnailCacheEntry{.actual_time = thumbnail.actual_time,
                                                    .data = thumbnail.data,
                                                    .requested_time = thumbnail.requested_time,
                                                    .width = thumbnail.width,
                                                    .height = thumbnail.height,
                                                    .format = thumbnail.format,
                                                    .last_use = 0});
  if (!directory || !thumbnail.actual_time || thumbnail.data.size() > kThumbnailPayloadLimit) return;
  std::error_code error;
  fs::create_directories(*directory, error);
  if (error) return;
  const fs::path final_path = thumbnail_cache_path(*directory, key);
  const fs::path temporary = temporary_path(final_path);
  bool stored = write_entry_file(temporary, key, thumbnail);
  if (stored) {
    // The rename replaces an older entry in one step, so a reader finds either the old file or the
    // complete new one.
    fs::rename(temporary, final_path, error);
    stored = !error;
  }
  if (!stored) fs::remove(temporary, error);
  const auto count = count_thumbnail_write(cache);
  // A count of 1, 65 or 129 starts a pass, so an early write already triggers one.
  if (count && *count % kPruneEvery == 1) start_pruning(*directory);
}

// Deletes stale temporaries, then the entries written longest ago until the rest fit the byte
// limit. Reads do not renew an entry.
void prune_thumbnail_cache(const fs::path& directory, fs::file_time_type now) {
  struct Record {
    fs::file_time_type written;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Record> records;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (!error) {
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      std::error_code entry_error;
      const fs::path& path = it->path();
      const auto written = it->last_write_time(entry_error);
      if (entry_error) continue;
      if (path.extension() == ".tmp") {
        // A temporary may belong to a write still under way, hence the hour of grace. Ages are cut
        // to whole seconds: 3600.9 s is kept, 3601 s is removed.
        if (written < now && std::chrono::duration_cast<std::chrono::seconds>(now - written) > kStaleTemporary)
          fs::remove(path, entry_error);
      } else if (path.extension() == ".thumb") {
        const auto size = it->file_size(entry_error);
        if (!entry_error) records.push_back({written, size, path});
      }
    }
    // Size and path break ties, so entries written at the same moment go in a fixed order.
    std::ranges::sort(records, [](const Record& a, const Record& b) {
      return std::tie(a.written, a.size, a.path) < std::tie(b.written, b.size, b.path);
    });
    std::uint64_t total = 0;
    for (const Record& record : records) total += record.size;
    for (const Record& record : records) {
      if (total <= kThumbnailDiskByteLimit) break;
      std::error_code remove_error;
      // With a limit of 100 and sizes 40, 30 and 50 from oldest to newest, removing the 40 brings
      // 120 down to 80 and the loop stops. A file that cannot be removed does not lower the total,
      // so the next one is tried.
      if (fs::remove(record.path, remove_error)) total = total > record.size ? total - record.size : 0;
    }
  }
  pruning.store(false, std::memory_order_release);
}

bool thumbnail_pruning_running() noexcept { return pruning.load(std::memory_order_acquire); }

}  // namespace velmor::media
