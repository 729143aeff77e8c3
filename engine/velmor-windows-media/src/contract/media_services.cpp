/*
 * Puts the media operations behind one service object. `create_media_services` builds the private
 * implementation, whose methods forward to free functions and hand them the state they need: the
 * assessment registry, the thumbnail cache or the proxy context. The base constructor creates the
 * task registry, proxy queue and counter, so these belong to one service object, while the
 * assessment registry comes from the caller.
 */
#include <velmor_media/media_services.hpp>

#include <velmor_media/image_probe.hpp>
#include <velmor_media/native_assessment.hpp>
#include <velmor_media/thumbnail_cache.hpp>
#include <velmor_media/thumbnails.hpp>
#include <velmor_media/waveform.hpp>

namespace velmor::media {
namespace {

// Probing, thumbnails, waveforms and proxies over the context's assessment registry, with a
// thumbnail memory cache of its own.
class EngineMediaServices final : public MediaServices {
 public:
  explicit EngineMediaServices(AssessmentRegistryRef registry) : MediaServices(std::move(registry)) {}

  MediaResult<MediaInfo> probe_image(const std::string& path) override {
    // The `media::` qualifier is needed here and in the methods below: an unqualified name would
    // find the member function first and hide the free one.
    return media::probe_image(path, assessment_registry);
  }
  MediaResult<std::vector<ThumbnailResult>> request_thumbnails(ThumbnailParameters parameters) override {
    return media::request_thumbnails(assessment_registry, thumbnail_cache_, parameters);
  }
  MediaResult<WaveformData> compute_waveform(WaveformParameters parameters) override {
    return media::compute_waveform(parameters, assessment_registry);
  }
  BackendDecision evaluate_proxy(const TranscodeRequest& request) override {
    return media::evaluate_proxy(proxy_context(), request);
  }
  MediaResult<MediaRepresentation> create_proxy(const TranscodeRequest& request) override {
    return media::create_proxy(proxy_context(), request);
  }
  MediaResult<std::string> run_proxy_task_queue(const TranscodeRequest& request) override {
    return media::run_proxy_task_queue(proxy_context(), request);
  }
  MediaResult<std::optional<MediaTaskSnapshot>> media_task_snapshot(std::string_view id) override {
    return media::media_task_snapshot(proxy_context(), id);
  }
  MediaResult<void> cancel_media_task(std::string_view id) override {
    return media::cancel_media_task(proxy_context(), id);
  }

 private:
  // Lives as long as the service object, so thumbnails kept by one request can serve a later one.
  ThumbnailMemoryCache thumbnail_cache_;
};

}  // namespace

// Works from its arguments alone and touches none of the service's state, so it needs no override
// in the implementation.
MediaResult<StabilizationResult> MediaServices::compute_stabilization(const TrackingResult& tracking,
                                                                      StabilizationMode mode,
                                                                      std::uint64_t smoothing_radius) {
  return media::compute_stabilization(tracking, mode, smoothing_radius);
}

// The registry is moved into its member; the other three are created fresh, with the counter at 0.
MediaServices::MediaServices(AssessmentRegistryRef registry)
    : assessment_registry(std::move(registry)),
      task_registry(std::make_shared<MediaTaskRegistry>()),
      proxy_queue(std::make_shared<ProxyQueue>()),
      task_counter(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// The registry assesses sources with `assess_native_tracks` and is bounded by
// `kMediaServiceAssessmentCapacity`. It is made apart from the services so that the caller decides
// which of them receive it.
AssessmentRegistryRef new_media_service_store() {
  return new_backend_assessment_registry(assess_native_tracks, kMediaServiceAssessmentCapacity);
}

// Returns the base type because the implementation is local to this source.
std::shared_ptr<MediaServices> create_media_services(AssessmentRegistryRef registry) {
  return std::make_shared<EngineMediaServices>(std::move(registry));
}

}  // namespace velmor::media
