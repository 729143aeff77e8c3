/*
 * Answers a thumbnail request from the memory cache, then from the cache directory, and generates
 * what is left in one batch. Times, keys and slots share one index and misses lists the indices
 * still open, so results come back in the order of the requested times. A failed validation,
 * source lookup or generation ends the whole request, while a cache miss only passes that time on
 * to the next stage.
 */
#include "../detail/service_failure.hpp"
#include <velmor_media/thumbnails.hpp>

namespace velmor::media {

MediaResult<std::vector<ThumbnailResult>> request_thumbnails(const AssessmentRegistryRef& registry,
                                                             const ThumbnailMemoryCache& cache,
                                                             const ThumbnailParameters& request) {
  if (auto valid = validate_thumbnail_request(request); !valid) return std::unexpected(std::move(valid.error()));
  auto path = resolve_media_source(request.source);
  if (!path) return std::unexpected(std::move(path.error()));
  std::vector<std::optional<std::string>> keys;
  keys.reserve(request.times.size());
  for (const MediaRational& time : request.times) keys.push_back(thumbnail_cache_key(*path, request, time));

  std::vector<std::optional<ThumbnailResult>> slots(request.times.size());
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // A time without a key skips both caches here and is not written to them later.
    if (!keys[i]) {
      misses.push_back(i);
      continue;
    }
    const auto directory = thumbnail_cache_directory();
    if (auto hit = lookup_thumbnail_memory_cache(cache, *keys[i])) {
      // The lookup returned a copy of the entry, so moving its data out leaves the cached one
      // intact.
      slots[i] = ThumbnailResult{.actual_time = hit->actual_time,
                                 .requested_time = hit->requested_time,
                                 .width = hit->width,
                                 .height = hit->height,
                                 .format = hit->format,
                                 .data = std::move(hit->data)};
      continue;
    }
    if (directory) {
      if (auto entry = read_thumbnail_cache_entry(*directory, *keys[i])) {
        slots[i] = ThumbnailResult{.actual_time = entry->actual_time,
                                   .requested_time = request.times[i],
                                   .width = entry->width,
                                   .height = entry->height,
                                   .format = request.format,
                                   .data = std::move(entry->payload)};
        // Promotes the entry, so that the next request for this key can skip the directory. The
        // data is copied because the slot still has to deliver it, and the update replaces the
        // last_use of 0 with a fresh stamp.
        update_thumbnail_memory_cache(cache, *keys[i],
                                      ThumbnailCacheEntry{.actual_time = slots[i]->actual_time,
                                                          .data = slots[i]->data,
                                                          .requested_time = slots[i]->requested_time,
                                                          .width = slots[i]->width,
                                                          .height = slots[i]->height,
                                                          .format = slots[i]->format,
                                                          .last_use = 0});
        continue;
      }
    }
    misses.push_back(i);
  }

  if (!misses.empty()) {
    // Keeps the other settings and narrows the times to the misses. With four times and hits at 0
    // and 2, misses is {1, 3}: generated picture 0 fills slot 1 and picture 1 fills slot 3.
    ThumbnailParameters missed = request;
    missed.times.clear();
    for (const std::size_t i : misses) missed.times.push_back(request.times[i]);
    auto generated = generate_thumbnails(registry, missed);
    if (!generated) return std::unexpected(std::move(generated.error()));
    for (std::size_t k = 0; k < misses.size(); ++k) {
      // Pictures are matched to misses by position, so a short list fails the request instead of
      // leaving holes. Pictures handled before that point may already have been written to the
      // cache.
      if (k >= generated->size()) return detail::fail(MediaServiceErrorKind::failed, "Incomplete thumbnail generation");
      const std::size_t i = misses[k];
      slots[i] = std::move((*generated)[k]);
      // A file changed while its pictures were made gets new keys: its pictures are not kept.
      if (keys[i] && thumbnail_cache_key(*path, request, request.times[i]) == keys[i]) {
        write_thumbnail_cache_entry(cache, *keys[i], *slots[i]);
      }
    }
  }
  std::vector<ThumbnailResult> results;
  results.reserve(slots.size());
  for (auto& slot : slots) {
    // Guards the dereference below: a slot is filled either by a hit or by the batch.
    if (!slot) return detail::fail(MediaServiceErrorKind::failed, "Incomplete thumbnail cache result");
    results.push_back(std::move(*slot));
  }
  return results;
}

}  // namespace velmor::media
