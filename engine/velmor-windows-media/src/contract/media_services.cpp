#include <velmor_media/media_services.hpp>

namespace velmor::media {
namespace {

// Every capability that needs decoding answers not implemented until the decoders exist.
class UnimplementedMediaServices final : public MediaServices {
 public:
  MediaResult<ProbedMedia> probe_image(const std::string&) override {
    return std::unexpected(media_not_implemented_error("media.probe"));
  }
  MediaResult<std::vector<ThumbnailResult>> request_thumbnails(ThumbnailParameters) override {
    return std::unexpected(media_not_implemented_error("media.thumbnail"));
  }
  MediaResult<WaveformData> compute_waveform(WaveformParameters) override {
    return std::unexpected(media_not_implemented_error("media.waveform"));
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
};

}  // namespace

MediaResult<StabilizationResult> MediaServices::compute_stabilization(const TrackingResult& tracking,
                                                                      StabilizationMode mode,
                                                                      std::uint64_t smoothing_radius) {
  return media::compute_stabilization(tracking, mode, smoothing_radius);
}

std::shared_ptr<MediaServices> create_media_services() { return std::make_shared<UnimplementedMediaServices>(); }

}  // namespace velmor::media
