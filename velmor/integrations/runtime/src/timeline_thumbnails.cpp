/*
 * Gives timeline clips small images of their source frames, painting from a cache and loading what
 * is absent in batches through the runtime. During a frame, imageFor returns the best image at
 * hand and records the tile it wanted; endFrame posts one drain, which turns wanted tiles into
 * batches. A batch's results are decoded on a worker and stored, and listeners are notified so
 * that a new paint can find them. Callers put painting between beginFrame and endFrame, because
 * the wanted and used sets steer both loading and eviction until the next beginFrame. A batch in
 * flight shares ownership of the state, so it may outlive the public object and then finds the
 * disposed flag set.
 */
#include <velmor/integrations/runtime/timeline_thumbnails.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include "frame_key_set.hpp"
#include "microtask.hpp"
#include "string_hash.hpp"
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>

namespace velmor::integrations::runtime {
namespace {

using native_bridge::MediaReference;
using native_bridge::MediaThumbnail;
using native_bridge::MediaTime;
using native_bridge::ThumbnailBatchRequest;
using native_bridge::TrackSelection;

constexpr std::int64_t kTicksPerSecond = 1'411'200'000;

// One decoded image of one source frame at one size class; the source is interned.
struct TileKey {
  std::uint32_t source = 0;
  std::int32_t edge = 0;
  std::int64_t tick = 0;
  friend bool operator==(const TileKey&, const TileKey&) = default;
};

struct TileKeyHash {
  std::size_t operator()(const TileKey& key) const noexcept {
    // The source fills the upper 32 bits and the edge the lower ones: source 1 with edge 64 gives
    // 0x100000040. The cast to unsigned 32 bits keeps a negative edge from spreading into the
    // source's half.
    std::uint64_t h = (std::uint64_t{key.source} << 32) ^ static_cast<std::uint32_t>(key.edge);
    // Sampled ticks are mostly multiples of a power of two and so share zero low bits; the
    // multiplications and shifts carry differences in the high bits down into the low ones.
    h ^= static_cast<std::uint64_t>(key.tick) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// An entry without an image records a load that failed or could not be decoded. It costs 0 bytes
// but counts as an entry, and it keeps its exact key from being requested again until it is
// evicted.
struct Entry {
  TileKey key;
  QImage image{};
  bool hasImage = false;
  std::int64_t bytes = 0;
};
using EntryList = std::list<Entry>;

struct Source {
  bool isImage = false;
  std::optional<TrackSelection> track{};
  std::string uri{};
  // Width divided by height as last reported with a thumbnail; empty until a batch has delivered
  // one.
  std::optional<double> aspect{};
  // The source's cached entries, in the order they were stored.
  std::vector<EntryList::iterator> cached{};
  // Keys of this source in batches that have not finished. Together with `cached` it tells drain
  // whether the source has been asked for anything yet.
  std::size_t pending = 0;
};

// The source of a medium the owner handed out before: media references are immutable and held
// here, so an address names one reference for as long as its slot keeps it.
struct SourceMemo {
  const MediaReference* media = nullptr;
  std::shared_ptr<const MediaReference> kept{};
  std::optional<TrackSelection> track{};
  std::uint32_t source = 0;
};

struct Decoded {
  TileKey key;
  std::optional<QImage> image;
};

std::optional<QImage> decodeImage(const std::vector<std::uint8_t>& bytes) {
  // The byte array refers to the vector's memory without copying it, so the vector has to stay
  // alive until the read is done. The image that comes out owns its pixels.
  QByteArray raw =
      QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&raw);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

// Counts four bytes a pixel whatever the image's format, so 160 by 90 counts as 57,600. The width
// is widened first so that the product is computed in 64 bits.
std::int64_t pixelBytes(const QImage& image) { return static_cast<std::int64_t>(image.width()) * image.height() * 4; }

}  // namespace

struct RuntimeTimelineThumbnails::State : std::enable_shared_from_this<State> {
  State(async::Executor& e, native_bridge::VelmorRuntime r, TimelineMediaLookup media, TimelineTrackLookup tracks)
      : executor(e),
        runtime(std::move(r)),
        mediaFor(std::move(media)),
        trackSelectionFor(std::move(tracks)),
        decoder(e, "velmor-thumbnail-decode") {}

