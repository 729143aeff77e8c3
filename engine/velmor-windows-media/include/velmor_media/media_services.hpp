#pragma once
// What the request handlers ask of the media services. Handlers never look inside: they pass an
// instance (a session's own, or the process-wide one) to every call. Every implementation guards
// its own state, so concurrent calls on one instance are allowed.
//
// An instance is a context of shared objects (media_service_store.hpp): a proxy worker that keeps a
// reference to it keeps the session's task registry, proxy queue and assessment registry alive.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_media/media_records.hpp>
#include <velmor_media/media_service_store.hpp>
#include <velmor_media/proxies.hpp>
#include <velmor_media/stabilization.hpp>

namespace velmor::media {

class MediaServices {
 public:
  // No shared objects: for implementations that keep their own.
  MediaServices() = default;
  // `registry` taken over; a new task registry, proxy queue and counter.
  explicit MediaServices(AssessmentRegistryRef registry);
  MediaServices(const MediaServices&) = delete;
  MediaServices& operator=(const MediaServices&) = delete;
  virtual ~MediaServices() = default;

  AssessmentRegistryRef assessment_registry;
  std::shared_ptr<MediaTaskRegistry> task_registry;
  std::shared_ptr<ProxyQueue> proxy_queue;
  std::shared_ptr<std::atomic<std::uint64_t>> task_counter;
  // The proxy transcoder; empty is run_proxy_transcode. Tests put theirs in before the first call.
  ProxyTranscoder proxy_transcoder;

  // The shared objects the proxy operations and their workers hold.
  [[nodiscard]] ProxyContext proxy_context() const {
    return ProxyContext{.assessment_registry = assessment_registry,
                        .task_registry = task_registry,
                        .proxy_queue = proxy_queue,
                        .task_counter = task_counter,
                        .transcode = proxy_transcoder};
  }

  [[nodiscard]] virtual MediaResult<MediaInfo> probe_image(const std::string& path) = 0;
  // One result per requested time, in request order.
  [[nodiscard]] virtual MediaResult<std::vector<ThumbnailResult>> request_thumbnails(
      ThumbnailParameters parameters) = 0;
  [[nodiscard]] virtual MediaResult<WaveformData> compute_waveform(WaveformParameters parameters) = 0;
  // Never fails.
  [[nodiscard]] virtual BackendDecision evaluate_proxy(const TranscodeRequest& request) = 0;
  // Returns when the proxy file is written and verified.
  [[nodiscard]] virtual MediaResult<MediaRepresentation> create_proxy(const TranscodeRequest& request) = 0;
  // Queues a background proxy task; its id ("windows-proxy-" prefix) at once.
  [[nodiscard]] virtual MediaResult<std::string> run_proxy_task_queue(const TranscodeRequest& request) = 0;
  // None for an id that no task has.
  [[nodiscard]] virtual MediaResult<std::optional<MediaTaskSnapshot>> media_task_snapshot(std::string_view id) = 0;
  // "unknown media task ID" (invalidArgument) for an id that no task has.
  [[nodiscard]] virtual MediaResult<void> cancel_media_task(std::string_view id) = 0;
  // The pure calculation of stabilization.hpp unless an implementation says otherwise.
  [[nodiscard]] virtual MediaResult<StabilizationResult> compute_stabilization(const TrackingResult& tracking,
                                                                               StabilizationMode mode,
                                                                               std::uint64_t smoothing_radius);
};

// A session's services over `registry` (taken over; the canvas session shares it), with a thumbnail
// memory cache of their own: probing, thumbnails, waveforms, proxies and their background tasks
// (proxies.hpp), and stabilisation.
[[nodiscard]] std::shared_ptr<MediaServices> create_media_services(AssessmentRegistryRef registry);

}  // namespace velmor::media
