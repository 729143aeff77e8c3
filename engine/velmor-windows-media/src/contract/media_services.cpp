#include <velmor_media/image_probe.hpp>
#include <velmor_media/media_services.hpp>
#include <velmor_media/native_assessment.hpp>
#include <velmor_media/thumbnails.hpp>
#include <velmor_media/waveform.hpp>

namespace velmor::media {
namespace {

constexpr std::size_t kAssessmentCapacity = 64;

// Probing, thumbnails and waveforms over one assessment registry and one thumbnail memory cache;
// proxies answer not implemented until they exist.
class UnimplementedMediaServices final : public MediaServices {
 public:
  MediaResult<ProbedMedia> probe_image(const std::string& path) override {
    return media::probe_image(path, assessment_registry_);
  }
  MediaResult<std::vector<ThumbnailResult>> request_thumbnails(ThumbnailParameters parameters) override {
    return media::request_thumbnails(assessment_registry_, thumbnail_cache_, parameters);
  }
  MediaResult<WaveformData> compute_waveform(WaveformParameters parameters) override {
    return media::compute_waveform(parameters, assessment_registry_);
  }
  BackendDecision evaluate_proxy(const TranscodeRequest&) override {
    return BackendDecision{.kind = BackendDecision::Kind::unsupported,
                           .reason = media_not_implemented_error("media.proxy").message,
                           .losses = {}};
  }
  MediaResult<MediaRepresentation> create_proxy(const TranscodeRequest&) override {
    return std::unexpected(media_not_implemented_error("media.proxy"));
  }
  MediaResult<std::string> run_proxy_task_queue(const TranscodeRequest&) override {
    return std::unexpected(media_not_implemented_error("media.proxy"));
  }
  MediaResult<std::optional<MediaTaskSnapshot>> media_task_snapshot(std::string_view) override {
    return std::optional<MediaTaskSnapshot>();
  }
  MediaResult<void> cancel_media_task(std::string_view) override {
    return std::unexpected(MediaServiceError{.message = "unknown media task ID",
                                             .detail = std::nullopt,
                                             .retryable = false,
                                             .kind = MediaServiceErrorKind::invalidArgument});
  }

 private:
  AssessmentRegistryRef assessment_registry_ =
      new_backend_assessment_registry(assess_native_tracks, kAssessmentCapacity);
  ThumbnailMemoryCache thumbnail_cache_;
};

}  // namespace

MediaResult<StabilizationResult> MediaServices::compute_stabilization(const TrackingResult& tracking,
                                                                      StabilizationMode mode,
                                                                      std::uint64_t smoothing_radius) {
  return media::compute_stabilization(tracking, mode, smoothing_radius);
}

std::shared_ptr<MediaServices> create_media_services() { return std::make_shared<UnimplementedMediaServices>(); }

}  // namespace velmor::media