  async::Executor& executor;
  native_bridge::VelmorRuntime runtime;
  TimelineMediaLookup mediaFor;
  TimelineTrackLookup trackSelectionFor;
  // Raw pointer back to the public object, set to null by dispose, so that a batch ending later
  // does not notify an object that is gone.
  RuntimeTimelineThumbnails* owner = nullptr;

  // A source id is an index into this vector. Sources are only appended until dispose clears them
  // all, so an id is good for as long as `disposed` is false.
  std::vector<Source> sources;
  // One URI can have several ids, one for each combination of image flag and track seen with it.
  std::unordered_map<std::string, std::vector<std::uint32_t>, detail::StringHash, std::equal_to<>> sourcesByUri;
  EntryList lru;  // least recently used first
  std::unordered_map<TileKey, EntryList::iterator, TileKeyHash> cache;
  // Sum of the `bytes` of the entries in `lru`; store and removeEntry keep it in step.
  std::int64_t bytes = 0;
  detail::FrameKeySet<TileKey, TileKeyHash> wanted{2 * maximumWantedPerFrame};
  // Keys of the entries handed out in this frame. They differ from the wanted keys when another
  // size or a neighbouring frame stood in.
  detail::FrameKeySet<TileKey, TileKeyHash> used{2 * maximumEntries};
  std::unordered_set<TileKey, TileKeyHash> pending;
  // Each address maps to one slot, and a newcomer simply replaces the occupant. A collision
  // therefore costs a lookup by URI, never a wrong source.
  std::array<SourceMemo, 64> memo{};
  int activeBatches = 0;
  bool drainScheduled = false;
  bool disposed = false;
  async::Worker decoder;

  // Looks up without adding, so aspectRatioFor can ask about a medium that was never painted
  // without growing the tables.
  [[nodiscard]] std::optional<std::uint32_t> findSource(bool isImage, const std::optional<TrackSelection>& track,
                                                        std::string_view uri) const {
    const auto found = sourcesByUri.find(uri);
    if (found == sourcesByUri.end()) return std::nullopt;
    for (const std::uint32_t id : found->second) {
      if (sources[id].isImage == isImage && sources[id].track == track) return id;
    }
    return std::nullopt;
  }

  std::uint32_t intern(bool isImage, const std::optional<TrackSelection>& track, std::string_view uri) {
    if (const auto id = findSource(isImage, track, uri)) return *id;
    const auto id = static_cast<std::uint32_t>(sources.size());
    sources.push_back(Source{.isImage = isImage, .track = track, .uri = std::string(uri)});
    sourcesByUri[std::string(uri)].push_back(id);
    return id;
  }

  // The interned source, without hashing the URI for a reference seen before.
  std::uint32_t sourceOf(const std::shared_ptr<const MediaReference>& media,
                         const std::optional<TrackSelection>& track) {
    // The low four address bits are dropped because alignment tends to make them equal: 0x1000
    // falls into slot 0 and 0x1010 into slot 1. The medium must not be null, since an unused slot
    // holds a null address and would match it.
    SourceMemo& slot = memo[(reinterpret_cast<std::uintptr_t>(media.get()) >> 4) % memo.size()];
    if (slot.media == media.get() && slot.track == track) return slot.source;
    const std::uint32_t source = intern(media->isImage(), track, media->uri());
    slot = SourceMemo{media.get(), media, track, source};
    return source;
  }

  // Splicing relinks the node without invalidating iterators, so those held in `cache` and in the
  // source's `cached` list stay good.
  void touch(EntryList::iterator entry) { lru.splice(lru.end(), lru, entry); }

  // The exact image, else the smallest one of the same frame at least as large, else the largest
  // smaller one.
  Entry* bestCached(const TileKey& key, bool touching) {
    // An exact entry without an image is passed over, so a tile that failed at this size can still
    // show the same frame at another.
    if (const auto exact = cache.find(key); exact != cache.end() && exact->second->hasImage) {
      if (touching) touch(exact->second);
      return &*exact->second;
    }
    // For edge 96 with 64, 128 and 256 cached, 128 is chosen; with only 32 and 64 cached, it is
    // 64.
    std::optional<EntryList::iterator> larger;
    std::optional<EntryList::iterator> smaller;
    for (const EntryList::iterator& it : sources[key.source].cached) {
      if (it->key.tick != key.tick || !it->hasImage) continue;
      if (it->key.edge >= key.edge) {
        if (!larger || it->key.edge < (*larger)->key.edge) larger = it;
      } else if (!smaller || it->key.edge > (*smaller)->key.edge) {
        smaller = it;
      }
    }
    const std::optional<EntryList::iterator> hit = larger ? larger : smaller;
    if (!hit) return nullptr;
    const EntryList::iterator entry = *hit;
    if (touching) touch(entry);
    return &*entry;
  }

