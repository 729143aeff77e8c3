/*
 * Answers each media call from fields that a test fills in. Calls that take a path, parameters, a
 * request or an id to cancel store it first and look at the error afterwards, so inputs can be
 * checked for failed calls too.
 */
#include "scripted_media_services.hpp"

namespace velmor::ffi::testing {

using media::MediaResult;

media::MediaRational media_time(std::uint64_t value, std::uint32_t timescale) {
  // The result is dereferenced unchecked, so the arguments must form a valid fraction.
  return *media::reduced_media_rational(value, timescale);
}

MediaResult<media::MediaInfo> ScriptedMediaServices::probe_image(const std::string& path) {
  probed_path = path;
  if (error) return std::unexpected(*error);
  return probed;
}

MediaResult<std::vector<media::ThumbnailResult>> ScriptedMediaServices::request_thumbnails(
    media::ThumbnailParameters parameters) {
  thumbnail_parameters = std::move(parameters);
  if (error) return std::unexpected(*error);
  return thumbnails;
}

MediaResult<media::WaveformData> ScriptedMediaServices::compute_waveform(media::WaveformParameters parameters) {
  waveform_parameters = std::move(parameters);
  if (error) return std::unexpected(*error);
  return waveform;
}

// Has no way to report failure, so a preset error is ignored here.
media::BackendDecision ScriptedMediaServices::evaluate_proxy(const media::TranscodeRequest& request) {
  transcode_request = request;
  return decision;
}

MediaResult<media::MediaRepresentation> ScriptedMediaServices::create_proxy(const media::TranscodeRequest& request) {
  transcode_request = request;
  if (error) return std::unexpected(*error);
  return representation;
}

MediaResult<std::string> ScriptedMediaServices::run_proxy_task_queue(const media::TranscodeRequest& request) {
  transcode_request = request;
  if (error) return std::unexpected(*error);
  return std::string("windows-proxy-1");
}

// The id is ignored: whichever task is asked for, the preset one is returned.
MediaResult<std::optional<media::MediaTaskSnapshot>> ScriptedMediaServices::media_task_snapshot(std::string_view) {
  if (error) return std::unexpected(*error);
  return task;
}

MediaResult<void> ScriptedMediaServices::cancel_media_task(std::string_view id) {
  // Copied into a string because the view may not outlive the call.
  cancelled_id = std::string(id);
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace velmor::ffi::testing
