/*
 * Turns one transcode request into a checked proxy file and maps transcoder errors to service
 * errors. run_proxy_job plans the request, hands the plan to the transcoder, probes the written
 * file and compares the probe with the plan. From the moment the transcoder returns a path, the
 * output is owned by a guard that deletes it unless the checks pass. create_proxy takes the same
 * path with a default-made job, while a caller that wants to cancel or watch progress passes its
 * own job to run_proxy_job.
 */
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>

#include "../detail/service_failure.hpp"
#include <velmor_media/image_probe.hpp>
#include <velmor_media/proxies.hpp>

namespace velmor::media {
namespace {

using detail::fail;
using Kind = MediaServiceErrorKind;
using windows_media_foundation::TranscodeError;

// Text for the mismatch message: 1280 gives "Some(1280)" and a missing value gives "None".
std::string optional_size(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The pointer refers into probe.tracks, so it is valid only while the probe lives unchanged. Null
// means that no track of this kind exists.
const MediaTrack* first_track(const MediaInfo& probe, MediaTrackKind kind) {
  for (const auto& track : probe.tracks) {
    if (track.kind == kind) return &track;
  }
  return nullptr;
}

std::size_t track_count(const MediaInfo& probe, MediaTrackKind kind) {
  return static_cast<std::size_t>(
      std::count_if(probe.tracks.begin(), probe.tracks.end(), [&](const MediaTrack& t) { return t.kind == kind; }));
}

// Removes the written file unless the job succeeded; a failure to remove it is ignored.
class WrittenProxy {
 public:
  // Ownership of the file starts here: a later return or exception in the caller deletes it unless
  // keep() ran first.
  explicit WrittenProxy(std::filesystem::path path) : path_(std::move(path)) {}
  WrittenProxy(const WrittenProxy&) = delete;
  WrittenProxy& operator=(const WrittenProxy&) = delete;
  ~WrittenProxy() {
    if (kept_) return;
    // The error_code overload reports failure without throwing, which a destructor must not do
    // while another exception unwinds.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  void keep() noexcept { kept_ = true; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace

// Folds the transcoder's error kinds into the smaller set of service kinds. Only a startup failure
// is marked retryable; an I/O failure is also unavailable but not retryable.
MediaServiceError transcode_service_error(const TranscodeError& error) {
  using TK = TranscodeError::Kind;
  auto kind = Kind::failed;
  bool retryable = false;
  switch (error.kind) {
    case TK::PlatformUnsupported:
    case TK::ProfileRejected:
      kind = Kind::unsupported;
      break;
    case TK::Startup:
      kind = Kind::unavailable;
      retryable = true;
      break;
    case TK::Message:
    case TK::DestinationExists:
      kind = Kind::invalidArgument;
      break;
    case TK::IoFailed:
      kind = Kind::unavailable;
      break;
    case TK::CallFailed:
      kind = Kind::failed;
      break;
    case TK::Cancelled:
      kind = Kind::cancelled;
      break;
  }
  auto text = error.message();
  // Initialisers run in the order written, so message copies the text before detail moves it away.
  // Swapping the two would leave the message empty or unspecified.
  return MediaServiceError{.message = text, .detail = std::move(text), .retryable = retryable, .kind = kind};
}

// Checks the probed file against the plan and yields what only the finished file can tell: its
// byte count and its track IDs.
MediaResult<VerifiedProxy> verify_generated_proxy(const ProxyPlan& plan, const MediaInfo& probe) {
  const MediaTrack* video = first_track(probe, MediaTrackKind::video);
  if (video == nullptr) return fail(Kind::failed, "generated proxy has no video track");
  const std::string_view expected = plan.codec == ProxyCodec::hevc ? "hevc" : "h264";
  // The probed sizes are optional, and an empty optional never equals a number, so an undeclared
  // size counts as a mismatch. HDR output is refused only when the source was HDR as well.
  const bool matches = probe.is_playable && video->codec == expected && video->width == plan.width &&
                       video->height == plan.height && !(plan.source_is_hdr && video->is_hdr);
  if (!matches) {
    return fail(Kind::failed,
                fmt::format("generated proxy mismatch: expected {} {}x{} SDR, got {} {}x{} HDR={} playable={}",
                            expected, plan.width, plan.height, video->codec, optional_size(video->width),
                            optional_size(video->height), video->is_hdr, probe.is_playable));
  }
  // The count must match exactly: with audio planned, two tracks fail just as none does.
  if (track_count(probe, MediaTrackKind::audio) != (plan.include_audio ? 1U : 0U)) {
    return fail(Kind::failed, "generated proxy has an unexpected audio track count");
  }
  struct stat info{};
  if (::stat(probe.source.c_str(), &info) != 0) {
    return fail(Kind::failed, "cannot inspect the generated proxy", std::strerror(errno));
  }
  if (info.st_size == 0 || probe.duration == MediaRational()) return fail(Kind::failed, "generated proxy is empty");
  // Keys are source track IDs and values are proxy track IDs. If source video 0 became track 1,
  // the map holds {0, 1}.
  std::map<std::int32_t, std::int32_t> mapping{{plan.video_track, video->id}};
  if (plan.audio_track) {
    const MediaTrack* audio = first_track(probe, MediaTrackKind::audio);
    if (audio == nullptr) return fail(Kind::failed, "generated proxy has no selected audio track");
    // emplace leaves an existing key alone and reports false, so an audio ID equal to the video ID
    // is caught instead of replacing the video entry.
    if (!mapping.emplace(*plan.audio_track, audio->id).second) {
      return fail(Kind::failed, "source proxy track IDs are not unique");
    }
  }
  return VerifiedProxy{.track_mapping = std::move(mapping), .byte_count = static_cast<std::uint64_t>(info.st_size)};
}

MediaResult<MediaRepresentation> run_proxy_job(const ProxyContext& context, const TranscodeRequest& request,
                                               const TranscodeJob& job) {
  auto plan = plan_proxy(request, context);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // A transcoder set in the context takes the place of the Media Foundation one.
  const auto& transcode =
      context.transcode ? context.transcode : ProxyTranscoder(windows_media_foundation::run_proxy_transcode);
  auto written = transcode(plan->source.native(), request.destination, plan->codec == ProxyCodec::hevc, plan->width,
                           plan->height, plan->include_audio, job);
  if (!written) return std::unexpected(transcode_service_error(written.error()));
  // The guard starts only after success, so a failed transcode removes nothing at this level.
  WrittenProxy output(*written);

  auto probe = probe_image(output.path().native(), context.assessment_registry);
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto checked = verify_generated_proxy(*plan, *probe);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // This must stay after the last check: each earlier return relies on the guard to delete a file
  // that failed probing or verification.
  output.keep();
  // Codec and size can come from the plan because verification has just matched them to the file;
  // duration, byte count and track mapping are measured.
  return MediaRepresentation{.path = output.path().native(),
                             .codec = plan->codec,
                             .width = plan->width,
                             .height = plan->height,
                             .duration = probe->duration,
                             .byte_count = checked->byte_count,
                             .track_mapping = std::move(checked->track_mapping)};
}

MediaResult<MediaRepresentation> create_proxy(const ProxyContext& context, const TranscodeRequest& request) {
  return run_proxy_job(context, request, TranscodeJob{});
}

}  // namespace velmor::media