  // The cached image of the source whose frame is closest, within one tile's span.
  Entry* nearestCached(const TileKey& key, std::int64_t span) {
    const std::int64_t limit = std::max(span, samplingIntervalFor(span));
    std::optional<EntryList::iterator> best;
    std::int64_t bestDistance = 0;
    for (const EntryList::iterator& it : sources[key.source].cached) {
      if (!it->hasImage) continue;
      // Both ticks are at least 0, so taking the smaller from the larger cannot overflow.
      const std::int64_t distance = it->key.tick > key.tick ? it->key.tick - key.tick : key.tick - it->key.tick;
      if (distance > limit) continue;
      // At equal distance the larger image wins: for tick 100 with entries at 90 and 110, the one
      // with the greater edge is taken. If the edges match too, the one stored earlier stays.
      if (!best || distance < bestDistance || (distance == bestDistance && it->key.edge > (*best)->key.edge)) {
        best = it;
        bestDistance = distance;
      }
    }
    if (!best) return nullptr;
    const EntryList::iterator entry = *best;
    touch(entry);
    return &*entry;
  }

  // A cached image of the same frame that is at least as large makes a load needless, while a
  // smaller one only stands in: edge 128 is not loaded when 256 is cached, but is when only 64 is.
  // The lookup does not touch the entry, so planning loads leaves the eviction order alone.
  bool needsLoad(const TileKey& key) {
    if (pending.contains(key) || cache.contains(key)) return false;
    const Entry* hit = bestCached(key, false);
    return hit == nullptr || hit->key.edge < key.edge;
  }

  // Takes the iterator by value because callers pass the one stored in `cache`, which is erased
  // here. The list node goes last, since the steps before it still read the key and size through
  // it.
  void removeEntry(EntryList::iterator entry) {
    std::vector<EntryList::iterator>& list = sources[entry->key.source].cached;
    list.erase(std::find(list.begin(), list.end(), entry));
    cache.erase(entry->key);
    bytes -= entry->bytes;
    lru.erase(entry);
  }

  // Replaces an entry with the same key, so each key has one node and its bytes are counted once.
  // An absent image is stored as well, which is what stops drain from asking for that key again.
  void store(const TileKey& key, std::optional<QImage> image) {
    if (const auto found = cache.find(key); found != cache.end()) removeEntry(found->second);
    Entry entry{.key = key};
    if (image) {
      // Measured before the move, which takes the pixels out of the source image.
      entry.bytes = pixelBytes(*image);
      entry.image = std::move(*image);
      entry.hasImage = true;
    }
    bytes += entry.bytes;
    lru.push_back(std::move(entry));
    const EntryList::iterator at = std::prev(lru.end());
    cache.emplace(key, at);
    sources[key.source].cached.push_back(at);
    trimCache();
  }

  void trimCache() {
    // The last entry is never evicted, so a single image larger than the byte limit stays cached.
    while ((cache.size() > maximumEntries || bytes > maximumBytes) && cache.size() >= 2) {
      EntryList::iterator victim = lru.end();
      EntryList::iterator notPending = lru.end();
      for (auto it = lru.begin(); it != lru.end(); ++it) {
        // The walk goes from the least recently used entry and stops at the first that is neither
        // pending, wanted nor used in this frame. On the way it notes the oldest one that is not
        // pending as second choice.
        if (pending.contains(it->key)) continue;
        if (notPending == lru.end()) notPending = it;
        if (!wanted.contains(it->key) && !used.contains(it->key)) {
          victim = it;
          break;
        }
      }
      // When the frame holds on to everything, the limits still win: the oldest entry not pending
      // goes, or failing that the oldest of all.
      if (victim == lru.end()) victim = notPending != lru.end() ? notPending : lru.begin();
      removeEntry(victim);
    }
  }

  // Returns whether the ratio is new, which decides if listeners hear of it. A size below 1 is
  // ignored, which also rules out a division by zero. 320 by 180 after 160 by 90 changes nothing,
  // as both give 1.7778.
  bool rememberAspect(std::uint32_t source, std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1) return false;
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    std::optional<double>& known = sources[source].aspect;
    if (known && std::abs(*known - ratio) < 0.0001) return false;
    known = ratio;
    return true;
  }

