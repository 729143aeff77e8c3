#pragma once
// RuntimeTimelineWaveforms: the sound waveforms the timeline painter draws on clips, made by the
// engine once per medium and audio track.
//
// Like the thumbnails, it answers during paint from a memory cache, records which media the frame
// asked for and loads the missing ones after the frame (a microtask), at most two at a time. Every
// clip of one medium shares its waveform; the clip's gain travels in the copy handed out (the
// levels themselves are shared), so a gain drag repaints at once without a request. A failure the
// runtime marks retryable is tried again after 1 s, then 2 s, while the medium stays on screen; a
// medium that leaves the screen loses its pending retry at the next frame's end and starts afresh
// when it comes back. Without the runtime's "media.waveform" every medium caches none and nothing
// is asked. The cache keeps 16 waveforms, more only while the current frame shows more media.
//
// UI thread only; retries run on the executor's timers. Disposal (also by the destructor) stops
// listening to the gain changes, empties the cache and cancels the retries.

#include <cstddef>
#include <functional>
#include <memory>

#include <velmor/integrations/runtime/timeline_thumbnails.hpp>
#include <velmor_native_bridge/capabilities/media_queries.hpp>
#include <velmor_providers/change_notifier.hpp>

namespace velmor::integrations::runtime {

// The clip's display gain as an amplitude factor (the live preview while the user drags it).
using TimelineGainLookup = std::function<double(const timeline::ElementRecord& record)>;

class RuntimeTimelineWaveforms final : public timeline_ui::RuntimeTimelineWaveforms {
 public:
  static constexpr std::size_t maximumEntries = 16;
  static constexpr std::size_t maximumLoadsInFlight = 2;
  static constexpr int maximumAttempts = 3;

  // Listens to `gainChanges` (which must outlive this service or its disposal) until disposed.
  RuntimeTimelineWaveforms(async::Executor& executor, native_bridge::VelmorRuntime runtime,
                           providers::ChangeNotifier& gainChanges, TimelineGainLookup gainFor,
                           TimelineMediaLookup mediaFor, TimelineTrackLookup trackSelectionFor);
  ~RuntimeTimelineWaveforms() override;
  RuntimeTimelineWaveforms(const RuntimeTimelineWaveforms&) = delete;
  RuntimeTimelineWaveforms& operator=(const RuntimeTimelineWaveforms&) = delete;

  void beginFrame() override;
  void endFrame() override;
  [[nodiscard]] bool hasAudioFor(const timeline::ElementRecord& record) override;
  // None for a clip whose audio was detached into a clip of its own.
  [[nodiscard]] std::shared_ptr<const timeline_ui::TimelineWaveform> waveformFor(
      const timeline::ElementRecord& record) override;
  void dispose();

  [[nodiscard]] std::size_t cachedEntries() const noexcept;
  [[nodiscard]] std::size_t loading() const noexcept;
  [[nodiscard]] std::size_t pendingRetries() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The engine's waveform as the timeline draws it, at gain 1; takes the levels over.
[[nodiscard]] std::shared_ptr<const timeline_ui::TimelineWaveform> timelineWaveformOf(
    native_bridge::MediaWaveform waveform);

}  // namespace velmor::integrations::runtime
