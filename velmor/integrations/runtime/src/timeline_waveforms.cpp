/*
 * Supplies timeline clips with audio waveforms, loading by medium and track and keeping the
 * results in a small cache. waveformFor answers from the cache and records its key as wanted;
 * endFrame posts one pass that drops stale retries, trims the cache and starts loads up to a
 * limit. A load awaits a shared capability check, then asks the runtime, and its end either stores
 * the outcome, sets a retry timer or forgets the key before draining again. Painting belongs
 * between beginFrame and endFrame, since the wanted set decides what is loaded, retried and kept.
 */
#include <velmor/integrations/runtime/timeline_waveforms.hpp>

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frame_key_set.hpp"
#include "microtask.hpp"
#include "string_hash.hpp"
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_native_bridge/capabilities/runtime_capabilities.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>

namespace velmor::integrations::runtime {
namespace {

using native_bridge::MediaReference;
using native_bridge::TrackSelection;
using timeline_ui::TimelineWaveform;
using WaveformRef = std::shared_ptr<const TimelineWaveform>;

// A medium and audio track, interned.
using MediaKey = std::uint32_t;

// Its index in State::media is its MediaKey. Entries are only appended, and dispose leaves them in
// place, so a key never goes stale.
struct Medium {
  std::string id;
  std::optional<TrackSelection> track;
  std::string uri;
};

struct Cached {
  MediaKey key;
  WaveformRef waveform;  // null: no waveform to show
};
using CachedList = std::list<Cached>;

}  // namespace

// Takes the waveform by value so that the channel data can be moved out instead of copied. The
// levels sit behind a shared pointer, which lets waveformFor make copies with another gain without
// duplicating them.
std::shared_ptr<const TimelineWaveform> timelineWaveformOf(native_bridge::MediaWaveform waveform) {
  auto levels = std::make_shared<std::vector<timeline_ui::TimelineWaveformLevel>>();
  levels->reserve(waveform.levels.size());
  for (native_bridge::MediaWaveformLevel& level : waveform.levels) {
    levels->push_back({.samplesPerBucket = level.samplesPerBucket, .channels = std::move(level.channels)});
  }
  auto made = std::make_shared<TimelineWaveform>();
  made->sampleRate = waveform.sampleRate;
  made->sourceStartSeconds = waveform.sourceStartSeconds;
  made->frameCount = waveform.frameCount;
  made->levels = std::move(levels);
  made->gain = 1;
  return made;
}

struct RuntimeTimelineWaveforms::State : std::enable_shared_from_this<State> {
  State(async::Executor& e, native_bridge::VelmorRuntime r, providers::ChangeNotifier& gains, TimelineGainLookup gain,
        TimelineMediaLookup media, TimelineTrackLookup tracks)
      : executor(e),
        runtime(std::move(r)),
        gainChanges(&gains),
        gainFor(std::move(gain)),
        mediaFor(std::move(media)),
        trackSelectionFor(std::move(tracks)) {}

  async::Executor& executor;
  native_bridge::VelmorRuntime runtime;
  // Has to outlive this state until dispose, which removes the listener through it.
  providers::ChangeNotifier* gainChanges;
  providers::ChangeNotifier::ListenerId gainListener = 0;
  TimelineGainLookup gainFor;
  TimelineMediaLookup mediaFor;
  TimelineTrackLookup trackSelectionFor;
  RuntimeTimelineWaveforms* owner = nullptr;

  std::vector<Medium> media;
  std::unordered_map<std::string, std::vector<MediaKey>, detail::StringHash, std::equal_to<>> mediaByUri;
  CachedList lru;  // least recently used first
  std::unordered_map<MediaKey, CachedList::iterator> cache;
  detail::FrameKeySet<MediaKey> wanted;
  std::unordered_set<MediaKey> loading;
  // Loads started for a key since its count was last forgotten; it survives a retry, so that the
  // waits grow.
  std::unordered_map<MediaKey, int> attempts;
  // Keys waiting to be tried again. Being listed here keeps drain from loading a key before its
  // time.
  std::unordered_map<MediaKey, async::TimerId> retryTimers;
  std::optional<async::SharedFuture<bool>> support;
  // Number of the latest capability check, so that an older one failing late cannot discard its
  // successor.
  std::uint64_t supportGeneration = 0;
  bool drainScheduled = false;
  bool disposed = false;

  MediaKey intern(const MediaReference& reference, const std::optional<TrackSelection>& track) {
    std::vector<MediaKey>& candidates = mediaByUri[reference.uri()];
    for (const MediaKey key : candidates) {
      if (media[key].id == reference.id() && media[key].track == track) return key;
    }
    const auto key = static_cast<MediaKey>(media.size());
    media.push_back(Medium{reference.id(), track, reference.uri()});
    candidates.push_back(key);
    return key;
  }