  // Needs at least one key, all of the same source and edge, because the first speaks for the
  // rest. The times keep the order of the keys, and loadBatch matches results to keys by that
  // position.
  [[nodiscard]] ThumbnailBatchRequest requestFor(const std::vector<TileKey>& keys) const {
    const Source& source = sources[keys.front().source];
    std::vector<MediaTime> times;
    times.reserve(keys.size());
    for (const TileKey& key : keys) times.emplace_back(key.tick, kTicksPerSecond);
    return ThumbnailBatchRequest(MediaReference(source.uri, source.uri, std::nullopt, source.isImage),
                                 source.track.value_or(TrackSelection::defaultTrack()), std::move(times),
                                 MediaTime(1, 4), keys.front().edge, keys.front().edge);
  }

  void drain() {
    if (disposed) return;
    while (activeBatches < maximumBatchesInFlight) {
      const std::vector<TileKey>& order = wanted.keys();
      // The first wanted key that needs loading picks the source and edge; later keys join the
      // batch only if they share both.
      const auto first = std::find_if(order.begin(), order.end(), [this](const TileKey& k) { return needsLoad(k); });
      if (first == order.end()) return;
      Source& source = sources[first->source];
      // A source with nothing cached or pending starts with a single key, so its first image does
      // not wait for a full batch. The next pass of this loop already sees one key pending and may
      // take up to maximumKeysPerBatch.
      const std::size_t limit = source.cached.empty() && source.pending == 0 ? 1 : maximumKeysPerBatch;
      std::vector<TileKey> batch;
      for (auto it = first; it != order.end() && batch.size() < limit; ++it) {
        if (it->source == first->source && it->edge == first->edge && needsLoad(*it)) batch.push_back(*it);
      }
      // Marked before the batch starts, because needsLoad must reject these keys on the next pass
      // or the loop would request them again.
      for (const TileKey& key : batch) pending.insert(key);
      source.pending += batch.size();
      ++activeBatches;
      loadBatch(shared_from_this(), std::move(batch)).detach();
    }
  }

  // The batch positions whose keys the frame still wants first, then the others.
  [[nodiscard]] std::vector<std::size_t> decodingOrder(const std::vector<TileKey>& keys) const {
    std::vector<std::size_t> order;
    order.reserve(keys.size());
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // If the frame wants positions 1 and 3 of four, the order is 1, 3, 0, 2.
        if (wanted.contains(keys[i]) == (pass == 0)) order.push_back(i);
      }
    }
    return order;
  }

