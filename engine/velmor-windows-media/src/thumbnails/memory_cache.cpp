/*
 * Keeps recently used thumbnails in memory under string keys, hashed with a seed drawn once per
 * process. Lookup and update both take the state's lock and stamp the entry they touch from one
 * shared use counter, so the smallest stamp marks the least recently used entry. Update keeps a
 * running byte total beside the map and evicts by stamp until the byte and entry limits both hold.
 * If the lock yields nothing, a lookup counts as a miss and an update is dropped.
 */
#include <random>

#include <velmor_media/siphash.hpp>
#include <velmor_media/thumbnail_cache.hpp>

namespace velmor::media {
namespace {

struct ProcessSeed {
  std::uint64_t k0, k1;
};

// The static local is filled on first use and then stays fixed; a seed that changed would make
// keys already in a map unfindable.
const ProcessSeed& process_seed() {
  static const ProcessSeed seed = [] {
    std::random_device device;
    const auto word = [&] { return (static_cast<std::uint64_t>(device()) << 32) | device(); };
    return ProcessSeed{word(), word()};
  }();
  return seed;
}

std::uint64_t entry_bytes(const std::string& key, const ThumbnailCacheEntry& entry) noexcept {
  return key.size() + entry.data.size();
}

}  // namespace

std::size_t detail::SeededKeyHash::operator()(const std::string& key) const noexcept {
  const ProcessSeed& seed = process_seed();
  return static_cast<std::size_t>(siphash13(seed.k0, seed.k1, key));
}

std::optional<ThumbnailCacheEntry> lookup_thumbnail_memory_cache(const ThumbnailMemoryCache& cache,
                                                                 const std::string& key) {
  auto state = cache.state().lock();
  if (!state) return std::nullopt;
  // A miss advances the counter too. Gaps do no harm, since only the order of stamps matters.
  const std::uint64_t use = ++(*state)->use_counter;
  const auto found = (*state)->entries.find(key);
  if (found == (*state)->entries.end()) return std::nullopt;
  found->second.last_use = use;
  return found->second;
}

void update_thumbnail_memory_cache(const ThumbnailMemoryCache& cache, const std::string& key,
                                   ThumbnailCacheEntry entry) {
  if (entry.data.size() > kThumbnailPayloadLimit) return;
  auto guard = cache.state().lock();
  if (!guard) return;
  detail::ThumbnailMemoryState& state = **guard;
  entry.last_use = ++state.use_counter;
  if (const auto old = state.entries.find(key); old != state.entries.end()) {
    // The old bytes leave the total before the new ones enter: replacing 100 bytes by 60 lowers it
    // by 40.
    state.total_bytes -= entry_bytes(old->first, old->second);
    state.entries.erase(old);
  }
  state.total_bytes += entry_bytes(key, entry);
  state.entries.emplace(key, std::move(entry));
  while ((state.total_bytes > kThumbnailMemoryByteLimit && !state.entries.empty()) ||
         state.entries.size() > kThumbnailMemoryEntryLimit) {
    auto oldest = state.entries.begin();
    // The entry just inserted carries the highest stamp, so it is the last to go.
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    state.total_bytes -= entry_bytes(oldest->first, oldest->second);
    state.entries.erase(oldest);
  }
}

std::optional<std::uint64_t> count_thumbnail_write(const ThumbnailMemoryCache& cache) {
  auto state = cache.state().lock();
  if (!state) return std::nullopt;
  return ++(*state)->write_counter;
}

}  // namespace velmor::media