  // A null waveform is stored as well; it keeps drain from asking again for a medium that has none
  // to show.
  void store(MediaKey key, WaveformRef waveform) {
    if (const auto found = cache.find(key); found != cache.end()) {
      lru.erase(found->second);
      cache.erase(found);
    }
    lru.push_back(Cached{key, std::move(waveform)});
    cache.emplace(key, std::prev(lru.end()));
  }

  // Least recent first, until 16 remain; what the frame wants stays.
  void trimCache() {
    for (auto it = lru.begin(); it != lru.end() && cache.size() > maximumEntries;) {
      // Wanted entries are skipped, so the cache stays above its limit while a frame wants more
      // than that.
      if (wanted.contains(it->key)) {
        ++it;
        continue;
      }
      cache.erase(it->key);
      it = lru.erase(it);
    }
  }

  void drain() {
    if (disposed) return;
    for (const MediaKey key : wanted.keys()) {
      if (loading.size() >= maximumLoadsInFlight) return;
      // Skips what is already answered, under way or waiting for a retry.
      if (cache.contains(key) || loading.contains(key) || retryTimers.contains(key)) continue;
      // Marked before the load starts, so that a drain running in the meantime does not start a
      // second one.
      loading.insert(key);
      load(shared_from_this(), key).detach();
    }
  }

  void afterFrame() {
    drainScheduled = false;
    for (auto it = retryTimers.begin(); it != retryTimers.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      // Nobody wants this medium any more, so its timer is cancelled and its count forgotten; if
      // it comes back, it starts again at the first attempt.
      executor.cancelTimer(it->second);
      attempts.erase(it->first);
      it = retryTimers.erase(it);
    }
    trimCache();
    drain();
  }

  // The shared check of "media.waveform"; a failed check is forgotten, so the next load asks again.
  async::SharedFuture<bool> supportCheck() {
    if (!support) support = async::SharedFuture<bool>::from(checkSupport(shared_from_this(), ++supportGeneration));
    async::SharedFuture<bool> current = *support;
    // A check that failed before the assignment above did its own reset too early, so the failed
    // future is dropped here. The caller still gets it and sees the failure.
    if (current.hasFailed()) support.reset();
    return current;
  }

  static async::Task<bool> checkSupport(std::shared_ptr<State> self, std::uint64_t generation) {
    try {
      auto asking = self->runtime.capabilities();
      const native_bridge::RuntimeCapabilities capabilities = co_await std::move(asking);
      // "conditional": the engine answers per medium, and a medium it cannot read fails its own load.
      const auto waveform = capabilities.query("media.waveform");
      co_return waveform == native_bridge::CapabilityAvailability::available ||
          waveform == native_bridge::CapabilityAvailability::conditional;
    } catch (...) {
      if (self->supportGeneration == generation) self->support.reset();
      throw;
    }
  }

  static async::Task<void> load(std::shared_ptr<State> self, MediaKey key) {
    // The number of this attempt, starting at 0.
    const int attempt = self->attempts[key]++;
    WaveformRef result;
    bool retry = false;
    try {
      const bool supported = co_await self->supportCheck();
      // Without support the result stays null and no retry is asked for, so the key is stored as
      // having no waveform.
      if (supported && !self->disposed) {
        // Used only to build the request. While the answer is awaited, intern may add media and
        // move the entries, which would leave this reference dangling.
        const Medium& medium = self->media[key];
        auto asking = self->runtime.waveform(native_bridge::WaveformRequest(
            MediaReference(medium.id, medium.uri), medium.track.value_or(TrackSelection::defaultTrack())));
        result = timelineWaveformOf(co_await std::move(asking));
      }
    } catch (const native_bridge::RuntimeException& e) {
      // Attempts count from 0, so a limit of 3 would allow a retry after attempts 0 and 1 but not
      // after 2. A failure of the capability check comes through here too; exceptions of other
      // kinds are not retried.
      retry = e.retryable() && attempt + 1 < maximumAttempts;
    } catch (...) {}
    self->finishLoad(key, attempt, std::move(result), retry);
  }

  void finishLoad(MediaKey key, int attempt, WaveformRef result, bool retry) {
    // Done even after disposal, because dispose leaves this set to the running loads.
    loading.erase(key);
    if (disposed) return;
    const bool isWanted = wanted.contains(key);
    if (retry && isWanted) {
      // The wait doubles: 1, 2 and 4 seconds after attempts 0, 1 and 2.
      const auto wait = std::chrono::seconds(std::int64_t{1} << attempt);
      retryTimers[key] = executor.scheduleAfter(wait, [weak = weak_from_this(), key] {
        const std::shared_ptr<State> self = weak.lock();
        if (!self || self->disposed) return;
        // Erased before the drain, which would otherwise still skip the key as waiting.
        self->retryTimers.erase(key);
        self->drain();
      });
    } else {
      attempts.erase(key);
      // A failure worth retrying that the frame no longer wants stores nothing, so the medium can
      // be asked for afresh later. The result is copied because the notification below still tests
      // it.
      if (!retry) store(key, result);
    }
    trimCache();
    if (result && isWanted && owner != nullptr) owner->notifyListeners();
    drain();
  }