  // Both parameters are taken by value, so the coroutine keeps the state and the keys alive across
  // its suspensions.
  static async::Task<void> loadBatch(std::shared_ptr<State> self, std::vector<TileKey> keys) {
    std::vector<Decoded> decoded;
    bool aspectChanged = false;
    std::exception_ptr failure;
    try {
      auto request = self->runtime.thumbnails(self->requestFor(keys));
      const std::vector<MediaThumbnail> results = co_await std::move(request);
      // The order is fixed once, before the first decode; a frame that begins meanwhile does not
      // change it.
      for (const std::size_t i : self->decodingOrder(keys)) {
        // Checked before each image because dispose may run while a decode is awaited, and
        // rememberAspect would then index an emptied source table.
        if (self->disposed) break;
        // The call stands left of the `||` so that it runs for each image, even after a change has
        // been seen.
        aspectChanged = self->rememberAspect(keys[i].source, results[i].width, results[i].height) || aspectChanged;
        // The closure captures the data itself, because decodeImage reads the bytes in place on
        // the worker.
        auto decoding = self->decoder.call([data = results[i].data] { return decodeImage(*data); });
        std::optional<QImage> image = co_await std::move(decoding);
        decoded.push_back(Decoded{keys[i], std::move(image)});
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Reached after success, failure and disposal alike. Otherwise the keys would stay pending and
    // the batch would hold its place among the batches in flight.
    self->finishBatch(keys, std::move(decoded), failure, aspectChanged);
  }

  void finishBatch(const std::vector<TileKey>& keys, std::vector<Decoded> decoded, const std::exception_ptr& failure,
                   bool aspectChanged) {
    // Settled even after disposal, because dispose leaves these two to the running batches. The
    // source's own count is touched only after the check, since dispose has emptied the sources.
    for (const TileKey& key : keys) pending.erase(key);
    --activeBatches;
    if (disposed) return;
    sources[keys.front().source].pending -= keys.size();
    bool wantedArrived = false;
    if (failure) {
      for (const TileKey& key : keys) {
        // After a failure the images already decoded are dropped. Keys still wanted get an empty
        // entry, or the drain below would request them again at once; the others stay unrecorded
        // and can be loaded if a later frame wants them.
        if (wanted.contains(key)) store(key, std::nullopt);
      }
    } else {
      for (Decoded& d : decoded) {
        // Evaluated before store, which moves the image away.
        wantedArrived = wantedArrived || (d.image && wanted.contains(d.key));
        store(d.key, std::move(d.image));
      }
    }
    if ((aspectChanged || wantedArrived) && owner != nullptr) owner->notifyListeners();
    drain();
  }

  // Later calls do nothing. Batches in flight are not cancelled; they finish, see the flag and
  // store nothing.
  void dispose() {
    if (disposed) return;
    disposed = true;
    owner = nullptr;
    wanted.clear();
    used.clear();
    cache.clear();
    lru.clear();
    sources.clear();
    sourcesByUri.clear();
    memo = {};
    bytes = 0;
  }
};

RuntimeTimelineThumbnails::RuntimeTimelineThumbnails(async::Executor& executor, native_bridge::VelmorRuntime runtime,
                                                     TimelineMediaLookup mediaFor,
                                                     TimelineTrackLookup trackSelectionFor)
    : state_(std::make_shared<State>(executor, std::move(runtime), std::move(mediaFor), std::move(trackSelectionFor))) {
  state_->owner = this;
}

RuntimeTimelineThumbnails::~RuntimeTimelineThumbnails() { state_->dispose(); }

// Clearing the sets lets the last frame's tiles be evicted and stops further loads for them.
// Batches already started carry on.
void RuntimeTimelineThumbnails::beginFrame() {
  state_->wanted.clear();
  state_->used.clear();
}

void RuntimeTimelineThumbnails::endFrame() {
  State& s = *state_;
  // Several calls before the posted drain runs share that one drain.
  if (s.disposed || s.drainScheduled) return;
  s.drainScheduled = true;
  detail::postMicrotask(s.executor, [weak = std::weak_ptr<State>(state_)] {
    const std::shared_ptr<State> self = weak.lock();
    if (!self) return;
    // Cleared before the drain, so that a frame ending from then on can post another.
    self->drainScheduled = false;
    self->drain();
  });
}

std::optional<double> RuntimeTimelineThumbnails::aspectRatioFor(const timeline::ElementRecord& record) {
  State& s = *state_;
  if (s.disposed || !record.payloadRef()) return std::nullopt;
  const std::shared_ptr<const MediaReference> media = s.mediaFor(*record.payloadRef());
  if (!media) return std::nullopt;
  // Only finds the source and never adds it, so the answer is empty until the medium has been
  // painted and a thumbnail's size has come back.
  const auto source = s.findSource(media->isImage(), s.trackSelectionFor(*record.payloadRef()), media->uri());
  if (!source) return std::nullopt;
  return s.sources[*source].aspect;
}

QImage RuntimeTimelineThumbnails::imageFor(const timeline::ElementRecord& record, std::int64_t sourceTick,
                                           double tileWidth, double tileHeight, std::int64_t sourceSpanTicks,
                                           double devicePixelRatio) {
  State& s = *state_;
  if (s.disposed || sourceTick < 0 || sourceSpanTicks < 1 || record.sourceStart() < 0 || record.duration() <= 0 ||
      !record.payloadRef()) {
    return {};
  }
  const std::shared_ptr<const MediaReference> media = s.mediaFor(*record.payloadRef());
  if (!media) return {};
  std::int64_t tick = 0;
  // A still image keeps tick 0, so all its tiles of one size share one entry.
  if (!media->isImage()) {
    const std::int64_t start = record.mediaStart() ? std::max<std::int64_t>(0, *record.mediaStart()) : 0;
    std::optional<std::int64_t> end;
    // Without both a start and a duration the end is unknown, and sampling is then not limited
    // upwards.
    if (record.mediaStart() && record.mediaDuration()) {
      end.emplace();
      if (__builtin_add_overflow(*record.mediaStart(), *record.mediaDuration(), &*end)) {
        throw std::invalid_argument("Invalid thumbnail sampling range");
      }
    }
    tick = sampledTickFor(end, start, sourceSpanTicks, sourceTick);
  }
  const TileKey key{s.sourceOf(media, s.trackSelectionFor(*record.payloadRef())),
                    maximumEdgeFor(tileWidth, tileHeight, devicePixelRatio), tick};
  Entry* hit = s.bestCached(key, true);
  if (hit == nullptr) hit = s.nearestCached(key, sourceSpanTicks);
  if (s.wanted.size() < maximumWantedPerFrame || s.wanted.contains(key)) s.wanted.insert(key);
  if (hit == nullptr) return {};
  s.used.insert(hit->key);
  // The copy shares its pixels with the entry, so it outlives an eviction at no cost.
  return hit->image;
}

void RuntimeTimelineThumbnails::dispose() { state_->dispose(); }

int RuntimeTimelineThumbnails::maximumEdgeFor(double width, double height, double devicePixelRatio) {
  const auto usable = [](double v) { return std::isfinite(v) && v > 0; };
  if (!usable(width) || !usable(height) || !usable(devicePixelRatio)) {
    throw std::invalid_argument("Thumbnail paint geometry must be finite and positive");
  }
  // A tile of 120 by 68 at a pixel ratio of 1.5 needs 180 pixels. The first size class that
  // reaches this is taken, so the classes have to be in ascending order; beyond the last one, the
  // last is used.
  const double needed = std::ceil(std::max(width, height) * devicePixelRatio);
  for (const int size : sizeClasses) {
    if (static_cast<double>(size) >= needed) return size;
  }
  return sizeClasses.back();
}

// The largest power of two not above the span: 1000 gives 512. Spans from 512 to 1023 share one
// grid, so small zoom changes ask for the same ticks and hit the cache.
std::int64_t RuntimeTimelineThumbnails::samplingIntervalFor(std::int64_t sourceSpanTicks) {
  if (sourceSpanTicks < 1) throw std::invalid_argument("sourceSpanTicks must be at least 1");
  return static_cast<std::int64_t>(std::bit_floor(static_cast<std::uint64_t>(sourceSpanTicks)));
}

std::int64_t RuntimeTimelineThumbnails::sampledTickFor(std::optional<std::int64_t> end, std::int64_t start,
                                                       std::int64_t sourceSpanTicks, std::int64_t sourceTick) {
  if (sourceTick < 0 || sourceSpanTicks < 1 || start < 0 || (end && *end <= start)) {
    throw std::invalid_argument("Invalid thumbnail sampling range");
  }
  const std::int64_t interval = samplingIntervalFor(sourceSpanTicks);
  // The end is exclusive, so the last tick that can be sampled is one before it.
  const std::int64_t c = end ? std::clamp(sourceTick, start, *end - 1) : std::max(sourceTick, start);
  // With interval 512, tick 800 has floor 512 and rest 288; that is at least the remaining 224, so
  // it rounds up to 1024. Comparing the rest with the remainder avoids doubling it, which could
  // overflow.
  const std::int64_t floor = c / interval * interval;
  const std::int64_t rest = c - floor;
  std::int64_t rounded = floor;
  // A tie rounds up; a grid point past the tick range is not one.
  if (std::int64_t up = 0; rest >= interval - rest && !__builtin_add_overflow(floor, interval, &up)) rounded = up;
  // Rounding down can leave the range: with start 600 and interval 512, tick 700 rounds to 512 and
  // the start is returned.
  if (rounded < start) return start;
  if (!end || rounded < *end) return rounded;
  // Rounding up can pass the end. With end 1000 and interval 512, 1024 is replaced by the last
  // grid point, 512; if the start is 600, that lies before the range and 999 is returned.
  const std::int64_t last = (*end - 1) / interval * interval;
  return last >= start ? last : *end - 1;
}

// Counts entries without an image too.
std::size_t RuntimeTimelineThumbnails::cachedEntries() const noexcept { return state_->cache.size(); }
std::int64_t RuntimeTimelineThumbnails::cachedBytes() const noexcept { return state_->bytes; }
int RuntimeTimelineThumbnails::activeBatches() const noexcept { return state_->activeBatches; }
std::size_t RuntimeTimelineThumbnails::wantedKeys() const noexcept { return state_->wanted.size(); }
bool RuntimeTimelineThumbnails::disposed() const noexcept { return state_->disposed; }

}  // namespace velmor::integrations::runtime