  // Loads under way are not cancelled; they end on their own and store nothing.
  void dispose() {
    if (disposed) return;
    disposed = true;
    owner = nullptr;
    gainChanges->removeListener(gainListener);
    wanted.clear();
    cache.clear();
    lru.clear();
    for (const auto& [key, timer] : retryTimers) executor.cancelTimer(timer);
    retryTimers.clear();
    attempts.clear();
  }
};

RuntimeTimelineWaveforms::RuntimeTimelineWaveforms(async::Executor& executor, native_bridge::VelmorRuntime runtime,
                                                   providers::ChangeNotifier& gainChanges, TimelineGainLookup gainFor,
                                                   TimelineMediaLookup mediaFor, TimelineTrackLookup trackSelectionFor)
    : state_(std::make_shared<State>(executor, std::move(runtime), gainChanges, std::move(gainFor), std::move(mediaFor),
                                     std::move(trackSelectionFor))) {
  state_->owner = this;
  // The cached waveforms do not depend on the clips' gain, so a change needs only a new paint, in
  // which waveformFor reads the gain again. The weak pointer keeps the listener from extending the
  // state's life.
  state_->gainListener = gainChanges.addListener([weak = std::weak_ptr<State>(state_)] {
    const std::shared_ptr<State> self = weak.lock();
    if (self && !self->disposed && self->owner != nullptr) self->owner->notifyListeners();
  });
}

RuntimeTimelineWaveforms::~RuntimeTimelineWaveforms() { state_->dispose(); }

void RuntimeTimelineWaveforms::beginFrame() { state_->wanted.clear(); }

void RuntimeTimelineWaveforms::endFrame() {
  State& s = *state_;
  if (s.disposed || s.drainScheduled) return;
  // Further calls before the posted pass runs are folded into it; afterFrame clears the flag.
  s.drainScheduled = true;
  detail::postMicrotask(s.executor, [weak = std::weak_ptr<State>(state_)] {
    if (const std::shared_ptr<State> self = weak.lock(); self && !self->disposed) self->afterFrame();
  });
}

// True as soon as the record resolves to a medium; neither the runtime nor the cache is consulted.
bool RuntimeTimelineWaveforms::hasAudioFor(const timeline::ElementRecord& record) {
  const State& s = *state_;
  return !s.disposed && record.payloadRef() && s.mediaFor(*record.payloadRef()) != nullptr;
}

std::shared_ptr<const TimelineWaveform> RuntimeTimelineWaveforms::waveformFor(const timeline::ElementRecord& record) {
  State& s = *state_;
  if (s.disposed || !record.payloadRef() || editor::ClipAudioGain::isDetached(record)) return nullptr;
  const std::shared_ptr<const MediaReference> media = s.mediaFor(*record.payloadRef());
  if (!media) return nullptr;
  const MediaKey key = s.intern(*media, s.trackSelectionFor(*record.payloadRef()));
  // Recorded before the cache is searched, because a hit needs protection from trimming just as a
  // miss needs loading.
  s.wanted.insert(key);
  const auto found = s.cache.find(key);
  if (found == s.cache.end()) return nullptr;
  s.lru.splice(s.lru.end(), s.lru, found->second);
  const WaveformRef& cached = found->second->waveform;
  // A cached null means the load ended without a waveform, which to the caller looks the same as
  // one not loaded yet.
  if (!cached) return nullptr;
  const double gain = s.gainFor(record);
  if (gain == cached->gain) return cached;
  // Clips of the same medium share the cached object, so another gain goes into a copy. At gain 1
  // the cached object itself is returned.
  auto withGain = std::make_shared<TimelineWaveform>(*cached);
  withGain->gain = gain;
  return withGain;
}

void RuntimeTimelineWaveforms::dispose() { state_->dispose(); }

// Counts media stored without a waveform too.
std::size_t RuntimeTimelineWaveforms::cachedEntries() const noexcept { return state_->cache.size(); }
std::size_t RuntimeTimelineWaveforms::loading() const noexcept { return state_->loading.size(); }
std::size_t RuntimeTimelineWaveforms::pendingRetries() const noexcept { return state_->retryTimers.size(); }

}  // namespace velmor::integrations::runtime
